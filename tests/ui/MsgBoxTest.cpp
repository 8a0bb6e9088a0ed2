// The message box: the flags' button sets and the button descriptions without widgets; then real
// boxes on the offscreen platform, answered through the modal-dialog hook, and last in a real
// modal loop, answered from the keyboard.

#include <gtest/gtest.h>

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QCheckBox>
#include <QGuiApplication>
#include <QImage>
#include <QStyle>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextEdit>
#include <QWindow>
#include <QtTest/QTest>

#include <functional>
#include <string>
#include <vector>

#include "app/PwdMgrApp.h"
#include "base/Exception.h"
#include "base/ResStrings.h"
#include "tests/support/DialogScript.h"
#include "tests/support/TempFolder.h"
#include "ui/widgets/MBox.h"

namespace qv {
namespace {

using test::TKey;

using Args = std::vector<TMsgBoxArg>;

// --- without widgets

TEST(MsgBoxFlagsTest, StandardSetsDefaultsAndHelp) {
    // Case pairs a flags word with the eight values MsgBoxButtonArgs must return: four caption and
    // result pairs, where 0x40 on a result marks the default slot and empty pairs fill the unused
    // slots.
    struct Case {
        int flags;
        Args expected;
    };
    // Slot 0 carries the default mark unless the flags name another slot.
    const Case cases[] = {
        {mbOk, {"OK", 1 | 0x40, "", 0, "", 0, "", 0}},
        // The empty second slot ends the list before "Help": only the three-button sets show it.
        {mbOk | mbHelp, {"OK", 1 | 0x40, "", 0, "", 0, "Help", 15}},
        {mbOkCancel | mbDefButton2, {"OK", 1, "Cancel", 2 | 0x40, "", 0, "", 0}},
        {mbAbortRetryIgnore | mbDefButton3, {"Abort", 3, "Retry", 4, "Ignore", 5 | 0x40, "", 0}},
        {mbYesNoCancel | mbHelp, {"Yes", 6 | 0x40, "No", 7, "Cancel", 2, "Help", 15}},
        {mbYesNoCancel | mbHelp | mbDefButtonHelp, {"Yes", 6, "No", 7, "Cancel", 2, "Help", 15 | 0x40}},
        // Default number 3 names no slot although "Help" stands fourth.
        {mbYesNoCancel | mbHelp | 0x300, {"Yes", 6, "No", 7, "Cancel", 2, "Help", 15}},
        {mbYesNo | mbIconConfirm, {"Yes", 6 | 0x40, "No", 7, "", 0, "", 0}},
        {mbRetryCancel | mbIconWarning, {"Retry", 4 | 0x40, "Cancel", 2, "", 0, "", 0}},
        // Sets the table does not know fall back to "OK" instead of reading past it.
        {0xF, {"OK", 1 | 0x40, "", 0, "", 0, "", 0}},
    };
    // Each case compares the whole list at once, and streaming the flags in hex names the failing
    // case, so the unknown set shows as "flags f".
    for (const Case& c : cases) EXPECT_EQ(MsgBoxButtonArgs(c.flags), c.expected) << "flags " << std::hex << c.flags;
    // Worked example: mbOk | mbHelp yields "OK", 1 | 0x40, then an empty pair. Parsing stops at
    // that empty caption, so "Help" never becomes a button. "OK" keeps result 1 with the 0x40
    // removed, and it becomes the default through the true flag.
    const std::vector<TMsgButton> okHelp = ParseMsgButtons(MsgBoxButtonArgs(mbOk | mbHelp));
    EXPECT_EQ(okHelp, (std::vector<TMsgButton>{{"OK", 1, true}}));
}

// The default title follows the icon bits of the flags. The raw codes 0x50 and 0x80 must give the
// same titles as the named error and information flags, while 0 and 0x90 give an empty title.
TEST(MsgBoxFlagsTest, TitlesAndIconsByCode) {
    EXPECT_EQ(MsgBoxDefaultTitle(0), "");
    EXPECT_EQ(MsgBoxDefaultTitle(mbIconError), "Error");
    EXPECT_EQ(MsgBoxDefaultTitle(mbIconConfirm), "Confirm");
    EXPECT_EQ(MsgBoxDefaultTitle(mbIconWarning), "Warning");
    EXPECT_EQ(MsgBoxDefaultTitle(mbIconInformation), "Information");
    EXPECT_EQ(MsgBoxDefaultTitle(0x50), "Error");
    EXPECT_EQ(MsgBoxDefaultTitle(0x80), "Information");
    EXPECT_EQ(MsgBoxDefaultTitle(0x90), "");
    // MsgBoxIcon returns a variant whose std::monostate alternative means no icon. Flags without
    // icon bits and the code 0xF0 both land there.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(MsgBoxIcon(0)));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(MsgBoxIcon(0xF0)));
    // Variant equality compares both the alternative held and its value, so 0x70 must choose
    // exactly the icon that mbIconWarning chooses.
    EXPECT_EQ(MsgBoxIcon(0x70), MsgBoxIcon(mbIconWarning));
    EXPECT_NE(MsgBoxIcon(mbIconError), MsgBoxIcon(mbIconInformation));
}

// ParseMsgButtons reads alternating caption and result values. It turns a trailing 0x40 into the
// default flag and stops at the first empty caption.
TEST(MsgBoxFlagsTest, ButtonDescriptions) {
    // The last marked button is the default and every mark is dropped; the list ends at the
    // first empty caption.
    EXPECT_EQ(ParseMsgButtons({"A", 10 | 0x40, "B", 11, "C", 12 | 0x40, "", 0, "D", 13}),
              (std::vector<TMsgButton>{{"A", 10, false}, {"B", 11, false}, {"C", 12, true}}));
    // When no result carries the mark, the first button becomes the default.
    EXPECT_EQ(ParseMsgButtons({"A", 10, "B", 11}), (std::vector<TMsgButton>{{"A", 10, true}, {"B", 11, false}}));

    // Each case pairs an argument list with the exact text thrown. An odd or zero count of values
    // fails the count check. A value of the wrong kind is reported by its 1-based position:
    // captions must be strings and results integers, so {1, "OK"} fails at #1 and a string "2" in
    // a result slot fails at #4.
    const struct {
        Args args;
        std::string message;
    } errors[] = {
        {{}, "CustomMsgBox: Invalid number of buttons description parameters."},
        {{"OK"}, "CustomMsgBox: Invalid number of buttons description parameters."},
        {{"OK", 1, "Cancel"}, "CustomMsgBox: Invalid number of buttons description parameters."},
        {{1, "OK"}, "CustomMsgBox: Invalid button description parameter (#1)."},
        {{"OK", 1, "Cancel", "2"}, "CustomMsgBox: Invalid button description parameter (#4)."},
        // Values after the first empty caption are checked too.
        {{"OK", 1, "", 0, 5, 5}, "CustomMsgBox: Invalid button description parameter (#5)."},
    };
    // ADD_FAILURE records a case that throws nothing and lets the loop go on to the next case. An
    // exception of a type other than Exception leaves the loop and fails the whole test.
    for (const auto& e : errors) {
        try {
            ParseMsgButtons(e.args);
            ADD_FAILURE() << "no error for " << e.message;
        } catch (const Exception& error) {
            // Comparing the const char* from what() with a std::string goes through std::string's
            // operator==, so the texts are compared and not the pointers.
            EXPECT_EQ(error.what(), e.message);
        }
    }
}

// InitMsgBoxCaptions is called after the translations are set and again after they are cleared, so
// the captions and titles are read anew each time. The last call leaves English captions for the
// tests that follow.
TEST(MsgBoxFlagsTest, CaptionsFollowTranslations) {
    // Translations are looked up by resource key, here the Yes button caption and the Confirm
    // title.
    SetResourceTranslation("mbox.sBtnYes", "Ja");
    SetResourceTranslation("mbox.sTitConfirm", "Frage");
    InitMsgBoxCaptions();
    EXPECT_EQ(MsgBoxButtonArgs(mbYesNo)[0], TMsgBoxArg("Ja"));
    EXPECT_EQ(MsgBoxDefaultTitle(mbIconConfirm), "Frage");
    ClearResourceTranslations();
    InitMsgBoxCaptions();
    EXPECT_EQ(MsgBoxButtonArgs(mbYesNo)[0], TMsgBoxArg("Yes"));
}

// Each lone LF and each lone CR becomes CRLF, while an existing CRLF stays as it is. "\n\r" is two
// lone breaks and gives two pairs. In "\r\r\n" the first CR stands alone and the rest is already a
// pair.
TEST(MsgBoxFlagsTest, NormalizeLineBreaks) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"a\nb", "a\r\nb"},
        {"a\rb", "a\r\nb"},
        {"a\r\nb", "a\r\nb"},
        {"\n\r", "\r\n\r\n"},
        {"a\n\nb\r\r\n", "a\r\n\r\nb\r\n\r\n"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(NormalizeLineBreaks(text), expected);
}

// --- the box on the offscreen platform

class MsgBoxTest : public ::testing::Test {
protected:
    // OnHelp is a static hook shared by every box. Clearing it after each test stops a lambda that
    // captured a finished test's local from firing later.
    void TearDown() override { TMsgForm::OnHelp = nullptr; }

    // Opens boxes through open; act answers each one as the user would.
    int Answer(const std::function<int()>& open, const std::function<void(TMsgForm&)>& act) {
        // The script must exist before open runs, because the box is shown and answered inside
        // that call. Then queues this step for the next TMsgForm.
        test::TDialogScript dialogs;
        dialogs.Then<TMsgForm>([&](TMsgForm& form) {
            // An ASSERT in this void lambda returns only from the lambda and skips act. The box is
            // then left unanswered, which the tests count as 2.
            ASSERT_TRUE(form.isVisible());
            act(form);
        });
        // The value returned is the box's answer after the step has acted on it.
        return open();
    }

    // Buttons carry the object name "Btn" plus their zero-based slot, so index 1 is the second
    // button. findChild returns null when no button has that name.
    static QPushButton* Button(TMsgForm& form, int index) {
        return form.findChild<QPushButton*>(QStringLiteral("Btn%1").arg(index));
    }
    // Captions come in the order Buttons() returns them, converted to std::string.
    static std::vector<std::string> Captions(TMsgForm& form) {
        std::vector<std::string> captions;
        for (QPushButton* button : form.Buttons()) captions.push_back(button->text().toStdString());
        return captions;
    }
    // Unlike PressKeys in MsgBoxKeysTest, this sends a single event straight to one widget and
    // does not go through a running modal loop.
    static void PressKey(TMsgForm& form, int key) {
        // To the focused control, which passes keys it does not use on to the form.
        QWidget* target = form.focusWidget() != nullptr ? form.focusWidget() : &form;
        // Only the press is sent, with no release. sendEvent delivers it synchronously, so its
        // effect is visible when the call returns.
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(target, &press);
    }
};

TEST_F(MsgBoxTest, ButtonsAnswerTheirResultsAndEscOrCloseGiveTwo) {
    const auto yesNo = [] { return MsgBox("Delete it?", mbYesNo | mbIconConfirm); };
    // In the yes/no set slot 1 is "No", so clicking it answers idNo.
    EXPECT_EQ(Answer(yesNo, [](TMsgForm& form) { Button(form, 1)->click(); }), idNo);
    // Escape, closing the window and leaving the box alone all answer 2, whatever set is shown.
    EXPECT_EQ(Answer(yesNo, [](TMsgForm& form) { PressKey(form, Qt::Key_Escape); }), 2);
    EXPECT_EQ(Answer(yesNo, [](TMsgForm& form) { form.close(); }), 2);
    // A box nobody answers counts as closed.
    EXPECT_EQ(Answer(yesNo, [](TMsgForm&) {}), 2);
    // Inside this step the confirm icon supplies both the title and a real icon. Slot 0 holds the
    // default mark, no check-box caption leaves the box hidden, and Return answers the default,
    // idYes.
    EXPECT_EQ(Answer(yesNo,
                     [](TMsgForm& form) {
                         EXPECT_EQ(Captions(form), (std::vector<std::string>{"Yes", "No"}));
                         EXPECT_EQ(form.windowTitle(), "Confirm");
                         ASSERT_NE(form.MsgIcon(), nullptr);
                         EXPECT_GT(form.MsgIcon()->width(), 1);
                         EXPECT_TRUE(Button(form, 0)->isDefault());
                         EXPECT_TRUE(form.CheckBox()->isHidden());
                         PressKey(form, Qt::Key_Return);
                     }),
              idYes);

    // The default button named by the flags answers Enter.
    EXPECT_EQ(Answer([] { return MsgBox("Retry?", "Disk", "", mbAbortRetryIgnore | mbDefButton3); },
                     [](TMsgForm& form) {
                         // An explicit title replaces the default one, and with no icon bits in
                         // the flags the box has no icon label.
                         EXPECT_EQ(form.windowTitle(), "Disk");
                         EXPECT_EQ(form.MsgIcon(), nullptr);
                         EXPECT_FALSE(Button(form, 0)->isDefault());
                         // mbDefButton3 moves the default to slot 2, "Ignore", so Return answers
                         // idIgnore.
                         EXPECT_TRUE(Button(form, 2)->isDefault());
                         PressKey(form, Qt::Key_Return);
                     }),
              idIgnore);
}

TEST_F(MsgBoxTest, HelpOnlyWithThreeButtonSets) {
    int helpContext = 0;
    // The hook captures helpContext by reference. TearDown clears it before that local goes out of
    // scope.
    TMsgForm::OnHelp = [&](int context) { helpContext = context; };
    // The fifth argument, 77, is the help context. Clicking "Help" in slot 3 answers 15 and passes
    // 77 to the hook.
    EXPECT_EQ(Answer([] { return MsgBox("Save?", "", "", mbYesNoCancel | mbHelp, 77); },
                     [](TMsgForm& form) {
                         EXPECT_EQ(Captions(form), (std::vector<std::string>{"Yes", "No", "Cancel", "Help"}));
                         Button(form, 3)->click();
                     }),
              15);
    EXPECT_EQ(helpContext, 77);
    // With mbOk the Help pair follows an empty slot and is dropped. The step does nothing, so the
    // unanswered box gives 2.
    EXPECT_EQ(Answer([] { return MsgBox("Done.", "", "", mbOk | mbHelp, 77); },
                     [](TMsgForm& form) { EXPECT_EQ(Captions(form), (std::vector<std::string>{"OK"})); }),
              2);
}

TEST_F(MsgBoxTest, TickedCheckBoxAddsEightyHex) {
    // ask returns a factory, so each Answer call opens a fresh box with the extra flags. The last
    // MsgBox argument is the check box's caption.
    const auto ask = [](int flags) {
        return [flags] { return MsgBox("Overwrite?", "", "", mbYesNo | flags, 0, "Do not ask again"); };
    };
    EXPECT_EQ(Answer(ask(0),
                     [](TMsgForm& form) {
                         EXPECT_TRUE(form.CheckBox()->isVisible());
                         EXPECT_EQ(form.CheckBox()->text(), "Do not ask again");
                         EXPECT_FALSE(form.CheckBox()->isChecked());
                         form.CheckBox()->setChecked(true);
                         Button(form, 0)->click();
                     }),
              idYes + 0x80);
    // mbCheckBoxChecked opens the box already ticked. Escape gives 2, and the tick adds 0x80, for
    // 0x82 in all.
    EXPECT_EQ(Answer(ask(mbCheckBoxChecked), [](TMsgForm& form) { PressKey(form, Qt::Key_Escape); }), 2 + 0x80);
    // Unticking the box before clicking "No" leaves plain idNo, with no 0x80 added.
    EXPECT_EQ(Answer(ask(mbCheckBoxChecked),
                     [](TMsgForm& form) {
                         form.CheckBox()->setChecked(false);
                         Button(form, 1)->click();
                     }),
              idNo);
    // Without a caption there is no check box, and a ticked hidden one adds nothing.
    EXPECT_EQ(Answer([] { return MsgBox("Go?", "", "", mbYesNo | mbCheckBoxChecked); },
                     [](TMsgForm& form) {
                         // With no caption the check box stays hidden even though the flags tick
                         // it.
                         EXPECT_TRUE(form.CheckBox()->isHidden());
                         Button(form, 0)->click();
                     }),
              idYes);
}

TEST_F(MsgBoxTest, DetailsStandInAColumnAndShowOnDemand) {
    // Details text, the third argument, adds a "Details >" button after the set's buttons, here in
    // slot 2, and switches the buttons to a column.
    EXPECT_EQ(Answer([] { return MsgBox("Backup failed.", "", "line 1\nline 2", mbOkCancel | mbIconError); },
                     [](TMsgForm& form) {
                         EXPECT_EQ(Captions(form), (std::vector<std::string>{"OK", "Cancel", "Details >"}));
                         QPushButton* details = Button(form, 2);
                         // A column at the right: one left edge, rising tops, right of the text.
                         EXPECT_EQ(Button(form, 0)->x(), details->x());
                         EXPECT_LT(Button(form, 0)->y(), Button(form, 1)->y());
                         EXPECT_LT(Button(form, 1)->y(), details->y());
                         // QRect::right() is the last pixel column of the text, so a button
                         // starting on that column still passes.
                         EXPECT_GE(details->x(), form.MsgText()->geometry().right());
                         EXPECT_TRUE(form.DetailsText()->isHidden());

                         const int height = form.height();
                         // Clicking "Details >" must show the details in place without closing the
                         // box.
                         details->click();
                         EXPECT_TRUE(form.DetailsText()->isVisible());
                         // Once the details show, the button is expected to be disabled, so the
                         // form can grow only once.
                         EXPECT_FALSE(details->isEnabled());
                         // The form grows by the details height plus a 10-pixel gap scaled in
                         // thousandths. Worked example: at ScaleFactor 1500 with details 100 high,
                         // the gap is 10 * 1500 / 1000 = 15, so the form grows by 115.
                         EXPECT_EQ(form.height(), height + form.DetailsText()->height() + 10 * form.ScaleFactor() / 1000);
                         EXPECT_GE(form.DetailsText()->y(), details->geometry().bottom());
                         // The text is compared as given, with LF breaks, because toPlainText
                         // joins lines with LF.
                         EXPECT_EQ(form.DetailsText()->toPlainText(), "line 1\nline 2");
                         Button(form, 1)->click();
                     }),
              idCancel);

    // Shown at once: no "Details >" button, still a column.
    EXPECT_EQ(Answer([] { return MsgBox("Backup failed.", "", "why", mbOkCancel | mbShowDetails); },
                     [](TMsgForm& form) {
                         // mbShowDetails shows the details from the start, so there is no "Details
                         // >" button. The buttons still form a column because details are present.
                         EXPECT_EQ(Captions(form), (std::vector<std::string>{"OK", "Cancel"}));
                         EXPECT_TRUE(form.DetailsText()->isVisible());
                         EXPECT_EQ(Button(form, 0)->x(), Button(form, 1)->x());
                         Button(form, 0)->click();
                     }),
              idOk);

    // Without details the row layout: one top, left to right.
    Answer([] { return MsgBox("Save?", mbYesNoCancel); },
           [](TMsgForm& form) {
               // Without details the buttons share one top, run left to right and sit below the
               // text.
               EXPECT_EQ(Button(form, 0)->y(), Button(form, 2)->y());
               EXPECT_LT(Button(form, 0)->x(), Button(form, 1)->x());
               EXPECT_GE(Button(form, 0)->y(), form.MsgText()->geometry().bottom());
           });
}

TEST_F(MsgBoxTest, LongTextsWrapAndScroll) {
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    std::string words;
    while (words.size() < 5000) words += "password ";
    // resize trims the repeated words to exactly 5000 characters and cuts the last word short.
    words.resize(5000);
    Answer([&] { return MsgBox(words, mbOk); },
           [&](TMsgForm& form) {
               QTextEdit& text = *form.MsgText();
               const int bar = text.verticalScrollBar()->sizeHint().width();
               // Worked example of the width bound: on an 800-pixel screen with ScaleFactor 1000
               // and a 16-pixel bar, the limit is 533 + 12 + 16 = 561, while the width must still
               // exceed 400.
               EXPECT_LE(text.width(), screen.width() * 2 / 3 + 12 * form.ScaleFactor() / 1000 + bar);
               EXPECT_GT(text.width(), screen.width() / 2);
               EXPECT_EQ(text.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
               EXPECT_EQ(text.horizontalScrollBar()->maximum(), 0);
               // Wrapped into many lines; taller than two thirds of the screen, it scrolls.
               const double height = text.document()->documentLayout()->documentSize().height();
               // A floor of 20 line heights shows the text was wrapped and not laid out as one
               // long line.
               EXPECT_GT(height, 20 * text.fontMetrics().height());
               // The vertical bar must be always on exactly when the wrapped text is taller than
               // two thirds of the screen, for example more than 533 of 800 pixels, and always off
               // otherwise.
               const bool tall = height > screen.height() * 2 / 3;
               EXPECT_EQ(text.verticalScrollBarPolicy(), tall ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
               EXPECT_EQ(text.verticalScrollBar()->maximum() > 0, tall);
               EXPECT_LE(form.width(), screen.width());
           });

    std::string tall;
    // 400 short lines are far taller than any screen allowance, so this box must scroll.
    for (int i = 0; i < 400; ++i) tall += "line\n";
    Answer([&] { return MsgBox(tall, mbOk); },
           [&](TMsgForm& form) {
               QTextEdit& text = *form.MsgText();
               EXPECT_EQ(text.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
               EXPECT_EQ(text.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
               // The visible part of the text is capped at two thirds of the screen height.
               EXPECT_LE(text.viewport()->height(), screen.height() * 2 / 3);
               EXPECT_GT(text.verticalScrollBar()->maximum(), 0);
           });

    // A word longer than the line scrolls sideways.
    const std::string word(3000, 'x');
    // 3000 letters with no space cannot wrap, so the horizontal bar turns on.
    Answer([&] { return MsgBox(word, mbOk); },
           [&](TMsgForm& form) {
               QTextEdit& text = *form.MsgText();
               EXPECT_EQ(text.horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
               EXPECT_GT(text.horizontalScrollBar()->maximum(), 0);
           });
}

TEST_F(MsgBoxTest, LoneLineFeedsAndCarriageReturnsBreakLines) {
    // LF, CR and CRLF each break exactly once, so the text must come out as four blocks with no
    // empty block.
    Answer([] { return MsgBox("one\ntwo\rthree\r\nfour", mbOk); },
           [](TMsgForm& form) {
               EXPECT_EQ(form.MsgText()->document()->blockCount(), 4);
               EXPECT_EQ(form.MsgText()->toPlainText(), "one\ntwo\nthree\nfour");
           });
}

TEST_F(MsgBoxTest, BadButtonDescriptionsRaiseBeforeAnyBoxShows) {
    // Without steps the script only records the dialogs it meets. Both calls throw while reading
    // their descriptions, so Met stays empty and no box was built.
    test::TDialogScript dialogs;
    // An odd count of values is rejected, and the string "1" in the next call sits in a result
    // slot.
    EXPECT_THROW(MsgBoxEx("x", "", "", {"OK", 1, "Cancel"}, 0), Exception);
    EXPECT_THROW(CustomMsgBox("x", "", "", "", {}, {"OK", "1"}, 0, 0), Exception);
    EXPECT_TRUE(dialogs.Met.empty());
}

TEST_F(MsgBoxTest, IconsFromThePlatformOrAnImage) {
    test::TempFolder folder("qvmbox");
    // A 20 by 10 red PNG is saved in a temporary folder and passed to CustomMsgBox as the icon
    // file.
    QImage image(20, 10, QImage::Format_ARGB32);
    image.fill(Qt::red);
    const std::string file = folder.File("icon.png");
    ASSERT_TRUE(image.save(QString::fromStdString(file)));
    Answer([&] { return CustomMsgBox("Text", "", "", "", file, {"OK", 1}, 0, 0); },
           [](TMsgForm& form) {
               ASSERT_NE(form.MsgIcon(), nullptr);
               // Stretched with the box's scale.
               EXPECT_EQ(form.MsgIcon()->width(), 20 * form.ScaleFactor() / 1000);
               EXPECT_EQ(form.MsgIcon()->height(), 10 * form.ScaleFactor() / 1000);
               // The icon stands to the left of the text.
               EXPECT_GE(form.MsgText()->x(), form.MsgIcon()->geometry().right());
           });
    // An integer from QStyle's standard pixmap enum chooses a platform icon instead. It shows at
    // the style's message-box icon size and is not scaled like the image.
    Answer([&] { return CustomMsgBox("Text", "", "", "", static_cast<int>(QStyle::SP_MessageBoxWarning), {"OK", 1}, 0, 0); },
           [](TMsgForm& form) {
               ASSERT_NE(form.MsgIcon(), nullptr);
               EXPECT_EQ(form.MsgIcon()->width(), form.style()->pixelMetric(QStyle::PM_MessageBoxIconSize));
           });
}

TEST_F(MsgBoxTest, CustomButtonsAndTheControllersBox) {
    // Custom descriptions with flags 0x30 take the "Warning" title. The mark on 11 makes "Make
    // copy" the default, so the keypad Enter answers 11.
    EXPECT_EQ(Answer([] { return MsgBoxEx("Restore?", "", "", {"Overwrite", 10, "Make copy", 11 | 0x40}, 0x30); },
                     [](TMsgForm& form) {
                         EXPECT_EQ(form.windowTitle(), "Warning");
                         EXPECT_TRUE(Button(form, 1)->isDefault());
                         PressKey(form, Qt::Key_Enter);
                     }),
              11);

    // The controller counts buttons from 1 and takes 0 for a box closed without one, even when
    // the second button is its "Cancel".
    const auto app = [] { return AppMessageBox("", "Save?", "Yes", "No", "Cancel", mbIconConfirm | mbDefButton2); };
    // mbDefButton2 makes "No", slot 1, the default, and clicking it answers 2.
    EXPECT_EQ(Answer(app,
                     [](TMsgForm& form) {
                         EXPECT_EQ(form.windowTitle(), "Confirm");
                         EXPECT_EQ(Captions(form), (std::vector<std::string>{"Yes", "No", "Cancel"}));
                         EXPECT_TRUE(Button(form, 1)->isDefault());
                         Button(form, 1)->click();
                     }),
              2);
    EXPECT_EQ(Answer(app, [](TMsgForm& form) { Button(form, 2)->click(); }), 3);
    // Escape answers 0 here, not the 2 a plain MsgBox gives.
    EXPECT_EQ(Answer(app, [](TMsgForm& form) { PressKey(form, Qt::Key_Escape); }), 0);
    // Empty captions leave out their buttons, and a non-empty title replaces the default one.
    EXPECT_EQ(Answer([] { return AppMessageBox("Note", "Done.", "OK", "", "", 0); },
                     [](TMsgForm& form) {
                         EXPECT_EQ(form.windowTitle(), "Note");
                         EXPECT_EQ(Captions(form), (std::vector<std::string>{"OK"}));
                         Button(form, 0)->click();
                     }),
              1);
}

// --- the box in a real modal loop, answered from the keyboard

class MsgBoxKeysTest : public ::testing::Test {
protected:
    // Opens a box through open, which runs its modal loop; once the loop runs, act gets the box,
    // active as the user meets it.
    static int InModalLoop(const std::function<int()>& open, const std::function<void(TMsgForm&)>& act) {
        // kModalLoop makes the step wait for the box's own modal loop, so the keys travel the real
        // focus chain and act must end the box itself.
        test::TDialogScript dialogs(test::TDialogScript::kModalLoop);
        dialogs.Then<TMsgForm>(act);
        return open();
    }

    // PressKeys presses the listed keys on the form one after another.
    static void Press(TMsgForm& form, const std::vector<TKey>& keys) { test::PressKeys(form, keys); }

    // This overload takes only keys and wraps them in a step for InModalLoop.
    static int Answer(const std::function<int()>& open, const std::vector<TKey>& keys) {
        return InModalLoop(open, [&](TMsgForm& form) { Press(form, keys); });
    }
};

// Enter and Space press the focused button; the default button only holds the focus first. Esc
// and the window's close button answer 2 whatever the set.
TEST_F(MsgBoxKeysTest, EnterAndSpacePressTheFocusedButtonOfEverySet) {
    // The set number is used directly as the flags value, so the rows must follow the set codes:
    // OK; OK/Cancel; Abort/Retry/Ignore; Yes/No/Cancel; Yes/No; Retry/Cancel.
    const std::vector<std::vector<int>> results = {{1}, {1, 2}, {3, 4, 5}, {6, 7, 2}, {6, 7}, {4, 2}};
    for (int set = 0; set < static_cast<int>(results.size()); ++set) {
        const int count = static_cast<int>(results[set].size());
        // The default slot is written into the flags from bit 8 upward. At most three slots are
        // tried, and Help is never one of them.
        for (int defaultSlot = 0; defaultSlot < std::min(count, 3); ++defaultSlot) {
            // Worked example: set 3 with default slot 1 gives 3 | 0x100 | mbIconConfirm.
            const int flags = set | (defaultSlot << 8) | mbIconConfirm;
            const auto open = [flags] { return MsgBox("Delete it?", flags); };
            for (int target = 0; target < count; ++target) {
                // Focus starts on the default, and Tab cycles among the buttons, wrapping at the
                // end. For three buttons, default 2 and target 0, (0 - 2 + 3) % 3 = 1 Tab reaches
                // the target.
                std::vector<TKey> keys((target - defaultSlot + count) % count, TKey{Qt::Key_Tab});
                // Each of the three keys is tried on the same route, each time in a fresh box.
                for (const int press : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Space}) {
                    std::vector<TKey> typed = keys;
                    typed.push_back({press});
                    EXPECT_EQ(Answer(open, typed), results[set][target])
                        << "set " << set << ", default " << defaultSlot << ", " << keys.size() << " x Tab, key "
                        << std::hex << press;
                }
                // Backwards round to the same button.
                std::vector<TKey> back((defaultSlot - target + count) % count, TKey{Qt::Key_Backtab, Qt::ShiftModifier});
                // Backwards from default 2 to target 0 among three buttons takes (2 - 0 + 3) % 3 =
                // 2 presses of Shift+Tab.
                back.push_back({Qt::Key_Return});
                EXPECT_EQ(Answer(open, back), results[set][target])
                    << "set " << set << ", default " << defaultSlot << ", " << back.size() - 1 << " x Shift+Tab";
            }
            // Tab first moves the focus off the default, showing that Escape answers 2 wherever
            // the focus sits.
            EXPECT_EQ(Answer(open, {{Qt::Key_Tab}, {Qt::Key_Escape}}), 2) << "set " << set;
            // Closing the window ends the modal loop with 2 as well.
            EXPECT_EQ(InModalLoop(open, [](TMsgForm& form) { form.close(); }), 2) << "set " << set;
        }
    }
}

TEST_F(MsgBoxKeysTest, FocusedCustomButtonsAndDetails) {
    // The restore question: "Make copy" is the default, Shift+Tab and Enter overwrite.
    const auto restore = [] { return MsgBoxEx("Restore?", "", "", {"Overwrite", 10, "Make copy", 11 | 0x40}, 0x30); };
    // Return with the focus still on "Make copy" answers its 11.
    EXPECT_EQ(Answer(restore, {{Qt::Key_Return}}), 11);
    // One Shift+Tab from slot 1 reaches "Overwrite" in slot 0.
    EXPECT_EQ(Answer(restore, {{Qt::Key_Backtab, Qt::ShiftModifier}, {Qt::Key_Return}}), 10);
    // The controller's box numbers its buttons from 1.
    EXPECT_EQ(Answer([] { return AppMessageBox("", "Save?", "Yes", "No", "Cancel", mbIconConfirm); },
                     {{Qt::Key_Tab}, {Qt::Key_Return}}),
              2);

    // Enter on "Details >" shows the details and leaves the box open; the check box passes Enter
    // to the default button.
    EXPECT_EQ(InModalLoop([] { return MsgBox("Backup failed.", "", "why", mbYesNo, 0, "Again"); },
                          [](TMsgForm& form) {
                              // Two Tabs from the default "Yes" reach "Details >" in slot 2, and
                              // Return on it shows the details.
                              Press(form, {{Qt::Key_Tab}, {Qt::Key_Tab}, {Qt::Key_Return}});
                              EXPECT_TRUE(form.isVisible());
                              EXPECT_TRUE(form.DetailsText()->isVisible());
                              // Buttons().back() is the "Details >" button, which is disabled once
                              // the details show.
                              EXPECT_FALSE(form.Buttons().back()->isEnabled());
                              QWidget* focused = QApplication::focusWidget();
                              // Tab is pressed until the check box holds the focus. The assert
                              // returns from the lambda if the focus stops moving, instead of
                              // looping forever.
                              while (focused != form.CheckBox()) {
                                  Press(form, {{Qt::Key_Tab}});
                                  ASSERT_NE(QApplication::focusWidget(), focused) << "Tab is stuck";
                                  focused = QApplication::focusWidget();
                              }
                              // Space ticks the check box, and Return reaches the default "Yes",
                              // so the answer is idYes plus 0x80.
                              Press(form, {{Qt::Key_Space}, {Qt::Key_Return}});
                          }),
              idYes + 0x80);
}

// Texts of the box may come from outside (a cloud service's error description): they show as
// written, never as markup or accelerators.
TEST_F(MsgBoxKeysTest, TextsShowAsWritten) {
    // Every text argument looks like markup or contains "&": message, title, details and check-box
    // caption.
    InModalLoop([] { return MsgBox("<b>x</b> &amp; y", "Sync [*] <i>z</i>", "<p>why</p>", mbOk, 0, "R&D <u>only</u>"); },
                [](TMsgForm& form) {
                    EXPECT_EQ(form.MsgText()->toPlainText(), "<b>x</b> &amp; y");
                    EXPECT_EQ(form.DetailsText()->toPlainText(), "<p>why</p>");
                    ASSERT_NE(form.windowHandle(), nullptr);
                    // QWidget treats "[*]" as the modified-state placeholder and drops it from the
                    // native title, so reading the window handle's title checks what the platform
                    // gets.
                    EXPECT_EQ(form.windowHandle()->title().toStdString(), "Sync [*] <i>z</i>");
                    // Shown with its "&", and Alt+D does not reach it.
                    EXPECT_TRUE(QKeySequence::mnemonic(form.CheckBox()->text()).isEmpty());
                    Press(form, {{Qt::Key_D, Qt::AltModifier}});
                    EXPECT_NE(QApplication::focusWidget(), form.CheckBox());
                    // Escape ends the modal loop so that the InModalLoop call returns.
                    Press(form, {{Qt::Key_Escape}});
                });
}

}  // namespace
}  // namespace qv
