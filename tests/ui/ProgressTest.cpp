// The progress window: its two formulas without widgets; then the one window on the offscreen
// platform, with a fake clock for the show delay.

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QWidget>

#include <memory>
#include <string>

#include "base/Exception.h"
#include "tests/support/FakeClock.h"
#include "ui/widgets/Progress.h"

namespace qv {
namespace {

TEST(ProgressFormulaTest, PercentTextAndBarPosition) {
    struct Case {
        std::int64_t position;
        std::int64_t total;
        const char* percent;
        int bar;
    };
    const Case cases[] = {
        {0, 0, "0.0%", 0},
        // An unknown total shows nothing however far the work got.
        {500, 0, "0.0%", 0},
        {50, 200, "25.0%", 25},
        {1, 3, "33.3%", 33},
        {2, 3, "66.7%", 66},
        {100, 100, "100.0%", 100},
        // Past the total: the text stops at 100 and so does the bar.
        {150, 100, "100.0%", 100},
        // Sizes in bytes of many gigabytes: position * 100 must not overflow.
        {90'000'000'000'000'000, 100'000'000'000'000'000, "90.0%", 90},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ProgressPercentText(c.position, c.total), c.percent) << c.position << "/" << c.total;
        EXPECT_EQ(ProgressBarPosition(c.position, c.total), c.bar) << c.position << "/" << c.total;
    }
}

class ProgressTest : public ::testing::Test {
protected:
    void TearDown() override {
        HideProgress();
        TProgressForm::ShowDelay = 3000;
        while (QGuiApplication::overrideCursor() != nullptr) QGuiApplication::restoreOverrideCursor();
    }

    static std::string Percent() { return ProgressForm->txPercent()->text().toStdString(); }

    // Runs a report and gives the message of the exception it raised ('' when none).
    template <typename Fn>
    static std::string Raised(Fn report) {
        try {
            report();
        } catch (const Exception& error) {
            return error.what();
        }
        return {};
    }

    test::ScopedFakeClock time;
};

TEST_F(ProgressTest, ShowsItselfOnlyAfterTheDelayAndDropsTheBusyCursor) {
    ShowProgress("Sync", 200);
    TProgressForm& form = *ProgressForm;
    EXPECT_EQ(form.windowTitle(), " Sync");
    EXPECT_EQ(Percent(), "0.0%");
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);

    SetProgressStep("Uploading");
    SetProgress(50);
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.txStep()->text(), "Uploading");
    EXPECT_EQ(Percent(), "25.0%");
    EXPECT_EQ(form.ProgressBar()->value(), 25);

    time.clock.Advance(2999);
    SetProgress(60);
    EXPECT_FALSE(form.isVisible());
    // The same position again changes nothing on screen, but the delay still counts.
    time.clock.Advance(1);
    SetProgress(60);
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(Percent(), "30.0%");
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);

    HideProgress();
    EXPECT_FALSE(form.isVisible());
}

TEST_F(ProgressTest, NegativeDelayNeverShowsButShowProgressNowDoes) {
    ShowProgress("Quiet", -5);
    TProgressForm::ShowDelay = -1;
    time.clock.Advance(100000);
    SetProgress(7);
    EXPECT_FALSE(ProgressForm->isVisible());
    // A negative total counts as unknown.
    EXPECT_EQ(Percent(), "0.0%");
    ShowProgressNow();
    EXPECT_TRUE(ProgressForm->isVisible());
}

TEST_F(ProgressTest, CancelRaisesAtTheNextReportAndEnablesTheWindowsUnderIt) {
    QWidget main;
    main.setWindowTitle("main");
    main.show();
    auto other = std::make_unique<QWidget>();
    other->show();
    auto closed = std::make_unique<QWidget>();
    closed->show();
    QWidget alreadyDisabled;
    alreadyDisabled.setEnabled(false);
    alreadyDisabled.show();

    ShowProgress("Sync", 10);
    ShowProgressNow();
    TProgressForm& form = *ProgressForm;
    ASSERT_TRUE(form.isVisible());
    EXPECT_FALSE(main.isEnabled());
    EXPECT_FALSE(other->isEnabled());
    EXPECT_TRUE(form.isEnabled());
    // A window that goes away while the progress shows is forgotten, not enabled after its end.
    closed.reset();

    form.btCancel()->click();
    EXPECT_TRUE(form.CancelRequested());
    EXPECT_TRUE(form.isVisible());
    EXPECT_FALSE(main.isEnabled());

    EXPECT_EQ(Raised([] { SetProgress(5); }), "Canceled by the user.");
    EXPECT_FALSE(form.isVisible());
    EXPECT_TRUE(main.isEnabled());
    EXPECT_TRUE(other->isEnabled());
    // Only the windows the progress disabled are enabled again.
    EXPECT_FALSE(alreadyDisabled.isEnabled());

    // The step report notices the cancel as well, and so does every report until a new start.
    EXPECT_EQ(Raised([] { SetProgressStep("next"); }), "Canceled by the user.");
    EXPECT_EQ(Raised([] { SetProgress(6); }), "Canceled by the user.");
}

TEST_F(ProgressTest, EscPressesCancel) {
    ShowProgress("Sync", 10);
    ShowProgressNow();
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(ProgressForm, &esc);
    EXPECT_TRUE(ProgressForm->CancelRequested());
    // Cancel only asks; the window stays until the work reports.
    EXPECT_TRUE(ProgressForm->isVisible());
    EXPECT_EQ(Raised([] { SetProgress(1); }), "Canceled by the user.");
}

TEST_F(ProgressTest, SecondStartWhileShownResetsEverythingButStaysShown) {
    ShowProgress("First", 100);
    SetProgressStep("Step one");
    SetProgress(80);
    ShowProgressNow();
    ProgressForm->btCancel()->click();
    TProgressForm::ShowDelay = -1;

    ShowProgress("Second", 0);
    TProgressForm& form = *ProgressForm;
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(form.windowTitle(), " Second");
    EXPECT_FALSE(form.CancelRequested());
    EXPECT_EQ(TProgressForm::ShowDelay, 3000);
    EXPECT_EQ(form.txStep()->text(), "");
    EXPECT_EQ(Percent(), "0.0%");
    EXPECT_EQ(form.ProgressBar()->value(), 0);
    EXPECT_EQ(Raised([] { SetProgress(40); }), "");
}

}  // namespace
}  // namespace qv
