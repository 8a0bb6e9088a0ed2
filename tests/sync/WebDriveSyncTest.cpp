// One sync location against an in-memory drive, through a real sync manager: the first upload,
// the check that finds nothing to do, the remote lock (stale, young, given up, left by a failed
// run), postponed merges, both merge directions with two installations whose content converges,
// the index of databases and its outside keys, a merge refused when it comes to it, and a failure
// at every request of a sync, after which nothing is left behind and the next sync completes.
// Last, the remote lock over the real drives and the services' fakes: a lock another installation
// takes between the look and the take-over, or takes over before the run ends, is not touched.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "base/Dispatcher.h"
#include "base/Files.h"
#include "base/Format.h"
#include "base/Guid.h"
#include "database/PwdBase.h"
#include "database/PwdCipherRegistry.h"
#include "database/PwdServices.h"
#include "net/synautil2.h"
#include "sync/PwdBaseWebSync.h"
#include "sync/wdDropBox.h"
#include "tests/support/FakeClock.h"
#include "tests/support/MemoryDrive.h"
#include "tests/support/SyncFixtures.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

using test::TMemoryDrive;
using test::TMemoryStore;

constexpr char kPassword[] = "sync test";
// One cipher keeps the many saves of these tests fast.
const std::string kOneCipher("\x09", 1);
constexpr char kAppA[] = "{AAAAAAAA-0000-4000-8000-000000000001}";
constexpr char kAppB[] = "{BBBBBBBB-0000-4000-8000-000000000002}";
constexpr TDateTime kMinute = 1.0 / 1440;
constexpr char kLockRefused[] =
    "Error synchronizing with Dropbox.\n"
    "Unable to lock remote database '[Dropbox].Vault' for exclusive access.\n"
    "The database synchronization from other location is in progress. Please retry later.";

/// A clock on which a sleep moves both the tick and the date, as real time would; usable from
/// the sync thread.
std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(dir);
    }
    return names;
}

std::string ReadFile(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Title(TPwdBase& db, const TGuid& record) {
    TPwdItem* item = db.FindFolder(record, true);
    if (item == nullptr || item->IsFolder()) return "(missing)";
    return std::string(static_cast<TPwdPassword*>(item)->GetFields()->FindByName("Title")->GetText().View());
}

/// The sync line of db as its pairs.
std::vector<std::string> SyncPairs(TPwdBase& db) {
    const int line = FindSyncLine(db.Settings(), "dropbox");
    return line < 0 ? std::vector<std::string>{} : SplitSyncLine(db.Settings()[static_cast<std::size_t>(line)]);
}

/// A private folder for the databases and a private temporary folder (TMPDIR) for the sync's
/// copies; a clock; one drive store; one manager on this (the UI) thread.
class WebDriveSyncTest : public ::testing::Test {
protected:
    WebDriveSyncTest() {
        RegisterStandardCiphers();
        m_previousClock = SetClock(&clock);

        dispatcher = std::make_shared<TQueueDispatcher>();
        sync = NewManager(kAppA);
        sync->OnProgress = [this](TPwdBase*, const std::string& text, int percent, bool&) {
            progress.emplace_back(text, percent);
            if (onProgress) onProgress(text);
        };
    }
    ~WebDriveSyncTest() override {
        sync.reset();
        SetClock(m_previousClock);
        PwdAppId.clear();
    }

    /// A manager of its own over the same drive store: another program, of another installation
    /// or (with this one's id) of this installation.
    std::shared_ptr<TPwdBaseWebSync> NewManager(const char* app) {
        // The store is looked up when a drive is made, so a test may start over with a new one.
        auto manager = TPwdBaseWebSync::Create(dispatcher, TCloudEndpoints{}, [this](std::uint8_t kind) {
            return std::make_unique<TMemoryDrive>(TCloudEndpoints{}, store, kind == 2 ? "google" : "dropbox",
                                                  kind == 2 ? "Google Drive" : "Dropbox");
        });
        manager->SetAppName("Quorvane");
        manager->SetAppId(app);
        return manager;
    }

    /// A new database with one record and the Dropbox line, saved to name and opened again as
    /// the program opens it.
    std::unique_ptr<TPwdBase> NewDatabase(const std::string& name, bool shared = false) {
        auto db = std::make_unique<TPwdBase>();
        db->SetPassword(kPassword);
        db->SetCipherList(kOneCipher);
        db->SetName("Vault");
        db->SetShared(shared);
        db->SetSettingsText("drive=dropbox");
        first = test::AddRecord(*db, {{"Title", "Mail"}})->Guid();
        second = test::AddRecord(*db, {{"Title", "Bank"}})->Guid();
        db->SaveToFile(folder + "/" + name, true);
        return Open(folder + "/" + name);
    }
    static std::unique_ptr<TPwdBase> Open(const std::string& fileName) {
        auto db = std::make_unique<TPwdBase>();
        db->SetFileName(fileName);
        db->OpenWithPassword(kPassword);
        return db;
    }
    /// The remote copy as a second installation downloads it, opened from name.
    std::unique_ptr<TPwdBase> SecondInstallation(const std::string& name) {
        test::WriteFileBytes(folder + "/" + name, store->Get(RemoteName()));
        return Open(folder + "/" + name);
    }
    /// Saves db as the program does after a sync (a shared database under its lock).
    static void Save(TPwdBase& db) {
        const bool locked = !db.Shared() || db.Lock(1);
        ASSERT_TRUE(locked);
        db.Save();
        if (db.Shared()) db.Unlock();
    }
    void Edit(TPwdBase& db, const TGuid& record, const char* title) {
        clock.Advance(1.0 / 86400);  // each change gets its own time
        auto* item = static_cast<TPwdPassword*>(db.FindFolder(record, true));
        item->Edit();
        item->GetFields()->FindByName("Title")->SetText(title);
        item->Post();
    }

    /// Makes app the installation that syncs next; db's master state is worked out afresh.
    void ActAs(const char* app, TPwdBase& db) {
        sync->SetAppId(app);
        db.SetMasterAppState(0);
    }

    /// One run of db inline or on the sync thread; "" on success, else the error.
    std::string RunSync(TPwdBase& db, bool threaded = false) {
        sync->Reset();
        sync->AddDatabase(db);
        if (threaded) {
            sync->Run(true);
            dispatcher->ServeUntil([&] { return !sync->ThreadRunning(); });
            return sync->State() == wssError ? sync->Log() : std::string();
        }
        try {
            sync->Run(false);
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }
    /// One run of db by another manager (another program); "" on success, else the error.
    std::string RunSyncWith(std::shared_ptr<TPwdBaseWebSync> manager, TPwdBase& db, bool threaded = false) {
        std::swap(sync, manager);
        // The database unit's id is process-wide: the manager that runs sets it.
        sync->SetAppId(sync->AppId());
        std::string result = RunSync(db, threaded);
        std::swap(sync, manager);
        sync->SetAppId(sync->AppId());
        return result;
    }
    /// The next upload of the remote lock takes effect, but its answer is lost.
    void LoseNextLockAnswer() {
        auto armed = std::make_shared<bool>(true);
        store->AfterRequest = [this, armed](const std::string& request) {
            if (!*armed || request != "upload " + LockName()) return;
            *armed = false;
            throw Exception("answer lost");
        };
    }
    /// The first upload of a new database "local.db", saved afterwards.
    std::unique_ptr<TPwdBase> Uploaded(bool shared = false) {
        auto db = NewDatabase("local.db", shared);
        guid = GuidToString(db->Guid());
        EXPECT_EQ(RunSync(*db), "");
        Save(*db);
        store->ClearLog();
        progress.clear();
        return db;
    }

    std::string RemoteName() const { return guid.substr(1, guid.size() - 2) + ".db"; }
    std::string LockName() const { return RemoteName() + ".lock"; }
    std::string Revision(const std::string& name) {
        return store->Files.count(name) != 0 ? store->Files[name].Revision : std::string();
    }
    /// How many logged requests are exactly request.
    int Requests(const std::string& request) {
        const std::vector<std::string> log = store->RequestLog();
        return static_cast<int>(std::count(log.begin(), log.end(), request));
    }
    int Reports(const std::string& text, int percent) const {
        int count = 0;
        for (const auto& [t, p] : progress) count += t == text && p == percent ? 1 : 0;
        return count;
    }
    /// request with the remote database's name written as "DB.db".
    std::string Generic(std::string request) const {
        const std::size_t at = request.find(RemoteName());
        if (at != std::string::npos) request.replace(at, RemoteName().size(), "DB.db");
        return request;
    }
    std::vector<std::string> SyncCopiesLeft() const {
        std::vector<std::string> left;
        for (const std::string& name : FilesIn(tempDir))
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".sync") == 0) left.push_back(name);
        return left;
    }

    test::ThreadedFakeClock clock;
    test::TempFolder temp{"qvwdsync"};
    std::string folder = temp.path;
    std::string tempDir = folder + "/tmp";
    test::ScopedTmpDir tmpDirScope{tempDir};
    std::shared_ptr<TMemoryStore> store = std::make_shared<TMemoryStore>();
    std::shared_ptr<TQueueDispatcher> dispatcher;
    std::shared_ptr<TPwdBaseWebSync> sync;
    std::vector<std::pair<std::string, int>> progress;
    std::function<void(const std::string& text)> onProgress;
    std::string guid;
    TGuid first{};
    TGuid second{};

private:
    TClock* m_previousClock = nullptr;
};

class WebDriveSyncRunTest : public WebDriveSyncTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WebDriveSyncRunTest, FirstUploadMakesThisInstallationTheMaster) {
    auto db = NewDatabase("local.db");
    guid = GuidToString(db->Guid());
    ASSERT_EQ(RunSync(*db, GetParam()), "");

    EXPECT_EQ(store->RequestLog(),
              (std::vector<std::string>{"connect", "upload " + LockName(), "download " + RemoteName(),
                                        "upload " + RemoteName(), "download databases.ini", "upload databases.ini",
                                        "info " + LockName(), "download " + LockName(), "delete " + LockName()}));
    EXPECT_EQ(db->GetSetting("MasterAppId"), kAppA);
    // The index line, and nothing in front of it (no byte-order mark).
    EXPECT_EQ(store->Get("databases.ini"), guid + "=Vault\n");

    // The uploaded copy is the database as saved for the first upload.
    test::WriteFileBytes(folder + "/check.db", store->Get(RemoteName()));
    auto remote = Open(folder + "/check.db");
    EXPECT_TRUE(SameGuid(remote->Guid(), db->Guid()));
    EXPECT_EQ(remote->GetSetting("MasterAppId"), kAppA);
    EXPECT_EQ(Title(*remote, first), "Mail");

    // The line carries the revisions; the save that follows brings the counter to local_rev.
    const std::vector<std::string> pairs = SyncPairs(*db);
    EXPECT_EQ(SyncLineValue(pairs, "drive"), "dropbox");
    EXPECT_EQ(SyncLineValue(pairs, "remote_rev"), Revision(RemoteName()));
    EXPECT_TRUE(db->Modified());
    Save(*db);
    EXPECT_EQ(SyncLineValue(pairs, "local_rev"), std::to_string(db->SaveCounter()));

    EXPECT_EQ(sync->Log(), "Database 'Vault' has been synchronized with Dropbox successfully.");
    EXPECT_TRUE(SyncCopiesLeft().empty());
    EXPECT_FALSE(FileExists(db->FileName() + ".lock"));
    EXPECT_EQ(Reports("Dropbox: Uploading database...", 97), 1);
}

TEST_P(WebDriveSyncRunTest, EditsOnBothSidesConvergeThroughBothMergeDirections) {
    const bool threaded = GetParam();
    auto a = Uploaded();
    auto b = SecondInstallation("second.db");

    Edit(*a, first, "Mail edited by A");
    Save(*a);
    ActAs(kAppB, *b);
    Edit(*b, second, "Bank edited by B");
    Save(*b);

    // B is not the master: its change goes into the remote copy, which B then reloads.
    ASSERT_EQ(RunSync(*b, threaded), "");
    EXPECT_NE(sync->Log().find("Uploaded changes:\n  "), std::string::npos) << sync->Log();
    EXPECT_EQ(Requests("upload " + RemoteName()), 1);
    Save(*b);

    // A is the master: B's change comes in, and the result goes up.
    ActAs(kAppA, *a);
    ASSERT_EQ(RunSync(*a, threaded), "");
    EXPECT_NE(sync->Log().find("Downloaded changes:\n  "), std::string::npos) << sync->Log();
    Save(*a);

    ActAs(kAppB, *b);
    ASSERT_EQ(RunSync(*b, threaded), "");
    Save(*b);

    for (TPwdBase* db : {a.get(), b.get()}) {
        EXPECT_EQ(Title(*db, first), "Mail edited by A");
        EXPECT_EQ(Title(*db, second), "Bank edited by B");
    }
    test::WriteFileBytes(folder + "/check.db", store->Get(RemoteName()));
    auto remote = Open(folder + "/check.db");
    EXPECT_EQ(Title(*remote, first), "Mail edited by A");
    EXPECT_EQ(Title(*remote, second), "Bank edited by B");
    EXPECT_EQ(remote->GetSetting("MasterAppId"), kAppA);
    EXPECT_TRUE(SyncCopiesLeft().empty());
}

TEST_P(WebDriveSyncRunTest, YoungRemoteLockIsPolledAndGivenUpAfterTwoMinutes) {
    auto db = Uploaded();
    Edit(*db, first, "changed");
    Save(*db);
    const std::vector<std::string> line = SyncPairs(*db);
    store->Put(LockName(), "other installation", TMemoryStore::NowUtc() - kMinute);
    clock.ClearSleeps();

    EXPECT_EQ(RunSync(*db, GetParam()),
              "Error synchronizing with Dropbox.\n"
              "Unable to lock remote database '[Dropbox].Vault' for exclusive access.\n"
              "The database synchronization from other location is in progress. Please retry later.");
    // Every five seconds from the start until more than two minutes have passed.
    EXPECT_EQ(clock.Sleeps(), std::vector<std::uint32_t>(25, 5000));
    EXPECT_EQ(store->Get(LockName()), "other installation");
    EXPECT_EQ(store->Count("download"), 0);
    EXPECT_EQ(SyncPairs(*db), line);
}

// A run that fails while its lock stays on the drive: the same program takes the lock over at
// once; another installation, and another program of this one, wait for it as for any lock.
TEST_P(WebDriveSyncRunTest, LockLeftByAFailedRunIsTakenOverOnlyByTheProgramThatLeftIt) {
    const bool threaded = GetParam();
    auto a = Uploaded();
    const struct {
        const char* fault;
        std::function<void()> arm;
    } faults[] = {
        {"the lock's upload takes effect but its answer is lost", [&] { LoseNextLockAnswer(); }},
        {"neither deletion of the lock goes through",
         [&] {
             store->BeforeRequest = [this](const std::string& request) {
                 if (request == "delete " + LockName()) throw Exception("no answer");
             };
         }},
    };
    int n = 0;
    for (const auto& f : faults) {
        SCOPED_TRACE(f.fault);
        const std::string title = "changed " + std::to_string(n++);
        Edit(*a, first, title.c_str());
        Save(*a);
        f.arm();
        EXPECT_NE(RunSync(*a, threaded), "");
        store->BeforeRequest = nullptr;
        store->AfterRequest = nullptr;
        ASSERT_TRUE(store->Has(LockName()));
        const std::string lock = store->Get(LockName());

        for (const char* app : {kAppB, kAppA}) {
            SCOPED_TRACE(std::string("another program as ") + app);
            clock.ClearSleeps();
            EXPECT_EQ(RunSyncWith(NewManager(app), *a, threaded), kLockRefused);
            EXPECT_EQ(clock.Sleeps(), std::vector<std::uint32_t>(25, 5000));
            EXPECT_EQ(store->Get(LockName()), lock);
        }

        ActAs(kAppA, *a);
        clock.ClearSleeps();
        ASSERT_EQ(RunSync(*a, threaded), "");
        EXPECT_TRUE(clock.Sleeps().empty());
        EXPECT_FALSE(store->Has(LockName()));
        Save(*a);
        test::WriteFileBytes(folder + "/check.db", store->Get(RemoteName()));
        EXPECT_EQ(Title(*Open(folder + "/check.db"), first), title);
    }
}

INSTANTIATE_TEST_SUITE_P(InlineAndThreaded, WebDriveSyncRunTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "Threaded" : "Inline";
                         });

TEST_F(WebDriveSyncTest, NothingChangedNeedsNoLockAndNoTransfer) {
    auto db = Uploaded();
    const std::vector<std::string> settings = db->Settings();

    ASSERT_EQ(RunSync(*db), "");
    EXPECT_EQ(store->RequestLog(), (std::vector<std::string>{"connect", "info " + RemoteName()}));
    EXPECT_EQ(db->Settings(), settings);
    EXPECT_FALSE(db->Modified());
    EXPECT_EQ(sync->Log(), "Database 'Vault' has been synchronized with Dropbox successfully.");
}

TEST_F(WebDriveSyncTest, StaleRemoteLockIsTakenAtOnce) {
    auto db = Uploaded();
    Edit(*db, first, "changed");
    Save(*db);
    store->Put(LockName(), "abandoned", TMemoryStore::NowUtc() - 10 * kMinute);
    clock.ClearSleeps();

    ASSERT_EQ(RunSync(*db), "");
    EXPECT_TRUE(clock.Sleeps().empty());
    EXPECT_EQ(Requests("upload " + LockName()), 2);  // refused, then overwritten
    EXPECT_FALSE(store->Has(LockName()));
    EXPECT_EQ(Requests("upload " + RemoteName()), 1);
}

TEST_F(WebDriveSyncTest, LockHoldsAFreshTokenAndThisInstallationsId) {
    auto db = Uploaded();
    std::vector<std::string> locks;
    store->BeforeRequest = [&](const std::string& request) {
        if (request == "download " + RemoteName()) locks.push_back(store->Get(LockName()));
    };
    for (const char* title : {"one", "two"}) {
        Edit(*db, first, title);
        Save(*db);
        ASSERT_EQ(RunSync(*db), "");
        Save(*db);
    }
    ASSERT_EQ(locks.size(), 2u);
    // The run token first, 16 bytes as an older installation's whole lock, then the id.
    for (const std::string& lock : locks) EXPECT_EQ(lock.substr(16), std::string("app=") + kAppA + "\n");
    EXPECT_EQ(locks[0].size(), 16 + 4 + std::string(kAppA).size() + 1);
    EXPECT_NE(locks[0].substr(0, 16), locks[1].substr(0, 16));
}

// After a failed run left its lock, a lock of any other owner or shape found in its place is
// waited for; the left lock itself is still taken over afterwards.
TEST_F(WebDriveSyncTest, OnlyTheLockThisProgramLeftIsTakenOver) {
    auto db = Uploaded();
    Edit(*db, first, "changed");
    Save(*db);
    LoseNextLockAnswer();
    ASSERT_NE(RunSync(*db), "");
    store->AfterRequest = nullptr;
    const std::string left = store->Get(LockName());
    ASSERT_GT(left.size(), 16u);
    const std::string token = left.substr(0, 16);

    const struct {
        const char* name;
        std::string content;
    } locks[] = {
        {"16 random bytes, as older installations write", GuidToBytes(NewGuid())},
        {"this installation with a token this program did not write", GuidToBytes(NewGuid()) + left.substr(16)},
        {"another installation with this program's token", token + "app=" + kAppB + "\n"},
        {"cut short", left.substr(0, left.size() - 1)},
        {"empty", ""},
    };
    for (const auto& lock : locks) {
        SCOPED_TRACE(lock.name);
        store->Put(LockName(), lock.content);
        clock.ClearSleeps();
        EXPECT_EQ(RunSync(*db), kLockRefused);
        EXPECT_EQ(clock.Sleeps().size(), 25u);
        EXPECT_EQ(store->Get(LockName()), lock.content);
    }

    store->Put(LockName(), left);
    clock.ClearSleeps();
    ASSERT_EQ(RunSync(*db), "");
    EXPECT_TRUE(clock.Sleeps().empty());
    EXPECT_FALSE(store->Has(LockName()));
}

// A read of the lock a failed run left that fails is no answer: the lock is read again at the
// next poll and taken over then.
TEST_F(WebDriveSyncTest, LeftLockWhoseReadFailsIsReadAgainAtTheNextPoll) {
    auto db = Uploaded();
    Edit(*db, first, "changed");
    Save(*db);
    LoseNextLockAnswer();
    ASSERT_NE(RunSync(*db), "");
    store->AfterRequest = nullptr;
    int reads = 0;
    store->BeforeRequest = [&](const std::string& request) {
        if (request == "download " + LockName() && ++reads == 1) throw Exception("no answer");
    };
    clock.ClearSleeps();

    ASSERT_EQ(RunSync(*db), "");
    EXPECT_EQ(clock.Sleeps(), std::vector<std::uint32_t>{5000});
    EXPECT_FALSE(store->Has(LockName()));
}

// Between the look that finds the lock free to take over and the take-over itself, another
// installation takes the lock: its lock stays and is waited for like any young lock.
TEST_F(WebDriveSyncTest, LockTakenMeanwhileIsNotOverwrittenByATakeOver) {
    auto db = Uploaded();
    const std::string others = GuidToBytes(NewGuid()) + "app=" + kAppB + "\n";
    const struct {
        const char* lock;
        std::function<void()> leave;
    } cases[] = {
        {"stale", [&] { store->Put(LockName(), "abandoned", TMemoryStore::NowUtc() - 10 * kMinute); }},
        {"left by a failed run of this program",
         [&] {
             LoseNextLockAnswer();
             EXPECT_NE(RunSync(*db), "");
             store->AfterRequest = nullptr;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lock);
        Edit(*db, first, c.lock);
        Save(*db);
        c.leave();
        // The first upload of the lock is refused; the second is the take-over.
        int uploads = 0;
        store->BeforeRequest = [&](const std::string& request) {
            if (request == "upload " + LockName() && ++uploads == 2) store->Put(LockName(), others);
        };

        EXPECT_EQ(RunSync(*db), kLockRefused);
        EXPECT_EQ(uploads, 2);
        EXPECT_EQ(store->Get(LockName()), others);
        store->BeforeRequest = nullptr;
        store->Files.erase(LockName());
    }
}

// A run that outlasts the stale time may find at its end that another installation has taken its
// lock over: that lock stays, also when it is taken right before the deletion.
TEST_F(WebDriveSyncTest, UnlockRemovesOnlyThisRunsLock) {
    auto db = Uploaded();
    const std::string others = GuidToBytes(NewGuid()) + "app=" + kAppB + "\n";
    const struct {
        const char* what;
        const char* at;  // the request, the database's file written "DB.db"
        bool taken;      // false: the lock is removed instead
    } cases[] = {
        {"taken over during the upload", "upload DB.db", true},
        {"taken over right before the deletion", "delete DB.db.lock", true},
        {"removed during the upload", "upload DB.db", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Edit(*db, first, c.what);
        Save(*db);
        bool done = false;
        store->BeforeRequest = [&](const std::string& request) {
            if (done || Generic(request) != c.at) return;
            done = true;
            if (c.taken)
                store->Put(LockName(), others);
            else
                store->Files.erase(LockName());
        };

        ASSERT_EQ(RunSync(*db), "");
        EXPECT_TRUE(done);
        EXPECT_EQ(store->Has(LockName()), c.taken);
        if (c.taken) {
            EXPECT_EQ(store->Get(LockName()), others);
        }
        store->BeforeRequest = nullptr;
        store->Files.erase(LockName());
        Save(*db);
    }
}

TEST_F(WebDriveSyncTest, RefusedMergeIsRetriedEveryTwoSeconds) {
    auto db = Uploaded();
    Edit(*db, first, "changed");
    Save(*db);
    int asked = 0;
    int ended = 0;
    sync->OnBeforeMerge = [&](TPwdBase& merged, bool& allow) {
        EXPECT_EQ(&merged, db.get());
        allow = ++asked > 3;
    };
    sync->OnAfterMerge = [&](TPwdBase&) { ++ended; };
    clock.ClearSleeps();

    ASSERT_EQ(RunSync(*db), "");
    EXPECT_EQ(asked, 4);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(clock.Sleeps(), (std::vector<std::uint32_t>{2000, 2000, 2000}));
    EXPECT_EQ(Reports("Dropbox: Synchronizing database...", 50), 4);
    EXPECT_EQ(Requests("upload " + RemoteName()), 1);
}

// The user saves while a threaded sync runs, at each step of it: the change reaches the remote
// copy by the next sync at the latest (the database stays due until then), and afterwards a
// sync finds nothing more to send.
TEST_F(WebDriveSyncTest, SaveDuringAThreadedSyncReachesTheRemoteCopyByTheNextSync) {
    struct TCase {
        const char* at;  // the request (the database's file written "DB.db"), or "merge"
        bool remoteCopy;
        bool changedBefore;  // a saved change of the user's makes the run transfer
        bool saved = true;   // false: the change waits for the save that follows the sync
    };
    const TCase cases[] = {
        {"connect", true, false},
        {"info DB.db", true, false},
        {"upload DB.db.lock", true, true},
        {"download DB.db", true, true},
        {"merge", true, true},
        {"upload DB.db", true, true},
        {"download databases.ini", true, true},
        {"delete DB.db.lock", true, true},
        {"download DB.db", false, false},
        {"upload DB.db", false, false},
        {"merge", true, true, false},
        {"upload DB.db", true, true, false},
        {"delete DB.db.lock", true, true, false},
        {"upload DB.db", false, false, false},
    };
    constexpr char kSavedDuring[] = "Mail changed during the sync";
    // As the program does: a database the sync left modified is saved, and a save marks it.
    sync->OnAfterSync = [this](TPwdBase& db) {
        if (!db.Modified()) return;
        Save(db);
        sync->MarkChanged(db);
    };
    int n = 0;
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.at) + (c.remoteCopy ? "" : " (first upload)") + (c.saved ? "" : " (not saved)"));
        store = std::make_shared<TMemoryStore>();
        auto db = NewDatabase("during" + std::to_string(n++) + ".db");
        guid = GuidToString(db->Guid());
        if (c.remoteCopy) {
            ASSERT_EQ(RunSync(*db), "");
        } else {
            Save(*db);
        }
        if (c.changedBefore) {
            Edit(*db, second, "Bank changed");
            Save(*db);
            sync->MarkChanged(*db);
        }
        const auto saveNow = [&] {
            Edit(*db, first, kSavedDuring);
            if (!c.saved) return;
            Save(*db);
            sync->MarkChanged(*db);
        };
        std::atomic<bool> saved{false};
        store->BeforeRequest = [&](const std::string& request) {
            if (Generic(request) == c.at && !saved.exchange(true)) dispatcher->RunInUIThread(saveNow);
        };
        sync->OnBeforeMerge = [&](TPwdBase&, bool& allow) {
            if (std::string(c.at) != "merge" || saved.exchange(true)) return;
            saveNow();
            allow = false;
        };
        const auto remoteTitle = [&] {
            test::WriteFileBytes(folder + "/check.db", store->Get(RemoteName()));
            return Title(*Open(folder + "/check.db"), first);
        };

        ASSERT_EQ(RunSync(*db, true), "");
        ASSERT_TRUE(saved);
        if (remoteTitle() != kSavedDuring) {
            EXPECT_EQ(sync->Pending(), std::vector<std::string>{guid}) << "the change is not due for a sync";
        }
        ASSERT_EQ(RunSync(*db, true), "");
        EXPECT_EQ(remoteTitle(), kSavedDuring);
        EXPECT_EQ(sync->Pending(), std::vector<std::string>{});

        store->ClearLog();
        ASSERT_EQ(RunSync(*db, true), "");
        EXPECT_EQ(store->RequestLog(), (std::vector<std::string>{"connect", "info " + RemoteName()}));
    }
}

TEST_F(WebDriveSyncTest, UploadDirectionWithoutLocalChangesOnlyReloads) {
    auto a = Uploaded();
    auto b = SecondInstallation("second.db");
    Edit(*a, first, "from A");
    Save(*a);
    ASSERT_EQ(RunSync(*a), "");
    Save(*a);
    store->ClearLog();

    ActAs(kAppB, *b);
    ASSERT_EQ(RunSync(*b), "");
    EXPECT_EQ(Requests("download " + RemoteName()), 1);
    EXPECT_EQ(Requests("upload " + RemoteName()), 0);
    EXPECT_EQ(Requests("upload databases.ini"), 0);
    EXPECT_EQ(Title(*b, first), "from A");
    EXPECT_TRUE(b->Modified());
    EXPECT_EQ(SyncLineValue(SyncPairs(*b), "remote_rev"), Revision(RemoteName()));
}

TEST_F(WebDriveSyncTest, MatchingIndexIsReadButNotWritten) {
    auto db = Uploaded();
    Edit(*db, first, "changed");
    Save(*db);

    ASSERT_EQ(RunSync(*db), "");
    EXPECT_EQ(Requests("upload " + RemoteName()), 1);
    EXPECT_EQ(Requests("download databases.ini"), 1);
    EXPECT_EQ(Requests("upload databases.ini"), 0);
}

TEST_F(WebDriveSyncTest, IndexKeepsOnlyDatabaseGuidKeys) {
    const std::string other = "{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}=Other";
    const std::string lower = "{0a1b2c3d-4e5f-6789-abcd-ef0123456780}=Lower";
    store->Put("databases.ini", "\xEF\xBB\xBF" + other + "\n../../home/user/.bashrc=x\n{not-a-guid}=y\n\n" + lower +
                                    "\nplain line\n");
    auto db = NewDatabase("local.db");
    guid = GuidToString(db->Guid());

    ASSERT_EQ(RunSync(*db), "");
    EXPECT_EQ(store->Get("databases.ini"), other + "\n" + lower + "\n" + guid + "=Vault\n");

    // A renamed database rewrites its own line where it stands.
    Save(*db);
    db->SetName("Safe");
    Save(*db);
    ASSERT_EQ(RunSync(*db), "");
    EXPECT_EQ(store->Get("databases.ini"), other + "\n" + lower + "\n" + guid + "=Safe\n");
}

TEST_F(WebDriveSyncTest, DatabaseThatCannotSyncWhenTheMergeComesFailsTheRun) {
    auto db = Uploaded();
    Edit(*db, first, "changed");
    Save(*db);
    const std::vector<std::string> line = SyncPairs(*db);
    const std::string remoteRevision = Revision(RemoteName());
    onProgress = [&](const std::string& text) {
        if (text == "Dropbox: Synchronizing database...") db->SetSyncAllowed(false);
    };

    EXPECT_EQ(RunSync(*db), "Error synchronizing with Dropbox.\n" + Format(res::pwdbasewebsync::sCantMergeNow, "Vault"));
    EXPECT_EQ(Requests("upload " + RemoteName()), 0);
    EXPECT_EQ(Revision(RemoteName()), remoteRevision);
    EXPECT_FALSE(store->Has(LockName()));
    EXPECT_EQ(SyncPairs(*db), line);
    EXPECT_TRUE(SyncCopiesLeft().empty());
}

TEST_F(WebDriveSyncTest, DownloadedCopyOfAnotherDatabaseIsRefused) {
    auto db = Uploaded();
    const TGuid mine = first;
    auto stranger = NewDatabase("stranger.db");
    store->Put(RemoteName(), ReadFile(stranger->FileName()));
    Edit(*db, mine, "changed");
    Save(*db);

    EXPECT_EQ(RunSync(*db), "Error synchronizing with Dropbox.\nInvalid ID of remote database \"" + RemoteName() + "\".");
    EXPECT_EQ(Title(*db, mine), "changed");
    EXPECT_EQ(Requests("upload " + RemoteName()), 0);
    EXPECT_FALSE(store->Has(LockName()));
}

TEST_F(WebDriveSyncTest, TransferProgressRoundsHalvesToEvenWithinTheBand) {
    auto db = Uploaded();
    Edit(*db, first, "changed");
    Save(*db);
    std::vector<int> percents;
    store->BeforeRequest = [&](const std::string& request) {
        if (request != "download " + RemoteName()) return;
        TWebDrive& drive = *sync->CurrentDrive();
        const std::size_t before = progress.size();
        // The download's band is 15 to 50: 35 x done / total on top of 15.
        for (const auto& [done, total] :
             std::vector<std::pair<int, int>>{{1, 2}, {3, 14}, {1, 70}, {1, 14}, {0, 0}, {5, 5}})
            drive.OnProgress(drive, RemoteName(), done, total);
        for (std::size_t i = before; i < progress.size(); ++i) percents.push_back(progress[i].second);
    };

    ASSERT_EQ(RunSync(*db), "");
    // The band's shares 17.5, 7.5, 0.5 and 2.5 go to their even neighbours; a total of 0 (a
    // size nobody announced) reports the band's start, which still lets a cancel through.
    EXPECT_EQ(percents, (std::vector<int>{33, 23, 15, 17, 15, 50}));
}

/// A failure at request n of a sync, for every n until the sync completes; each scenario starts
/// afresh. After each failure: the remote lock is gone (a failed deletion is tried again), no
/// copy is left in the temporary folder, the drive is as before, the revisions are unchanged, the
/// local lock file is released; then the same location completes.
TEST_F(WebDriveSyncTest, FailureAtEveryRequestLeavesNothingBehind) {
    enum class Scenario { FirstUpload, MasterMergesSharedDatabase, SecondInstallationUploads };
    const Scenario scenarios[] = {Scenario::FirstUpload, Scenario::MasterMergesSharedDatabase,
                                  Scenario::SecondInstallationUploads};
    for (const Scenario scenario : scenarios) {
        std::vector<std::string> failed;
        for (int n = 0;; ++n) {
            ASSERT_LE(n, 20) << "the sync never completed";
            SCOPED_TRACE("scenario " + std::to_string(static_cast<int>(scenario)) + ", request " + std::to_string(n));
            store = std::make_shared<TMemoryStore>();
            std::unique_ptr<TPwdBase> master;
            std::unique_ptr<TPwdBase> db;
            if (scenario == Scenario::FirstUpload) {
                db = NewDatabase("local.db");
                guid = GuidToString(db->Guid());
            } else {
                master = Uploaded(scenario == Scenario::MasterMergesSharedDatabase);
                if (scenario == Scenario::MasterMergesSharedDatabase) {
                    db = std::move(master);
                    Edit(*db, first, "changed");
                    Save(*db);
                } else {
                    db = SecondInstallation("second.db");
                    ActAs(kAppB, *db);
                    Edit(*db, second, "changed by B");
                    Save(*db);
                }
            }
            const std::string line = db->Settings()[static_cast<std::size_t>(FindSyncLine(db->Settings(), "dropbox"))];
            TWebDriveSync location(*sync, line);
            location.Database = db.get();
            TWebDrive& drive = *location.GetDrive();
            drive.Connect();
            const std::string remoteRev = location.RemoteRev;
            const std::int32_t localRev = location.LocalRev;

            int count = 0;
            std::string failing;
            store->BeforeRequest = [&](const std::string& request) {
                if (count++ == n) {
                    failing = Generic(request);
                    throw Exception("injected failure");
                }
            };
            bool completed = false;
            try {
                location.Synchronize();
                completed = true;
            } catch (const std::exception& e) {
                EXPECT_EQ(std::string(e.what()), "injected failure");
            }
            store->BeforeRequest = nullptr;
            if (completed && !failing.empty()) {
                // Only the removal of the lock (its reading back and its deletion) is tried
                // again, and then the lock goes.
                EXPECT_TRUE(failing == "info DB.db.lock" || failing == "download DB.db.lock" ||
                            failing == "delete DB.db.lock")
                    << failing;
                EXPECT_FALSE(store->Has(LockName()));
                EXPECT_EQ(location.RemoteRev, Revision(RemoteName()));
                failed.push_back(failing);
                continue;
            }
            if (completed) {
                // Every request of the sync has failed once, the deletion of the lock included.
                EXPECT_EQ(failed.size(), static_cast<std::size_t>(n));
                EXPECT_NE(std::find(failed.begin(), failed.end(), "delete DB.db.lock"), failed.end());
                EXPECT_NE(std::find(failed.begin(), failed.end(), "upload DB.db"), failed.end());
                break;
            }
            failed.push_back(failing);

            EXPECT_FALSE(store->Has(LockName()));
            EXPECT_TRUE(SyncCopiesLeft().empty());
            EXPECT_TRUE(drive.Overwrite);
            EXPECT_FALSE(drive.OnProgress);
            EXPECT_EQ(location.RemoteRev, remoteRev);
            EXPECT_EQ(location.LocalRev, localRev);
            EXPECT_FALSE(db->IsLocked());
            EXPECT_FALSE(FileExists(db->FileName() + ".lock"));

            EXPECT_NO_THROW(location.Synchronize());
            EXPECT_EQ(location.RemoteRev, Revision(RemoteName()));
            EXPECT_FALSE(store->Has(LockName()));
            EXPECT_TRUE(SyncCopiesLeft().empty());
        }
    }
}

TEST_F(WebDriveSyncTest, LocationLineIsReadAndWrittenBackInPlace) {
    const struct {
        const char* line;
        std::uint8_t kind;
        const char* remoteRev;
        std::int32_t localRev;
    } cases[] = {
        {"drive=dropbox\tremote_rev=r7\tlocal_rev=12", wdkDropBox, "r7", 12},
        {"local_rev=x5 drive=Google", wdkGoogle, "", 0},
        {"drive=onedrive\tlocal_rev=-3", wdkNone, "", -3},
        {"", wdkNone, "", 0},
    };
    for (const auto& c : cases) {
        TWebDriveSync location(*sync, c.line);
        EXPECT_EQ(location.Kind(), c.kind) << c.line;
        EXPECT_EQ(location.RemoteRev, c.remoteRev) << c.line;
        EXPECT_EQ(location.LocalRev, c.localRev) << c.line;
    }

    // The real drives take their tokens from the line and give the new ones back; pairs keep
    // their places, and the missing ones are appended.
    auto real = TPwdBaseWebSync::Create(dispatcher, TCloudEndpoints{});
    TWebDriveSync location(*real, "\"x=a b\"\trefresh_token=old drive=dropbox");
    auto* drive = dynamic_cast<TDropBoxDrive*>(location.GetDrive());
    ASSERT_NE(drive, nullptr);
    EXPECT_EQ(drive->OAuth().RefreshToken().View(), "old");
    drive->OAuth().SetAccessToken("new access");
    drive->OAuth().SetRefreshToken("new\nrefresh");  // a line break never reaches the settings
    location.RemoteRev = "r9";
    location.LocalRev = 4;
    EXPECT_EQ(location.SaveParams(),
              "\"x=a b\"\trefresh_token=old\tdrive=dropbox\t\"access_token=new access\"\tremote_rev=r9\tlocal_rev=4");
    location.SetKind(wdkGoogle);
    EXPECT_EQ(location.DriveName(), "Google Drive");
    EXPECT_EQ(location.StatusPrefix(), "Google Drive: ");
}

TEST_F(WebDriveSyncTest, CachedTokensReachTheDriveBeforeAnAuthorisation) {
    auto real = TPwdBaseWebSync::Create(dispatcher, TCloudEndpoints{});
    auto db = NewDatabase("local.db");
    TWebDriveSync donor(*real, "drive=google\taccess_token=a1\trefresh_token=r1");
    real->CacheTokens(GuidToString(db->Guid()), *donor.GetDrive());

    TWebDriveSync location(*real, "drive=google");
    TWebDrive& drive = *location.GetDrive();
    EXPECT_FALSE(location.LoadCachedTokens(drive));  // no database: nothing to look up
    location.Database = db.get();
    ASSERT_TRUE(location.LoadCachedTokens(drive));
    auto& oauth = dynamic_cast<TWebDriveOAuth2&>(drive).OAuth();
    EXPECT_EQ(oauth.AccessToken().View(), "a1");
    EXPECT_EQ(oauth.RefreshToken().View(), "r1");

    TWebDriveSync dropbox(*real, "drive=dropbox");
    dropbox.Database = db.get();
    EXPECT_FALSE(dropbox.LoadCachedTokens(*dropbox.GetDrive()));
}

TEST_F(WebDriveSyncTest, WizardDownloadNamesTheDatabaseAndLeavesNoPartialFile) {
    const std::string id = "{0A1B2C3D-4E5F-6789-ABCD-EF0123456789}";
    store->Put("0A1B2C3D-4E5F-6789-ABCD-EF0123456789.db", "database bytes");
    TWebDriveSync location(*sync, "drive=dropbox");
    location.GetDrive()->Connect();
    const std::string local = folder + "/downloaded.db";

    location.DownloadDatabaseFile(id, "Team \"A\"", local);
    EXPECT_EQ(ReadFile(local), "database bytes");
    EXPECT_EQ(Reports("Dropbox: Downloading database \"Team \"A\"\"...", 0), 1);
    EXPECT_EQ(Reports("Dropbox: Downloading database \"Team \"A\"\"...", 100), 2);  // the drive's and ours
    EXPECT_FALSE(location.GetDrive()->OnProgress);

    store->BeforeRequest = [](const std::string&) { throw Exception("offline"); };
    EXPECT_THROW(location.DownloadDatabaseFile(id, "x", folder + "/failed.db"), Exception);
    EXPECT_FALSE(FileExists(folder + "/failed.db"));
    EXPECT_FALSE(location.GetDrive()->OnProgress);

    // The key comes from the drive's index: one that is no GUID never becomes a file name.
    store->BeforeRequest = nullptr;
    store->ClearLog();
    EXPECT_THROW(location.DownloadDatabaseFile("{../../x}", "x", folder + "/evil.db"), Exception);
    EXPECT_TRUE(store->RequestLog().empty());
}

// ---------------------------------------------------------------------------------------------
// The remote lock over the real drives and the services' fakes

enum class TLockService { Dropbox, Google };

std::string LockServiceName(const ::testing::TestParamInfo<TLockService>& param) {
    return param.param == TLockService::Google ? "Google" : "Dropbox";
}

/// What a request of the drive does to the remote lock, as far as these tests look.
enum class TLockEvent { Other, LockDescribed, TakeOver, IndexRead, LockDeleted };

/// One installation whose database ("Vault") is kept on the service's fake. The fakes and this
/// program's clock start together; PutStaleLock moves both on.
class RemoteLockOverServicesTest : public ::testing::TestWithParam<TLockService> {
protected:
    static constexpr std::int64_t kStartMs = test::FakeGoogleDrive::kStartMs;
    static constexpr std::int64_t kElevenMinutesMs = 11 * 60 * 1000;

    RemoteLockOverServicesTest() {
        RegisterStandardCiphers();
        if (Google()) {
            auto google = std::make_unique<test::TGoogleCloud>();
            m_google = google.get();
            cloud = std::move(google);
        } else {
            auto dropbox = std::make_unique<test::TDropboxCloud>();
            m_dropbox = dropbox.get();
            m_dropbox->fake.SetNowMs(kStartMs);
            cloud = std::move(dropbox);
        }
        cloud->Wire(endpoints);
        dispatcher = std::make_shared<TQueueDispatcher>();

        TPwdBase base;
        base.SetPassword(kPassword);
        base.SetCipherList(kOneCipher);
        base.SetName("Vault");
        test::AddRecord(base, {{"Title", "Mail"}});
        base.SetSettingsText(cloud->SyncLine());
        base.SaveToFile(temp.path + "/local.db", true);
        const std::string guid = GuidToString(base.Guid());
        lockName = guid.substr(1, guid.size() - 2) + ".db.lock";
        base.Close();
        side = std::make_unique<test::TInstallation>(kAppA, temp.path + "/local.db", dispatcher, endpoints);
        side->Open(kPassword);
    }
    ~RemoteLockOverServicesTest() override {
        OnRequest(nullptr);
        side.reset();
        PwdAppId.clear();
    }

    bool Google() const { return GetParam() == TLockService::Google; }
    static TDateTime LocalTimeOf(std::int64_t unixMs) { return UtcToLocal(25569 + unixMs / 86400000.0); }

    /// A lock put at the start, which is eleven minutes old once the fakes and the clock have
    /// moved on.
    void PutStaleLock(const std::string& bytes) {
        cloud->PutFile(lockName, bytes);
        if (Google())
            m_google->fake.Advance(kElevenMinutesMs);
        else
            m_dropbox->fake.AdvanceMs(kElevenMinutesMs);
    }

    /// hook sees every request of the drive before the fake handles it (on the fake's thread).
    void OnRequest(std::function<void(TLockEvent event)> hook) {
        if (!hook) {
            if (Google())
                m_google->fake.SetBeforeHandle(nullptr);
            else
                m_dropbox->fake.SetBeforeHandle(nullptr);
            return;
        }
        if (Google()) {
            m_google->fake.SetBeforeHandle([this, hook](const test::TGoogleRequest& request) {
                const std::string lockId = m_google->fake.FindId(std::string("Quorvane/") + lockName);
                const bool onLock = !lockId.empty() && request.path.ends_with("/" + lockId);
                if (onLock && request.route == test::TGoogleRoute::Get &&
                    request.Param("fields") == test::FakeGoogleDrive::kFileFields)
                    hook(TLockEvent::LockDescribed);
                else if (onLock && request.route == test::TGoogleRoute::UploadMultipart)
                    hook(TLockEvent::TakeOver);  // new content for the lock file's id
                else if (onLock && request.route == test::TGoogleRoute::Delete)
                    hook(TLockEvent::LockDeleted);
                else if (request.route == test::TGoogleRoute::List &&
                         request.Param("q").find("databases.ini") != std::string::npos)
                    hook(TLockEvent::IndexRead);
                else
                    hook(TLockEvent::Other);
            });
        } else {
            m_dropbox->fake.SetBeforeHandle([this, hook](const test::FakeDropboxRequest& request) {
                const bool onLock = request.body.find(lockName) != std::string::npos;
                if (onLock && request.path == test::FakeDropbox::kGetMetadata)
                    hook(TLockEvent::LockDescribed);
                else if (request.path == test::FakeDropbox::kUpload &&
                         request.apiArg.find(lockName) != std::string::npos &&
                         request.apiArg.find(R"("update")") != std::string::npos)
                    hook(TLockEvent::TakeOver);
                else if (onLock && request.path == test::FakeDropbox::kDeleteV2)
                    hook(TLockEvent::LockDeleted);
                else if (request.path == test::FakeDropbox::kDownload &&
                         request.apiArg.find("databases.ini") != std::string::npos)
                    hook(TLockEvent::IndexRead);
                else
                    hook(TLockEvent::Other);
            });
        }
    }

    test::TSharedFakeClock clock{LocalTimeOf(kStartMs + kElevenMinutesMs)};
    test::TempFolder temp{"qvrlock"};
    std::unique_ptr<test::TCloudFake> cloud;
    TCloudEndpoints endpoints;
    std::shared_ptr<TQueueDispatcher> dispatcher;
    std::unique_ptr<test::TInstallation> side;
    std::string lockName;
    const std::string others = GuidToBytes(NewGuid()) + "app=" + kAppB + "\n";

private:
    test::TDropboxCloud* m_dropbox = nullptr;
    test::TGoogleCloud* m_google = nullptr;
};

// The lock is found stale; before the take-over reaches the service another installation takes
// the lock. Dropbox refuses the update of a revision that is gone; Google Drive's take-over
// finds another version under the creation lock.
TEST_P(RemoteLockOverServicesTest, LockTakenMeanwhileIsNotOverwrittenByATakeOver) {
    PutStaleLock("abandoned");
    enum { Looking, Armed, Taken };
    std::atomic<int> step{Looking};
    OnRequest([&](TLockEvent event) {
        if (step == Armed) {
            step = Taken;
            cloud->PutFile(lockName, others);
        } else if (step == Looking && event == TLockEvent::LockDescribed) {
            step = Armed;
        }
    });

    const std::string result = side->Sync();
    EXPECT_NE(result.find("Unable to lock remote database '[" + cloud->DisplayName() + "].Vault'"), std::string::npos)
        << result;
    EXPECT_EQ(step, Taken);
    EXPECT_EQ(cloud->ReadFile(lockName), others);
    EXPECT_EQ(cloud->DriveLocks(), std::vector<std::string>{});
}

// The stale lock goes right before the take-over reaches the service: the lock is then taken
// as a free one, and nothing is left behind.
TEST_P(RemoteLockOverServicesTest, LockRemovedBeforeTheTakeOverIsTakenAfresh) {
    PutStaleLock("abandoned");
    std::atomic<bool> removed{false};
    OnRequest([&](TLockEvent event) {
        if (event == TLockEvent::TakeOver && !removed.exchange(true)) cloud->RemoveFile(lockName);
    });

    ASSERT_EQ(side->Sync(), "");
    EXPECT_TRUE(removed);
    EXPECT_EQ(cloud->ReadFile(lockName), std::nullopt);
    EXPECT_EQ(cloud->DriveLocks(), std::vector<std::string>{});
}

// Another installation takes the lock over while this run still works; the run's end leaves
// that lock alone.
TEST_P(RemoteLockOverServicesTest, UnlockRemovesOnlyThisRunsLock) {
    const struct {
        const char* what;
        TLockEvent at;
        bool google;
    } cases[] = {
        {"while the index is read", TLockEvent::IndexRead, true},
        // Dropbox deletes on the condition of the revision. Google Drive reads the version
        // right before the deletion, and a take-over between the two requests is not seen.
        {"right before the deletion", TLockEvent::LockDeleted, false},
    };
    for (const auto& c : cases) {
        if (Google() && !c.google) continue;
        SCOPED_TRACE(c.what);
        side->Db->SetModified(true);
        std::atomic<bool> taken{false};
        OnRequest([&](TLockEvent event) {
            if (event == c.at && !taken.exchange(true)) cloud->PutFile(lockName, others);
        });

        ASSERT_EQ(side->Sync(), "");
        EXPECT_TRUE(taken);
        EXPECT_EQ(cloud->ReadFile(lockName), others);
        OnRequest(nullptr);
        cloud->RemoveFile(lockName);
    }
    EXPECT_EQ(cloud->DriveLocks(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Services, RemoteLockOverServicesTest,
                         ::testing::Values(TLockService::Dropbox, TLockService::Google), LockServiceName);

}  // namespace
}  // namespace qv
