// The options dialog driven as the user drives it, on a real controller: the page tree and its
// title bar, the inactivity time-out and its range, the folder list with its folder-path dialog
// (add, change, remove, fixed entries) and the checks of the database file-name template. The
// modal dialogs are answered by the dialog script; the controller's message boxes by the
// scripted user interface.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTest>
#include <QTreeWidget>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/AppOptions.h"
#include "app/PwdMgrApp.h"
#include "tests/support/ControllerHarness.h"
#include "tests/support/DialogScript.h"
#include "ui/dialogs/AddDbLocForm.h"
#include "ui/widgets/EditButton.h"
#include "ui/dialogs/OptionsForm.h"

namespace qv {
namespace {

using Entries = std::vector<std::pair<std::string, bool>>;

// The buttons the scripted user presses in the controller's message boxes (1-based).
constexpr int kYes = 1;
// kYes and kOk are both 1 because each is the first button of its own box, while kNo is the second
// button of a Yes/No box. Each test lists its answers in the order the boxes come up.
constexpr int kNo = 2;
constexpr int kOk = 1;

using test::Button;

// Collects the rows' texts from top to bottom, so that a whole list can be checked with one
// QStringList comparison. An empty list gives an empty QStringList.
QStringList ListTexts(const QListWidget& list) {
    QStringList texts;
    for (int i = 0; i < list.count(); ++i) texts << list.item(i)->text();
    return texts;
}

class OptionsFormTest : public ::testing::Test {
protected:
    // Binds the controller's options and folder-path editors to their form classes before any
    // dialog opens. ShowOptions and EditFolderPath then show TOptionsForm and TAddDbLocForm, and
    // the dialog script answers them.
    OptionsFormTest() {
        TOptionsForm::BindEditor(app().OptionsEditor());
        TBaseEditorForm::BindEditor<TAddDbLocForm>(app().FolderPathEditor());
    }

    TPwdMgrApp& app() { return *harness.app; }
    // The folder list lives in the controller's database list. Tests fill it before opening the
    // options and read it afterwards to see what OK applied.
    TDbLocations& DbFolders() { return app().DatabaseList().Locations(); }
    // Clearing first makes each test start from exactly the given entries, in the given order. The
    // bool marks an entry as fixed.
    void SetFolders(const Entries& entries) {
        DbFolders().Clear();
        for (const auto& [path, fixed] : entries) DbFolders().Add(path, fixed);
    }
    // Gives the path and the fixed flag of every entry in list order, so the result compares
    // directly with an Entries literal.
    static Entries EntriesOf(TDbLocations& folders) {
        Entries entries;
        for (int i = 0; i < folders.Count(); ++i) entries.emplace_back(folders.Get(i), folders.IsFixed(i));
        return entries;
    }
    // Creates the directory under the harness's temporary home, parents included, so "base/shown"
    // also makes "base". If the directory already exists, it is left as it is. Because the folder
    // exists on disk, the folder dialog accepts the path without its does-not-exist question.
    std::string Folder(const std::string& name) {
        const std::string path = harness.home.path + "/" + name;
        std::filesystem::create_directories(path);
        return path;
    }
    /// A folder-path dialog answer: types path and presses OK.
    static std::function<void(TAddDbLocForm&)> Type(const std::string& path) {
        return [path](TAddDbLocForm& form) {
            form.ed_folder->setText(QString::fromStdString(path));
            Button(form, QDialogButtonBox::Ok)->click();
        };
    }

    // The harness owns the controller and the temporary home. The dialog script holds the queued
    // answers, and Left() reports how many were never used.
    test::TControllerHarness<> harness;
    test::TDialogScript dialogs;
};

TEST_F(OptionsFormTest, OpensOnSecurityAndTheTreeChoosesThePage) {
    // The answer runs once ShowOptions opens the modal form. It checks the opening page, then
    // switches pages first from the tree and then from the stack.
    dialogs.Then<TOptionsForm>([](TOptionsForm& form) {
        EXPECT_EQ(form.windowTitle(), QStringLiteral("Options"));
        ASSERT_EQ(form.tvPages->topLevelItemCount(), 2);
        EXPECT_EQ(form.tvPages->topLevelItem(0)->text(0), QStringLiteral("Security"));
        EXPECT_EQ(form.tvPages->topLevelItem(1)->text(0), QStringLiteral("Locations"));
        EXPECT_EQ(form.txPageTitle->text(), QStringLiteral("Security"));
        EXPECT_EQ(form.Pages->currentWidget(), form.pgSecurity);

        // Choosing a tree item shows its page and copies the item's text into the title label.
        form.tvPages->setCurrentItem(form.tvPages->topLevelItem(1));
        EXPECT_EQ(form.txPageTitle->text(), QStringLiteral("Locations"));
        EXPECT_EQ(form.Pages->currentWidget(), form.pgLocations);
        // Showing a page from code moves the tree's selection with it.
        form.Pages->setCurrentWidget(form.pgSecurity);
        EXPECT_EQ(form.tvPages->currentItem(), form.tvPages->topLevelItem(0));
        EXPECT_EQ(form.txPageTitle->text(), QStringLiteral("Security"));
        // reject closes the form without applying anything, which is why ShowOptions returns false
        // below.
        form.reject();
    });
    EXPECT_FALSE(app().ShowOptions());
    // Zero left proves that the queued answer really ran, so its EXPECTs were checked.
    EXPECT_EQ(dialogs.Left(), 0u);
}

// A grouping node shows no page: it hands the selection to its first child, or, when the user
// moves up out of that child, to the node before it.
TEST_F(OptionsFormTest, AGroupingNodePassesTheSelectionOn) {
    // The bare base form is built without a controller. AddPage with a null page makes a grouping
    // node, and the optional third argument is the parent node.
    TCustomOptionsForm form;
    auto* first = new QWidget;
    auto* child = new QWidget;
    auto* second = new QWidget;
    QTreeWidgetItem* top = form.AddPage(QStringLiteral("First"), first);
    QTreeWidgetItem* group = form.AddPage(QStringLiteral("Group"), nullptr);
    QTreeWidgetItem* inner = form.AddPage(QStringLiteral("Inner"), child, group);
    form.AddPage(QStringLiteral("Second"), second, group);
    // Showing the form selects the first page added, here First.
    form.show();
    EXPECT_EQ(form.tvPages->currentItem(), top);

    // Coming down onto Group hands the selection to its first child. The title joins the group's
    // and the child's texts with " :: ".
    form.tvPages->setCurrentItem(group);
    EXPECT_EQ(form.tvPages->currentItem(), inner);
    EXPECT_EQ(form.Pages->currentWidget(), child);
    EXPECT_EQ(form.txPageTitle->text(), QStringLiteral("Group :: Inner"));

    // Choosing Group again while Inner is current counts as moving up, so the node before it,
    // First, gets the selection.
    form.tvPages->setCurrentItem(group);
    EXPECT_EQ(form.tvPages->currentItem(), top);
    EXPECT_EQ(form.txPageTitle->text(), QStringLiteral("First"));

    // Nodes do not collapse.
    group->setExpanded(false);
    EXPECT_TRUE(group->isExpanded());
}

TEST_F(OptionsFormTest, TheTimeOutBoxEnablesTheMinutesAndItsRangeIsKept) {
    struct Case {
        std::int32_t storedSeconds;
        bool shownTicked;
        int shownMinutes;
        std::function<void(TOptionsForm&)> change;
        std::int32_t appliedSeconds;
    };
    // Worked cases. 600 s shows ticked as 10 minutes, and unticking applies 0. 0 s shows unticked
    // with 5 minutes in the box, and ticking applies 5 × 60 = 300. 90 s shows as 1 minute, with
    // the half minute dropped. A value typed above the box's limit of 99999 is held at 99999,
    // which applies 99999 × 60 = 5999940 s.
    const std::vector<Case> cases = {
        {600, true, 10, [](TOptionsForm& form) { form.ed_InactiveTimeoutEnabled->click(); }, 0},
        {0, false, 5, [](TOptionsForm& form) { form.ed_InactiveTimeoutEnabled->click(); }, 300},
        {90, true, 1,
         [](TOptionsForm& form) {
             // The largest value the box takes, and no more.
             form.ed_InactiveTimeout->setValue(100000);
             EXPECT_EQ(form.ed_InactiveTimeout->value(), 99999);
         },
         99999 * 60},
    };
    // All cases run on the same controller, so each one stores its starting value before the form
    // opens.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.storedSeconds);
        app().Options().InactiveTimeOut = c.storedSeconds;
        dialogs.Then<TOptionsForm>([&c](TOptionsForm& form) {
            // Makes sure the Security page is showing, whichever page the tree chose.
            form.tvPages->setCurrentItem(form.tvPages->topLevelItem(0));
            EXPECT_EQ(form.ed_InactiveTimeoutEnabled->text(), QStringLiteral("Close databases when inactive"));
            EXPECT_EQ(form.ed_InactiveTimeoutEnabled->isChecked(), c.shownTicked);
            EXPECT_EQ(form.ed_InactiveTimeout->value(), c.shownMinutes);
            EXPECT_EQ(form.ed_InactiveTimeout->maximum(), 99999);
            EXPECT_EQ(form.ed_InactiveTimeout->isEnabled(), c.shownTicked);
            EXPECT_EQ(form.txInactiveMinutes->isEnabled(), c.shownTicked);
            c.change(form);
            // Whatever the change did, the minutes box and its label are enabled exactly when the
            // box is ticked.
            EXPECT_EQ(form.ed_InactiveTimeout->isEnabled(), form.ed_InactiveTimeoutEnabled->isChecked());
            EXPECT_EQ(form.txInactiveMinutes->isEnabled(), form.ed_InactiveTimeoutEnabled->isChecked());
            Button(form, QDialogButtonBox::Ok)->click();
        });
        // OK applies the value to the in-memory options and also writes it to the settings. The -1
        // default would show up if nothing had been written.
        EXPECT_TRUE(app().ShowOptions());
        EXPECT_EQ(app().Options().InactiveTimeOut, c.appliedSeconds);
        EXPECT_EQ(app().GetSettings().ReadInteger("Options", "InactiveTimeOut", -1), c.appliedSeconds);
    }
    // None of the cases raises a message box.
    EXPECT_TRUE(harness.ui->Shown.empty());
}

TEST_F(OptionsFormTest, FoldersAreAddedChangedAndRemovedThroughTheList) {
    const std::string one = Folder("one");
    const std::string two = Folder("two");
    const std::string three = Folder("three");
    // The fixed entry comes first, which lets the test check that fixed entries cannot be changed.
    SetFolders({{"/policy", true}, {one, false}});
    dialogs.Then<TOptionsForm>([&](TOptionsForm& form) {
        QListWidget& list = *form.ed_DbLocations;
        EXPECT_EQ(ListTexts(list), (QStringList{"/policy", QString::fromStdString(one)}));
        EXPECT_EQ(form.tx_DbFileNameTemplate->text(), QStringLiteral("Database file name template:"));
        // Nothing selected: only Add.
        EXPECT_TRUE(form.btAddFolder->isEnabled());
        EXPECT_FALSE(form.btEditFolder->isEnabled());
        EXPECT_FALSE(form.btDelFolder->isEnabled());
        EXPECT_TRUE(form.btDefaults->isHidden());

        // A fixed entry can be neither changed nor removed, not even by a double click.
        list.setCurrentRow(0);
        EXPECT_FALSE(form.btEditFolder->isEnabled());
        EXPECT_FALSE(form.btDelFolder->isEnabled());
        // The double click on the fixed entry must open no folder dialog. If it did, it would use
        // up the Add answer queued next, and Left() would not end at 0.
        emit list.itemDoubleClicked(list.item(0));

        // Add: a new folder is appended and selected; one already listed (in any letter case)
        // changes nothing; Cancel changes nothing.
        dialogs.Then<TAddDbLocForm>([two](TAddDbLocForm& folder) {
            EXPECT_EQ(folder.windowTitle(), QStringLiteral("Add folder"));
            EXPECT_EQ(folder.tx_folder->text(), QStringLiteral("Folder path:"));
            EXPECT_EQ(folder.ed_folder->text(), QString());
            Type(two)(folder);
        });
        form.btAddFolder->click();
        EXPECT_EQ(ListTexts(list).last(), QString::fromStdString(two));
        // Row 2 is the new third row, after the two entries that were already listed.
        EXPECT_EQ(list.currentRow(), 2);
        EXPECT_TRUE(form.btEditFolder->isEnabled());
        EXPECT_TRUE(form.btDelFolder->isEnabled());

        // The path in capitals does not exist: the user says to use it anyway.
        harness.ui->Answers = {kYes};
        dialogs.Then<TAddDbLocForm>(Type(QString::fromStdString(one).toUpper().toStdString()));
        dialogs.Then<TAddDbLocForm>([](TAddDbLocForm& folder) { Button(folder, QDialogButtonBox::Cancel)->click(); });
        form.btAddFolder->click();
        form.btAddFolder->click();
        EXPECT_EQ(list.count(), 3);

        // Edit (by double click) replaces the selected entry's text.
        list.setCurrentRow(1);
        dialogs.Then<TAddDbLocForm>([three](TAddDbLocForm& folder) {
            EXPECT_EQ(folder.windowTitle(), QStringLiteral("Folder properties"));
            Type(three)(folder);
        });
        emit list.itemDoubleClicked(list.item(1));
        EXPECT_EQ(ListTexts(list),
                  (QStringList{"/policy", QString::fromStdString(three), QString::fromStdString(two)}));

        // Remove asks first; No keeps the entry, Yes removes it and selects the one now there.
        harness.ui->Answers = {kNo, kYes};
        form.btDelFolder->click();
        EXPECT_EQ(list.count(), 3);
        form.btDelFolder->click();
        EXPECT_EQ(ListTexts(list), (QStringList{"/policy", QString::fromStdString(two)}));
        EXPECT_EQ(list.currentRow(), 1);
        Button(form, QDialogButtonBox::Ok)->click();
    });
    EXPECT_TRUE(app().ShowOptions());
    EXPECT_EQ(dialogs.Left(), 0u);
    // Shown[0] is the does-not-exist question from the capitalised add. Shown[1] and Shown[2] are
    // the two remove questions, and the last one got Yes.
    ASSERT_EQ(harness.ui->Shown.size(), 3u);
    EXPECT_EQ(harness.ui->Shown[2].Text, "Are you sure you want to remove folder '" + three + "' from the list ?");
    // Enter keeps the folder.
    EXPECT_EQ(harness.ui->Shown[2].Flags, 36 | 0x100);
    EXPECT_EQ(EntriesOf(DbFolders()), (Entries{{"/policy", true}, {two, false}}));
    // Only the non-fixed entry is written under DBFolders, followed by its Count. The fixed
    // "/policy" stays in the list but not in this section.
    EXPECT_EQ(app().GetSettings().ReadSectionValues("DBFolders"),
              (std::vector<std::string>{"Folder1=" + two, "Count=1"}));
}

// Enter presses the folder button the user has tabbed to; in an edit box it still means OK.
TEST_F(OptionsFormTest, EnterPressesTheFocusedFolderButtonAndOkFromAnEditBox) {
    const std::string one = Folder("one");
    const std::string two = Folder("two");
    SetFolders({{one, false}, {two, false}});
    dialogs.Then<TOptionsForm>([&](TOptionsForm& form) {
        // The window must be active for keyboard focus, and so for the Tab and Return key clicks,
        // to reach the form.
        form.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
        form.tvPages->setCurrentItem(form.tvPages->topLevelItem(1));
        QListWidget& list = *form.ed_DbLocations;
        // A real mouse click selects row 1 and gives the list focus. Tab then walks Add, Edit and
        // Delete in that order; the last two are enabled because a row is selected.
        QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, list.visualItemRect(list.item(1)).center());
        ASSERT_EQ(list.currentRow(), 1);
        for (QPushButton* next : {form.btAddFolder, form.btEditFolder, form.btDelFolder}) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            ASSERT_EQ(QApplication::focusWidget(), next);
        }
        harness.ui->Answers = {kYes};
        // Return on the focused Delete button presses it: the question is answered Yes and "two"
        // goes. The form stays open because Return did not act as OK.
        QTest::keyClick(form.btDelFolder, Qt::Key_Return);
        EXPECT_TRUE(form.isVisible());
        EXPECT_EQ(ListTexts(list), QStringList{QString::fromStdString(one)});
        // In the template edit box, Return does act as OK, and the removal is applied.
        QTest::mouseClick(form.ed_DbFileNameTemplate, Qt::LeftButton);
        QTest::keyClick(form.ed_DbFileNameTemplate, Qt::Key_Return);
        EXPECT_FALSE(form.isVisible());
    });
    EXPECT_TRUE(app().ShowOptions());
    EXPECT_EQ(EntriesOf(DbFolders()), (Entries{{one, false}}));
}

TEST_F(OptionsFormTest, RemovingTheLastEntriesAndOkWithNoFolderLeft) {
    const std::string one = Folder("one");
    const std::string two = Folder("two");
    SetFolders({{one, false}, {two, false}});
    dialogs.Then<TOptionsForm>([&](TOptionsForm& form) {
        QListWidget& list = *form.ed_DbLocations;
        // Two Yes answers go to the remove questions, and the final OK answers the error box shown
        // for an empty list.
        harness.ui->Answers = {kYes, kYes, kOk};
        // Row 1 is the last row, so removing it leaves row 0 as the one selected.
        list.setCurrentRow(1);
        form.btDelFolder->click();
        // The last entry went: the new last one is selected.
        EXPECT_EQ(list.currentRow(), 0);
        EXPECT_TRUE(list.item(0)->isSelected());
        form.btDelFolder->click();
        EXPECT_EQ(list.count(), 0);
        EXPECT_TRUE(list.selectedItems().isEmpty());
        EXPECT_FALSE(form.btEditFolder->isEnabled());
        EXPECT_FALSE(form.btDelFolder->isEnabled());

        // OK with no folder left is refused, and the form stays open.
        Button(form, QDialogButtonBox::Ok)->click();
        EXPECT_TRUE(form.isVisible());
        ASSERT_EQ(harness.ui->Shown.size(), 3u);
        EXPECT_EQ(harness.ui->Shown[2].Text, "You must specify at least one folder.");
        // The error leads the user to the list.
        EXPECT_EQ(form.Pages->currentWidget(), form.pgLocations);
        EXPECT_EQ(form.focusWidget(), &list);
        // Cancel throws away both removals, so the controller's list keeps both folders.
        Button(form, QDialogButtonBox::Cancel)->click();
    });
    EXPECT_FALSE(app().ShowOptions());
    EXPECT_EQ(EntriesOf(DbFolders()), (Entries{{one, false}, {two, false}}));
}

TEST_F(OptionsFormTest, TheFileNameTemplateIsCheckedAndItsChangeConfirmed) {
    SetFolders({{Folder("one"), false}});
    // A stored time-out of 600 s lets the test show that the new 20 minutes are applied even
    // though the template change is refused.
    app().Options().InactiveTimeOut = 600;
    dialogs.Then<TOptionsForm>([&](TOptionsForm& form) {
        EXPECT_FALSE(form.ed_DbFileNameTemplate->isReadOnly());
        EXPECT_EQ(form.ed_DbFileNameTemplate->text(), QStringLiteral("vqbase*.dat"));
        // OK answers the error box for each bad template; No answers the rename question.
        harness.ui->Answers = {kOk, kOk, kNo};
        // A template with no star is rejected as invalid, and an empty one as missing. Each time
        // the form stays open and focus goes back to the template box.
        for (const char* bad : {"nostar.dat", ""}) {
            form.ed_DbFileNameTemplate->setText(QString::fromUtf8(bad));
            Button(form, QDialogButtonBox::Ok)->click();
            EXPECT_TRUE(form.isVisible()) << bad;
            EXPECT_EQ(form.focusWidget(), form.ed_DbFileNameTemplate) << bad;
        }
        form.ed_DbFileNameTemplate->setText(QStringLiteral("pw*.db"));
        form.ed_InactiveTimeout->setValue(20);
        Button(form, QDialogButtonBox::Ok)->click();
    });
    // ShowOptions still returns true: the refused rename keeps the old template, but the rest of
    // the options apply.
    EXPECT_TRUE(app().ShowOptions());
    ASSERT_EQ(harness.ui->Shown.size(), 3u);
    EXPECT_EQ(harness.ui->Shown[0].Text, "Invalid database file name template.");
    EXPECT_EQ(harness.ui->Shown[1].Text, "Please enter a value for \"Database file name template\".");
    EXPECT_EQ(harness.ui->Shown[2].Text,
              "All database files will be renamed using the new database file name template 'pw*.db'.\r\rDo you "
              "want to change the database file name template?");
    // No keeps the old template and applies the rest.
    EXPECT_EQ(DbFolders().GetFileNameTemplate(), "vqbase*.dat");
    EXPECT_EQ(app().Options().InactiveTimeOut, 20 * 60);
}

TEST_F(OptionsFormTest, AFixedFirstFolderMakesTheTemplateReadOnly) {
    SetFolders({{"/policy", true}});
    dialogs.Then<TOptionsForm>([](TOptionsForm& form) {
        // A fixed first folder makes the template box read-only.
        EXPECT_TRUE(form.ed_DbFileNameTemplate->isReadOnly());
        form.reject();
    });
    EXPECT_FALSE(app().ShowOptions());
    EXPECT_EQ(dialogs.Left(), 0u);
}

TEST_F(OptionsFormTest, TheFolderDialogBrowsesAndAMissingFolderNeedsAYes) {
    const std::string shown = Folder("base/shown");
    // The hidden folder sits beside "shown". The browser's filter has no Hidden flag, which keeps
    // such folders out of the listing.
    Folder("base/.hidden");
    const std::string missing = harness.home.path + "/not-there";
    // This answer is for the browser that the edit box's button opens from the folder dialog.
    dialogs.Answer<QFileDialog>([&](QFileDialog& browse) {
        EXPECT_TRUE(browse.testOption(QFileDialog::DontUseNativeDialog));
        EXPECT_EQ(browse.fileMode(), QFileDialog::Directory);
        EXPECT_FALSE(browse.filter().testFlag(QDir::Hidden));
        // It starts in the folder typed.
        EXPECT_EQ(browse.directory().absolutePath().toStdString(), harness.home.path + "/base");
        browse.selectFile(QString::fromStdString(shown));
        // The browser is closed through its QDialog base as if the user had accepted the
        // selection.
        static_cast<QDialog&>(browse).done(QDialog::Accepted);
    });
    dialogs.Then<TAddDbLocForm>([&](TAddDbLocForm& folder) {
        folder.ed_folder->setText(QString::fromStdString(harness.home.path + "/base"));
        // The browser starts in the folder already typed, and the chosen folder replaces the edit
        // box's text.
        folder.ed_folder->ClickButton();
        EXPECT_EQ(folder.ed_folder->text().toStdString(), shown);
        Button(folder, QDialogButtonBox::Ok)->click();
    });
    EXPECT_EQ(app().EditFolderPath("", ""), shown);

    // No to the does-not-exist question keeps the folder dialog open, with focus on the path. The
    // second OK asks again, and Yes accepts the missing path.
    harness.ui->Answers = {kNo, kYes};
    dialogs.Then<TAddDbLocForm>([&](TAddDbLocForm& folder) {
        folder.ed_folder->setText(QString::fromStdString(missing));
        Button(folder, QDialogButtonBox::Ok)->click();
        EXPECT_TRUE(folder.isVisible());
        EXPECT_EQ(folder.focusWidget(), folder.ed_folder);
        Button(folder, QDialogButtonBox::Ok)->click();
    });
    EXPECT_EQ(app().EditFolderPath(shown, ""), missing);
    // Both OK presses asked the same question, so checking the first one is enough.
    ASSERT_EQ(harness.ui->Shown.size(), 2u);
    EXPECT_EQ(harness.ui->Shown[0].Text, "Folder '" + missing + "' does not exist.\r\rDo you want to use it?");
}

}  // namespace
}  // namespace qv
