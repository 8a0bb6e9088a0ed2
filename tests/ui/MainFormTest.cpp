// The main window with a real controller and the program's own data view, and a fake sync
// manager whose state the tests set: the copy-field menu, the tree's Enter key, backup and
// restore, the command states, the sync panel, the start-up panel, the password question, the
// clipboard and the dispatcher.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QKeySequence>
#include <QClipboard>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTableView>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QTreeWidget>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/AutoBackup.h"
#include "app/DataView.h"
#include "app/DatabaseEditor.h"
#include "app/RecordEditor.h"
#include "app/Search.h"
#include "app/PwdMgrApp.h"
#include "base/Format.h"
#include "database/PwdBase.h"
#include "database/PwdFile.h"
#include "sync/PwdBaseWebSync.h"
#include "tests/support/AllocationWatch.h"
#include "tests/support/ControllerHarness.h"
#include "tests/support/DialogScript.h"
#include "tests/support/FakeClock.h"
#include "tests/support/FakeSync.h"
#include "tests/support/LockHolder.h"
#include "tests/support/ReadOnlyFile.h"
#include "tests/support/RecordValues.h"
#include "tests/support/ScriptedBinder.h"
#include "tests/support/ScriptedUi.h"
#include "tests/support/TempHome.h"
#include "tests/support/TreeSupport.h"
#include "tests/ui/FrameFixture.h"
#include "ui/dialogs/EnterPwdForm.h"
#include "ui/dialogs/SearchParamsForm.h"
#include "ui/dialogs/WebLoadDbForm.h"
#include "ui/mainwindow/BackupCopy.h"
#include "ui/mainwindow/FoldersFrame.h"
#include "ui/mainwindow/MainForm.h"
#include "ui/mainwindow/RecordsFrame.h"
#include "ui/mainwindow/SearchResultsFrame.h"
#include "ui/platform/Clipboard.h"
#include "ui/platform/IniSettings.h"
#include "ui/platform/QtDispatcher.h"
#include "ui/platform/data.h"
#include "ui/widgets/ImageList.h"
#include "ui/widgets/LinkButton.h"
#include "ui/widgets/MBox.h"
#include "ui/widgets/Progress.h"

namespace qv::test {
namespace {

namespace mf = res::mainform;

std::string Text(const QLabel* label) { return label->text().toStdString(); }

class MainFormTest : public ::testing::Test {
protected:
    MainFormTest() {
        RegisterStandardCiphers();
        TAppSeams seams;
        seams.MakeSync = TFakeSync::Maker(&sync);
        app = CreateController<TPwdMgrApp>(std::move(seams));
        std::filesystem::create_directories(app->GetDataDir());
        dir = home.path + "/dbs";
        std::filesystem::create_directories(dir);
        dm.FillImages16();
        settings = std::make_unique<TIniSettings>(app->GetSettings());
        form = std::make_unique<TMainForm>(*settings);
        form->SyncStateOf = [this] { return state; };
        form->SyncLogOf = [this] { return log; };
        // The window has bound the controller's events; the messages and passwords are the
        // script's from here on.
        ui = std::make_unique<TScriptedUi>(*app);
        app->DatabaseList().Locations().Clear();
        app->DatabaseList().Locations().Add(dir);
        app->Refresh(rfScan | rfView);
    }
    ~MainFormTest() override {
        HideProgress();
        form.reset();
        if (app) app->MainView().SetCurrentFolder(nullptr);
    }

    TPwdBase& Make(const std::string& fileName, const std::string& name,
                   const std::function<void(TPwdBase&)>& setup = nullptr) {
        WriteDatabase(dir + "/" + fileName, name, setup);
        app->Refresh(rfScan | rfView);
        for (int i = 0; i < app->DatabaseList().Count(); ++i)
            if (app->DatabaseList().Items(i)->FileName() == dir + "/" + fileName) return *app->DatabaseList().Items(i);
        throw std::runtime_error("not listed: " + fileName);
    }
    void Open(TPwdBase& db) {
        ui->Passwords.push_back(std::string(kDbPassword));
        ASSERT_TRUE(app->OpenDatabase(db));
    }
    static void Settle() {
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
    }
    bool StartupShown() const {
        return static_cast<QStackedWidget*>(form->panStartup->parentWidget())->currentWidget() == form->panStartup;
    }

    TempHome home;
    TFakeSync* sync = nullptr;
    std::unique_ptr<TPwdMgrApp> app;
    std::string dir;
    TDM dm;
    std::unique_ptr<TIniSettings> settings;
    std::unique_ptr<TMainForm> form;
    std::unique_ptr<TScriptedUi> ui;
    int state = wssIdle;
    std::string log;
};

// --- the copy-field menu

TEST(CopySlots, OfferedSlotsKeepTheirPositionsAndCaptionsEscapeAmpersands) {
    const std::vector<TCopyFieldInfo> fields = {
        {"Password", true, true, 4},    // an empty password: offered, disabled
        {"User name", false, true, 1},  // an empty text: hidden
        {"R&D login", false, false, 2},
        {"URL", false, false, 3},
    };
    const std::array<TCopySlot, 9> copySlots = ComputeCopySlots(fields);
    EXPECT_TRUE(copySlots[0].Offered);
    EXPECT_FALSE(copySlots[0].Enabled);
    EXPECT_EQ(copySlots[0].Caption, "Copy 'Password' to the clipboard");
    EXPECT_EQ(copySlots[0].FieldIndex, 4);
    EXPECT_FALSE(copySlots[1].Offered);
    EXPECT_TRUE(copySlots[2].Offered && copySlots[2].Enabled);
    EXPECT_EQ(copySlots[2].Caption, "Copy 'R&&D login' to the clipboard");
    EXPECT_EQ(copySlots[3].FieldIndex, 3);
    for (std::size_t k = 4; k < copySlots.size(); ++k) EXPECT_FALSE(copySlots[k].Offered) << k;
}

TEST_F(MainFormTest, CopyFieldMenuFollowsTheFocusedRecord) {
    TPwdBase& db = Make("vqbase1.dat", "Home", [](TPwdBase& base) {
        AddRecord(base, {{"Title", "Bank"}, {"Password", "s3cret"}});
        AddRecord(base, {{"Title", "Mail"}, {"User name", "alice"}});
    });
    Open(db);
    app->SelectItem(&db);
    TDataView& view = app->MainView();
    ASSERT_EQ(view.Count(), 2);

    view.SetFocusedItem(view.GetItem(0));  // Bank: only its password has a value
    form->BuildCopyFieldMenu();
    EXPECT_TRUE(form->CopyActions[0]->isVisible());
    EXPECT_TRUE(form->CopyActions[0]->isEnabled());
    EXPECT_EQ(form->CopyActions[0]->text().toStdString(), "Copy 'Password' to the clipboard");
    EXPECT_EQ(form->CopyActions[0]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_1));
    for (int k = 1; k < 9; ++k) EXPECT_FALSE(form->CopyActions[k]->isVisible()) << k;
    EXPECT_EQ(form->tbCopyField->toolTip().toStdString(), "Copy 'Password' to the clipboard");
    EXPECT_TRUE(form->tbCopyField->isEnabled());
    form->CopyActions[0]->trigger();
    EXPECT_EQ(std::string(ui->Clipboard.View()), "s3cret");

    view.SetFocusedItem(view.GetItem(1));  // Mail: an empty password, then the user name
    form->BuildCopyFieldMenu();
    EXPECT_TRUE(form->CopyActions[0]->isVisible());
    EXPECT_FALSE(form->CopyActions[0]->isEnabled());
    int offered = 0;
    for (int k = 1; k < 9; ++k) {
        QAction* action = form->CopyActions[k];
        if (!action->isVisible()) continue;
        ++offered;
        // Hidden empty fields before it keep their digits: slot k is always Ctrl + (k + 1).
        EXPECT_EQ(action->text().toStdString(), "Copy 'User name' to the clipboard");
        EXPECT_EQ(action->shortcut(), QKeySequence(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_1 + k)));
        EXPECT_TRUE(action->isEnabled());
    }
    EXPECT_EQ(offered, 1);
    // The tool button copies the first field it can: the user name, not the empty password.
    EXPECT_TRUE(form->tbCopyField->isEnabled());
    EXPECT_EQ(form->tbCopyField->toolTip().toStdString(), "Copy 'User name' to the clipboard");
    form->tbCopyField->click();
    EXPECT_EQ(std::string(ui->Clipboard.View()), "alice");

    view.SetFocusedItem(nullptr);
    form->BuildCopyFieldMenu();
    for (int k = 0; k < 9; ++k) EXPECT_FALSE(form->CopyActions[k]->isVisible()) << k;
    EXPECT_FALSE(form->tbCopyField->isEnabled());
}

TEST_F(MainFormTest, AFieldOfControlCharactersOnlyHasNothingToCopy) {
    TPwdBase& db = Make("vqbase1.dat", "Home", [](TPwdBase& base) {
        AddRecord(base, {{"Title", "Odd"}, {"Password", "\x1F"}, {"User name", "\v\x01 "}});
    });
    Open(db);
    app->SelectItem(&db);
    TDataView& view = app->MainView();
    view.SetFocusedItem(view.GetItem(0));
    form->BuildCopyFieldMenu();
    // A password field is always offered; the user name, blank after trimming, is not.
    EXPECT_TRUE(form->CopyActions[0]->isVisible());
    EXPECT_FALSE(form->CopyActions[0]->isEnabled());
    for (int k = 1; k < 9; ++k) EXPECT_FALSE(form->CopyActions[k]->isVisible()) << k;
}

// --- the record list from the keyboard

TEST_F(MainFormTest, TabIntoTheRecordListSelectsTheCurrentRowAndItsKeysActOnIt) {
    TPwdBase& db = Make("vqbase1.dat", "Home", [](TPwdBase& base) {
        for (const char* title : {"Bank", "Mail", "Shop"}) AddRecord(base, {{"Title", title}, {"Password", title}});
    });
    Open(db);
    app->SelectItem(&db);
    TDataView& view = app->MainView();
    ASSERT_EQ(view.Count(), 3);
    ASSERT_EQ(view.FocusedItem(), nullptr);
    form->show();
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    QTableView& list = *form->RF->lvRecords;
    const auto title = [&](TPwdItem* item) {
        auto* record = static_cast<TPwdPassword*>(item);
        record->PrepareValues(0);
        return std::string(record->GetFields()->GetTitleField()->GetText().View());
    };
    // The row the list shows as current: selected, on the screen, and the data view's too.
    const auto expectCurrent = [&](int row) {
        SCOPED_TRACE("row " + std::to_string(row));
        const QModelIndex current = list.currentIndex();
        ASSERT_TRUE(current.isValid());
        EXPECT_EQ(current.row(), row);
        EXPECT_TRUE(list.selectionModel()->isRowSelected(row, {}));
        EXPECT_TRUE(list.viewport()->rect().intersects(list.visualRect(current)));
        EXPECT_TRUE(QTest::qWaitFor([&] { return view.FocusedItem() == view.GetItem(row); }));
    };

    form->FF->tvFolders->setFocus();
    QTest::keyClick(form->FF->tvFolders, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), &list);
    expectCurrent(0);
    QTest::keyClick(&list, Qt::Key_Down);
    expectCurrent(1);
    Settle();

    // Ctrl+1 copies the current record's password, Return edits it, Delete asks about it.
    QTest::keyClick(&list, Qt::Key_1, Qt::ControlModifier);
    EXPECT_EQ(std::string(ui->Clipboard.View()), title(view.GetItem(1)));
    TScriptedBinder dialog(view.RecordEditor());
    TPwdItem* edited = nullptr;
    dialog.Do([&] { edited = view.RecordEditor().Record; }).PressCancel();
    QTest::keyClick(&list, Qt::Key_Return);
    EXPECT_EQ(dialog.Runs, 1);
    EXPECT_EQ(edited, view.GetItem(1));
    Settle();
    ui->Answers = {2};
    QTest::keyClick(&list, Qt::Key_Delete);
    ASSERT_EQ(ui->Shown.size(), 1u);
    EXPECT_NE(ui->Shown[0].Text.find("'" + title(view.GetItem(1)) + "'"), std::string::npos) << ui->Shown[0].Text;
    EXPECT_EQ(view.Count(), 3);

    // Back in the list, the row the user left is current again, not the first.
    form->FF->tvFolders->setFocus();
    QTest::keyClick(form->FF->tvFolders, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), &list);
    expectCurrent(1);
    // A command right after a move, before the list's pause has passed, acts on the row shown.
    QTest::keyClick(&list, Qt::Key_Up);
    QTest::keyClick(&list, Qt::Key_1, Qt::ControlModifier);
    EXPECT_EQ(std::string(ui->Clipboard.View()), title(view.GetItem(0)));
}

// The tree hands a new current folder on after a pause; a command given within it (Down, then
// Insert or Delete at once) acts on the folder the tree shows, not on the one it showed before.
TEST_F(MainFormTest, ACommandRightAfterAMoveInTheTreeActsOnTheFolderShown) {
    TPwdBase& db = Make("vqbase1.dat", "Home", [](TPwdBase& base) {
        AddFolder(base, "Alpha");
        AddFolder(base, "Beta");
    });
    Open(db);
    TPwdFolder* alpha = FindFolder(db, "Alpha");
    TPwdFolder* beta = FindFolder(db, "Beta");
    ASSERT_TRUE(alpha != nullptr && beta != nullptr);
    app->SelectItem(alpha);
    form->show();
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    QTreeWidget& tree = *form->FF->tvFolders;
    tree.setFocus();
    Settle();
    ASSERT_EQ(form->FF->SelectedItem(), alpha);
    ASSERT_EQ(tree.itemBelow(tree.currentItem()) != nullptr, true);

    TRecordEditor& editor = app->MainView().RecordEditor();
    TScriptedBinder dialog(editor);
    TPwdFolder* target = nullptr;
    dialog.Do([&] { target = editor.Record->GetParentFolder(); }).PressCancel();
    QTest::keyClick(&tree, Qt::Key_Down);
    ASSERT_EQ(form->FF->SelectedItem(), beta);
    QTest::keyClick(&tree, Qt::Key_Insert);
    EXPECT_EQ(dialog.Runs, 1);
    EXPECT_EQ(target, beta);

    ui->Answers = {2};
    QTest::keyClick(&tree, Qt::Key_Up);
    ASSERT_EQ(form->FF->SelectedItem(), alpha);
    QTest::keyClick(&tree, Qt::Key_Delete);
    ASSERT_EQ(ui->Shown.size(), 1u);
    EXPECT_NE(ui->Shown[0].Text.find("'Alpha'"), std::string::npos) << ui->Shown[0].Text;
}

TEST_F(MainFormTest, HomeAndEndGoToTheFirstAndLastRecordAndStayOnTheTitleColumn) {
    constexpr int kRecords = 60;
    TPwdBase& db = Make("vqbase1.dat", "Home", [](TPwdBase& base) {
        for (int i = 0; i < kRecords; ++i) {
            const std::string title = "Record " + std::to_string(i);
            AddRecord(base, {{"Title", title.c_str()}, {"User name", "u"}});
        }
    });
    Open(db);
    app->SelectItem(&db);
    TDataView& view = app->MainView();
    ASSERT_EQ(view.Count(), kRecords);
    form->resize(520, 360);
    form->show();
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    QTableView& list = *form->RF->lvRecords;
    Settle();
    // More records than fit, in columns wider than the list.
    ASSERT_GT(list.verticalScrollBar()->maximum(), 0);
    ASSERT_GT(list.horizontalScrollBar()->maximum(), 0);
    ASSERT_EQ(list.model()->headerData(0, Qt::Horizontal).toString(), "Title");

    // The row the list shows as current: the one selected, on the screen with its title, and the
    // data view's too.
    const auto expectCurrent = [&](int row, int selected) {
        SCOPED_TRACE("row " + std::to_string(row));
        const QModelIndex current = list.currentIndex();
        ASSERT_TRUE(current.isValid());
        EXPECT_EQ(current.row(), row);
        EXPECT_TRUE(list.selectionModel()->isRowSelected(row, {}));
        EXPECT_EQ(list.selectionModel()->selectedRows().size(), selected);
        EXPECT_EQ(list.horizontalScrollBar()->value(), 0);
        const QRect title = list.visualRect(list.model()->index(row, 0));
        EXPECT_TRUE(list.viewport()->rect().contains(title)) << title.x() << "," << title.y();
        if (selected == 1) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return view.FocusedItem() == view.GetItem(row); }));
        }
    };

    form->FF->tvFolders->setFocus();
    QTest::keyClick(form->FF->tvFolders, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), &list);
    expectCurrent(0, 1);
    const struct {
        Qt::Key Key;
        Qt::KeyboardModifiers Modifiers;
        int Row;
        int Selected;
    } steps[] = {
        {Qt::Key_End, {}, kRecords - 1, 1},
        {Qt::Key_Home, {}, 0, 1},
        {Qt::Key_End, Qt::ControlModifier, kRecords - 1, 1},
        {Qt::Key_Home, Qt::ControlModifier, 0, 1},
        // With several rows selectable, Shift extends the selection from where it started.
        {Qt::Key_End, Qt::ShiftModifier, kRecords - 1, kRecords},
        {Qt::Key_Home, {}, 0, 1},
        {Qt::Key_Down, {}, 1, 1},
        {Qt::Key_Down, {}, 2, 1},
        {Qt::Key_Home, Qt::ShiftModifier, 0, 3},
        {Qt::Key_End, Qt::ShiftModifier | Qt::ControlModifier, kRecords - 1, kRecords - 2},
        {Qt::Key_Home, Qt::ControlModifier, 0, 1},
        {Qt::Key_End, {}, kRecords - 1, 1},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(QKeySequence(step.Key | step.Modifiers).toString().toStdString());
        QTest::keyClick(&list, step.Key, step.Modifiers);
        expectCurrent(step.Row, step.Selected);
    }

    // Scrolled sideways and a cell of the right-most column clicked, each of the four keys
    // brings the title back into view, also when the row stays the one it was.
    const int lastColumn = list.model()->columnCount() - 1;
    for (const auto& step : {steps[3], steps[2], steps[1], steps[0]})
        ASSERT_NO_FATAL_FAILURE(test::PressFromFarRight(list, lastColumn, step.Key, step.Modifiers,
                                                        [&] { expectCurrent(step.Row, 1); }));

    // Return edits the record End went to.
    TScriptedBinder dialog(view.RecordEditor());
    TPwdItem* edited = nullptr;
    dialog.Do([&] { edited = view.RecordEditor().Record; }).PressCancel();
    QTest::keyClick(&list, Qt::Key_Return);
    EXPECT_EQ(dialog.Runs, 1);
    EXPECT_EQ(edited, view.GetItem(kRecords - 1));
}

// --- the search results from the keyboard

TEST_F(MainFormTest, SearchResultsStartSelectedAtTheirFirstHitAndTheKeysActOnTheHitShown) {
    constexpr int kRecords = 600;
    TPwdBase& db = Make("vqbase1.dat", "Home", [](TPwdBase& base) {
        char title[16];
        for (int i = 0; i < kRecords; ++i) {
            std::snprintf(title, sizeof title, "Record %03d", i);
            AddRecord(base, {{"Title", title}, {"Password", title}});
        }
    });
    Open(db);
    app->SelectItem(&db);
    form->resize(520, 420);
    form->show();
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    QTableView& results = *form->frmSearch->lvResults;
    TSearchResults& found = app->SearchResults();
    const auto search = [&](const char* text) {
        TDialogScript dialogs(TDialogScript::kModalLoop);
        dialogs.Then<TSearchParamsForm>([&](TSearchParamsForm& dialog) {
            dialog.ed_Text->setText(QString::fromUtf8(text));
            ClickButton(dialog, QDialogButtonBox::Ok);
        });
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F, Qt::ControlModifier);
        // The window comes back to the front as the dialog goes (a window manager's part).
        QApplication::setActiveWindow(form.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
        Settle();
    };
    // The hit the list shows as current: the one selected and on the screen.
    const auto expectCurrent = [&](int row) {
        SCOPED_TRACE("row " + std::to_string(row));
        ASSERT_EQ(QApplication::focusWidget(), &results);
        const QModelIndex current = results.currentIndex();
        ASSERT_TRUE(current.isValid());
        EXPECT_EQ(current.row(), row);
        EXPECT_EQ(results.selectionModel()->selectedRows(), QModelIndexList{results.model()->index(row, 0)});
        EXPECT_TRUE(results.viewport()->rect().contains(results.visualRect(results.model()->index(row, 0))));
    };

    form->FF->tvFolders->setFocus();
    search("record");
    ASSERT_EQ(found.Count(), kRecords);
    expectCurrent(0);
    QTest::keyClick(&results, Qt::Key_Down);
    expectCurrent(1);
    QTest::keyClick(&results, Qt::Key_End);
    expectCurrent(kRecords - 1);

    // A new search from the results starts at its top, its first hit selected.
    search("record 1");
    ASSERT_EQ(found.Count(), 100);
    expectCurrent(0);
    EXPECT_EQ(results.verticalScrollBar()->value(), 0);
    // Return locates the hit shown: the record list has it and Ctrl+1 copies its password.
    QTest::keyClick(&results, Qt::Key_Return);
    ASSERT_EQ(QApplication::focusWidget(), form->RF->lvRecords);
    QTest::keyClick(form->RF->lvRecords, Qt::Key_1, Qt::ControlModifier);
    EXPECT_EQ(std::string(ui->Clipboard.View()), TextOf(*static_cast<TPwdPassword*>(found.GetItem(0)), "Title"));

    // Tab from the record list, past the panel's close button, back into the results: the hit
    // left current is the one selected.
    QTest::keyClick(form->RF->lvRecords, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), form->btCloseBottomPanel);
    QTest::keyClick(form->btCloseBottomPanel, Qt::Key_Tab);
    expectCurrent(0);
}

// --- the tree's Enter key

TEST_F(MainFormTest, EnterInTheTreeOpensAClosedDatabaseAndIsConsumedOnAnOpenOne) {
    TPwdBase& db = Make("vqbase1.dat", "Home");
    app->SelectItem(&db);
    ui->Passwords.push_back(std::string(kDbPassword));
    // As the user presses it: the window's filter takes the key before the tree does.
    QTest::keyClick(form->FF->tvFolders, Qt::Key_Return);
    EXPECT_TRUE(db.IsOpen());
    EXPECT_EQ(ui->PasswordRequests, 1);
    // The node shows the open database at once, not at the tree's next rebuild.
    const QImage shown = form->FF->tvFolders->topLevelItem(0)->icon(0).pixmap(16, 16).toImage();
    EXPECT_EQ(shown, DM->Images16->Icon(DbOpenImageIndex).pixmap(16, 16).toImage());
    EXPECT_TRUE(form->tvFoldersKeyDown(Qt::Key_Enter));
    EXPECT_EQ(ui->PasswordRequests, 1);
    EXPECT_FALSE(form->tvFoldersKeyDown(Qt::Key_Down));
}

TEST_F(MainFormTest, ADamagedFileInTheTreeSaysSoWithoutAPasswordAndCanBeDeleted) {
    const std::string file = dir + "/vqbase1.dat";
    std::ofstream(file, std::ios::binary).flush();
    app->Refresh(rfScan | rfView);
    ASSERT_EQ(app->DatabaseList().Count(), 1);
    TPwdBase& db = *app->DatabaseList().Items(0);
    app->SelectItem(&db);
    const std::string damaged = Format(res::pwdmgrapp::sDbFileDamaged, file);

    ui->Answers = {1};
    QTest::keyClick(form->FF->tvFolders, Qt::Key_Return);
    // Expanding its node says the same.
    ui->Answers.push_back(1);
    QTreeWidgetItem* node = form->FF->tvFolders->topLevelItem(0);
    node->setExpanded(true);
    EXPECT_FALSE(node->isExpanded());
    EXPECT_EQ(ui->PasswordRequests, 0);
    ASSERT_EQ(ui->Shown.size(), 2u);
    EXPECT_EQ(ui->Shown[0].Text, damaged);
    EXPECT_EQ(ui->Shown[1].Text, damaged);

    form->show();
    form->FF->tvFolders->setFocus();
    form->UpdateActionStates();
    EXPECT_TRUE(form->acDelete->isEnabled());
    ui->Shown.clear();
    ui->Answers = {1, 1};
    form->acDelete->trigger();
    EXPECT_EQ(ui->Shown.size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(app->DatabaseList().Count(), 0);
    EXPECT_EQ(form->FF->tvFolders->topLevelItemCount(), 0);
}

// --- backup and restore

class MainFormBackupTest : public MainFormTest {
protected:
    MainFormBackupTest() : db(Make("vqbase1.dat", "Home")) {
        // Last saved a day ago, so a copy with the time of its own making would show.
        const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
        ::utimensat(AT_FDCWD, db.FileName().c_str(), times, 0);
        original = Slurp(db.FileName());
        dialogs.Answer<TMsgForm>([this](TMsgForm& box) { boxes.push_back(box.MsgText()->toPlainText().toStdString()); });
        dialogs.Answer<QFileDialog>([this](QFileDialog& files) {
            proposed = files.selectedFiles().value(0).toStdString();
            shownFolder = files.directory().absolutePath().toStdString();
            if (answer.empty()) return;
            files.selectFile(QString::fromStdString(answer));
            static_cast<QDialog&>(files).done(QDialog::Accepted);
        });
    }
    static std::string Slurp(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static std::int64_t MTime(const std::string& path) {
        struct stat info {};
        ::stat(path.c_str(), &info);
        return info.st_mtim.tv_sec;
    }

    TPwdBase& db;
    std::string original;
    std::string answer;
    std::string proposed;
    std::string shownFolder;
    std::vector<std::string> boxes;
    test::TDialogScript dialogs;
};

TEST_F(MainFormBackupTest, ProposesASafeNameAndCopiesTheFileWithItsTime) {
    app->SelectItem(&db);
    db.SetDisplayName("Work/Home: 2024");
    answer = home.path + "/backup.vqb";
    form->acBackupDbExecute();
    EXPECT_EQ(std::filesystem::path(proposed).filename().string(), "Work_Home_ 2024.vqb");
    EXPECT_EQ(Slurp(answer), original);
    EXPECT_EQ(MTime(answer), 1700000000);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], Format(mf::sBackupDone, "Work/Home: 2024", answer));
}

TEST_F(MainFormBackupTest, TheBackupDialogOpensInTheFolderUsedLast) {
    app->SelectItem(&db);
    // Not the process's working folder: the home folder, until a backup chose another.
    answer = home.path + "/safe/first.vqb";
    std::filesystem::create_directories(home.path + "/safe");
    form->acBackupDbExecute();
    EXPECT_EQ(shownFolder, home.path);
    EXPECT_EQ(std::filesystem::path(proposed).parent_path().string(), home.path);
    EXPECT_EQ(Slurp(answer), original);

    answer = home.path + "/safe/second.vqb";
    form->acBackupDbExecute();
    EXPECT_EQ(shownFolder, home.path + "/safe");
    EXPECT_EQ(std::filesystem::path(proposed).filename().string(), "Home.vqb");

    // Kept with the window's settings for the next start; a folder gone since falls back home.
    form->close();
    form.reset();
    form = std::make_unique<TMainForm>(*settings);
    // The new window has loaded the stored database folders, which this test does not use.
    app->DatabaseList().Locations().Clear();
    app->DatabaseList().Locations().Add(dir);
    app->Refresh(rfScan | rfView);
    ASSERT_EQ(app->DatabaseList().Count(), 1);
    app->SelectItem(app->DatabaseList().Items(0));
    answer.clear();
    form->acBackupDbExecute();
    EXPECT_EQ(shownFolder, home.path + "/safe");
    std::filesystem::remove_all(home.path + "/safe");
    form->acBackupDbExecute();
    EXPECT_EQ(shownFolder, home.path);
    EXPECT_EQ(boxes.size(), 2u);
}

TEST_F(MainFormBackupTest, ACopyOntoTheDatabaseItselfIsRefusedAlsoThroughALink) {
    const std::string link = home.path + "/link.vqb";
    ASSERT_EQ(::symlink(db.FileName().c_str(), link.c_str()), 0);
    for (const std::string& target : {db.FileName(), link, dir + "/./vqbase1.dat"}) {
        ui->Answers.push_back(1);
        EXPECT_FALSE(form->BackupDatabaseTo(db, target)) << target;
        ASSERT_FALSE(ui->Shown.empty());
        EXPECT_NE(ui->Shown.back().Text.find(res::backupcopy::sBackupOverDatabase), std::string::npos);
    }
    EXPECT_EQ(Slurp(db.FileName()), original);
    EXPECT_TRUE(boxes.empty());
}

TEST_F(MainFormBackupTest, AFailedCopyIsShownAndLeavesAnExistingTargetWhole) {
    ui->Answers.push_back(1);
    EXPECT_FALSE(form->BackupDatabaseTo(db, home.path + "/no such folder/b.vqb"));
    EXPECT_EQ(ui->Shown.size(), 1u);

    const std::string target = home.path + "/old.vqb";
    std::ofstream(target) << "the old backup";
    TCopySeams::PieceBytes = 16;
    TCopySeams::AfterPiece = [](std::int64_t written) {
        if (written > 16) throw std::runtime_error("disk full");
    };
    ui->Answers.push_back(1);
    EXPECT_FALSE(form->BackupDatabaseTo(db, target));
    TCopySeams::AfterPiece = nullptr;
    TCopySeams::PieceBytes = 0;
    EXPECT_EQ(ui->Shown.size(), 2u);
    EXPECT_EQ(Slurp(target), "the old backup");
    EXPECT_TRUE(boxes.empty());
}

TEST_F(MainFormBackupTest, RestoreHandsTheChosenFileToTheController) {
    const std::string outside = home.path + "/saved.vqb";
    WriteDatabase(outside, "Saved");
    answer = outside;
    ui->Answers.push_back(1);
    form->acRestoreDbExecute();
    bool listed = false;
    for (int i = 0; i < app->DatabaseList().Count(); ++i)
        listed = listed || app->DatabaseList().Items(i)->GetName() == "Saved";
    EXPECT_TRUE(listed);
    ASSERT_FALSE(ui->Shown.empty());
    EXPECT_EQ(ui->Shown.back().Text, Format(res::pwdmgrapp::sRestoreOk, "Saved"));
}

TEST_F(MainFormBackupTest, EnterAtTheRestoreQuestionKeepsTheDatabaseOfTheSameName) {
    const std::string outside = home.path + "/saved.vqb";
    WriteDatabase(outside, "Home");
    ASSERT_NE(Slurp(outside), original);
    answer = outside;
    app->OnMessageBox = &AppMessageBox;
    QString defaultButton;
    dialogs.Then<TMsgForm>([&](TMsgForm& box) {
        for (QPushButton* button : box.Buttons())
            if (button->isDefault()) defaultButton = button->text();
        PressKeys(box, {{Qt::Key_Return}});
    });
    form->acRestoreDbExecute();
    EXPECT_EQ(defaultButton.toStdString(), "Make copy");
    EXPECT_TRUE(Slurp(db.FileName()) == original) << "the database was overwritten";
    EXPECT_TRUE(Slurp(dir + "/vqbase2.dat") == Slurp(outside)) << "no copy was made";
}

TEST_F(MainFormBackupTest, TheRestoreDialogNamesTheDatabaseOfEachBackup) {
    const std::string folder = home.path + "/auto";
    std::filesystem::create_directories(folder);
    app->Options().AutoBackupFolder = folder;
    WriteDatabase(folder + "/vqbase1_20240302_140509.vqb", "Home");
    WriteDatabase(folder + "/vqbase7_20240303_090000.vqb", "Work & Play");
    std::ofstream(folder + "/notes.vqb") << "no database";

    std::map<std::string, std::string> shown;
    dialogs.Then<QFileDialog>([&](QFileDialog& files) {
        EXPECT_EQ(files.directory().absolutePath().toStdString(), folder);
        auto* view = files.findChild<QTreeView*>(QStringLiteral("treeView"));
        ASSERT_NE(view, nullptr);
        QAbstractItemModel& model = *view->model();
        const QModelIndex root = view->rootIndex();
        // The folder is read on a thread of the file system model.
        ASSERT_TRUE(QTest::qWaitFor([&] { return model.rowCount(root) == 3; }));
        int column = -1;
        for (int i = 0; i < model.columnCount(root); ++i)
            if (model.headerData(i, Qt::Horizontal).toString() == "Database") column = i;
        ASSERT_GT(column, 0);
        for (int row = 0; row < model.rowCount(root); ++row)
            shown[model.index(row, 0, root).data().toString().toStdString()] =
                model.index(row, column, root).data().toString().toStdString();
    });
    form->acRestoreDbExecute();
    EXPECT_EQ(shown, (std::map<std::string, std::string>{{"notes.vqb", ""},
                                                         {"vqbase1_20240302_140509.vqb", "Home"},
                                                         {"vqbase7_20240303_090000.vqb", "Work & Play"}}));
    EXPECT_TRUE(ui->Shown.empty());
}

// --- command states

TEST_F(MainFormTest, CommandStatesFollowTheCurrentDatabase) {
    form->UpdateActionStates();
    EXPECT_FALSE(form->acOpenDb->isEnabled());
    EXPECT_FALSE(form->acBackupDb->isEnabled());
    EXPECT_TRUE(form->acRestoreDb->isEnabled());

    TPwdBase& db = Make("vqbase1.dat", "Home");
    app->SelectItem(&db);
    form->UpdateActionStates();
    EXPECT_TRUE(form->acOpenDb->isEnabled());
    EXPECT_TRUE(form->pmiOpenDb->isVisible());
    EXPECT_FALSE(form->acClose->isEnabled());
    EXPECT_FALSE(form->pmiCloseDb->isVisible());
    EXPECT_FALSE(form->acSearch->isEnabled());
    EXPECT_FALSE(form->acNewRecord->isEnabled());
    EXPECT_TRUE(form->acBackupDb->isEnabled());

    Open(db);
    form->UpdateActionStates();
    EXPECT_FALSE(form->acOpenDb->isEnabled());
    EXPECT_FALSE(form->pmiOpenDb->isVisible());
    EXPECT_TRUE(form->acClose->isEnabled());
    EXPECT_TRUE(form->pmiCloseDb->isVisible());
    EXPECT_TRUE(form->acSearch->isEnabled());
    EXPECT_TRUE(form->acNewRecord->isEnabled());
    EXPECT_TRUE(form->acNewFolder->isEnabled());
    EXPECT_FALSE(form->acSave->isEnabled());
    EXPECT_FALSE(form->acLocate->isEnabled());
}

// A database opened read-only, because the user made its file so, because another program
// holds it or because its folder may not be written, says so from the moment it opens: in the
// tree, whole, and in the status bar.
TEST_F(MainFormTest, AReadOnlyDatabaseSaysSoInTheTreeAndTheStatusBarAsSoonAsItOpens) {
    const auto twoRecords = [](TPwdBase& base) {
        AddRecord(base, {{"Title", "One"}});
        AddRecord(base, {{"Title", "Two"}});
    };
    TPwdBase& locked = Make("vqbase1.dat", "Archive of the years before", twoRecords);
    TPwdBase& held = Make("vqbase2.dat", "Held", twoRecords);
    ASSERT_EQ(::chmod(locked.FileName().c_str(), 0444), 0);
    TLockHolder holder(held.FileName(), TLockHolder::WholeFile);
    ASSERT_EQ(holder.line, "locked");
    const std::string shelf = home.path + "/shelf";
    std::filesystem::create_directories(shelf);
    WriteDatabase(shelf + "/vqbase1.dat", "Shelved", twoRecords);
    app->DatabaseList().Locations().Add(shelf);
    app->Refresh(rfScan | rfView);
    TPwdBase* shelved = nullptr;
    for (int i = 0; i < app->DatabaseList().Count(); ++i)
        if (app->DatabaseList().Items(i)->GetName() == "Shelved") shelved = app->DatabaseList().Items(i);
    ASSERT_NE(shelved, nullptr);
    const std::shared_ptr<void> unwritable = MakeReadOnly(shelved->FileName(), TReadOnlyKind::FolderNotWritable);
    form->show();
    QTreeWidget* tree = form->FF->tvFolders;
    // The widest node's width, as the tree measures it (its own measure is protected).
    const auto widest = [tree] { return static_cast<QAbstractItemView*>(tree)->sizeHintForColumn(0); };
    for (TPwdBase* db : {&locked, &held, shelved}) {
        SCOPED_TRACE(db->GetName());
        ui->Passwords.push_back(std::string(kDbPassword));
        // The user expands the database, which opens it.
        form->FF->FindDatabaseNode(db)->setExpanded(true);
        Settle();
        ASSERT_TRUE(db->IsOpen());
        EXPECT_EQ(form->FF->FindDatabaseNode(db)->text(0).toStdString(), db->GetName() + " - [Read only]");
        EXPECT_EQ(Text(form->RecordsPanel), "Records: 2 (read only)");
        EXPECT_GE(tree->columnWidth(0), widest());
    }
    // The long name is wider than the tree, which scrolls sideways to show it.
    EXPECT_GT(widest(), tree->viewport()->width());
    EXPECT_GT(tree->horizontalScrollBar()->maximum(), 0);
}

// --- leaving the program

// Exit with a change that cannot be saved: after the failure the user is told why and can leave
// without saving, or stay; the save question does not come back round by itself.
TEST_F(MainFormTest, ExitAfterAFailedSaveOffersAWayOutByKeyboard) {
    TPwdBase& db = Make("vqbase1.dat", "Home");
    Open(db);
    db.SetDescription("changed");
    db.SetModified(true);
    const std::string before = ReadFileBytes(db.FileName());
    // The boxes are the window's own from here on.
    app->OnMessageBox = &AppMessageBox;
    PwdSaveStepHook = [](TPwdSaveStep step) {
        if (step == TPwdSaveStep::Write) throw Exception("No space left on device");
    };
    form->show();
    const auto saveQuestion = [](TMsgForm& box) {
        EXPECT_EQ(box.MsgText()->toPlainText().toStdString(),
                  "Database 'Home' has been modified.\n\nDo you wish to save changes ?");
        PressKeys(box, {{Qt::Key_Return}});  // Yes, the default
    };
    const auto failure = [](std::initializer_list<TKey> keys) {
        return [keys](TMsgForm& box) {
            EXPECT_EQ(box.windowTitle().toStdString(), "Confirmation");
            EXPECT_EQ(box.MsgText()->toPlainText().toStdString(),
                      "The changes to database 'Home' could not be saved.\nNo space left on device\n\n"
                      "Do you wish to try again?");
            PressKeys(box, keys);
        };
    };
    {
        // Esc keeps the window and the change.
        TDialogScript dialogs;
        dialogs.Then<TMsgForm>(saveQuestion).Then<TMsgForm>(failure({{Qt::Key_Escape}}));
        form->acExit->trigger();
        Settle();
        EXPECT_TRUE(form->isVisible());
        EXPECT_TRUE(db.IsOpen());
        EXPECT_TRUE(db.Modified());
    }
    {
        // Try again (the default) fails the same way; Tab to "Don't save" and Enter leave.
        TDialogScript dialogs;
        dialogs.Then<TMsgForm>(saveQuestion)
            .Then<TMsgForm>(failure({{Qt::Key_Return}}))
            .Then<TMsgForm>(failure({{Qt::Key_Tab}, {Qt::Key_Return}}));
        form->acExit->trigger();
        Settle();
        EXPECT_FALSE(form->isVisible());
        EXPECT_FALSE(db.IsOpen());
    }
    PwdSaveStepHook = nullptr;
    EXPECT_EQ(ReadFileBytes(db.FileName()), before);
}

// --- the sync panel

TEST_F(MainFormTest, AnAutomaticSyncShowsTheTextWithoutTheProgressWindowUntilThePanelIsClicked) {
    TPwdBase& db = Make("vqbase1.dat", "Home");
    form->SyncDatabase(db, true);
    EXPECT_EQ(sync->Queued, std::vector<const TPwdBase*>{&db});
    EXPECT_EQ(sync->Runs, std::vector<bool>{true});
    EXPECT_EQ(Text(form->SyncPanel), Format(mf::sSynchronizing, ""));
    ASSERT_NE(ProgressForm, nullptr);
    EXPECT_FALSE(ProgressForm->isVisible());

    state = wssRunning;
    form->SyncPanelClick();
    EXPECT_TRUE(ProgressForm->isVisible());

    // Ended with the window up: the log goes into a box and the panel is cleared.
    state = wssFinished;
    log = "Home: 3 changes received.";
    ui->Answers.push_back(1);
    bool cancel = false;
    form->SyncProgress(nullptr, "", -1, cancel);
    EXPECT_FALSE(ProgressForm->isVisible());
    ASSERT_EQ(ui->Shown.size(), 1u);
    EXPECT_EQ(ui->Shown[0].Text, log);
    EXPECT_EQ(ui->Shown[0].Flags, mbIconInformation);
    EXPECT_EQ(Text(form->SyncPanel), "");
}

TEST_F(MainFormTest, ASyncThatEndsUnseenLeavesItsResultInThePanel) {
    TPwdBase& db = Make("vqbase1.dat", "Home");
    for (const auto& [endState, text] : {std::pair{int(wssFinished), mf::sSyncComplete}, std::pair{int(wssError), mf::sSyncError}}) {
        form->SyncDatabase(db, true);
        state = endState;
        log = "not shown";
        bool cancel = false;
        form->SyncProgress(nullptr, "", -1, cancel);
        EXPECT_EQ(Text(form->SyncPanel), text);
        EXPECT_TRUE(form->SyncStatusTimer->isActive());
        form->SyncStatusTimerTimer();
        EXPECT_EQ(Text(form->SyncPanel), "");
        state = wssIdle;
    }
    EXPECT_TRUE(ui->Shown.empty());
}

/// The sync of "Home" runs; the user asks for the sync of "Work", which waits for it (and says so).
class MainFormQueuedSyncTest : public MainFormTest {
protected:
    MainFormQueuedSyncTest() : first(Make("vqbase1.dat", "Home")), second(Make("vqbase2.dat", "Work")) {
        Open(first);
        Open(second);
        sync->Can = true;
        form->SyncDatabase(first, true);
        state = wssRunning;
        sync->Syncing.insert(&first);

        ui->Answers.push_back(1);
        form->SyncDatabase(second, false);
        shownWhenQueued = ui->Shown;
        ui->Shown.clear();
    }
    /// The running sync ends, and what its end queues has run.
    void EndRun() {
        sync->Syncing.clear();
        state = wssFinished;
        bool cancel = false;
        form->SyncProgress(nullptr, "", -1, cancel);
        state = wssIdle;
        Settle();
    }

    TPwdBase& first;
    TPwdBase& second;
    std::vector<TScriptedUi::TBox> shownWhenQueued;
};

TEST_F(MainFormQueuedSyncTest, ASecondSyncRequestWaitsForTheRunningOne) {
    ASSERT_EQ(shownWhenQueued.size(), 1u);
    EXPECT_EQ(shownWhenQueued[0].Text, Format(mf::sSyncQueued, "Work"));
    EXPECT_EQ(form->QueuedSyncs().size(), 1u);
    EXPECT_EQ(sync->Runs.size(), 1u);

    // The running one ends: the waiting one starts, with its progress window.
    EndRun();
    EXPECT_TRUE(form->QueuedSyncs().empty());
    EXPECT_EQ(sync->Runs.size(), 2u);
    EXPECT_EQ(sync->Queued, std::vector<const TPwdBase*>{&second});
    EXPECT_TRUE(ProgressForm->isVisible());
}

TEST_F(MainFormQueuedSyncTest, AWaitingSyncIsKeptWhileTheCloudWizardHoldsTheManagerAndRunsOnceItEnds) {
    ASSERT_EQ(form->QueuedSyncs().size(), 1u);

    // The user opens the download wizard and closes it while the sync still runs: the waiting
    // one keeps its place for the run's end, without a word.
    TDialogScript dialogs;
    dialogs.Then<TWebLoadDbForm>([](TWebLoadDbForm&) {});
    form->acGetDbFromCloud->trigger();
    Settle();
    EXPECT_EQ(form->QueuedSyncs().size(), 1u);
    EXPECT_EQ(sync->Runs.size(), 1u);
    EXPECT_TRUE(ui->Shown.empty()) << ui->Shown.front().Text;

    // Opened again; while its listing holds the manager (and lets the window have its turns)
    // the running sync ends.
    dialogs.Then<TWebLoadDbForm>([&](TWebLoadDbForm&) {
        sync->Hold = true;
        EndRun();
        EXPECT_EQ(form->QueuedSyncs().size(), 1u) << "the waiting sync is kept";
        EXPECT_EQ(sync->Runs.size(), 1u);
        sync->Hold = false;
    });
    form->acGetDbFromCloud->trigger();
    Settle();
    EXPECT_TRUE(ui->Shown.empty()) << ui->Shown.front().Text;
    EXPECT_TRUE(form->QueuedSyncs().empty());
    EXPECT_EQ(sync->Runs.size(), 2u);
    EXPECT_EQ(sync->Queued, std::vector<const TPwdBase*>{&second});
}

TEST_F(MainFormTest, WaitingForASyncRefusesCommandsAndGivesUpAfterABoundedTime) {
    ScopedFakeClock clock;
    TPwdBase& db = Make("vqbase1.dat", "Home");
    form->SyncDatabase(db, true);
    sync->Syncing.insert(&db);
    sync->OnCancel = [this] { sync->Syncing.clear(); };
    bool refreshEnabled = true;
    bool clearRan = false;
    QTimer::singleShot(0, form.get(), [&] {
        refreshEnabled = form->acRefresh->isEnabled();
        ui->Answers.push_back(1);
        form->acClearClipboard->trigger();
        clearRan = !ui->Shown.empty();
    });
    form->WaitSync(db);
    EXPECT_FALSE(refreshEnabled);
    EXPECT_FALSE(clearRan);
    EXPECT_EQ(sync->Cancels, 1);
    EXPECT_FALSE(form->InSyncWait());

    // The run's end, reported after the wait: the panel stays empty.
    state = wssFinished;
    bool cancel = false;
    form->SyncProgress(nullptr, "", -1, cancel);
    EXPECT_EQ(Text(form->SyncPanel), "");
    form->UpdateActionStates();
    EXPECT_TRUE(form->acRefresh->isEnabled());
}

TEST_F(MainFormTest, ClosingTheWindowDuringASyncCancelsItAndCloses) {
    ScopedFakeClock clock;
    TPwdBase& db = Make("vqbase1.dat", "Home");
    Open(db);
    form->show();
    sync->Syncing.insert(&db);
    sync->OnCancel = [this] { sync->Syncing.clear(); };
    EXPECT_TRUE(form->close());
    EXPECT_EQ(sync->Cancels, 1);
    EXPECT_FALSE(db.IsOpen());
    EXPECT_FALSE(form->isVisible());
}

// --- the start-up panel

TEST_F(MainFormTest, StartupPanelWithoutDatabasesOffersNewDownloadAndRestore) {
    form->show();
    form->DataViewChange(3);
    EXPECT_TRUE(StartupShown());
    EXPECT_EQ(Text(form->txDbName), mf::sNoDatabases);
    EXPECT_TRUE(form->lnkNewDb->isVisibleTo(form->panStartup));
    EXPECT_TRUE(form->lnkGetDbFromCloud->isVisibleTo(form->panStartup));
    EXPECT_TRUE(form->lnkRestoreDb->isVisibleTo(form->panStartup));
    EXPECT_FALSE(form->lnkOpenDb->isVisibleTo(form->panStartup));
    EXPECT_FALSE(form->lnkBackupDb->isVisibleTo(form->panStartup));
    EXPECT_EQ(Text(form->RecordsPanel), "");
}

TEST_F(MainFormTest, StartupPanelOfAClosedDatabaseShowsItsNameDescriptionAndDate) {
    form->show();
    TPwdBase& db = Make("vqbase1.dat", "Home", [](TPwdBase& base) { base.SetDescription("Family & friends"); });
    app->SelectItem(&db);
    form->DataViewChange(2);
    EXPECT_TRUE(StartupShown());
    EXPECT_EQ(Text(form->txDbName), "Home");
    EXPECT_EQ(Text(form->txDbDesc), "Family & friends ");
    EXPECT_EQ(Text(form->txDbModified).rfind("Last modified: ", 0), 0u) << Text(form->txDbModified);
    EXPECT_GT(Text(form->txDbModified).size(), std::string("Last modified: ").size());
    EXPECT_TRUE(form->lnkOpenDb->isVisibleTo(form->panStartup));
    EXPECT_TRUE(form->lnkBackupDb->isVisibleTo(form->panStartup));
    EXPECT_FALSE(form->lnkNewDb->isVisibleTo(form->panStartup));

    Open(db);
    EXPECT_FALSE(StartupShown());
    EXPECT_EQ(Text(form->RecordsPanel), "Records: 0");
}

// --- the password question, the clipboard

TEST_F(MainFormTest, AskPasswordNamesTheDatabaseAndHandsThePasswordOverOnce) {
    TPwdBase& db = Make("vqbase1.dat", "<b>Home</b>");
    std::string prompt;
    QLineEdit* box = nullptr;
    test::TDialogScript dialogs;
    dialogs.Then<TEnterPwdForm>([&](TEnterPwdForm& ask) {
        prompt = ask.txEnterPass->text().toStdString();
        EXPECT_EQ(ask.txEnterPass->textFormat(), Qt::PlainText);
        ask.edPassword->setText("typed secret");
        box = ask.edPassword;
        ask.accept();
    });
    SecureString password("left over");
    EXPECT_TRUE(form->AskPassword(db, password));
    EXPECT_EQ(std::string(password.View()), "typed secret");
    EXPECT_NE(prompt.find("'<b>Home</b>'"), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find("%s"), std::string::npos);

    dialogs.Then<QDialog>([](QDialog& dialog) { dialog.reject(); });
    EXPECT_FALSE(form->AskPassword(db, password));
    EXPECT_EQ(password.size(), 0u);
}

TEST_F(MainFormTest, AClosedWindowLeavesNoHandlerBehind) {
    // The controller outlives the window: a later dialog or copy must not reach the freed window.
    TDataView& view = app->MainView();
    ASSERT_TRUE(static_cast<bool>(view.DatabaseEditor().OnCreateUI));
    ASSERT_TRUE(static_cast<bool>(app->OnSetClipboardText));
    form.reset();
    EXPECT_FALSE(static_cast<bool>(view.DatabaseEditor().OnCreateUI));
    EXPECT_FALSE(static_cast<bool>(app->OnSetClipboardText));
    EXPECT_FALSE(static_cast<bool>(app->OnGetClipboardText));
    EXPECT_FALSE(static_cast<bool>(view.OnChange));
}

TEST_F(MainFormTest, CopiedTextsCarryThePasswordManagerHint) {
    form->SetClipboardText(SecureString("p@ss"));
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->data(kPasswordHintMime), QByteArray("secret"));
    SecureString back;
    form->GetClipboardText(back);
    EXPECT_EQ(std::string(back.View()), "p@ss");
    form->SetClipboardText(SecureString());
    form->GetClipboardText(back);
    EXPECT_EQ(back.size(), 0u);
}

TEST_F(MainFormTest, ACopiedPasswordLeavesNoCopyBehindWhenTheClipboardIsCleared) {
    if (!FreedHolding::Available()) GTEST_SKIP() << "needs the allocator hooks of the sanitizer build";
    const std::string secret = "Tr0ub4dor&3 on the clipboard";
    std::string utf16;
    for (char c : secret) utf16 += {c, '\0'};
    // Copied, read back by the tick that finds it still there, and cleared: every block the
    // clipboard code took for it, its own copy on the clipboard included, is wiped before it goes.
    for (const std::string& trace : {secret, utf16}) {
        SCOPED_TRACE(trace.size() == secret.size() ? "UTF-8" : "UTF-16");
        FreedHolding freed(trace);
        form->SetClipboardText(SecureString(secret));
        SecureString back;
        form->GetClipboardText(back);
        // Compared in place: a std::string of it would be a copy of the test's own.
        EXPECT_TRUE(back.View() == secret);
        form->SetClipboardText(SecureString());
        back = SecureString();
        EXPECT_FALSE(freed.Overflowed());
        EXPECT_EQ(freed.Found(), 0);
    }
}

// --- the dispatcher

TEST(QtDispatcher, RunsAnotherThreadsCallOnTheUiThreadAndRaisesItsErrorThere) {
    TQtDispatcher dispatcher;
    const std::thread::id uiThread = std::this_thread::get_id();
    std::atomic<bool> done{false};
    std::thread::id ranOn;
    std::string error;
    std::thread worker([&] {
        dispatcher.RunInUIThread([&] { ranOn = std::this_thread::get_id(); });
        try {
            dispatcher.RunInUIThread([] { throw std::runtime_error("refused"); });
        } catch (const std::exception& e) {
            error = e.what();
        }
        done = true;
    });
    dispatcher.ServeUntil([&] { return done.load(); });
    worker.join();
    EXPECT_EQ(ranOn, uiThread);
    EXPECT_EQ(error, "refused");

    // Through the event loop alone, as while the program is idle.
    done = false;
    int value = 0;
    std::thread second([&] {
        dispatcher.RunInUIThread([&] { value = 42; });
        done = true;
    });
    while (!done) QApplication::processEvents(QEventLoop::AllEvents, 10);
    second.join();
    EXPECT_EQ(value, 42);

    // On the UI thread itself: at once.
    bool ran = false;
    dispatcher.RunInUIThread([&] { ran = true; });
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace qv::test
