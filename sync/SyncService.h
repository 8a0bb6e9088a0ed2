#pragma once

// What the controller asks of the cloud sync manager (TPwdBaseWebSync). The controller reaches
// it through this interface so that its own tests can run with a manager that never syncs.

#include <functional>
#include <string>
#include <vector>

namespace qv {

class TPwdBase;
class TWebDrive;

class TSyncService {
public:
    virtual ~TSyncService() = default;

    /// The installation's identity and the product title, handed over by Init.
    virtual void SetAppId(const std::string& appId) = 0;
    virtual void SetAppName(const std::string& appName) = 0;
    /// db can be synced now: open, writable, with a sync location (and the right to sync it).
    virtual bool CanSync(TPwdBase& db) = 0;
    /// A sync run of db is under way.
    virtual bool IsSyncing(TPwdBase& db) = 0;
    /// Asks the running sync to stop and waits for its thread to end (giving it up after a minute).
    virtual void Cancel() = 0;
    /// db was saved: it is due for its next sync.
    virtual void MarkChanged(TPwdBase& db) = 0;
    /// Empties the queue of databases to sync (no sync thread may run).
    virtual void Reset() = 0;
    /// Queues db for the next Run.
    virtual void AddDatabase(TPwdBase& db) = 0;
    /// Syncs the queued databases: on a thread of its own with async (returns at once), else here.
    virtual void Run(bool async) = 0;
    /// The automatic-sync poll: the GUID text of a database due for a sync, "" when none is.
    virtual std::string NextPending() = 0;
    /// An operation on the UI thread holds the manager (an inline run, the cloud wizard's
    /// listing or download, whose waits let the window handle its events): Reset, AddDatabase
    /// and Run are refused until it has ended.
    virtual bool Held() = 0;
    virtual bool IsNetworkAvailable() = 0;
    /// Lists the databases on the drive that params (a sync-location line) names, as
    /// "{GUID}=name" lines; params gets the fresh tokens. False when not authorised.
    virtual bool ListRemoteDatabases(std::string& params, std::vector<std::string>& list) = 0;
    /// Downloads the "{GUID}=name" entries of list into destDir; each entry becomes the local
    /// file's path.
    virtual bool DownloadDatabases(std::string& params, std::vector<std::string>& list, const std::string& destDir) = 0;

    // Events run on the UI thread; they are set before the first sync starts.
    /// Asks the user to authorise a drive in the browser; false when cancelled.
    std::function<bool(TWebDrive& drive, const std::string& url)> OnOpenUrl;
    /// Before a remote copy is merged into db (UI thread); allow false postpones the merge.
    std::function<void(TPwdBase& db, bool& allow)> OnBeforeMerge;
    std::function<void(TPwdBase& db)> OnAfterMerge;
    /// After each sync location of db.
    std::function<void(TPwdBase& db)> OnAfterSync;
};

}  // namespace qv
