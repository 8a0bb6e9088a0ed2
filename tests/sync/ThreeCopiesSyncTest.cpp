// Three installations of one database syncing through an in-memory drive with the real sync
// manager, merge and database files: conflicting deletes and edits, synced in an order where
// the master merges the remote copy into itself while the others merge themselves into it, must
// leave every copy and the remote with the same tree, after which a round of syncs uploads nothing.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "base/Dispatcher.h"
#include "base/Guid.h"
#include "database/PwdBase.h"
#include "database/PwdCipherRegistry.h"
#include "database/PwdServices.h"
#include "sync/PwdBaseWebSync.h"
#include "tests/support/FakeClock.h"
#include "tests/support/MemoryDrive.h"
#include "tests/support/TempFolder.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

using test::TMemoryDrive;
using test::TMemoryStore;

constexpr char kPassword[] = "three copies";
const std::string kOneCipher("\x09", 1);
constexpr char kAppA[] = "{AAAAAAAA-0000-4000-8000-00000000000A}";
constexpr char kAppB[] = "{BBBBBBBB-0000-4000-8000-00000000000B}";
constexpr char kAppC[] = "{CCCCCCCC-0000-4000-8000-00000000000C}";
constexpr TDateTime kSecond = 1.0 / 86400;

TPwdFolder* ChildFolder(TPwdFolder& parent, const std::string& name) {
    for (TPwdItem* item : parent.GetItems())
        if (item->IsFolder() && static_cast<TPwdFolder*>(item)->StoredName() == name)
            return static_cast<TPwdFolder*>(item);
    return nullptr;
}

/// Installations A (which uploads first and so is the master), B and C, each with its own
/// database file, sharing one drive store and one manager whose installation id is switched.
class ThreeCopiesSyncTest : public ::testing::Test {
protected:
    ThreeCopiesSyncTest() {
        RegisterStandardCiphers();
        m_previousClock = SetClock(&clock);
        dispatcher = std::make_shared<TQueueDispatcher>();
        sync = TPwdBaseWebSync::Create(dispatcher, TCloudEndpoints{}, [this](std::uint8_t) {
            return std::make_unique<TMemoryDrive>(TCloudEndpoints{}, store);
        });
        sync->SetAppName("Quorvane");
    }
    ~ThreeCopiesSyncTest() override {
        sync.reset();
        SetClock(m_previousClock);
        PwdAppId.clear();
    }

    std::unique_ptr<TPwdBase> Open(const std::string& name) {
        auto opened = std::make_unique<TPwdBase>();
        opened->SetFileName(folder + "/" + name);
        opened->OpenWithPassword(kPassword);
        return opened;
    }

    /// The database with record X in Work (or in Work/Sub when nested) and one record beside it,
    /// uploaded by A; B and C start from the remote copy, and all three have synced once.
    void Start(bool nested) {
        {
            TPwdBase base;
            base.SetPassword(kPassword);
            base.SetCipherList(kOneCipher);
            base.SetName("Vault");
            base.SetSettingsText("drive=dropbox");
            TPwdFolder* work = test::AddFolder(base, "Work");
            TPwdFolder* home = nested ? test::AddFolder(*work, "Sub") : work;
            x = test::AddRecord(*home, {{"Title", "X"}, {"Password", "p0"}})->Guid();
            test::AddRecord(base, {{"Title", "Kept"}});
            base.SaveToFile(folder + "/a.db", true);
        }
        db[0] = Open("a.db");
        guid = GuidToString(db[0]->Guid());
        ASSERT_EQ(SyncOf(0), "");
        for (int copy : {1, 2}) {
            const std::string name = std::string(1, static_cast<char>('a' + copy)) + ".db";
            test::WriteFileBytes(folder + "/" + name, store->Get(RemoteName()));
            db[copy] = Open(name);
        }
        for (int copy : {1, 2, 0, 1, 2}) ASSERT_EQ(SyncOf(copy), "");
    }

    std::string RemoteName() const { return guid.substr(1, guid.size() - 2) + ".db"; }

    /// One sync of a copy as its installation runs it, saved afterwards as the program saves.
    std::string SyncOf(int copy) {
        static const char* const apps[] = {kAppA, kAppB, kAppC};
        TPwdBase& base = *db[copy];
        sync->SetAppId(apps[copy]);
        base.SetMasterAppState(0);
        sync->Reset();
        sync->AddDatabase(base);
        try {
            sync->Run(false);
        } catch (const std::exception& e) {
            return e.what();
        }
        if (base.Modified()) base.Save();
        return {};
    }

    void Later() { clock.Advance(kSecond); }

    TPwdFolder& Work(int copy) {
        TPwdFolder* work = ChildFolder(*db[copy], "Work");
        if (work == nullptr) throw std::logic_error("no folder Work");
        return *work;
    }

    /// The tree of the remote copy as an installation that downloads it reads it.
    std::string RemoteTree() {
        test::WriteFileBytes(folder + "/remote.db", store->Get(RemoteName()));
        return test::DumpChildren(*Open("remote.db"), 0);
    }

    /// Every copy and the remote hold one tree without Work; a further round uploads nothing.
    void ExpectConverged() {
        const std::string remote = RemoteTree();
        EXPECT_EQ(remote.find("[Work]"), std::string::npos) << remote;
        for (int copy = 0; copy < 3; ++copy)
            EXPECT_EQ(test::DumpChildren(*db[copy], 0), remote) << "copy " << "ABC"[copy];
        store->ClearLog();
        for (int copy = 0; copy < 3; ++copy) ASSERT_EQ(SyncOf(copy), "");
        const std::vector<std::string> requests = store->RequestLog();
        EXPECT_EQ(std::count(requests.begin(), requests.end(), "upload " + RemoteName()), 0)
            << ::testing::PrintToString(requests);
    }

    /// B deletes Work with X in it; later A changes X's password; later still C deletes X.
    void ConflictingChanges() {
        Later();
        Work(1).Free();
        db[1]->Save();
        Later();
        auto* record = static_cast<TPwdPassword*>(db[0]->FindFolder(x, true));
        record->Edit();
        record->GetFields()->FindByName("Password")->SetText("p1");
        record->Post();
        db[0]->Save();
        Later();
        db[2]->FindFolder(x, true)->Free();
        db[2]->Save();
    }

    test::ThreadedFakeClock clock;
    test::TempFolder temp{"qv3sync"};
    std::string folder = temp.path;
    test::ScopedTmpDir tmpDirScope{folder + "/tmp"};
    std::shared_ptr<TMemoryStore> store = std::make_shared<TMemoryStore>();
    std::shared_ptr<TQueueDispatcher> dispatcher;
    std::shared_ptr<TPwdBaseWebSync> sync;
    std::unique_ptr<TPwdBase> db[3];
    std::string guid;
    TGuid x{};

private:
    TClock* m_previousClock = nullptr;
};

class ThreeCopiesOrderTest : public ThreeCopiesSyncTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ThreeCopiesOrderTest, AFolderDeletedUnderAnEditThatALaterDeleteUndoesGoesEverywhere) {
    ASSERT_NO_FATAL_FAILURE(Start(GetParam()));
    ConflictingChanges();
    for (int copy : {0, 2, 1, 2, 1, 2, 0, 0, 1, 2}) ASSERT_EQ(SyncOf(copy), "") << "copy " << "ABC"[copy];
    ExpectConverged();
}

TEST_P(ThreeCopiesOrderTest, TheSameChangesSyncedInTurnConvergeAlike) {
    ASSERT_NO_FATAL_FAILURE(Start(GetParam()));
    ConflictingChanges();
    for (int copy : {0, 1, 2, 0, 1, 2}) ASSERT_EQ(SyncOf(copy), "") << "copy " << "ABC"[copy];
    ExpectConverged();
}

INSTANTIATE_TEST_SUITE_P(Folders, ThreeCopiesOrderTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) { return param.param ? "Nested" : "Flat"; });

}  // namespace
}  // namespace qv
