// A database that opens read-only, for each of the reasons: its file may not be written (mode
// 0444, which an administrator could write all the same), another program holds it, or its folder,
// where a save creates the new file, may not be written (mode 0555, the file itself writable).
// Its dialogs only show, the commands that would change it are not offered, and a change that
// reaches it all the same is refused with the reason instead of being dropped without a word.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/DataView.h"
#include "app/FieldListEditor.h"
#include "app/FolderEditor.h"
#include "app/PwdMgrApp.h"
#include "app/RecordEditor.h"
#include "base/Format.h"
#include "database/PwdBase.h"
#include "tests/support/ControllerHarness.h"
#include "tests/support/ReadOnlyFile.h"
#include "tests/support/RecordValues.h"
#include "tests/support/ScriptedBinder.h"
#include "tests/support/ScriptedUi.h"
#include "tests/support/TempHome.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

using test::KindName;
using test::TReadOnlyKind;

/// "Team": a folder "Web" with the record "Bank" and an empty folder "Notes", opened through the
/// controller as the user opens it after the file was made read-only one way or the other.
class ReadOnlyDatabaseTest : public ::testing::TestWithParam<TReadOnlyKind> {
protected:
    ReadOnlyDatabaseTest() {
        RegisterStandardCiphers();
        app = CreateController<TPwdMgrApp>();
        ui = std::make_unique<test::TScriptedUi>(*app);
        const std::string dir = test::UseDatabaseFolder(*app, home.path);
        View().SetRecordsOnly(true);
        file = dir + "/vqbase1.dat";
        test::WriteDatabase(file, "Team", [](TPwdBase& base) {
            test::AddRecord(*test::AddFolder(base, "Web"), {{"Title", "Bank"}});
            test::AddFolder(base, "Notes");
        });
        holder = test::MakeReadOnly(file, GetParam());
        content = test::ReadFileBytes(file);
        app->Refresh(rfScan);
        db = app->DatabaseList().Items(0);
        ui->Passwords.push_back(std::string(test::kDbPassword));
        EXPECT_TRUE(app->OpenDatabase(*db));
        web = test::FindFolder(*db, "Web");
        notes = test::FindFolder(*db, "Notes");
        bank = test::FindRecord(*web, "Bank");
        View().SetCurrentFolder(web);
        View().SetFocusedItem(bank);
        View().SetItemSelected(bank, true);
    }
    ~ReadOnlyDatabaseTest() override {
        View().SetCurrentFolder(nullptr);
        app.reset();
    }

    TDataView& View() { return app->MainView(); }

    /// Nothing the test did reached the file or the database in memory.
    void ExpectUnchanged() {
        EXPECT_EQ(test::ReadFileBytes(file), content);
        EXPECT_FALSE(db->Modified());
        ASSERT_EQ(test::FindFolder(*db, "Web"), web);
        EXPECT_EQ(test::FindFolder(*db, "Notes"), notes);
        EXPECT_EQ(web->GetItems().Count(), 1);
        EXPECT_EQ(db->GetItems().Count(), 2);
        EXPECT_EQ(test::TextOf(*bank, "Title"), "Bank");
    }

    test::TempHome home;
    std::shared_ptr<void> holder;
    std::unique_ptr<TPwdMgrApp> app;
    std::unique_ptr<test::TScriptedUi> ui;
    std::string file;
    std::string content;
    TPwdBase* db = nullptr;
    TPwdFolder* web = nullptr;
    TPwdFolder* notes = nullptr;
    TPwdPassword* bank = nullptr;
};

TEST_P(ReadOnlyDatabaseTest, OpensReadOnlyAndItsDialogsOnlyShow) {
    ASSERT_TRUE(db->IsOpen());
    EXPECT_TRUE(db->ReadOnly());
    EXPECT_EQ(app->DatabaseList().GetDisplayName(*db), "Team - [Read only]");

    // Only showing a record is offered.
    const TUiState& state = app->GetUiState();
    EXPECT_TRUE(state.CanEditRecord);
    EXPECT_FALSE(state.CanInsert || state.CanEditFolder || state.CanCustomizeFields || state.CanDeleteFolder ||
                 state.CanDeleteItems || state.CanSave || state.CanSync);

    {
        test::TScriptedBinder dialog(View().RecordEditor());
        dialog.Do([&] { EXPECT_TRUE(View().RecordEditor().ReadOnly()); }).PressCancel();
        EXPECT_EQ(View().EditRecord(true, bank, false, ""), nullptr);
        EXPECT_EQ(dialog.Runs, 1);
    }
    {
        test::TScriptedBinder dialog(View().FolderEditor());
        dialog.Do([&] { EXPECT_TRUE(View().FolderEditor().ReadOnly()); }).PressCancel();
        View().EditFolder(true);
        EXPECT_EQ(dialog.Runs, 1);
    }
    {
        // "Web" uses the root's layout: a read-only list shows it without offering it a layout of
        // its own, and neither its rows nor their dialogs change anything.
        TFieldListEditor& list = View().FieldListEditor();
        test::TScriptedBinder dialog(list);
        test::TScriptedBinder fieldDialog(list.FieldEditor());
        test::TScriptedBinder sectionDialog(list.SectionEditor());
        fieldDialog.Do([&] { EXPECT_TRUE(list.FieldEditor().ReadOnly()); }).PressCancel();
        sectionDialog.Do([&] { EXPECT_TRUE(list.SectionEditor().ReadOnly()); }).PressCancel();
        dialog
            .Do([&] {
                EXPECT_TRUE(list.ReadOnly());
                ASSERT_GE(list.Rows().Count(), 3);
                ASSERT_TRUE(list.Row(0).IsSection());
                list.CurrentRow = 1;
                ASSERT_FALSE(list.Row(1).IsSection());
                EXPECT_FALSE(list.CanMoveItem(-1));
                EXPECT_FALSE(list.CanMoveItem(+1));
                EXPECT_FALSE(list.MoveItem(+1));
                EXPECT_FALSE(list.DeleteField());
                EXPECT_FALSE(list.EditItem(false, false));
                EXPECT_FALSE(list.EditItem(false, true));
                EXPECT_FALSE(list.EditItem(true, false));
                list.CurrentRow = 0;
                EXPECT_FALSE(list.EditItem(true, false));
            })
            .PressCancel();
        EXPECT_FALSE(View().CustomizeFields());
        EXPECT_EQ(fieldDialog.Runs, 1);
        EXPECT_EQ(sectionDialog.Runs, 1);
    }
    EXPECT_TRUE(ui->Shown.empty());
    ExpectUnchanged();
}

TEST_P(ReadOnlyDatabaseTest, AChangeThatReachesItSaysWhyItIsNotKept) {
    struct TCase {
        const char* Name;
        std::function<void()> Command;
    };
    const std::vector<TCase> cases = {
        {"new record", [&] { EXPECT_EQ(View().EditRecord(false, nullptr, false, ""), nullptr); }},
        {"values preset into a record", [&] { EXPECT_EQ(View().EditRecord(true, bank, true, "Title=Changed"), nullptr); }},
        {"new folder", [&] { EXPECT_EQ(View().EditFolder(false), nullptr); }},
        {"delete the selected record", [&] { EXPECT_FALSE(View().DeleteSelected()); }},
        {"delete a folder", [&] { EXPECT_FALSE(app->DeleteFolder(notes)); }},
        {"save", [&] {
             // Changes the model makes without a rights test (a column's width) still are not
             // written over the file.
             db->SetModified(true);
             app->SaveDatabase(db, true);
             EXPECT_TRUE(db->Modified());
             db->SetModified(false);
         }},
    };
    // No dialog opens: a binder without steps fails the test when one does.
    test::TScriptedBinder recordDialog(View().RecordEditor());
    test::TScriptedBinder folderDialog(View().FolderEditor());
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ui->Shown.clear();
        ui->Answers = {1};
        c.Command();
        ASSERT_EQ(ui->Shown.size(), 1u);
        EXPECT_EQ(ui->Shown[0].Text, Format(res::pwdmgrapp::sDatabaseReadOnly, "Team"));
        EXPECT_EQ(ui->Shown[0].Flags & 0xF0, mbIconError);
        ExpectUnchanged();
        EXPECT_EQ(app->UiLockCount(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ReadOnlyDatabaseTest, test::kAllReadOnlyKinds, KindName);

}  // namespace
}  // namespace qv
