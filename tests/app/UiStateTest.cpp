// The command state, deleting a folder (private and shared databases), the captions of field
// types, the display text of a "Modified by" value, and the controller's small text routines.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/PwdMgrApp.h"
#include "app/UiState.h"
#include "database/PwdBase.h"
#include "tests/support/ControllerHarness.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeDataView.h"
#include "tests/support/FakeSync.h"
#include "tests/support/ScriptedUi.h"
#include "tests/support/TempHome.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

// The one password used throughout: TWorld::Open sets it, the shared fixture saves its file with
// it, and every later reader of that file opens with it.
constexpr char kPassword[] = "correct horse";
// The cipher list handed to SetCipherList when the shared file is written; the explicit length of
// 1 keeps the single byte in the string.
const std::string kOneCipher("\x09", 1);

using test::TFakeSync;

// The controller is built with seams, so each test gets raw pointers to the data view and sync
// manager that the controller itself creates.
class ControllerTest : public ::testing::Test {
protected:
    ControllerTest() {
        // Runs before the controller exists, so the standard ciphers are registered before any
        // test creates, saves or opens a database.
        RegisterStandardCiphers();
        TAppSeams seams;
        // The maker is given the address of view; the tests then drive the controller's own view
        // through that pointer.
        seams.MakeDataView = test::FakeDataView::Maker(&view);
        // The lambda keeps a raw pointer to the sync manager it hands over. Ownership goes to the
        // controller, so sync is usable only while app lives.
        seams.MakeSync = [this] {
            auto made = std::make_unique<TFakeSync>();
            sync = made.get();
            return made;
        };
        // Members are destroyed in reverse order: ui goes first, then app. The raw view and sync
        // pointers must not be touched after app is gone.
        app = CreateController<TPwdMgrApp>(std::move(seams));
        // The scripted UI answers dialogs from its Answers queue, in order, and records each
        // message in Shown.
        ui = std::make_unique<test::TScriptedUi>(*app);
    }

    // Declared first, so the temporary home exists before the controller is built and outlives it.
    test::TempHome home;
    test::FakeDataView* view = nullptr;
    TFakeSync* sync = nullptr;
    std::unique_ptr<TPwdMgrApp> app;
    std::unique_ptr<test::TScriptedUi> ui;
};

// --- the command state

/// A database with the default user first (all rights), a viewer ("V") and a deleter ("D"), a
/// folder with a record in it and a second folder. Closed until Open.
struct TWorld {
    // The root holds Sub and Other, and Sub holds one record. Nothing is marked saved until Open.
    TWorld() {
        sub = test::AddFolder(db, "Sub");
        test::AddFolder(db, "Other");
        record = test::AddRecord(*sub, {{"Title", "Bank"}});
    }
    // Called after construction, so the default user stays first, with the viewer second and the
    // deleter third.
    void AddUsers() {
        viewer = &AddUser("viewer", "V");
        deleter = &AddUser("deleter", "D");
    }
    /// Holds the password, with what was built so far as saved.
    void Open() {
        db.SetPassword(kPassword);
        // Clears the modified flag set while building, so only what a row changes afterwards
        // counts. That is why the Save rows set it again.
        db.SetModified(false);
    }
    // Each user gets a fresh GUID, so Logon by that GUID selects exactly this user. The returned
    // reference belongs to the users list.
    TPwdBaseUser& AddUser(const std::string& name, const std::string& rights) {
        auto user = std::make_unique<TPwdBaseUser>();
        user->SetName(name);
        user->SetRights(rights);
        user->SetGuid(NewGuid());
        return db.Users().AddUser(std::move(user));
    }

    TPwdBase db;
    TPwdFolder* sub = nullptr;
    TPwdPassword* record = nullptr;
    TPwdBaseUser* viewer = nullptr;
    TPwdBaseUser* deleter = nullptr;
};

/// A new record in folder whose "Modified by" value is reference.
TPwdPassword* StampedRecord(TPwdFolder& folder, const std::string& reference) {
    // Posted only after both the Title and the "Modified by" fields are filled, so the stored
    // stamp is exactly reference.
    auto* record = static_cast<TPwdPassword*>(folder.GetItems().AddItem(itPassword, false));
    TPwdFieldsList* fields = record->GetFields();
    fields->FindByName("Title")->SetText("Stamped");
    fields->FindBySubType(fstModifiedBy)->SetText(reference);
    record->Post();
    return record;
}

// Joins the names of the true flags with single spaces, in the array's fixed order, and returns an
// empty string when none is set. For example, CanOpen plus CanSync gives "CanOpen Sync".
// DatabaseOpen is named "Open" and CanOpen is named "CanOpen".
std::string Allowed(const TUiState& s) {
    std::string out;
    const std::pair<bool, const char*> members[] = {{s.CanInsert, "Insert"},
                                                    {s.DatabaseOpen, "Open"},
                                                    {s.CanCustomizeFields, "Customize"},
                                                    {s.CanDeleteFolder, "DelFolder"},
                                                    {s.CanDeleteItems, "DelItems"},
                                                    {s.CanEditFolder, "EditFolder"},
                                                    {s.CanEditRecord, "EditRecord"},
                                                    {s.CanLogoff, "Logoff"},
                                                    {s.CanLogon, "Logon"},
                                                    {s.CanOpen, "CanOpen"},
                                                    {s.CanSave, "Save"},
                                                    {s.CanSync, "Sync"}};
    for (const auto& [on, name] : members)
        if (on) out += std::string(out.empty() ? "" : " ") + name;
    return out;
}

TEST_F(ControllerTest, CommandStateFollowsSelectionRightsAndDatabaseState) {
    using TSetup = std::function<void(TWorld&, test::FakeDataView&, TFakeSync&)>;
    struct TRow {
        const char* Case;
        TSetup Setup;
        const char* Expected;
    };
    // As the rows use it, Show takes the database, the current folder, the focused item and a
    // count of selected items. Expected is the Allowed text for the resulting state.
    const std::vector<TRow> rows = {
        {"nothing current", [](TWorld&, test::FakeDataView&, TFakeSync&) {}, ""},
        {"closed database", [](TWorld& w, test::FakeDataView& v, TFakeSync&) { v.Show(&w.db, &w.db, nullptr, 0); },
         "CanOpen"},
        {"closed database the sync manager can sync",
         [](TWorld& w, test::FakeDataView& v, TFakeSync& s) {
             s.Can = true;
             v.Show(&w.db, &w.db, nullptr, 0);
         },
         "CanOpen Sync"},
        {"open, modified, a folder focused in the root",
         [](TWorld& w, test::FakeDataView& v, TFakeSync&) {
             // With full rights and unsaved changes, everything except Logoff and Logon is on.
             w.Open();
             w.db.SetModified(true);
             v.Show(&w.db, &w.db, w.sub, 1);
         },
         "Insert Open Customize DelFolder DelItems EditFolder EditRecord Save Sync"},
        {"open, nothing focused",
         [](TWorld& w, test::FakeDataView& v, TFakeSync&) {
             w.Open();
             // With nothing focused, DelItems and EditRecord are off, and an unmodified database
             // offers no Save.
             v.Show(&w.db, w.sub, nullptr, 0);
         },
         "Insert Open Customize DelFolder EditFolder Sync"},
        {"read-only",
         [](TWorld& w, test::FakeDataView& v, TFakeSync&) {
             w.Open();
             // Read-only leaves only Open and EditRecord, so Save stays off even though the
             // database is modified.
             w.db.SetReadOnly(true);
             w.db.SetModified(true);
             v.Show(&w.db, w.sub, w.record, 1);
         },
         // A read-only database grants no A either.
         "Open EditRecord"},
        {"shared and modified",
         [](TWorld& w, test::FakeDataView& v, TFakeSync&) {
             w.Open();
             // Shared and modified gives the full set except Save.
             w.db.SetShared(true);
             w.db.SetModified(true);
             v.Show(&w.db, w.sub, w.record, 1);
         },
         "Insert Open Customize DelFolder DelItems EditFolder EditRecord Sync"},
        {"first user logged on among several",
         [](TWorld& w, test::FakeDataView& v, TFakeSync&) {
             // Several users make Logon available, while the first user, logged on by default,
             // gets no Logoff.
             w.AddUsers();
             w.Open();
             v.Show(&w.db, w.sub, w.record, 1);
         },
         "Insert Open Customize DelFolder DelItems EditFolder EditRecord Logon Sync"},
        {"viewer",
         [](TWorld& w, test::FakeDataView& v, TFakeSync&) {
             w.AddUsers();
             w.Open();
             // The viewer gets no Insert, Customize, edit-folder or delete commands, but still
             // gets Save for a modified database, and gets Logoff.
             w.db.Logon(w.viewer->Guid());
             w.db.SetModified(true);
             v.Show(&w.db, w.sub, w.record, 1);
         },
         "Open EditRecord Logoff Logon Save"},
        {"viewer while the first user is disabled",
         [](TWorld& w, test::FakeDataView& v, TFakeSync&) {
             w.AddUsers();
             // Disabling the first user removes Logoff while Logon stays.
             w.db.Users().FirstUser()->SetEnabled(false);
             w.Open();
             w.db.Logon(w.viewer->Guid());
             v.Show(&w.db, w.sub, w.record, 1);
         },
         "Open EditRecord Logon"},
        {"viewer with two items selected",
         [](TWorld& w, test::FakeDataView& v, TFakeSync&) {
             w.AddUsers();
             w.Open();
             w.db.Logon(w.viewer->Guid());
             v.Show(&w.db, w.sub, w.record, 2);
         },
         "Open DelItems EditRecord Logoff Logon"},
        {"deleter in a folder",
         [](TWorld& w, test::FakeDataView& v, TFakeSync&) {
             w.AddUsers();
             w.Open();
             // Delete rights turn on DelFolder and DelItems, but not Insert or EditFolder.
             w.db.Logon(w.deleter->Guid());
             v.Show(&w.db, w.sub, w.record, 1);
         },
         "Open DelFolder DelItems EditRecord Logoff Logon"},
        {"deleter on the root, which only an administrator deletes",
         [](TWorld& w, test::FakeDataView& v, TFakeSync&) {
             w.AddUsers();
             w.Open();
             w.db.Logon(w.deleter->Guid());
             // With the root as the current folder, the deleter loses DelFolder.
             v.Show(&w.db, &w.db, w.sub, 1);
         },
         "Open DelItems EditRecord Logoff Logon"},
        {"database list: one open database selected",
         [](TWorld& w, test::FakeDataView& v, TFakeSync&) {
             w.Open();
             // In the database list (no current database or folder), one open database with full
             // rights allows only DelItems.
             v.Show(nullptr, nullptr, &w.db, 1);
         },
         "DelItems"},
        {"database list: the viewer's database selected",
         [](TWorld& w, test::FakeDataView& v, TFakeSync&) {
             w.AddUsers();
             w.Open();
             w.db.Logon(w.viewer->Guid());
             v.Show(nullptr, nullptr, &w.db, 1);
         },
         ""},
        {"database list: a closed database selected",
         [](TWorld& w, test::FakeDataView& v, TFakeSync&) { v.Show(nullptr, nullptr, &w.db, 1); }, ""},
        {"database list: two selected",
         [](TWorld& w, test::FakeDataView& v, TFakeSync&) {
             w.Open();
             v.Show(nullptr, nullptr, &w.db, 2);
         },
         ""},
    };
    // Each row gets a fresh TWorld. The view and sync are reset before the setup, and the view is
    // cleared afterwards so it holds no pointers into the world destroyed at the end of the
    // iteration.
    for (const TRow& row : rows) {
        TWorld world;
        view->Show(nullptr, nullptr, nullptr, 0);
        sync->Can = false;
        row.Setup(world, *view, *sync);
        // The row's case name labels any failure.
        EXPECT_EQ(Allowed(app->GetUiState()), row.Expected) << row.Case;
        view->Show(nullptr, nullptr, nullptr, 0);
    }
}

// --- deleting a folder

TEST_F(ControllerTest, DeletingAFolderAsksFirstAndMovesToANeighbour) {
    // The root holds Sub, Other, A and C, which is the count of 4 checked below.
    TWorld w;
    TPwdFolder* a = test::AddFolder(w.db, "A");
    TPwdFolder* c = test::AddFolder(w.db, "C");
    w.Open();
    view->Show(&w.db, &w.db, nullptr, 0);

    // No changes nothing; the text says whether the folder holds anything.
    ui->Answers = {2, 2};
    // Answer 2 declines each prompt. Sub holds a record, so its prompt uses the "not empty" text,
    // while empty A gets the short one.
    EXPECT_FALSE(app->DeleteFolder(w.sub));
    EXPECT_FALSE(app->DeleteFolder(a));
    ASSERT_EQ(ui->Shown.size(), 2u);
    EXPECT_EQ(ui->Shown[0].Text,
              "You are about to delete folder 'Sub', but it is not empty.\r\rAre you sure you want to delete this "
              "folder and all its contents?");
    EXPECT_EQ(ui->Shown[0].Flags, 292);
    EXPECT_EQ(ui->Shown[1].Text, "Are you sure you want to delete folder 'A'?");
    EXPECT_EQ(w.db.GetItems().Count(), 4);
    EXPECT_FALSE(w.db.Modified());

    // Listed by the view: the next folder in the view gets the focus ("Other" follows "C").
    const TGuid cGuid = c->Guid();
    // Answer 1 confirms. The view is rebuilt once, and the database becomes modified.
    ui->Answers = {1};
    EXPECT_TRUE(app->DeleteFolder(c));
    EXPECT_EQ(w.db.FindFolder(cGuid, true), nullptr);
    ASSERT_NE(view->FocusedItem(), nullptr);
    EXPECT_EQ(static_cast<TPwdFolder*>(view->FocusedItem())->GetName(), "Other");
    EXPECT_TRUE(w.db.Modified());
    EXPECT_EQ(view->rebuilds, 1);

    // The current folder itself: its parent's list in name order, and the previous folder when
    // the next item is no folder.
    test::AddRecord(w.db, {{"Title", "Loose"}});
    // With Z current, nullptr deletes the current folder. By name the folders are A, Other, Sub
    // and Z, so the focus lands on Sub, the one before Z.
    TPwdFolder* z = test::AddFolder(w.db, "Z");
    view->Show(&w.db, z, nullptr, 0);
    ui->Answers = {1};
    EXPECT_TRUE(app->DeleteFolder(nullptr));
    ASSERT_NE(view->Folder(), nullptr);
    EXPECT_EQ(view->Folder()->GetName(), "Sub");
}

TEST_F(ControllerTest, ADeletionTheRightsForbidIsShownNotRaised) {
    // The viewer confirms with the first answer and dismisses the denial with the second.
    TWorld w;
    w.AddUsers();
    w.Open();
    w.db.Logon(w.viewer->Guid());
    view->Show(&w.db, &w.db, nullptr, 0);
    ui->Answers = {1, 1};
    EXPECT_FALSE(app->DeleteFolder(w.sub));
    ASSERT_EQ(ui->Shown.size(), 2u);
    EXPECT_EQ(ui->Shown[1].Text, "Access denied.");
    EXPECT_EQ(ui->Shown[1].Flags, 16);
    // The folder survives, and both the UI-lock and wait counters are back at zero after the
    // denial.
    EXPECT_NE(w.db.FindFolder(w.sub->Guid(), true), nullptr);
    EXPECT_EQ(app->UiLockCount(), 0);
    EXPECT_EQ(app->WaitCount(), 0);
}

class SharedDeleteTest : public ControllerTest {
protected:
    SharedDeleteTest() {
        // The file is written by a database in an inner scope, so that writer is gone before the
        // controller lists the directory and opens the first database found.
        dir = home.path + "/dbs";
        std::filesystem::create_directories(dir);
        file = dir + "/vqbase1.dat";
        {
            TPwdBase db;
            db.SetPassword(kPassword);
            db.SetCipherList(kOneCipher);
            db.SetName("Team");
            db.SetShared(true);
            test::AddFolder(db, "Old");
            test::AddFolder(db, "Keep");
            db.SaveToFile(file, true);
        }
        team = &test::ListAndOpenFirst(*app, dir, kPassword);
        view->Show(team, team, nullptr, 0);
    }
    TPwdFolder* Folder(const std::string& name) {
        // Searches the root by name on every call, so after a re-read it returns the current
        // folder object rather than an old pointer.
        for (TPwdItem* item : team->GetItems())
            if (item->IsFolder() && static_cast<TPwdFolder*>(item)->GetName() == name)
                return static_cast<TPwdFolder*>(item);
        return nullptr;
    }
    /// The folder names in the file, as another program reads them.
    std::string NamesInFile() {
        // Opens the file with a separate database and sorts the items, so the result does not
        // depend on file order. Every item is cast to a folder, and each name is followed by a
        // space, as in "Keep Old ".
        TPwdBase other;
        other.SetFileName(file);
        other.OpenWithPassword(kPassword);
        std::string names;
        other.GetItems().SortBy(0, false, nullptr);
        for (TPwdItem* item : other.GetItems()) names += static_cast<TPwdFolder*>(item)->GetName() + " ";
        return names;
    }

    std::string dir;
    std::string file;
    TPwdBase* team = nullptr;
};

TEST_F(SharedDeleteTest, ALockThatCannotBeTakenAndIsCancelledChangesNothing) {
    test::ScopedFakeClock clock;
    // Another database takes the file's lock before the controller tries to.
    TPwdBase holder;
    holder.SetFileName(file);
    ASSERT_TRUE(holder.Lock(1));
    // Answer 1 confirms the deletion; answer 2 on the lock message cancels.
    ui->Answers = {1, 2};
    EXPECT_TRUE(app->DeleteFolder(Folder("Old")));
    ASSERT_EQ(ui->Shown.size(), 2u);
    EXPECT_EQ(ui->Shown[1].Text, "Cannot lock database 'Team' for exclusive access.");
    EXPECT_EQ(ui->Shown[1].Flags, 53);
    // The return value is true, yet Old remains, the database is unmodified, the file is unchanged
    // and the wait counter is zero.
    EXPECT_NE(Folder("Old"), nullptr);
    EXPECT_FALSE(team->Modified());
    EXPECT_EQ(NamesInFile(), "Keep Old ");
    EXPECT_EQ(app->WaitCount(), 0);
}

TEST_F(SharedDeleteTest, TheDeletionIsMadeOnTheLatestFileAndSavedAtOnce) {
    // Another program added a folder meanwhile; the folder object we hold is replaced by the
    // re-read and found again by its GUID.
    {
        // A second database adds Theirs to the file, which the controller has not read.
        TPwdBase other;
        other.SetFileName(file);
        other.OpenWithPassword(kPassword);
        test::AddFolder(other, "Theirs");
        other.SaveToFile(std::string(), true);
    }
    ui->Answers = {1};
    EXPECT_TRUE(app->DeleteFolder(Folder("Old")));
    // Theirs is kept, so the deletion was applied to the file as re-read. The save happens at
    // once, leaving the database unmodified, unlocked and without a lock file.
    EXPECT_EQ(NamesInFile(), "Keep Theirs ");
    EXPECT_FALSE(team->Modified());
    EXPECT_FALSE(team->IsLocked());
    EXPECT_FALSE(std::filesystem::exists(file + ".lock"));

    // Deleted by the other program meanwhile: nothing more to do.
    {
        // Theirs is found in the controller's tree, but is removed from the file before the
        // controller deletes it.
        TPwdBase other;
        other.SetFileName(file);
        other.OpenWithPassword(kPassword);
        TPwdItem* theirs = nullptr;
        for (TPwdItem* item : other.GetItems())
            if (static_cast<TPwdFolder*>(item)->GetName() == "Theirs") theirs = item;
        theirs->Free();
        other.SaveToFile(std::string(), true);
    }
    ui->Answers = {1};
    // The deletion still reports true, and both the file and the controller's tree end up without
    // Theirs.
    EXPECT_TRUE(app->DeleteFolder(Folder("Theirs")));
    EXPECT_EQ(NamesInFile(), "Keep ");
    EXPECT_EQ(Folder("Theirs"), nullptr);
}

// --- field texts

TEST_F(ControllerTest, FieldTypeCaptions) {
    const struct {
        int type;
        int subType;
        const char* caption;
    } cases[] = {{1, 1, "String, Password field"},
                 {1, 0, "String"},
                 {2, 0, "Date"},
                 {3, 2, "Integer, Multiline text"},
                 {4, 3, "Float, Clickable URL"},
                 {6, 4, "Checkbox, Predefined values"},
                 {5, 0, "???"},
                 {1, 243, "String"},
                 {0, 1, "???, Password field"}};
    for (const auto& c : cases) EXPECT_EQ(app->FieldTypeCaption(c.type, c.subType), c.caption);
}

TEST_F(ControllerTest, AModifiedByValueShowsTheUsersName) {
    TWorld w;
    w.AddUsers();
    // Users are, in order: the first user, viewer, deleter, ext (an external account) and gone.
    TPwdBaseUser& external = w.AddUser("ext", "V");
    external.SetKind(ukExternalAccount);
    TPwdBaseUser& gone = w.AddUser("gone", "V");
    const TGuid goneGuid = gone.Guid();
    const auto stamp = [&](const TGuid& guid, const std::string& tail) {
        // The stamp is the GUID's raw bytes followed by an optional tail, which here carries the
        // external account's id.
        return StampedRecord(*w.sub, std::string(reinterpret_cast<const char*>(guid.Bytes), sizeof guid.Bytes) + tail);
    };
    TPwdPassword* byViewer = stamp(w.viewer->Guid(), "");
    TPwdPassword* byFirst = stamp(w.db.Users().FirstUser()->Guid(), "");
    TPwdPassword* byGone = stamp(goneGuid, "");
    TPwdPassword* byExternal = stamp(external.Guid(), "account-7");
    // Deleted after stamping, so byGone names a user who no longer exists and shows "<unknown>".
    w.db.Users().DeleteUser(w.db.Users().IndexOf(&gone));
    w.Open();
    ASSERT_TRUE(IsNullGuid(w.db.Users().FirstUser()->Guid()));

    const auto shown = [&](TPwdPassword* record, const char* fieldName = nullptr) {
        TPwdFieldsList* fields = record->GetFields();
        TPwdField* field = fieldName != nullptr ? fields->FindByName(fieldName) : fields->FindBySubType(fstModifiedBy);
        return std::string(app->GetFieldDisplayValue(*field).View());
    };
    EXPECT_EQ(shown(byViewer), "viewer");
    // The first user's GUID is all zeros.
    EXPECT_EQ(shown(byFirst), w.db.Users().FirstUser()->Name());
    EXPECT_EQ(shown(byGone), "<unknown>");
    EXPECT_EQ(shown(byExternal), "ext");
    // The static hook may replace the name using the tail id; without it, the external user's own
    // name is shown.
    TPwdMgrApp::ResolveUserName = [](std::string& name, const std::string& id) {
        if (id == "account-7") name = "Seven";
    };
    EXPECT_EQ(shown(byExternal), "Seven");
    // Reset because the hook is static and would otherwise carry over into later tests.
    TPwdMgrApp::ResolveUserName = nullptr;
    // A record with no stamp shows an empty text, and other fields show their text unchanged.
    EXPECT_EQ(shown(w.record), "");
    EXPECT_EQ(shown(byViewer, "Title"), "Stamped");

    // An empty reference shows nothing, while a reference shorter than a GUID shows "<unknown>".
    EXPECT_EQ(app->GetUserDisplayName(w.db, ""), "");
    EXPECT_EQ(app->GetUserDisplayName(w.db, "short"), "<unknown>");
}

TEST_F(ControllerTest, AModifiedByValueShowsNothingWithOneUser) {
    TWorld w;
    // With only the default user, even a stamped "Modified by" field shows empty.
    TPwdPassword* record = StampedRecord(*w.sub, std::string(16, '\0'));
    w.Open();
    EXPECT_EQ(std::string(app->GetFieldDisplayValue(*record->GetFields()->FindBySubType(fstModifiedBy)).View()), "");
}

// --- small routines

TEST(ControllerTextTest, ExtractFirstAndUnquote) {
    // ExtractFirst returns the text before the first separator and leaves what follows it in rest.
    // Without a separator, the whole text is returned and rest becomes empty; a leading separator
    // gives an empty first part.
    const struct {
        const char* text;
        const char* first;
        const char* rest;
    } splits[] = {{"Db\\{A}\\{B}", "Db", "{A}\\{B}"}, {"Db", "Db", ""}, {"\\x", "", "x"}, {"", "", ""}};
    for (const auto& c : splits) {
        std::string rest = c.text;
        EXPECT_EQ(ExtractFirst(rest, "\\"), c.first) << c.text;
        EXPECT_EQ(rest, c.rest) << c.text;
    }
    const struct {
        const char* in;
        const char* out;
    } quotes[] = {{"\"abc\"", "abc"}, {"\"a\"\"b\"", "a\"b"}, {"\"\"", "\"\""}, {"abc", "abc"},
                  {"\"abc", "abc"},   {"\"ab\"cd", "ab"},     {"", ""}};
    for (const auto& c : quotes) EXPECT_EQ(Unquote(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv
