#pragma once

// A sync manager for controller tests: the test says which databases it may sync and which are
// syncing now, and it records what the controller asks of it.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/PwdMgrApp.h"
#include "base/Exception.h"
#include "sync/SyncService.h"

namespace qv::test {

class TFakeSync final : public TSyncService {
public:
    /// A seam for CreateController that hands the manager made to *made.
    static std::function<std::shared_ptr<TSyncService>()> Maker(TFakeSync** made) {
        return [made] {
            auto sync = std::make_unique<TFakeSync>();
            *made = sync.get();
            return sync;
        };
    }

    void SetAppId(const std::string&) override {}
    void SetAppName(const std::string&) override {}
    bool CanSync(TPwdBase&) override { return Can; }
    bool IsSyncing(TPwdBase& db) override { return Syncing.count(&db) != 0; }
    void Cancel() override {
        ++Cancels;
        if (OnCancel) OnCancel();
    }
    void MarkChanged(TPwdBase& db) override { Changed.push_back(&db); }
    void Reset() override {
        RefuseWhileHeld();
        ++Resets;
        Queued.clear();
    }
    void AddDatabase(TPwdBase& db) override {
        RefuseWhileHeld();
        Queued.push_back(&db);
    }
    void Run(bool async) override {
        RefuseWhileHeld();
        Runs.push_back(async);
        if (OnRun) OnRun(async);
    }
    std::string NextPending() override {
        ++Polls;
        std::string next;
        std::swap(next, Pending);
        return next;
    }
    bool IsNetworkAvailable() override { return Network; }
    bool Held() override { return Hold; }
    bool ListRemoteDatabases(std::string& params, std::vector<std::string>& list) override {
        if (!OnList) return false;
        return OnList(params, list);
    }
    bool DownloadDatabases(std::string& params, std::vector<std::string>& list, const std::string& destDir) override {
        if (!OnDownload) return false;
        return OnDownload(params, list, destDir);
    }

    bool Can = false;
    /// The databases whose sync runs now.
    std::set<const TPwdBase*> Syncing;
    int Cancels = 0;
    std::function<void()> OnCancel;
    /// The databases marked as saved, in order.
    std::vector<const TPwdBase*> Changed;
    int Resets = 0;
    /// The databases queued since the last Reset, and the runs asked for (async or not).
    std::vector<const TPwdBase*> Queued;
    std::vector<bool> Runs;
    std::function<void(bool async)> OnRun;
    /// What the next poll answers once ("" afterwards), and how often it was polled.
    std::string Pending;
    int Polls = 0;
    bool Network = true;
    /// An operation holds the manager: starting a sync is refused, as the real manager does.
    bool Hold = false;
    std::function<bool(std::string& params, std::vector<std::string>& list)> OnList;
    std::function<bool(std::string& params, std::vector<std::string>& list, const std::string& destDir)> OnDownload;

private:
    void RefuseWhileHeld() const {
        if (Hold) throw Exception("The manager is held.");
    }
};

}  // namespace qv::test
