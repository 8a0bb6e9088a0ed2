/*
 * Keeps the stored inactivity option and works out each database's idle limit from it or from the
 * database's own setting, checks the Options dialog and the folder-path dialog, and runs both
 * dialogs. ShowOptions fills the editor's fields and its own copy of the folder list from
 * dbFolders and options, then runs the dialog. After confirmation it writes back the changed
 * folders, a changed template and the time-out, saves options, and calls rescan only when folders
 * changed. The time-out is stored in seconds but edited in minutes, so both directions convert.
 */
#include "app/AppOptions.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>

#include "app/PwdMgrApp.h"
#include "base/Format.h"
#include "database/PwdDatabase.h"

namespace qv {

namespace {

namespace msg = res::pwdmgrapp;

// Settings section and key under which Load and Save keep InactiveTimeOut, in seconds.
constexpr char kOptions[] = "Options";
constexpr char kInactiveTimeOut[] = "InactiveTimeOut";

// Field names shared by ShowOptions, which adds the fields, and the Validate methods, which look
// them up by name, so both sides must use the same names.
constexpr char kFieldTemplate[] = "DbFileNameTemplate";
constexpr char kFieldLocations[] = "DbLocations";
constexpr char kFieldTimeOut[] = "InactiveTimeOut";
constexpr char kFieldTimeOutEnabled[] = "InactiveTimeOutEnabled";
constexpr char kFieldFolder[] = "folder";

// A database that closes on its own after less than this would close under the user's hands.
constexpr std::int64_t kMinOwnIdleTimeOutMs = 3000;

// The database list's own check, and no folder separator: the files are renamed within their
// folder, and "../x*.dat" would move every database out of it.
bool IsUsableFileNameTemplate(const std::string& fileNameTemplate) {
    return TDbLocations::IsValidFileNameTemplate(fileNameTemplate) && fileNameTemplate.find('/') == std::string::npos;
}

}  // namespace

// =============================================================================================
// TAppOptions

void TAppOptions::Load() {
    InactiveTimeOut = m_app.GetSettings().ReadInteger(kOptions, kInactiveTimeOut, InactiveTimeOut);
}

void TAppOptions::Save() {
    m_app.GetSettings().WriteInteger(kOptions, kInactiveTimeOut, InactiveTimeOut);
}

std::int64_t TAppOptions::IdleTimeOutMs(const TPwdBase* db) const {
    if (db != nullptr && (db->Options() & optOwnIdleTimeout) != 0) {
        if ((db->Options() & optIdleTimeoutOn) == 0) return 0;
        // Widened before multiplying. An own setting of 2 s gives 2000 ms, which is raised to
        // 3000. A setting of 600 s gives 600000 ms. This path ignores the application option
        // entirely.
        return std::max<std::int64_t>(std::int64_t{db->IdleTimeout} * 1000, kMinOwnIdleTimeOutMs);
    }
    // The application option, e.g. 600 s gives 600000 ms. Zero or a negative value gives 0,
    // meaning never.
    return InactiveTimeOut > 0 ? std::int64_t{InactiveTimeOut} * 1000 : 0;
}

bool TAppOptions::IdleTimeOutPassed(const TPwdBase* db, std::uint64_t idleMs) const {
    const std::int64_t timeOut = IdleTimeOutMs(db);
    // A result of 0 never passes. The cast is sound because timeOut is positive here.
    return timeOut > 0 && idleMs >= static_cast<std::uint64_t>(timeOut);
}

// =============================================================================================
// The editors

bool TOptionsUI::Validate() {
    if (!TCustomEditor::Validate()) return false;
    if (ReadOnly()) return true;
    if (m_locations.Count() == 0) {
        ShowFieldErrorByName(kFieldLocations, msg::sNoFolders);
        return false;
    }
    // A read-only template cannot be changed, so it is neither checked nor asked about below.
    TEditorField& fileNameTemplate = Fields().FieldByName(kFieldTemplate);
    if (!fileNameTemplate.ReadOnly() && !IsUsableFileNameTemplate(fileNameTemplate.Value())) {
        fileNameTemplate.ShowError(msg::sInvalidDbFileNameTemplate);
        return false;
    }
    if (Fields().FieldByName(kFieldTimeOutEnabled).AsBoolean()) {
        TEditorField& minutes = Fields().FieldByName(kFieldTimeOut);
        const std::int32_t value = minutes.AsInteger();
        // Checked only while the time-out is on. With it off, ShowOptions stores 0 and ignores the
        // minutes.
        if (value < kMinInactiveMinutes || value > kMaxInactiveMinutes) {
            minutes.ShowError(Format(msg::sInactiveTimeOutRange, kMinInactiveMinutes, kMaxInactiveMinutes));
            return false;
        }
    }
    // Asked last: a later check failing would make the user answer again.
    if (!fileNameTemplate.ReadOnly() && fileNameTemplate.Value() != fileNameTemplate.InitialValue()) {
        switch (App().MessageBox(Format(msg::sChangeDbNameTemplateQuery, fileNameTemplate.Value()),
                                 mbYesNoCancel | mbIconConfirm | mbDefButton2)) {
            case idYes:
                break;
            case idNo:
                // Restoring the initial value makes ShowOptions see no change, so no renaming
                // happens.
                fileNameTemplate.SetValue(fileNameTemplate.InitialValue());
                break;
            default:
                // The dialog stays open on the template; focusing it also has the values read again,
                // so the template the user types next is the one asked about.
                FocusField(fileNameTemplate.Index());
                return false;
        }
    }
    return true;
}

bool TSelectFsFolderUI::Validate() {
    if (!TCustomEditor::Validate()) return false;
    if (ReadOnly()) return true;
    TEditorField& folder = Fields().FieldByName(kFieldFolder);
    // The expanded path is checked, but EditFolderPath returns the field's unexpanded value.
    const std::string path = App().ExpandPath(folder.Value());
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return true;
    if (App().MessageBox(Format(msg::sPathNotExists, path), mbYesNo | mbIconConfirm) == idYes) return true;
    // Back to the path, read again when the user confirms the corrected one.
    FocusField(folder.Index());
    return false;
}

bool ShowOptions(TPwdMgrApp& app, TOptionsUI& editor, TAppOptions& options, TDbLocations& dbFolders,
                 const std::function<void()>& rescan) {
    try {
        TWaitScope wait(app);
        const bool userFolders = dbFolders.UserLocationsEnabled();
        const std::string fileNameTemplate = dbFolders.GetFileNameTemplate();
        // The template is fixed when user folders are off, when the first folder is fixed, or when
        // a policy supplies a template.
        const bool templateFixed = !userFolders || (dbFolders.Count() > 0 && dbFolders.IsFixed(0)) ||
                                   !app.GetPolicyString("DbFileNameTemplate", "").empty();
        std::int32_t minutes = options.InactiveTimeOut / 60;
        // Stored seconds are shown as minutes, e.g. 600 gives 10. A time-out of 0, or one under 60
        // s, starts the field at 5.
        if (minutes == 0) minutes = 5;

        editor.SetCaption(msg::sOptions);
        editor.SetMode(true);
        TEditorFields& fields = editor.Fields();
        fields.Add(kFieldTemplate, msg::sDbFileNameTemplate, fileNameTemplate, true).SetReadOnly(templateFixed);
        fields.Add(kFieldLocations, "", "").SetInitialValue(dbFolders.Text());
        fields.Add(kFieldTimeOut, msg::sInactiveTimeOut, std::to_string(minutes));
        // The checkbox starts on only when a positive time-out is stored.
        fields.Add(kFieldTimeOutEnabled, msg::sInactiveTimeOut, options.InactiveTimeOut > 0 ? "1" : "");
        TDbLocations& shown = editor.Locations();
        shown.Clear();
        for (int i = 0; i < dbFolders.Count(); ++i) {
            // Without user folders only the policy's own folders lead the list.
            if (!userFolders && !dbFolders.IsFixed(i)) break;
            shown.Add(dbFolders.Get(i), dbFolders.IsFixed(i));
        }

        const TEditorSession session(editor);
        wait.End();
        if (!editor.Execute()) return false;

        wait.Begin();
        bool foldersChanged = false;
        // A change is detected by comparing the list's text with the text taken before the dialog
        // ran. The entries that are not fixed are then replaced by the dialog's non-fixed entries,
        // in its order. Deleting from the back keeps the remaining indexes valid.
        if (userFolders && shown.Text() != fields.FieldByName(kFieldLocations).InitialValue()) {
            for (int i = dbFolders.Count() - 1; i >= 0; --i) {
                if (!dbFolders.IsFixed(i)) dbFolders.Delete(i);
            }
            for (int i = 0; i < shown.Count(); ++i) {
                if (!shown.IsFixed(i)) dbFolders.Add(shown.Get(i));
            }
            dbFolders.Save();
            foldersChanged = true;
        }
        const TEditorField& templateField = fields.FieldByName(kFieldTemplate);
        if (!templateField.ReadOnly() && templateField.Value() != templateField.InitialValue())
            dbFolders.SetFileNameTemplate(templateField.Value());
        if (fields.FieldByName(kFieldTimeOutEnabled).AsBoolean()) {
            // Minutes become seconds in 64 bits. The maximum of 99999 minutes gives 5999940 s, and
            // the clamp keeps the narrowing to 32 bits in range.
            const std::int64_t seconds = std::int64_t{fields.FieldByName(kFieldTimeOut).AsInteger()} * 60;
            options.InactiveTimeOut = static_cast<std::int32_t>(
                std::clamp<std::int64_t>(seconds, 0, std::numeric_limits<std::int32_t>::max()));
        } else {
            options.InactiveTimeOut = 0;
        }
        options.Save();
        // Runs only after the new folders have been saved, so the rescan sees them.
        if (foldersChanged && rescan) rescan();
        wait.End();
        return true;
    } catch (...) {
        app.ShowException();
        return false;
    }
}

std::string EditFolderPath(TPwdMgrApp& app, TSelectFsFolderUI& editor, const std::string& folder,
                           const std::string& caption) {
    TWaitScope wait(app);
    editor.SetMode(!folder.empty());
    editor.SetCaption(!caption.empty() ? caption : folder.empty() ? msg::sAddFolder : msg::sFolderProps);
    editor.Fields().Add(kFieldFolder, msg::sFolderPath, folder, true);
    const TEditorSession session(editor);
    wait.End();
    if (!editor.Execute()) return std::string();
    return editor.Fields().FieldByName(kFieldFolder).Value();
}

}  // namespace qv
