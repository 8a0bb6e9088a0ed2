// The controller's timed duties (clipboard clearing, automatic syncs, closing idle databases),
// its queue of deferred calls, and its side of cloud synchronisation.

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "app/DataView.h"
#include "app/DatabaseEditor.h"
#include "app/PwdMgrApp.h"
#include "app/SysRoutines.h"
#include "base/Clock.h"
#include "base/Format.h"
#include "base/Guid.h"
#include "base/Locale.h"
#include "crypto/CryptoSha256.h"
#include "database/PwdBase.h"
#include "sync/WebDrive.h"

namespace qv {

namespace {

namespace app = res::pwdmgrapp;

constexpr char kCloudSyncTime[] = "CloudSyncTime";
constexpr std::size_t kCopySaltSize = 32;

SecureBytes SaltedDigest(const SecureBytes& salt, std::string_view text) {
    TCrypto_sha256 hash;
    hash.BeginDigest();
    hash.AddBytes(salt.data(), static_cast<std::uint32_t>(salt.size()));
    // The hash takes 32-bit sizes: a clipboard text can be larger.
    constexpr std::size_t kStep = std::size_t{1} << 30;
    for (std::size_t done = 0; done < text.size(); done += kStep)
        hash.AddBytes(text.data() + done, static_cast<std::uint32_t>(std::min(kStep, text.size() - done)));
    SecureBytes digest(32);
    hash.EndDigest(digest.data());
    return digest;
}

// Saves db with its backup while holding its lock file (whether the lock came or not: the sync
// has already changed the database and its copy must reach the disk).
void SaveUnderLock(TPwdMgrApp& app, TPwdBase& db) {
    app.LockDatabase(db, 10, false);
    try {
        app.SaveDatabase(&db, true);
    } catch (...) {
        app.UnlockDatabase(db, false);
        throw;
    }
    app.UnlockDatabase(db, false);
}

}  // namespace

// =============================================================================================
// The clipboard

void TPwdMgrApp::CopyToClipboard(const SecureString& text) {
    // Only a salted digest stays: enough to see whether the clipboard still holds this secret.
    // It is made before the copy: a secret that could not be remembered would never be cleared.
    SecureBytes salt(kCopySaltSize);
    RandomBytes(salt.data(), salt.size());
    SecureBytes digest = SaltedDigest(salt, text.View());
    SetClipboardText(text);
    m_copyDigest = std::move(digest);
    m_copySalt = std::move(salt);
    m_copyTick = Clock().TickCount64();
    m_hasCopiedText = true;
}

void TPwdMgrApp::CheckClipboard() {
    if (!m_hasCopiedText) return;
    const std::int64_t timeOut = m_options->ClipboardTimeOut;
    if (timeOut > 0 && Clock().TickCount64() - m_copyTick < static_cast<std::uint64_t>(timeOut)) return;
    SecureString current;
    if (OnGetClipboardText) OnGetClipboardText(current);
    if (SaltedDigest(m_copySalt, current.View()) == m_copyDigest) SetClipboardText(SecureString());
    m_hasCopiedText = false;
    m_copySalt.clear();
    m_copyDigest.clear();
}

// =============================================================================================
// Idle databases

void TPwdMgrApp::CheckInactivity() {
    if (m_uiLockCount == 0 && m_closePending) PostCall(TSimpleEvent::Of<&TPwdMgrApp::CloseMarkedDatabases>(*this));
    const std::uint64_t idle = Clock().TickCount64() - m_lastActivity;
    for (int i = 0; i < m_databaseList->Count(); ++i) {
        TPwdBase* db = m_databaseList->Items(i);
        if (!db->IsOpen() || db->MarkedForClose || !m_options->IdleTimeOutPassed(db, idle)) continue;
        // While an idle close runs, its own questions are the only dialogs open, and they wait
        // for the user.
        if (db == m_dataView->Database() && !m_idleCloseRunning) {
            if (!OnCloseModalForms) {
                Log("OnCloseModalForms is not set.", 1);
            } else if (!m_closingDialogs) {
                m_closingDialogs = true;
                OnCloseModalForms();
            }
        }
        // The dialogs just closed may have changed the list: find db again.
        if (m_databaseList->IndexOf(db) < 0) continue;
        db->MarkedForClose = true;
        m_closePending = true;
    }
}

void TPwdMgrApp::CloseMarkedDatabases() {
    if (m_uiLockCount > 0) return;
    if (m_idleCloseRunning) {
        // A question of the running close turns the event loop, and the ticks queue this call
        // again meanwhile. Only what closes without a question goes now; the rest waits for the
        // running close, which takes it in turn.
        CloseQuietMarkedDatabases();
        return;
    }
    m_idleCloseRunning = true;
    struct TEnd {
        TPwdMgrApp& App;
        ~TEnd() {
            App.m_idleCloseRunning = false;
            App.m_idleCloseDb = nullptr;
        }
    } end{*this};
    m_closingDialogs = false;
    // The list is walked again after each database: a close or save may have rescanned it, and
    // a database may have been marked while a question waited.
    // By instance id: a database a rescan frees may leave its address to a new one.
    std::vector<std::uint64_t> handled;
    for (;;) {
        TPwdBase* db = nullptr;
        for (int i = 0; i < m_databaseList->Count() && db == nullptr; ++i) {
            TPwdBase* item = m_databaseList->Items(i);
            if (item->IsOpen() && item->MarkedForClose &&
                std::find(handled.begin(), handled.end(), item->InstanceId()) == handled.end())
                db = item;
        }
        if (db == nullptr) break;
        handled.push_back(db->InstanceId());
        m_idleCloseDb = db;
        if (!db->Modified() || db->Shared()) {
            DoCloseDatabase(*db);
            Refresh(rfView);
            continue;
        }
        try {
            // A failed save is shown, and the close then asks whether to save. A user who
            // answered Cancel is here: the idle time starts again, or the next ticks would ask
            // every other second.
            SaveDatabase(db, true);
            if (!CloseDatabase(*db)) ResetInactivity();
        } catch (...) {
            ResetWait();
            ShowException();
        }
    }
    for (int i = 0; i < m_databaseList->Count(); ++i) m_databaseList->Items(i)->MarkedForClose = false;
    m_closePending = false;
}

void TPwdMgrApp::CloseQuietMarkedDatabases() {
    // Closing waits for a database's sync, which turns the event loop too.
    if (m_quietCloseRunning) return;
    m_quietCloseRunning = true;
    try {
        for (int i = 0; i < m_databaseList->Count(); ++i) {
            TPwdBase* db = m_databaseList->Items(i);
            if (db == m_idleCloseDb || !db->IsOpen() || !db->MarkedForClose || (db->Modified() && !db->Shared()))
                continue;
            DoCloseDatabase(*db);
            Refresh(rfView);
        }
    } catch (...) {
        m_quietCloseRunning = false;
        throw;
    }
    m_quietCloseRunning = false;
}

// =============================================================================================
// Deferred calls

void TPwdMgrApp::PostCall(const TSimpleEvent& call) {
    {
        const std::lock_guard<std::recursive_mutex> lock(m_queueLock);
        if (std::find(m_queue.begin(), m_queue.end(), call) != m_queue.end()) return;
        m_queue.push_back(call);
    }
    if (OnQueuePosted)
        OnQueuePosted();
    else
        ProcessQueue();
}

void TPwdMgrApp::ProcessQueue() {
    for (;;) {
        TSimpleEvent call;
        {
            const std::lock_guard<std::recursive_mutex> lock(m_queueLock);
            if (m_queue.empty()) return;
            call = m_queue.front();
            m_queue.erase(m_queue.begin());
        }
        try {
            const std::lock_guard<std::recursive_mutex> running(m_executionLock);
            call();
        } catch (...) {
            ShowException();
        }
    }
}

// =============================================================================================
// Cloud sync

TDateTime TPwdMgrApp::LastCloudSync(TPwdBase& db) {
    return m_settings->ReadDateTime(kCloudSyncTime, GuidToString(db.Guid()), 0);
}

void TPwdMgrApp::CheckSyncRequests() {
    const std::string guid = m_sync->NextPending();
    if (guid.empty() || !m_options->AutoSync || !m_sync->IsNetworkAvailable()) return;
    TGuid parsed{};
    if (!TryStringToGuid(guid, parsed)) return;
    if (TPwdBase* db = m_databaseList->FindByGuid(parsed)) SyncDatabase(*db, true);
}

void TPwdMgrApp::AfterOpenDatabase(TPwdBase& db) {
    if (!m_options->AutoSync || !OnSyncDatabase || !m_sync->CanSync(db) || !m_sync->IsNetworkAvailable()) return;
    if (Clock().Now() - LastCloudSync(db) >= m_options->SyncInterval / 1440.0) SyncDatabase(db, true);
}

void TPwdMgrApp::SyncDatabase(TPwdBase& db, bool automatic) {
    if (!OnSyncDatabase) return;
    if (m_sync->CanSync(db)) {
        OnSyncDatabase(db, automatic);
        return;
    }
    if (!db.IsOpen() || !db.HasRights("A")) return;
    // No sync location yet: the database's properties, on the page where one is set up. A
    // controller built with a test's own view has no database dialog of its own.
    auto* view = dynamic_cast<TDataView*>(m_dataView.get());
    if (view != nullptr) view->DatabaseEditor().SetStartPage(1);
    if (OnEditDatabaseProps)
        OnEditDatabaseProps(db);
    else if (view != nullptr)
        view->EditDatabase(&db, false);
}

void TPwdMgrApp::StartSync(TPwdBase& db, bool async) {
    const TWaitScope wait(*this);
    m_sync->Reset();
    m_sync->AddDatabase(db);
    m_sync->Run(async);
}

void TPwdMgrApp::BeforeMerge(TPwdBase& db, bool& allow) {
    // A dialog, an open, a deletion or a restore is under way: the manager tries again later.
    if (m_uiLockCount > 0) {
        allow = false;
        return;
    }
    Log("Begin web sync", 4);
    m_dataView->BeginSync();
    if (m_dataView->Database() == &db) m_dataView->SaveSelection();
    LockUi();
}

void TPwdMgrApp::AfterMerge(TPwdBase& db) {
    Log("End web sync", 4);
    // Whatever the save does, the view and the UI lock are given back.
    struct TRelease {
        TPwdMgrApp& App;
        ~TRelease() {
            App.m_dataView->EndSync();
            App.UnlockUi();
        }
    } release{*this};
    if (db.Shared() && db.Modified()) {
        Log("Saving live database.", 4);
        SaveUnderLock(*this, db);
    }
    Refresh(rfView);
}

void TPwdMgrApp::AfterSync(TPwdBase& db) {
    if (db.Modified()) {
        Log("Saving database.", 4);
        SaveUnderLock(*this, db);
    }
    m_settings->WriteDateTime(kCloudSyncTime, GuidToString(db.Guid()), Clock().Now());
}

bool TPwdMgrApp::DriveAuthorize(TWebDrive& drive, const std::string& url) {
    ResetWait();
    if (OnDriveAuth) return OnDriveAuth(drive, url);
    const std::string name = drive.DisplayName();
    if (MessageBox(Format(app::sDriveAuth, name) + "\n\n" + Format(app::sDriveAuth2, name),
                   mbOkCancel | mbIconInformation) != idOk)
        return false;
    OpenURL(url);
    return true;
}

bool TPwdMgrApp::ListCloudDatabases(std::string& params, std::vector<std::string>& list) {
    if (!m_sync->ListRemoteDatabases(params, list)) return false;
    std::erase_if(list, [this](const std::string& line) {
        const std::string_view guid = std::string_view(line).substr(0, line.find('='));
        for (int i = 0; i < m_databaseList->Count(); ++i)
            if (SameTextAscii(guid, GuidToString(m_databaseList->Items(i)->Guid()))) return true;
        return false;
    });
    return true;
}

bool TPwdMgrApp::DownloadCloudDatabases(std::string& params, std::vector<std::string>& list) {
    const std::string folder = m_databaseList->GetUsableFolder(true);
    if (!m_sync->DownloadDatabases(params, list, folder)) return false;
    for (std::string& file : list) {
        const std::string name =
            m_databaseList->GetNewFileName(std::filesystem::path(file).parent_path().string(), false);
        // Never over a file that appeared meanwhile.
        if (!RenameFileTo(file, name)) throw Exception(std::system_category().message(errno));
        file = name;
    }
    Refresh(rfScan | rfDeep);
    return true;
}

}  // namespace qv
