#pragma once

// The folder-layout dialogs' models. The field-list editor holds the layout as rows (one per
// section, one per field), always kept in sorted order: by section, the section's own row
// first, then its fields by position. The commands add, change, delete and move rows; nothing
// reaches the database until the data view's CustomizeFields writes the confirmed rows back in
// one go. The field editor and the section editor run the dialogs of one row.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/Editors.h"

namespace qv {

class TPwdFolder;
class TFieldListEditor;

namespace res::pwdmgrapp {
// Texts of the layout dialogs; they belong to the controller's unit "pwdmgrapp".
#define QV_FIELDLISTEDITOR_STRINGS(X)                                                                              \
    X(sfstRegularString, "Regular string")                                                                         \
    X(sSectionName, "Section name")                                                                                \
    X(sSectionExists, "Section '%s' already exists.")                                                              \
    X(sDelFieldQuery, "All data stored in field '%s' will be lost.\r\rAre you sure you want to delete the field?") \
    X(sEditSection, "Section properties")                                                                          \
    X(sAddSection, "New section")                                                                                  \
    X(sEditField, "Field properties")                                                                              \
    X(sNewField, "New field")                                                                                      \
    X(sNoFieldName, "Field name must be specified.")                                                               \
    X(sFieldTypeChangeWarning,                                                                                     \
      "Changing of field's data type can lead to data loss.\r\rAre you sure you want to change the field data "    \
      "type?")                                                                                                     \
    X(sNewFolderStructQuery,                                                                                       \
      "This folder inherits fields structure from its parent folder (%s).\rDo you wish to create the "             \
      "independent fields structure for this folder and all its children?\r\rPress Yes to create the "             \
      "independent fields structure for this folder and all its children.\rPress No to edit fields of the "        \
      "parent folder.")                                                                                            \
    X(sCustomizeFields, "Customize fields")
#define QV_FIELDLISTEDITOR_CONSTANT(ident, text) constexpr char ident[] = text;
QV_FIELDLISTEDITOR_STRINGS(QV_FIELDLISTEDITOR_CONSTANT)
#undef QV_FIELDLISTEDITOR_CONSTANT
}  // namespace res::pwdmgrapp

/// A caption the dialog offers with the code it stands for.
struct TCaptionCode {
    std::string Caption;
    std::int32_t Code = 0;
    bool operator==(const TCaptionCode&) const = default;
};
using TCaptionCodes = std::vector<TCaptionCode>;

/// One row of the field-list dialog: a section (FieldType 0) or a field. The inherited Name is
/// the field's or section's name, Value the field's default value as text.
class TFieldsEditorField final : public TEditorField {
public:
    explicit TFieldsEditorField(TEditorFields& owner) : TEditorField(owner) {}

    /// The list values of a subtype-4 field, one per line.
    std::string ValueList;
    /// The section index; -1: no section.
    std::int32_t Section = -1;
    /// 1 text, 2 date and time, 3 integer, 4 float, 6 check box; 0 a section row.
    std::uint8_t FieldType = 0;
    std::uint8_t SubType = 0;
    /// The layout field's id; -1 for a field added in the dialog; -(id) - 2 for a field shown
    /// from an inherited layout, which the folder gets a copy of.
    std::int32_t FieldId = -1;
    /// The order within the section.
    std::int32_t Position = 0;
    std::string Description;

    bool IsSection() const { return FieldType == 0; }
    /// A system field (subtypes 240 to 243).
    bool IsPredefined() const { return SubType >= 240 && SubType <= 243; }
    /// Stores text's lines trimmed, without the empty ones, joined with CR LF.
    void SetValueList(const std::string& text);
};

/// Orders rows: by section, the section's row before its fields, fields by position.
/// Negative, zero or positive as a sorts before, with or after b.
int CompareFieldRows(const TFieldsEditorField& a, const TFieldsEditorField& b);

/// The rows: renumbering also numbers the field rows' positions 0, 1, 2, ... in list order, so
/// that a row moved in the list is written back where it now stands.
class TFieldsEditorFieldList final : public TEditorFields {
public:
    explicit TFieldsEditorFieldList(TCustomEditor& owner);
    void Renumber() override;
    TFieldsEditorField& Row(std::int32_t index) const { return static_cast<TFieldsEditorField&>(Items(index)); }
};

/// The dialog of one field's properties. It has no editor fields: the dialog reads and writes
/// Row directly; its name control is field index 1 and its default-value control index 3 for
/// the errors.
class TFieldEditor final : public TCustomEditor {
public:
    enum : std::int32_t { kNameIndex = 1, kDefaultValueIndex = 3 };

    explicit TFieldEditor(TPwdMgrApp& app);
    ~TFieldEditor() override;

    /// The working row of the open dialog; nil between runs.
    TFieldsEditorField* Row() const { return m_row.get(); }
    /// The row being changed; nil for a new field.
    TFieldsEditorField* EditedRow = nullptr;

    /// The name, a confirmed type change, the list values and the default value.
    bool Validate() override;

private:
    friend class TFieldListEditor;
    std::unique_ptr<TFieldsEditorField> m_row;
};

/// The dialog of one section's name.
class TSectionEditor final : public TCustomEditor {
public:
    TSectionEditor(TPwdMgrApp& app, TFieldListEditor& owner);

    TFieldListEditor& Owner() const { return m_owner; }
    /// The name is required and must differ, ignoring case, from every other section's.
    bool Validate() override;

private:
    TFieldListEditor& m_owner;
};

/// The rows of a folder's layout and the dialog's commands on them. A read-only list (the layout
/// of a database that cannot be changed) only shows: its rows neither move nor go, it gets no new
/// ones, and its field and section dialogs are read-only too.
class TFieldListEditor final : public TCustomEditor {
public:
    explicit TFieldListEditor(TPwdMgrApp& app);
    ~TFieldListEditor() override;

    /// The row the commands act on; -1: none. The dialog sets it from its focused row.
    std::int32_t CurrentRow = -1;
    /// The folder whose layout is being edited (not owned).
    TPwdFolder* Folder = nullptr;

    TFieldEditor& FieldEditor() const { return *m_fieldEditor; }
    TSectionEditor& SectionEditor() const { return *m_sectionEditor; }
    TFieldsEditorFieldList& Rows() const { return static_cast<TFieldsEditorFieldList&>(Fields()); }
    TFieldsEditorField& Row(std::int32_t index) const { return Rows().Row(index); }
    /// The current row, or nil.
    TFieldsEditorField* Current() const;

    void GetFieldTypes(TCaptionCodes& strings) const;
    void GetFieldSubTypes(TCaptionCodes& strings, int fieldType) const;
    /// Every section row's name with its section index.
    void GetSections(TCaptionCodes& strings) const;
    /// A current row that is not a system field (section rows count).
    bool IsUserField() const;
    /// Whether MoveItem(delta) would move the current row (-1 up, +1 down).
    bool CanMoveItem(int delta);
    bool MoveItem(int delta);
    /// Deletes the current row after asking; a section's fields join a neighbouring section.
    bool DeleteField();
    /// Runs the field or section dialog for the current row (edit) or a new one; true when it
    /// was confirmed.
    bool EditItem(bool edit, bool isSection);
    bool EditSection(bool edit);
    /// Sorts the rows and renumbers them.
    void SortRows();

private:
    bool MoveOrTest(int delta, bool move);

    std::unique_ptr<TFieldEditor> m_fieldEditor;
    std::unique_ptr<TSectionEditor> m_sectionEditor;
};

}  // namespace qv
