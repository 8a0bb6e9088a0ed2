// The database properties dialog driven as the user drives it, over a real controller with the
// program's data view: the editor's window event is bound to the dialog as the main window binds
// it, and the tests answer the modal dialog through the dialog script by typing into its boxes and
// pressing its buttons. What the dialog shows for a new database, an existing one, a read-only
// one and one synchronised with a cloud drive, and what confirming it writes into the database.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/DataView.h"
#include "app/DatabaseEditor.h"
#include "app/PwdMgrApp.h"
#include "database/PwdBase.h"
#include "tests/support/DialogScript.h"
#include "tests/ui/FrameFixture.h"
#include "ui/dialogs/DbPropsForm.h"

namespace qv {
namespace {

using test::kDbPassword;

constexpr char kThisApp[] = "{11111111-1111-1111-1111-111111111111}";
constexpr char kOtherApp[] = "{22222222-2222-2222-2222-222222222222}";

QString Q(const std::string& text) { return QString::fromStdString(text); }

class DbPropsFormTest : public test::FrameFixture {
protected:
    // Saves the process-wide PwdAppId so the destructor can put it back; the constructor then
    // installs kThisApp, so a MasterAppId of kThisApp in a database's settings marks this
    // installation as master and kOtherApp marks another one.
    DbPropsFormTest() : m_appId(PwdAppId) {
        PwdAppId = kThisApp;
        // As the main window binds it: the dialog then takes the editor's other events.
        Editor().OnCreateUI = [](TCustomEditor&) { TDbPropsForm::Create(nullptr); };
        // A sync after the dialog is recorded, never run: no network here.
        app->OnSyncDatabase = [this](TPwdBase& db, bool) { syncs.push_back(&db); };
    }
    // Restores the saved PwdAppId, so the id a test installed does not leak into later tests.
    ~DbPropsFormTest() override { PwdAppId = m_appId; }

    // The editor whose window event the constructor binds to the dialog, and whose start page and
    // password confirmation the tests read.
    TDatabaseEditor& Editor() { return View().DatabaseEditor(); }

    /// A listed database opened with its password, as saved.
    TPwdBase& MakeOpen(const std::string& fileName, const std::string& name,
                       const std::function<void(TPwdBase&)>& setup = nullptr) {
        // Make, from the fixture, lists the file under name and runs setup on it; opening with the
        // shared test password follows, so setup works on a database not yet unlocked.
        TPwdBase& db = Make(fileName, name, setup);
        db.OpenWithPassword(kDbPassword);
        // Clears the modified flag that opening and setup may leave, so the database starts as
        // saved.
        db.SetModified(false);
        return db;
    }
    // Builds a setup that replaces the whole settings text; the text is moved into the lambda so
    // the returned function keeps its own copy after the caller's string is gone.
    static std::function<void(TPwdBase&)> WithSettings(std::string text) {
        return [text = std::move(text)](TPwdBase& db) { db.SetSettingsText(text); };
    }

    /// Runs the database command with script as the user's part in the dialog; the dialog must
    /// have been shown and freed afterwards.
    TPwdBase* Run(TPwdBase* db, const std::function<void(TDbPropsForm& form)>& script) {
        // Stays nullptr unless EditDatabase returns; for a new database that is the created one,
        // and nullptr when the dialog was cancelled.
        TPwdBase* result = nullptr;
        {
            // The script lives only for this block: leaving it checks that the TDbPropsForm step
            // met its dialog, so a dialog that never opened fails here instead of hanging.
            test::TDialogScript dialogs;
            dialogs.Then<TDbPropsForm>([&](TDbPropsForm& form) {
                // The dialog being answered must be the one the form class reports as current
                // while it is open.
                EXPECT_EQ(&form, TDbPropsForm::Current());
                // The QPointer turns null when the form is deleted, which is how the check after
                // the block knows the dialog was freed rather than merely hidden.
                released = &form;
                script(form);
            });
            // A null db asks for a new database; a non-null one opens the properties of that
            // database.
            result = View().EditDatabase(db, false);
        }
        // After the command returns, no form may still be registered as current.
        EXPECT_EQ(TDbPropsForm::Current(), nullptr);
        EXPECT_TRUE(released.isNull());
        return result;
    }

    // Clicks the OK button itself, so whatever checks the dialog runs before accepting are
    // exercised exactly as for the user.
    static void Ok(TDbPropsForm& form) { form.OKButton->click(); }
    static void Cancel(TDbPropsForm& form) { form.Buttons->button(QDialogButtonBox::Cancel)->click(); }
    // True only once the dialog accepted; while a check rejects the input, the dialog stays open
    // and its result is still not Accepted.
    static bool Closed(TDbPropsForm& form) { return form.result() == QDialog::Accepted; }
    // The cloud tab is hidden rather than removed for a new database, so its visibility is looked
    // up by its index in the tab widget.
    static bool CloudPageShown(TDbPropsForm& form) { return form.Pages->isTabVisible(form.Pages->indexOf(form.tabCloud)); }

    // Every database the app was asked to sync after a dialog, in call order; tests that run the
    // dialog twice clear it between runs.
    std::vector<TPwdBase*> syncs;
    QPointer<TDbPropsForm> released;

private:
    // The PwdAppId in force before the test, restored by the destructor.
    std::string m_appId;
};

// ---------------------------------------------------------------------------------------------

TEST_F(DbPropsFormTest, ANewDatabaseHasNoCloudPageAndTakesTheDefaultLocationsFileName) {
    // Occupies vqbase1.dat in the default location, so the first free name the dialog can offer is
    // vqbase2.dat.
    test::WriteDatabase(dir + "/vqbase1.dat", "Taken");
    // The rescan makes the database list see the file just written; without it vqbase1.dat would
    // still look free.
    app->Refresh(rfScan);
    TPwdBase* db = Run(nullptr, [&](TDbPropsForm& form) {
        EXPECT_EQ(form.windowTitle(), "New database");
        EXPECT_FALSE(CloudPageShown(form));
        EXPECT_EQ(form.Pages->currentWidget(), form.tabGeneral);
        EXPECT_EQ(form.focusWidget(), form.edDbName);
        EXPECT_EQ(form.edDbName->text(), "New database");
        EXPECT_EQ(form.edPassword1->text(), "");
        EXPECT_TRUE(form.edPassword1->isEnabled());
        EXPECT_TRUE(form.edPassword2->isEnabled());
        EXPECT_TRUE(form.txPassword2->isEnabled());
        EXPECT_EQ(form.edPassword1->echoMode(), QLineEdit::Password);
        // Only the default location is configured, so the list holds exactly that one folder.
        EXPECT_EQ(form.cbLocation->count(), 1);
        EXPECT_EQ(form.cbLocation->currentText(), Q(dir));
        EXPECT_EQ(form.edFileName->toPlainText(), Q(dir + "/vqbase2.dat"));
        EXPECT_TRUE(form.OKButton->isEnabled());
        // isVisibleTo checks visibility relative to the form, which holds whether or not the form
        // window itself is shown at that moment.
        EXPECT_FALSE(form.btConfLocations->isVisibleTo(&form));
        EXPECT_EQ(form.cbSyncMaster->text(), "This instance of Quorvane is the synchronization master");

        form.edDbName->setText("Home");
        form.edDbDescription->setPlainText("private things");
        form.edPassword1->setText("long enough");
        form.edPassword2->setText("long enough");
        Ok(form);
        EXPECT_TRUE(Closed(form));
    });
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(app->GetCurrentDatabase(), db);
    EXPECT_EQ(db->GetName(), "Home");
    EXPECT_EQ(db->Description(), "private things");
    EXPECT_EQ(db->GetPassword().View(), "long enough");
    EXPECT_EQ(db->FileName(), dir + "/vqbase2.dat");
    // No cloud link was chosen, so the new database gets no settings lines at all.
    EXPECT_TRUE(db->Settings().empty());
    // The editor's password confirmation holds nothing once the dialog has closed.
    EXPECT_TRUE(Editor().PasswordConfirmation.empty());

    // A private database is written by the user's save, under the name the dialog showed.
    app->SaveDatabase(db, false);
    // Reading the saved file back with the new password shows that the name and password from the
    // dialog reached the disk.
    TPwdBase reread;
    reread.Open(dir + "/vqbase2.dat");
    reread.OpenWithPassword("long enough");
    EXPECT_EQ(reread.GetName(), "Home");
}

TEST_F(DbPropsFormTest, ACancelledNewDatabaseIsNotCreated) {
    // Typing a password and then cancelling must not create anything: the command returns nullptr
    // and the list stays empty.
    EXPECT_EQ(Run(nullptr, [](TDbPropsForm& form) {
                  form.edPassword1->setText("long enough");
                  Cancel(form);
              }),
              nullptr);
    EXPECT_EQ(app->DatabaseList().Count(), 0);
}

TEST_F(DbPropsFormTest, TheRetypeBoxWaitsForANewPasswordAndMustMatchIt) {
    TPwdBase& db = MakeOpen("vqbase1.dat", "Tom & Jerry");
    // Answers for the two message boxes this test provokes, the missing name and then the
    // mismatched passwords, consumed in that order.
    ui->Answers = {1, 1};
    EXPECT_EQ(Run(&db, [&](TDbPropsForm& form) {
                  EXPECT_EQ(form.windowTitle(), "Tom & Jerry - properties");
                  EXPECT_TRUE(CloudPageShown(form));
                  // An existing password is shown as a fixed run of six asterisks, not as the
                  // password itself; the retype box and its label stay disabled until the first
                  // box changes.
                  EXPECT_EQ(form.edPassword1->text(), "******");
                  EXPECT_FALSE(form.edPassword2->isEnabled());
                  EXPECT_FALSE(form.txPassword2->isEnabled());
                  EXPECT_EQ(form.cbLocation->currentText(), Q(dir));
                  EXPECT_EQ(form.edFileName->toPlainText(), Q(db.FileName()));

                  // An empty name sends the user back to the General page and its name box.
                  form.edDbName->setText("  ");
                  // Switching to the Cloud page before OK shows that the name check itself brings
                  // the General page back.
                  form.Pages->setCurrentWidget(form.tabCloud);
                  Ok(form);
                  EXPECT_FALSE(Closed(form));
                  EXPECT_EQ(form.Pages->currentWidget(), form.tabGeneral);
                  EXPECT_EQ(form.focusWidget(), form.edDbName);
                  form.edDbName->setText("Renamed");

                  form.edPassword1->setText("new password");
                  // Editing the first box is what enables the retype box and its label.
                  EXPECT_TRUE(form.edPassword2->isEnabled());
                  EXPECT_TRUE(form.txPassword2->isEnabled());
                  // A retype that differs by one letter must be refused.
                  form.edPassword2->setText("new passwort");
                  Ok(form);
                  EXPECT_FALSE(Closed(form));
                  // As the message says: both passwords are entered again, from the first box.
                  EXPECT_EQ(form.edPassword1->text(), "");
                  EXPECT_EQ(form.edPassword2->text(), "");
                  EXPECT_TRUE(form.edPassword2->isEnabled());
                  EXPECT_EQ(form.focusWidget(), form.edPassword1);

                  form.edPassword1->setText("new password");
                  form.edPassword2->setText("new password");
                  Ok(form);
                  EXPECT_TRUE(Closed(form));
              }),
              &db);
    // Exactly two messages were shown, in the order the failed checks happened.
    ASSERT_EQ(ui->Shown.size(), 2u);
    EXPECT_EQ(ui->Shown[0].Text, "Please enter database name.");
    EXPECT_EQ(ui->Shown[1].Text, "Passwords do not match. Please enter passwords again.");
    EXPECT_EQ(db.GetName(), "Renamed");
    EXPECT_EQ(db.GetPassword().View(), "new password");
    EXPECT_TRUE(Editor().PasswordConfirmation.empty());
}

TEST_F(DbPropsFormTest, AnUntouchedPasswordStays) {
    TPwdBase& db = MakeOpen("vqbase1.dat", "Alpha");
    ASSERT_EQ(Run(&db, [](TDbPropsForm& form) {
                  form.edDbDescription->setPlainText("described");
                  Ok(form);
                  EXPECT_TRUE(Closed(form));
              }),
              &db);
    // Leaving the asterisk placeholder untouched keeps the old password while the other edits
    // still apply.
    EXPECT_EQ(db.GetPassword().View(), kDbPassword);
    EXPECT_EQ(db.Description(), "described");
}

TEST_F(DbPropsFormTest, AnotherLocationShowsAFreeNameAndTheOwnFolderTheOwnName) {
    const std::string other = home.path + "/other";
    std::filesystem::create_directories(other);
    // Occupies vqbase1.dat in the other folder, so the free name proposed there is vqbase2.dat.
    test::WriteDatabase(other + "/vqbase1.dat", "Occupant");
    // The database's own folder is not the first one: the list opens on it all the same.
    app->DatabaseList().Locations().Clear();
    app->DatabaseList().Locations().Add(other);
    app->DatabaseList().Locations().Add(dir);
    app->Refresh(rfScan);
    TPwdBase& db = MakeOpen("vqbase1.dat", "Alpha");
    const std::string oldName = db.FileName();
    ui->Answers = {1};  // Yes, move the file.
    ASSERT_EQ(Run(&db, [&](TDbPropsForm& form) {
                  ASSERT_EQ(form.cbLocation->count(), 2);
                  EXPECT_EQ(form.cbLocation->currentText(), Q(dir));
                  EXPECT_EQ(form.edFileName->toPlainText(), Q(oldName));
                  // Choosing the other folder proposes the first free name there, while going back
                  // to the database's own folder restores its current file name rather than a free
                  // one.
                  form.cbLocation->setCurrentIndex(0);
                  EXPECT_EQ(form.edFileName->toPlainText(), Q(other + "/vqbase2.dat"));
                  form.cbLocation->setCurrentIndex(1);
                  EXPECT_EQ(form.edFileName->toPlainText(), Q(oldName));
                  form.cbLocation->setCurrentIndex(0);
                  Ok(form);
                  EXPECT_TRUE(Closed(form));
              }),
              &db);
    ASSERT_EQ(ui->Shown.size(), 1u);
    // The move question must carry the same flags as the one the cancel test checks.
    EXPECT_EQ(ui->Shown[0].Flags, 35);
    EXPECT_EQ(db.FileName(), other + "/vqbase2.dat");
    // Accepting the move renames the file on disk as well: the new path exists and the old one is
    // gone.
    EXPECT_TRUE(std::filesystem::exists(other + "/vqbase2.dat"));
    EXPECT_FALSE(std::filesystem::exists(oldName));
}

// Cancel at the move question keeps the dialog open; what the user then puts back and changes is
// what the next OK applies: the file stays, the new name is taken, and the cloud link the user
// switched away from and back to keeps its tokens.
TEST_F(DbPropsFormTest, AfterCancelAtTheMoveQuestionTheNextOkTakesWhatTheDialogShowsThen) {
    const std::string other = home.path + "/other";
    std::filesystem::create_directories(other);
    app->DatabaseList().Locations().Add(other);
    // Settings lines are separated by CRLF and a drive entry holds a tab-separated token, so the
    // settings hold both a cloud link with a stored token and this installation as master.
    const std::string settings = std::string("drive=google\ttoken=t1\r\nMasterAppId=") + kThisApp;
    TPwdBase& db = MakeOpen("vqbase1.dat", "Alpha", WithSettings(settings));
    // A snapshot of the settings, compared after the dialog to show that the tokens survived
    // switching the provider away and back.
    const std::vector<std::string> linked = db.Settings();
    const std::string oldName = db.FileName();
    ui->Answers = {3};  // Cancel
    ASSERT_EQ(Run(&db, [&](TDbPropsForm& form) {
                  form.cbLocation->setCurrentIndex(form.cbLocation->findText(Q(other)));
                  // Index 1 is the second provider, chosen only to be switched back before the
                  // next OK.
                  form.cbCloudProvider->setCurrentIndex(1);
                  Ok(form);
                  EXPECT_FALSE(Closed(form));
                  ASSERT_EQ(ui->Shown.size(), 1u);
                  // The first OK stopped at the move question; the Cancel answer left the dialog
                  // open for further edits.
                  EXPECT_EQ(ui->Shown[0].Flags, 35);

                  form.cbLocation->setCurrentIndex(form.cbLocation->findText(Q(dir)));
                  // Returning to the database's own folder shows its current file name again.
                  EXPECT_EQ(form.edFileName->toPlainText(), Q(oldName));
                  form.cbCloudProvider->setCurrentIndex(0);
                  form.edDbName->setText("Beta");
                  Ok(form);
                  EXPECT_TRUE(Closed(form));
              }),
              &db);
    // Still only one message: the second OK found the location unchanged and asked nothing.
    EXPECT_EQ(ui->Shown.size(), 1u);
    EXPECT_EQ(db.FileName(), oldName);
    EXPECT_TRUE(std::filesystem::exists(oldName));
    // The cancelled move wrote nothing into the other folder.
    EXPECT_TRUE(std::filesystem::is_empty(other));
    EXPECT_EQ(db.GetName(), "Beta");
    EXPECT_EQ(db.Settings(), linked);
    // With the link back as it was, the app was not asked to sync.
    EXPECT_TRUE(syncs.empty());
}

// Read-only: only the cloud part may change, and OK is there only when it may.
TEST_F(DbPropsFormTest, AReadOnlyDatabaseOffersOkOnlyWhenItsCloudPartMayChange) {
    // One database per case; the label is also the database's name, checked after the dialog to
    // show the name is kept.
    struct Case {
        const char* label;
        std::string settings;
        bool readOnlyFile;
        bool cloudEditable;
    };
    // Another installation is master here, which by itself makes the general fields read-only even
    // on a writable file.
    const std::string masterElsewhere = std::string("drive=google\ttoken=t1\r\nMasterAppId=") + kOtherApp;
    for (const Case& c : {Case{"master elsewhere", masterElsewhere, false, true},
                          Case{"read-only file", masterElsewhere, true, false}}) {
        SCOPED_TRACE(c.label);
        // Each case opens its own file, since both cases run in one test and each makes a database
        // of its own.
        TPwdBase& db = MakeOpen(c.readOnlyFile ? "vqbase2.dat" : "vqbase1.dat", c.label,
                                WithSettings(c.settings));
        db.SetReadOnly(c.readOnlyFile);
        ASSERT_EQ(Run(&db, [&](TDbPropsForm& form) {
                      EXPECT_TRUE(form.edDbName->isReadOnly());
                      EXPECT_TRUE(form.edPassword1->isReadOnly());
                      EXPECT_TRUE(form.edDbDescription->isReadOnly());
                      EXPECT_FALSE(form.edPassword2->isEnabled());
                      EXPECT_FALSE(form.cbLocation->isEnabled());
                      EXPECT_FALSE(form.btConfLocations->isVisibleTo(&form));
                      EXPECT_EQ(form.OKButton->isEnabled(), c.cloudEditable);
                      EXPECT_EQ(form.cbCloudSync->isEnabled(), c.cloudEditable);
                      EXPECT_TRUE(form.cbCloudSync->isChecked());
                      EXPECT_EQ(form.cbCloudProvider->isEnabled(), c.cloudEditable);
                      EXPECT_EQ(form.cbCloudProvider->currentText(), "Google Drive");
                      // Another installation is master: this one may take over.
                      EXPECT_FALSE(form.cbSyncMaster->isChecked());
                      EXPECT_EQ(form.cbSyncMaster->isEnabled(), c.cloudEditable);
                      // With a read-only file there is nothing the dialog may change, so the only
                      // way out is Cancel.
                      if (!c.cloudEditable) {
                          Cancel(form);
                          return;
                      }
                      form.cbSyncMaster->setChecked(true);
                      Ok(form);
                      EXPECT_TRUE(Closed(form));
                  }),
                  &db);
        if (c.cloudEditable) {
            // Taking over as master writes "force" rather than this installation's id, keeps the
            // drive line with its token, and asks for one sync.
            EXPECT_EQ(db.GetSetting("MasterAppId"), "force");
            EXPECT_EQ(db.GetSetting("drive"), "google\ttoken=t1");
            EXPECT_EQ(syncs, std::vector<TPwdBase*>{&db});
        } else {
            // The cancelled read-only case leaves the other installation as master.
            EXPECT_EQ(db.GetSetting("MasterAppId"), kOtherApp);
        }
        EXPECT_EQ(db.GetName(), c.label);
        // Cleared so that the next case's check sees only its own sync.
        syncs.clear();
    }
}

TEST_F(DbPropsFormTest, ACloudLinkIsSetAndRemoved) {
    TPwdBase& db = MakeOpen("vqbase1.dat", "Alpha");
    ASSERT_EQ(Run(&db, [](TDbPropsForm& form) {
                  EXPECT_FALSE(form.cbCloudSync->isChecked());
                  EXPECT_FALSE(form.cbCloudProvider->isEnabled());
                  EXPECT_FALSE(form.txCloudProvider->isEnabled());
                  EXPECT_FALSE(form.cbSyncMaster->isEnabled());
                  ASSERT_EQ(form.cbCloudProvider->count(), 2);
                  EXPECT_EQ(form.cbCloudProvider->itemText(0), "Google Drive");
                  EXPECT_EQ(form.cbCloudProvider->itemText(1), "Dropbox");
                  // DriveIds runs parallel to the provider list: the id at each index is what is
                  // written for the entry at that index.
                  EXPECT_EQ(form.DriveIds(), (std::vector<std::string>{"google", "dropbox"}));
                  form.Pages->setCurrentWidget(form.tabCloud);
                  form.cbCloudSync->setChecked(true);
                  EXPECT_TRUE(form.cbCloudProvider->isEnabled());
                  EXPECT_TRUE(form.txCloudProvider->isEnabled());
                  // The master box waits until the link exists.
                  EXPECT_FALSE(form.cbSyncMaster->isEnabled());
                  form.cbCloudProvider->setCurrentIndex(1);
                  Ok(form);
                  EXPECT_TRUE(Closed(form));
              }),
              &db);
    // A new link writes only the drive id of the chosen provider, with no MasterAppId line, and
    // asks for one sync.
    EXPECT_EQ(db.Settings(), std::vector<std::string>{"drive=dropbox"});
    EXPECT_EQ(syncs, std::vector<TPwdBase*>{&db});

    // This installation as master, with the tokens a sync has stored: unchecking drops it all.
    db.SetSettingsText(std::string("drive=dropbox\ttoken=t2\r\nMasterAppId=") + kThisApp);
    db.SetModified(false);
    syncs.clear();
    ASSERT_EQ(Run(&db, [](TDbPropsForm& form) {
                  EXPECT_TRUE(form.cbCloudSync->isChecked());
                  EXPECT_EQ(form.cbCloudProvider->currentText(), "Dropbox");
                  EXPECT_TRUE(form.cbSyncMaster->isChecked());
                  // When this installation is already master, the master box shows checked but
                  // cannot be changed.
                  EXPECT_FALSE(form.cbSyncMaster->isEnabled());
                  form.cbCloudSync->setChecked(false);
                  EXPECT_FALSE(form.cbCloudProvider->isEnabled());
                  EXPECT_FALSE(form.cbSyncMaster->isEnabled());
                  Ok(form);
                  EXPECT_TRUE(Closed(form));
              }),
              &db);
    // Unchecking cloud sync removes the drive line with its token and the master id, and removing
    // a link asks for no sync.
    EXPECT_TRUE(db.Settings().empty());
    EXPECT_EQ(db.GetSetting("MasterAppId"), "");
    EXPECT_TRUE(syncs.empty());
}

TEST_F(DbPropsFormTest, AnUnsupportedDriveIsShownAndKept) {
    const std::string settings = std::string("drive=skydrive\ttoken=t3\r\nMasterAppId=") + kThisApp;
    TPwdBase& db = MakeOpen("vqbase1.dat", "Alpha", WithSettings(settings));
    const std::vector<std::string> before = db.Settings();
    ASSERT_EQ(Run(&db, [](TDbPropsForm& form) {
                  // A drive id the dialog does not know is appended as a third entry labelled
                  // unsupported and selected, so the link stays visible.
                  ASSERT_EQ(form.cbCloudProvider->count(), 3);
                  EXPECT_EQ(form.cbCloudProvider->currentIndex(), 2);
                  EXPECT_EQ(form.cbCloudProvider->currentText(), "skydrive (unsupported)");
                  EXPECT_TRUE(form.cbCloudSync->isChecked());
                  Ok(form);
                  EXPECT_TRUE(Closed(form));
              }),
              &db);
    // OK without changes leaves an unsupported link's settings, tokens included, exactly as they
    // were.
    EXPECT_EQ(db.Settings(), before);
}

TEST_F(DbPropsFormTest, StartPageOneOpensOnTheCloudPage) {
    TPwdBase& db = MakeOpen("vqbase1.dat", "Alpha");
    // Start page 1 is the Cloud page.
    Editor().SetStartPage(1);
    Run(&db, [](TDbPropsForm& form) {
        EXPECT_EQ(form.Pages->currentWidget(), form.tabCloud);
        Cancel(form);
    });
    // The next run starts on the General page again.
    Run(&db, [](TDbPropsForm& form) {
        EXPECT_EQ(form.Pages->currentWidget(), form.tabGeneral);
        Cancel(form);
    });
}

}  // namespace
}  // namespace qv
