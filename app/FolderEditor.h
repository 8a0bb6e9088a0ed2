#pragma once

// The folder dialog's model: a folder's name and icon, and for a new folder the choice of a
// built-in template for its field layout or its parent's layout. Template names, and the
// section, field and description texts a template writes, are shown translated.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/Editors.h"

namespace qv {

class TDataView;
class TPwdFolder;

namespace res::pwdmgrapp {
// Texts of the folder dialog; they belong to the controller's unit "pwdmgrapp". Its caption for
// an existing folder, sFolderProps, is the options' text of the same words (AppOptions.h).
#define QV_FOLDEREDITOR_STRINGS(X)              \
    X(sFolderName, "Folder name")               \
    X(sNewFolder, "New folder")                 \
    X(sFieldsTemplate, "Fields template")       \
    X(sInheritFields, "Use parent fields")      \
    X(sResourceNotFound, "Resource %s not found.")
#define QV_FOLDEREDITOR_CONSTANT(ident, text) constexpr char ident[] = text;
QV_FOLDEREDITOR_STRINGS(QV_FOLDEREDITOR_CONSTANT)
#undef QV_FOLDEREDITOR_CONSTANT
}  // namespace res::pwdmgrapp

/// The folder dialog's model: fields "name", "img" (the stored icon index) and, for a new
/// folder, "template" (a choice of GetTemplates). One per data view.
class TFolderEditor final : public TCustomEditor {
public:
    explicit TFolderEditor(TDataView& view);

    /// The template choices: "Use parent fields" first, then the built-in templates by their
    /// translated names when the user holds right A on the view's current folder. Built on first
    /// use; an edit dialog (Mode true) gets an empty list.
    const std::vector<std::string>& GetTemplates();
    /// Forgets the choices, so that the next run builds them for its folder and mode.
    void DropTemplates();
    /// The icon number of the choice at position (built-in icons counted from 0); 0 for "Use
    /// parent fields" and a position outside the list.
    int GetTemplateIcon(int position);
    /// The resource of the choice at position ("ftpl_" + the name, blanks as "_"); "" for "Use
    /// parent fields" and a position outside the list.
    std::string GetTemplateResource(int position);
    /// The translation of an English template, section or field name; text itself when the
    /// program has none for it.
    std::string TranslateName(const std::string& text);
    /// Gives folder the layout text describes, with its section names, field names and
    /// descriptions translated and its column widths in pixels. Refused (the folder untouched)
    /// for a folder with items, without right A or for a damaged text.
    void LoadTemplate(TPwdFolder& folder, std::string_view text);
    /// Releases the window, then drops the translations (a language may change before the next run).
    void ReleaseUI() override;

private:
    TDataView& m_view;
    bool m_templatesBuilt = false;
    std::vector<std::string> m_templates;
    std::vector<std::uint8_t> m_templateIcons;
    std::vector<std::string> m_templateResources;
    bool m_nameMapBuilt = false;
    /// English default text (ASCII lower case) -> the translation in force.
    std::unordered_map<std::string, std::string> m_nameMap;
};

}  // namespace qv
