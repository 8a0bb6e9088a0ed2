// The password generator's dialog driven as the user drives it, on a real controller whose
// random source is scripted (a counter, so that every run is the same and neighbouring draws
// differ): the buttons of the two ways in, the rules of the class boxes and the custom
// characters, a template typed letter by letter, and the length box.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/PwdGenUI.h"
#include "app/PwdMgrApp.h"
#include "tests/support/DialogScript.h"
#include "tests/support/ScriptedUi.h"
#include "tests/support/TempHome.h"
#include "ui/dialogs/PasswordGeneratorForm.h"

namespace qv {
namespace {

const QString kLower = QStringLiteral("abcdefghijklmnopqrstuvwxyz");
const QString kUpper = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
const QString kDigits = QStringLiteral("0123456789");

// Returns true when every character of text is in allowed, and also for empty text. The tests use
// it to check which classes a password was drawn from.
bool AllOf(const QString& text, const QString& allowed) {
    for (const QChar c : text)
        if (!allowed.contains(c)) return false;
    return true;
}

using test::Button;

class PasswordGeneratorFormTest : public ::testing::Test {
protected:
    // Init runs before the generator editor is bound to its form, so the command shows
    // TPasswordGeneratorForm for the dialog script to answer.
    PasswordGeneratorFormTest() {
        app->Init();
        TBaseEditorForm::BindEditor<TPasswordGeneratorForm>(app->PwdGenEditor());
    }

    TAppSeams Seams() {
        TAppSeams seams;
        // Each byte requested is the next value of a counter, reduced modulo 256 by the cast. Runs
        // are therefore repeatable and neighbouring draws differ. draws counts the bytes
        // requested, so any rise in it shows that a new password was generated.
        seams.RandomBytes = [this](std::uint8_t* buffer, std::size_t count) {
            for (std::size_t i = 0; i < count; ++i) buffer[i] = static_cast<std::uint8_t>(nextByte++);
            draws += static_cast<int>(count);
        };
        return seams;
    }
    std::string Run(bool standAlone) {
        // Starting from "stale" makes an empty result show that the command really cleared the
        // password. Every run also checks that all queued dialog answers were used.
        std::string password = "stale";
        app->PasswordGenerator(password, standAlone);
        EXPECT_EQ(dialogs.Left(), 0u);
        return password;
    }
    void Store(const std::string& key, const std::string& value) {
        // Stored settings take effect the next time the command runs.
        app->GetSettings().WriteString("PwdGenerator", key, value);
    }

    test::TempHome home;
    int nextByte = 0;
    int draws = 0;
    // home, nextByte and draws are declared before app, so they are built before the controller
    // whose random source writes to the two counters. The scripted UI is built after the
    // controller it is given.
    std::unique_ptr<TPwdMgrApp> app = CreateController<TPwdMgrApp>(Seams());
    test::TScriptedUi ui{*app};
    test::TDialogScript dialogs;
};

TEST_F(PasswordGeneratorFormTest, OnItsOwnOnlyOkFromTheRecordDialogOkAndCancel) {
    struct Case {
        bool standAlone;
        bool cancel;
    };
    // Three ways in: stand-alone with only OK, and from the record dialog with OK and with Cancel.
    for (const Case c : {Case{true, false}, Case{false, false}, Case{false, true}}) {
        SCOPED_TRACE(testing::Message() << c.standAlone << c.cancel);
        QString shown;
        dialogs.Then<TPasswordGeneratorForm>([&](TPasswordGeneratorForm& form) {
            EXPECT_EQ(form.windowTitle(), QStringLiteral("Password generator"));
            EXPECT_NE(Button(form, QDialogButtonBox::Ok), nullptr);
            // The Cancel button exists only when the generator is not stand-alone, which gives one
            // or two buttons in all.
            EXPECT_EQ(Button(form, QDialogButtonBox::Cancel) != nullptr, !c.standAlone);
            EXPECT_EQ(form.Buttons->buttons().size(), c.standAlone ? 1 : 2);

            EXPECT_EQ(form.ed_LowerCase->text(), QStringLiteral("Lower case letters (a-z)"));
            EXPECT_EQ(form.ed_Special->text(), QStringLiteral("Special symbols ($,%,!,@, ...)"));
            EXPECT_TRUE(form.ed_LowerCase->isChecked() && form.ed_UpperCase->isChecked() && form.ed_Digits->isChecked());
            EXPECT_FALSE(form.ed_Special->isChecked());
            EXPECT_EQ(form.tx_Result->text(), QStringLiteral("Password:"));
            EXPECT_EQ(form.tx_Length->text(), QStringLiteral("Length:"));
            EXPECT_EQ(form.ed_Length->value(), 8);
            ASSERT_EQ(form.ed_Template->count(), 2);
            EXPECT_EQ(form.ed_Template->itemText(0), QStringLiteral("\"PW\"Aa$C9"));
            EXPECT_EQ(form.ed_Template->itemText(1), QStringLiteral("AA9$$"));
            EXPECT_EQ(form.ed_Template->currentText(), QString());
            // The first password is the command's; the dialog opens on it.
            shown = form.ed_Result->text();
            EXPECT_EQ(shown.size(), 8);
            EXPECT_TRUE(AllOf(shown, kLower + kUpper + kDigits));
            EXPECT_EQ(form.focusWidget(), form.ed_Result);
            EXPECT_TRUE(Button(form, QDialogButtonBox::Ok)->isEnabled());
            Button(form, c.cancel ? QDialogButtonBox::Cancel : QDialogButtonBox::Ok)->click();
        });
        const std::string accepted = Run(c.standAlone);
        // Cancel returns an empty password, and OK returns the one shown.
        EXPECT_EQ(accepted, c.cancel ? std::string() : shown.toStdString());
    }
    EXPECT_TRUE(ui.Shown.empty());
}

// Enter presses Generate once the user has tabbed to it; in the password box it means OK.
TEST_F(PasswordGeneratorFormTest, EnterGeneratesOnTheFocusedButtonAndAcceptsFromThePassword) {
    QString last;
    dialogs.Then<TPasswordGeneratorForm>([&](TPasswordGeneratorForm& form) {
        form.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
        ASSERT_EQ(QApplication::focusWidget(), form.ed_Result);
        const QString first = form.ed_Result->text();
        // From the password box, Tab moves to Generate.
        QTest::keyClick(form.ed_Result, Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), form.btGenerate);
        // Return on the focused Generate button makes a new password and leaves the dialog open.
        // The counter source ensures the new password differs from the first.
        QTest::keyClick(form.btGenerate, Qt::Key_Return);
        EXPECT_TRUE(form.isVisible());
        last = form.ed_Result->text();
        EXPECT_NE(last, first);
        QTest::keyClick(form.btGenerate, Qt::Key_Backtab, Qt::ShiftModifier);
        ASSERT_EQ(QApplication::focusWidget(), form.ed_Result);
        // Return in the password box accepts the dialog, and the command returns the password
        // generated last.
        QTest::keyClick(form.ed_Result, Qt::Key_Return);
        EXPECT_FALSE(form.isVisible());
    });
    const std::string accepted = Run(false);
    EXPECT_EQ(accepted, last.toStdString());
}

TEST_F(PasswordGeneratorFormTest, TheLastClassStaysTickedUnlessThereAreCustomCharacters) {
    dialogs.Then<TPasswordGeneratorForm>([&](TPasswordGeneratorForm& form) {
        int drawsBefore = draws;
        // Every click makes a new password from what is ticked now.
        auto expectNew = [&](const QString& allowed) {
            const QString now = form.ed_Result->text();
            EXPECT_GT(draws, drawsBefore);
            EXPECT_EQ(now.size(), 8);
            EXPECT_TRUE(AllOf(now, allowed)) << now.toStdString();
            drawsBefore = draws;
        };
        form.ed_LowerCase->click();
        expectNew(kUpper + kDigits);
        form.ed_UpperCase->click();
        expectNew(kDigits);
        // Clicking the only class still ticked leaves it ticked, and the click still regenerates
        // from digits.
        form.ed_Digits->click();
        EXPECT_TRUE(form.ed_Digits->isChecked());
        expectNew(kDigits);

        // With custom characters the last class may go: the password is made of them alone.
        form.ed_CustomChars->setText(QStringLiteral("xyz"));
        form.ed_Digits->click();
        EXPECT_FALSE(form.ed_Digits->isChecked());
        expectNew(QStringLiteral("xyz"));

        // Clearing them then brings the lower-case letters back.
        form.ed_CustomChars->clear();
        EXPECT_TRUE(form.ed_LowerCase->isChecked());
        expectNew(kLower);
        Button(form, QDialogButtonBox::Ok)->click();
    });
    const std::string accepted = Run(false);
    EXPECT_TRUE(AllOf(QString::fromStdString(accepted), kLower));
    // OK saves the class boxes as "1" or "0" under PwdGenerator.
    EXPECT_EQ(app->GetSettings().ReadString("PwdGenerator", "LowerCase", ""), "1");
    EXPECT_EQ(app->GetSettings().ReadString("PwdGenerator", "Digits", ""), "0");
    EXPECT_TRUE(ui.Shown.empty());
}

TEST_F(PasswordGeneratorFormTest, ATemplateTypedLetterByLetterAndTheKeystrokeThatBreaksIt) {
    dialogs.Then<TPasswordGeneratorForm>([&](TPasswordGeneratorForm& form) {
        QLineEdit& edit = *form.ed_Template->lineEdit();
        struct Step {
            char key;
            QString firstBytes;  // the classes of the password's first bytes, one per letter
        };
        // The characters that the '$' letter is expected to draw from.
        const QString special = QStringLiteral("~!@$%^&*()-+|=/:;[]<>,.");
        int drawsBefore = draws;
        int position = 0;
        // Each keystroke adds one letter to the template. The password keeps length 8, and the
        // character at the new letter's position must belong to that letter's class.
        for (const Step& step : {Step{'9', kDigits}, Step{'a', kLower}, Step{'$', special}, Step{'A', kUpper}}) {
            SCOPED_TRACE(step.key);
            QTest::keyClick(&edit, step.key);
            const QString now = form.ed_Result->text();
            EXPECT_GT(draws, drawsBefore);
            ASSERT_EQ(now.size(), 8);
            EXPECT_TRUE(step.firstBytes.contains(now[position])) << now.toStdString();
            EXPECT_TRUE(Button(form, QDialogButtonBox::Ok)->isEnabled());
            drawsBefore = draws;
            ++position;
        }
        EXPECT_TRUE(ui.Shown.empty());

        // The single answer closes the error box raised by the bad letter.
        ui.Answers = {1};
        QTest::keyClick(&edit, 'x');
        ASSERT_EQ(ui.Shown.size(), 1u);
        // The message quotes the whole template as typed so far, not just the bad letter.
        EXPECT_EQ(ui.Shown[0].Text, "Invalid password template: 9a$Ax");
        EXPECT_EQ(form.ed_Result->text(), QString());
        EXPECT_FALSE(Button(form, QDialogButtonBox::Ok)->isEnabled());

        // Taking the bad letter back makes a password again.
        QTest::keyClick(&edit, Qt::Key_Backspace);
        EXPECT_EQ(form.ed_Result->text().size(), 8);
        EXPECT_TRUE(Button(form, QDialogButtonBox::Ok)->isEnabled());
        Button(form, QDialogButtonBox::Cancel)->click();
    });
    EXPECT_EQ(Run(false), "");
}

TEST_F(PasswordGeneratorFormTest, ABadStoredTemplateOpensOnAnEmptyPasswordAndOkDisabled) {
    // "Ab?" is stored before the command runs, so the command checks it before the dialog opens.
    Store("Template", "Ab?");
    ui.Answers = {1};
    dialogs.Then<TPasswordGeneratorForm>([&](TPasswordGeneratorForm& form) {
        // The error came before the dialog.
        EXPECT_EQ(ui.Shown.size(), 1u);
        EXPECT_EQ(form.ed_Template->currentText(), QStringLiteral("Ab?"));
        EXPECT_EQ(form.ed_Result->text(), QString());
        EXPECT_FALSE(Button(form, QDialogButtonBox::Ok)->isEnabled());
        // Closing the window returns an empty password even when the generator is stand-alone.
        form.close();
    });
    EXPECT_EQ(Run(true), "");
    ASSERT_EQ(ui.Shown.size(), 1u);
    EXPECT_EQ(ui.Shown[0].Text, "Invalid password template: Ab?");
}

TEST_F(PasswordGeneratorFormTest, ALengthOfZeroDisablesGenerate) {
    dialogs.Then<TPasswordGeneratorForm>([&](TPasswordGeneratorForm& form) {
        const int drawsBefore = draws;
        const QString before = form.ed_Result->text();
        // Selecting everything first makes the typed digit replace the length rather than add to
        // it.
        form.ed_Length->selectAll();
        QTest::keyClick(form.ed_Length, Qt::Key_0);
        EXPECT_EQ(form.ed_Length->text(), QStringLiteral("0"));
        EXPECT_FALSE(form.btGenerate->isEnabled());
        // Nothing was generated for it.
        EXPECT_EQ(form.ed_Result->text(), before);
        EXPECT_EQ(draws, drawsBefore);

        form.ed_Length->selectAll();
        // Typing 12 leaves a 12-character password without Generate being pressed.
        QTest::keyClicks(form.ed_Length, QStringLiteral("12"));
        EXPECT_TRUE(form.btGenerate->isEnabled());
        EXPECT_EQ(form.ed_Result->text().size(), 12);
        const int drawsForTwelve = draws;
        // Generate still draws fresh bytes at the new length.
        form.btGenerate->click();
        EXPECT_GT(draws, drawsForTwelve);
        Button(form, QDialogButtonBox::Ok)->click();
    });
    EXPECT_EQ(Run(false).size(), 12u);
    // OK saves the length under PwdGenerator.
    EXPECT_EQ(app->GetSettings().ReadString("PwdGenerator", "Length", ""), "12");
}

// Run again on a virtual X display, which has a PRIMARY selection (ctest qv_ui_tests_x11).
TEST_F(PasswordGeneratorFormTest, TheShownPasswordNeverStaysInThePrimarySelection) {
    QClipboard& clipboard = *QGuiApplication::clipboard();
    // Only platforms whose clipboard has a selection buffer can show the password going there.
    if (!clipboard.supportsSelection()) GTEST_SKIP() << "no PRIMARY selection on this platform";
    QString shown;
    dialogs.Then<TPasswordGeneratorForm>([&](TPasswordGeneratorForm& form) {
        // The form must be the active window for the focus and Ctrl+A below to work.
        QApplication::setActiveWindow(&form);
        shown = form.ed_Result->text();
        form.ed_Result->setFocus();
        // Ctrl+A selects the whole password. On X11, selecting text usually puts it into PRIMARY,
        // and the test checks that this password does not end up there.
        QTest::keyClick(form.ed_Result, Qt::Key_A, Qt::ControlModifier);
        EXPECT_EQ(form.ed_Result->selectedText(), shown);
        EXPECT_NE(clipboard.text(QClipboard::Selection), shown);
        Button(form, QDialogButtonBox::Ok)->click();
    });
    Run(true);
    ASSERT_FALSE(shown.isEmpty());
    // The password is still absent from PRIMARY after the dialog has closed.
    EXPECT_NE(clipboard.text(QClipboard::Selection), shown);
}

}  // namespace
}  // namespace qv
