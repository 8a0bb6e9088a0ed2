// The shared routines: the Qt-free ones as plain cases, the widget ones on the offscreen platform.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QTextDocument>
#include <QWidget>

#include "ui/platform/commutils.h"
#include "ui/widgets/commutilswidgets.h"

namespace qv {
namespace {

// StrTail returns the last n characters; a count at or past the length gives the whole text, and
// zero or a negative count gives an empty one.
TEST(CommUtilsTest, Suffixes) {
    EXPECT_EQ(StrTail("abcdef", 2), "ef");
    EXPECT_EQ(StrTail("abc", 3), "abc");
    EXPECT_EQ(StrTail("abc", 10), "abc");
    EXPECT_EQ(StrTail("abc", 0), "");
    EXPECT_EQ(StrTail("abc", -1), "");

    // AddSuffix appends only when the text does not already end with the suffix, and compares
    // case-sensitively.
    EXPECT_EQ(AddSuffix("C:\\Data", "\\"), "C:\\Data\\");
    EXPECT_EQ(AddSuffix("C:\\Data\\", "\\"), "C:\\Data\\");
    EXPECT_EQ(AddSuffix("", "\\"), "\\");
    EXPECT_EQ(AddSuffix("name.TXT", ".txt"), "name.TXT.txt") << "the case counts";

    // RemoveSuffix takes off one copy of the suffix, even when several are present, and an empty
    // suffix leaves the text unchanged.
    EXPECT_EQ(RemoveSuffix("C:\\Data\\\\", "\\"), "C:\\Data\\") << "exactly one";
    EXPECT_EQ(RemoveSuffix("C:\\Data", "\\"), "C:\\Data");
    EXPECT_EQ(RemoveSuffix("name.TXT", ".txt"), "name.TXT");
    EXPECT_EQ(RemoveSuffix("abc", ""), "abc");
}

// Rectangles are left, top, right, bottom. On the second monitor, the right edge 4000 passes 3840
// by 160, so left becomes 3640; the top 50 is above 100, so the rectangle moves down 50 to give
// {3640, 100, 3840, 300}. When a fixed-size rectangle is wider than the area, it lines up with the
// left edge and its right side stays outside.
TEST(CommUtilsTest, FitRectIntoTable) {
    const TRect area{0, 0, 1000, 800};
    const TRect second{1920, 100, 3840, 1180};
    struct Case {
        const char* what;
        TRect r;
        TRect area;
        bool canResize;
        TRect expected;
    };
    const Case cases[] = {
        {"inside stays", {10, 10, 110, 110}, area, true, {10, 10, 110, 110}},
        {"beyond the right edge moves left", {950, 10, 1050, 110}, area, false, {900, 10, 1000, 110}},
        {"left of the area moves right", {-30, 10, 70, 110}, area, true, {0, 10, 100, 110}},
        {"sizeable, wider, left of the area: cut at the left edge", {-100, 0, 1100, 500}, area, true, {0, 0, 1000, 500}},
        {"fixed, wider: the left edge wins", {-100, 0, 1100, 500}, area, false, {0, 0, 1200, 500}},
        {"below the bottom moves up", {10, 750, 110, 850}, area, false, {10, 700, 110, 800}},
        {"sizeable, higher, above: cut at the top", {0, -50, 100, 900}, area, true, {0, 0, 100, 800}},
        {"fixed, higher: the top wins", {0, -50, 100, 900}, area, false, {0, 0, 100, 950}},
        {"on a second monitor", {3800, 50, 4000, 250}, second, false, {3640, 100, 3840, 300}},
    };
    // FitRectInto changes its first argument in place, so each case works on a copy.
    for (const Case& c : cases) {
        TRect r = c.r;
        FitRectInto(r, c.area, c.canResize);
        EXPECT_EQ(r, c.expected) << c.what;
    }
}

// Every ampersand is doubled, including ones already doubled: "&&x&" becomes six ampersands around
// x.
TEST(CommUtilsTest, EscapeMnemonicsDoublesEveryAmpersand) {
    EXPECT_EQ(EscapeMnemonics("R&D"), "R&&D");
    EXPECT_EQ(EscapeMnemonics("&&x&"), "&&&&x&&");
    EXPECT_EQ(EscapeMnemonics("plain"), "plain");
    EXPECT_EQ(EscapeMnemonics(""), "");
}

TEST(CommUtilsTest, MakeValidFileName) {
    EXPECT_EQ(MakeValidFileName("Bank/Cards: 2024"), "Bank_Cards_ 2024");
    EXPECT_EQ(MakeValidFileName("\"*/:<>?\\|"), "_________");
    EXPECT_EQ(MakeValidFileName("Caf\xc3\xa9 <Paris>.txt"), "Caf\xc3\xa9 _Paris_.txt");
}

TEST(CommUtilsTest, VarDefault) {
    // Only a null variant is replaced by the default; an empty text or a zero is a real value and
    // stays.
    EXPECT_EQ(VarDefault(TVariant(), TVariant(5)), TVariant(5));
    EXPECT_EQ(VarDefault(TVariant(""), TVariant(5)), TVariant("")) << "an empty text is no null";
    EXPECT_EQ(VarDefault(TVariant(0), TVariant(5)), TVariant(0));
}

TEST(CommUtilsWidgetsTest, PlainToolTipShowsMarkupAsWritten) {
    // The check shows the result the way Qt shows a tool tip, as HTML when Qt::mightBeRichText
    // says so and as plain text otherwise. The text the user sees must equal the input, so markup
    // is shown literally and never rendered.
    for (const char* text : {"<b>Big</b>", "Open <img src=x>", "two\n<i>lines</i>", "a < b & c > d"}) {
        const QString tip = PlainToolTip(QString::fromUtf8(text));
        QTextDocument shown;
        if (Qt::mightBeRichText(tip)) shown.setHtml(tip); else shown.setPlainText(tip);
        EXPECT_EQ(shown.toPlainText().toStdString(), text);
    }
    // Any other text is left as it is, so the tool tip looks as before.
    EXPECT_EQ(PlainToolTip(QStringLiteral("Open https://a.example")), QStringLiteral("Open https://a.example"));
}

// GetComboObject gives the data of the current item, or 0 when there are no items or nothing is
// selected. SelectComboObject with a value no item holds clears the selection to index -1.
TEST(CommUtilsWidgetsTest, ComboObjects) {
    QComboBox combo;
    EXPECT_EQ(GetComboObject(combo), 0) << "no items";
    combo.addItem("Low", 10);
    combo.addItem("High", 20);
    combo.setCurrentIndex(-1);
    EXPECT_EQ(GetComboObject(combo), 0) << "no selection";
    SelectComboObject(combo, 20);
    EXPECT_EQ(combo.currentIndex(), 1);
    EXPECT_EQ(GetComboObject(combo), 20);
    SelectComboObject(combo, 30);
    EXPECT_EQ(combo.currentIndex(), -1);
    EXPECT_EQ(GetComboObject(combo), 0);
}

// Every listed control is enabled or disabled, but only the edit takes the given colours as its
// Base role. The label and the check box keep their disabled Base colour.
TEST(CommUtilsWidgetsTest, EnableControlsColoursAllButLabelsAndButtons) {
    QWidget form;
    auto* label = new QLabel("Name", &form);
    auto* edit = new QLineEdit(&form);
    auto* check = new QCheckBox("Remember", &form);
    const QColor labelBase = label->palette().color(QPalette::Disabled, QPalette::Base);
    const QColor checkBase = check->palette().color(QPalette::Disabled, QPalette::Base);
    const QColor on(Qt::white), off(Qt::lightGray);

    EnableControls(false, {label, edit, check}, on, off);
    EXPECT_FALSE(label->isEnabled());
    EXPECT_FALSE(edit->isEnabled());
    EXPECT_FALSE(check->isEnabled());
    EXPECT_EQ(edit->palette().color(QPalette::Disabled, QPalette::Base), off);
    EXPECT_EQ(label->palette().color(QPalette::Disabled, QPalette::Base), labelBase);
    EXPECT_EQ(check->palette().color(QPalette::Disabled, QPalette::Base), checkBase);

    EnableControls(true, {label, edit, check}, on, off);
    EXPECT_TRUE(label->isEnabled());
    EXPECT_TRUE(edit->isEnabled());
    EXPECT_TRUE(check->isEnabled());
    EXPECT_EQ(edit->palette().color(QPalette::Active, QPalette::Base), on);
}

// A single EndWaitCursor removes both stacked override cursors. The count stays at 0 when it is
// called again with nothing to remove.
TEST(CommUtilsWidgetsTest, EndWaitCursorRestoresTheDefaultCursor) {
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    EndWaitCursor();
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(WaitCursorCount(), 0) << "never below 0";
    EndWaitCursor();
    EXPECT_EQ(WaitCursorCount(), 0);

    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    ResetWaitCursor();
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
    EXPECT_EQ(WaitCursorCount(), 0);
}

// The label starts 120 wide and 10 high. AdjustControlHeight returns how far the height changed,
// so the grown height minus the starting 10 must equal the returned value.
TEST(CommUtilsWidgetsTest, AdjustControlHeightWrapsTheText) {
    QWidget form;
    auto* label = new QLabel(&form);
    label->setGeometry(0, 0, 120, 10);
    const QString text = "A rather long sentence that cannot fit on one line of a narrow label.";
    const int oneLine = QFontMetrics(label->font()).height();

    const int grown = AdjustControlHeight(*label, 4, text);
    EXPECT_GE(label->height(), 3 * oneLine + 4);
    EXPECT_EQ(grown, label->height() - 10);

    // Without a text the caption is measured; a short one shrinks the control to one line.
    label->setText("Short");
    const int before = label->height();
    // The first call left the label several lines high; measuring the short caption shrinks it to
    // one line, so the return value is negative, oneLine - before.
    EXPECT_EQ(AdjustControlHeight(*label, 0), oneLine - before);
    EXPECT_EQ(label->height(), oneLine);

    // A check box is at least as high as its box, and its text starts after the box.
    auto* check = new QCheckBox("", &form);
    check->setGeometry(0, 0, 120, 5);
    AdjustControlHeight(*check, 0);
    // The minimum box height scales 17 pixels from 96 dpi with rounding: at 96 dpi, (17 * 96 + 48)
    // / 96 = 1680 / 96 = 17.
    EXPECT_GE(check->height(), (17 * check->logicalDpiY() + 48) / 96);
}

TEST(CommUtilsWidgetsTest, FitFormToWorkAreaKeepsAChildInsideItsParent) {
    QWidget parent;
    parent.resize(200, 200);
    auto* child = new QWidget(&parent);
    child->setGeometry(150, -20, 100, 50);
    // The child, 100 by 50 at (150, -20), is held inside its 200 by 200 parent: its right edge 250
    // pulls it left to x 100, and its top -20 is raised to 0.
    FitFormToWorkArea(*child);
    EXPECT_EQ(child->geometry(), QRect(100, 0, 100, 50));
}

TEST(CommUtilsWidgetsTest, FitFormToWorkAreaKeepsAWindowOnItsScreen) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    QWidget window;
    // Placed 50 pixels from the bottom-right corner, the window must be moved until its whole
    // frame, title bar included, lies in the available area, with its size unchanged.
    window.setGeometry(area.right() - 50, area.bottom() - 50, 300, 200);
    FitFormToWorkArea(window);
    EXPECT_TRUE(area.contains(window.frameGeometry())) << "the whole frame lies inside";
    EXPECT_EQ(window.size(), QSize(300, 200));

    QWidget wide;
    // A window wider than the area is lined up with the area's left edge and narrowed to fit,
    // because a plain QWidget can be resized.
    wide.setGeometry(area.left() - 100, area.top(), area.width() + 300, 100);
    FitFormToWorkArea(wide);
    EXPECT_EQ(wide.frameGeometry().left(), area.left());
    EXPECT_LE(wide.frameGeometry().width(), area.width()) << "a sizeable window is cut to the area";
}

}  // namespace
}  // namespace qv
