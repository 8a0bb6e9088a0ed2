// The sync manager over in-memory drives: how each kind of run ends, a stop asked for at every
// progress point (inline and on the sync thread), an authorisation given up, a failing location,
// the events of a threaded run on the UI thread, a thread that does not stop in time, the cloud
// wizard's listing and downloads, the automatic-sync poll and the token cache.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/Dispatcher.h"
#include "base/Files.h"
#include "base/Guid.h"
#include "database/PwdBase.h"
#include "sync/PwdBaseWebSync.h"
#include "sync/wdDropBox.h"
#include "sync/wdGoogleDrive.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeDropbox.h"
#include "tests/support/HostileHttpServer.h"
#include "tests/support/LoopbackEndpoints.h"
#include "tests/support/MemoryDrive.h"
#include "tests/support/Raises.h"
#include "tests/support/SlowIndexDropbox.h"
#include "tests/support/TempFolder.h"
#include "tests/support/ThreadSafeClock.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

namespace rs = res::pwdbasewebsync;
using test::DropboxAt;
using test::FailureOf;
using test::TMemoryDrive;
using test::TMemoryStore;

constexpr char kPassword[] = "correct horse";
// One cipher keeps the many saves fast; the cascade is not what these tests are about.
const std::string kOneCipher("\x09", 1);
constexpr char kAppId[] = "{0B7C2E1A-5D3F-4A61-9E2B-7C4D8F1A2B3C}";
constexpr char kCanceled[] = "Canceled by the user.";

using test::TempFolder;

std::string ReadText(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// The name of a database's copy on the drive.
std::string RemoteName(const std::string& guidText) {
    return guidText.substr(1, guidText.size() - 2) + ".db";
}
std::string RemoteName(const TPwdBase& db) {
    return RemoteName(GuidToString(db.Guid()));
}

/// A saved private database with settings lines, open and writable.
std::unique_ptr<TPwdBase> NewDatabase(const TempFolder& folder, const std::string& name,
                                      const std::string& settings = "drive=dropbox") {
    RegisterStandardCiphers();
    auto db = std::make_unique<TPwdBase>();
    db->SetPassword(kPassword);
    db->SetCipherList(kOneCipher);
    db->SetName(name);
    db->SetSettingsText(settings);
    db->SaveToFile(folder.File(name + ".qvd"));
    return db;
}

/// The save that follows a sync (the program's), then a change of the user's.
void ChangeAfterSync(TPwdBase& db) {
    db.Save();
    test::AddRecord(db, {{"Title", "Bank"}});
    db.Save();
}

struct TReport {
    TPwdBase* Db;
    std::string Text;
    int Percent;
    bool operator==(const TReport& other) const {
        return Db == other.Db && Text == other.Text && Percent == other.Percent;
    }
};

void PrintTo(const TReport& report, std::ostream* out) {
    *out << "(" << report.Db << ", \"" << report.Text << "\", " << report.Percent << ")";
}

/// One installation: a memory drive, a dispatcher whose UI thread is the test's, a manager and
/// the progress it reported. A stop is asked for at report number cancelAt (from 0).
struct TRig {
    TRig() {
        sync = TPwdBaseWebSync::Create(dispatcher, TCloudEndpoints{}, [store = store](std::uint8_t kind) {
            return std::make_unique<TMemoryDrive>(TCloudEndpoints{}, store, kind == wdkGoogle ? "google" : "dropbox",
                                                  kind == wdkGoogle ? "Google Drive" : "Dropbox");
        });
        sync->SetAppId(kAppId);
        sync->OnProgress = [this](TPwdBase* db, const std::string& text, int percent, bool& cancel) {
            reports.push_back({db, text, percent});
            if (db != nullptr && !sync->IsSyncing(*db)) notSyncing.push_back(reports.size() - 1);
            if (static_cast<int>(reports.size()) - 1 == cancelAt) cancel = true;
            if (cancelWhen && cancelWhen(reports.back())) cancel = true;
            if (percent == -1) stateAtEnd = sync->State();
        };
    }
    ~TRig() {
        // A test that failed half-way must not leave its thread waiting for this dispatcher.
        if (sync) {
            sync->Cancel();
            dispatcher->ServeUntil([&] { return !sync->ThreadRunning(); });
        }
    }
    TRig(const TRig&) = delete;
    TRig& operator=(const TRig&) = delete;

    std::unique_ptr<TPwdBase> NewDatabase(const std::string& name, const std::string& settings = "drive=dropbox") {
        return qv::NewDatabase(folder, name, settings);
    }

    /// Queues dbs and runs them; a threaded run is served until its thread has ended.
    void Sync(std::initializer_list<TPwdBase*> dbs, bool threaded) {
        sync->Reset();
        for (TPwdBase* db : dbs) sync->AddDatabase(*db);
        sync->Run(threaded);
        if (threaded) dispatcher->ServeUntil([&] { return !sync->ThreadRunning(); });
    }

    TempFolder folder;
    std::shared_ptr<TMemoryStore> store = std::make_shared<TMemoryStore>();
    std::shared_ptr<TQueueDispatcher> dispatcher = std::make_shared<TQueueDispatcher>();
    std::shared_ptr<TPwdBaseWebSync> sync;
    std::vector<TReport> reports;
    int cancelAt = -1;
    std::function<bool(const TReport&)> cancelWhen;
    /// Reports of a database that came while the manager did not say that it synced it.
    std::vector<std::size_t> notSyncing;
    std::uint8_t stateAtEnd = 0xFF;
};

// --- how a run ends --------------------------------------------------------------------------

TEST(PwdBaseWebSyncTest, EndOfRunsWithoutAnySync) {
    struct TCase {
        const char* name;
        std::function<void(TRig&, std::unique_ptr<TPwdBase>&)> setUp;
        std::string raised;
        std::uint8_t state;
        std::string log;
        /// Reports as texts with percents: the queued database's, then the end's without one.
        std::vector<std::pair<std::string, int>> reports;
    };
    const TCase cases[] = {
        {"empty queue", [](TRig&, std::unique_ptr<TPwdBase>&) {}, "", wssFinished, "", {{"", -1}}},
        {"no app id",
         [](TRig& rig, std::unique_ptr<TPwdBase>&) { rig.sync->SetAppId(""); },
         rs::sAppIdEmpty,
         wssIdle,
         "",
         {}},
        {"no network",
         [](TRig& rig, std::unique_ptr<TPwdBase>&) { rig.sync->OnCheckNetwork = [] { return false; }; },
         rs::sErrNoNetwork,
         wssError,
         rs::sErrNoNetwork,
         {{"", -1}}},
        {"no sync line",
         [](TRig& rig, std::unique_ptr<TPwdBase>& db) {
             db = rig.NewDatabase("Plain", "MasterAppId=x\nother=drive");
             rig.sync->AddDatabase(*db);
         },
         "",
         wssFinished,
         "",
         {{rs::sWdInit, 0}, {"", -1}}},
        {"closed database",
         [](TRig& rig, std::unique_ptr<TPwdBase>& db) {
             db = rig.NewDatabase("Closed");
             rig.sync->AddDatabase(*db);
             db->Close();
         },
         "",
         wssFinished,
         "",
         {{"", -1}}},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        TRig rig;
        std::unique_ptr<TPwdBase> db;
        c.setUp(rig, db);
        std::string raised;
        try {
            rig.sync->Run(false);
        } catch (const std::exception& e) {
            raised = e.what();
        }
        EXPECT_EQ(raised, c.raised);
        EXPECT_EQ(rig.sync->State(), c.state);
        EXPECT_EQ(rig.sync->Log(), c.log);
        std::vector<std::pair<std::string, int>> texts;
        for (const TReport& report : rig.reports) {
            texts.emplace_back(report.Text, report.Percent);
            EXPECT_EQ(report.Db, report.Percent == -1 ? nullptr : db.get());
        }
        EXPECT_EQ(texts, c.reports);
        EXPECT_TRUE(rig.store->RequestLog().empty());
    }
}

// --- stop requests ---------------------------------------------------------------------------

class PwdBaseWebSyncStopTest : public ::testing::TestWithParam<bool> {};

// Every report of a sync that locks, downloads, merges and uploads is a point where the user
// may stop it: the run then ends without an error, the reports after the stop all say so, the
// remote lock is gone and the next sync completes.
TEST_P(PwdBaseWebSyncStopTest, StopAtEveryProgressPoint) {
    const bool threaded = GetParam();
    for (int n = 0;; ++n) {
        SCOPED_TRACE(n);
        TRig rig;
        std::unique_ptr<TPwdBase> db = rig.NewDatabase("Stopped");
        rig.Sync({db.get()}, threaded);
        ASSERT_EQ(rig.sync->State(), wssFinished) << rig.sync->Log();
        ChangeAfterSync(*db);

        rig.reports.clear();
        rig.cancelAt = n;
        EXPECT_NO_THROW(rig.Sync({db.get()}, threaded));
        const int count = static_cast<int>(rig.reports.size());
        if (n >= count) break;  // the sync ended before report n: every point has been tried
        EXPECT_EQ(rig.sync->State(), wssFinished);
        ASSERT_FALSE(rig.reports.empty());
        EXPECT_EQ(rig.reports.back().Percent, -1);
        EXPECT_EQ(rig.reports.back().Db, nullptr);
        if (n < count - 1) {
            EXPECT_EQ(rig.stateAtEnd, wssCanceled);
            for (int i = n + 1; i < count; ++i) EXPECT_EQ(rig.reports[i].Text, kCanceled) << i;
        }
        // While the stop is unwound (the remote lock let go) the database still counts as syncing.
        EXPECT_EQ(rig.notSyncing, std::vector<std::size_t>{});
        EXPECT_FALSE(rig.store->Has(RemoteName(*db) + ".lock"));

        rig.cancelAt = -1;
        rig.reports.clear();
        rig.Sync({db.get()}, threaded);
        EXPECT_EQ(rig.sync->State(), wssFinished) << rig.sync->Log();
        EXPECT_EQ(rig.stateAtEnd, wssFinished);
        EXPECT_NE(rig.sync->Log().find("has been synchronized"), std::string::npos) << rig.sync->Log();
    }
}

INSTANTIATE_TEST_SUITE_P(InlineAndThreaded, PwdBaseWebSyncStopTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "Threaded" : "Inline";
                         });

// A close asks whether a database syncs: from the moment its run is asked for, before the thread
// has taken it from the queue, until the run has left it.
TEST(PwdBaseWebSyncTest, ADatabaseCountsAsSyncingFromTheStartOfItsRun) {
    TRig rig;
    std::unique_ptr<TPwdBase> db = rig.NewDatabase("Queued");
    std::unique_ptr<TPwdBase> other = rig.NewDatabase("Other");
    rig.sync->AddDatabase(*db);
    EXPECT_FALSE(rig.sync->IsSyncing(*db)) << "queued, but no run yet";
    rig.sync->Run(true);
    // The thread waits for its first hand-off, which only this thread serves.
    EXPECT_TRUE(rig.sync->IsSyncing(*db));
    EXPECT_FALSE(rig.sync->IsSyncing(*other));
    rig.dispatcher->ServeUntil([&] { return !rig.sync->ThreadRunning(); });
    EXPECT_EQ(rig.sync->State(), wssFinished) << rig.sync->Log();
    EXPECT_FALSE(rig.sync->IsSyncing(*db));
    EXPECT_EQ(rig.notSyncing, std::vector<std::size_t>{});
}

// The first database's authorisation is given up in the browser; the second still runs, and a
// stop asked for during it is honoured although the run already counts as canceled.
TEST(PwdBaseWebSyncTest, AbandonedAuthorisationCancelsOnlyItsDatabase) {
    TRig rig;
    std::unique_ptr<TPwdBase> first = rig.NewDatabase("First");
    std::unique_ptr<TPwdBase> second = rig.NewDatabase("Second");
    rig.store->RequireAuthorization = true;
    int asked = 0;
    rig.sync->OnOpenUrl = [&](TWebDrive&, const std::string&) { return ++asked > 1; };
    rig.cancelWhen = [&](const TReport& report) {
        return report.Db == second.get() && report.Text == "Dropbox: Checking database...";
    };

    EXPECT_NO_THROW(rig.Sync({first.get(), second.get()}, false));
    EXPECT_EQ(asked, 2);
    EXPECT_EQ(rig.stateAtEnd, wssCanceled);
    EXPECT_EQ(rig.sync->State(), wssFinished);
    EXPECT_EQ(rig.store->Count("connect"), 2);
    EXPECT_EQ(rig.store->Count("upload "), 0);  // the second stopped before it locked
    ASSERT_FALSE(rig.reports.empty());
    EXPECT_EQ(rig.reports.back(), (TReport{nullptr, kCanceled, -1}));
}

// A stop asked for from an event handler of a threaded run: the thread waits for that very
// handler, so the stop is only noted and honoured at the thread's next check.
TEST(PwdBaseWebSyncTest, CancelFromAnEventOfAThreadedRun) {
    std::string logged;
    const TPwdLogHook savedHook = PwdLogHook;
    PwdLogHook = [&](const std::string& text) { logged += text; };
    TRig rig;
    std::unique_ptr<TPwdBase> db = rig.NewDatabase("Handler");
    rig.sync->OnDriveCreated = [&](TWebDrive&) { rig.sync->Cancel(); };
    rig.Sync({db.get()}, true);
    PwdLogHook = savedHook;
    EXPECT_EQ(logged, "");
    EXPECT_EQ(rig.stateAtEnd, wssCanceled);
    EXPECT_EQ(rig.sync->State(), wssFinished);
    EXPECT_EQ(rig.store->Count("connect"), 0);

    // A Cancel from outside waits for the thread, serving its hand-offs meanwhile.
    rig.reports.clear();
    rig.sync->OnDriveCreated = nullptr;
    rig.sync->AddDatabase(*db);
    rig.sync->Run(true);
    rig.sync->Cancel();
    EXPECT_FALSE(rig.sync->ThreadRunning());
    EXPECT_EQ(rig.sync->State(), wssFinished);
    EXPECT_EQ(rig.stateAtEnd, wssCanceled);
    EXPECT_EQ(rig.store->Count("connect"), 0);
}

// --- failures --------------------------------------------------------------------------------

TEST(PwdBaseWebSyncTest, FailingLocationEndsTheRunWithItsWrappedMessage) {
    const std::string expected = "Error synchronizing with Dropbox.\nConnection reset by peer.";
    for (const bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "threaded" : "inline");
        TRig rig;
        std::unique_ptr<TPwdBase> first = rig.NewDatabase("First");
        std::unique_ptr<TPwdBase> second = rig.NewDatabase("Second");
        rig.store->BeforeRequest = [](const std::string& request) {
            if (request == "connect") throw Exception("Connection reset by peer.");
        };
        std::string raised;
        try {
            rig.Sync({first.get(), second.get()}, threaded);
        } catch (const std::exception& e) {
            raised = e.what();
        }
        EXPECT_EQ(raised, threaded ? "" : expected);
        EXPECT_EQ(rig.sync->State(), wssError);
        EXPECT_EQ(rig.stateAtEnd, wssError);
        EXPECT_EQ(rig.sync->Log(), expected);
        EXPECT_EQ(rig.store->Count("connect"), 1);  // the second database never ran
        for (const TReport& report : rig.reports) EXPECT_NE(report.Db, second.get()) << report.Text;
    }
}

// --- threads ---------------------------------------------------------------------------------

TEST(PwdBaseWebSyncTest, EveryEventOfAThreadedRunComesOnTheUIThread) {
    TRig rig;
    std::unique_ptr<TPwdBase> db = rig.NewDatabase("Events");
    rig.store->RequireAuthorization = true;
    std::map<std::string, std::set<std::thread::id>> seen;
    const auto note = [&](const char* name) { seen[name].insert(std::this_thread::get_id()); };
    TPwdBaseWebSync& sync = *rig.sync;
    const auto progress = sync.OnProgress;
    sync.OnProgress = [&](TPwdBase* base, const std::string& text, int percent, bool& cancel) {
        note("Progress");
        progress(base, text, percent, cancel);
    };
    sync.OnCheckNetwork = [&] {
        note("CheckNetwork");
        return true;
    };
    sync.OnDriveCreated = [&](TWebDrive&) { note("DriveCreated"); };
    sync.OnOpenUrl = [&](TWebDrive&, const std::string&) {
        note("OpenUrl");
        return true;
    };
    sync.OnBeforeMerge = [&](TPwdBase&, bool&) { note("BeforeMerge"); };
    sync.OnAfterMerge = [&](TPwdBase&) { note("AfterMerge"); };
    sync.OnAfterSync = [&](TPwdBase&) { note("AfterSync"); };

    rig.Sync({db.get()}, true);  // the first upload
    ASSERT_EQ(rig.sync->State(), wssFinished) << rig.sync->Log();
    ChangeAfterSync(*db);
    rig.Sync({db.get()}, true);  // download and merge
    ASSERT_EQ(rig.sync->State(), wssFinished) << rig.sync->Log();

    const std::set<std::thread::id> ui{std::this_thread::get_id()};
    for (const char* name :
         {"Progress", "CheckNetwork", "DriveCreated", "OpenUrl", "BeforeMerge", "AfterMerge", "AfterSync"})
        EXPECT_EQ(seen[name], ui) << name;
}

// A bound drive reaches the manager's events through relays: the wait only when the program
// has a wait of its own (else the drive polls, checking for a stop between polls), and the
// authorised event from the redirect listener's thread arrives on the UI thread.
TEST(PwdBaseWebSyncTest, BoundDriveRelaysToTheEvents) {
    TRig rig;
    TPwdBaseWebSync& sync = *rig.sync;
    sync.SetAppName("Quorvane");
    TMemoryDrive drive(TCloudEndpoints{}, rig.store);
    int created = 0;
    sync.OnDriveCreated = [&](TWebDrive& bound) {
        EXPECT_EQ(&bound, &drive);
        EXPECT_EQ(sync.CurrentDrive(), &drive);
        ++created;
    };
    sync.BindDrive(drive);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(drive.AppId, kAppId);
    EXPECT_EQ(drive.AppName, "Quorvane");
    EXPECT_FALSE(drive.OnWaitAuthorization);

    ASSERT_TRUE(drive.OnCheckCanceled);
    EXPECT_NO_THROW(drive.OnCheckCanceled(drive));
    sync.Cancel();
    EXPECT_EQ(FailureOf([&] { drive.OnCheckCanceled(drive); }), kCanceled);

    std::vector<TWebDrive*> waited;
    sync.OnWaitAuthorization = [&](TWebDrive& bound) { waited.push_back(&bound); };
    sync.BindDrive(drive);
    ASSERT_TRUE(drive.OnWaitAuthorization);
    drive.WaitForAuthorization();
    EXPECT_EQ(waited, std::vector<TWebDrive*>{&drive});

    std::thread::id authorizedOn;
    sync.OnAuthorized = [&](TWebDrive&) { authorizedOn = std::this_thread::get_id(); };
    std::atomic<bool> done{false};
    std::thread listener([&] {
        drive.AuthorizationDone();
        done = true;
    });
    rig.dispatcher->ServeUntil([&] { return done.load(); });
    listener.join();
    EXPECT_EQ(authorizedOn, std::this_thread::get_id());

    sync.ClearCurrentDrive(nullptr);
    EXPECT_EQ(sync.CurrentDrive(), &drive);
    sync.ClearCurrentDrive(&drive);
    EXPECT_EQ(sync.CurrentDrive(), nullptr);
}

// Once a threaded run has reported its end, the next operation is accepted: the UI starts the
// next sync from the handler of that report, or as soon as the report has been handed back.
TEST(PwdBaseWebSyncTest, NextSyncIsAcceptedAsSoonAsTheEndIsReported) {
    constexpr int kRuns = 25;
    for (const bool fromHandler : {false, true}) {
        SCOPED_TRACE(fromHandler ? "from the handler" : "after the report");
        TRig rig;
        std::unique_ptr<TPwdBase> db = rig.NewDatabase("Again");
        TPwdBaseWebSync& sync = *rig.sync;
        int ended = 0;
        bool startNext = false;
        std::vector<std::string> refused;
        std::vector<std::uint8_t> statesAtEnd;
        const auto start = [&] {
            try {
                sync.Reset();
                sync.AddDatabase(*db);
                sync.Run(true);
            } catch (const std::exception& e) {
                refused.push_back(e.what());
            }
        };
        sync.OnProgress = [&](TPwdBase*, const std::string&, int percent, bool&) {
            if (percent != -1) return;
            statesAtEnd.push_back(sync.State());
            if (++ended == kRuns) return;
            if (fromHandler)
                start();
            else
                startNext = true;
        };
        start();
        while (ended < kRuns && refused.empty()) {
            rig.dispatcher->PumpFor(std::chrono::milliseconds(2));
            if (std::exchange(startNext, false)) start();
        }
        rig.dispatcher->ServeUntil([&] { return !sync.ThreadRunning(); });
        EXPECT_EQ(refused, std::vector<std::string>{});
        EXPECT_EQ(ended, kRuns);
        EXPECT_EQ(statesAtEnd, std::vector<std::uint8_t>(static_cast<std::size_t>(ended), wssFinished));
        EXPECT_EQ(sync.State(), wssFinished) << sync.Log();
        EXPECT_NE(sync.Log().find("has been synchronized"), std::string::npos) << sync.Log();
        EXPECT_EQ(rig.store->Count("connect"), kRuns);
    }
}

/// Holds the sync thread inside a request until the test lets it go.
class TGate final {
public:
    void Block() {
        std::unique_lock<std::mutex> lock(m_lock);
        m_blocked = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_released; });
    }
    bool Blocked() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_blocked;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_blocked = false;
    bool m_released = false;
};

// A thread stuck in a request: the UI's cloud operations are refused meanwhile; the stop gives
// up after a minute and says so; the manager and the database are then dropped while the thread
// still runs, and once let go it ends on its own without reaching either or any event.
TEST(PwdBaseWebSyncTest, ThreadThatDoesNotStopIsGivenUp) {
    test::ScopedFakeClock clock;
    std::string logged;
    const TPwdLogHook savedHook = PwdLogHook;
    PwdLogHook = [&](const std::string& text) { logged += text; };

    TRig rig;
    std::unique_ptr<TPwdBase> db = rig.NewDatabase("Stuck");
    auto gate = std::make_shared<TGate>();
    rig.store->BeforeRequest = [gate](const std::string& request) {
        if (request == "connect") gate->Block();
    };
    auto events = std::make_shared<std::atomic<int>>(0);
    TPwdBaseWebSync& sync = *rig.sync;
    sync.OnProgress = [events](TPwdBase*, const std::string&, int, bool&) { ++*events; };
    sync.OnCheckNetwork = [events] { return ++*events > 0; };
    sync.OnDriveCreated = [events](TWebDrive&) { ++*events; };
    sync.OnAfterSync = [events](TPwdBase&) { ++*events; };

    sync.AddDatabase(*db);
    sync.Run(true);
    rig.dispatcher->ServeUntil([&] { return gate->Blocked(); });

    std::string params = "drive=dropbox";
    std::vector<std::string> list;
    EXPECT_EQ(FailureOf([&] { sync.ListRemoteDatabases(params, list); }), rs::sSyncRunning);
    EXPECT_EQ(FailureOf([&] { sync.DownloadDatabases(params, list, rig.folder.path); }), rs::sSyncRunning);
    EXPECT_EQ(FailureOf([&] { sync.AddDatabase(*db); }), rs::sSyncRunning);
    EXPECT_EQ(FailureOf([&] { sync.Reset(); }), rs::sSyncRunning);
    EXPECT_EQ(FailureOf([&] { sync.Run(false); }), rs::sSyncRunning);

    sync.Cancel();
    EXPECT_EQ(logged, rs::sStopFailed);
    EXPECT_TRUE(sync.ThreadRunning());
    EXPECT_EQ(FailureOf([&] { sync.Run(true); }), rs::sThreadStillRunning);
    EXPECT_EQ(FailureOf([&] { sync.Run(false); }), rs::sThreadStillRunning);

    const int eventsBefore = events->load();
    const long dispatcherOwners = rig.dispatcher.use_count() - 1;  // without the manager
    std::weak_ptr<TPwdBaseWebSync> watch = rig.sync;
    rig.sync.reset();
    db.reset();
    EXPECT_FALSE(watch.expired());  // the thread still holds it
    gate->Release();
    rig.dispatcher->ServeUntil([&] { return rig.dispatcher.use_count() == dispatcherOwners; });
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(events->load(), eventsBefore);
    PwdLogHook = savedHook;
}

// Each call the UI makes, in each part of the sync thread's life: refused with the text the UI
// shows, or accepted, and whether a thread still counts as running afterwards. A thread waiting
// for a hand-off is stopped and joined by a threaded run or a stop; one stuck in a request is
// given up after a minute; one inside its own end report waits for that report, so the calls
// made from the report's handler let it go instead of joining it.
TEST(PwdBaseWebSyncTest, EachCallInEachPartOfTheThreadsLife) {
    enum TLife { kNoThread, kWaiting, kStuck, kGivenUp, kReportingEnd };
    struct TCase {
        TLife life;
        std::string call;
        std::string refused;
        bool runningAfter;
        bool stopFailed;
    };
    const std::string busy = rs::sSyncRunning;
    const std::string notEnded = rs::sThreadStillRunning;
    const TCase cases[] = {
        {kNoThread, "Reset", "", false, false},
        {kNoThread, "AddDatabase", "", false, false},
        {kNoThread, "Run inline", "", false, false},
        {kNoThread, "Run threaded", "", true, false},
        {kNoThread, "List", "", false, false},
        {kNoThread, "Cancel", "", false, false},

        {kWaiting, "Reset", busy, true, false},
        {kWaiting, "AddDatabase", busy, true, false},
        {kWaiting, "Run inline", busy, true, false},
        {kWaiting, "Run threaded", "", true, false},  // the old thread stopped and joined
        {kWaiting, "List", busy, true, false},
        {kWaiting, "Cancel", "", false, false},

        {kStuck, "Run inline", busy, true, false},
        {kStuck, "Run threaded", notEnded, true, true},
        {kStuck, "Cancel", "", true, true},

        {kGivenUp, "Reset", busy, true, false},
        {kGivenUp, "AddDatabase", busy, true, false},
        {kGivenUp, "Run inline", notEnded, true, false},
        {kGivenUp, "Run threaded", notEnded, true, false},
        {kGivenUp, "List", busy, true, false},
        {kGivenUp, "Cancel", "", true, false},

        {kReportingEnd, "Reset", "", false, false},
        {kReportingEnd, "AddDatabase", "", false, false},
        {kReportingEnd, "Run inline", "", false, false},
        {kReportingEnd, "Run threaded", "", true, false},
        {kReportingEnd, "List", "", false, false},
        {kReportingEnd, "Cancel", "", true, false},  // only asked: the thread waits for this report
    };

    std::string logged;
    const TPwdLogHook savedHook = PwdLogHook;
    PwdLogHook = [&](const std::string& text) { logged += text; };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.life) + " " + c.call);
        std::optional<test::ScopedFakeClock> clock;
        TRig rig;
        std::unique_ptr<TPwdBase> db = rig.NewDatabase("Life");
        TPwdBaseWebSync& sync = *rig.sync;
        auto gate = std::make_shared<TGate>();
        const auto act = [&] {
            std::string refused;
            try {
                std::string params = "drive=dropbox";
                std::vector<std::string> list;
                if (c.call == "Reset") sync.Reset();
                if (c.call == "AddDatabase") sync.AddDatabase(*db);
                if (c.call == "Run inline") sync.Run(false);
                if (c.call == "Run threaded") sync.Run(true);
                if (c.call == "List" && !sync.ListRemoteDatabases(params, list)) refused = "nothing listed";
                if (c.call == "Cancel") sync.Cancel();
            } catch (const std::exception& e) {
                refused = e.what();
            }
            EXPECT_EQ(refused, c.refused);
            EXPECT_EQ(sync.ThreadRunning(), c.runningAfter);
        };

        if (c.life == kStuck || c.life == kGivenUp) {
            clock.emplace();
            rig.store->BeforeRequest = [gate](const std::string& request) {
                if (request == "connect") gate->Block();
            };
        }
        bool acted = false;
        if (c.life == kReportingEnd) {
            sync.OnProgress = [&](TPwdBase*, const std::string&, int percent, bool&) {
                if (percent != -1 || std::exchange(acted, true)) return;
                act();
            };
        }
        if (c.life != kNoThread) {
            sync.AddDatabase(*db);
            sync.Run(true);
        }
        if (c.life == kStuck || c.life == kGivenUp) rig.dispatcher->ServeUntil([&] { return gate->Blocked(); });
        if (c.life == kGivenUp) {
            sync.Cancel();
            ASSERT_EQ(logged, rs::sStopFailed);
            logged.clear();
        }
        if (c.life == kReportingEnd)
            rig.dispatcher->ServeUntil([&] { return acted; });
        else
            act();
        EXPECT_EQ(logged, c.stopFailed ? rs::sStopFailed : "");
        logged.clear();

        gate->Release();
        rig.dispatcher->ServeUntil([&] { return !sync.ThreadRunning(); });
    }
    PwdLogHook = savedHook;
}

// --- the cloud wizard ------------------------------------------------------------------------

TEST(PwdBaseWebSyncTest, ListRemoteDatabasesKeepsOnlyDatabasesThatExist) {
    TRig rig;
    const std::string kept = GuidToString(NewGuid());
    const std::string gone = GuidToString(NewGuid());
    TMemoryStore& store = *rig.store;
    // Names on the drive compare without regard to case.
    std::string lower = RemoteName(kept);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    store.Put(lower, "data");
    store.Put("databases.ini", "\xEF\xBB\xBF" + kept + "=Kept\n" + gone + "=Gone\nbad=Evil\n{../../etc/x}=Evil\n");

    std::string params = "drive=dropbox";
    std::vector<std::string> list{"stale"};
    EXPECT_TRUE(rig.sync->ListRemoteDatabases(params, list));
    EXPECT_EQ(list, std::vector<std::string>{kept + "=Kept"});
    EXPECT_EQ(store.Get("databases.ini"), kept + "=Kept\n");
    EXPECT_EQ(SyncLineValue(SplitSyncLine(params), "drive"), "dropbox");

    // A clean index is read and left alone; a missing one is an empty list.
    store.ClearLog();
    EXPECT_TRUE(rig.sync->ListRemoteDatabases(params, list));
    EXPECT_EQ(list, std::vector<std::string>{kept + "=Kept"});
    EXPECT_EQ(store.Count("upload "), 0);
    store.Files.erase("databases.ini");
    EXPECT_TRUE(rig.sync->ListRemoteDatabases(params, list));
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(store.Count("upload "), 0);

    // No drive, or no authorisation: nothing listed.
    params = "access_token=x";
    EXPECT_FALSE(rig.sync->ListRemoteDatabases(params, list));
    store.RequireAuthorization = true;
    params = "drive=google";
    EXPECT_FALSE(rig.sync->ListRemoteDatabases(params, list));
    EXPECT_EQ(params, "drive=google");
}

TEST(PwdBaseWebSyncTest, AnInlineAuthorisationEndsWithoutAWaitEventAndIsReportedOnce) {
    // The UI thread polls the drive itself and then stops the listener; the listener's
    // "authorised" cannot be handed to the UI thread meanwhile, and must not hold it up.
    TRig rig;
    rig.store->RequireAuthorization = true;
    rig.store->BrowserAnswers = true;
    rig.sync->OnOpenUrl = [](TWebDrive&, const std::string&) { return true; };
    std::vector<std::thread::id> authorized;
    rig.sync->OnAuthorized = [&](TWebDrive&) { authorized.push_back(std::this_thread::get_id()); };
    std::string params = "drive=dropbox";
    std::vector<std::string> list;
    EXPECT_TRUE(rig.sync->ListRemoteDatabases(params, list));
    EXPECT_EQ(authorized, std::vector<std::thread::id>{std::this_thread::get_id()});

    // With a wait event of the UI's own, which serves the hand-offs, it comes through the
    // dispatcher as before.
    authorized.clear();
    rig.sync->OnWaitAuthorization = [&](TWebDrive& drive) {
        rig.dispatcher->ServeUntil([&] { return !drive.WaitingForAuthorization() && !authorized.empty(); });
    };
    EXPECT_TRUE(rig.sync->ListRemoteDatabases(params, list));
    EXPECT_EQ(authorized, std::vector<std::thread::id>{std::this_thread::get_id()});
}

TEST(PwdBaseWebSyncTest, DownloadDatabasesReplacesEntriesByLocalFiles) {
    TRig rig;
    std::vector<std::string> guids;
    for (int i = 0; i < 3; ++i) {
        guids.push_back(GuidToString(NewGuid()));
        rig.store->Put(RemoteName(guids.back()), "database " + std::to_string(i));
    }
    const auto entries = [&] {
        return std::vector<std::string>{guids[0] + "=One", "{../../x}=Evil", guids[1] + "=Two", guids[2]};
    };

    std::string params = "drive=dropbox";
    std::vector<std::string> list = entries();
    EXPECT_TRUE(rig.sync->DownloadDatabases(params, list, rig.folder.path));
    ASSERT_EQ(list.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i], rig.folder.File(guids[i] + ".db"));
        EXPECT_EQ(ReadText(list[i]), "database " + std::to_string(i));
    }
    EXPECT_EQ(rig.store->Count("download "), 3);

    // The third download fails: the two before it are deleted again.
    TempFolder other;
    rig.store->BeforeRequest = [&](const std::string& request) {
        if (request == "download " + RemoteName(guids[2])) throw Exception("Connection reset by peer.");
    };
    list = entries();
    EXPECT_EQ(FailureOf([&] { rig.sync->DownloadDatabases(params, list, other.path + "/"); }),
              "Connection reset by peer.");
    ASSERT_EQ(list.size(), 3u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(list[i], other.File(guids[i] + ".db"));
        EXPECT_FALSE(FileExists(list[i]));
    }
    EXPECT_FALSE(FileExists(other.File(guids[2] + ".db")));
}

// The wizard's listing and download run on the UI thread, and their waits (here a service's
// Retry-After) let the window's events and timers run. Until the operation has ended it holds
// the manager: the poll hands out no database that is due, and no run starts, so that the state
// stays the one of the runs and no thread syncs behind the wizard's back.
TEST(PwdBaseWebSyncTest, TheWizardsListingAndDownloadHoldTheManagerThroughTheirWaits) {
    for (const bool listing : {true, false}) {
        SCOPED_TRACE(listing ? "listing" : "download");
        test::ScopedThreadSafeClock clock;
        test::FakeDropbox service;
        auto dispatcher = std::make_shared<TQueueDispatcher>();
        auto sync = TPwdBaseWebSync::Create(dispatcher, DropboxAt(service.ApiUrl(), service.ContentUrl()));
        sync->SetAppId(kAppId);
        const std::string line = "drive=dropbox\taccess_token=" + service.AccessToken();
        TempFolder folder;
        std::unique_ptr<TPwdBase> db = NewDatabase(folder, "Due", line);
        const std::string guid = GuidToString(db->Guid());
        service.PutFile("/" + RemoteName(*db), "database");
        service.PutFile("/databases.ini", guid + "=Due\n");

        // An earlier run has ended; a save since has made the database due.
        sync->Run(false);
        ASSERT_EQ(sync->State(), wssFinished);
        sync->MarkChanged(*db);
        service.SetFault(test::FakeDropbox::kDownload, test::FakeDropboxFault::RateLimit(5));
        std::vector<std::string> inWait;
        sync->OnInlineWait = [&](bool&) {
            if (!inWait.empty()) return;
            clock.clock.Advance(3001);
            const auto refusal = [](const std::function<void()>& call) -> std::string {
                try {
                    call();
                } catch (const std::exception& e) {
                    return e.what();
                }
                return "started";
            };
            inWait = {"poll: " + sync->NextPending(), refusal([&] { sync->Reset(); }),
                      refusal([&] { sync->AddDatabase(*db); }), refusal([&] { sync->Run(true); }),
                      refusal([&] { sync->Run(false); })};
        };
        std::string params = line;
        std::vector<std::string> list;
        if (listing) {
            EXPECT_TRUE(sync->ListRemoteDatabases(params, list));
            EXPECT_EQ(list, std::vector<std::string>{guid + "=Due"});
        } else {
            list = {guid + "=Due"};
            TempFolder into;
            EXPECT_TRUE(sync->DownloadDatabases(params, list, into.path));
            EXPECT_EQ(ReadText(into.File(guid + ".db")), "database");
        }
        EXPECT_EQ(service.Count(test::FakeDropbox::kDownload), 2u) << "the refused request and its retry";
        EXPECT_EQ(inWait, (std::vector<std::string>{"poll: ", rs::sSyncRunning, rs::sSyncRunning, rs::sSyncRunning,
                                                    rs::sSyncRunning}));

        // Afterwards the state is still the last run's, and the next poll hands the database out.
        EXPECT_FALSE(sync->ThreadRunning());
        EXPECT_EQ(sync->State(), wssFinished);
        EXPECT_EQ(sync->Pending(), std::vector<std::string>{guid});
        clock.clock.Advance(3001);
        EXPECT_EQ(sync->NextPending(), guid);

        sync->Cancel();
        dispatcher->ServeUntil([&] { return !sync->ThreadRunning(); });
    }
}

// A service that announces a large index of databases and sends it slowly (the stall limit
// never trips while bytes keep coming), or goes silent after the answer's head, holds the
// wizard's listing as long as it likes; the listing runs on the UI thread, so the window has its
// turns all the while, and a stop asked for in one of them ends the listing there.
TEST(PwdBaseWebSyncTest, TheWizardsListingGivesTheWindowItsTurnsWhileTheIndexComesSlowly) {
    const struct {
        const char* name;
        bool silent;
    } cases[] = {{"16 KiB every half second", false}, {"silent after the head", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TSlowIndexDropbox dropbox(c.silent);
        auto dispatcher = std::make_shared<TQueueDispatcher>();
        auto sync = TPwdBaseWebSync::Create(dispatcher, dropbox.Endpoints());
        sync->SetAppId(kAppId);
        std::vector<TReport> reports;
        sync->OnProgress = [&](TPwdBase* db, const std::string& text, int percent, bool&) {
            reports.push_back({db, text, percent});
        };
        // The window's turns: once the index has come some way (its progress shown, when it
        // sends any), one of them asks to stop.
        int indexTurns = 0;
        bool asked = false;
        int turnsAfterAsking = 0;
        sync->OnInlineWait = [&](bool& cancel) {
            if (asked) ++turnsAfterAsking;
            if (!dropbox.IndexStarted()) return;
            if (++indexTurns >= 2 && (c.silent || !reports.empty())) asked = cancel = true;
        };

        std::string params = "drive=dropbox\taccess_token=token";
        std::vector<std::string> list;
        EXPECT_EQ(FailureOf([&] { sync->ListRemoteDatabases(params, list); }), kCanceled);
        EXPECT_TRUE(asked);
        EXPECT_EQ(turnsAfterAsking, 0) << "stopped at the turn that asked";
        EXPECT_EQ(dropbox.Server().Connections(), 2u)
            << "the token check and the index, which a stop does not send again";
        EXPECT_LT(dropbox.Server().BytesSent(), test::TSlowIndexDropbox::kAnnounced / 64);
        // The drip's progress (which the stop waited for) comes as the wizard's connection step.
        if (!reports.empty()) {
            EXPECT_EQ(reports.back(), (TReport{nullptr, "Dropbox: Connecting...", 0}));
        }

        // Nothing holds the manager any more.
        EXPECT_NO_THROW(sync->Reset());
    }
}

// An access token that has expired is traded for a new one before the listing: a token service
// that then says nothing holds the wizard's listing as long as its own time-out, and the window
// has its turns meanwhile; a stop asked in one of them ends the listing there.
TEST(PwdBaseWebSyncTest, TheWizardsListingGivesTheWindowItsTurnsWhileATokenIsRenewed) {
    std::atomic<bool> tokenAsked{false};
    test::HostileHttpServer server([&](test::HostileConnection& connection) {
        if (connection.Request().find("/2/users/get_current_account") != std::string::npos) {
            connection.Send("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        tokenAsked = true;
        for (int i = 0; i < 8 && connection.Pause(500);) ++i;
    });
    auto dispatcher = std::make_shared<TQueueDispatcher>();
    auto sync = TPwdBaseWebSync::Create(dispatcher, DropboxAt(server.Url(), server.Url(), server.Url("/oauth2")));
    sync->SetAppId(kAppId);
    int tokenTurns = 0;
    bool asked = false;
    int turnsAfterAsking = 0;
    sync->OnInlineWait = [&](bool& cancel) {
        if (asked) ++turnsAfterAsking;
        if (tokenAsked && ++tokenTurns >= 2) asked = cancel = true;
    };

    std::string params = "drive=dropbox\taccess_token=expired\trefresh_token=refresh";
    std::vector<std::string> list;
    EXPECT_EQ(FailureOf([&] { sync->ListRemoteDatabases(params, list); }), kCanceled);
    EXPECT_TRUE(asked);
    EXPECT_EQ(turnsAfterAsking, 0) << "stopped at the turn that asked";
    EXPECT_EQ(server.Connections(), 2u) << "the token check and the renewal, which a stop does not send again";
    EXPECT_NO_THROW(sync->Reset());
}

TEST(PwdBaseWebSyncTest, DriveListNamesTheRealDrives) {
    std::vector<std::string> ids{"old"};
    std::vector<std::string> names{"old"};
    TPwdBaseWebSync::GetDriveList(ids, names);
    const TGoogleDrive google{TCloudEndpoints{}};
    const TDropBoxDrive dropbox{TCloudEndpoints{}};
    EXPECT_EQ(ids, (std::vector<std::string>{google.Id(), dropbox.Id()}));
    EXPECT_EQ(names, (std::vector<std::string>{google.DisplayName(), dropbox.DisplayName()}));
}

// --- automatic sync --------------------------------------------------------------------------

TEST(PwdBaseWebSyncTest, PendingDatabasesAreHandedOutByThePoll) {
    test::ScopedFakeClock clock;
    TRig rig;
    std::unique_ptr<TPwdBase> db = rig.NewDatabase("Pending");
    const std::string guid = GuidToString(db->Guid());
    TPwdBaseWebSync& sync = *rig.sync;
    struct TStep {
        std::uint32_t advance;
        const char* action;  // "mark", "poll" or "fail" (a run that finds no network)
        std::string handedOut;
        std::uint8_t state;
    };
    const TStep steps[] = {
        {0, "mark", "", wssIdle},      {1000, "mark", "", wssIdle},  // the same database again: still one entry
        {3000, "poll", "", wssIdle},                                 // not more than 3000 ms after the last save
        {1, "poll", guid, wssIdle},    {3001, "poll", "", wssIdle},  // nothing left
        {0, "fail", "", wssError},     {0, "mark", "", wssError},
        {3001, "poll", "", wssError},                               // a failed run holds the entries back...
        {26999, "poll", "", wssError},                              // ...for more than 30000 ms after it ended
        {3001, "poll", "", wssIdle},                                // then the manager is reset...
        {3000, "poll", "", wssIdle},   {1, "poll", guid, wssIdle},  // ...and the next passing poll hands the entry out
    };
    int i = 0;
    for (const TStep& step : steps) {
        SCOPED_TRACE(i++);
        clock.clock.Advance(step.advance);
        std::string handedOut;
        if (std::string(step.action) == "mark") {
            sync.MarkChanged(*db);
            EXPECT_EQ(sync.Pending(), std::vector<std::string>{guid});
        } else if (std::string(step.action) == "poll") {
            handedOut = sync.NextPending();
        } else {
            sync.OnCheckNetwork = [] { return false; };
            EXPECT_THROW(sync.Run(false), Exception);
            sync.OnCheckNetwork = nullptr;
        }
        EXPECT_EQ(handedOut, step.handedOut);
        EXPECT_EQ(sync.State(), step.state);
    }
    EXPECT_TRUE(sync.Pending().empty());

    // A database that may not be synced is not marked.
    db->SetSettingsText("");
    sync.MarkChanged(*db);
    EXPECT_TRUE(sync.Pending().empty());
}

// --- token cache -----------------------------------------------------------------------------

/// An OAuth2 drive without a service: connected when it holds an access token, asking for
/// saved tokens first when it has none; uploads are accepted and no file exists.
class TTokenDrive final : public TWebDriveOAuth2 {
public:
    explicit TTokenDrive(std::vector<std::string>& seen)
        : TWebDriveOAuth2(TCloudEndpoints{}, TCloudEndpoints{}.Dropbox), m_seen(seen) {}

    std::string DisplayName() const override { return "Dropbox"; }
    std::string Id() const override { return "dropbox"; }
    void Connect() override {
        if (OAuth().AccessToken().empty()) BeforeAuthorize();
        m_seen.push_back(std::string(OAuth().AccessToken().View()) + "/" + std::string(OAuth().RefreshToken().View()));
        SetConnected(!OAuth().AccessToken().empty());
    }
    bool DoUpload(const std::string&, TStream&) override {
        SetResultCode(200);
        return true;
    }
    std::int64_t DoDownload(const std::string& path, TStream&) override {
        SetResultCode(404);
        throw Exception("Not found: " + path);
    }

private:
    std::vector<std::string>& m_seen;
};

TEST(PwdBaseWebSyncTest, TokensOfAConnectedDriveServeTheNextAuthorisation) {
    TempFolder folder;
    std::vector<std::string> seen;
    auto dispatcher = std::make_shared<TQueueDispatcher>();
    auto sync = TPwdBaseWebSync::Create(dispatcher, TCloudEndpoints{},
                                        [&](std::uint8_t) { return std::make_unique<TTokenDrive>(seen); });
    sync->SetAppId(kAppId);
    std::unique_ptr<TPwdBase> db = NewDatabase(folder, "Tokens", "drive=dropbox\taccess_token=A1\trefresh_token=R1");
    const std::string guid = GuidToString(db->Guid());

    sync->AddDatabase(*db);
    sync->Run(false);
    EXPECT_EQ(sync->State(), wssFinished) << sync->Log();
    EXPECT_EQ(sync->CachedTokens(guid, "dropbox"), "access_token=A1\trefresh_token=R1");
    EXPECT_EQ(sync->CachedTokens(guid, "google"), "");
    EXPECT_EQ(sync->Log().find("A1"), std::string::npos);

    // The line has lost its tokens: the cache answers the drive's last chance before the browser.
    db->SetSettingsText("drive=dropbox");
    sync->Reset();
    sync->AddDatabase(*db);
    sync->Run(false);
    EXPECT_EQ(sync->State(), wssFinished) << sync->Log();
    EXPECT_EQ(seen, (std::vector<std::string>{"A1/R1", "A1/R1"}));

    // Only OAuth2 drives have tokens to keep.
    TMemoryDrive plain(TCloudEndpoints{}, std::make_shared<TMemoryStore>());
    sync->CacheTokens("{00000000-0000-0000-0000-000000000001}", plain);
    EXPECT_EQ(sync->CachedTokens("{00000000-0000-0000-0000-000000000001}", "dropbox"), "");
}

}  // namespace
}  // namespace qv
