/*
 * Builds the folder dialog's choice of layout templates, translates template texts into the
 * current language, and runs the data view's new-folder and folder-properties commands.
 * GetTemplates fills three parallel lists (captions, icons, resource names) and keeps them until
 * DropTemplates clears them. TranslateName builds its lookup map on first use, and ReleaseUI drops
 * it. EditFolder shows the dialog, then, holding the database lock, edits or creates the folder,
 * loads a chosen template, and posts. If anything fails after the folder was put into edit or
 * created, it cancels that folder and restores the database's modified flag.
 */
#include "app/FolderEditor.h"

#include <algorithm>
#include <cstdint>
#include <exception>

#include "app/DataView.h"
#include "app/FolderTemplates.h"
#include "app/PwdMgrApp.h"
#include "app/SysRoutines.h"
#include "app/TextResources.h"
#include "base/Exception.h"
#include "base/Finally.h"
#include "base/Format.h"
#include "base/Locale.h"
#include "base/ResStrings.h"
#include "database/PwdBase.h"

namespace qv {
namespace {

namespace app = res::pwdmgrapp;

// substr clamps to the text's length, so a text shorter than prefix simply compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

/// The whole text of a compiled-in resource; raises when the program has none of that name.
std::string ReadTemplateResource(const std::string& name) {
    std::string text;
    if (!FindTextResource(name, text)) throw Exception(Format(app::sResourceNotFound, name));
    return text;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TFolderEditor

TFolderEditor::TFolderEditor(TDataView& view) : TCustomEditor(view.App()), m_view(view) {}

// EditFolder calls this on every run, so the template list is rebuilt against the current folder's
// rights each time.
void TFolderEditor::DropTemplates() {
    m_templatesBuilt = false;
    m_templates.clear();
    m_templateIcons.clear();
    m_templateResources.clear();
}

// Index i of m_templates, m_templateIcons and m_templateResources always describes the same
// choice; the lists are filled once per DropTemplates.
const std::vector<std::string>& TFolderEditor::GetTemplates() {
    if (m_templatesBuilt) return m_templates;
    DropTemplates();
    m_templatesBuilt = true;
    // In edit mode no template is offered; the list stays empty but still counts as built.
    if (Mode()) return m_templates;

    std::vector<std::pair<std::string, int>> index;
    // Real templates give a folder a layout of its own, which needs right A.
    TPwdFolder* folder = m_view.Folder();
    // Without right A, only the inherit choice below is offered.
    if (folder != nullptr && folder->HasRights("A")) index = FolderTemplateIndex();

    // Position 0 inherits the parent's fields: it has no resource, and EditFolder loads nothing
    // for it.
    m_templates.push_back(app::sInheritFields);
    m_templateIcons.push_back(0);
    m_templateResources.emplace_back();
    for (const auto& [name, icon] : index) {
        m_templates.push_back(TranslateName(name));
        // The icon is stored as a byte, so an index outside 0..255 falls back to 0.
        m_templateIcons.push_back(icon >= 0 && icon <= 0xFF ? static_cast<std::uint8_t>(icon) : 0);
        std::string resource = "ftpl_" + name;
        // Only the part after the five-character "ftpl_" prefix is changed, e.g. "Web Site" gives
        // "ftpl_Web_Site".
        std::replace(resource.begin() + 5, resource.end(), ' ', '_');
        m_templateResources.push_back(std::move(resource));
    }
    return m_templates;
}

int TFolderEditor::GetTemplateIcon(int position) {
    GetTemplates();
    // Builds the list first if needed; a position outside it gives icon 0.
    if (position < 0 || position >= static_cast<int>(m_templateIcons.size())) return 0;
    return m_templateIcons[static_cast<std::size_t>(position)];
}

std::string TFolderEditor::GetTemplateResource(int position) {
    GetTemplates();
    // A position outside the list gives an empty name.
    if (position < 0 || position >= static_cast<int>(m_templateResources.size())) return {};
    return m_templateResources[static_cast<std::size_t>(position)];
}

// The lookup ignores ASCII case. It returns text unchanged when no entry matches or when the
// stored translation is empty.
std::string TFolderEditor::TranslateName(const std::string& text) {
    if (!m_nameMapBuilt) {
        m_nameMap.clear();
        EnumResourceStrings([this](const TResStringEntry& entry) {
            // Only strings whose current text differs from their default are mapped, so
            // untranslated texts fall through to the original.
            if ((StartsWith(entry.Name, "foldertemplatestrings.") || StartsWith(entry.Name, "pwdbase.")) &&
                entry.Current != entry.Default) {
                // Two strings with one English text: the first one listed speaks for both.
                m_nameMap.emplace(AsciiLowerCase(entry.Default), entry.Current);
            }
            return true;
        });
        m_nameMapBuilt = true;
    }
    const auto found = m_nameMap.find(AsciiLowerCase(text));
    return found == m_nameMap.end() || found->second.empty() ? text : found->second;
}

// After the template has filled the folder's own layout, its section names, field names and
// non-empty descriptions are each replaced by their translation.
void TFolderEditor::LoadTemplate(TPwdFolder& folder, std::string_view text) {
    LoadFolderTemplate(folder, text);
    TPwdFieldsList& layout = *folder.OwnFields();
    const std::vector<std::string> sections = layout.SectionNames();
    for (std::size_t i = 0; i < sections.size(); ++i)
        layout.SetSectionName(static_cast<int>(i), TranslateName(sections[i]));
    for (int i = 0; i < layout.Count(); ++i) {
        TPwdField* field = layout.GetField(i);
        field->SetName(TranslateName(field->Name()));
        if (!field->Description().empty()) field->SetDescription(TranslateName(field->Description()));
    }
}

void TFolderEditor::ReleaseUI() {
    // The translations go whatever the window's release does.
    const TFinally dropMap([this] {
        m_nameMap.clear();
        m_nameMapBuilt = false;
    });
    TCustomEditor::ReleaseUI();
}

// ---------------------------------------------------------------------------------------------
// The data view's folder commands

TPwdFolder* TDataView::CheckCurrentFolder() {
    TPwdFolder* folder = m_folder;
    if (folder == nullptr || m_database == nullptr) return folder;
    // The guid is taken before the check because a re-read replaces every item object, so only the
    // guid can show whether the view's folder is still the same one.
    const TGuid guid = folder->Guid();
    // A re-read made every item new; the view has looked its position up again by path.
    if (SharedDatabaseCheck(*m_database) && (m_folder == nullptr || m_folder->Guid() != guid))
        throw Exception(app::sFolderWasDeleted);
    return m_folder;
}

// Returns the new or edited folder, the unchanged current folder when the dialog is cancelled or
// the lock is not obtained, and nil once an error has been shown.
TPwdFolder* TDataView::EditFolder(bool edit) {
    TFolderEditor& editor = *m_folderEditor;
    const TUiLockScope uiLock(m_app);

    TPwdFolder* folder = m_folder;
    // A folder this command changed but did not post; put back when the command fails.
    TPwdFolder* pending = nullptr;
    TPwdBase* db = nullptr;
    bool modifiedBefore = false;
    try {
        TWaitScope wait(m_app);
        editor.DropTemplates();
        editor.SetMode(edit);
        folder = CheckCurrentFolder();
        if (folder == nullptr || folder->GetBase() == nullptr) return folder;
        db = folder->GetBase();
        // In a database that cannot be changed an existing folder is shown, not edited, and no
        // new one can be made.
        editor.SetReadOnly(edit && db->ReadOnly());
        // A new folder needs a writable database before the dialog opens; an existing one still
        // opens, read-only.
        if (!edit) m_app.CheckWritable(*db);

        TEditorFields& fields = editor.Fields();
        if (edit) {
            editor.SetCaption(app::sFolderProps);
            fields.Add("name", app::sFolderName, folder->GetName(), true);
        } else {
            editor.SetCaption(app::sNewFolder);
            fields.Add("name", app::sFolderName, app::sNewFolder, true);
        }
        // Outside the icons the picker can show, the folder shows as having none.
        std::int32_t icon = std::max<std::int32_t>(folder->StoredIconIndex(), 0);
        // The bound is inclusive, so an index equal to the built-in count plus the database's own
        // icons is kept.
        if (icon > kBuiltInIconCount + db->Icons().GetCount()) icon = 0;
        fields.Add("img", {}, std::to_string(icon), true);
        if (!edit) fields.Add("template", app::sFieldsTemplate, app::sInheritFields);

        const TEditorSession session(editor);
        // The wait cursor is off while the dialog waits for the user and is turned on again after
        // it.
        wait.End();
        if (!editor.Execute()) return folder;

        wait.Begin();
        if (!m_app.LockDatabase(*db, kLockWaitSeconds, false)) return folder;
        try {
            // The database may have been re-read while the dialog was open, so the folder is
            // looked up again under the lock.
            folder = CheckCurrentFolder();
            if (folder == nullptr) throw Exception(app::sFolderWasDeleted);
            db = folder->GetBase();
            m_app.CheckWritable(*db);
            // Kept so that a failed command can leave the modified flag as it found it.
            modifiedBefore = db->Modified();
            std::string layoutText;
            int position = 0;
            if (!edit) {
                const std::vector<std::string>& templates = editor.GetTemplates();
                const std::string& chosen = fields.FieldByName("template").Value();
                const auto found = std::find(templates.begin(), templates.end(), chosen);
                // A caption that is not in the list counts as position 0, the inherit choice.
                position = found == templates.end() ? 0 : static_cast<int>(found - templates.begin());
                // Read before anything is created: a missing resource must leave nothing behind.
                if (position > 0) layoutText = ReadTemplateResource(editor.GetTemplateResource(position));
            }

            if (edit) {
                folder->Edit();
                pending = folder;
            } else {
                // The new folder is added to the current folder's items.
                folder = static_cast<TPwdFolder*>(folder->GetItems().AddItem(itFolder, false));
                pending = folder;
                if (position > 0) {
                    editor.LoadTemplate(*folder, layoutText);
                    folder->DropOwnFieldsIfInherited();
                }
            }
            folder->SetName(folder->MakeUniqueName(fields.FieldByName("name").Value()));
            // A negative icon index is stored as 0.
            folder->SetIconIndex(std::max<std::int32_t>(fields.FieldByName("img").AsInteger(), 0));
            folder->Post();
            // Once posted, the folder must not be cancelled by the handler below.
            pending = nullptr;
            m_app.SaveSharedDatabase(db);
        } catch (...) {
            if (pending != nullptr) {
                TPwdFolder* const abandoned = pending;
                pending = nullptr;
                try {
                    abandoned->Cancel();
                    db->SetModified(modifiedBefore);
                } catch (const std::exception&) {
                    // A failure while putting the folder back is only logged; the original error
                    // is still rethrown.
                    LogException("Putting a folder back failed: %s", 0);
                }
            }
            // The lock is released before rethrowing, so a failed command never leaves the
            // database locked.
            m_app.UnlockDatabase(*db, false);
            throw;
        }
        m_app.UnlockDatabase(*db, false);
        m_app.SelectItem(folder);
        Refresh(true);
        wait.End();
        return folder;
    } catch (const std::exception&) {
        // Also catches what the inner block rethrows; the user sees the error and the caller gets
        // nil.
        m_app.ResetWait();
        m_app.ShowException();
        return nullptr;
    }
}

TPwdFolder* TDataView::AddTemplateFolder(TPwdBase& db, const std::string& name, const std::string& resourceSuffix,
                                         int iconNumber) {
    // Read first, so a missing resource creates no folder.
    const std::string text = ReadTemplateResource("ftpl_" + resourceSuffix);
    auto* folder = static_cast<TPwdFolder*>(db.GetItems().AddItem(itFolder, false));
    try {
        folder->SetName(name);
        // The stored icon index is iconNumber + 1.
        folder->SetIconIndex(iconNumber + 1);
    } catch (...) {
        folder->Cancel();
        throw;
    }
    folder->Post();
    // Unlike EditFolder, the layout is loaded after Post.
    m_folderEditor->LoadTemplate(*folder, text);
    return folder;
}

}  // namespace qv
