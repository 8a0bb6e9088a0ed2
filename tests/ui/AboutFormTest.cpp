// The About box: its texts, its links through the controller's opener (a fake here), Esc, and
// the first second on top of other windows.

#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <string>
#include <vector>

#include "tests/support/ControllerHarness.h"
#include "ui/AboutForm.h"
#include "ui/ImageList.h"
#include "ui/LinkButton.h"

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
        harness.app->OnOpenURL = [this](const std::string& url) { opened.push_back(url); };
    }
    test::TControllerHarness<> harness;
    std::vector<std::string> opened;
};

TEST_F(AboutFormTest, ShowsTheProgramAndOpensBothLinks) {
    TAboutForm form;
    EXPECT_EQ(form.windowTitle(), "About");
    EXPECT_EQ(form.txAppName()->text(), "Quorvane");
    EXPECT_EQ(form.txVersion()->text().toStdString(), AboutVersionText("Version", ProgramVersion()));
    EXPECT_EQ(form.txCopyright()->text(), "Copyright (C) 2026 Quorvane developers");
    ASSERT_FALSE(form.imgIcon()->pixmap().isNull());
    EXPECT_EQ(form.imgIcon()->pixmap().width(), form.imgIcon()->width());
    EXPECT_EQ(form.lnkWebSite()->Caption(), "https://quorvane.org");
    EXPECT_EQ(form.lnkSupport()->Caption(), "support@quorvane.org");
    ASSERT_EQ(form.Buttons()->buttons().size(), 1);
    EXPECT_EQ(form.Buttons()->standardButtons(), QDialogButtonBox::Ok);

    form.show();
    form.lnkWebSite()->Click();
    form.lnkSupport()->setFocus();
    QTest::keyClick(form.lnkSupport(), Qt::Key_Space);
    EXPECT_EQ(opened, (std::vector<std::string>{"https://quorvane.org", "mailto:support@quorvane.org"}));
}

TEST_F(AboutFormTest, EscClosesTheBoxAsOkDoes) {
    for (const bool esc : {true, false}) {
        TAboutForm form;
        form.show();
        if (esc)
            QTest::keyClick(&form, Qt::Key_Escape);
        else
            form.Buttons()->button(QDialogButtonBox::Ok)->click();
        EXPECT_FALSE(form.isVisible()) << esc;
        EXPECT_EQ(form.result(), QDialog::Accepted) << esc;
    }
}

TEST_F(AboutFormTest, StaysOnTopOnlyUntilTheFirstTick) {
    TAboutForm form;
    form.show();
    EXPECT_TRUE(form.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(form.StartedTimer()->isActive());
    EXPECT_EQ(form.StartedTimer()->interval(), 1000);
    form.StartedTimerTimer();
    EXPECT_FALSE(form.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(form.isVisible()) << "still shown after the change of flags";
    form.StartedTimerTimer();
    EXPECT_FALSE(form.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(form.isVisible());
}

}  // namespace
}  // namespace qv
