// The program's data view over real databases in a database folder: its path, focus and
// selection rules, change events, rebuilding after a shared database was read again, deleting the
// selection with rights and locks, the fields offered for copying and the copy itself, and what a
// closed database leaves.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/DataView.h"
#include "app/PwdMgrApp.h"
#include "database/PwdBase.h"
#include "tests/support/FakeClock.h"
#include "tests/support/ScriptedUi.h"
#include "tests/support/TempHome.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

constexpr char kPassword[] = "correct horse";
// One cipher keeps the many saves of these tests fast.
const std::string kOneCipher("\x09", 1);

// GUIDs as files store them (the first three fields little-endian), with their text written out
// by hand.
constexpr TGuid kGuidA{
    {0x78, 0x56, 0x34, 0x12, 0xbc, 0x9a, 0xf0, 0xde, 0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18}};
constexpr char kGuidAText[] = "{12345678-9ABC-DEF0-A1B2-C3D4E5F60718}";
constexpr TGuid kGuidB{{0x01, 0, 0, 0, 0x02, 0, 0x03, 0, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11}};
constexpr char kGuidBText[] = "{00000001-0002-0003-AABB-CCDDEEFF0011}";

TPwdFolder* AddFolderWithGuid(TPwdFolder& parent, const std::string& name, const TGuid& guid) {
    auto* folder = static_cast<TPwdFolder*>(parent.GetItems().AddItem(itFolder, false, &guid));
    folder->SetName(name);
    folder->Post();
    return folder;
}

/// prefix followed by n. Built in steps: GCC 12 at -O3 warns falsely on a literal + std::string.
std::string Numbered(const char* prefix, int n) {
    std::string out = prefix;
    out += std::to_string(n);
    return out;
}

/// A user of db with its own rights letters (the root's entries follow them).
TGuid AddUser(TPwdBase& db, const std::string& name, const std::string& rights) {
    auto user = std::make_unique<TPwdBaseUser>();
    user->SetName(name);
    user->SetRights(rights);
    user->SetGuid(NewGuid());
    return db.Users().AddUser(std::move(user)).Guid();
}

/// A folder's name or a record's title, whoever is logged on.
std::string NameOf(TPwdItem& item) {
    if (item.IsFolder()) return static_cast<TPwdFolder&>(item).GetName();
    TPwdFieldsList* fields = static_cast<TPwdPassword&>(item).GetFields();
    return std::string(ReadUnrestricted(*fields->FindByName("Title")).View());
}

/// The child of folder shown under name (a folder's name, a record's title), or nil.
TPwdItem* Child(TPwdFolder& folder, const std::string& name) {
    for (TPwdItem* item : folder.GetItems())
        if (NameOf(*item) == name) return item;
    return nullptr;
}

TPwdFolder* ChildFolder(TPwdFolder& folder, const std::string& name) {
    TPwdItem* item = Child(folder, name);
    return item != nullptr && item->IsFolder() ? static_cast<TPwdFolder*>(item) : nullptr;
}

/// Another program opens the file, changes it and saves it.
void SaveElsewhere(const std::string& file, const std::function<void(TPwdBase&)>& change) {
    TPwdBase other;
    other.SetFileName(file);
    other.OpenWithPassword(kPassword);
    change(other);
    other.SaveToFile(std::string(), true);
}

/// The names of folder's children in the file, in name order, as another program reads them.
std::string NamesInFile(const std::string& file, const std::string& folderName) {
    TPwdBase other;
    other.SetFileName(file);
    other.OpenWithPassword(kPassword);
    TPwdFolder* folder = folderName.empty() ? &other : ChildFolder(other, folderName);
    std::vector<std::string> names;
    for (TPwdItem* item : folder->GetItems()) names.push_back(NameOf(*item));
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& name : names) out += name + " ";
    return out;
}

class DataViewTest : public ::testing::Test {
protected:
    DataViewTest() {
        RegisterStandardCiphers();
        app = CreateController<TPwdMgrApp>();
        ui = std::make_unique<test::TScriptedUi>(*app);
        view = &app->MainView();
        view->OnChange = [this](int level) { events.push_back(level); };
        dir = home.path + "/dbs";
        std::filesystem::create_directories(dir);
        app->DatabaseList().Locations().Clear();
        app->DatabaseList().Locations().Add(dir);
    }

    /// Writes a database file named name (vqbase<n>.dat), built by build, lists it and, with
    /// open, opens the listed object.
    TPwdBase& MakeDatabase(const std::string& name, bool shared, const std::function<void(TPwdBase&)>& build,
                           bool open = true) {
        const std::string file = dir + "/vqbase" + std::to_string(++m_files) + ".dat";
        {
            TPwdBase db;
            db.SetPassword(kPassword);
            db.SetCipherList(kOneCipher);
            db.SetName(name);
            db.SetShared(shared);
            build(db);
            db.SaveToFile(file, true);
        }
        app->Refresh(rfScan);
        TPwdBaseList& list = app->DatabaseList();
        for (int i = 0; i < list.Count(); ++i) {
            TPwdBase& db = *list.Items(i);
            if (db.FileName() != file) continue;
            if (open) db.OpenWithPassword(kPassword);
            return db;
        }
        std::string message = "not listed: ";
        message += file;
        throw std::runtime_error(message);
    }

    /// The names of the listed items in list order.
    std::string Listed() const {
        std::string out;
        for (TPwdItem* item : view->Items()) out += NameOf(*item) + " ";
        return out;
    }
    /// The names of the selected listed items in list order.
    std::string Selected() const {
        std::string out;
        for (int i = 0; i < view->Items().Count(); ++i)
            if (view->GetSelected(i)) out += NameOf(*view->Items().GetItem(i)) + " ";
        return out;
    }
    std::string Focused() const { return view->FocusedItem() != nullptr ? NameOf(*view->FocusedItem()) : "-"; }
    int IndexOf(const std::string& name) const {
        for (int i = 0; i < view->Items().Count(); ++i)
            if (NameOf(*view->Items().GetItem(i)) == name) return i;
        return -1;
    }
    void Select(std::initializer_list<const char*> names) {
        for (const char* name : names) view->SetSelected(IndexOf(name), true);
    }

    test::TempHome home;
    std::unique_ptr<TPwdMgrApp> app;
    std::unique_ptr<test::TScriptedUi> ui;
    TDataView* view = nullptr;
    std::vector<int> events;
    std::string dir;

private:
    int m_files = 0;
};

// --- the path

TEST_F(DataViewTest, ThePathNamesTheDatabaseAndTheFolderGuidsFromTheTop) {
    TPwdBase& db = MakeDatabase("Vault", false, [](TPwdBase& b) {
        TPwdFolder* a = AddFolderWithGuid(b, "A", kGuidA);
        AddFolderWithGuid(*a, "B", kGuidB);
    });
    TPwdFolder* a = ChildFolder(db, "A");
    TPwdFolder* b = ChildFolder(*a, "B");

    view->SetCurrentFolder(b);
    EXPECT_EQ(view->Path(), std::string("Vault\\") + kGuidAText + "\\" + kGuidBText);
    EXPECT_EQ(view->GetPath(), view->Path());
    EXPECT_EQ(view->DatabaseGuid(), db.Guid());
    EXPECT_EQ(view->Database(), &db);

    view->SetCurrentFolder(&db);
    EXPECT_EQ(view->Path(), "Vault");
    EXPECT_EQ(Listed(), "A ");

    // Nothing current: no path, and the list shows the databases themselves.
    view->SetCurrentFolder(nullptr);
    EXPECT_EQ(view->Path(), "");
    EXPECT_TRUE(IsNullGuid(view->DatabaseGuid()));
    EXPECT_EQ(view->Database(), nullptr);
    EXPECT_EQ(Listed(), "Vault ");
}

// --- focus, selection and change events

TEST_F(DataViewTest, FocusAndSelectionRules) {
    TPwdBase& db = MakeDatabase("Vault", false, [](TPwdBase& b) {
        for (const char* title : {"a", "b", "c", "d"}) test::AddRecord(b, {{"Title", title}});
        TPwdFolder* other = test::AddFolder(b, "Other");
        test::AddRecord(*other, {{"Title", "elsewhere"}});
    });
    view->SetCurrentFolder(&db);
    ASSERT_EQ(Listed(), "Other a b c d ");

    // The first item selected takes the focus; a single selection moves with it.
    Select({"a"});
    EXPECT_EQ(Focused(), "a");
    view->SetFocusedItem(view->Items().GetItem(IndexOf("b")));
    EXPECT_EQ(Selected(), "b ");
    EXPECT_EQ(view->SelectedCount(), 1);

    // In a multi-selection the item the focus leaves drops out of the selection.
    Select({"c", "d"});
    EXPECT_EQ(Selected(), "b c d ");
    EXPECT_EQ(Focused(), "b");
    view->SetFocusedItem(view->Items().GetItem(IndexOf("c")));
    EXPECT_EQ(Selected(), "c d ");
    EXPECT_EQ(view->SelectedCount(), 2);

    // Unselecting the last selected item clears the focus.
    view->SetSelected(IndexOf("d"), false);
    EXPECT_EQ(Focused(), "c");
    view->SetSelected(IndexOf("c"), false);
    EXPECT_EQ(view->FocusedItem(), nullptr);
    EXPECT_TRUE(IsNullGuid(view->FocusedGuid()));
    EXPECT_EQ(view->SelectedCount(), 0);

    // Items of another folder carry no mark of this view; out-of-range indexes do nothing.
    TPwdItem* elsewhere = Child(*ChildFolder(db, "Other"), "elsewhere");
    view->SetItemSelected(elsewhere, true);
    view->SetSelected(99, true);
    EXPECT_EQ(elsewhere->Flags & kItemSelectedFlag, 0u);
    EXPECT_EQ(view->SelectedCount(), 0);
    EXPECT_FALSE(view->GetSelected(-1));

    // Focusing by GUID; clearing the selection drops the focus without an event.
    view->FocusItemByGuid(view->Items().GetItem(IndexOf("a"))->Guid());
    Select({"b"});
    EXPECT_EQ(Selected(), "a b ");
    events.clear();
    view->ClearSelection();
    EXPECT_EQ(Selected(), "");
    EXPECT_EQ(view->FocusedItem(), nullptr);
    EXPECT_TRUE(events.empty());

    // Locate: a record makes its folder current and is focused; a folder becomes current.
    EXPECT_TRUE(view->Locate(elsewhere));
    EXPECT_EQ(view->Folder(), ChildFolder(db, "Other"));
    EXPECT_EQ(view->FocusedItem(), elsewhere);
    EXPECT_TRUE(view->Locate(&db));
    EXPECT_EQ(view->Folder(), &db);
    EXPECT_FALSE(view->Locate(nullptr));
}

TEST_F(DataViewTest, ABurstOfChangesRaisesOneEventAtItsHighestLevel) {
    test::ScopedFakeClock clock;
    TPwdBase& db = MakeDatabase("Vault", false, [](TPwdBase& b) {
        for (const char* title : {"a", "b"}) test::AddRecord(b, {{"Title", title}});
    });
    view->SetCurrentFolder(&db);
    events.clear();

    // Alone, each change is an event of its own, and each counts as user activity.
    clock.clock.Advance(5000);
    view->SetFocusedItem(view->Items().GetItem(0));
    EXPECT_EQ(app->LastActivityTick(), clock.clock.tick);
    view->Refresh(false);
    EXPECT_EQ(events, (std::vector<int>{dvFocusChanged, dvListRebuilt}));

    const struct {
        const char* Case;
        std::function<void()> Burst;
        std::vector<int> Expected;
    } cases[] = {
        {"focus, rebuild, focus",
         [&] {
             view->SetFocusedItem(view->Items().GetItem(1));
             view->Refresh(false);
             view->SetFocusedItem(view->Items().GetItem(0));
         },
         {dvListRebuilt}},
        {"nested, with a reload",
         [&] {
             view->BeginUpdate();
             view->Refresh(true);
             view->EndUpdate();
             view->SetFocusedItem(view->Items().GetItem(1));
         },
         {dvListReloaded}},
        {"focus only", [&] { view->SetFocusedItem(nullptr); }, {dvFocusChanged}},
        {"nothing", [] {}, {}},
    };
    for (const auto& c : cases) {
        events.clear();
        view->BeginUpdate();
        c.Burst();
        EXPECT_TRUE(events.empty()) << c.Case;
        view->EndUpdate();
        EXPECT_EQ(events, c.Expected) << c.Case;
    }
}

TEST_F(DataViewTest, RecordsOnlyListsNoFoldersAndNoDatabases) {
    TPwdBase& db = MakeDatabase("Vault", false, [](TPwdBase& b) {
        test::AddFolder(b, "Sub");
        test::AddRecord(b, {{"Title", "rec"}});
    });
    view->SetCurrentFolder(&db);
    EXPECT_EQ(Listed(), "Sub rec ");
    view->SetRecordsOnly(true);
    view->Refresh(false);
    EXPECT_EQ(Listed(), "rec ");
    view->SetCurrentFolder(nullptr);
    EXPECT_EQ(view->Items().Count(), 0);
    view->SetRecordsOnly(false);
    view->Refresh(false);
    EXPECT_EQ(Listed(), "Vault ");
}

TEST_F(DataViewTest, TheListShowsOnlyWhatTheIdentityMaySeeOfAReadyDatabase) {
    TGuid user{};
    TGuid admin{};
    TPwdBase& db = MakeDatabase("Vault", false, [&](TPwdBase& b) {
        user = AddUser(b, "user", "IUDVM");
        admin = AddUser(b, "admin", "A");
        test::AddRecord(b, {{"Title", "open"}});
        TPwdItem* hidden = test::AddRecord(b, {{"Title", "hidden"}});
        hidden->SetInheritsPermissions(false);
        hidden->Permissions()->Clear();
        hidden->Permissions()->Add(NewGuid(), "IUDVM", "");
    });
    view->SetCurrentFolder(&db);
    EXPECT_EQ(Listed(), "hidden open ");
    db.Logon(user);
    view->Refresh(false);
    EXPECT_EQ(Listed(), "open ");
    // An administrator sees everything.
    db.Logon(admin);
    view->Refresh(false);
    EXPECT_EQ(Listed(), "hidden open ");
    // Not ready: a database that requires a log-on while its first user is logged on.
    db.SetLogonRequired(true);
    db.SetLogonState("first", "", {}, true);
    view->Refresh(false);
    EXPECT_EQ(Listed(), "");
}

// --- items that go away

TEST_F(DataViewTest, ItemsFreedElsewhereLeaveTheListAndTheFocus) {
    TPwdBase& db = MakeDatabase("Vault", false, [](TPwdBase& b) {
        for (const char* title : {"a", "b", "c"}) test::AddRecord(b, {{"Title", title}});
        test::AddFolder(b, "Other");
    });
    TPwdFolder* other = ChildFolder(db, "Other");
    view->SetCurrentFolder(&db);

    // Records created elsewhere (or here, before a rebuild) are not appended to the list.
    test::AddRecord(*other, {{"Title", "there"}});
    EXPECT_EQ(Listed(), "Other a b c ");

    // A multi-selection whose focused item is freed keeps another selected item focused.
    Select({"a", "b", "c"});
    ASSERT_EQ(Focused(), "a");
    Child(db, "a")->Free();
    EXPECT_EQ(Listed(), "Other b c ");
    view->Refresh(false);
    EXPECT_EQ(Focused(), "b");
    EXPECT_EQ(Selected(), "b c ");
    EXPECT_EQ(view->SelectedCount(), 2);

    // The last selected item freed: nothing is focused any more.
    view->SetSelected(IndexOf("c"), false);
    Child(db, "b")->Free();
    events.clear();
    view->Refresh(false);
    EXPECT_EQ(view->FocusedItem(), nullptr);
    EXPECT_TRUE(IsNullGuid(view->FocusedGuid()));
    EXPECT_EQ(view->SelectedCount(), 0);
    EXPECT_EQ(events, std::vector<int>{dvListRebuilt});
}

TEST_F(DataViewTest, TheDatabaseListShownIsRebuiltWhenADatabaseFileGoes) {
    MakeDatabase(
        "Alpha", false, [](TPwdBase&) {}, false);
    TPwdBase& beta = MakeDatabase(
        "Beta", false, [](TPwdBase&) {}, false);
    const std::string betaFile = beta.FileName();
    view->SetCurrentFolder(nullptr);
    EXPECT_EQ(Listed(), "Alpha Beta ");
    view->SetFocusedItem(&beta);
    std::filesystem::remove(betaFile);
    app->Refresh(rfScan);
    EXPECT_EQ(Listed(), "Alpha ");
    EXPECT_EQ(view->FocusedItem(), nullptr);
    EXPECT_EQ(view->SelectedCount(), 0);
}

// --- after a shared database was read again

TEST_F(DataViewTest, ARereadFindsTheFolderAgainAndKeepsTheSelectionByGuid) {
    TPwdBase& db = MakeDatabase("Team", true, [](TPwdBase& b) {
        TPwdFolder* f = test::AddFolder(b, "F");
        for (const char* title : {"r0", "r1", "r2", "r3", "r4"}) test::AddRecord(*f, {{"Title", title}});
    });
    TPwdFolder* f = ChildFolder(db, "F");
    const TGuid folderGuid = f->Guid();
    view->SetCurrentFolder(f);
    Select({"r3", "r1", "r4"});
    ASSERT_EQ(Focused(), "r3");
    const std::string path = view->Path();

    // No change in the file: nothing is read again.
    EXPECT_FALSE(view->SharedDatabaseCheck(db));
    EXPECT_EQ(view->Folder(), f);

    SaveElsewhere(db.FileName(), [](TPwdBase& other) {
        TPwdFolder* theirs = ChildFolder(other, "F");
        Child(*theirs, "r4")->Free();
        test::AddRecord(*theirs, {{"Title", "r5"}});
    });
    events.clear();
    EXPECT_TRUE(view->SharedDatabaseCheck(db));
    EXPECT_EQ(events, std::vector<int>{dvListReloaded});
    ASSERT_NE(view->Folder(), nullptr);
    EXPECT_EQ(view->Folder()->Guid(), folderGuid);
    EXPECT_EQ(view->Path(), path);
    EXPECT_EQ(Listed(), "r0 r1 r2 r3 r5 ");
    EXPECT_EQ(Selected(), "r1 r3 ");
    EXPECT_EQ(view->SelectedCount(), 2);
    EXPECT_EQ(Focused(), "r3");
    EXPECT_TRUE(view->SelectedGuids().empty());
    EXPECT_FALSE(view->SelectionSaved());

    // A private database is never read again here (nor could another program have saved it
    // while it is open).
    TPwdBase& mine = MakeDatabase("Mine", false, [](TPwdBase&) {});
    events.clear();
    EXPECT_FALSE(view->SharedDatabaseCheck(mine));
    EXPECT_TRUE(events.empty());
}

TEST_F(DataViewTest, AFolderDeletedMeanwhileLeavesTheViewOnItsNearestSurvivingAncestor) {
    const struct {
        const char* Case;
        std::function<void(TPwdBase&)> Change;
        const char* Expected;  // the current folder's name
    } cases[] = {
        {"the middle folder deleted", [](TPwdBase& o) { ChildFolder(o, "A")->GetItems().GetItem(0)->Free(); }, "A"},
        {"the top folder deleted", [](TPwdBase& o) { ChildFolder(o, "A")->Free(); }, "root"},
        {"the database renamed", [](TPwdBase& o) { o.SetName("Renamed"); }, "C"},
        {"an unrelated change", [](TPwdBase& o) { test::AddFolder(o, "New"); }, "C"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = Numbered("Team", ++n);
        TPwdBase& db = MakeDatabase(name, true, [](TPwdBase& b) {
            TPwdFolder* a = test::AddFolder(b, "A");
            TPwdFolder* bf = test::AddFolder(*a, "B");
            test::AddFolder(*bf, "C");
        });
        view->SetCurrentFolder(ChildFolder(*ChildFolder(*ChildFolder(db, "A"), "B"), "C"));
        SaveElsewhere(db.FileName(), c.Change);
        app->Refresh(rfScan | rfDeep);
        ASSERT_EQ(view->Database(), &db) << c.Case;
        ASSERT_NE(view->Folder(), nullptr) << c.Case;
        EXPECT_EQ(view->Folder() == &db ? std::string("root") : view->Folder()->GetName(), c.Expected) << c.Case;
        EXPECT_EQ(view->Path(), view->GetPath()) << c.Case;
    }
}

// --- deleting the selection

class DeleteTest : public DataViewTest {
protected:
    /// A shared database "Team" with records a, b, c; user is a logged-on identity with every
    /// right except that b's own entries deny it D.
    void Build(bool denyB) {
        db = &MakeDatabase("Team", true, [&](TPwdBase& b) {
            user = AddUser(b, "user", "IUDVM");
            test::AddRecord(b, {{"Title", "a"}});
            TPwdItem* second = test::AddRecord(b, {{"Title", "b"}});
            test::AddRecord(b, {{"Title", "c"}});
            if (denyB) {
                second->SetInheritsPermissions(false);
                second->Permissions()->Add(user, "", "D");
            }
        });
        db->Logon(user);
        view->SetCurrentFolder(db);
    }

    TGuid user{};
    TPwdBase* db = nullptr;
};

TEST_F(DeleteTest, AnItemWithoutRightDStopsTheRunAndIsSelectedAgain) {
    Build(true);
    Select({"a", "b", "c"});
    ui->Answers = {1, 1};
    EXPECT_TRUE(view->DeleteSelected());
    ASSERT_EQ(ui->Shown.size(), 2u);
    EXPECT_EQ(ui->Shown[0].Text, "Are you sure you want to delete 3 selected items ?");
    EXPECT_EQ(ui->Shown[0].Flags, 292);
    EXPECT_EQ(ui->Shown[1].Text, "Access denied.");
    EXPECT_EQ(ui->Shown[1].Flags, 16);
    EXPECT_EQ(Listed(), "b c ");
    EXPECT_EQ(Selected(), "b ");
    EXPECT_EQ(Focused(), "b");
    // What was deleted is in the shared file already.
    EXPECT_EQ(NamesInFile(db->FileName(), ""), "b c ");
    EXPECT_FALSE(db->Modified());
    EXPECT_FALSE(std::filesystem::exists(db->FileName() + ".lock"));
    EXPECT_EQ(app->UiLockCount(), 0);
    EXPECT_EQ(app->WaitCount(), 0);
}

TEST_F(DeleteTest, OneRecordIsAskedForByItsTitleAndTheNextItemTakesTheFocus) {
    Build(false);
    TPwdPassword* b = static_cast<TPwdPassword*>(Child(*db, "b"));
    b->Edit();
    b->GetFields()->FindByName("Title")->SetText("Bob's bank");
    b->Post();
    view->Refresh(false);
    Select({"Bob's bank"});

    // No keeps everything.
    ui->Answers = {2};
    EXPECT_FALSE(view->DeleteSelected());
    ASSERT_EQ(ui->Shown.size(), 1u);
    EXPECT_EQ(ui->Shown[0].Text, "Are you sure you want to delete 'Bob's bank' ?");
    EXPECT_EQ(Listed(), "a Bob's bank c ");

    ui->Answers = {1};
    EXPECT_TRUE(view->DeleteSelected());
    EXPECT_EQ(Listed(), "a c ");
    EXPECT_EQ(Focused(), "c");
    EXPECT_EQ(Selected(), "c ");
    EXPECT_EQ(NamesInFile(db->FileName(), ""), "a c ");

    // A focused item unselected out of a multi-selection is not the one asked about: the one
    // selected item is, since it is the one that would be deleted.
    Select({"a"});
    view->SetSelected(IndexOf("c"), false);
    ASSERT_EQ(Focused(), "c");
    ASSERT_EQ(Selected(), "a ");
    ui->Answers = {2};
    ui->Shown.clear();
    view->DeleteSelected();
    EXPECT_EQ(ui->Shown[0].Text, "Are you sure you want to delete 'a' ?");
}

TEST_F(DeleteTest, ALockThatIsRefusedDeletesNothing) {
    test::ScopedFakeClock clock;
    Build(false);
    TPwdBase holder;
    holder.SetFileName(db->FileName());
    ASSERT_TRUE(holder.Lock(1));
    Select({"a"});
    ui->Answers = {1, 2};
    EXPECT_FALSE(view->DeleteSelected());
    ASSERT_EQ(ui->Shown.size(), 2u);
    EXPECT_EQ(ui->Shown[1].Text, "Cannot lock database 'Team' for exclusive access.");
    EXPECT_EQ(Listed(), "a b c ");
    EXPECT_EQ(Selected(), "a ");
    EXPECT_EQ(NamesInFile(db->FileName(), ""), "a b c ");
    EXPECT_FALSE(db->Modified());
    EXPECT_EQ(app->UiLockCount(), 0);
    EXPECT_EQ(app->WaitCount(), 0);
}

TEST_F(DeleteTest, TheDeletionAppliesToTheLatestFile) {
    Build(false);
    Select({"a", "c"});
    // Another program changed the file after the selection was made: the selection is found
    // again in the re-read items.
    SaveElsewhere(db->FileName(), [](TPwdBase& other) { test::AddRecord(other, {{"Title", "d"}}); });
    ui->Answers = {1};
    EXPECT_TRUE(view->DeleteSelected());
    EXPECT_EQ(ui->Shown[0].Text, "Are you sure you want to delete 2 selected items ?");
    EXPECT_EQ(Listed(), "b d ");
    EXPECT_EQ(NamesInFile(db->FileName(), ""), "b d ");
    EXPECT_EQ(app->WaitCount(), 0);
}

// --- copying field values

class CopyTest : public DataViewTest {
protected:
    CopyTest() {
        db = &MakeDatabase("Vault", false, [&](TPwdBase& b) {
            viewer = AddUser(b, "viewer", "IUV");
            reader = AddUser(b, "reader", "IU");
            test::AddRecord(b, {{"Title", "bank"}, {"User name", "alice"}, {"Password", "s3cret"}});
            TPwdFolder* many = test::AddFolder(b, "Many");
            many->ResetFields(0);
            many->OwnFields()->SetDefaultSections();
            for (int i = 0; i < 12; ++i) many->OwnFields()->AddField(Numbered("F", i), ftText, fstRegular);
            test::AddRecord(*many, {{"F0", "wide"}});
        });
    }
    std::string Names(const std::vector<TPwdField*>& fields) {
        std::string out;
        for (TPwdField* field : fields) out += field->Name() + ",";
        return out;
    }
    void FocusBank() {
        view->SetCurrentFolder(db);
        view->SetFocusedItem(Child(*db, "bank"));
    }
    TPwdField& Field(const char* name) {
        return *static_cast<TPwdPassword*>(Child(*db, "bank"))->GetFields()->FindByName(name);
    }

    TGuid viewer{};
    TGuid reader{};
    TPwdBase* db = nullptr;
};

TEST_F(CopyTest, TheFieldsOfferedAreThePasswordsWithRightVThenThePlainFieldsButNotTheTitle) {
    view->SetCurrentFolder(ChildFolder(*db, "Many"));
    view->SetSelected(0, true);
    EXPECT_EQ(Names(view->GetCopyFields()), "F1,F2,F3,F4,F5,F6,F7,F8,F9,F10,");

    FocusBank();
    EXPECT_EQ(Names(view->GetCopyFields()), "Password,User name,Account,URL,");
    db->Logon(reader);
    view->Refresh(false);
    EXPECT_EQ(Names(view->GetCopyFields()), "User name,Account,URL,");

    // Nothing for a focused folder, or without a current folder.
    view->SetFocusedItem(Child(*db, "Many"));
    EXPECT_TRUE(view->GetCopyFields().empty());
    view->SetCurrentFolder(nullptr);
    EXPECT_TRUE(view->GetCopyFields().empty());
}

TEST_F(CopyTest, APasswordIsCopiedToBeClearedLaterAndOtherFieldsForGood) {
    // Right V without M: the value is copied, though it could not be read as text.
    db->Logon(viewer);
    FocusBank();
    TPwdField& password = Field("Password");
    ASSERT_EQ(std::string(password.GetText().View()).find("s3cret"), std::string::npos);

    view->CopyField(password.Index());
    EXPECT_EQ(std::string(ui->Clipboard.View()), "s3cret");
    EXPECT_TRUE(app->HasCopiedText());
    EXPECT_FALSE(password.UnrestrictedRead);

    view->CopyField(Field("User name").Index());
    EXPECT_EQ(std::string(ui->Clipboard.View()), "alice");
    EXPECT_TRUE(app->HasCopiedText());
    EXPECT_FALSE(Field("User name").UnrestrictedRead);

    // No such field, or no record focused: the clipboard keeps what it has.
    view->CopyField(99);
    view->SetFocusedItem(nullptr);
    view->CopyField(password.Index());
    EXPECT_EQ(std::string(ui->Clipboard.View()), "alice");
    EXPECT_TRUE(ui->Shown.empty());
}

// --- a closed database

TEST_F(DataViewTest, ClosingTheCurrentDatabaseLetsGoOfItsItems) {
    for (const bool recordsOnly : {false, true}) {
        const std::string name = recordsOnly ? "Kept" : "Plain";
        TPwdBase& db = MakeDatabase(name, false, [](TPwdBase& b) {
            TPwdFolder* f = test::AddFolder(b, "F");
            test::AddRecord(*f, {{"Title", "r"}});
        });
        view->SetRecordsOnly(recordsOnly);
        TPwdFolder* f = ChildFolder(db, "F");
        view->SetCurrentFolder(f);
        view->SetSelected(0, true);
        const std::string path = view->Path();

        // Another database closing changes nothing.
        TPwdBase& stranger = MakeDatabase(name + "2", false, [](TPwdBase&) {});
        stranger.Close();
        view->DatabaseClosed(stranger);
        EXPECT_EQ(view->Folder(), f);

        events.clear();
        db.Close();
        view->DatabaseClosed(db);
        EXPECT_EQ(events, std::vector<int>{dvListRebuilt}) << name;
        EXPECT_EQ(view->Database(), nullptr) << name;
        EXPECT_EQ(view->Folder(), nullptr) << name;
        if (!recordsOnly) {
            // The databases are listed and the closed one is focused.
            EXPECT_EQ(view->Path(), "");
            EXPECT_EQ(view->FocusedItem(), &db);
            EXPECT_EQ(view->SelectedCount(), 1);
            EXPECT_NE(view->Items().IndexOf(&db), -1);
        } else {
            // The path stays, so that a later look-up stands on the database again.
            EXPECT_EQ(view->Path(), path);
            EXPECT_EQ(view->Items().Count(), 0);
            EXPECT_EQ(view->FocusedItem(), nullptr);
            view->Refresh(true);
            EXPECT_EQ(view->Database(), &db);
            EXPECT_EQ(view->Folder(), &db);
            EXPECT_EQ(view->Items().Count(), 0);
        }
    }
}

}  // namespace
}  // namespace qv
