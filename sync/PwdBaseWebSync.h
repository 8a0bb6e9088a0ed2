#pragma once

// Keeps open databases in step with their copies on cloud drives. TPwdBaseWebSync queues
// databases and runs them on a sync thread of its own (or inline); every step that changes an open
// database, and every event, runs on the UI thread through the dispatcher and is waited for.
// TDbSyncInfo is one queued database, TWebDriveSync one sync location of it: the line of the
// database's settings that names the drive, and the procedure that locks the remote copy,
// downloads it, merges, uploads the result and keeps the drive's index of databases.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/Dispatcher.h"
#include "database/PwdServices.h"
#include "sync/CloudEndpoints.h"
#include "sync/SyncRunState.h"
#include "sync/SyncService.h"
#include "sync/WebDrive.h"

namespace qv {

class TPwdBase;
class TPwdBaseWebSync;

namespace res::pwdbasewebsync {
constexpr char sAppIdEmpty[] = "AppId is empty.";
constexpr char sErrNoNetwork[] = "No network connection is available.";
constexpr char sUserCanceled[] = "Canceled by the user.";
constexpr char sWdInit[] = "Initializing...";
constexpr char sWdConnecting[] = "%s: Connecting...";
constexpr char sWebSyncError[] = "Error synchronizing with %s.";
constexpr char sStopFailed[] = "Failed to stop synchronization thread.";
constexpr char sWdChecking[] = "Checking database...";
constexpr char sWdLocking[] = "Locking database...";
constexpr char sWdDownloading[] = "Downloading database...";
constexpr char sWdSynchronizing[] = "Synchronizing database...";
constexpr char sWdUploading[] = "Uploading database...";
constexpr char sWdDisconnecting[] = "Disconnecting...";
constexpr char sWdSyncComplete[] = "Database '%s' has been synchronized with %s successfully.";
constexpr char sDbLockError[] = "Unable to lock remote database '%s' for exclusive access.";
constexpr char sOtherSync[] = "The database synchronization from other location is in progress. Please retry later.";
constexpr char sErrCurrentUser[] = "Unable to synchronize the remote database using the current user account.";
constexpr char sInvalidRemoteId[] = "Invalid ID of remote database \"%s\".";
constexpr char sWdSyncResDownload[] = "Downloaded changes:";
constexpr char sWdSyncResUpload[] = "Uploaded changes:";
// Texts of our own.
/// A merge found the database unable to synchronise when it came to it.
constexpr char sCantMergeNow[] =
    "Database '%s' cannot be synchronized now: it is closed, or the current user may not synchronize it.";
/// An inline cloud operation asked for while a sync thread runs.
constexpr char sSyncRunning[] = "A cloud synchronization is in progress. Please retry when it has finished.";
/// Run asked for while a sync thread that could not be stopped still runs.
constexpr char sThreadStillRunning[] = "The previous synchronization has not ended yet. Please retry later.";
}  // namespace res::pwdbasewebsync

/// Drive kinds of a sync location.
enum : std::uint8_t { wdkNone = 0, wdkDropBox = 1, wdkGoogle = 2 };

/// States of a run.
enum : std::uint8_t { wssIdle = 0, wssRunning = 1, wssError = 2, wssCanceled = 3, wssFinished = 4 };

/// Splits a sync-location line into its name=value pairs: pairs end at TABs, blanks and other
/// characters below 33; a pair that begins with a double quote is quoted text in which a doubled
/// quote stands for one.
std::vector<std::string> SplitSyncLine(std::string_view line);
/// Joins pairs with TABs; a pair holding a blank, a character below 33 or a double quote is
/// written in double quotes with its inner quotes doubled.
std::string JoinSyncLine(const std::vector<std::string>& pairs);
/// The value of name in pairs ("" when missing).
std::string SyncLineValue(const std::vector<std::string>& pairs, std::string_view name);
/// Sets name's value in pairs where the pair stands, or appends the pair.
void SetSyncLineValue(std::vector<std::string>& pairs, std::string_view name, std::string_view value);
/// The first line of list that contains "drive=" + driveId; -1 when none.
int FindSyncLine(const std::vector<std::string>& list, std::string_view driveId);
/// text is a database GUID in the form "{8-4-4-4-12 hexadecimal digits}" (either case): the only
/// keys of the remote index that are used, since they reach file names and queries.
bool IsDatabaseGuidText(std::string_view text);

/// One sync location of a database.
class TWebDriveSync final {
public:
    /// Parses line; kind from its "drive" pair; revisions from "remote_rev" and "local_rev".
    TWebDriveSync(TPwdBaseWebSync& owner, const std::string& line);
    ~TWebDriveSync();
    TWebDriveSync(const TWebDriveSync&) = delete;
    TWebDriveSync& operator=(const TWebDriveSync&) = delete;

    /// The line's pairs, name=value.
    std::vector<std::string> Params;
    std::uint8_t Kind() const { return m_kind; }
    /// A different kind releases the current drive first.
    void SetKind(std::uint8_t kind);
    /// The local database (not owned); nullptr for the downloads of the cloud wizard.
    TPwdBase* Database = nullptr;
    std::int32_t LocalRev = 0;
    std::string RemoteRev;
    /// The location's result text.
    std::string Message;
    /// The temporary copy is to be uploaded.
    bool Upload = false;
    /// The answer of OnBeforeMerge.
    bool MergeAllowed = true;

    /// The kind's display name, "" for none.
    std::string DriveName() const;
    /// The drive, made on first use with the owner's factory and given the line's tokens;
    /// nullptr for kind none.
    TWebDrive* GetDrive();
    /// Frees the drive and clears the owner's current-drive reference.
    void ReleaseDrive();
    /// The line with the drive's id, its tokens, RemoteRev and LocalRev written in.
    std::string SaveParams();
    /// The drive's OnBeforeAuthorize: the owner's cached tokens for this database and drive.
    bool LoadCachedTokens(TWebDrive& sender);
    /// The upper-case database GUID without braces + ".db".
    std::string RemoteFileName() const;
    std::string LockFileName() const { return RemoteFileName() + ".lock"; }
    /// The drive's display name + ": ".
    std::string StatusPrefix() const;
    /// Brings the local database and its remote copy together (sync thread, drive connected).
    void Synchronize();
    /// The merge step (UI thread, inside the owner's hand-off).
    void Merge();
    /// One download of the cloud wizard: the remote copy of guid into localFile.
    void DownloadDatabaseFile(const std::string& guid, const std::string& name, const std::string& localFile);
    /// The drive's OnProgress during a transfer: the status at a percent of the current band.
    void TransferProgress(TWebDrive& sender, const std::string& name, std::int64_t done, std::int64_t total);
    /// The database changed after the remote copy was brought in step (UI thread).
    bool ChangedSinceSent() const;

private:
    // Load fills in the database's GUID text on the UI thread.
    friend class TDbSyncInfo;
    void Report(const std::string& text, int percent);
    void LockRemote();
    void UnlockRemote();
    /// The lock just described in the drive's FileInfo is one that a failed run of this program
    /// left: this installation's id and a token that run wrote. A lock is read once for each
    /// revision seen (checkedRevision); a read that fails counts for none.
    bool IsOwnLeftLock(const std::string& lockName, std::string& checkedRevision);
    /// Reads the lock just described in the drive's FileInfo: its token and installation id.
    /// False when it is too large to be one of ours, not in our form, or written again since it
    /// was described; a failed read raises.
    bool ReadLockToken(const std::string& lockName, std::string& token, std::string& appId);
    /// The first-upload branch (UI thread): the database saved as this installation's master
    /// and copied into the temporary file.
    void FirstUpload(const std::string& tempFile, std::int32_t& newLocalRev);
    /// Opens the downloaded copy and merges it (sync thread, merge on the UI thread).
    void MergeDownloaded(const std::string& tempFile, std::int32_t& newLocalRev);
    void UpdateIndex();
    /// Steps from the download to the index, once the remote lock is ours; the new revisions
    /// come back through the arguments.
    void Transfer(std::string& newRemoteRev, std::int32_t& newLocalRev);
    /// Points the drive's progress at TransferProgress with this band and status.
    void BeginTransfer(int low, int high, const std::string& status);

    TPwdBaseWebSync& m_owner;
    std::uint8_t m_kind = wdkNone;
    std::unique_ptr<TWebDrive> m_drive;
    TPwdBase* m_mergeLocal = nullptr;
    TPwdBase* m_mergeRemote = nullptr;
    std::string m_tempFile;
    /// The save counter of the local database whose content the remote copy holds after this
    /// sync (the copy sent, or the one found unchanged), for the final write-back.
    std::optional<std::int32_t> m_sentCounter;
    /// The database's change count at that moment: a change made since, even one not saved yet,
    /// is not in the remote copy.
    std::uint64_t m_sentChanges = 0;
    /// The run token in the remote lock this sync holds.
    std::string m_lockToken;
    int m_bandLow = 0;
    int m_bandHigh = 0;
    std::string m_status;
    // The database's GUID text and display name, read on the UI thread when a sync starts (the
    // GUID also when the location is loaded), so that the sync thread need not read them.
    std::string m_guidText;
    std::string m_dbName;
};

/// One queued database with its sync locations.
class TDbSyncInfo final {
public:
    explicit TDbSyncInfo(TPwdBaseWebSync& owner) : m_owner(owner) {}
    /// Keeps db and builds one location from the first settings line that contains "drive=".
    void Load(TPwdBase& db);
    /// On the UI thread: writes each location's line back into the database's settings;
    /// markModified also marks the database modified when any write-back changed a line.
    void WriteBack(bool markModified);

    TPwdBase* Database = nullptr;
    std::vector<std::unique_ptr<TWebDriveSync>> Locations;
    /// A write-back changed a settings line.
    bool Changed = false;

private:
    TPwdBaseWebSync& m_owner;
};

/// The sync thread of one run: runs the owner's queue, swallows its failure (the owner has
/// recorded it in its state and log) and tells the owner that the thread has ended.
class TWebSyncThread final {
public:
    TWebSyncThread(std::shared_ptr<TPwdBaseWebSync> owner, std::uint64_t run) : Owner(std::move(owner)), m_run(run) {}
    void Execute();
    /// Co-owned: the manager lives as long as its thread.
    std::shared_ptr<TPwdBaseWebSync> Owner;

private:
    std::uint64_t m_run;
};

/// The sync manager. Make it with Create: the sync thread co-owns it, so that a thread that does
/// not stop in time never runs on freed state.
class TPwdBaseWebSync final : public TSyncService, public std::enable_shared_from_this<TPwdBaseWebSync> {
public:
    /// Makes a drive of a kind (nullptr for an unknown kind); the default makes the real drives.
    using TDriveFactory = std::function<std::unique_ptr<TWebDrive>(std::uint8_t kind)>;

    /// The calling thread is the UI thread; dispatcher hands the sync thread's calls to it.
    static std::shared_ptr<TPwdBaseWebSync> Create(std::shared_ptr<TDispatcher> dispatcher, TCloudEndpoints endpoints,
                                                   TDriveFactory makeDrive = {});
    ~TPwdBaseWebSync() override;

    // --- TSyncService
    /// Stores the id and copies it into PwdAppId.
    void SetAppId(const std::string& appId) override;
    void SetAppName(const std::string& appName) override { m_appName = appName; }
    bool CanSync(TPwdBase& db) override;
    /// A run is at db, or has db queued: from the run's start until it has left db, whatever
    /// the state says meanwhile.
    bool IsSyncing(TPwdBase& db) override;
    /// StopThread.
    void Cancel() override;
    void MarkChanged(TPwdBase& db) override;

    const std::string& AppId() const { return m_appId; }
    const std::string& AppName() const { return m_appName; }
    const TCloudEndpoints& Endpoints() const { return m_endpoints; }
    TDispatcher& Dispatcher() { return *m_dispatcher; }

    /// Queues db (UI thread; refused while a sync thread runs or an operation holds the manager).
    void AddDatabase(TPwdBase& db) override;
    /// State idle, log empty, queue emptied; the pending list and the token cache stay. Refused
    /// as AddDatabase is.
    void Reset() override;
    /// Runs the queue: on a sync thread with async (returns at once), else here. Refused while
    /// an inline run or a listing or download of the cloud wizard holds the manager.
    void Run(bool async) override;
    /// The sync thread of the current run is still running (and has not been let go once its
    /// end was reported).
    bool ThreadRunning() const { return m_runState.ThreadRunning(); }
    std::uint8_t State() const { return m_state.load(); }
    /// The result texts of the run, or the error message of a failed run.
    std::string Log() const;
    /// The automatic-sync poll: the GUID text of a database due for a sync, "" when none is (or
    /// while a run, its thread or an operation of the cloud wizard holds the manager).
    std::string NextPending() override;
    bool Held() override { return m_hold.load() != THold::None; }
    /// GUID texts of databases saved since their last sync (UI thread).
    const std::vector<std::string>& Pending() const { return m_pending; }
    bool IsNetworkAvailable() override;
    /// Lists the databases on the drive that params (a sync-location line) names as GUID=name
    /// lines; params gets the fresh tokens. False when no drive or no authorisation. Inline; it
    /// holds the manager until it returns and leaves the run state alone. The index's transfer
    /// reports progress (nullptr, "%s: Connecting...", its percent).
    bool ListRemoteDatabases(std::string& params, std::vector<std::string>& list) override;
    /// Downloads the GUID=name entries of list into destDir; each entry becomes the local file's
    /// path. A failure deletes the files downloaded before it. Inline, holding the manager as the
    /// listing does.
    bool DownloadDatabases(std::string& params, std::vector<std::string>& list, const std::string& destDir) override;
    /// The drive kinds: ids ("google", "dropbox") and display names.
    static void GetDriveList(std::vector<std::string>& ids, std::vector<std::string>& names);
    /// Makes a drive of kind through the factory.
    std::unique_ptr<TWebDrive> MakeDrive(std::uint8_t kind);
    /// The drive bound last (UI thread and the sync thread of the run).
    TWebDrive* CurrentDrive() const { return m_currentDrive.load(); }

    // --- events, all on the UI thread (OnOpenUrl, OnBeforeMerge, OnAfterMerge and OnAfterSync
    // are TSyncService's)
    /// Progress of db; db nullptr and percent -1 when the run has ended; cancel true asks to stop.
    std::function<void(TPwdBase* db, const std::string& text, int percent, bool& cancel)> OnProgress;
    std::function<void(TWebDrive& drive)> OnWaitAuthorization;
    std::function<void(TWebDrive& drive)> OnAuthorized;
    /// False stops a run before it starts; unset counts as available.
    std::function<bool()> OnCheckNetwork;
    std::function<void(TWebDrive& drive)> OnDriveCreated;
    /// Between the short sleeps of a wait of the cloud wizard's listing or download, which run
    /// here on the UI thread (a service's Retry-After, the drive's own poll for the browser), and
    /// every 100 ms of their requests: the window processes its events; cancel true asks to
    /// stop. Whatever those events ask of the manager meanwhile is refused or (the automatic
    /// sync) waits.
    std::function<void(bool& cancel)> OnInlineWait;

    // --- used by the sync locations
    /// Reports progress on the UI thread (unless a stop was asked), then CheckCanceled.
    void ReportProgress(TPwdBase* db, const std::string& text, int percent);
    /// A stop was asked: the state becomes canceled and "Canceled by the user." is raised.
    void CheckCanceled();
    /// Runs call on the UI thread and waits; its exception is raised here. A run whose thread was
    /// given up by StopThread raises "Canceled by the user." instead of handing anything over.
    void RunInUIThread(const std::function<void()>& call);
    /// Wires drive to the manager's relays and makes it current.
    void BindDrive(TWebDrive& drive);
    void ClearCurrentDrive(const TWebDrive* drive);
    /// Keeps the drive's tokens for the database with that GUID text for the program's life.
    void CacheTokens(const std::string& dbGuid, TWebDrive& drive);
    /// The cached tokens line ("access_token=...\trefresh_token=...") or "".
    std::string CachedTokens(const std::string& dbGuid, const std::string& driveId);
    /// Removes db's GUID text from the pending list (UI thread, the merge).
    void RemovePending(const std::string& guid);
    /// A run of this program may have left its remote lock lockName on the drive driveId,
    /// holding token: the upload of the lock failed, or its deletion did.
    void RememberLeftLock(const std::string& driveId, const std::string& lockName, const std::string& token);
    /// Some run may have left that lock (no need to read it otherwise).
    bool MayHaveLeftLock(const std::string& driveId, const std::string& lockName) const;
    /// token is one that a run of this program left in that lock.
    bool LeftLock(const std::string& driveId, const std::string& lockName, const std::string& token) const;
    /// The lock has been taken again or removed: nothing of an earlier run is left in it.
    void ForgetLeftLocks(const std::string& driveId, const std::string& lockName);

protected:
    /// Run on the UI thread at the end of every run: reports the end (nullptr, "", -1).
    virtual void DoFinished();

private:
    friend class TWebSyncThread;
    TPwdBaseWebSync(std::shared_ptr<TDispatcher> dispatcher, TCloudEndpoints endpoints, TDriveFactory makeDrive);
    /// Asks the thread to stop and waits for it, serving its hand-offs; gives up after 60 s.
    void StopThread();
    void RunQueue();
    void SyncDatabase(TDbSyncInfo& info);
    void AfterSync(TPwdBase& db, const TWebDriveSync& location);
    /// The write-back hand-off; markModified also marks the database modified when any
    /// write-back of it changed a settings line.
    void WriteBackInUIThread(TDbSyncInfo& info, bool markModified);
    bool DriveOpenUrl(TWebDrive& drive, const std::string& url);
    void DriveWaitAuthorization(TWebDrive& drive);
    void DriveAuthorized(TWebDrive& drive);
    void SetLog(std::string text);
    /// UI-thread operations that need the manager to themselves refuse with refusal while a
    /// thread runs, until the thread has reported the end of its run.
    void RefuseWhileThreadRuns(const char* refusal = res::pwdbasewebsync::sSyncRunning);
    /// As RefuseWhileThreadRuns, and also while an operation holds the manager.
    void RefuseWhileBusy(const char* refusal = res::pwdbasewebsync::sSyncRunning);
    /// A run, its thread, or an operation on the UI thread has the manager now.
    bool Busy() const;
    /// The wizard's stop request: raises "Canceled by the user." once per operation.
    void CheckWizardCanceled();
    /// Lets a thread whose end was reported go: joined when it can be, else (asked from inside
    /// that very report, which the thread waits for) left to end on its own.
    void LetEndedThreadGo();

    std::shared_ptr<TDispatcher> m_dispatcher;
    TCloudEndpoints m_endpoints;
    TDriveFactory m_makeDrive;
    std::string m_appId;
    std::string m_appName;
    std::atomic<TPwdBase*> m_currentDatabase{nullptr};
    std::atomic<TWebDrive*> m_currentDrive{nullptr};
    /// Guards the queue, the log, the token cache and the left locks; never held across a hand-off.
    mutable std::mutex m_lock;
    std::vector<std::unique_ptr<TDbSyncInfo>> m_queue;
    std::string m_log;
    struct TCachedTokens {
        std::string Name;  // database GUID text + "-" + drive id
        SecureString Value;
    };
    std::vector<TCachedTokens> m_tokenCache;
    /// Run tokens of remote locks that failed runs may have left, by drive id + "/" + lock name;
    /// kept for the program's life, like the token cache.
    std::map<std::string, std::vector<std::string>> m_leftLocks;
    std::atomic<std::uint8_t> m_state{wssIdle};
    std::atomic<bool> m_cancelRequested{false};
    std::vector<std::string> m_pending;  // sorted, no duplicates
    std::uint32_t m_lastFinishTick = 0;
    std::uint32_t m_lastMarkTick = 0;
    // The sync thread: the handle lives on the UI thread; the run number and the thread's life
    // change only through m_runState's transitions. Whether the UI is inside one of our hand-offs
    // is the UI's own business, counted apart: it decides between joining an ended thread and
    // letting it go (the thread waits for the hand-off being run).
    std::thread m_thread;
    TSyncRunState m_runState;
    /// Hand-offs of ours being run now (UI thread only).
    int m_handOffDepth = 0;
    /// What holds the manager on the UI thread: an inline run (until its end report), or a
    /// listing or download of the cloud wizard. Nothing else starts meanwhile: they share the
    /// current drive and the events (the wizard's progress replaces the window's).
    enum class THold : std::uint8_t { None, Run, Wizard };
    class THoldScope;
    std::atomic<THold> m_hold{THold::None};
    /// The wizard's own stop request and its mark that the stop was raised, kept apart from the
    /// run's CancelRequested and state.
    std::atomic<bool> m_wizardCancel{false};
    bool m_wizardCanceled = false;
    /// A cloud wizard operation is connecting its drive inline on the UI thread.
    std::atomic<bool> m_inlineOperation{false};
    /// The authorisation of that drive finished while the UI thread itself was waiting for it.
    std::atomic<bool> m_authorizedMeanwhile{false};
    /// Binds an inline operation's drive: its waits run OnInlineWait before the cancel check.
    void BindInlineDrive(TWebDrive& drive);
    /// Connects an inline operation's drive; raises OnAuthorized afterwards when the listener
    /// could not hand it over while the UI thread polled.
    void ConnectInline(TWebDrive& drive);
};

}  // namespace qv
