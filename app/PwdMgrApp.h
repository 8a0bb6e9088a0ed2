#pragma once

// The controller: the program's logic without forms. Whatever the user interface must do (ask a
// password, show a message, change the cursor, reach the clipboard) is asked for through the
// event members, which the desktop program sets.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/AppOptions.h"
#include "app/DataViewService.h"
#include "app/DbLocations.h"
#include "app/PwdGenUI.h"
#include "app/UiState.h"
#include "app/UserLogonUI.h"
#include "base/Dispatcher.h"
#include "base/IniFile.h"
#include "base/SecureBytes.h"
#include "sync/CloudEndpoints.h"
#include "sync/SyncService.h"

namespace qv {

class TDataView;
class TPwdBase;
class TPwdFolder;
class TSearchParamsUI;
class TSearchResults;
struct TPwdSearchParams;
class TPwdField;
class TPwdMgrApp;

/// The product title: it names the data folder and fills several texts.
inline constexpr char kProductTitle[] = "Quorvane";

namespace res::pwdmgrapp {
// One list gives both these constants and the table of unit "pwdmgrapp" that EnumResourceStrings
// registers, so the two cannot drift apart.
#define QV_PWDMGRAPP_STRINGS(X)                                                                       \
    X(sCantCreateDir, "Cannot create folder: %s\r%s")                                                 \
    X(smbBtnOk, "OK")                                                                                 \
    X(smbBtnCancel, "Cancel")                                                                         \
    X(smbBtnAbort, "Abort")                                                                           \
    X(smbBtnRetry, "Retry")                                                                           \
    X(smbBtnIgnore, "Ignore")                                                                         \
    X(smbBtnYes, "Yes")                                                                               \
    X(smbBtnNo, "No")                                                                                 \
    X(smbTitError, "Error")                                                                           \
    X(smbTitConfirm, "Confirmation")                                                                  \
    X(smbTitWarning, "Warning")                                                                       \
    X(smbTitInformation, "Information")                                                               \
    X(sReadOnlyFlag, "Read only")                                                                     \
    X(sDatabaseReadOnly,                                                                              \
      "Database '%s' is read-only: its file is in use by another program, or the file or its folder " \
      "may not be written. Changes to it cannot be kept.")                                            \
    X(sNoValidDbLocations, "No valid database location is found.")                                    \
    X(sInvalidDbFileNameTemplate, "Invalid database file name template.")                             \
    X(sDeleteFolderNotEmpty,                                                                          \
      "You are about to delete folder '%s', but it is not empty.\r\rAre you sure you want to delete " \
      "this folder and all its contents?")                                                            \
    X(sDeleteFolderConfirm, "Are you sure you want to delete folder '%s'?")                           \
    X(sftString, "String")                                                                            \
    X(sftDate, "Date")                                                                                \
    X(sftInteger, "Integer")                                                                          \
    X(sftFloat, "Float")                                                                              \
    X(sftCheckbox, "Checkbox")                                                                        \
    X(sfstPassword, "Password field")                                                                 \
    X(sfstMultiline, "Multiline text")                                                                \
    X(sfstUrl, "Clickable URL")                                                                       \
    X(sfstList, "Predefined values")                                                                  \
    X(sUnknown, "<unknown>")                                                                          \
    X(sUserName, "User name")                                                                         \
    X(sPassword, "Password")                                                                          \
    X(sUserLogon, "Log on as user")                                                                   \
    X(sEmptyPassword, "The password can not be empty.")                                               \
    X(sUnableVerifyUserOrGroup, "Unable to verify user or group: %s")                                 \
    X(sWindowsAuthNotSupported, "Windows authentication is not supported.")                           \
    X(sActionsLoggingNotImplemented, "Actions logging is not implemented.")                           \
    X(sSaveQuery, "Database '%s' has been modified.\r\rDo you wish to save changes ?")                \
    X(sSaveFailedQuery,                                                                               \
      "The changes to database '%s' could not be saved.\r%s\r\rDo you wish to try again?")            \
    X(sBtnTryAgain, "Try again")                                                                      \
    X(sBtnDontSave, "Don't save")                                                                     \
    X(sDelBaseQuery, "Are you sure you want to delete database '%s'?")                                \
    X(sDelBaseQuery2, "Do you REALLY want to DELETE database '%s'?")                                  \
    X(sDbFileDamaged, "The database file '%s' is damaged and cannot be opened.")                       \
    X(sDeleteConfirm, "Are you sure you want to delete %s ?")                                         \
    X(sDelSelectedMany, "%d selected items")                                                          \
    X(sRecordWasDeleted, "The record has been deleted by other user.")                                \
    X(sFolderWasDeleted, "The folder has been deleted by other user.")                                \
    X(sFieldsWereChanged, "The fields of the folder have been changed by other user.")               \
    X(sRecordProps, "Record properties")                                                              \
    X(sNewRecord, "New record")                                                                       \
    X(sDriveAuth, "Authorization is required to access your %s.")                                     \
    X(sDriveAuth2,                                                                                    \
      "In a web browser window, you will be asked to grant permission to access files in "            \
      "your %s.")                                                                                     \
    X(sCannotOpenUrl,                                                                                 \
      "No program could be started to open this address:\r\r%s\r\rOpen it in your browser "           \
      "yourself.")                                                                                    \
    X(sBackupError, "Error during backup operation.")                                                 \
    X(sDatabase, "Database")                                                                          \
    X(sBackupErrorPath, "Backup path:")                                                               \
    X(sBackupPathLocal, "The path is specified in the database properties.")                          \
    X(sCantDeleteFile, "Cannot delete file \"%s\". %s")                                               \
    X(sBackupFolderNotAbsolute, "The backup folder must be an absolute path.")                        \
    X(sRestoreDbWarning,                                                                              \
      "You are about to restore database '%s' from the backup.\rBut a database with the same name "   \
      "already exists.\r\rDo you wish to overwrite the existing database or restore the backup as a " \
      "separate copy of the database?")                                                               \
    X(sBtnOverwrite, "Overwrite")                                                                     \
    X(sBtnMakeCopy, "Make copy")                                                                      \
    X(sCantRestore, "Cannot restore the database. No valid locations are found.")                     \
    X(sRestoreOk, "%s has been successfully restored from the backup.")                               \
    X(sSearch, "Search")                                                                              \
    X(sSearchText, "Search for")                                                                      \
    X(sIgnoreCase, "Ignore case")                                                                     \
    X(sExactMatch, "Exact match")                                                                     \
    X(sRecursive, "Search in child folders")                                                          \
    X(sNoItemsFound, "No items found.")
#define QV_PWDMGRAPP_CONSTANT(ident, text) constexpr char ident[] = text;
QV_PWDMGRAPP_STRINGS(QV_PWDMGRAPP_CONSTANT)
#undef QV_PWDMGRAPP_CONSTANT
}  // namespace res::pwdmgrapp

/// Message-box flags: the low three bits choose the buttons, bits 4 to 6 the title, 0x100 and
/// 0x200 make the second or third button the default.
enum : int {
    mbOk = 0,
    mbOkCancel = 1,
    mbAbortRetryIgnore = 2,
    mbYesNoCancel = 3,
    mbYesNo = 4,
    mbRetryCancel = 5,
    mbIconError = 0x10,
    mbIconConfirm = 0x20,
    mbIconWarning = 0x30,
    mbIconInformation = 0x40,
    mbDefButton2 = 0x100,
    mbDefButton3 = 0x200,
};
/// Message-box results.
enum : int { idOk = 1, idCancel = 2, idAbort = 3, idRetry = 4, idIgnore = 5, idYes = 6, idNo = 7 };

/// Action codes of TPwdMgrApp::LogAction.
enum : int { laOpen = 3, laChangeUser = 5, laViewPassword = 7 };

/// Flags of TPwdMgrApp::Refresh: rescan the database files, deeply (re-reading open shared
/// databases that another program saved), and rebuild the data view even when nothing changed.
enum : int { rfScan = 1, rfDeep = 2, rfView = 4 };

/// How long closing a database waits for its running sync before it cancels the sync, in
/// milliseconds: the controller's own wait and the window's (OnWaitSync) alike.
inline constexpr std::uint32_t kSyncWaitMs = 10000;

/// A method without parameters of some object: the element of the deferred-call queue. Two
/// events are equal when they name the same method of the same object.
struct TSimpleEvent {
    void* Object = nullptr;
    void (*Code)(void* object) = nullptr;

    /// The event of Method on object: TSimpleEvent::Of<&T::Method>(object).
    template <auto Method, class T>
    static TSimpleEvent Of(T& object) {
        return {&object, [](void* target) { (static_cast<T*>(target)->*Method)(); }};
    }
    void operator()() const { Code(Object); }
    bool operator==(const TSimpleEvent&) const = default;
};

/// What the controller is built with; every member left empty gets the real default.
struct TAppSeams {
    /// Hands calls of other threads to the UI thread. Default: a queue dispatcher whose UI
    /// thread is the one that builds the controller.
    std::shared_ptr<TDispatcher> Dispatcher;
    /// Makes the cloud sync manager. Default: the real one, on the real drives with the endpoints
    /// of the settings file. Shared, because a sync thread co-owns the manager it runs for.
    std::function<std::shared_ptr<TSyncService>()> MakeSync;
    /// Fills a buffer with random bytes. Default: OpenSSL's generator (RandomBytes).
    std::function<void(std::uint8_t* buffer, std::size_t count)> RandomBytes;
    /// Makes the data view. Default: the program's data view (TDataView).
    std::function<std::unique_ptr<TDataViewService>(TPwdMgrApp& app)> MakeDataView;
    /// Called before each part of the controller is built, with the part's number from 0; a test
    /// raises in it to stop the build there. Default: nothing.
    std::function<void(int part)> BeforePart;
};

/// Gives the controller its beat: once a second it runs the tick on the UI thread and waits
/// for it; a failed tick is logged and the beat goes on.
class TTickThread final {
public:
    TTickThread(TPwdMgrApp& app, TDispatcher& dispatcher);
    /// Stops the thread and waits for it (see Stop).
    ~TTickThread();
    TTickThread(const TTickThread&) = delete;
    TTickThread& operator=(const TTickThread&) = delete;

    void Start();
    /// On the UI thread: asks the thread to end and waits for it, serving its hand-off to the
    /// UI thread meanwhile, so that a tick waiting for the UI thread cannot hold the stop up.
    void Stop();
    bool Terminated() const { return m_terminated; }
    /// The per-second step, on the UI thread: nothing once termination was asked.
    void Tick();

private:
    void Execute();

    TPwdMgrApp& m_app;
    TDispatcher& m_dispatcher;
    std::thread m_thread;
    std::atomic<bool> m_terminated{false};
    std::atomic<bool> m_finished{false};
    std::mutex m_lock;
    std::condition_variable m_wake;
};

class TPwdMgrApp;
/// Builds a controller of class T (TPwdMgrApp or a subclass): it becomes the global controller,
/// installs the database model's log and message hooks, opens the settings file and builds its
/// parts, with T's own data folder; the tick thread waits for Init, which the caller runs next.
template <class T>
std::unique_ptr<T> CreateController(TAppSeams seams = {});

class TPwdMgrApp {
public:
    /// Stops the tick thread (serving its hand-offs), frees the parts in order and takes the
    /// global controller and the hooks back, so nothing reaches a freed controller.
    virtual ~TPwdMgrApp();
    TPwdMgrApp(const TPwdMgrApp&) = delete;
    TPwdMgrApp& operator=(const TPwdMgrApp&) = delete;

    // --- the operations a subclass may change
    /// Called for every database the list creates.
    virtual void InitDatabase(TPwdBase& db);
    /// "settings.ini" in the data folder.
    virtual std::unique_ptr<TIniFile> CreateSettings();
    /// The per-user folder of the program, with a trailing "/": ${XDG_CONFIG_HOME:-~/.config}/
    /// + the product title.
    virtual std::string GetDataDir();
    /// Creates a database folder with its missing parents: private (0700) inside the data
    /// folder, with the usual mode elsewhere, since a folder the user named may be meant for
    /// sharing. True when it is a folder afterwards; otherwise error tells why.
    bool CreateDatabaseFolder(const std::string& folder, std::error_code& error);
    /// Pixels per character of a field's width in a folder template.
    virtual int GetFieldHeightUnit();
    virtual std::string GetAppTitle();
    /// Creates the data folder, reads or makes the installation's AppId, hands it to the sync
    /// manager and starts the tick thread. Raises "Cannot create folder: %s\r%s".
    virtual void Init();
    /// A stored path made usable, and back; both the identity here.
    virtual std::string ExpandPath(const std::string& path);
    virtual std::string CollapsePath(const std::string& path);
    virtual void BeginWait();
    virtual void EndWait();
    virtual void ResetWait();

    // --- settings
    TIniFile& GetSettings() { return *m_settings; }
    /// No policy store exists: the default is the answer. The names mark settings that a policy
    /// source could fix.
    bool GetPolicyBool(const std::string& name, bool defaultValue) const;
    std::string GetPolicyString(const std::string& name, const std::string& defaultValue) const;
    /// The installation's identity ("{...}"), known after Init.
    const std::string& AppId() const { return m_appId; }
    /// The cloud services' addresses and this installation's registration with them, from the
    /// settings section "Cloud" (the defaults where a key is missing); the CA bundle path
    /// expanded.
    TCloudEndpoints CloudEndpoints();

    // --- messages and the wait cursor
    /// Shows text with the buttons and title the flags choose; returns idOk ... idNo, idCancel
    /// for a box closed without a button and at once while dialogs are being closed.
    int MessageBox(const std::string& text, int flags);
    /// Shows the title and captions as given; the 1-based button pressed, 0 for none (and at
    /// once while dialogs are being closed).
    int CustomMessageBox(const std::string& title, const std::string& text, const std::string& button1,
                         const std::string& button2, const std::string& button3, int flags);
    /// From an exception handler: ends every wait, then shows the exception's message (after
    /// extra and a line feed when extra is given) as an error.
    void ShowException(const std::string& extra = std::string());
    int WaitCount() const { return m_waitCount; }
    /// Set while an idle close shuts the open dialogs: every message box answers at once.
    bool ClosingDialogs() const { return m_closingDialogs; }
    void SetClosingDialogs(bool closing) { m_closingDialogs = closing; }

    /// Opens an address through OnOpenURL, or the desktop's opener while it is unset; when the
    /// opener cannot be started, a warning names the address.
    void OpenURL(const std::string& url);

    // --- databases
    /// The databases found and the database folders.
    TPwdBaseList& DatabaseList() { return *m_databaseList; }
    TAppOptions& Options() { return *m_options; }
    TOptionsUI& OptionsEditor() { return *m_optionsEditor; }
    TSelectFsFolderUI& FolderPathEditor() { return *m_folderPathEditor; }
    /// The Options command: runs the options editor and stores what the user confirmed.
    bool ShowOptions();
    /// Runs the folder-path editor on folder; the chosen folder, or "" when cancelled.
    std::string EditFolderPath(const std::string& folder, const std::string& caption);
    /// Rescans (rfScan, rfDeep) and rebuilds the data view (rfView) around the view's saved
    /// selection; a list that is still empty is always scanned. True when the list changed.
    bool Refresh(int flags);
    /// For a shared current database: rescans deeply; true when that database was re-read
    /// because another program saved its file.
    bool ReloadCurrentIfChanged();
    /// The data view's current database and folder, nil when none.
    TPwdBase* GetCurrentDatabase();
    TPwdFolder* GetCurrentFolder();
    /// Makes a database or folder (nil: nothing) current in the data view.
    void SelectItem(TPwdItem* item);
    /// A folder's or database's name, or a record's title.
    virtual std::string GetItemName(TPwdItem& item);
    /// Takes db's lock file when it is shared and writable (or when force), asking Retry or Cancel
    /// after each timeoutSeconds; false when the user gave up. Other databases pass at once.
    bool LockDatabase(TPwdBase& db, int timeoutSeconds, bool force);
    void UnlockDatabase(TPwdBase& db, bool force);

    /// Asks for the password (up to three attempts), opens db, logs a user on when db requires
    /// it and makes db current. True when db is open afterwards; an open database asks nothing.
    bool OpenDatabase(TPwdBase& db);
    /// Runs the log-on dialog (up to three tries) when db has more than one user; true when a
    /// user was logged on. recordAction asks the action log first.
    bool UserLogon(TPwdBase& db, bool recordAction);
    /// The Log on command: UserLogon, then the data view rebuilds itself.
    bool LogonUser(TPwdBase& db);
    /// Logs the first user back on, when db allows it.
    void LogoffUser(TPwdBase& db);
    /// Asks the action log to accept an action (laOpen, laChangeUser, laViewPassword, ...); item
    /// and user may be nil, fieldId -1 for none. True without action logging; a database that
    /// requires it is refused with an exception.
    bool LogAction(TPwdBase& db, int action, const TGuid* itemGuid, int fieldId, const TGuid* userGuid);
    /// Saves a modified database (nil: the current one), after an automatic backup when backup;
    /// a failure is shown and the database stays modified. A read-only database is not written:
    /// the user is told why.
    void SaveDatabase(TPwdBase* db, bool backup);
    /// Raises "Database '%s' is read-only..." for a read-only db: a change that reaches such a
    /// database says why it cannot be kept.
    void CheckWritable(TPwdBase& db);
    /// SaveDatabase's work for a modified db, raising its failure instead of showing it.
    void SaveOrRaise(TPwdBase& db, bool backup);
    /// Saves (with a backup) a modified shared database (nil: the current one).
    void SaveSharedDatabase(TPwdBase* db);
    /// Asks whether to save a modified open database: false when the user cancelled. A failed
    /// save asks again, naming the failure, with a way to go on without saving.
    bool SaveQuery(TPwdBase& db);
    /// Asks to save when modified, then closes; false when the user cancelled.
    bool CloseDatabase(TPwdBase& db);
    bool CloseDatabaseIfAssigned(TPwdBase* db);
    /// Closes an open database without asking, after its sync has ended.
    void DoCloseDatabase(TPwdBase& db);
    /// Waits until a running sync of db ends; gives up (and cancels it) after ten seconds.
    void WaitForSync(TPwdBase& db);
    /// Closes every database in list order; false when the user cancelled one close.
    bool CloseAll();
    /// Asks twice, closes and deletes db's file (nil: the current database). True when deleted.
    /// A file that cannot be deleted raises; the database then stays listed, closed.
    bool DeleteDatabase(TPwdBase* db);
    /// After a successful open: starts an automatic sync when the option AutoSync is on, the
    /// network is there, db can sync and its last sync ("CloudSyncTime") is SyncInterval old.
    virtual void AfterOpenDatabase(TPwdBase& db);
    /// Copies db's file on disk into its backup folder before a save, keeping the newest
    /// BackupCount backups; a failure is shown and never stops the save.
    virtual void AutoBackup(TPwdBase& db);
    /// The Restore command: copies backupFile into a database folder, over the listed database
    /// of the same name or as a copy beside it when the user chooses. True when restored.
    bool RestoreDatabase(const std::string& backupFile);
    /// The log-on dialog's model.
    TUserLogonUI& LogonEditor() { return *m_logonEditor; }
    /// Runs the password generator: password is the password the user accepted, "" when
    /// cancelled; standAlone when it was opened on its own rather than for a record.
    void PasswordGenerator(std::string& password, bool standAlone);
    /// The password generator dialog's model.
    TPwdGenUI& PwdGenEditor() { return *m_pwdGenEditor; }

    // --- search
    /// The Search command: asks for the text and options (the options are remembered in the
    /// settings, the text never is) and searches the current database. True when something was
    /// found; "No items found." otherwise.
    bool Search();
    /// Searches folder into the search results (cleared when its database is closed); true when
    /// they are not empty.
    bool DoSearch(TPwdFolder& folder, const TPwdSearchParams& params);
    TSearchParamsUI& SearchEditor() { return *m_searchEditor; }
    TSearchResults& SearchResults() { return *m_searchResults; }

    // --- commands and texts for the user interface
    /// Which commands are allowed now; recomputed on every call.
    const TUiState& GetUiState();
    /// Asks, then deletes folder (nil: the current folder) with everything in it; a database goes
    /// to DeleteDatabase. True when the user confirmed. Failures are shown, never raised.
    bool DeleteFolder(TPwdItem* item);
    /// "String", "Date", ... with ", " and the subtype's caption for subtypes 1 to 4.
    std::string FieldTypeCaption(int fieldType, int subType);
    /// The text shown for the field's value in its layout's bound record; a "Modified by" value
    /// shows the user's name.
    SecureString GetFieldDisplayValue(TPwdField& field);
    /// The name of the user a reference (16 GUID bytes, then an external account's own id)
    /// names in db; "" for an empty reference, "<unknown>" for a user db does not have.
    std::string GetUserDisplayName(TPwdBase& db, const std::string& userId);

    // --- cloud sync
    /// Syncs db (automatic: started by the program, not the user) through OnSyncDatabase; a
    /// database that cannot sync opens its properties on the cloud page instead, for a user with
    /// right "A". Nothing while OnSyncDatabase is unset.
    void SyncDatabase(TPwdBase& db, bool automatic);
    /// Runs the sync manager on db alone: on its thread with async, else here.
    void StartSync(TPwdBase& db, bool async);
    /// The sync manager's hooks (UI thread): before a remote copy is merged into db (refused
    /// while the UI lock is held; the manager retries), after the merge, and after each sync
    /// location of db (a modified db is saved; "CloudSyncTime" records the time).
    void BeforeMerge(TPwdBase& db, bool& allow);
    void AfterMerge(TPwdBase& db);
    void AfterSync(TPwdBase& db);
    /// Asks the user to authorise drive in the browser at url: OnDriveAuth, or the controller's
    /// own OK/Cancel question and then OpenURL. False when refused.
    virtual bool DriveAuthorize(TWebDrive& drive, const std::string& url);
    /// The databases on the drive that params names which are not listed here ("{GUID}=name").
    bool ListCloudDatabases(std::string& params, std::vector<std::string>& list);
    /// Downloads the entries of list into the usable database folder, each under a free database
    /// file name; list then holds the files. Raises when a downloaded file cannot be renamed.
    bool DownloadCloudDatabases(std::string& params, std::vector<std::string>& list);
    /// "CloudSyncTime" of db in the settings: when it last synced, 0 for never.
    TDateTime LastCloudSync(TPwdBase& db);

    // --- user activity, the clipboard and the timed duties
    /// The user did something: the idle time starts again.
    void ResetInactivity();
    std::uint64_t LastActivityTick() const { return m_lastActivity; }
    /// Puts a secret on the clipboard and remembers it (as a salted digest only), so that it can
    /// be cleared after the clipboard time-out if the clipboard still holds it.
    void CopyToClipboard(const SecureString& text);
    /// Puts a value on the clipboard for good.
    void SetClipboardText(const SecureString& text);
    /// A copied secret is remembered, and since when.
    bool HasCopiedText() const { return m_hasCopiedText; }
    std::uint64_t CopyTick() const { return m_copyTick; }

    /// The three duties of a tick, in this order (UI thread).
    void CheckClipboard();
    void CheckSyncRequests();
    void CheckInactivity();
    /// Closes the databases the idle check marked (queued by it); nothing while the UI lock is
    /// held. A modified private database is saved first, with a backup.
    void CloseMarkedDatabases();
    /// A close of idle databases waits for the UI lock to fall.
    bool ClosePending() const { return m_closePending; }

    /// Queues call unless the same method of the same object waits already, then fires
    /// OnQueuePosted (or runs the queue at once while it is unset).
    void PostCall(const TSimpleEvent& call);
    /// Runs the queued calls first in, first out, each under the execution lock; a failure is
    /// shown and the rest still run.
    void ProcessQueue();

    /// Raised while an editing dialog, an open, a delete, a restore or a merge runs.
    void LockUi() { ++m_uiLockCount; }
    void UnlockUi() {
        if (m_uiLockCount > 0) --m_uiLockCount;
    }
    std::int32_t UiLockCount() const { return m_uiLockCount; }

    // --- the parts and seams
    TDispatcher& Dispatcher() { return *m_dispatcher; }
    TSyncService& Sync() { return *m_sync; }
    TDataViewService& DataView() { return *m_dataView; }
    /// The program's data view; raises when the controller was built with a test's own view.
    TDataView& MainView();
    /// Held while a deferred call runs and while WaitForSync waits.
    std::recursive_mutex& ExecutionLock() { return m_executionLock; }
    void RandomBytes(std::uint8_t* buffer, std::size_t count) { m_randomBytes(buffer, count); }
    TTickThread& TickThread() { return *m_tickThread; }

    // --- events: the user interface sets them; each says what happens while it is unset
    /// Wait cursor on / off. Unset: nothing.
    std::function<void()> OnBeginWait;
    std::function<void()> OnEndWait;
    /// (title, text, button 1, 2, 3, flags) -> the 1-based button pressed, 0 for none. Must be
    /// set before the first message; unset, a message counts as closed without a button.
    std::function<int(const std::string& title, const std::string& text, const std::string& button1,
                      const std::string& button2, const std::string& button3, int flags)>
        OnMessageBox;
    /// Asks for a database's password; false when cancelled. Must be set before a database opens.
    std::function<bool(TPwdBase& db, SecureString& password)> OnAskPassword;
    /// Opens an address. Unset: OpenDocument.
    std::function<void(const std::string& url)> OnOpenURL;
    /// Authorises a drive. Unset: the controller's own message box.
    std::function<bool(TWebDrive& drive, const std::string& url)> OnDriveAuth;
    /// Runs a sync with its progress display (and StartSync). Unset: no sync is started.
    std::function<void(TPwdBase& db, bool automatic)> OnSyncDatabase;
    /// Waits until a database's sync ends. Unset: the controller polls.
    std::function<void(TPwdBase& db)> OnWaitSync;
    /// Shows a database's properties (on the cloud page when SyncDatabase opens them). Unset:
    /// nothing yet.
    std::function<void(TPwdBase& db)> OnEditDatabaseProps;
    /// Closes every open dialog (record and folder dialogs as if confirmed). Unset: a log line.
    std::function<void()> OnCloseModalForms;
    /// Puts text on the clipboard ("" clears it); reads it back. Must be set before a copy.
    std::function<void(const SecureString& text)> OnSetClipboardText;
    std::function<void(SecureString& text)> OnGetClipboardText;
    /// A deferred call was queued. Unset: the queue runs at once.
    std::function<void()> OnQueuePosted;

    /// Names an external account (text, account id). Unset: the name stays.
    static inline std::function<void(std::string& name, const std::string& id)> ResolveUserName;

protected:
    template <class T>
    friend std::unique_ptr<T> CreateController(TAppSeams seams);
    /// The first steps of building, which need nothing of a subclass; CreateController then runs
    /// CreateParts, where the subclass's operations answer.
    explicit TPwdMgrApp(TAppSeams seams);
    void CreateParts();
    /// Stores the name last logged on to a database, for the next log-on's proposal.
    void RememberLogin(const std::string& fileName, const std::string& name);

    /// The folder under the home folder, from an XDG variable (an absolute value) or its
    /// default below the home folder; with the product title and a trailing "/".
    static std::string XdgFolder(const char* variable, const char* homeDefault);

private:
    /// While an idle close waits on a question: closes the other marked databases that need none.
    void CloseQuietMarkedDatabases();

    TAppSeams m_seams;
    std::shared_ptr<TDispatcher> m_dispatcher;
    std::function<void(std::uint8_t*, std::size_t)> m_randomBytes;
    std::int32_t m_uiLockCount = 0;
    std::unique_ptr<TAppOptions> m_options;
    std::unique_ptr<TPwdBaseList> m_databaseList;
    std::unique_ptr<TOptionsUI> m_optionsEditor;
    std::unique_ptr<TSelectFsFolderUI> m_folderPathEditor;
    std::unique_ptr<TUserLogonUI> m_logonEditor;
    std::unique_ptr<TPwdGenUI> m_pwdGenEditor;
    std::unique_ptr<TSearchParamsUI> m_searchEditor;
    std::unique_ptr<TSearchResults> m_searchResults;
    std::recursive_mutex m_executionLock;
    std::recursive_mutex m_queueLock;
    std::vector<TSimpleEvent> m_queue;
    bool m_closePending = false;
    /// An idle close is under way (its questions may wait for the user), on that database; the
    /// ticks meanwhile close only what needs no question.
    bool m_idleCloseRunning = false;
    const TPwdBase* m_idleCloseDb = nullptr;
    bool m_quietCloseRunning = false;
    std::uint64_t m_lastActivity = 0;
    /// The copied secret as SHA-256(salt + text), with a fresh random salt per copy.
    bool m_hasCopiedText = false;
    SecureBytes m_copySalt;
    SecureBytes m_copyDigest;
    std::uint64_t m_copyTick = 0;
    std::int32_t m_waitCount = 0;
    std::unique_ptr<TDataViewService> m_dataView;
    bool m_closingDialogs = false;
    std::unique_ptr<TUiState> m_uiState;
    std::shared_ptr<TSyncService> m_sync;
    std::unique_ptr<TIniFile> m_settings;
    std::string m_appId;
    std::unique_ptr<TTickThread> m_tickThread;
};

/// The controller of the program, while one exists.
TPwdMgrApp* GlobalApp();

/// Copies the whole file source (opened for reading only) to dest, created or replaced.
void CopyDatabaseFile(const std::string& source, const std::string& dest);

/// The wait cursor for a scope: BeginWait now, EndWait when the scope ends however it ends. The
/// one way to show the wait cursor, so that an exception passing never leaves it on. End turns it
/// off early (before a dialog or a message) and Begin on again; each counts once whatever the
/// repeats, so the scope never ends a wait it did not begin.
class TWaitScope final {
public:
    explicit TWaitScope(TPwdMgrApp& app) : m_app(app) { Begin(); }
    ~TWaitScope() { End(); }
    TWaitScope(const TWaitScope&) = delete;
    TWaitScope& operator=(const TWaitScope&) = delete;

    void Begin() {
        if (m_waiting) return;
        m_app.BeginWait();
        m_waiting = true;
    }
    void End() {
        if (!m_waiting) return;
        m_waiting = false;
        m_app.EndWait();
    }
    /// ResetWait (or ShowException) has ended every wait: this scope has none left to end.
    void Release() { m_waiting = false; }

private:
    TPwdMgrApp& m_app;
    bool m_waiting = false;
};

/// The controller's UI lock for a scope.
class TUiLockScope final {
public:
    explicit TUiLockScope(TPwdMgrApp& app) : m_app(app) { m_app.LockUi(); }
    ~TUiLockScope() { m_app.UnlockUi(); }
    TUiLockScope(const TUiLockScope&) = delete;
    TUiLockScope& operator=(const TUiLockScope&) = delete;

private:
    TPwdMgrApp& m_app;
};

template <class T>
std::unique_ptr<T> CreateController(TAppSeams seams) {
    std::unique_ptr<T> app(new T(std::move(seams)));
    app->CreateParts();
    return app;
}

}  // namespace qv
