/*
 * Builds, runs and tears down the controller, and maps its message-box flags and wait cursor onto
 * the user interface's events. CreateController runs the constructor, which claims the global slot
 * and the database model's hooks and picks the dispatcher and random source. It then runs
 * CreateParts, which builds settings, options, database list, data view, sync manager and editors,
 * and ends with a tick thread that is not yet running. Init makes the data folder and the AppId,
 * hands the AppId to the sync manager and starts the thread. Once a second the thread then runs
 * Tick on the UI thread. The destructor stops that thread first, detaches the sync callbacks,
 * frees the parts and gives the global slot and hooks back.
 */
#include "app/PwdMgrApp.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>

#include "app/DataView.h"
#include "app/Search.h"
#include "app/SysRoutines.h"
#include "base/Clock.h"
#include "base/Files.h"
#include "base/Format.h"
#include "base/Guid.h"
#include "database/PwdBase.h"
#include "net/SSLUtils.h"
#include "sync/PwdBaseWebSync.h"

namespace qv {

namespace {

namespace app = res::pwdmgrapp;

// Set by the constructor and cleared by the destructor only while it still points at that
// controller; PwdMessageHook reads it on every message.
TPwdMgrApp* g_app = nullptr;

// The buttons of each set (flags & 7), and the result of each button; a 0 result means Cancel.
constexpr const char* kButtons[6][3] = {
    {app::smbBtnOk, "", ""},
    {app::smbBtnOk, app::smbBtnCancel, ""},
    {app::smbBtnAbort, app::smbBtnRetry, app::smbBtnIgnore},
    {app::smbBtnYes, app::smbBtnNo, app::smbBtnCancel},
    {app::smbBtnYes, app::smbBtnNo, ""},
    {app::smbBtnRetry, app::smbBtnCancel, ""},
};
// Rows match kButtons and the column is the pressed button minus one: with mbYesNoCancel (3),
// pressing button 2 gives idNo.
constexpr int kResults[6][3] = {
    {idOk, 0, 0},     {idOk, idCancel, 0},    {idAbort, idRetry, idIgnore}, {idYes, idNo, idCancel},
    {idYes, idNo, 0}, {idRetry, idCancel, 0},
};
// Indexed by (flags >> 4) & 7: mbIconWarning (0x30) gives index 3, "Warning"; index 0 has no
// title.
constexpr const char* kTitles[5] = {"", app::smbTitError, app::smbTitConfirm, app::smbTitWarning,
                                    app::smbTitInformation};

// Also the longest pause between ticks: Stop's notify ends the pause early.
constexpr auto kTickInterval = std::chrono::milliseconds(1000);

// HOME counts only when it is absolute; otherwise the password database's home entry is used, and
// "/" when neither is there.
std::string HomeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    return "/";
}

void OpenSslRandomBytes(std::uint8_t* buffer, std::size_t count) {
    // Without OpenSSL's generator RandomBytes raises "SSL utils not inited.".
    InitSSLUtils();
    // Chunks of 1 << 20 bytes keep each count inside RandomBytes' int32 parameter; 3 MiB + 5 bytes
    // takes four calls.
    constexpr std::size_t kChunk = 1 << 20;
    while (count > 0) {
        const std::size_t n = std::min(count, kChunk);
        qv::RandomBytes(buffer, static_cast<std::int32_t>(n));
        buffer += n;
        count -= n;
    }
}

}  // namespace

TPwdMgrApp* GlobalApp() {
    return g_app;
}

// =============================================================================================
// The tick thread

TTickThread::TTickThread(TPwdMgrApp& app, TDispatcher& dispatcher) : m_app(app), m_dispatcher(dispatcher) {}

TTickThread::~TTickThread() {
    Stop();
}

void TTickThread::Start() {
    // Ignored while running or once stopped: m_terminated is never reset, so a stopped thread
    // cannot start again.
    if (m_thread.joinable() || m_terminated) return;
    m_thread = std::thread([this] { Execute(); });
}

void TTickThread::Stop() {
    {
        // The flag is set under the lock that the wait uses, so the thread cannot test it and then
        // sleep through the notify.
        const std::lock_guard<std::mutex> lock(m_lock);
        m_terminated = true;
    }
    m_wake.notify_all();
    // A thread that never started needs no join; a second Stop also returns here.
    if (!m_thread.joinable()) return;
    // The thread may be waiting for the UI thread, which is this one: serve it until it ends.
    m_dispatcher.ServeUntil([this] { return m_finished.load(); });
    m_thread.join();
}

void TTickThread::Tick() {
    // A tick queued on the UI thread before Stop may still run; this check makes it do nothing.
    if (m_terminated) return;
    m_app.CheckClipboard();
    m_app.CheckSyncRequests();
    m_app.CheckInactivity();
}

void TTickThread::Execute() {
    while (!m_terminated) {
        try {
            // RunInUIThread waits for the tick, so ticks never overlap; an exception is logged and
            // the loop goes on.
            m_dispatcher.RunInUIThread([this] { Tick(); });
        } catch (...) {
            LogException("Tick error: %s", 0);
        }
        std::unique_lock<std::mutex> lock(m_lock);
        // Sleeps the interval, returning early only when termination is asked.
        m_wake.wait_for(lock, kTickInterval, [this] { return m_terminated.load(); });
    }
    m_finished = true;
}

// =============================================================================================
// Life cycle

TPwdMgrApp::TPwdMgrApp(TAppSeams seams) {
    // Set before any part exists, so a message the model raises during CreateParts already reaches
    // this controller.
    g_app = this;
    PwdLogHook = [](const std::string& text) { Log(text, 4); };
    // Without a controller a message counts as cancelled.
    PwdMessageHook = [](const std::string& text, int flags) {
        TPwdMgrApp* app = GlobalApp();
        return app != nullptr ? app->MessageBox(text, flags) : idCancel;
    };
    m_dispatcher = seams.Dispatcher ? std::move(seams.Dispatcher) : std::make_shared<TQueueDispatcher>();
    m_randomBytes = seams.RandomBytes ? std::move(seams.RandomBytes) : OpenSslRandomBytes;
    // Dispatcher and RandomBytes were taken out above; the remaining seams (MakeSync,
    // MakeDataView, BeforePart) serve CreateParts.
    m_seams = std::move(seams);
}

void TPwdMgrApp::CreateParts() {
    // Parts numbered 0 settings, 1 options, 2 database list, 3 data view, 4 sync, 5 editors, 6
    // tick thread; a BeforePart that raises at part n leaves only parts below n built.
    int part = 0;
    const auto next = [&] {
        if (m_seams.BeforePart) m_seams.BeforePart(part);
        ++part;
    };
    next();
    m_settings = CreateSettings();
    next();
    m_options = std::make_unique<TAppOptions>(*this);
    m_options->Load();
    next();
    m_databaseList = std::make_unique<TPwdBaseList>(*this);
    next();
    m_dataView = m_seams.MakeDataView ? m_seams.MakeDataView(*this) : std::make_unique<TDataView>(*this);
    next();
    m_sync = m_seams.MakeSync ? m_seams.MakeSync() : TPwdBaseWebSync::Create(m_dispatcher, CloudEndpoints());
    // The manager raises these on the UI thread only; the destructor takes them back there.
    m_sync->OnOpenUrl = [this](TWebDrive& drive, const std::string& url) { return DriveAuthorize(drive, url); };
    m_sync->OnBeforeMerge = [this](TPwdBase& db, bool& allow) { BeforeMerge(db, allow); };
    m_sync->OnAfterMerge = [this](TPwdBase& db) { AfterMerge(db); };
    m_sync->OnAfterSync = [this](TPwdBase& db) { AfterSync(db); };
    next();
    m_optionsEditor = std::make_unique<TOptionsUI>(*this);
    m_folderPathEditor = std::make_unique<TSelectFsFolderUI>(*this);
    m_logonEditor = std::make_unique<TUserLogonUI>(*this);
    m_pwdGenEditor = std::make_unique<TPwdGenUI>(*this);
    m_searchEditor = std::make_unique<TSearchParamsUI>(*this);
    m_searchResults = std::make_unique<TSearchResults>(*this);
    next();
    // The idle time counts from the build.
    m_lastActivity = Clock().TickCount64();
    // Built but not started: Init starts it, after the AppId exists.
    m_tickThread = std::make_unique<TTickThread>(*this, *m_dispatcher);
}

// A build that failed part-way (CreateController frees what it made) ends here too: every part
// may be missing, from the settings file on.
TPwdMgrApp::~TPwdMgrApp() {
    // The tick thread uses everything below: it ends first.
    m_tickThread.reset();
    m_logonEditor.reset();
    m_pwdGenEditor.reset();
    m_searchEditor.reset();
    m_searchResults.reset();
    m_folderPathEditor.reset();
    m_optionsEditor.reset();
    // A running sync thread co-owns the manager: it is stopped (or given up) before the manager
    // is let go, so that nothing of it reaches the controller afterwards.
    if (m_sync) {
        try {
            m_sync->Cancel();
        } catch (const std::exception&) {
            // Nothing is left to cancel it for.
        }
        // A sync thread may still hold the manager, so its callbacks must not keep pointing at
        // this controller.
        m_sync->OnOpenUrl = nullptr;
        m_sync->OnBeforeMerge = nullptr;
        m_sync->OnAfterMerge = nullptr;
        m_sync->OnAfterSync = nullptr;
        m_sync.reset();
    }
    // Each database closes and releases its lock file.
    m_databaseList.reset();
    m_dataView.reset();
    m_uiState.reset();
    m_options.reset();
    m_settings.reset();
    // A message the database model raises from now on must not reach a freed controller.
    if (g_app == this) {
        g_app = nullptr;
        PwdLogHook = nullptr;
        PwdMessageHook = nullptr;
    }
}

void TPwdMgrApp::InitDatabase(TPwdBase&) {}

std::unique_ptr<TIniFile> TPwdMgrApp::CreateSettings() {
    // GetDataDir ends with "/", so the file name follows it directly.
    auto settings = std::make_unique<TIniFile>(GetDataDir() + "settings.ini");
    // Settings are few and rarely written: each change goes to the disk at once.
    settings->SetAutoUpdate(true);
    return settings;
}

// With XDG_CONFIG_HOME unset and HOME "/home/u", the result is "/home/u/.config/" plus the product
// title and "/".
std::string TPwdMgrApp::XdgFolder(const char* variable, const char* homeDefault) {
    std::string folder;
    // The XDG rules ignore a relative value.
    if (const char* value = std::getenv(variable); value != nullptr && *value == '/') {
        folder = value;
    } else {
        folder = HomeFolder();
        // The separator is added only when missing, so a home of "/" gives "/.config".
        if (folder.back() != '/') folder += '/';
        folder += homeDefault;
    }
    if (folder.back() != '/') folder += '/';
    return folder + kProductTitle + "/";
}

std::string TPwdMgrApp::GetDataDir() {
    return XdgFolder("XDG_CONFIG_HOME", ".config");
}

bool TPwdMgrApp::CreateDatabaseFolder(const std::string& folder, std::error_code& error) {
    // rfind at position 0 is a starts-with test: folders inside the data folder are made private.
    if (folder.rfind(GetDataDir(), 0) == 0) return CreatePrivateFolders(folder, error);
    std::filesystem::create_directories(folder, error);
    std::error_code ignored;
    // create_directories reports false for a folder that already exists, so success is judged by
    // is_directory instead.
    return !error && std::filesystem::is_directory(folder, ignored);
}

int TPwdMgrApp::GetFieldHeightUnit() {
    return 7;
}

std::string TPwdMgrApp::GetAppTitle() {
    return kProductTitle;
}

void TPwdMgrApp::Init() {
    const std::string folder = GetDataDir();
    std::error_code error;
    // Other local users could list the names of the databases and backups kept inside.
    if (!CreatePrivateFolders(folder, error)) throw Exception(Format(app::sCantCreateDir, folder, error.message()));
    // Made and written only on the first run; later runs reuse the stored id.
    m_appId = m_settings->ReadString("Options", "AppId", "");
    if (m_appId.empty()) {
        m_appId = GuidToString(NewGuid());
        m_settings->WriteString("Options", "AppId", m_appId);
    }
    // A backup folder the user chose is kept; only an empty one gets the default.
    if (m_options->AutoBackupFolder.empty())
        m_options->AutoBackupFolder = m_databaseList->Locations().GetDefaultFolder() + "/auto-backups";
    m_sync->SetAppId(m_appId);
    m_sync->SetAppName(kProductTitle);
    // Last, so the first tick sees the AppId, the backup folder and the sync settings.
    m_tickThread->Start();
}

void TPwdMgrApp::PasswordGenerator(std::string& password, bool standAlone) {
    RunPasswordGenerator(*this, *m_pwdGenEditor, password, standAlone);
}

bool TPwdMgrApp::ShowOptions() {
    return qv::ShowOptions(*this, *m_optionsEditor, *m_options, m_databaseList->Locations(),
                           [this] { Refresh(rfScan); });
}

std::string TPwdMgrApp::EditFolderPath(const std::string& folder, const std::string& caption) {
    return qv::EditFolderPath(*this, *m_folderPathEditor, folder, caption);
}

std::string TPwdMgrApp::ExpandPath(const std::string& path) {
    return path;
}

std::string TPwdMgrApp::CollapsePath(const std::string& path) {
    return path;
}

TCloudEndpoints TPwdMgrApp::CloudEndpoints() {
    TCloudEndpoints endpoints = ReadCloudEndpoints(GetSettings());
    if (!endpoints.CABundle.empty()) endpoints.CABundle = ExpandPath(endpoints.CABundle);
    return endpoints;
}

bool TPwdMgrApp::GetPolicyBool(const std::string&, bool defaultValue) const {
    return defaultValue;
}

std::string TPwdMgrApp::GetPolicyString(const std::string&, const std::string& defaultValue) const {
    return defaultValue;
}

void TPwdMgrApp::ResetInactivity() {
    m_lastActivity = Clock().TickCount64();
}

void TPwdMgrApp::SetClipboardText(const SecureString& text) {
    if (OnSetClipboardText) OnSetClipboardText(text);
}

TDataView& TPwdMgrApp::MainView() {
    // A view made by the MakeDataView seam fails the cast and raises.
    auto* view = dynamic_cast<TDataView*>(m_dataView.get());
    if (view == nullptr) throw Exception("The controller has no data view of its own.");
    return *view;
}

// =============================================================================================
// Databases

bool TPwdMgrApp::Refresh(int flags) {
    // A re-read replaces every item object: the view keeps its selection by GUID meanwhile.
    if (!m_dataView->SelectionSaved()) m_dataView->SaveSelection();
    bool changed = false;
    try {
        // rfView alone on a non-empty list skips the scan and only rebuilds the view.
        if ((flags & rfScan) != 0 || m_databaseList->Count() == 0)
            changed = m_databaseList->Refresh((flags & rfDeep) != 0);
        // When the list changed, the view is not refreshed here.
        if ((flags & rfView) != 0 && !changed) m_dataView->Refresh(false);
    } catch (...) {
        // The saved selection is dropped on both the failing and the normal path.
        m_dataView->DropSavedSelection();
        throw;
    }
    m_dataView->DropSavedSelection();
    return changed;
}

bool TPwdMgrApp::ReloadCurrentIfChanged() {
    TPwdBase* db = GetCurrentDatabase();
    // No current database or a private one: nothing is scanned.
    if (db == nullptr || !db->Shared()) return false;
    Refresh(rfScan | rfDeep);
    return m_databaseList->WasReread(db);
}

TPwdBase* TPwdMgrApp::GetCurrentDatabase() {
    return m_dataView->Database();
}

TPwdFolder* TPwdMgrApp::GetCurrentFolder() {
    return m_dataView->Folder();
}

void TPwdMgrApp::SelectItem(TPwdItem* item) {
    // A record is ignored; nullptr passes through and clears the current folder.
    if (item != nullptr && !item->IsFolder()) return;
    m_dataView->SetCurrentFolder(static_cast<TPwdFolder*>(item));
}

std::string TPwdMgrApp::GetItemName(TPwdItem& item) {
    if (item.IsFolder()) return static_cast<TPwdFolder&>(item).GetName();
    TPwdFieldsList* fields = static_cast<TPwdPassword&>(item).GetFields();
    TPwdField* title = fields != nullptr ? fields->GetTitleField() : nullptr;
    // A record without fields or without a title field gets "".
    return title != nullptr ? std::string(title->GetText().View()) : std::string();
}

void TPwdMgrApp::OpenURL(const std::string& url) {
    if (OnOpenURL) {
        OnOpenURL(url);
        return;
    }
    // Only a failed start is known here, the browser reports its own failures. The address is
    // shown so that the user can still open it by hand (a browser authorisation waits for it).
    if (!OpenDocument(url)) MessageBox(Format(app::sCannotOpenUrl, url), mbIconWarning | mbOk);
}

// =============================================================================================
// Messages and the wait cursor

int TPwdMgrApp::MessageBox(const std::string& text, int flags) {
    // Answers at once, without showing anything, while an idle close shuts dialogs.
    if (m_closingDialogs) return idCancel;
    // Sets 6 and 7 fall back to the OK set.
    int set = flags & 7;
    if (set > 5) set = 0;
    // mbYesNo | mbIconConfirm (0x24) gives set 4 and title 2, "Confirmation"; pressing button 2
    // then returns idNo.
    const int titleIndex = (flags >> 4) & 7;
    const char* title = titleIndex <= 4 ? kTitles[titleIndex] : "";
    const int pressed =
        OnMessageBox ? OnMessageBox(title, text, kButtons[set][0], kButtons[set][1], kButtons[set][2], flags) : 0;
    // Covers the 0 that an unset OnMessageBox gives; an empty slot's result 0 becomes idCancel
    // below.
    if (pressed < 1 || pressed > 3) return idCancel;
    const int result = kResults[set][pressed - 1];
    return result == 0 ? idCancel : result;
}

int TPwdMgrApp::CustomMessageBox(const std::string& title, const std::string& text, const std::string& button1,
                                 const std::string& button2, const std::string& button3, int flags) {
    // Without a handler nothing is shown and 0 is returned.
    if (m_closingDialogs || !OnMessageBox) return 0;
    return OnMessageBox(title, text, button1, button2, button3, flags);
}

void TPwdMgrApp::ShowException(const std::string& extra) {
    // Ends the wait cursor before the message appears.
    ResetWait();
    std::string text = CurrentExceptionMessage();
    if (!extra.empty()) text = extra + "\n" + text;
    MessageBox(text, mbIconError | mbOk);
}

void TPwdMgrApp::BeginWait() {
    // Nested waits only count; only the first one turns the cursor on.
    if (m_waitCount++ == 0 && OnBeginWait) OnBeginWait();
}

void TPwdMgrApp::EndWait() {
    // The count never goes below 0, but every extra EndWait fires OnEndWait again.
    if (--m_waitCount < 1) {
        m_waitCount = 0;
        if (OnEndWait) OnEndWait();
    }
}

void TPwdMgrApp::ResetWait() {
    // Forces the count to 0 and always fires OnEndWait, however deep the nesting was.
    m_waitCount = 1;
    EndWait();
}

}  // namespace qv
