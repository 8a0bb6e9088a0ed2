#pragma once

// A sync manager for controller tests: the test says which databases it may sync and which are
// syncing now, and it records what the controller asks of it.

#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "app/PwdMgrApp.h"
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

    bool Can = false;
    /// The databases whose sync runs now.
    std::set<const TPwdBase*> Syncing;
    int Cancels = 0;
    std::function<void()> OnCancel;
    /// The databases marked as saved, in order.
    std::vector<const TPwdBase*> Changed;
};

}  // namespace qv::test
