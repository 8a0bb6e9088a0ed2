// The search results: title, details and place of each hit, the place's image, icons mapped
// through the hit's own database, and an emptied list.

#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QKeySequence>
#include <QScrollBar>
#include <QTableView>
#include <QTest>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "app/Search.h"
#include "database/PwdBase.h"
#include "tests/support/MergeSupport.h"
#include "tests/ui/FrameFixture.h"
#include "ui/widgets/ImageList.h"
#include "ui/mainwindow/SearchResultsFrame.h"
#include "ui/widgets/VirtualList.h"

namespace qv {
namespace {

using test::AddFolder;
using test::AddRecord;

/// An own icon of db of one colour, 2 x 2 pixels.
void AddPlainIcon(TPwdBase& db, std::uint8_t fill) {
    std::string stored;
    const auto le32 = [&stored](std::int32_t v) {
        for (int i = 0; i < 4; ++i) stored += static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    le32(1);
    le32(12 + 2 * 2 * 4);
    le32(2);
    le32(2);
    for (int p = 0; p < 4; ++p)
        for (const std::uint8_t b : {fill, fill, fill, std::uint8_t{255}}) stored += static_cast<char>(b);
    stored += std::string(16, static_cast<char>(fill));
    TMemoryStream file;
    test::WriteContainer(file, "icon", DefaultCipherList(),
                         [&](TCryptStream& w) { w.WriteData(stored.data(), stored.size()); });
    TIconList picked(nullptr);
    test::ReadContainer(file, "icon", [&](TCryptStream& r) { picked.ReadFrom(r); });
    db.Icons().CopyIcon(picked, 0);
}

class SearchResultsFrameTest : public test::FrameFixture {
protected:
    /// "Home": "Key card" in the root (its own icon 0), folder "Keys" (icon 4) with "Key safe",
    /// and the folder "Keyring" inside "Keys".
    void MakeDatabase() {
        db = &Make("vqbase1.dat", "Home", [](TPwdBase& base) {
            AddPlainIcon(base, 1);
            AddPlainIcon(base, 2);
            TPwdPassword* card = AddRecord(base, {{"Title", "Key card"}, {"User name", "alice"}});
            card->Edit();
            card->SetIconIndex(kBuiltInIconCount + 2);  // the database's second own icon
            card->Post();
            TPwdFolder* keys = AddFolder(base, "Keys");
            keys->Edit();
            keys->SetIconIndex(4);
            keys->Post();
            AddRecord(*keys, {{"Title", "Key safe"}, {"User name", "bob"}});
            AddFolder(*keys, "Keyring");
        });
        Open(*db);
    }
    void Search(const std::string& text) {
        TPwdSearchParams params;
        params.Text = text;
        params.IgnoreCase = true;
        params.Recursive = true;
        ASSERT_TRUE(app->DoSearch(*db, params));
        frame.Refresh(true);
    }
    int RowOf(const std::string& title) {
        for (int row = 0; row < frame.Model().rowCount(); ++row)
            if (Text(row, 0) == title) return row;
        ADD_FAILURE() << "no row " << title;
        return -1;
    }
    std::string Text(int row, int column) {
        return frame.Model().data(frame.Model().index(row, column)).toString().toStdString();
    }
    QImage Image(int row, int column) {
        return frame.Model().data(frame.Model().index(row, column), Qt::DecorationRole).value<QImage>();
    }

    TPwdBase* db = nullptr;
    TfrmSearchResults frame;
};

TEST_F(SearchResultsFrameTest, ColumnsShowTitleDetailsAndWhereTheHitLies) {
    EXPECT_EQ(frame.Model().columnCount(), 3);
    const char* captions[] = {"Title", "Details", "Folder"};
    const int widths[] = {200, 300, 200};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(frame.Model().headerData(i, Qt::Horizontal).toString(), captions[i]);
        EXPECT_EQ(frame.lvResults->horizontalHeader()->sectionSize(i), widths[i]);
    }

    MakeDatabase();
    Search("key");
    ASSERT_EQ(frame.Model().rowCount(), 4);
    struct Row {
        const char* title;
        const char* details;
        std::string folder;
        int folderImage;
    };
    const Row rows[] = {
        // A record in the root: the database's name and the open-database image.
        {"Key card", "alice", "Home", DbOpenImageIndex},
        // A folder found by name: its name, no details.
        {"Keys", "", "Home", DbOpenImageIndex},
        {"Key safe", "bob", "Keys", dm.GetImageIndex(*db, 3)},
        {"Keyring", "", "Keys", dm.GetImageIndex(*db, 3)},
    };
    for (const Row& expected : rows) {
        const int row = RowOf(expected.title);
        if (row < 0) continue;
        EXPECT_EQ(Text(row, 1), expected.details) << expected.title;
        EXPECT_EQ(Text(row, 2), expected.folder) << expected.title;
        EXPECT_EQ(Image(row, 2), dm.Images16->Image(expected.folderImage)) << expected.title;
        EXPECT_TRUE(Image(row, 1).isNull()) << expected.title;
    }
    EXPECT_EQ(Image(RowOf("Key safe"), 0), dm.Images16->Image(dm.ItemIconBase));
    EXPECT_EQ(Image(RowOf("Keys"), 0), dm.Images16->Image(dm.GetImageIndex(*db, 3)));
}

TEST_F(SearchResultsFrameTest, IconsAreMappedThroughTheHitsOwnDatabase) {
    MakeDatabase();
    Search("card");
    ASSERT_EQ(frame.Model().rowCount(), 1);
    // Another database becomes current, one without icons of its own.
    TPwdBase& other = Make("vqbase2.dat", "Other");
    Open(other);
    ASSERT_EQ(app->GetCurrentDatabase(), &other);
    const int own = dm.GetImageIndex(*db, kBuiltInIconCount + 1);
    EXPECT_EQ(own, db->IconImageBase + 1);
    EXPECT_EQ(Image(0, 0), dm.Images16->Image(own));
    EXPECT_NE(dm.Images16->Image(own), dm.Images16->Image(dm.ItemIconBase));
}

TEST_F(SearchResultsFrameTest, RefreshClearAndEnter) {
    MakeDatabase();
    Search("key");
    frame.lvResults->selectionModel()->setCurrentIndex(frame.Model().index(1, 0), QItemSelectionModel::ClearAndSelect);
    EXPECT_EQ(frame.GetFocusedItem(), app->SearchResults().GetItem(1));
    frame.Refresh(false);
    EXPECT_EQ(frame.lvResults->selectionModel()->currentIndex().row(), 1);
    frame.Refresh(true);
    EXPECT_FALSE(frame.lvResults->selectionModel()->currentIndex().isValid());

    // Enter runs the double-click command (the main window locates the hit) and passes on.
    int located = 0;
    frame.OnDblClick = [&] { ++located; };
    QTest::keyClick(frame.lvResults, Qt::Key_Return);
    EXPECT_EQ(located, 1);

    frame.Clear();
    EXPECT_EQ(frame.Model().rowCount(), 0);
    EXPECT_EQ(app->SearchResults().Count(), 0);
    frame.Refresh(false);
    EXPECT_EQ(frame.Model().rowCount(), 0);
}

TEST_F(SearchResultsFrameTest, HomeAndEndGoToTheFirstAndLastHitAndKeepItsTitleInView) {
    db = &Make("vqbase1.dat", "Home", [](TPwdBase& base) {
        for (int i = 0; i < 40; ++i) {
            const std::string title = "Key " + std::to_string(i);
            AddRecord(base, {{"Title", title.c_str()}});
        }
    });
    Open(*db);
    frame.resize(300, 200);
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    Search("key");
    QTableView& list = *frame.lvResults;
    ASSERT_GT(list.horizontalScrollBar()->maximum(), 0);
    list.setFocus();
    list.selectionModel()->setCurrentIndex(frame.Model().index(0, 0), QItemSelectionModel::ClearAndSelect);
    for (const auto& [key, row] : {std::pair{Qt::Key_End, 39}, std::pair{Qt::Key_Home, 0}}) {
        QTest::keyClick(&list, key);
        EXPECT_EQ(list.currentIndex().row(), row);
        EXPECT_EQ(frame.GetFocusedItem(), app->SearchResults().GetItem(row));
        EXPECT_EQ(list.horizontalScrollBar()->value(), 0) << row;
        EXPECT_TRUE(list.viewport()->rect().contains(list.visualRect(list.currentIndex()))) << row;
    }

    // Scrolled sideways and a cell of the right-most column clicked, each of the four keys
    // brings the title back into view, also when the hit stays the one it was.
    const auto expectTitleShown = [&](int row) {
        ASSERT_EQ(list.currentIndex().row(), row);
        EXPECT_EQ(list.selectionModel()->selectedRows(), QModelIndexList{frame.Model().index(row, 0)});
        EXPECT_EQ(list.horizontalScrollBar()->value(), 0);
        EXPECT_TRUE(list.viewport()->rect().contains(list.visualRect(frame.Model().index(row, 0))));
    };
    const struct {
        Qt::Key Key;
        Qt::KeyboardModifiers Modifiers;
        int Row;
    } steps[] = {{Qt::Key_Home, Qt::ControlModifier, 0},
                 {Qt::Key_End, Qt::ControlModifier, 39},
                 {Qt::Key_Home, {}, 0},
                 {Qt::Key_End, {}, 39}};
    for (const auto& step : steps)
        ASSERT_NO_FATAL_FAILURE(test::PressFromFarRight(list, 2, step.Key, step.Modifiers,
                                                        [&] { expectTitleShown(step.Row); }));
}

// Tab or a search puts the focus into the list: the hit the keys act on is the one shown selected.
TEST_F(SearchResultsFrameTest, EnteringTheListFromTheKeyboardSelectsTheFirstOrTheCurrentHit) {
    MakeDatabase();
    frame.show();
    QApplication::setActiveWindow(&frame);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&frame));
    Search("key");
    QTableView& list = *frame.lvResults;
    const auto enter = [&] {
        list.clearFocus();
        list.setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(list.hasFocus());
    };
    const auto expectSelected = [&](int row) {
        ASSERT_EQ(list.currentIndex().row(), row);
        EXPECT_EQ(list.selectionModel()->selectedRows(), QModelIndexList{frame.Model().index(row, 0)});
        EXPECT_EQ(frame.GetFocusedItem(), app->SearchResults().GetItem(row));
    };
    enter();
    expectSelected(0);
    QTest::keyClick(&list, Qt::Key_Down);
    expectSelected(1);

    // A current hit without a selection (the user's Ctrl+Space) is selected on the way back in.
    list.selectionModel()->setCurrentIndex(frame.Model().index(2, 0), QItemSelectionModel::Clear);
    enter();
    expectSelected(2);

    // A new search starts at its first hit.
    Search("key");
    enter();
    expectSelected(0);
}

TEST_F(SearchResultsFrameTest, ToolTipsShowMarkupInNamesAsWritten) {
    // A shared file names its database, folders and records as it likes.
    db = &Make("vqbase2.dat", "<i>Shared</i>", [](TPwdBase& base) {
        AddRecord(base, {{"Title", "<b>Key</b> box"}, {"User name", "<s>alice</s>"}});
        AddRecord(*AddFolder(base, "<u>Keys</u>"), {{"Title", "Key"}});
    });
    Open(*db);
    Search("key");
    for (const char* title : {"<b>Key</b> box", "Key"}) {
        const int row = RowOf(title);
        ASSERT_GE(row, 0);
        for (int column = 0; column < 3; ++column) {
            const QString tip = frame.Model().data(frame.Model().index(row, column), Qt::ToolTipRole).toString();
            EXPECT_EQ(test::ShownToolTip(tip).toStdString(), Text(row, column)) << title << " " << column;
        }
    }
}

}  // namespace
}  // namespace qv
