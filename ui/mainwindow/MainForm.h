#pragma once

// The program's main window: the tree of databases and folders, the record list or the start-up
// panel, the search results at the bottom, the tool bar, the menus and the status bar. It is the
// one place where the controller's events, the data view's change events and the sync manager's
// progress and authorisation events meet the user interface. Its commands live in
// MainCommands.cpp.

#include <QMainWindow>

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "base/Guid.h"
#include "base/SecureBytes.h"
#include "ui/widgets/FormEx.h"

class QAction;
class QCloseEvent;
class QLabel;
class QMenu;
class QSplitter;
class QTimer;
class QToolBar;
class QToolButton;

namespace qv {

class TCustomSettings;
class TDataView;
class TImageList;
class TLinkButton;
class TPwdBase;
class TPwdMgrApp;
class TSyncAuthForm;
class TWebDrive;
class TfrmFolders;
class TfrmRecords;
class TfrmSearchResults;

namespace res::mainform {
#define QV_MAINFORM_STRINGS(X)                                                                     \
    X(sSynchronizing, "Synchronizing %s...")                                                       \
    X(sSyncError, "Synchronization error.")                                                        \
    X(sSyncComplete, "Synchronization complete.")                                                  \
    X(sSyncQueued, "Synchronization of %s will start when the current one ends.")                  \
    X(sWaitingForAuthorization, "Waiting for authorization...")                                    \
    X(sRecordsCount, "Records: %d")                                                                \
    X(sRecordsCountReadOnly, "Records: %d (read only)")                                            \
    X(sNoDatabases, "No databases are found.")                                                     \
    X(sLastModified, "Last modified: %s")                                                          \
    X(sCopyFieldCaption, "Copy '%s' to the clipboard")                                             \
    X(sClipboardCleared, "The clipboard has been cleared.")                                        \
    X(sSearchResults, "Search results")                                                            \
    X(sBackupTitle, "Choose location for \"%s\" backup")                                           \
    X(sBackupFiles, "Backup files")                                                                \
    X(sAllFiles, "All files")                                                                      \
    X(sBackupDone, "Database \"%s\" has been successfully backed up as \"%s\".")                   \
    X(sRestoreTitle, "Restore database")                                                           \
    X(sStarted, "--- %s has started ---")
#define QV_MAINFORM_CONSTANT(ident, text) constexpr char ident[] = text;
QV_MAINFORM_STRINGS(QV_MAINFORM_CONSTANT)
#undef QV_MAINFORM_CONSTANT
}  // namespace res::mainform

/// The tool-bar and menu images, in their order in ImagesToolbar and the window's Images16.
inline constexpr const char* kToolbarImages[] = {"Save",   "NewFolder", "NewPass", "EditPass", "Delete",
                                                 "Search", "CopyPass",  "ClearCB", "Print",    "PrintPreview"};
inline constexpr const char* kMenuOnlyImages[] = {"up", "down", "add", "calendar", "pwdgen"};

/// A copy-field action's state, computed from one field of the focused record.
struct TCopySlot {
    bool Offered = false;
    bool Enabled = false;
    std::string Caption;
    /// The field's index in the record, for CopyField.
    int FieldIndex = -1;
};

/// The nine copy slots for the fields (name, is a password, trimmed text empty, index) of the
/// focused record; the caption's "&" is doubled so that it is not read as a mnemonic.
struct TCopyFieldInfo {
    std::string Name;
    bool Password = false;
    bool Empty = true;
    int Index = -1;
};
std::array<TCopySlot, 9> ComputeCopySlots(const std::vector<TCopyFieldInfo>& fields);

class TMainForm final : public QMainWindow, public TFormEx {
    Q_OBJECT
public:
    /// Builds the window and binds it to the global controller and the data module (DM); loads
    /// the placement from settings, which must outlive the window.
    explicit TMainForm(TCustomSettings& settings, QWidget* parent = nullptr);
    ~TMainForm() override;

    TPwdMgrApp& App() const { return m_app; }
    TDataView& View() const;

    // --- components
    QToolBar* MainToolBar = nullptr;
    QToolButton* tbCopyField = nullptr;
    QLabel* RecordsPanel = nullptr;
    /// The status bar's sync panel.
    QLabel* SyncPanel = nullptr;
    TfrmFolders* FF = nullptr;
    TfrmRecords* RF = nullptr;
    TfrmSearchResults* frmSearch = nullptr;
    QSplitter* HSplitter = nullptr;
    QSplitter* VSplitter = nullptr;
    QWidget* panStartup = nullptr;
    QLabel* imgDb = nullptr;
    QLabel* txDbName = nullptr;
    QLabel* txDbDesc = nullptr;
    QLabel* txDbModified = nullptr;
    TLinkButton* lnkNewDb = nullptr;
    TLinkButton* lnkOpenDb = nullptr;
    TLinkButton* lnkGetDbFromCloud = nullptr;
    TLinkButton* lnkBackupDb = nullptr;
    TLinkButton* lnkRestoreDb = nullptr;
    QWidget* panBottom = nullptr;
    QLabel* txBottomPanelTitle = nullptr;
    QToolButton* btCloseBottomPanel = nullptr;
    TImageList* Images16 = nullptr;
    TImageList* Images16Disabled = nullptr;
    TImageList* ImagesToolbar = nullptr;
    TImageList* ImagesToolbarDisabled = nullptr;
    QTimer* SyncStatusTimer = nullptr;

    QAction *acExit = nullptr, *acOptions = nullptr, *acNewRecord = nullptr, *acRefresh = nullptr,
            *acSave = nullptr, *acNewFolder = nullptr, *acEditRecord = nullptr, *acDelete = nullptr,
            *acProperties = nullptr, *acCloudSync = nullptr, *acClose = nullptr, *acOpenDb = nullptr,
            *acGetDbFromCloud = nullptr, *acNewDatabase = nullptr, *acCustomizeFields = nullptr,
            *acPasswordGenerator = nullptr, *acSearch = nullptr, *acRestoreDb = nullptr, *acLogonUser = nullptr,
            *acLogoffUser = nullptr, *acBackupDb = nullptr, *acLocate = nullptr, *acClearClipboard = nullptr,
            *acAbout = nullptr;
    std::array<QAction*, 9> CopyActions{};
    QMenu *miDatabase = nullptr, *miEdit = nullptr, *miTools = nullptr, *miHelp = nullptr;
    QMenu *pmRecords = nullptr, *pmFolders = nullptr, *pmSearchResults = nullptr, *pmCopyField = nullptr;
    QAction *pmiOpenDb = nullptr, *pmiCloseDb = nullptr;

    // --- the controller's events
    bool AskPassword(TPwdBase& db, SecureString& password);
    void BeginWait();
    void EndWait();
    void CloseModalForms();
    void SetClipboardText(const SecureString& text);
    void GetClipboardText(SecureString& text);
    void SyncDatabase(TPwdBase& db, bool automatic);
    void WaitSync(TPwdBase& db);
    void DataViewChange(int level);
    void DataViewSelectionChanged();
    void AppException(std::exception_ptr error);
    // --- the sync manager's events
    void SyncProgress(TPwdBase* db, const std::string& text, int percent, bool& cancel);
    void ShowSyncResult();
    void WaitDriveAuthorization(TWebDrive& drive);
    void DriveAuthorized(TWebDrive& drive);
    TSyncAuthForm* AuthForm() const { return m_authForm; }
    /// A sync that waits for the running one to end: the database by GUID, and whether the
    /// program asked for it (automatic) or the user.
    struct TQueuedSync {
        TGuid Guid;
        bool Automatic = false;
    };
    const std::vector<TQueuedSync>& QueuedSyncs() const { return m_queuedSyncs; }
    bool WaitingSync() const { return m_waitingSync; }
    /// True while WaitSync waits: every command is refused meanwhile.
    bool InSyncWait() const { return m_inSyncWait; }

    /// The sync manager's state (wss...) and result log; the real manager's when unset.
    std::function<int()> SyncStateOf;
    std::function<std::string()> SyncLogOf;

    // --- window handlers
    void FoldersTimerTimer();
    /// Hands the tree's current folder on now when its pause is still running.
    void CommitFolderSelection();
    void StatusBarResize();
    void SyncPanelClick();
    void SyncStatusTimerTimer();
    void UpdateRecordCount();

    // --- commands (MainCommands.cpp)
    void UpdateActionStates();
    void BuildCopyFieldMenu();
    /// Where the backup dialog opens: the folder of the latest backup, else the home folder.
    std::string BackupFolder();
    /// The first copy action shown and enabled: what the copy tool button runs; null for none.
    QAction* FirstEnabledCopyAction() const;
    void LoadToolbarImages();
    /// Runs a command body: nothing while a sync is waited for; an exception goes to the error box.
    void RunCommand(const std::function<void()>& body);
    void acExitExecute();
    void acOptionsExecute();
    void acNewRecordExecute();
    void acEditRecordExecute();
    void acRefreshExecute();
    void acSaveExecute();
    void acNewFolderExecute();
    void acDeleteExecute();
    void acPropertiesExecute();
    void acCloudSyncExecute();
    void acCloseExecute();
    void acOpenDbExecute();
    void acNewDatabaseExecute();
    void acGetDbFromCloudExecute();
    void miAboutClick();
    void acCustomizeFieldsExecute();
    void acPasswordGeneratorExecute();
    void acLogonUserExecute();
    void acLogoffUserExecute();
    void acClearClipboardExecute();
    void acSearchExecute();
    void acLocateExecute();
    void lvResultsDblClick();
    void btCloseBottomPanelClick();
    void acBackupDbExecute();
    void acRestoreDbExecute();
    /// The key handler of the tree: true when the key was consumed.
    bool tvFoldersKeyDown(int key);
    /// Copies the database file of db to target (the Backup command after its dialog); false
    /// when the copy was refused or failed, which was shown.
    bool BackupDatabaseTo(TPwdBase& db, const std::string& target);

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildWindow();
    void BuildStartupPanel();
    void BuildBottomPanel();
    void CreateActions();
    void CreateMenus();
    void BindEvents();
    void BindEditors();
    void FormDestroy();
    /// Recomputes the action states once the events now waiting have been handled.
    void ScheduleUpdate();
    void ShowStartup();
    int SyncState() const;
    std::string SyncLog() const;
    void StartQueuedSync();
    void SetSyncText(const std::string& text);

    TPwdMgrApp& m_app;
    QTimer* m_idleTimer = nullptr;
    TSyncAuthForm* m_authForm = nullptr;
    bool m_waitingSync = false;
    bool m_inSyncWait = false;
    bool m_destroyed = false;
    std::vector<TQueuedSync> m_queuedSyncs;
    std::function<void(std::exception_ptr)> m_previousHandler;
};

}  // namespace qv
