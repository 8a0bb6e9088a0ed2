// The record list: columns from the folder's layout, cells read from the data view on demand
// (empty while a sync merges), column widths kept between folders of one layout, focus and
// selection written back once after the user stopped clicking, and a folder of 100,000 records
// that costs only its visible rows.

#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QStyle>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/FolderTemplates.h"
#include "app/RecordEditor.h"
#include "app/TextResources.h"
#include "base/DateTime.h"
#include "base/Locale.h"
#include "tests/support/ScriptedBinder.h"
#include "tests/ui/FrameFixture.h"
#include "ui/mainwindow/RecordsFrame.h"
#include "ui/widgets/VirtualList.h"

namespace qv {
namespace {

using test::AddFolder;
using test::AddRecord;

// Fixture for the record-list tests. A test builds its database with Make, either through
// MakeDatabase or through its own lambda, and opens it. It then shows folders through Show. The
// frame is a member, so the same list and model live through the whole test, and db points at the
// database that Make returned.
class RecordsFrameTest : public test::FrameFixture {
protected:
    /// "Home": "Web" and "Mail" share the root's layout; "Cards" has its own, whose third field
    /// is hidden. "Web" holds three records, the second with icon 5.
    void MakeDatabase() {
        // "Web" and "Mail" are added with the root's layout untouched, so the two share it, while
        // "Cards" is given a layout of its own further down.
        db = &Make("vqbase1.dat", "Home", [](TPwdBase& base) {
            TPwdFolder* web = AddFolder(base, "Web");
            AddRecord(*web, {{"Title", "Bank"}, {"User name", "alice"}});
            TPwdPassword* mail = AddRecord(*web, {{"Title", "Mail"}, {"User name", "bob"}});
            // The icon is set between Edit and Post, and the first test reads it back through
            // GetIconIndex to pick the row's image.
            mail->Edit();
            mail->SetIconIndex(5);
            mail->Post();
            AddRecord(*web, {{"Title", "Shop"}, {"User name", "carol"}});
            AddRecord(*AddFolder(base, "Mail"), {{"Title", "Work mail"}});
            TPwdFolder* cards = AddFolder(base, "Cards");
            // ResetFields(0) and then OwnFields give "Cards" its own list. Clear and
            // SetDefaultSections empty that list and add the default sections, so the four
            // AddField calls below are its fields.
            cards->ResetFields(0);
            TPwdFieldsList& own = *cards->OwnFields();
            own.Clear();
            own.SetDefaultSections();
            // These character widths come back as the column widths in pixels: the first test
            // expects sections of 111 and 90.
            own.AddField("Card", ftText, fstRegular)->SetCharWidth(111);
            own.AddField("Number", ftText, fstRegular)->SetCharWidth(90);
            // PIN holds the third slot but is not visible, so it gets no column, and "Bank"
            // becomes the third caption.
            own.AddField("PIN", ftText, fstPassword)->SetVisible(false);
            own.AddField("Bank", ftText, fstRegular);
            AddRecord(*cards, {{"Card", "Gold"}});
        });
        // Opening comes after Make, so the data view sees the finished folders and records.
        Open(*db);
    }

    /// Makes folder current in the data view and shows it.
    void Show(TPwdFolder* folder) {
        // The data view is switched first, so the frame, which reads its rows and cells from
        // View(), gets this folder's records.
        app->SelectItem(folder);
        frame.SetFolder(folder, &View());
    }
    // Captions are read from the model's horizontal header, in column order, so hidden fields are
    // already left out.
    std::vector<std::string> Captions() {
        std::vector<std::string> captions;
        for (int i = 0; i < frame.Model().columnCount(); ++i)
            captions.push_back(frame.Model().headerData(i, Qt::Horizontal).toString().toStdString());
        return captions;
    }
    // Text reads the display role of any cell. Image reads the decoration of column 0, the only
    // column that carries an icon.
    QString Text(int row, int column) { return frame.Model().data(frame.Model().index(row, column)).toString(); }
    QVariant Image(int row) { return frame.Model().data(frame.Model().index(row, 0), Qt::DecorationRole); }

    TPwdBase* db = nullptr;
    TfrmRecords frame;
};

TEST_F(RecordsFrameTest, ColumnsAreTheLayoutsVisibleFieldsAndCellsComeFromTheDataView) {
    MakeDatabase();
    // Cards' captions and widths are fixed by MakeDatabase, unlike the root layout, which the test
    // never builds itself.
    TPwdFolder* cards = Child(*db, "Cards");
    Show(cards);
    // The hidden slot is left out; the fields after it keep their columns.
    EXPECT_EQ(Captions(), (std::vector<std::string>{"Card", "Number", "Bank"}));
    EXPECT_EQ(frame.lvRecords->horizontalHeader()->sectionSize(0), 111);
    EXPECT_EQ(frame.lvRecords->horizontalHeader()->sectionSize(1), 90);
    EXPECT_EQ(Text(0, 0), "Gold");

    TPwdFolder* web = Child(*db, "Web");
    Show(web);
    TPwdFieldsList& layout = *web->GetFields();
    ASSERT_GE(frame.Model().columnCount(), 2);
    // The root layout is not spelt out here, so the first caption is compared with whatever its
    // first visible field is.
    EXPECT_EQ(Captions().front(), layout.GetVisibleField(0)->Name());
    EXPECT_EQ(frame.Model().rowCount(), 3);
    // Rows follow the data view's order, whatever it is.
    for (int row = 0; row < 3; ++row) {
        // The expected values come from the data view's item at the same index, so the test holds
        // for any order the view sorts into.
        auto* record = static_cast<TPwdPassword*>(View().GetItem(row));
        record->PrepareValues(0);
        EXPECT_EQ(Text(row, 0).toStdString(), std::string(record->GetFields()->GetVisibleField(0)->GetText().View()));
        // A record without an icon shows the first item icon; Mail its own.
        const int expected = dm.GetImageIndex(*db, std::max(record->GetIconIndex() - 1, 0));
        EXPECT_EQ(Image(row).value<QImage>(), dm.Images16->Image(expected)) << row;
    }
    // Column 1 returns no decoration at all, not an empty image.
    EXPECT_FALSE(frame.Model().data(frame.Model().index(0, 1), Qt::DecorationRole).isValid());
}

TEST_F(RecordsFrameTest, RowsAreEmptyWhileTheDataViewIsBeingSynchronised) {
    MakeDatabase();
    Show(Child(*db, "Web"));
    ASSERT_FALSE(Text(0, 0).isEmpty());
    // Between BeginSync and EndSync every cell reads as empty and no row has an image. After
    // EndSync the text is there again.
    View().BeginSync();
    for (int row = 0; row < 3; ++row) {
        EXPECT_TRUE(Text(row, 0).isEmpty()) << row;
        EXPECT_FALSE(Image(row).isValid()) << row;
    }
    View().EndSync();
    EXPECT_FALSE(Text(0, 0).isEmpty());
    // Without a data view nothing shows either.
    frame.ClearFolder();
    EXPECT_EQ(frame.Model().rowCount(), 0);
    EXPECT_TRUE(frame.lvRecordsGetText(0, 0).isEmpty());
}

TEST_F(RecordsFrameTest, ColumnWidthsSurviveASwitchToAFolderOfTheSameLayout) {
    MakeDatabase();
    QHeaderView& header = *frame.lvRecords->horizontalHeader();
    Show(Child(*db, "Web"));
    const int stored = header.sectionSize(0);
    // The width is widened by 77 on "Web"; "Mail" shares the layout, so it shows the widened
    // column.
    header.resizeSection(0, stored + 77);
    Show(Child(*db, "Mail"));
    EXPECT_EQ(header.sectionSize(0), stored + 77);
    EXPECT_EQ(frame.Model().rowCount(), 1);
    // Another layout builds its columns anew, and coming back gives the stored widths.
    Show(Child(*db, "Cards"));
    EXPECT_EQ(header.sectionSize(0), 111);
    Show(Child(*db, "Web"));
    EXPECT_EQ(header.sectionSize(0), stored);
}

TEST_F(RecordsFrameTest, TheDateColumnsOfNewLayoutsFitADateAndTime) {
    // The root's own layout, and a folder from each template, as a new database gets them.
    db = &Make("vqbase1.dat", "Home", [](TPwdBase& base) {
        // The resource name is "ftpl_" plus the template name with spaces turned into underscores,
        // so a template "A B" is looked up as "ftpl_A_B".
        for (const auto& entry : FolderTemplateIndex()) {
            std::string resource = "ftpl_" + entry.first;
            std::replace(resource.begin(), resource.end(), ' ', '_');
            std::string text;
            ASSERT_TRUE(FindTextResource(resource, text)) << resource;
            LoadFolderTemplate(*AddFolder(base, entry.first), text);
        }
    });
    Open(*db);
    // The list holds the root followed by every child folder. The assertion fixes it at six: the
    // root and five template folders.
    std::vector<TPwdFolder*> folders = {db};
    for (TPwdItem* item : db->GetItems())
        if (item->IsFolder()) folders.push_back(static_cast<TPwdFolder*>(item));
    ASSERT_EQ(folders.size(), 6u);

    // Wide digits in the default format, and the room a cell keeps around its text.
    TDateTime sample = 0;
    ASSERT_TRUE(TryEncodeDateTime(2028, 12, 28, 23, 58, 58, 0, sample));
    const QTableView& list = *frame.lvRecords;
    // A cell must fit the formatted sample plus twice the focus-frame margin plus one pixel on
    // each side.
    const int needed = list.fontMetrics().horizontalAdvance(QString::fromStdString(DateTimeToStr(sample))) +
                       2 * (list.style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &list) + 1);
    // Every layout is expected to have date columns, so at least 8 must be checked across the six
    // folders. This keeps the loop from passing by finding no such caption.
    int checked = 0;
    for (TPwdFolder* folder : folders) {
        Show(folder);
        const std::vector<std::string> captions = Captions();
        for (std::size_t i = 0; i < captions.size(); ++i) {
            // Only the columns captioned "Modified" or "Created" are measured.
            if (captions[i] != "Modified" && captions[i] != "Created") continue;
            ++checked;
            EXPECT_GE(list.horizontalHeader()->sectionSize(static_cast<int>(i)), needed)
                << folder->GetName() << ": " << captions[i];
        }
    }
    EXPECT_GE(checked, 8);
}

TEST_F(RecordsFrameTest, QuickClicksReachTheDataViewOnceAfterTheLastOne) {
    MakeDatabase();
    // Multi-select lets the Ctrl-click below add a row to the selection instead of replacing it.
    frame.SetMultiSelect(true);
    frame.resize(500, 300);
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    Show(Child(*db, "Web"));
    int changes = 0;
    // OnChange counts each write of focus and selection into the data view.
    View().OnChange = [&](int) { ++changes; };
    QWidget* viewport = frame.lvRecords->viewport();
    const auto rowCentre = [&](int row) { return frame.lvRecords->visualRect(frame.Model().index(row, 0)).center(); };
    // No event loop runs between the clicks: the timer only restarts.
    QTest::mouseClick(viewport, Qt::LeftButton, {}, rowCentre(0));
    QTest::mouseClick(viewport, Qt::LeftButton, {}, rowCentre(1));
    QTest::mouseClick(viewport, Qt::LeftButton, Qt::ControlModifier, rowCentre(2));
    EXPECT_EQ(changes, 0);
    // Each click restarted the timer, so nothing has been written yet and the timer is still
    // waiting.
    EXPECT_TRUE(frame.SelectionTimer->isActive());
    QSignalSpy fired(frame.SelectionTimer, &QTimer::timeout);
    // The spy waits up to five seconds for the timeout; one timeout brings exactly one change.
    ASSERT_TRUE(fired.wait(5000));
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(View().FocusedItem(), View().GetItem(2));
    EXPECT_EQ(View().SelectedCount(), 2);
    EXPECT_TRUE(View().GetSelected(1));
    EXPECT_TRUE(View().GetSelected(2));
    EXPECT_FALSE(View().GetSelected(0));
    View().OnChange = nullptr;

    // Shown again, the list takes focus and selection from the data view, and that is no change
    // of the user's to write back.
    frame.ClearFolder();
    // Shown again, the list restores focus and selection from the data view. The timer stays idle,
    // so this restore is not written back as a change.
    frame.SetFolder(Child(*db, "Web"), &View());
    EXPECT_EQ(frame.GetFocusedItem(), View().GetItem(2));
    EXPECT_TRUE(frame.lvRecords->selectionModel()->isRowSelected(1, {}));
    EXPECT_FALSE(frame.lvRecords->selectionModel()->isRowSelected(0, {}));
    EXPECT_FALSE(frame.SelectionTimer->isActive());
}

TEST_F(RecordsFrameTest, TheFocusedItemFallsBackToTheOnlySelectedRow) {
    MakeDatabase();
    frame.SetMultiSelect(true);
    Show(Child(*db, "Web"));
    QItemSelectionModel& selection = *frame.lvRecords->selectionModel();
    const auto index = [&](int row) { return frame.Model().index(row, 0); };
    selection.clear();
    // With nothing selected, the frame reports no focused item, even once a current index is set.
    EXPECT_EQ(frame.GetFocusedItem(), nullptr);
    selection.setCurrentIndex(index(0), QItemSelectionModel::NoUpdate);
    EXPECT_EQ(frame.GetFocusedItem(), nullptr);  // focused but nothing selected
    selection.select(index(2), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // With a single selected row, that row is the focused item, though the current index is row 0.
    EXPECT_EQ(frame.GetFocusedItem(), View().GetItem(2));
    selection.select(index(1), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    // With rows 1 and 2 both selected, the current row (0) is reported.
    EXPECT_EQ(frame.GetFocusedItem(), View().GetItem(0));  // several selected: the focused row

    // FocusItem moves the current index to the item's row and selects it. FocusItem(nullptr)
    // clears the selection, leaving no focused item.
    frame.FocusItem(View().GetItem(1));
    EXPECT_EQ(selection.currentIndex().row(), 1);
    EXPECT_EQ(frame.GetFocusedItem(), View().GetItem(1));
    frame.FocusItem(nullptr);
    EXPECT_FALSE(selection.hasSelection());
    EXPECT_EQ(frame.GetFocusedItem(), nullptr);
}

// The keys' column is the title's, wherever the layout shows it.
TEST_F(RecordsFrameTest, KeyboardEntryHomeAndEndLandOnTheTitleColumn) {
    // "Codes" gets a layout of its own with an integer field first and "Name" second. The keyboard
    // is therefore expected to land in column 1, not column 0.
    db = &Make("vqbase1.dat", "Home", [](TPwdBase& base) {
        TPwdFolder* codes = AddFolder(base, "Codes");
        codes->ResetFields(0);
        TPwdFieldsList& own = *codes->OwnFields();
        own.ClearAll();
        own.AddField("Code", ftInteger, fstRegular);
        own.AddField("Name", ftText, fstRegular);
        for (const char* name : {"one", "two", "three"}) AddRecord(*codes, {{"Name", name}});
    });
    Open(*db);
    frame.show();
    // The window must be active before focus and key presses reach the list.
    QApplication::setActiveWindow(&frame);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&frame));
    Show(Child(*db, "Codes"));
    ASSERT_EQ(Captions(), (std::vector<std::string>{"Code", "Name"}));
    QTableView& list = *frame.lvRecords;
    // Entering the list by a tab focus reason selects row 0 in column 1.
    list.clearFocus();
    list.setFocus(Qt::TabFocusReason);
    const auto expectAt = [&](int row) {
        EXPECT_EQ(list.currentIndex().row(), row);
        EXPECT_EQ(list.currentIndex().column(), 1);
        EXPECT_TRUE(list.selectionModel()->isRowSelected(row, {}));
    };
    expectAt(0);
    // End moves to the last row (2) and Ctrl+Home back to row 0. Both stay in column 1.
    QTest::keyClick(&list, Qt::Key_End);
    expectAt(2);
    QTest::keyClick(&list, Qt::Key_Home, Qt::ControlModifier);
    expectAt(0);
}

TEST_F(RecordsFrameTest, EditRecordEditsTheFocusedRecordThroughTheRecordEditor) {
    MakeDatabase();
    Show(Child(*db, "Web"));
    View().SetFocusedItem(View().GetItem(1));
    // The scripted binder stands in for the record dialog. Do captures the record it was given,
    // and PressCancel closes it without a change.
    test::TScriptedBinder dialog(View().RecordEditor());
    TPwdPassword* edited = nullptr;
    dialog.Do([&] { edited = View().RecordEditor().Record; });
    dialog.PressCancel();
    frame.EditRecord(1);
    EXPECT_EQ(dialog.Runs, 1);
    EXPECT_EQ(dialog.Caption, "Record properties");
    EXPECT_EQ(edited, View().GetItem(1));
}

TEST_F(RecordsFrameTest, AHundredThousandRecordsCostOnlyTheRowsOnTheScreen) {
    constexpr int kRecords = 100000;
    // The large base is built in memory, filled, and only then moved into the application's
    // database list.
    auto owned = std::make_unique<TPwdBase>();
    TPwdBase& big = *owned;
    big.SetName("Big");
    big.SetPassword(test::kDbPassword);
    TPwdFolder* folder = AddFolder(big, "Everything");
    {
        // All 100,000 records are added inside one update scope on the base. The first field of
        // each is given "Record " plus its number.
        const TPwdBase::TUpdateScope loading(&big);
        for (int i = 0; i < kRecords; ++i) {
            auto* record = static_cast<TPwdPassword*>(folder->GetItems().AddItem(itPassword, true));
            record->SetGuid(NewGuid());
            record->GetFields()->GetField(0)->SetText("Record " + std::to_string(i));
        }
    }
    app->DatabaseList().Add(std::move(owned));
    app->SelectItem(folder);
    ASSERT_EQ(View().Count(), kRecords);

    frame.resize(500, 300);
    frame.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&frame));
    TVirtualListModel& model = frame.Model();
    // The counters are reset before SetFolder, so they count only what the frame asks for from
    // then on.
    model.ResetCounters();
    frame.SetFolder(folder, &View());
    EXPECT_EQ(model.rowCount(), kRecords);
    const int rowHeight = frame.lvRecords->verticalHeader()->defaultSectionSize();
    // The count of visible rows includes a partly shown one: a viewport of 270 pixels with
    // 30-pixel rows gives 270 / 30 + 1 = 10.
    const int visibleRows = frame.lvRecords->viewport()->height() / rowHeight + 1;

    const auto paint = [&] {
        model.ResetCounters();
        // The repaint is synchronous; Settle then runs the events it queued before the counters
        // are read.
        frame.lvRecords->viewport()->repaint();
        Settle();
    };
    paint();
    EXPECT_GT(model.Counters().DataCalls, 0);
    EXPECT_EQ(model.Counters().LowestRow, 0);
    EXPECT_LE(model.Counters().HighestRow, visibleRows);

    QScrollBar& bar = *frame.lvRecords->verticalScrollBar();
    bar.setValue(bar.maximum());
    paint();
    // Scrolled to the bottom, the rows asked for lie only within the last screen: the lowest is no
    // less than kRecords - visibleRows - 1.
    EXPECT_GE(model.Counters().LowestRow, kRecords - visibleRows - 1);
    EXPECT_EQ(model.Counters().HighestRow, kRecords - 1);
    // Every row asked for once per column and role at most: nothing beyond the screen's rows.
    const std::int64_t cells = static_cast<std::int64_t>(visibleRows + 1) * model.columnCount();
    EXPECT_LE(model.Counters().DataCalls, cells * 20);
    // The frame and the data view let go of the large folder before the test ends.
    frame.ClearFolder();
    View().SetCurrentFolder(nullptr);
}

}  // namespace
}  // namespace qv
