// The database dialog's model and the data view's database command: creating a database (its
// layout, ciphers, file name and template folders), the password and name checks, which parts
// may change for a database synchronised from another installation or without right A, moving
// the file to a new location without ever replacing another file, and the cloud settings with
// the sync that follows them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/DataView.h"
#include "app/DatabaseEditor.h"
#include "app/PwdMgrApp.h"
#include "app/SysRoutines.h"
#include "base/Format.h"
#include "database/PwdBase.h"
#include "database/PwdCipherRegistry.h"
#include "database/PwdServices.h"
#include "tests/support/ControllerHarness.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeSync.h"
#include "tests/support/ScriptedBinder.h"
#include "tests/support/ScriptedUi.h"
#include "tests/support/TempHome.h"

namespace qv {
namespace {

namespace app = res::pwdmgrapp;
using test::kDbPassword;

// Reads the whole file as raw bytes, so a file's contents can be compared before and after a
// command. A missing file gives an empty string because the stream yields no characters.
std::string ReadBytes(const std::string& fileName) {
    std::ifstream in(fileName, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes the bytes over the file in binary mode. The temporary stream is flushed and closed at the
// end of the statement.
void WriteBytes(const std::string& fileName, const std::string& bytes) {
    std::ofstream(fileName, std::ios::binary) << bytes;
}

// Collects the names of the folder's direct child folders in list order and skips items that are
// not folders. The order matters where the result is compared with a fixed sequence.
std::vector<std::string> FolderNames(TPwdFolder& folder) {
    std::vector<std::string> names;
    for (TPwdItem* item : folder.GetItems())
        if (item->IsFolder()) names.push_back(static_cast<TPwdFolder*>(item)->GetName());
    return names;
}

// Lists the field names of the folder's layout in index order. A folder without a field list gives
// an empty vector, so two layouts can be compared by their names alone.
std::vector<std::string> LayoutNames(TPwdFolder& folder) {
    std::vector<std::string> names;
    TPwdFieldsList* fields = folder.GetFields();
    for (int i = 0; fields != nullptr && i < fields->Count(); ++i) names.push_back(fields->GetField(i)->Name());
    return names;
}

/// What the database dialog's boxes hold.
struct TDbForm {
    std::string Name;
    std::string Password1;
    std::string Password2;
    std::string Description;
    std::string FileName;
    // CloudSync and Drive go together on load: the box is ticked exactly when the working copy
    // names a drive, and unticking it makes Read clear the drive.
    bool CloudSync = false;
    std::string Drive;
    // The "take the master role" tick. Read turns it into master state 3 only when the copy's
    // state is 1.
    bool SyncMaster = false;
};

/// Plays the database dialog the way the desktop's form does: it loads its boxes from the
/// editor's working copy when it opens and writes them back into the copy when the editor reads
/// the values. The script (PressOk, PressCancel, Do) is the scripted binder's.
class TDbDialog final {
public:
    // Hooks three editor events. OnCreateUI lets the binder build its window and then loads the
    // boxes. OnExecute records the start page, the read-only state and the cloud flag before
    // running the script. OnReadValues writes the boxes back. The handlers capture this and stay
    // on the editor, so the dialog must live until the editor's command returns.
    explicit TDbDialog(TDatabaseEditor& editor) : m_editor(editor), script(editor) {
        editor.OnCreateUI = [this](TCustomEditor& sender) {
            script.CreateUI(sender);
            Load();
        };
        editor.OnExecute = [this](TCustomEditor& sender) {
            // StartPages grows by one per opening, so a test can tell how often the window was
            // shown and on which page.
            StartPages.push_back(sender.StartPage());
            ReadOnly = sender.ReadOnly();
            CloudEditable = m_editor.CloudEditable;
            return script.Execute(sender);
        };
        editor.OnReadValues = [this](TCustomEditor&) { return Read(); };
    }

    /// Changes the boxes while the window is open.
    TDbDialog& Edit(std::function<void(TDbForm& form)> change) {
        // The change is handed to the script rather than run now. Load resets Form when the window
        // opens, so an edit made earlier would be lost. Running it in the script keeps edits and
        // presses in the order they were chained.
        script.Do([this, change = std::move(change)] { change(Form); });
        return *this;
    }
    TDbDialog& PressOk() {
        script.PressOk();
        return *this;
    }
    TDbDialog& PressCancel() {
        script.PressCancel();
        return *this;
    }

    // The boxes as the user sees them, reset from the working copy at each opening.
    TDbForm Form;
    /// As loaded when the window opened.
    TDbForm Loaded;
    std::vector<int> StartPages;
    bool ReadOnly = false;
    bool CloudEditable = false;

private:
    // Starts from an empty form, so the confirmation box is always blank on opening. The master
    // tick is set only for a linked drive whose master state is not 1. Loaded keeps this first
    // picture so tests can check what the window showed.
    void Load() {
        TPwdBase& copy = *m_editor.WorkingCopy;
        Form = {};
        Form.Name = copy.GetName();
        Form.Password1 = std::string(copy.GetPassword().View());
        Form.Description = copy.Description();
        Form.FileName = copy.FileName();
        Form.Drive = m_editor.GetCloudDrive();
        Form.CloudSync = !Form.Drive.empty();
        Form.SyncMaster = Form.CloudSync && copy.GetMasterAppState() != 1;
        Loaded = Form;
    }

    // Writes every box into the copy whatever the editor allows, while the confirmation goes to
    // the editor instead of the copy. RestoreSettings runs before the cloud boxes are applied, so
    // SetCloudDrive works on what it leaves.
    bool Read() {
        TPwdBase& copy = *m_editor.WorkingCopy;
        copy.SetName(Form.Name);
        copy.SetDescription(Form.Description);
        copy.SetPassword(Form.Password1);
        m_editor.PasswordConfirmation = Form.Password2;
        copy.SetFileName(Form.FileName);
        m_editor.RestoreSettings();
        if (Form.CloudSync) {
            m_editor.SetCloudDrive(Form.Drive);
            // Ticking master only raises state 1 to 3. Any other state is left alone, and
            // unticking never lowers it.
            if (Form.SyncMaster && copy.GetMasterAppState() == 1) copy.SetMasterAppState(3);
        } else {
            // An empty drive name is what empties the settings, as the working-copy test shows,
            // and that includes a master line.
            m_editor.SetCloudDrive({});
        }
        return true;
    }

    TDatabaseEditor& m_editor;

public:
    // Public, so tests read Caption, Focused, OkPresses and OkAccepted from it.
    test::TScriptedBinder script;
};

/// PwdAppId for a scope: this installation's identity, which decides who is the sync master.
class ScopedAppId final {
public:
    // Saves the global PwdAppId and puts id in its place; the destructor restores the saved value,
    // so one test's identity does not reach the next. Copying is deleted so the restore happens
    // exactly once.
    explicit ScopedAppId(const std::string& id) : m_previous(PwdAppId) { PwdAppId = id; }
    ~ScopedAppId() { PwdAppId = m_previous; }
    ScopedAppId(const ScopedAppId&) = delete;
    ScopedAppId& operator=(const ScopedAppId&) = delete;

private:
    std::string m_previous;
};

// With ScopedAppId(kThisApp) in force, a MasterAppId line naming kThisApp makes this installation
// master, and kOtherApp makes another installation master.
constexpr char kThisApp[] = "{11111111-1111-1111-1111-111111111111}";
constexpr char kOtherApp[] = "{22222222-2222-2222-2222-222222222222}";

class DatabaseEditorTest : public ::testing::Test {
protected:
    // The fake sync maker gets the address of sync, so the fixture can set Can and read Changed on
    // the fake it makes. UseDatabaseFolder points the app at the temporary home. OnSyncDatabase
    // only records each request instead of running a sync.
    DatabaseEditorTest() {
        RegisterStandardCiphers();
        TAppSeams seams;
        seams.MakeSync = test::TFakeSync::Maker(&sync);
        app = CreateController<TPwdMgrApp>(std::move(seams));
        ui = std::make_unique<test::TScriptedUi>(*app);
        dir = test::UseDatabaseFolder(*app, home.path);
        app->OnSyncDatabase = [this](TPwdBase& db, bool automatic) { syncs.emplace_back(&db, automatic); };
    }
    ~DatabaseEditorTest() override {
        // Clears the view's current folder before the controller is destroyed, so the view is not
        // left on a folder of a database that goes away with it.
        if (app) app->MainView().SetCurrentFolder(nullptr);
        app.reset();
    }

    TDataView& View() { return app->MainView(); }
    TDatabaseEditor& Editor() { return View().DatabaseEditor(); }
    std::string File(const std::string& name) const { return dir + "/" + name; }

    /// Writes a database file, lists it and opens it.
    TPwdBase& MakeOpen(const std::string& fileName, const std::string& name,
                       const std::function<void(TPwdBase&)>& setup = nullptr) {
        // Writes the file, rescans so it is listed, then finds the listed object by file name. It
        // opens that object with the test password and clears Modified, so later checks see only
        // the dialog's changes. It throws when the scan did not list the file.
        test::WriteDatabase(File(fileName), name, setup);
        app->Refresh(rfScan);
        for (int i = 0; i < app->DatabaseList().Count(); ++i) {
            TPwdBase* db = app->DatabaseList().Items(i);
            if (db->FileName() != File(fileName)) continue;
            db->OpenWithPassword(kDbPassword);
            db->SetModified(false);
            return *db;
        }
        throw std::runtime_error("not listed: " + fileName);
    }

    /// Logs a user of its own with these rights on to db.
    void LogOnWithRights(TPwdBase& db, const std::string& rights) {
        // The user gets a fresh guid and is logged on by that guid. Modified is then cleared so
        // adding the user does not count as a change in later checks.
        auto user = std::make_unique<TPwdBaseUser>();
        user->SetName("clerk");
        user->SetRights(rights);
        user->SetGuid(NewGuid());
        const TGuid guid = user->Guid();
        db.Users().AddUser(std::move(user));
        db.Logon(guid);
        db.SetModified(false);
    }

    // After every command no UI lock or wait is left, the working copy is dropped, the
    // confirmation is blank and the start page is back at 0. Editor state must not carry over into
    // the next opening.
    void ExpectCommandEnded() {
        EXPECT_EQ(app->UiLockCount(), 0);
        EXPECT_EQ(app->WaitCount(), 0);
        EXPECT_EQ(Editor().WorkingCopy, nullptr);
        EXPECT_EQ(Editor().PasswordConfirmation, "");
        EXPECT_EQ(Editor().StartPage(), 0);
    }

    test::TempHome home;
    test::TFakeSync* sync = nullptr;
    std::unique_ptr<TPwdMgrApp> app;
    std::unique_ptr<test::TScriptedUi> ui;
    std::string dir;
    // One entry per requested sync: the database and its automatic flag.
    std::vector<std::pair<TPwdBase*, bool>> syncs;
};

// ---------------------------------------------------------------------------------------------
// A new database

TEST_F(DatabaseEditorTest, ANewDatabaseHasTheDefaultLayoutEveryCipherAndTheFirstFreeFileName) {
    // vqbase1.dat is taken, so the first free number for the new file is 2.
    test::WriteDatabase(File("vqbase1.dat"), "Taken");
    app->Refresh(rfScan);
    const int listed = app->DatabaseList().Count();

    TDbDialog dialog(Editor());
    dialog.Edit([](TDbForm& form) {
              form.Name = "  Home  ";
              // The padded name and the description with its trailing CR LF are checked later in
              // trimmed form.
              form.Password1 = form.Password2 = "long enough";
              form.Description = " private things\r\n";
          })
        .PressOk();
    // A null database asks for a new one; false means no template folders, where true gives the
    // four folders of the next test.
    TPwdBase* db = View().EditDatabase(nullptr, false);
    ASSERT_NE(db, nullptr);

    EXPECT_EQ(dialog.script.Caption, "New database");
    EXPECT_EQ(dialog.Loaded.Name, "New database");
    EXPECT_EQ(dialog.Loaded.Password1, "");
    EXPECT_EQ(dialog.Loaded.FileName, File("vqbase2.dat"));
    EXPECT_FALSE(dialog.ReadOnly);

    EXPECT_EQ(app->DatabaseList().Count(), listed + 1);
    EXPECT_GE(app->DatabaseList().IndexOf(db), 0);
    EXPECT_EQ(app->GetCurrentDatabase(), db);
    EXPECT_EQ(db->GetName(), "Home");
    EXPECT_EQ(db->Description(), "private things");
    EXPECT_EQ(db->GetPassword().View(), "long enough");
    EXPECT_EQ(db->FileName(), File("vqbase2.dat"));
    // One character per registered cipher id, in registry order; RegisterStandardCiphers
    // registered eight of them.
    std::string everyCipher;
    for (std::size_t i = 0; i < CipherRegistryCount(); ++i)
        everyCipher += static_cast<char>(CipherRegistryEntry(i).Id);
    EXPECT_EQ(db->CipherList(), everyCipher);
    EXPECT_EQ(everyCipher.size(), 8u);
    // Nothing but the default layout.
    TPwdBase fresh;
    EXPECT_EQ(LayoutNames(*db), LayoutNames(fresh));
    EXPECT_TRUE(FolderNames(*db).empty());
    // A private database waits for the user's own save.
    EXPECT_TRUE(db->Modified());
    EXPECT_TRUE(syncs.empty());
    ExpectCommandEnded();
}

TEST_F(DatabaseEditorTest, ANewDatabaseWithTemplatesGetsFourFoldersInOrder) {
    TDbDialog dialog(Editor());
    dialog.Edit([](TDbForm& form) { form.Password1 = form.Password2 = "long enough"; }).PressOk();
    // true requests the template folders.
    TPwdBase* db = View().EditDatabase(nullptr, true);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(FolderNames(*db), (std::vector<std::string>{"Credit cards", "Notes", "Contacts", "Web accounts"}));
    std::vector<int> icons;
    std::vector<std::size_t> fieldCounts;
    for (TPwdItem* item : db->GetItems()) {
        icons.push_back(item->StoredIconIndex());
        fieldCounts.push_back(LayoutNames(*static_cast<TPwdFolder*>(item)).size());
    }
    EXPECT_EQ(icons, (std::vector<int>{4, 12, 14, 10}));
    // Credit cards, notes, persons and web accounts: no software licenses.
    EXPECT_EQ(fieldCounts, (std::vector<std::size_t>{10, 6, 24, 10}));
    EXPECT_EQ(app->GetCurrentDatabase(), db);
    // The view shows the new folders.
    EXPECT_EQ(View().Count(), 4);
    ExpectCommandEnded();
}

TEST_F(DatabaseEditorTest, ACancelledNewDatabaseIsNotListed) {
    TDbDialog dialog(Editor());
    dialog.Edit([](TDbForm& form) { form.Name = "Home"; }).PressCancel();
    // Cancel returns null and leaves the list and the current database empty.
    EXPECT_EQ(View().EditDatabase(nullptr, true), nullptr);
    EXPECT_EQ(app->DatabaseList().Count(), 0);
    EXPECT_EQ(app->GetCurrentDatabase(), nullptr);
    ExpectCommandEnded();
}

// The template is the user's text: a "%" is not a format, and two "*" give one number twice.
TEST_F(DatabaseEditorTest, ANewFileNameFollowsATemplateWithPercentAndTwoStars) {
    // The template is read from the settings. "%s%d" stays literal, and in an empty folder each
    // "*" becomes the number 1, giving v%s%d1x1.dat.
    app->GetSettings().WriteString("Options", "DbFileNameTemplate", "v%s%d*x*.dat");
    TDbDialog dialog(Editor());
    dialog.Edit([](TDbForm& form) { form.Password1 = form.Password2 = "long enough"; }).PressOk();
    TPwdBase* db = View().EditDatabase(nullptr, false);
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->FileName(), File("v%s%d1x1.dat"));
    EXPECT_EQ(db->GetName(), "New database");
    ExpectCommandEnded();
}

// ---------------------------------------------------------------------------------------------
// The checks of the OK button

struct PasswordCase {
    // Label for SCOPED_TRACE. "******" in the password box is what an open database loads, so that
    // value means the password box was left untouched.
    const char* label;
    std::string name;
    std::string password;
    std::string confirmation;
    /// The error box's text; empty when the dialog is accepted.
    std::string message;
    /// The field the error focuses.
    const char* focused;
    /// The database's password afterwards.
    std::string result;
};

TEST_F(DatabaseEditorTest, NameAndPasswordRules) {
    // The message is built from the resource with a minimum length of 8 and pinned to its exact
    // text.
    const std::string shortMessage = Format(app::sShortPassword, 8);
    ASSERT_EQ(shortMessage, "Password must be at least 8 characters in length.");
    const std::vector<PasswordCase> cases = {
        {"untouched", "Alpha", "******", "", "", "", kDbPassword},
        {"untouched, stray confirmation", "Alpha", "******", "junk", "", "", kDbPassword},
        {"blank name", " \t ", "******", "", "Please enter database name.", "#1", kDbPassword},
        {"emptied", "Alpha", "", "", "You can not use empty password.", "#2", kDbPassword},
        {"mismatch", "Alpha", "abcdefgh", "abcdefgX", "Passwords do not match. Please enter passwords again.", "#2",
         kDbPassword},
        {"seven", "Alpha", "abcdefg", "abcdefg", shortMessage, "#2", kDbPassword},
        // Characters count, not bytes: seven umlauts are fourteen bytes.
        {"seven wide", "Alpha", "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4",
         "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", shortMessage, "#2", kDbPassword},
        {"eight", "Alpha", "abcdefgh", "abcdefgh", "", "", "abcdefgh"},
        // Blanks at either end are part of the password, not trimmed off.
        {"blanks", "Alpha", " pass phrase ", " pass phrase ", "", "", " pass phrase "},
    };
    // Each case opens the same file afresh and closes it at the end of the round.
    for (const PasswordCase& c : cases) {
        SCOPED_TRACE(c.label);
        TPwdBase& db = MakeOpen("vqbase1.dat", "Alpha");
        // Cleared so only this case's message boxes are counted.
        ui->Shown.clear();
        TDbDialog dialog(Editor());
        dialog.Edit([&](TDbForm& form) {
                  form.Name = c.name;
                  form.Password1 = c.password;
                  form.Password2 = c.confirmation;
              })
            .PressOk();
        // An error keeps the dialog open. The script answers the box with 1 and then cancels, so
        // nothing is applied, although EditDatabase still returns the database.
        if (!c.message.empty()) {
            ui->Answers = {1};
            dialog.PressCancel();
        }
        EXPECT_EQ(View().EditDatabase(&db, false), &db);
        EXPECT_EQ(dialog.Loaded.Password1, "******");
        if (c.message.empty()) {
            EXPECT_TRUE(ui->Shown.empty());
        } else {
            ASSERT_EQ(ui->Shown.size(), 1u);
            EXPECT_EQ(ui->Shown[0].Text, c.message);
            EXPECT_EQ(dialog.script.Focused, std::vector<std::string>{c.focused});
        }
        EXPECT_EQ(db.GetPassword().View(), c.result);
        EXPECT_EQ(db.GetName(), "Alpha");
        // Untouched boxes change nothing.
        EXPECT_EQ(db.Modified(), c.result != kDbPassword);
        ExpectCommandEnded();
        // Closing lets the next case's MakeOpen list and open the file again.
        app->DoCloseDatabase(db);
    }
}

// Another program may open a shared database any moment: its changes reach the file at once.
TEST_F(DatabaseEditorTest, ASharedDatabaseIsSavedAtOnceUnderItsLock) {
    // The file is written with the shared flag set.
    TPwdBase& db = MakeOpen("vqbase1.dat", "Alpha", [](TPwdBase& d) { d.SetShared(true); });
    // Cleared so only the dialog's own change is counted.
    sync->Changed.clear();
    TDbDialog dialog(Editor());
    dialog.Edit([&](TDbForm& form) {
              form.Name = "Team";
              form.Description = "for everyone";
          })
        .PressOk();
    EXPECT_EQ(View().EditDatabase(&db, false), &db);
    // Exactly one change is reported. The database is saved, so it is not modified, and its lock
    // file is gone afterwards.
    EXPECT_EQ(sync->Changed, std::vector<const TPwdBase*>{&db});
    EXPECT_FALSE(db.Modified());
    EXPECT_FALSE(std::filesystem::exists(File("vqbase1.dat.lock")));
    // A separate base opens the file to prove the new name and description reached the disk.
    TPwdBase other;
    other.SetFileName(File("vqbase1.dat"));
    other.OpenWithPassword(kDbPassword);
    EXPECT_EQ(other.GetName(), "Team");
    EXPECT_EQ(other.Description(), "for everyone");
    ExpectCommandEnded();
}

TEST_F(DatabaseEditorTest, ARefusedLockAppliesNothing) {
    const test::ScopedFakeClock clock;
    TPwdBase& db = MakeOpen("vqbase1.dat", "Alpha", [](TPwdBase& d) { d.SetShared(true); });
    TPwdBase holder;
    holder.SetFileName(File("vqbase1.dat"));
    // holder takes the lock first, so the editor cannot get it.
    ASSERT_TRUE(holder.Lock(1));
    ui->Answers = {2};
    TDbDialog dialog(Editor());
    dialog.Edit([&](TDbForm& form) {
              form.Name = "Team";
              form.CloudSync = true;
              form.Drive = "dropbox";
              // The fake reports the location usable only from the moment the script links the
              // drive.
              sync->Can = true;
          })
        .PressOk();
    EXPECT_EQ(View().EditDatabase(&db, false), &db);
    holder.Unlock();
    ASSERT_EQ(ui->Shown.size(), 1u);
    EXPECT_EQ(ui->Shown[0].Text, "Cannot lock database 'Alpha' for exclusive access.");
    EXPECT_EQ(db.GetName(), "Alpha");
    // The settings stay empty, so the cloud change was not applied either.
    EXPECT_TRUE(db.Settings().empty());
    EXPECT_FALSE(db.Modified());
    EXPECT_TRUE(syncs.empty());
    ExpectCommandEnded();
}

// ---------------------------------------------------------------------------------------------
// What may change

struct RightsCase {
    const char* label;
    /// Who the sync master is ("" none), and whether the sync manager can sync the database.
    const char* master;
    // Whether the fake sync manager can sync the database.
    bool canSync;
    /// Rights of the logged-on user ("" the first user, all rights), a read-only file.
    const char* rights;
    bool readOnlyFile;
    // readOnly and cloudEditable are the states the dialog is expected to open with.
    bool readOnly;
    bool cloudEditable;
};

TEST_F(DatabaseEditorTest, OnlyTheCloudSettingsChangeWhenAnotherInstallationIsMasterAndOnlyWithRightA) {
    const ScopedAppId appId(kThisApp);
    // In these cases read-only follows from a possible sync while this installation is not master,
    // from a user without right A, or from a read-only file. Cloud editing needs right A and a
    // writable file.
    const std::vector<RightsCase> cases = {
        {"own master", kThisApp, true, "", false, false, true},
        {"another master", kOtherApp, true, "", false, true, true},
        {"no master", "", true, "", false, true, true},
        {"no sync", kOtherApp, false, "", false, false, true},
        {"another master, no right A", kOtherApp, true, "IUDV", false, true, false},
        {"no right A", "", false, "IUDV", false, true, false},
        {"read-only file", kOtherApp, true, "", true, true, false},
    };
    for (const RightsCase& c : cases) {
        SCOPED_TRACE(c.label);
        TPwdBase& db = MakeOpen("vqbase1.dat", "Alpha", [&](TPwdBase& d) {
            // The settings hold a drive line with a token and, when a master is given, a
            // MasterAppId line.
            d.SetSettingsText(std::string("drive=dropbox\taccess_token=tok-secret\r\n") +
                              (*c.master != 0 ? std::string("MasterAppId=") + c.master : std::string()));
        });
        if (*c.rights != 0) LogOnWithRights(db, c.rights);
        db.SetReadOnly(c.readOnlyFile);
        sync->Can = c.canSync;
        syncs.clear();
        ui->Shown.clear();

        TDbDialog dialog(Editor());
        // Every box written, as a form that failed to lock its read-only boxes would.
        dialog.Edit([&](TDbForm& form) {
                  form.Name = "Renamed";
                  form.Description = "changed";
                  form.Password1 = form.Password2 = "new password";
                  form.Drive = "google";
                  form.SyncMaster = false;
                  // Once linked, the location is usable.
                  sync->Can = true;
              })
            .PressOk();
        // When nothing may change, the script also cancels, so the window ends either way.
        if (c.readOnly && !c.cloudEditable) dialog.PressCancel();
        EXPECT_EQ(View().EditDatabase(&db, false), &db);
        EXPECT_EQ(dialog.ReadOnly, c.readOnly);
        EXPECT_EQ(dialog.CloudEditable, c.cloudEditable);

        // A read-only dialog keeps the old name, the empty description and the old password.
        EXPECT_EQ(db.GetName(), c.readOnly ? "Alpha" : "Renamed");
        EXPECT_EQ(db.Description(), c.readOnly ? "" : "changed");
        EXPECT_EQ(db.GetPassword().View(), c.readOnly ? kDbPassword : "new password");
        if (c.cloudEditable) {
            // A new drive replaces every settings line, the token and master line included, with
            // one drive line, and asks for exactly one sync that is not automatic.
            EXPECT_EQ(db.Settings(), std::vector<std::string>{"drive=google"});
            ASSERT_EQ(syncs.size(), 1u);
            EXPECT_EQ(syncs[0], std::make_pair(&db, false));
        } else {
            // The original drive line keeps its token.
            EXPECT_EQ(db.Settings().at(0), "drive=dropbox\taccess_token=tok-secret");
            EXPECT_TRUE(syncs.empty());
        }
        EXPECT_TRUE(ui->Shown.empty());
        ExpectCommandEnded();
        db.SetReadOnly(false);
        app->DoCloseDatabase(db);
    }
}

// ---------------------------------------------------------------------------------------------
// The cloud settings

TEST_F(DatabaseEditorTest, LinkingACloudDriveStartsASyncAfterTheDialogAndLogsNoToken) {
    std::vector<std::string> log;
    const TLogSink previous = SetLogSink([&log](int, const std::string& text) { log.push_back(text); });
    // Restores the previous log sink when the test ends, including when an ASSERT returns early.
    struct TRestore {
        TLogSink sink;
        ~TRestore() { SetLogSink(std::move(sink)); }
    } restore{previous};

    TPwdBase& db = MakeOpen("vqbase1.dat", "Alpha");
    // -1 means the sync handler was never called.
    int uiLocksDuringSync = -1;
    // Replaces the fixture's handler so it also records the UI lock count at the moment of the
    // sync.
    app->OnSyncDatabase = [&](TPwdBase& synced, bool automatic) {
        syncs.emplace_back(&synced, automatic);
        uiLocksDuringSync = app->UiLockCount();
    };
    {
        // The inner scope ends the first dialog before the second one sets its own handlers on the
        // editor.
        TDbDialog dialog(Editor());
        dialog.Edit([&](TDbForm& form) {
                  form.CloudSync = true;
                  form.Drive = "dropbox";
                  // The location is usable from now on.
                  sync->Can = true;
              })
            .PressOk();
        EXPECT_EQ(View().EditDatabase(&db, false), &db);
    }
    // The private database is changed but not saved, so it stays modified.
    EXPECT_EQ(db.Settings(), std::vector<std::string>{"drive=dropbox"});
    EXPECT_TRUE(db.Modified());
    ASSERT_EQ(syncs.size(), 1u);
    EXPECT_EQ(syncs[0], std::make_pair(&db, false));
    // The sync may merge: the UI lock is down.
    EXPECT_EQ(uiLocksDuringSync, 0);

    // The sync filled in its tokens; taking the master role changes the settings again, and
    // the log names the database but shows none of the settings.
    db.SetSettingsText("drive=dropbox\taccess_token=tok-secret-1\trefresh_token=tok-secret-2");
    db.SetModified(false);
    log.clear();
    syncs.clear();
    TDbDialog again(Editor());
    // The copy has a drive and no master line, so the tick raises the state and
    // "MasterAppId=force" is appended. The token line stays because the drive is unchanged.
    again.Edit([](TDbForm& form) { form.SyncMaster = true; }).PressOk();
    EXPECT_EQ(View().EditDatabase(&db, false), &db);
    EXPECT_EQ(db.Settings(), (std::vector<std::string>{"drive=dropbox\taccess_token=tok-secret-1\trefresh_token=tok-secret-2",
                                                       "MasterAppId=force"}));
    EXPECT_EQ(syncs.size(), 1u);
    bool named = false;
    // No log line may contain a token or the master line, and at least one must name the database.
    for (const std::string& line : log) {
        EXPECT_EQ(line.find("tok-secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("MasterAppId"), std::string::npos) << line;
        named = named || line.find("'Alpha'") != std::string::npos;
    }
    EXPECT_TRUE(named);
    ExpectCommandEnded();
}

TEST_F(DatabaseEditorTest, UnlinkingEmptiesTheSettingsMasterIncludedAndStartsNoSync) {
    TPwdBase& db = MakeOpen("vqbase1.dat", "Alpha", [](TPwdBase& d) {
        d.SetSettingsText(std::string("drive=dropbox\taccess_token=tok-secret\r\nMasterAppId=") + kOtherApp);
    });
    TDbDialog dialog(Editor());
    dialog.Edit([](TDbForm& form) { form.CloudSync = false; }).PressOk();
    EXPECT_EQ(View().EditDatabase(&db, false), &db);
    // The window loaded the existing link before the box was unticked.
    EXPECT_TRUE(dialog.Loaded.CloudSync);
    EXPECT_EQ(dialog.Loaded.Drive, "dropbox");
    // Unlinking also removes the master line, which leaves the settings empty.
    EXPECT_TRUE(db.Settings().empty());
    EXPECT_TRUE(db.Modified());
    EXPECT_TRUE(syncs.empty());
    ExpectCommandEnded();
}

TEST_F(DatabaseEditorTest, TheCloudDriveOfTheWorkingCopy) {
    struct Case {
        std::vector<std::string> lines;
        std::string drive;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{"MasterAppId=x"}, ""},
        {{"MasterAppId=x", "drive=google\taccess_token=t"}, "google"},
        // The first non-empty one wins.
        {{"drive=\tx=1", "drive=dropbox", "drive=google"}, "dropbox"},
        {{"\"drive=my drive\"\ttoken=t"}, "my drive"},
        {{"token=a drive=google"}, "google"},
    };
    TPwdBase db;
    TDatabaseEditor& editor = Editor();
    // The editor is pointed at a bare, unlisted base, and CreateWorkingCopy copies that base's
    // settings in each round.
    editor.Database = &db;
    for (const Case& c : cases) {
        std::string text;
        for (const std::string& line : c.lines) text += line + "\r\n";
        db.SetSettingsText(text);
        editor.CreateWorkingCopy();
        EXPECT_EQ(editor.GetCloudDrive(), c.drive) << text;
    }

    db.SetSettingsText("drive=dropbox\taccess_token=t\r\nMasterAppId=x");
    editor.CreateWorkingCopy();
    // Setting the same drive leaves the settings as they were, token and master included. A new
    // drive leaves one drive line, an empty name clears everything, and clearing twice changes
    // nothing.
    editor.SetCloudDrive("dropbox");
    EXPECT_EQ(editor.WorkingCopy->Settings(), db.Settings());
    editor.SetCloudDrive("google");
    EXPECT_EQ(editor.WorkingCopy->Settings(), std::vector<std::string>{"drive=google"});
    editor.SetCloudDrive("");
    EXPECT_TRUE(editor.WorkingCopy->Settings().empty());
    editor.SetCloudDrive("");
    EXPECT_TRUE(editor.WorkingCopy->Settings().empty());
    editor.DropWorkingCopy();
    // Otherwise the editor would keep a pointer to the local db, which is destroyed when the test
    // returns.
    editor.Database = nullptr;
}

// A database without a sync location opens its properties on the cloud page.
TEST_F(DatabaseEditorTest, SyncingADatabaseWithoutLocationOpensItsPropertiesOnTheCloudPage) {
    TPwdBase& db = MakeOpen("vqbase1.dat", "Alpha");
    // Without a usable location, SyncDatabase opens the properties instead of syncing.
    sync->Can = false;
    TDbDialog dialog(Editor());
    // The cancel is queued for the window that SyncDatabase opens.
    dialog.PressCancel();
    app->SyncDatabase(db, false);
    // The window opened once, on page 1, and no sync was requested.
    EXPECT_EQ(dialog.StartPages, std::vector<int>{1});
    EXPECT_TRUE(syncs.empty());
    ExpectCommandEnded();

    // The window's own handler, when set, is asked instead.
    int asked = 0;
    app->OnEditDatabaseProps = [&](TPwdBase& shown) {
        EXPECT_EQ(&shown, &db);
        EXPECT_EQ(Editor().StartPage(), 1);
        // The handler resets the start page itself; ExpectCommandEnded above shows 0 as the
        // resting value.
        Editor().SetStartPage(0);
        ++asked;
    };
    app->SyncDatabase(db, false);
    EXPECT_EQ(asked, 1);
    // The dialog did not open a second time.
    EXPECT_EQ(dialog.StartPages.size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// The file location

TEST_F(DatabaseEditorTest, ANewLocationAsksAndYesMovesNoKeepsCancelStaysInTheDialog) {
    struct Case {
        const char* label;
        int answer;
        bool moved;
    };
    // The answers follow the labels: 1 is yes, 2 is no and 3 is cancel.
    for (const Case& c : {Case{"yes", 1, true}, Case{"no", 2, false}, Case{"cancel", 3, false}}) {
        SCOPED_TRACE(c.label);
        TPwdBase& db = MakeOpen("vqbase1.dat", "Alpha");
        const std::string oldName = db.FileName();
        // Each answer gets its own target folder, so an earlier move leaves nothing in a later
        // case's way.
        const std::string newName = home.path + "/moved/" + c.label + "/vqbase7.dat";
        ui->Shown.clear();
        ui->Answers = {c.answer};
        TDbDialog dialog(Editor());
        dialog.Edit([&](TDbForm& form) {
                  form.FileName = newName;
                  form.Description = "kept";
              })
            .PressOk();
        // Cancel at the question returns to the dialog, and the script then cancels the window, so
        // not even the description is applied.
        if (c.answer == 3) dialog.PressCancel();
        EXPECT_EQ(View().EditDatabase(&db, false), &db);

        ASSERT_EQ(ui->Shown.size(), 1u);
        // The question's text is the resource formatted with the new, old and new names, in that
        // order.
        EXPECT_EQ(ui->Shown[0].Text, Format(app::sChangeLocWarning, newName, oldName, newName));
        EXPECT_EQ(ui->Shown[0].Flags, 35);
        EXPECT_EQ(ui->Shown[0].Title, "Confirmation");
        // Whatever the answer, OK was pressed only once.
        EXPECT_EQ(dialog.script.OkPresses, 1);
        EXPECT_EQ(db.FileName(), c.moved ? newName : oldName);
        EXPECT_EQ(std::filesystem::exists(newName), c.moved);
        EXPECT_EQ(std::filesystem::exists(oldName), !c.moved);
        EXPECT_TRUE(db.IsOpen());
        EXPECT_EQ(db.Description(), c.answer == 3 ? "" : "kept");
        ExpectCommandEnded();
        app->DoCloseDatabase(db);
        // Moves the file back so the next case starts from the old name.
        if (c.moved) std::filesystem::rename(newName, oldName);
        db.SetFileName(oldName);
    }
}

// Cancel at the move question, then the old location again and a new name: the second OK
// applies what the dialog shows then, not what the first one read.
TEST_F(DatabaseEditorTest, AfterCancelAtTheMoveQuestionTheDialogIsReadAgain) {
    TPwdBase& db = MakeOpen("vqbase1.dat", "Alpha");
    const std::string oldName = db.FileName();
    const std::string newName = home.path + "/moved/vqbase7.dat";
    // Only one answer is scripted; the second OK, back at the old location, asks nothing, as the
    // single shown box confirms.
    ui->Answers = {3};  // Cancel
    TDbDialog dialog(Editor());
    dialog.Edit([&](TDbForm& form) { form.FileName = newName; })
        .PressOk()
        .Edit([&](TDbForm& form) {
            form.FileName = oldName;
            form.Name = "Beta";
        })
        .PressOk();
    EXPECT_EQ(View().EditDatabase(&db, false), &db);
    EXPECT_EQ(ui->Shown.size(), 1u);
    // Only the second OK was accepted.
    EXPECT_EQ(dialog.script.OkAccepted, 1);
    EXPECT_EQ(db.FileName(), oldName);
    EXPECT_TRUE(std::filesystem::exists(oldName));
    EXPECT_FALSE(std::filesystem::exists(newName));
    EXPECT_EQ(db.GetName(), "Beta");
    ExpectCommandEnded();
}

// The move closes and reopens the database: whoever was logged on must still be.
TEST_F(DatabaseEditorTest, AMovedDatabaseKeepsTheUserLoggedOn) {
    // Run both with and without a required logon.
    for (const bool logonRequired : {false, true}) {
        SCOPED_TRACE(logonRequired);
        const TGuid boss = NewGuid();
        TPwdBase& db = MakeOpen("vqbase1.dat", "Alpha", [&](TPwdBase& d) {
            auto user = std::make_unique<TPwdBaseUser>();
            user->SetName("boss");
            user->SetRights("A");
            user->SetGuid(boss);
            d.Users().AddUser(std::move(user));
            d.SetLogonRequired(logonRequired);
        });
        db.Logon(boss);
        // The user password and change author are set so their survival across the close and
        // reopen can be checked.
        db.SetUserPassword(" boss pw ");
        db.ChangeAuthor = "boss@desk";
        db.SetModified(false);
        const std::string oldName = db.FileName();
        const std::string newName = home.path + "/moved/vqbase7.dat";
        ui->Answers = {1};
        TDbDialog dialog(Editor());
        dialog.Edit([&](TDbForm& form) { form.FileName = newName; }).PressOk();
        EXPECT_EQ(View().EditDatabase(&db, false), &db);

        EXPECT_EQ(db.FileName(), newName);
        ASSERT_TRUE(db.IsOpen());
        EXPECT_TRUE(db.GetCurrentUserGuid() == boss);
        EXPECT_EQ(db.LogonName(), "boss");
        // The logged-on user is still boss and not the first user.
        EXPECT_FALSE(db.FirstUserLoggedOn());
        EXPECT_EQ(db.GetUserPassword().View(), " boss pw ");
        EXPECT_EQ(db.ChangeAuthor, "boss@desk");
        ExpectCommandEnded();
        app->DoCloseDatabase(db);
        std::filesystem::rename(newName, oldName);
        db.SetFileName(oldName);
    }
}

// Moving onto the name of another database must never replace that database.
TEST_F(DatabaseEditorTest, MovingOntoAnotherDatabasesFileFailsAndLeavesBothAlone) {
    TPwdBase& alpha = MakeOpen("vqbase1.dat", "Alpha");
    // Beta is written but not rescanned, so it is a file on disk that is not listed.
    test::WriteDatabase(File("vqbase2.dat"), "Beta");
    const std::string beta = ReadBytes(File("vqbase2.dat"));
    const std::string alphaBytes = ReadBytes(File("vqbase1.dat"));

    // The first answer accepts the move; the second acknowledges the error box that follows.
    ui->Answers = {1, 1};
    TDbDialog dialog(Editor());
    dialog.Edit([&](TDbForm& form) {
              form.FileName = File("vqbase2.dat");
              form.Name = "Renamed";
          })
        .PressOk();
    // A move that cannot complete makes EditDatabase return null, and both files keep their bytes.
    EXPECT_EQ(View().EditDatabase(&alpha, false), nullptr);

    ASSERT_EQ(ui->Shown.size(), 2u);
    EXPECT_EQ(ui->Shown[1].Text, "File exists");
    EXPECT_EQ(ReadBytes(File("vqbase2.dat")), beta);
    EXPECT_EQ(ReadBytes(File("vqbase1.dat")), alphaBytes);
    EXPECT_EQ(alpha.FileName(), File("vqbase1.dat"));
    EXPECT_TRUE(alpha.IsOpen());
    EXPECT_EQ(alpha.GetName(), "Alpha");
    ExpectCommandEnded();
}

TEST_F(DatabaseEditorTest, MovingToAnotherFileSystemFailsCleanly) {
    struct stat tmp {};
    struct stat shm {};
    // The test only means something when the folder and /dev/shm are on different devices, where a
    // rename fails with EXDEV.
    if (::stat(dir.c_str(), &tmp) != 0 || ::stat("/dev/shm", &shm) != 0 || tmp.st_dev == shm.st_dev)
        GTEST_SKIP() << "the test folder and /dev/shm are on one file system";
    std::string pattern = "/dev/shm/qvdbeditXXXXXX";
    // mkdtemp replaces the X's in place, so pattern then names the created folder.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    // Removes the whole temporary folder when the test ends, including on an early return.
    struct TRemove {
        std::string path;
        ~TRemove() { std::filesystem::remove_all(path); }
    } remove{pattern};

    TPwdBase& db = MakeOpen("vqbase1.dat", "Alpha");
    const std::string target = pattern + "/vqbase1.dat";
    ui->Answers = {1, 1};
    TDbDialog dialog(Editor());
    dialog.Edit([&](TDbForm& form) { form.FileName = target; }).PressOk();
    EXPECT_EQ(View().EditDatabase(&db, false), nullptr);

    ASSERT_EQ(ui->Shown.size(), 2u);
    // The error box shows the system's message for EXDEV.
    EXPECT_EQ(ui->Shown[1].Text, std::system_category().message(EXDEV));
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(std::filesystem::exists(File("vqbase1.dat")));
    EXPECT_EQ(db.FileName(), File("vqbase1.dat"));
    EXPECT_TRUE(db.IsOpen());
    ExpectCommandEnded();
}

// The way round file systems that cannot rename without replacing.
TEST(LinkFileToTest, MovesToAFreeNameAndNeverOverATakenOne) {
    test::TempHome home;
    const std::string a = home.path + "/a.dat";
    const std::string b = home.path + "/b.dat";
    const std::string c = home.path + "/c.dat";
    WriteBytes(a, "alpha");
    WriteBytes(b, "beta");

    // errno is reset before each call so the check sees only the value that call set.
    errno = 0;
    EXPECT_FALSE(LinkFileTo(a, b));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadBytes(a), "alpha");
    EXPECT_EQ(ReadBytes(b), "beta");
    errno = 0;
    EXPECT_FALSE(RenameFileTo(a, b));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(ReadBytes(b), "beta");

    // Linking to a free name removes the source, and a link count of 1 shows no second name is
    // left on the file.
    EXPECT_TRUE(LinkFileTo(a, c));
    EXPECT_FALSE(std::filesystem::exists(a));
    EXPECT_EQ(ReadBytes(c), "alpha");
    struct stat info {};
    ASSERT_EQ(::stat(c.c_str(), &info), 0);
    EXPECT_EQ(info.st_nlink, 1u);
}

}  // namespace
}  // namespace qv
