// The sync manager: the queue of databases, the run (inline or on a thread of its own), the
// hand-offs to the UI thread, the stop of a running thread, the automatic-sync bookkeeping, the
// token cache and the cloud wizard's listing and downloads. One sync location's procedure is in
// WebDriveSync.cpp.

#include "sync/PwdBaseWebSync.h"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "base/Clock.h"
#include "base/Exception.h"
#include "base/Finally.h"
#include "base/Format.h"
#include "base/Guid.h"
#include "base/Locale.h"
#include "database/PwdDatabase.h"
#include "sync/wdDropBox.h"
#include "sync/wdGoogleDrive.h"

namespace qv {

using namespace res::pwdbasewebsync;

namespace {

constexpr char kIndexFile[] = "databases.ini";
/// Saves within this span are gathered into one automatic sync.
constexpr std::uint32_t kPendingDelay = 3000;
/// After a failed run, automatic syncs wait this long before the manager is reset.
constexpr std::uint32_t kRetryAfterError = 30000;
constexpr std::uint32_t kStopWaitLimit = 60000;
constexpr std::uint32_t kStopPollInterval = 10;

// The sync thread knows which manager and which run it belongs to, so that a hand-off of a run
// that StopThread gave up can be refused on the UI thread.
thread_local const TPwdBaseWebSync* t_syncOwner = nullptr;
thread_local std::uint64_t t_syncRun = 0;

std::string MessageOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(std::move(error));
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return {};
}

}  // namespace

/// Holds the manager for an operation on the UI thread, from its start to its end (an inline
/// run: to its end report, after which the report's handler may start the next one).
class TPwdBaseWebSync::THoldScope final {
public:
    THoldScope(TPwdBaseWebSync& owner, THold hold) : m_owner(owner), m_hold(hold) { m_owner.m_hold = hold; }
    ~THoldScope() {
        THold held = m_hold;
        m_owner.m_hold.compare_exchange_strong(held, THold::None);
    }
    THoldScope(const THoldScope&) = delete;
    THoldScope& operator=(const THoldScope&) = delete;

private:
    TPwdBaseWebSync& m_owner;
    THold m_hold;
};

// --- life cycle ------------------------------------------------------------------------------

std::shared_ptr<TPwdBaseWebSync> TPwdBaseWebSync::Create(std::shared_ptr<TDispatcher> dispatcher,
                                                         TCloudEndpoints endpoints, TDriveFactory makeDrive) {
    return std::shared_ptr<TPwdBaseWebSync>(
        new TPwdBaseWebSync(std::move(dispatcher), std::move(endpoints), std::move(makeDrive)));
}

TPwdBaseWebSync::TPwdBaseWebSync(std::shared_ptr<TDispatcher> dispatcher, TCloudEndpoints endpoints,
                                 TDriveFactory makeDrive)
    : m_dispatcher(std::move(dispatcher)), m_endpoints(std::move(endpoints)), m_makeDrive(std::move(makeDrive)) {
    if (!m_makeDrive) {
        m_makeDrive = [endpoints = m_endpoints](std::uint8_t kind) -> std::unique_ptr<TWebDrive> {
            switch (kind) {
                case wdkDropBox:
                    return std::make_unique<TDropBoxDrive>(endpoints);
                case wdkGoogle:
                    return std::make_unique<TGoogleDrive>(endpoints);
                default:
                    return nullptr;
            }
        };
    }
    m_lastMarkTick = Clock().TickCount();
    Reset();
}

TPwdBaseWebSync::~TPwdBaseWebSync() {
    // The sync thread co-owns the manager, so this runs either on the UI thread once the thread
    // has let go, or on the sync thread itself as its last step.
    StopThread();
}

void TPwdBaseWebSync::SetAppId(const std::string& appId) {
    m_appId = appId;
    // Copied every time, not only on a change: the database unit's id is process-wide, and a
    // second manager in the same process may have replaced it since.
    PwdAppId = appId;
}

// --- state and queue -------------------------------------------------------------------------

bool TPwdBaseWebSync::CanSync(TPwdBase& db) {
    if (!db.IsOpen() || db.ReadOnly() || db.Settings().empty()) return false;
    const int master = db.GetMasterAppState();
    if ((master == 0 || master == 3) && !db.HasRights("A")) return false;
    return true;
}

bool TPwdBaseWebSync::IsSyncing(TPwdBase& db) {
    // Whatever the state says on the way (a database whose authorisation was given up, a stop
    // being unwound): the run is at db until it has left it, and a database queued for a run
    // under way is read by that run before long.
    const std::lock_guard<std::mutex> guard(m_lock);
    if (m_currentDatabase.load() == &db) return true;
    return m_state.load() == wssRunning &&
           std::any_of(m_queue.begin(), m_queue.end(), [&](const auto& info) { return info->Database == &db; });
}

void TPwdBaseWebSync::Cancel() {
    StopThread();
}

void TPwdBaseWebSync::MarkChanged(TPwdBase& db) {
    // Also while db syncs: a save the sync's copy already holds is taken off again when the
    // copy is made (the merge, the first upload) or by the end of the sync's own save.
    if (!CanSync(db)) return;
    const std::string guid = GuidToString(db.Guid());
    const auto at = std::lower_bound(m_pending.begin(), m_pending.end(), guid);
    if (at == m_pending.end() || *at != guid) m_pending.insert(at, guid);
    m_lastMarkTick = Clock().TickCount();
}

void TPwdBaseWebSync::AddDatabase(TPwdBase& db) {
    RefuseWhileBusy();
    auto info = std::make_unique<TDbSyncInfo>(*this);
    info->Load(db);
    const std::lock_guard<std::mutex> guard(m_lock);
    m_queue.push_back(std::move(info));
}

void TPwdBaseWebSync::Reset() {
    RefuseWhileBusy();
    std::vector<std::unique_ptr<TDbSyncInfo>> queue;
    {
        const std::lock_guard<std::mutex> guard(m_lock);
        m_state = wssIdle;
        m_log.clear();
        queue.swap(m_queue);
    }
}

std::string TPwdBaseWebSync::Log() const {
    const std::lock_guard<std::mutex> guard(m_lock);
    return m_log;
}

void TPwdBaseWebSync::SetLog(std::string text) {
    const std::lock_guard<std::mutex> guard(m_lock);
    m_log = std::move(text);
}

void TPwdBaseWebSync::RefuseWhileBusy(const char* refusal) {
    // The wizard's operations and an inline run share the current drive and the events (the
    // wizard's progress replaces the window's) with any run, and an inline run the queue and
    // the state: what their waits let the window do must wait for them.
    if (Held()) throw Exception(sSyncRunning);
    RefuseWhileThreadRuns(refusal);
}

bool TPwdBaseWebSync::Busy() const {
    if (m_hold.load() != THold::None || m_state.load() == wssRunning) return true;
    const TSyncRunState::TValue now = m_runState.Get();
    return now.ThreadRunning() && !now.ThreadEnded();
}

void TPwdBaseWebSync::RefuseWhileThreadRuns(const char* refusal) {
    const TSyncRunState::TValue now = m_runState.Get();
    if (!now.ThreadRunning()) return;
    if (!now.ThreadEnded()) throw Exception(refusal);
    // The UI may well come here as soon as it has seen the end of the run, or from the handler
    // of that very report.
    LetEndedThreadGo();
}

void TPwdBaseWebSync::LetEndedThreadGo() {
    if (m_handOffDepth > 0) {
        // Inside the end report: the thread waits for this call and has nothing left to do
        // afterwards but return.
        if (m_thread.joinable()) m_thread.detach();
        m_runState.LetGo();
        return;
    }
    if (m_thread.joinable()) {
        m_thread.join();
        return;
    }
    // A thread given up earlier, ending now.
    while (m_runState.ThreadRunning()) std::this_thread::yield();
}

// --- the run ---------------------------------------------------------------------------------

void TWebSyncThread::Execute() {
    t_syncOwner = Owner.get();
    t_syncRun = m_run;
    try {
        Owner->RunQueue();
    } catch (...) {
        // The run has recorded its failure in the state and the log.
    }
    t_syncOwner = nullptr;
    Owner->m_runState.Exited(m_run);
}

void TPwdBaseWebSync::Run(bool async) {
    if (m_runState.Get().GivenUpRunning()) throw Exception(sThreadStillRunning);
    if (Held()) throw Exception(sSyncRunning);
    // An inline run needs the queue to itself; a threaded one stops the previous thread below.
    if (!async) RefuseWhileThreadRuns();
    m_cancelRequested = false;
    if (m_appId.empty()) throw Exception(sAppIdEmpty);

    if (!async) {
        m_currentDatabase = nullptr;
        if (m_runState.BeginInline() == 0) throw Exception(sThreadStillRunning);
        const THoldScope hold(*this, THold::Run);
        RunQueue();
        return;
    }

    StopThread();
    RefuseWhileThreadRuns(sThreadStillRunning);
    // Only now: until the previous thread has ended, it is at its database.
    m_currentDatabase = nullptr;
    // Cleared here rather than by the new thread, so that a Cancel that comes before the thread
    // has started is not lost.
    m_cancelRequested = false;
    const std::uint64_t run = m_runState.BeginThreaded();
    if (run == 0) throw Exception(sThreadStillRunning);
    m_state = wssRunning;
    try {
        // The thread object holds the manager and goes with the thread's last step: when the UI
        // has let go of the manager, the manager ends there.
        m_thread = std::thread([thread = TWebSyncThread(shared_from_this(), run)]() mutable { thread.Execute(); });
    } catch (...) {
        m_runState.Exited(run);
        m_state = wssIdle;
        throw;
    }
}

void TPwdBaseWebSync::RunQueue() {
    m_state = wssRunning;
    SetLog({});
    // An abandoned authorisation cancels its own database only; the end of the run still
    // tells that something was canceled.
    bool anyCanceled = false;
    std::exception_ptr failure;
    try {
        if (!IsNetworkAvailable()) throw Exception(sErrNoNetwork);
        for (;;) {
            std::unique_ptr<TDbSyncInfo> info;
            {
                // In one step with taking it out of the queue, so that the database counts as
                // being synced all the way.
                const std::lock_guard<std::mutex> guard(m_lock);
                if (m_queue.empty()) break;
                info = std::move(m_queue.front());
                m_queue.erase(m_queue.begin());
                m_currentDatabase = info->Database;
            }
            if (m_state.load() == wssCanceled) {
                anyCanceled = true;
                m_state = wssRunning;
            }
            SyncDatabase(*info);
        }
    } catch (...) {
        if (m_state.load() != wssCanceled) {
            SetLog(MessageOf(std::current_exception()));
            m_state = wssError;
            failure = std::current_exception();
        }
    }

    if (m_state.load() == wssRunning) m_state = anyCanceled ? wssCanceled : wssFinished;
    m_currentDatabase = nullptr;
    // Once the end is reported the run leaves the manager alone: the handler of the report may
    // start the next operation at once, and so may the UI right after it.
    const std::uint64_t run = t_syncOwner == this ? t_syncRun : 0;
    if (run == 0) {
        THold held = THold::Run;
        m_hold.compare_exchange_strong(held, THold::None);
    }
    bool reported = false;
    try {
        RunInUIThread([this, run, &reported] {
            reported = true;
            if (run != 0) m_runState.EndReported(run);
            const std::uint64_t current = m_runState.Get().Run;
            // The report sees a canceled run as canceled, callers afterwards as finished; an
            // operation that the handler started has a state of its own.
            const auto settle = [this, current] {
                std::uint8_t canceled = wssCanceled;
                if (m_runState.Get().Run == current) m_state.compare_exchange_strong(canceled, wssFinished);
            };
            try {
                DoFinished();
            } catch (...) {
                // A stop asked for at the very end has nothing left to stop.
                const bool stopped = m_state.load() == wssCanceled;
                settle();
                if (!stopped) throw;
            }
            settle();
        });
    } catch (...) {
        // The handler's own failure; a refused report of a run given up counts only when the
        // run was not stopped.
        if (!failure && (reported || m_state.load() != wssCanceled)) failure = std::current_exception();
    }
    if (!reported) {
        // The report was refused (a run given up): nobody has been told, so the run still ends
        // here.
        if (m_state.load() != wssError) m_state = wssFinished;
        if (run != 0) m_runState.EndReported(run);
    }
    if (failure) std::rethrow_exception(failure);
}

void TPwdBaseWebSync::SyncDatabase(TDbSyncInfo& info) {
    TPwdBase* db = info.Database;
    bool open = false;
    std::string guid;
    RunInUIThread([&] {
        open = db != nullptr && db->IsOpen();
        if (open) guid = GuidToString(db->Guid());
    });
    if (!open) return;
    ReportProgress(db, sWdInit, 0);

    for (const std::unique_ptr<TWebDriveSync>& location : info.Locations) {
        if (location->Kind() == wdkNone) continue;
        std::string driveName;
        try {
            location->ReleaseDrive();
            location->Database = db;
            driveName = location->DriveName();
            TWebDrive* drive = location->GetDrive();
            if (drive == nullptr) continue;
            TWebDriveSync* const where = location.get();
            drive->OnBeforeAuthorize = [where](TWebDrive& sender) { return where->LoadCachedTokens(sender); };
            BindDrive(*drive);
            ReportProgress(db, Format(sWdConnecting, drive->DisplayName()), 0);
            drive->Connect();
            if (drive->Connected()) {
                CacheTokens(guid, *drive);
                CheckCanceled();
                WriteBackInUIThread(info, false);
                location->Synchronize();
                WriteBackInUIThread(info, true);
                CheckCanceled();
                if (!location->Message.empty()) {
                    const std::lock_guard<std::mutex> guard(m_lock);
                    m_log = std::string(Trimmed(m_log + "\n\n" + location->Message));
                }
                AfterSync(*db, *location);
            } else {
                // The user gave the authorisation up: this database is canceled, the run goes on.
                m_state = wssCanceled;
            }
            ReportProgress(db, std::string(), 100);
        } catch (...) {
            location->ReleaseDrive();
            throw Exception(Format(sWebSyncError, driveName) + "\n" + MessageOf(std::current_exception()));
        }
        location->ReleaseDrive();
    }
}

void TPwdBaseWebSync::DoFinished() {
    m_lastFinishTick = Clock().TickCount();
    // The end is always reported: a stop asked for now has nothing left to stop, and the
    // progress window waits for this report to close.
    m_cancelRequested = false;
    ReportProgress(nullptr, std::string(), -1);
}

// --- hand-offs -------------------------------------------------------------------------------

void TPwdBaseWebSync::RunInUIThread(const std::function<void()>& call) {
    // The sync thread's own run; any other thread (the UI, the redirect listener) counts as part
    // of the current run.
    const std::uint64_t run = t_syncOwner == this ? t_syncRun : m_runState.Get().Run;
    m_dispatcher->RunInUIThread([this, run, &call] {
        // Checked here, on the UI thread, where StopThread gives a run up: once given up,
        // nothing of that run reaches the events or the databases.
        if (m_runState.Get().RefusesHandOff(run)) throw Exception(sUserCanceled);
        ++m_handOffDepth;
        try {
            call();
        } catch (...) {
            --m_handOffDepth;
            throw;
        }
        --m_handOffDepth;
    });
}

void TPwdBaseWebSync::ReportProgress(TPwdBase* db, const std::string& text, int percent) {
    if (m_hold.load() == THold::Wizard && t_syncOwner != this) {
        // The wizard's download: its own stop request, and no run state to change.
        bool cancel = false;
        if (!m_wizardCancel.load())
            RunInUIThread([&] {
                if (OnProgress) OnProgress(db, text, percent, cancel);
            });
        if (cancel) m_wizardCancel = true;
        CheckWizardCanceled();
        return;
    }
    if (!m_cancelRequested.load()) {
        bool cancel = false;
        RunInUIThread([&] {
            if (!OnProgress) return;
            const std::string shown = m_state.load() == wssCanceled ? std::string(sUserCanceled) : text;
            OnProgress(db, shown, percent, cancel);
        });
        // Only ever set here: a Cancel of the UI that came meanwhile must not be undone.
        if (cancel) m_cancelRequested = true;
    }
    CheckCanceled();
}

void TPwdBaseWebSync::CheckWizardCanceled() {
    // Raised once: what the operation does on its way out is not stopped again.
    if (!m_wizardCancel.exchange(false) || m_wizardCanceled) return;
    m_wizardCanceled = true;
    throw Exception(sUserCanceled);
}

void TPwdBaseWebSync::CheckCanceled() {
    if (!m_cancelRequested.exchange(false)) return;
    if (m_state.load() == wssCanceled) return;
    m_state = wssCanceled;
    throw Exception(sUserCanceled);
}

bool TPwdBaseWebSync::IsNetworkAvailable() {
    bool available = true;
    RunInUIThread([&] {
        if (OnCheckNetwork) available = OnCheckNetwork();
    });
    return available;
}

void TPwdBaseWebSync::BindDrive(TWebDrive& drive) {
    // Wired on the UI thread, where the events live; the thread that owns the drive waits.
    RunInUIThread([&] {
        drive.OnOpenUrl = [this](TWebDrive& sender, const std::string& url) { return DriveOpenUrl(sender, url); };
        // Without a wait event of ours the drive polls by itself, with our cancel check.
        if (OnWaitAuthorization)
            drive.OnWaitAuthorization = [this](TWebDrive& sender) { DriveWaitAuthorization(sender); };
        else
            drive.OnWaitAuthorization = nullptr;
        drive.OnAuthorized = [this](TWebDrive& sender) { DriveAuthorized(sender); };
        drive.OnCheckCanceled = [this](TWebDrive&) { CheckCanceled(); };
        drive.AppId = m_appId;
        drive.AppName = m_appName;
        m_currentDrive = &drive;
        if (OnDriveCreated) OnDriveCreated(drive);
    });
}

void TPwdBaseWebSync::ClearCurrentDrive(const TWebDrive* drive) {
    TWebDrive* expected = const_cast<TWebDrive*>(drive);
    m_currentDrive.compare_exchange_strong(expected, nullptr);
}

bool TPwdBaseWebSync::DriveOpenUrl(TWebDrive& drive, const std::string& url) {
    bool opened = false;
    RunInUIThread([&] {
        if (OnOpenUrl) opened = OnOpenUrl(drive, url);
    });
    return opened;
}

void TPwdBaseWebSync::DriveWaitAuthorization(TWebDrive& drive) {
    RunInUIThread([&] {
        if (OnWaitAuthorization) OnWaitAuthorization(drive);
    });
}

void TPwdBaseWebSync::DriveAuthorized(TWebDrive& drive) {
    // From the redirect listener's thread; no lock of ours is taken on the way.
    if (!OnAuthorized) return;
    // An inline operation without a wait event of ours has the UI thread polling the drive and
    // then stopping the listener, which waits for this thread: a hand-off now could never be
    // served. The operation raises the event itself once the drive is connected.
    if (m_inlineOperation.load() && !drive.OnWaitAuthorization) {
        m_authorizedMeanwhile = true;
        return;
    }
    RunInUIThread([&] {
        if (OnAuthorized) OnAuthorized(drive);
    });
}

void TPwdBaseWebSync::WriteBackInUIThread(TDbSyncInfo& info, bool markModified) {
    RunInUIThread([&] {
        info.WriteBack(markModified);
    });
}

void TPwdBaseWebSync::AfterSync(TPwdBase& db, const TWebDriveSync& location) {
    RunInUIThread([&] {
        const std::string guid = GuidToString(db.Guid());
        const bool wasPending = std::binary_search(m_pending.begin(), m_pending.end(), guid);
        const bool changedSince = location.ChangedSinceSent();
        if (OnAfterSync) OnAfterSync(db);
        // A save that the event itself made is part of this sync, not a new change, unless it
        // saved a change made after the remote copy was brought in step.
        if (!wasPending && !changedSince) RemovePending(guid);
        m_lastFinishTick = Clock().TickCount();
    });
}

// --- stopping the thread ---------------------------------------------------------------------

void TPwdBaseWebSync::StopThread() {
    m_cancelRequested = true;
    if (!m_thread.joinable()) return;
    if (m_thread.get_id() == std::this_thread::get_id()) {
        // The destructor, run by the thread's last reference: nothing left to wait for.
        m_thread.detach();
        return;
    }
    // Asked from inside one of the thread's own hand-offs (an event handler): the thread waits
    // for this very call, so it can only be asked, not waited for. It stops at its next check.
    if (m_handOffDepth > 0) return;

    const std::uint32_t started = Clock().TickCount();
    while (ThreadRunning()) {
        m_dispatcher->ServePending();
        if (!ThreadRunning()) break;
        if (Clock().TickCount() - started > kStopWaitLimit) {
            // The thread keeps the manager alive; what it hands over from now on is refused. It
            // may have ended just now, and is then joined after all.
            if (!m_runState.GiveUp()) break;
            if (PwdLogHook) PwdLogHook(sStopFailed);
            m_thread.detach();
            return;
        }
        Clock().Sleep(kStopPollInterval);
    }
    m_thread.join();
}

// --- automatic sync --------------------------------------------------------------------------

std::string TPwdBaseWebSync::NextPending() {
    const std::uint32_t now = Clock().TickCount();
    if (now - m_lastMarkTick <= kPendingDelay) return {};
    m_lastMarkTick = now;
    // Asked for from the tick, which also comes while the wizard waits for a service: nothing is
    // handed out until whatever holds the manager has let it go, and the entry stays.
    if (Busy()) return {};
    const std::uint8_t state = m_state.load();
    if (!m_pending.empty() && state != wssError) {
        std::string guid = m_pending.front();
        m_pending.erase(m_pending.begin());
        return guid;
    }
    if (state == wssError && !m_pending.empty() && now - m_lastFinishTick > kRetryAfterError && !ThreadRunning())
        Reset();
    return {};
}

void TPwdBaseWebSync::RemovePending(const std::string& guid) {
    const auto at = std::lower_bound(m_pending.begin(), m_pending.end(), guid);
    if (at != m_pending.end() && *at == guid) m_pending.erase(at);
}

// --- token cache -----------------------------------------------------------------------------

void TPwdBaseWebSync::CacheTokens(const std::string& dbGuid, TWebDrive& drive) {
    auto* oauth = dynamic_cast<TWebDriveOAuth2*>(&drive);
    if (oauth == nullptr) return;
    std::string name = dbGuid + "-" + drive.Id();
    SecureString value("access_token=");
    value.append(oauth->OAuth().AccessToken().View());
    value.append("\trefresh_token=");
    value.append(oauth->OAuth().RefreshToken().View());
    const std::lock_guard<std::mutex> guard(m_lock);
    for (TCachedTokens& entry : m_tokenCache) {
        if (entry.Name == name) {
            entry.Value = std::move(value);
            return;
        }
    }
    m_tokenCache.push_back({std::move(name), std::move(value)});
}

std::string TPwdBaseWebSync::CachedTokens(const std::string& dbGuid, const std::string& driveId) {
    const std::string name = dbGuid + "-" + driveId;
    const std::lock_guard<std::mutex> guard(m_lock);
    for (const TCachedTokens& entry : m_tokenCache)
        if (entry.Name == name) return std::string(entry.Value.View());
    return {};
}

// --- remote locks left behind ---------------------------------------------------------------

namespace {
std::string LeftLockKey(const std::string& driveId, const std::string& lockName) {
    return driveId + "/" + lockName;
}
}  // namespace

void TPwdBaseWebSync::RememberLeftLock(const std::string& driveId, const std::string& lockName,
                                       const std::string& token) {
    const std::lock_guard<std::mutex> guard(m_lock);
    m_leftLocks[LeftLockKey(driveId, lockName)].push_back(token);
}

bool TPwdBaseWebSync::MayHaveLeftLock(const std::string& driveId, const std::string& lockName) const {
    const std::lock_guard<std::mutex> guard(m_lock);
    return m_leftLocks.count(LeftLockKey(driveId, lockName)) != 0;
}

bool TPwdBaseWebSync::LeftLock(const std::string& driveId, const std::string& lockName,
                               const std::string& token) const {
    const std::lock_guard<std::mutex> guard(m_lock);
    const auto found = m_leftLocks.find(LeftLockKey(driveId, lockName));
    return found != m_leftLocks.end() &&
           std::find(found->second.begin(), found->second.end(), token) != found->second.end();
}

void TPwdBaseWebSync::ForgetLeftLocks(const std::string& driveId, const std::string& lockName) {
    const std::lock_guard<std::mutex> guard(m_lock);
    m_leftLocks.erase(LeftLockKey(driveId, lockName));
}

// --- the cloud wizard ------------------------------------------------------------------------

bool TPwdBaseWebSync::ListRemoteDatabases(std::string& params, std::vector<std::string>& list) {
    RefuseWhileBusy();
    const THoldScope hold(*this, THold::Wizard);
    m_wizardCancel = false;
    m_wizardCanceled = false;
    list.clear();
    TWebDriveSync location(*this, params);
    if (location.Kind() == wdkNone) return false;
    TWebDrive* drive = location.GetDrive();
    if (drive == nullptr) return false;
    BindInlineDrive(*drive);
    ConnectInline(*drive);
    if (!drive->Connected()) return false;
    params = location.SaveParams();

    // The index may be large, or come slowly: its transfer reports as the connection's step.
    const std::string connecting = Format(sWdConnecting, drive->DisplayName());
    drive->OnProgress = [this, &connecting](TWebDrive&, const std::string&, std::int64_t done, std::int64_t total) {
        ReportProgress(nullptr, connecting, total > 0 ? static_cast<int>(done * 100 / total) : 0);
    };
    std::vector<std::string> index;
    {
        // The handler refers to this call's locals: it goes however the transfer ends.
        const TFinally stopProgress([drive] { drive->OnProgress = nullptr; });
        try {
            drive->DownloadStrings(kIndexFile, index);
        } catch (const std::exception&) {
            // A stop asked for during the transfer is no answer of the service's.
            if (drive->ResultCode() != 404 || m_wizardCanceled) throw;
            index.clear();
        }
    }

    // The index is written by other installations: only GUID keys may reach a file name.
    bool dropped = false;
    for (std::string& line : index) {
        if (line.empty()) continue;
        const std::string key = line.substr(0, line.find('='));
        if (IsDatabaseGuidText(key))
            list.push_back(std::move(line));
        else
            dropped = true;
    }
    if (!list.empty() && drive->GetFileInfo("/") && drive->FileInfo().IsFolder) {
        std::vector<std::string> present;
        const TWebFileInfo& root = drive->FileInfo();
        for (int i = 0; i < root.ChildCount(); ++i) {
            std::string dir;
            std::string name;
            SplitPath(root.Children(i)->Name, dir, name);
            present.push_back(std::move(name));
        }
        const auto missing = [&](const std::string& line) {
            const std::string key = line.substr(0, line.find('='));
            const std::string file = key.substr(1, key.size() - 2) + ".db";
            return std::none_of(present.begin(), present.end(),
                                [&](const std::string& name) { return SameTextAscii(name, file); });
        };
        const auto end = std::remove_if(list.begin(), list.end(), missing);
        if (end != list.end()) dropped = true;
        list.erase(end, list.end());
    }
    if (dropped) drive->UploadStrings(kIndexFile, list);
    return true;
}

bool TPwdBaseWebSync::DownloadDatabases(std::string& params, std::vector<std::string>& list,
                                        const std::string& destDir) {
    RefuseWhileBusy();
    const THoldScope hold(*this, THold::Wizard);
    m_wizardCancel = false;
    m_wizardCanceled = false;
    ReportProgress(nullptr, sWdInit, 0);
    TWebDriveSync location(*this, params);
    if (location.Kind() == wdkNone) return false;
    TWebDrive* drive = location.GetDrive();
    if (drive == nullptr) return false;
    BindInlineDrive(*drive);
    ReportProgress(nullptr, Format(sWdConnecting, drive->DisplayName()), 0);
    ConnectInline(*drive);
    if (!drive->Connected()) return false;
    params = location.SaveParams();

    // Entries name local files and remote ones: an entry whose key is not a database GUID is
    // left out, so that the list ends up holding downloaded paths only.
    std::vector<std::string> entries;
    for (const std::string& entry : list) {
        TGuid parsed;
        if (TryStringToGuid(entry.substr(0, entry.find('=')), parsed)) entries.push_back(entry);
    }
    list = std::move(entries);

    std::string dir = destDir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    std::size_t i = 0;
    try {
        for (; i < list.size(); ++i) {
            const std::size_t equals = list[i].find('=');
            TGuid parsed;
            TryStringToGuid(list[i].substr(0, equals), parsed);
            // The index stores upper case, and so does the remote file's name.
            const std::string guid = GuidToString(parsed);
            const std::string name = equals == std::string::npos ? std::string() : list[i].substr(equals + 1);
            const std::string localFile = dir + guid + ".db";
            location.DownloadDatabaseFile(guid, name, localFile);
            // The first sync of the new local copy then needs no second authorisation.
            CacheTokens(guid, *drive);
            list[i] = localFile;
        }
    } catch (...) {
        for (std::size_t done = 0; done < i; ++done) ::unlink(list[done].c_str());
        throw;
    }
    return true;
}

void TPwdBaseWebSync::BindInlineDrive(TWebDrive& drive) {
    BindDrive(drive);
    // The UI thread itself waits here: without this a long Retry-After, or a service that sends
    // its answer slowly or not at all, would freeze the window, and its Cancel with it.
    const auto turn = [this](TWebDrive&) {
        if (OnInlineWait) {
            bool cancel = false;
            OnInlineWait(cancel);
            if (cancel) m_wizardCancel = true;
        }
        CheckWizardCanceled();
    };
    drive.OnCheckCanceled = turn;
    drive.OnRequestWait = turn;
}

void TPwdBaseWebSync::ConnectInline(TWebDrive& drive) {
    m_authorizedMeanwhile = false;
    m_inlineOperation = true;
    try {
        drive.Connect();
    } catch (...) {
        m_inlineOperation = false;
        throw;
    }
    m_inlineOperation = false;
    if (m_authorizedMeanwhile.exchange(false) && OnAuthorized) OnAuthorized(drive);
}

void TPwdBaseWebSync::GetDriveList(std::vector<std::string>& ids, std::vector<std::string>& names) {
    ids = {TGoogleDrive::KindId, TDropBoxDrive::KindId};
    names = {TGoogleDrive::KindName, TDropBoxDrive::KindName};
}

std::unique_ptr<TWebDrive> TPwdBaseWebSync::MakeDrive(std::uint8_t kind) {
    return m_makeDrive ? m_makeDrive(kind) : nullptr;
}

}  // namespace qv
