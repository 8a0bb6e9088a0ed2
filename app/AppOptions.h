#pragma once

// The application options, and the Options command with its two dialog models: the options
// editor (database file-name template, database folders, inactivity time-out) and the editor of
// one folder path, with which the options dialog adds or changes a database folder.

#include <cstdint>
#include <functional>
#include <string>

#include "app/DbLocations.h"
#include "app/Editors.h"

namespace qv {

class TPwdBase;
class TPwdMgrApp;

namespace res::pwdmgrapp {
// Texts of the options and the folder-path editor; they belong to the controller's unit
// "pwdmgrapp".
#define QV_APPOPTIONS_STRINGS(X)                                                                           \
    X(sOptions, "Options")                                                                                 \
    X(sDbFileNameTemplate, "Database file name template")                                                  \
    X(sInactiveTimeOut, "Close databases when inactive")                                                   \
    X(sNoFolders, "You must specify at least one folder.")                                                 \
    X(sChangeDbNameTemplateQuery,                                                                          \
      "All database files will be renamed using the new database file name template '%s'.\r\rDo you want " \
      "to change the database file name template?")                                                        \
    X(sInactiveTimeOutRange, "Please enter a number of minutes from %d to %d.")                            \
    X(sFolderProps, "Folder properties")                                                                   \
    X(sAddFolder, "Add folder")                                                                            \
    X(sFolderPath, "Folder path")                                                                          \
    X(sPathNotExists, "Folder '%s' does not exist.\r\rDo you want to use it?")
#define QV_APPOPTIONS_CONSTANT(ident, text) constexpr char ident[] = text;
QV_APPOPTIONS_STRINGS(QV_APPOPTIONS_CONSTANT)
#undef QV_APPOPTIONS_CONSTANT
}  // namespace res::pwdmgrapp

/// The inactivity time-out the options dialog accepts, in minutes.
inline constexpr std::int32_t kMinInactiveMinutes = 1;
inline constexpr std::int32_t kMaxInactiveMinutes = 99999;

/// The application options with their compiled defaults. Only InactiveTimeOut is stored
/// ("Options"/"InactiveTimeOut"); every other option starts at its default on each start.
class TAppOptions final {
public:
    explicit TAppOptions(TPwdMgrApp& app) : m_app(app) {}
    TAppOptions(const TAppOptions&) = delete;
    TAppOptions& operator=(const TAppOptions&) = delete;

    /// Remember the last user per database.
    bool RememberLogins = true;
    /// Cloud syncs start by themselves.
    bool AutoSync = true;
    /// The shortest master password a database accepts.
    std::int32_t MinPasswordLength = 8;
    /// Minutes since the last sync after which opening a database syncs it.
    std::int32_t SyncInterval = 1440;
    /// Seconds of inactivity after which databases close; 0 (or less) never.
    std::int32_t InactiveTimeOut = 600;
    /// Milliseconds after which a copied secret leaves the clipboard.
    std::int32_t ClipboardTimeOut = 60000;
    /// Back a database up before each save.
    bool AutoBackup = true;
    /// Empty until the controller's Init sets the default.
    std::string AutoBackupFolder;
    /// Backups kept per database.
    std::int32_t BackupCount = 10;

    /// InactiveTimeOut from the settings, the current value as default.
    void Load();
    void Save();

    /// The idle time after which db closes, in milliseconds (64-bit: 99,999 minutes are far
    /// beyond 32 bits); 0 never. A database with a time-out setting of its own uses it (at least
    /// 3000 ms when it is on); otherwise, and for no database, the option InactiveTimeOut.
    std::int64_t IdleTimeOutMs(const TPwdBase* db) const;
    /// Whether idleMs of inactivity reached db's time-out.
    bool IdleTimeOutPassed(const TPwdBase* db, std::uint64_t idleMs) const;

private:
    TPwdMgrApp& m_app;
};

/// The dialog model of the Options command. Fields: "DbFileNameTemplate", "DbLocations" (its
/// initial value the folder list's text; the dialog edits Locations directly),
/// "InactiveTimeOut" (minutes) and "InactiveTimeOutEnabled".
class TOptionsUI final : public TCustomEditor {
public:
    explicit TOptionsUI(TPwdMgrApp& app) : TCustomEditor(app), m_locations(app) {}

    /// The database folders as the dialog shows and changes them, fixed entries included.
    TDbLocations& Locations() { return m_locations; }

    /// The common checks, then: at least one folder; a template (unless read-only) with exactly
    /// one "*" and no "/"; minutes within kMinInactiveMinutes ... kMaxInactiveMinutes while the
    /// time-out is on; and a changed template confirmed by the user (No keeps the old one).
    bool Validate() override;

private:
    TDbLocations m_locations;
};

/// The dialog model for one folder path: one required field "folder".
class TSelectFsFolderUI final : public TCustomEditor {
public:
    explicit TSelectFsFolderUI(TPwdMgrApp& app) : TCustomEditor(app) {}

    /// The common checks; a folder that does not exist is valid only when the user says so.
    bool Validate() override;
};

/// The Options command on the database list's folders dbFolders: fills and runs editor, then
/// applies what changed (the folders, stored, and rescan called; the template with the renaming
/// of the database files; the time-out into options and the settings). True when the dialog was
/// confirmed and applied; a failure is shown and gives false, and the steps done before it stay
/// done.
bool ShowOptions(TPwdMgrApp& app, TOptionsUI& editor, TAppOptions& options, TDbLocations& dbFolders,
                 const std::function<void()>& rescan);

/// Asks for one folder path through editor; caption empty gives "Folder properties" when
/// folder is given, else "Add folder". The path entered, "" when cancelled. A failure of the
/// window propagates to the caller (the options dialog's own command).
std::string EditFolderPath(TPwdMgrApp& app, TSelectFsFolderUI& editor, const std::string& folder,
                           const std::string& caption);

}  // namespace qv
