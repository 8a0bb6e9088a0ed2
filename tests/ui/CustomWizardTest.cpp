// The wizard base on the offscreen platform: a wizard of test pages that logs every question the
// base asks and answers as each test scripts it; then the two control routines.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTextEdit>
#include <QTest>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/Exception.h"
#include "ui/platform/Application.h"
#include "ui/widgets/CustomWizard.h"

namespace qv {
namespace {

using Log = std::vector<std::string>;

class TTestWizard final : public TWizardForm {
public:
    // The constructor names the pages p0, p1, … and titles them "Page 0", "Page 1", …; the hooks
    // and the tests find pages by these names. Building the wizard calls none of the hooks, as the
    // first test checks with an empty log.
    explicit TTestWizard(int pageCount) {
        for (int i = 0; i < pageCount; ++i) {
            const QString name = QStringLiteral("p%1").arg(i);
            AddPage(name, QStringLiteral("Page %1").arg(i));
        }
    }

    // Page, CurrentName and ShownName are separate because the base's current page and the page
    // the stack displays are different state. The tests check both, so a step that moves one
    // without the other fails.
    QWidget* Page(int index) const { return Pages()->widget(index); }
    std::string CurrentName() const { return CurrentPage()->objectName().toStdString(); }
    std::string ShownName() const { return Pages()->currentWidget()->objectName().toStdString(); }

    // refuseShow and refuseLeave hold the names of the pages whose CanShowPage or CanLeavePage
    // returns false. A test can change them between clicks to script each answer.
    std::set<std::string> refuseShow;
    std::set<std::string> refuseLeave;
    // Names the page whose CanShowPage throws Exception("page failed"). The test sets it and
    // clears it again afterwards.
    std::string throwOnShow;
    /// The page whose work Cancel stops instead of closing the wizard.
    QWidget* workPage = nullptr;
    // Each hook appends "verb name direction" in the order the base calls it. In the expected
    // logs, direction is 1 for forward, -1 for back and 0 for a direct SetCurrentPage.
    Log log;

protected:
    // The log entry is pushed before the throw check, so a page that fails still leaves its "show"
    // line.
    bool CanShowPage(QWidget* page, int direction) override {
        const std::string name = page->objectName().toStdString();
        log.push_back("show " + name + " " + std::to_string(direction));
        if (name == throwOnShow) throw Exception("page failed");
        return refuseShow.count(name) == 0;
    }
    void PageShown(QWidget* page, int direction) override {
        log.push_back("shown " + page->objectName().toStdString() + " " + std::to_string(direction));
    }
    void Finish() override { log.push_back("finish"); }
    bool CanLeavePage(QWidget* page, int direction) override {
        const std::string name = page->objectName().toStdString();
        log.push_back("leave " + name + " " + std::to_string(direction));
        return refuseLeave.count(name) == 0;
    }
    // On the work page, Cancel only disables itself and does not call the base. So the wizard
    // stays open until the work returns to another page, where the base's Cancel runs again.
    void btCancelClick() override {
        if (CurrentPage() == workPage) btCancel()->setEnabled(false);
        else TWizardForm::btCancelClick();
    }
};

// Nothing is asked at construction: the first page is shown without a CanShowPage call. A single
// page is also the last page, so Next reads "Done" and finishes at once.
TEST(CustomWizardTest, StartsOnTheFirstPageWithoutAskingAndAOnePageWizardFinishesAtOnce) {
    TTestWizard three(3);
    EXPECT_EQ(three.CurrentName(), "p0");
    EXPECT_EQ(three.ShownName(), "p0");
    EXPECT_EQ(three.btNext()->text(), "Next");
    EXPECT_TRUE(three.btBack()->isHidden());
    EXPECT_EQ(three.txPageName()->text(), "");
    EXPECT_TRUE(three.log.empty());

    TTestWizard one(1);
    one.show();
    EXPECT_EQ(one.btNext()->text(), "Done");
    EXPECT_TRUE(one.btBack()->isHidden());
    // Finishing asks only to leave p0; no "show" comes before Finish, and the result is kWizardOk.
    one.btNext()->click();
    EXPECT_EQ(one.log, (Log{"leave p0 1", "finish"}));
    EXPECT_EQ(one.result(), kWizardOk);
    EXPECT_FALSE(one.isVisible());
}

// Forward moves log leave, show and shown with direction 1. Back moves log the same three with -1.
// Back is hidden only on the first page, and Next reads "Done" only on the last.
TEST(CustomWizardTest, ForwardAndBackFollowThePages) {
    TTestWizard wizard(3);
    wizard.show();
    wizard.btNext()->click();
    EXPECT_EQ(wizard.log, (Log{"leave p0 1", "show p1 1", "shown p1 1"}));
    EXPECT_EQ(wizard.ShownName(), "p1");
    EXPECT_EQ(wizard.txPageName()->text(), "Page 1");
    EXPECT_FALSE(wizard.btBack()->isHidden());
    EXPECT_EQ(wizard.btNext()->text(), "Next");

    wizard.btNext()->click();
    EXPECT_EQ(wizard.ShownName(), "p2");
    EXPECT_EQ(wizard.btNext()->text(), "Done");

    wizard.log.clear();
    wizard.btBack()->click();
    wizard.btBack()->click();
    EXPECT_EQ(wizard.log, (Log{"leave p2 -1", "show p1 -1", "shown p1 -1", "leave p1 -1", "show p0 -1", "shown p0 -1"}));
    EXPECT_EQ(wizard.ShownName(), "p0");
    EXPECT_TRUE(wizard.btBack()->isHidden());

    // Back on the first page asks to leave it and goes nowhere.
    wizard.log.clear();
    // Called directly because Back is hidden on the first page. The base still asks CanLeavePage
    // with -1 but moves nowhere and does not close.
    wizard.btBackClick();
    EXPECT_EQ(wizard.log, (Log{"leave p0 -1"}));
    EXPECT_EQ(wizard.ShownName(), "p0");
    EXPECT_TRUE(wizard.isVisible());
}

// A refused leave stops the move before any CanShowPage. Both the base's current page and the
// stack stay on p0.
TEST(CustomWizardTest, PageThatWillNotBeLeftKeepsTheWizardThere) {
    TTestWizard wizard(3);
    wizard.show();
    wizard.refuseLeave = {"p0"};
    wizard.btNext()->click();
    EXPECT_EQ(wizard.log, (Log{"leave p0 1"}));
    EXPECT_EQ(wizard.CurrentName(), "p0");
    EXPECT_EQ(wizard.ShownName(), "p0");
    EXPECT_TRUE(wizard.isVisible());
}

// A page that refuses to be shown is then asked to leave in the same direction before the next
// page is asked. This gives "show p1 1, leave p1 1, show p2 1".
TEST(CustomWizardTest, RefusingPagesAreSkipped) {
    TTestWizard wizard(4);
    wizard.show();
    wizard.refuseShow = {"p1"};
    wizard.btNext()->click();
    EXPECT_EQ(wizard.log, (Log{"leave p0 1", "show p1 1", "leave p1 1", "show p2 1", "shown p2 1"}));
    EXPECT_EQ(wizard.ShownName(), "p2");

    // Back skips it as well.
    wizard.log.clear();
    wizard.btBack()->click();
    EXPECT_EQ(wizard.log, (Log{"leave p2 -1", "show p1 -1", "leave p1 -1", "show p0 -1", "shown p0 -1"}));
    EXPECT_EQ(wizard.ShownName(), "p0");

    // A refusing last page: the wizard finishes after being asked to leave the skipped page.
    wizard.refuseShow = {"p3"};
    // Repositions to p2 directly; the resulting direction-0 entries are cleared on the next line.
    wizard.SetCurrentPage(wizard.Page(2));
    wizard.log.clear();
    wizard.btNext()->click();
    // Skipping past the last page finishes the wizard after the skipped page's leave, just as a
    // Next on the last page does.
    EXPECT_EQ(wizard.log, (Log{"leave p2 1", "show p3 1", "leave p3 1", "finish"}));
    EXPECT_EQ(wizard.result(), kWizardOk);
    EXPECT_FALSE(wizard.isVisible());
}

// A direct jump asks the target with direction 0. When it refuses, the base goes on forward with
// direction 1, leaving and skipping each refusing page until p2 agrees. Navigating is false once
// it settles.
TEST(CustomWizardTest, SetCurrentPageShowsItOrTheNextThatAgrees) {
    TTestWizard wizard(4);
    wizard.show();
    wizard.SetCurrentPage(wizard.Page(2));
    EXPECT_EQ(wizard.log, (Log{"show p2 0", "shown p2 0"}));
    EXPECT_EQ(wizard.ShownName(), "p2");
    EXPECT_EQ(wizard.txPageName()->text(), "Page 2");

    wizard.log.clear();
    wizard.refuseShow = {"p0", "p1"};
    wizard.SetCurrentPage(wizard.Page(0));
    EXPECT_EQ(wizard.log, (Log{"show p0 0", "leave p0 1", "show p1 1", "leave p1 1", "show p2 1", "shown p2 1"}));
    EXPECT_EQ(wizard.CurrentName(), "p2");
    EXPECT_FALSE(wizard.Navigating());
}

// Called directly, btNextClick lets the page's exception through. It restores p0 in both the base
// and the stack and ends navigation first, so the next move is not blocked.
TEST(CustomWizardTest, FailingPageBringsBackThePageBeforeAndReachesTheErrorDisplay) {
    TTestWizard wizard(3);
    wizard.show();
    wizard.throwOnShow = "p1";
    EXPECT_THROW(wizard.btNextClick(), Exception);
    EXPECT_EQ(wizard.CurrentName(), "p0");
    EXPECT_EQ(wizard.ShownName(), "p0");
    EXPECT_FALSE(wizard.Navigating());

    std::string shown;
    // Through click() the same exception reaches TApplication::HandleException. The test captures
    // its message there and removes the handler again right after the click.
    TApplication::HandleException = [&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            shown = e.what();
        }
    };
    wizard.btNext()->click();
    TApplication::HandleException = nullptr;
    EXPECT_EQ(shown, "page failed");
    EXPECT_EQ(wizard.CurrentName(), "p0");

    // The failure left nothing behind: the next move works.
    wizard.throwOnShow.clear();
    wizard.btNext()->click();
    EXPECT_EQ(wizard.ShownName(), "p1");
}

// The work page's override turns Cancel into a stop request. The test then checks that no other
// way of closing gets through while that request waits.
TEST(CustomWizardTest, CancelDuringWorkStopsItAndTheWizardCanRetryOrCancel) {
    TTestWizard wizard(3);
    wizard.workPage = wizard.Page(2);
    wizard.show();
    wizard.btNext()->click();
    wizard.btNext()->click();
    ASSERT_EQ(wizard.ShownName(), "p2");
    EXPECT_TRUE(wizard.btCancel()->isEnabled());

    // The work runs after the page is shown; Cancel pressed meanwhile only asks it to stop.
    wizard.btCancel()->click();
    // Cancel disables itself and the wizard stays open; the base's cancel path did not run.
    EXPECT_FALSE(wizard.btCancel()->isEnabled());
    EXPECT_TRUE(wizard.isVisible());
    // Esc and the window's close button do not get past a Cancel that is waiting for the work.
    QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // Esc sent straight to the window must not close it while Cancel is disabled.
    QApplication::sendEvent(&wizard, &esc);
    EXPECT_TRUE(wizard.isVisible());

    // The stopped work returns to the page before it, where Cancel works again.
    wizard.SetCurrentPage(wizard.Page(1));
    EXPECT_EQ(wizard.ShownName(), "p1");
    EXPECT_TRUE(wizard.btCancel()->isEnabled());

    // Retry: the work page comes up cancellable.
    wizard.btNext()->click();
    EXPECT_EQ(wizard.ShownName(), "p2");
    EXPECT_TRUE(wizard.btCancel()->isEnabled());
    wizard.SetCurrentPage(wizard.Page(1));

    // Away from the work page, Esc goes through the base's cancel and closes with kWizardCancel.
    QApplication::sendEvent(&wizard, &esc);
    EXPECT_EQ(wizard.result(), kWizardCancel);
    EXPECT_FALSE(wizard.isVisible());
}

// Enter presses the button the user has tabbed to; from a page's edit box it means Next.
TEST(CustomWizardTest, EnterPressesTheFocusedButtonAndNextFromAnEditBox) {
    TTestWizard wizard(2);
    // A line edit on page 0 gives a focus target that is not one of the wizard's buttons.
    auto* edit = new QLineEdit(wizard.Page(0));
    (new QVBoxLayout(wizard.Page(0)))->addWidget(edit);
    wizard.show();
    wizard.activateWindow();
    // Focus and key clicks only reach widgets of the active window, so the test waits for
    // activation.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&wizard));
    // tabTo presses Tab from the focused widget up to ten times until target has focus. It stops
    // early if nothing has focus, and returns whether target was reached.
    const auto tabTo = [](QWidget* target) {
        for (int i = 0; i < 10 && QApplication::focusWidget() != nullptr && QApplication::focusWidget() != target; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        return QApplication::focusWidget() == target;
    };

    QTest::mouseClick(edit, Qt::LeftButton);
    // Return in the edit box acts as Next.
    QTest::keyClick(edit, Qt::Key_Return);
    EXPECT_EQ(wizard.ShownName(), "p1");
    ASSERT_TRUE(tabTo(wizard.btBack()));
    // Return on a focused Back presses Back, not Next.
    QTest::keyClick(wizard.btBack(), Qt::Key_Return);
    EXPECT_EQ(wizard.ShownName(), "p0");
    // Back had the focus last; in the edit box Enter is Next again.
    QTest::mouseClick(edit, Qt::LeftButton);
    // The keypad Enter key behaves as Return does.
    QTest::keyClick(edit, Qt::Key_Enter);
    EXPECT_EQ(wizard.ShownName(), "p1");
    ASSERT_TRUE(tabTo(wizard.btCancel()));
    QTest::keyClick(wizard.btCancel(), Qt::Key_Return);
    EXPECT_EQ(wizard.result(), kWizardCancel);
    EXPECT_FALSE(wizard.isVisible());
    EXPECT_EQ(std::count(wizard.log.begin(), wizard.log.end(), "finish"), 0);
}

// Work that disables a focused Next moves the focus to Cancel; once Next is back, Enter must
// go on, not cancel.
TEST(CustomWizardTest, ANextDisabledWhileWorkRunsGetsItsFocusBack) {
    TTestWizard wizard(3);
    wizard.show();
    wizard.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&wizard));
    wizard.btNext()->setFocus();
    // Disabling a focused Next moves the focus off it.
    wizard.SetNextEnabled(false);
    EXPECT_NE(QApplication::focusWidget(), wizard.btNext());
    wizard.SetNextEnabled(true);
    // Re-enabling Next gives the focus back, so Return goes on rather than pressing Cancel.
    ASSERT_EQ(QApplication::focusWidget(), wizard.btNext());
    QTest::keyClick(wizard.btNext(), Qt::Key_Return);
    EXPECT_EQ(wizard.ShownName(), "p1");

    // A Next that did not have the focus does not take it.
    wizard.btCancel()->setFocus();
    // With Cancel focused, toggling Next leaves the focus on Cancel.
    wizard.SetNextEnabled(false);
    wizard.SetNextEnabled(true);
    EXPECT_EQ(QApplication::focusWidget(), wizard.btCancel());
}

// The target edit lies on the stack's hidden page and in the tab widget's second tab, while the
// focus starts elsewhere.
TEST(ControlRoutinesTest, ActivateControlBringsItsPageAndTabToTheFront) {
    QWidget window;
    auto* stack = new QStackedWidget(&window);
    auto* first = new QWidget();
    auto* second = new QWidget();
    stack->addWidget(first);
    stack->addWidget(second);
    auto* other = new QLineEdit(first);
    auto* tabs = new QTabWidget(second);
    tabs->addTab(new QWidget(), "one");
    auto* tab = new QWidget();
    tabs->addTab(tab, "two");
    auto* edit = new QLineEdit(tab);
    window.show();
    other->setFocus();

    // A null control is accepted and changes nothing.
    ActivateControl(nullptr);
    // Both the stack page and the tab holding the edit come to the front before the edit takes the
    // focus.
    ActivateControl(edit);
    EXPECT_EQ(stack->currentWidget(), second);
    EXPECT_EQ(tabs->currentWidget(), tab);
    EXPECT_EQ(window.focusWidget(), edit);
}

// The edit sits at y=1800 in content 2000 high, inside a 200-high scroll area. Showing it needs
// the vertical scroll bar above 0.
TEST(ControlRoutinesTest, ActivateControlScrollsItsControlIntoView) {
    QWidget window;
    window.resize(200, 200);
    auto* scroll = new QScrollArea(&window);
    scroll->resize(200, 200);
    auto* content = new QWidget();
    content->resize(180, 2000);
    auto* edit = new QLineEdit(content);
    edit->move(0, 1800);
    scroll->setWidget(content);
    window.show();

    ActivateControl(edit);
    EXPECT_GT(scroll->verticalScrollBar()->value(), 0);
    EXPECT_EQ(window.focusWidget(), edit);
}

// Each TReadOnlyColour picks the edit's Base colour from a different entry. Own gives the
// palette's Base, Parent gives the parent's background role, and ButtonFace gives Button. The
// three are set to distinct colours so each case is told apart.
TEST(ControlRoutinesTest, AReadOnlyControlTakesTheBackgroundAskedFor) {
    QWidget parent;
    QPalette palette = parent.palette();
    palette.setColor(parent.backgroundRole(), QColor(10, 20, 30));
    palette.setColor(QPalette::Base, QColor(200, 200, 200));
    palette.setColor(QPalette::Button, QColor(40, 50, 60));
    parent.setPalette(palette);
    const struct {
        TReadOnlyColour colour;
        QColor base;
    } cases[] = {
        {TReadOnlyColour::Own, QColor(200, 200, 200)},
        {TReadOnlyColour::Parent, QColor(10, 20, 30)},
        {TReadOnlyColour::ButtonFace, QColor(40, 50, 60)},
    };
    for (const auto& c : cases) {
        auto* edit = new QLineEdit(&parent);
        SetControlReadOnly(edit, true, c.colour);
        EXPECT_TRUE(edit->isReadOnly());
        // On failure, the case is reported as the enum's integer value.
        EXPECT_EQ(edit->palette().color(QPalette::Base), c.base) << static_cast<int>(c.colour);
    }
}

// Text controls stay enabled and only become read-only. A check box has no read-only state, so it
// is disabled instead.
TEST(ControlRoutinesTest, SetControlReadOnlyLocksEditsAndDisablesTheRest) {
    QWidget parent;
    QPalette palette = parent.palette();
    palette.setColor(parent.backgroundRole(), QColor(10, 20, 30));
    parent.setPalette(palette);
    auto* memo = new QTextEdit(&parent);
    auto* edit = new QLineEdit(&parent);
    auto* check = new QCheckBox(&parent);

    for (QWidget* control : {static_cast<QWidget*>(memo), static_cast<QWidget*>(edit), static_cast<QWidget*>(check)})
        SetControlReadOnly(control, true, TReadOnlyColour::Parent);
    EXPECT_TRUE(memo->isEnabled());
    EXPECT_TRUE(memo->isReadOnly());
    EXPECT_TRUE(edit->isEnabled());
    EXPECT_TRUE(edit->isReadOnly());
    EXPECT_FALSE(check->isEnabled());
    EXPECT_EQ(memo->palette().color(QPalette::Base), QColor(10, 20, 30));

    SetControlReadOnly(memo, false, TReadOnlyColour::Parent);
    SetControlReadOnly(check, false, TReadOnlyColour::Own);
    EXPECT_FALSE(memo->isReadOnly());
    EXPECT_TRUE(check->isEnabled());
    // A null control is accepted.
    SetControlReadOnly(nullptr, true, TReadOnlyColour::Parent);
}

}  // namespace
}  // namespace qv
