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
            Prepare(base);
            TPwdFolder* work = test::AddFolder(base, "Work");
            TPwdFolder* home = nested ? test::AddFolder(*work, "Sub") : work;
            x = test::AddRecord(*home, {{"Title", "X"}, {"Password", "p0"}})->Guid();
            test::AddRecord(base, {{"Title", "Kept"}});
            base.SaveToFile(folder + "/a.db", true);
        }
        ASSERT_NO_FATAL_FAILURE(Share());
    }

    /// A new database "Vault" that syncs with Dropbox.
    static void Prepare(TPwdBase& base) {
        base.SetPassword(kPassword);
        base.SetCipherList(kOneCipher);
        base.SetName("Vault");
        base.SetSettingsText("drive=dropbox");
    }

    /// A uploads a.db; B and C start from the remote copy, and all three sync once.
    void Share() {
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

/// Installations A (the master), B and C with this tree, all synced:
///   Work (rights of its own) { X (rights and icon of its own), Y, Projects { Wiki } }, Home, Kept
class ThreeCopiesReviveTest : public ThreeCopiesSyncTest {
protected:
    void SetUp() override {
        {
            TPwdBase base;
            Prepare(base);
            TPwdFolder* work = test::AddFolder(base, "Work");
            work->SetInheritsPermissions(false);
            work->Permissions()->Add(kUser, "IUDV", "");
            TPwdPassword* record = test::AddRecord(*work, {{"Title", "X"}, {"Password", "p0"}});
            record->SetInheritsPermissions(false);
            record->Permissions()->Add(kUser, "", "V");
            record->Edit();
            record->SetIconIndex(9);
            record->Post();
            x = record->Guid();
            y = test::AddRecord(*work, {{"Title", "Y"}})->Guid();
            TPwdFolder* projects = test::AddFolder(*work, "Projects");
            wiki = test::AddRecord(*projects, {{"Title", "Wiki"}})->Guid();
            home = test::AddFolder(base, "Home")->Guid();
            test::AddRecord(base, {{"Title", "Kept"}});
            workFolder = work->Guid();
            projectsFolder = projects->Guid();
            base.SaveToFile(folder + "/a.db", true);
        }
        ASSERT_NO_FATAL_FAILURE(Share());
    }

    static std::string Named(int copy) { return std::string("copy ") + "ABC"[copy]; }
    TPwdItem* Item(int copy, const TGuid& id) { return db[copy]->FindFolder(id, true); }
    TPwdFolder* Folder(int copy, const TGuid& id) {
        TPwdItem* item = id == TGuid{} ? db[copy].get() : Item(copy, id);
        return item != nullptr && item->IsFolder() ? static_cast<TPwdFolder*>(item) : nullptr;
    }

    /// One change on a copy, a second after the previous one, saved as the program saves.
    void EditX(int copy, const char* password) {
        Later();
        auto* record = static_cast<TPwdPassword*>(Item(copy, x));
        record->Edit();
        record->GetFields()->FindByName("Password")->SetText(password);
        record->Post();
        db[copy]->Save();
    }
    void Delete(int copy, const TGuid& id) {
        Later();
        Item(copy, id)->Free();
        db[copy]->Save();
    }
    void Move(int copy, const TGuid& id, const TGuid& to) {
        Later();
        Item(copy, id)->MoveTo(Folder(copy, to));
        db[copy]->Save();
    }
    void Rename(int copy, const TGuid& id, const std::string& name) {
        Later();
        TPwdFolder* renamed = Folder(copy, id);
        renamed->Edit();
        renamed->SetName(name);
        renamed->Post();
        db[copy]->Save();
    }

    /// Syncs the copies in this order ("ABC" letters), keeping each copy's latest report.
    void SyncInOrder(const std::string& order) {
        for (char letter : order) {
            const int copy = letter - 'A';
            ASSERT_EQ(SyncOf(copy), "") << Named(letter - 'A');
            report[copy] = sync->Log();
        }
    }

    /// Every copy and the remote hold one tree, which a further round leaves as it is.
    std::string ExpectOneTree() {
        const std::string remote = RemoteTree();
        for (int copy = 0; copy < 3; ++copy) EXPECT_EQ(test::DumpChildren(*db[copy], 0), remote) << Named(copy);
        store->ClearLog();
        for (int copy = 0; copy < 3; ++copy) EXPECT_EQ(SyncOf(copy), "");
        const std::vector<std::string> requests = store->RequestLog();
        EXPECT_EQ(std::count(requests.begin(), requests.end(), "upload " + RemoteName()), 0)
            << ::testing::PrintToString(requests);
        return remote;
    }

    /// The parent's GUID and the item's place among its siblings on a copy; empty when it is gone.
    std::string Place(int copy, const TGuid& id) {
        TPwdItem* item = Item(copy, id);
        if (item == nullptr) return {};
        TPwdFolder* parent = item->GetParentFolder();
        const std::string where = parent == db[copy].get() ? "root" : test::Hex(parent->Guid().Bytes, 16);
        return where + " #" + std::to_string(parent->GetItems().IndexOf(item));
    }

    /// The item's stored icon and own rights entries on a copy.
    std::string Whole(int copy, const TGuid& id) {
        TPwdItem* item = Item(copy, id);
        if (item == nullptr) return "gone";
        std::string out = "icon " + std::to_string(item->StoredIconIndex());
        if (const TPwdPermissionsList* own = item->Permissions())
            for (int i = 0; i < own->Count(); ++i)
                out += " [" + own->GetEntry(i).Allowed + "/" + own->GetEntry(i).Denied + "]";
        return out;
    }

    static constexpr TGuid kUser{{0x55, 0x53, 0x45, 0x52}};
    TGuid x{}, y{}, wiki{}, home{}, workFolder{}, projectsFolder{};
    std::string report[3];
};

/// B deletes X; later C edits it; C syncs before or after B, then the master.
class ThreeCopiesReviveOrderTest : public ThreeCopiesReviveTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ThreeCopiesReviveOrderTest, ARecordKeptByALaterEditStaysWholeAndInPlace) {
    const std::string before = Whole(0, x);
    const std::string place = Place(0, x);
    Delete(1, x);
    EditX(2, "p1");
    ASSERT_NO_FATAL_FAILURE(SyncInOrder(GetParam()));
    EXPECT_EQ(report[0].find("inserted"), std::string::npos) << report[0];
    EXPECT_EQ(report[0].find("deleted"), std::string::npos) << report[0];
    EXPECT_NE(report[0].find("Items updated"), std::string::npos) << report[0];
    ASSERT_NO_FATAL_FAILURE(SyncInOrder("BC"));
    ExpectOneTree();
    for (int copy = 0; copy < 3; ++copy) {
        EXPECT_EQ(Whole(copy, x), before) << Named(copy);
        EXPECT_EQ(Place(copy, x), place) << Named(copy);
    }
}

TEST_P(ThreeCopiesReviveOrderTest, AFolderKeptByALaterEditInsideStaysWholeAndInPlace) {
    const std::string work = Whole(0, workFolder);
    const std::string record = Whole(0, x);
    const std::string place = Place(0, workFolder);
    Delete(1, workFolder);
    EditX(2, "p1");
    ASSERT_NO_FATAL_FAILURE(SyncInOrder(GetParam()));
    EXPECT_EQ(report[0].find("inserted"), std::string::npos) << report[0];
    ASSERT_NO_FATAL_FAILURE(SyncInOrder("BC"));
    ExpectOneTree();
    for (int copy = 0; copy < 3; ++copy) {
        EXPECT_EQ(Whole(copy, workFolder), work) << Named(copy);
        EXPECT_EQ(Whole(copy, x), record) << Named(copy);
        EXPECT_EQ(Place(copy, workFolder), place) << Named(copy);
        EXPECT_EQ(Item(copy, y), nullptr) << Named(copy);
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, ThreeCopiesReviveOrderTest, ::testing::Values("CBA", "BCA"));

TEST_F(ThreeCopiesReviveTest, AFolderDeletedAfterAMoveIntoItIsKeptForTheItemEverywhere) {
    const std::string rights = Whole(0, x);
    Move(2, x, home);
    Delete(1, home);
    ASSERT_NO_FATAL_FAILURE(SyncInOrder("ABCBAC"));
    ExpectOneTree();
    for (int copy = 0; copy < 3; ++copy) {
        EXPECT_NE(Item(copy, home), nullptr) << Named(copy);
        EXPECT_EQ(Place(copy, x), test::Hex(home.Bytes, 16) + " #0") << Named(copy);
        EXPECT_EQ(Whole(copy, x), rights) << Named(copy);
    }
}

TEST_F(ThreeCopiesReviveTest, ARecordKeptByALaterEditTakesItsLatestMove) {
    Move(1, x, TGuid{});
    Delete(0, x);
    EditX(2, "p1");
    ASSERT_NO_FATAL_FAILURE(SyncInOrder("ACBBCA"));
    ExpectOneTree();
    for (int copy = 0; copy < 3; ++copy) EXPECT_EQ(Place(copy, x).substr(0, 4), "root") << Named(copy);
}

/// The master renames Work or moves X to Home; later B deletes Work with X, or X; later C edits
/// X; the first syncs run in either order.
class ThreeCopiesLatestTest : public ThreeCopiesReviveTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ThreeCopiesLatestTest, AFolderKeptByALaterEditKeepsItsLatestName) {
    Rename(0, workFolder, "N1");
    Delete(1, workFolder);
    EditX(2, "p1");
    ASSERT_NO_FATAL_FAILURE(SyncInOrder(GetParam()));
    ExpectOneTree();
    for (int copy = 0; copy < 3; ++copy) {
        TPwdFolder* kept = Folder(copy, workFolder);
        ASSERT_NE(kept, nullptr) << Named(copy);
        EXPECT_EQ(kept->StoredName(), "N1") << Named(copy);
    }
}

TEST_P(ThreeCopiesLatestTest, ARecordKeptByALaterEditKeepsItsLatestPlace) {
    Move(0, x, home);
    Delete(1, x);
    EditX(2, "p1");
    ASSERT_NO_FATAL_FAILURE(SyncInOrder(GetParam()));
    ExpectOneTree();
    for (int copy = 0; copy < 3; ++copy)
        EXPECT_EQ(Place(copy, x).substr(0, 32), test::Hex(home.Bytes, 16)) << Named(copy);
}

INSTANTIATE_TEST_SUITE_P(Orders, ThreeCopiesLatestTest, ::testing::Values("ABCABC", "CBACBA", "BACBAC"));

TEST_F(ThreeCopiesReviveTest, ARecordBroughtBackKeepsAnEditMadeBeforeItsDelete) {
    EditX(2, "c1");
    Delete(2, x);
    Later();
    auto* record = static_cast<TPwdPassword*>(Item(1, x));
    record->Edit();
    record->GetFields()->FindByName("URL")->SetText("b3");
    record->Post();
    db[1]->Save();
    ASSERT_NO_FATAL_FAILURE(SyncInOrder("CABABC"));
    ExpectOneTree();
    for (int copy = 0; copy < 3; ++copy) {
        auto* kept = static_cast<TPwdPassword*>(Item(copy, x));
        ASSERT_NE(kept, nullptr) << Named(copy);
        EXPECT_EQ(std::string(kept->GetFields()->FindByName("Password")->GetText().View()), "c1") << Named(copy);
        EXPECT_EQ(std::string(kept->GetFields()->FindByName("URL")->GetText().View()), "b3") << Named(copy);
    }
}

/// B moves Home into Projects (inside Work); a second later C moves Work into Home. The copies
/// first sync in either order.
class ThreeCopiesCrossedMovesTest : public ThreeCopiesReviveTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ThreeCopiesCrossedMovesTest, TheLaterOfTwoMovesIntoEachOthersSubtreeStands) {
    Move(1, home, projectsFolder);
    Move(2, workFolder, home);
    ASSERT_NO_FATAL_FAILURE(SyncInOrder(GetParam()));
    ASSERT_NO_FATAL_FAILURE(SyncInOrder("ABC"));
    ExpectOneTree();
    for (int copy = 0; copy < 3; ++copy) {
        EXPECT_EQ(Place(copy, workFolder).substr(0, 32), test::Hex(home.Bytes, 16)) << Named(copy);
        EXPECT_EQ(Place(copy, home).substr(0, 4), "root") << Named(copy);
        EXPECT_EQ(Place(copy, projectsFolder).substr(0, 32), test::Hex(workFolder.Bytes, 16)) << Named(copy);
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, ThreeCopiesCrossedMovesTest, ::testing::Values("BCA", "CBA", "ABC", "ACB"));

/// B puts R into Projects; C moves Home into Work, Projects to the root, then deletes Work with
/// Home; A, which has seen none of that, moves Projects into Home, then deletes Home with Projects.
/// R stays, and with it Projects, Home (Projects' latest place) and Work (Home's), in every order
/// of syncs, Work with its rights.
class ThreeCopiesFolderChainTest : public ThreeCopiesReviveTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ThreeCopiesFolderChainTest, TheFoldersAboveAnItemThatStaysStayAtTheirLatestPlaces) {
    const std::string rights = Whole(0, workFolder);
    Later();
    const TGuid r = test::AddRecord(*Folder(1, projectsFolder), {{"Title", "R"}})->Guid();
    db[1]->Save();
    Move(2, home, workFolder);
    Move(2, projectsFolder, TGuid{});
    Delete(2, workFolder);
    Move(0, projectsFolder, home);
    Delete(0, home);
    ASSERT_NO_FATAL_FAILURE(SyncInOrder(GetParam()));
    ASSERT_NO_FATAL_FAILURE(SyncInOrder("ABC"));
    ExpectOneTree();
    for (int copy = 0; copy < 3; ++copy) {
        EXPECT_EQ(Place(copy, r), test::Hex(projectsFolder.Bytes, 16) + " #0") << Named(copy);
        EXPECT_EQ(Place(copy, projectsFolder).substr(0, 32), test::Hex(home.Bytes, 16)) << Named(copy);
        EXPECT_EQ(Place(copy, home).substr(0, 32), test::Hex(workFolder.Bytes, 16)) << Named(copy);
        EXPECT_EQ(Place(copy, workFolder).substr(0, 4), "root") << Named(copy);
        EXPECT_EQ(Whole(copy, workFolder), rights) << Named(copy);
        EXPECT_EQ(Item(copy, x), nullptr) << Named(copy);
        EXPECT_EQ(Item(copy, wiki), nullptr) << Named(copy);
    }
}

INSTANTIATE_TEST_SUITE_P(Orders, ThreeCopiesFolderChainTest,
                         ::testing::Values("ABC", "ACB", "BAC", "BCA", "CAB", "CBA"));

TEST_F(ThreeCopiesReviveTest, AHeldFolderUsedAfterTheDeleteStays) {
    Delete(1, workFolder);
    ASSERT_NO_FATAL_FAILURE(SyncInOrder("B"));
    Later();
    auto* record = static_cast<TPwdPassword*>(Item(0, wiki));
    record->Edit();
    record->GetFields()->FindByName("Password")->SetText("w1");
    record->Post();
    db[0]->Save();
    ASSERT_NO_FATAL_FAILURE(SyncInOrder("A"));
    ASSERT_NE(Folder(0, projectsFolder), nullptr);
    Later();
    const TGuid added = test::AddRecord(*Folder(0, projectsFolder), {{"Title", "R"}})->Guid();
    db[0]->Save();
    Move(0, wiki, TGuid{});
    Delete(0, added);
    ASSERT_NO_FATAL_FAILURE(SyncInOrder("A"));
    EXPECT_EQ(report[0].find("deleted"), std::string::npos) << report[0];
    EXPECT_NE(Folder(0, projectsFolder), nullptr);
    EXPECT_NE(Folder(0, workFolder), nullptr);
    ASSERT_NO_FATAL_FAILURE(SyncInOrder("BCABC"));
    ExpectOneTree();
    EXPECT_NE(Folder(1, projectsFolder), nullptr);
}

}  // namespace
}  // namespace qv
