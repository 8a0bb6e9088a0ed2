// The icon picker over a real database with three icons of its own: the positions it offers and
// their images, with and without a first image and without a database, and the drop-down grid
// as the user works it (clicks on filled and empty cells, Enter, Esc, a click outside) and as the
// dialog that owns the picker goes away while the grid is open.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QTest>

#include <memory>

#include "database/PwdBase.h"
#include "database/PwdItems.h"
#include "tests/support/MergeSupport.h"
#include "tests/ui/FrameFixture.h"
#include "ui/widgets/ImageSelect.h"
#include "ui/platform/Scaler.h"

namespace qv {
namespace {

class ImageSelectTest : public test::FrameFixture {
protected:
    ImageSelectTest() {
        db = &Make("vqbase1.dat", "Home", [](TPwdBase& base) {
            for (const std::uint8_t fill : {1, 2, 3}) test::AddOwnIcon(base, fill);
        });
        Open(*db);
        host.resize(ScaleX(200), ScaleX(100));
        picker = new TImageSelector(&host);
        host.show();
    }

    /// The picker offering db's icons after the folder picture, on position selected.
    void Offer(int selected) {
        picker->SetDatabase(db);
        picker->SetFirstImage(FolderOpenImageIndex);
        picker->SetSelected(selected);
    }
    /// Clicks the button and lets the queued showing run.
    TImageSelectTree* OpenGrid() {
        QTest::mouseClick(picker, Qt::LeftButton);
        EXPECT_EQ(picker->DropDownForm(), nullptr) << "shown only after the click has ended";
        Settle();
        EXPECT_NE(picker->DropDownForm(), nullptr);
        return picker->Tree();
    }
    static QPoint CellCentre(TImageSelectTree& tree, int row, int column) {
        return tree.visualRect(tree.model()->index(row, column)).center();
    }

    TPwdBase* db = nullptr;
    QWidget host;
    TImageSelector* picker = nullptr;
};

TEST_F(ImageSelectTest, PositionsMapToTheDatabasesImagesWithAndWithoutAFirstImage) {
    // Nothing to offer before a database is set.
    EXPECT_EQ(picker->Count(), 0);
    picker->SetSelected(3);
    EXPECT_TRUE(picker->icon().isNull());
    EXPECT_EQ(picker->ImageOf(0), -1);

    // The database's three icons after the 22 built-in ones; the chosen icon shows once there
    // is a database to take it from.
    picker->SetDatabase(db);
    EXPECT_EQ(picker->Count(), 25);
    EXPECT_FALSE(picker->icon().isNull());
    EXPECT_EQ(picker->ImageOf(0), dm.ItemIconBase);
    EXPECT_EQ(picker->ImageOf(21), dm.ItemIconBase + 21);
    EXPECT_EQ(picker->ImageOf(22), db->IconImageBase);
    EXPECT_EQ(picker->ImageOf(24), db->IconImageBase + 2);
    EXPECT_EQ(picker->ImageOf(25), -1);
    EXPECT_EQ(picker->ImageOf(-1), -1);

    // A first image shifts every item icon one position on.
    picker->SetFirstImage(FolderOpenImageIndex);
    EXPECT_EQ(picker->Count(), 26);
    EXPECT_EQ(picker->ImageOf(0), FolderOpenImageIndex);
    EXPECT_EQ(picker->ImageOf(1), dm.ItemIconBase);
    EXPECT_EQ(picker->ImageOf(23), db->IconImageBase);
    EXPECT_EQ(picker->ImageOf(25), db->IconImageBase + 2);
    EXPECT_EQ(picker->ImageOf(26), -1);

    picker->SetSelected(26);
    EXPECT_TRUE(picker->icon().isNull()) << "a position past the last has no image";
}

TEST_F(ImageSelectTest, TheGridHasElevenCellsARowBelowTheButtonWithTheChoiceCurrent) {
    Offer(14);
    TImageSelectTree* tree = OpenGrid();
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->model()->rowCount(), 3);
    EXPECT_EQ(tree->model()->columnCount(), 11);
    const int cell = ScaleX(8) + dm.Images16->Width();
    QWidget* form = picker->DropDownForm();
    EXPECT_EQ(form->size(), QSize(11 * cell + ScaleX(4), 3 * cell + ScaleX(4)));
    EXPECT_EQ(form->pos(), picker->mapToGlobal(QPoint(0, picker->height())));
    EXPECT_EQ(tree->currentIndex().row(), 1);
    EXPECT_EQ(tree->currentIndex().column(), 3);
    EXPECT_TRUE(tree->selectionModel()->isSelected(tree->currentIndex()));

    // A second click while the grid is shown keeps the same grid.
    picker->DropDown();
    Settle();
    EXPECT_EQ(picker->DropDownForm(), form);
}

TEST_F(ImageSelectTest, WithoutADatabaseTheGridHasNoCells) {
    TImageSelectTree* tree = OpenGrid();
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->model()->rowCount(), 0);
    EXPECT_FALSE(tree->currentIndex().isValid());
    // Enter with no cell to take changes nothing and closes nothing.
    QTest::keyClick(tree, Qt::Key_Return);
    Settle();
    EXPECT_EQ(picker->Selected(), -1);
    EXPECT_NE(picker->DropDownForm(), nullptr);
}

TEST_F(ImageSelectTest, ClicksEnterEscAndClicksOutside) {
    struct Case {
        const char* name;
        std::function<void(TImageSelectTree&)> act;
        int selected;  // afterwards
        bool open;     // afterwards
    };
    const Case cases[] = {
        {"click on a filled cell", [](TImageSelectTree& t) { QTest::mouseClick(t.viewport(), Qt::LeftButton, {}, CellCentre(t, 2, 3)); }, 25, false},
        {"click on an empty cell", [](TImageSelectTree& t) { QTest::mouseClick(t.viewport(), Qt::LeftButton, {}, CellCentre(t, 2, 4)); }, 5, true},
        {"Enter on the cell moved to",
         [](TImageSelectTree& t) {
             QTest::keyClick(&t, Qt::Key_Right);
             QTest::keyClick(&t, Qt::Key_Return);
         },
         6, false},
        {"Esc after moving", [](TImageSelectTree& t) {
             QTest::keyClick(&t, Qt::Key_Down);
             QTest::keyClick(&t, Qt::Key_Escape);
         }, 5, false},
        {"a click outside the grid", [](TImageSelectTree& t) {
             QWidget* form = t.window();
             QTest::mouseClick(form, Qt::LeftButton, {}, QPoint(form->width() + 20, form->height() + 20));
         }, 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Offer(5);
        TImageSelectTree* tree = OpenGrid();
        ASSERT_NE(tree, nullptr);
        QPointer<QWidget> form = picker->DropDownForm();
        c.act(*tree);
        Settle();
        EXPECT_EQ(picker->Selected(), c.selected);
        EXPECT_EQ(picker->DropDownForm() != nullptr, c.open);
        if (c.open) {
            EXPECT_TRUE(form->isVisible());
            picker->CloseDropDown();
            Settle();
        }
        EXPECT_TRUE(form.isNull()) << "the closed grid is freed";
        EXPECT_EQ(picker->ImageOf(picker->Selected()) >= 0, !picker->icon().isNull());
    }
}

TEST_F(ImageSelectTest, DestroyingThePickerClosesTheOpenGrid) {
    Offer(0);
    ASSERT_NE(OpenGrid(), nullptr);
    QPointer<QWidget> form = picker->DropDownForm();
    // The grid asks to be closed (a click outside), then its owner goes before the queued step.
    picker->CloseDropDown();
    delete picker;
    picker = nullptr;
    EXPECT_TRUE(form.isNull());
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    Settle();
}

}  // namespace
}  // namespace qv
