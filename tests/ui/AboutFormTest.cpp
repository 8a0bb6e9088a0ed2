// The About box: its texts, its links through the controller's opener (a fake here), Esc, and
// the first second on top of other windows.

#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWindow>

#include <string>
#include <vector>

#include "tests/support/ControllerHarness.h"
#include "tests/support/DialogScript.h"
#include "ui/dialogs/AboutForm.h"
#include "ui/widgets/FormEx.h"
#include "ui/widgets/ImageList.h"
#include "ui/widgets/LinkButton.h"

namespace qv {
namespace {

TEST(AboutVersionTest, TheVersionLeavesOutTheThirdNumber) {
    struct Case {
        std::string fileVersion;
        std::string shown;
    };
    for (const Case& c : std::vector<Case>{{"2.5.0.123", "Version 2.5.123"},
                                           {"2.5.7.123", "Version 2.5.123"},
                                           {"10.0.3", "Version 10.0.0"},
                                           {"1", "Version 1.0.0"},
                                           {"", "Version 0.0.0"},
                                           {"x.2.3.4", "Version 0.2.4"}})
        EXPECT_EQ(AboutVersionText("Version", c.fileVersion), c.shown) << c.fileVersion;
}

class AboutFormTest : public ::testing::Test {
protected:
    AboutFormTest() {
        // Replaces the opener so links only record their URL. Clicks are appended in order, which
        // the link test compares exactly.
        harness.app->OnOpenURL = [this](const std::string& url) { opened.push_back(url); };
    }
    test::TControllerHarness<> harness;
    std::vector<std::string> opened;
};

TEST_F(AboutFormTest, ShowsTheProgramAndOpensBothLinks) {
    TAboutForm form;
    EXPECT_EQ(form.windowTitle(), "About");
    EXPECT_EQ(form.txAppName()->text(), "Quorvane");
    // The label is checked against the formatting rule applied to the program's own version, so no
    // fixed version string is needed here.
    EXPECT_EQ(form.txVersion()->text().toStdString(), AboutVersionText("Version", ProgramVersion()));
    EXPECT_EQ(form.txCopyright()->text(), "Copyright (C) 2026 Quorvane developers");
    ASSERT_FALSE(form.imgIcon()->pixmap().isNull());
    // The pixmap must fill the label's width, so the icon is scaled to the label.
    EXPECT_EQ(form.imgIcon()->pixmap().width(), form.imgIcon()->width());
    EXPECT_EQ(form.lnkWebSite()->Caption(), "https://quorvane.org");
    EXPECT_EQ(form.lnkSupport()->Caption(), "support@quorvane.org");
    ASSERT_EQ(form.Buttons()->buttons().size(), 1);
    EXPECT_EQ(form.Buttons()->standardButtons(), QDialogButtonBox::Ok);

    // The form is shown first so that focus and the key click reach a visible widget.
    form.show();
    form.lnkWebSite()->Click();
    form.lnkSupport()->setFocus();
    // Space on the focused link must act as a click, and the support caption must be opened with a
    // "mailto:" prefix.
    QTest::keyClick(form.lnkSupport(), Qt::Key_Space);
    EXPECT_EQ(opened, (std::vector<std::string>{"https://quorvane.org", "mailto:support@quorvane.org"}));
}

TEST_F(AboutFormTest, EscClosesTheBoxAsOkDoes) {
    // A fresh form for each path keeps one path's result from leaking into the other.
    for (const bool esc : {true, false}) {
        TAboutForm form;
        form.show();
        if (esc)
            QTest::keyClick(&form, Qt::Key_Escape);
        else
            form.Buttons()->button(QDialogButtonBox::Ok)->click();
        EXPECT_FALSE(form.isVisible()) << esc;
        // Esc must also give Accepted, unlike a plain QDialog, where Esc rejects.
        EXPECT_EQ(form.result(), QDialog::Accepted) << esc;
    }
}

// Through a real modal loop, as Help > About runs it: a change of window flags that hides the
// box ends exec() at once, which a box merely shown would not reveal.
TEST_F(AboutFormTest, StaysOnTopOnlyUntilTheFirstTickAndOpenUntilClosed) {
    TAboutForm form;
    EXPECT_TRUE(form.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // The one-second timer is already running after construction, before the box is shown.
    EXPECT_TRUE(form.StartedTimer()->isActive());
    EXPECT_EQ(form.StartedTimer()->interval(), 1000);

    bool returned = false;
    bool checked = false;
    // Each step on its own turn of the modal loop.
    test::TDialogScript script(test::TDialogScript::kModalLoop);
    script
        .Then<TAboutForm>([&](TAboutForm& shown) {
            ASSERT_TRUE(shown.isVisible());
            ASSERT_NE(shown.windowHandle(), nullptr);
            EXPECT_TRUE(shown.windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
            // The timer slot is called directly, so the test never waits a real second.
            shown.StartedTimerTimer();
        })
        .Then<TAboutForm>([&](TAboutForm& shown) {
            checked = true;
            // A false value here proves exec() has not returned early after the flag change.
            EXPECT_FALSE(returned);
            EXPECT_TRUE(shown.isVisible()) << "still shown after the change of flags";
            EXPECT_FALSE(shown.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
            EXPECT_FALSE(shown.windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
            // A second tick must leave the box open and its flags unchanged.
            shown.StartedTimerTimer();
        })
        .Then<TAboutForm>([&](TAboutForm& shown) {
            EXPECT_TRUE(shown.isVisible()) << "a second tick changes nothing";
            EXPECT_FALSE(returned);
            // Accepting is the only step that should end the modal loop.
            shown.accept();
        });
    const int result = ExecModal(form);
    returned = true;
    // If this fails, the loop ended before the second step ran.
    EXPECT_TRUE(checked) << "the modal loop ended before the user closed the box";
    EXPECT_EQ(result, QDialog::Accepted);
    EXPECT_FALSE(form.isVisible());
}

}  // namespace
}  // namespace qv
