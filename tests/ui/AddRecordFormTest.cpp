// The record dialog, driven as the user drives it through the record list's edit command: the
// pages and the control of each field type, revealing a password through the editor's rights,
// the URL button's rules, values that come back exactly as they went in, the password generator,
// and a record made in the dialog that survives a save and a reopen.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCalendarWidget>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDate>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabBar>
#include <QTabWidget>
#include <QTest>
#include <QToolButton>
#include <QWindow>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/DataView.h"
#include "app/PwdGenUI.h"
#include "app/RecordEditor.h"
#include "base/Locale.h"
#include "tests/support/DialogScript.h"
#include "tests/support/RecordValues.h"
#include "tests/support/ScriptedBinder.h"
#include "tests/ui/FrameFixture.h"
#include "ui/dialogs/AddRecordForm.h"
#include "ui/widgets/EditButton.h"
#include "ui/widgets/ImageSelect.h"
#include "ui/mainwindow/RecordsFrame.h"
#include "ui/platform/Scaler.h"

namespace qv {
namespace {

using test::AddFolder;
using test::AddRecord;
using test::FindRecord;
using test::ShownToolTip;
using test::TextOf;

// Walks the folder's items in order and returns the first one that is not a folder. With no record
// it logs a non-fatal failure and returns nullptr, so the calling test keeps running and fails at
// its next use of the result.
TPwdPassword* FirstRecord(TPwdFolder& folder) {
    for (TPwdItem* item : folder.GetItems())
        if (!item->IsFolder()) return static_cast<TPwdPassword*>(item);
    ADD_FAILURE() << "no record";
    return nullptr;
}

// Finds the dialog's OK button through the shared test helper, so the tests press OK the way a
// user does instead of calling accept().
QPushButton* OkButton(QDialog& dialog) {
    return test::Button(dialog, QDialogButtonBox::Ok);
}

/// The value control of the layout field name.
template <class T = QWidget>
T* Ctl(TAddRecordForm& form, const char* name) {
    // Record dialog controls are named "ed_" plus the layout field's name, so "Password" is found
    // as "ed_Password". The cast returns nullptr when the control is of another class, and the
    // check is non-fatal, so a wrong T is reported and nullptr is returned.
    auto* control = qobject_cast<T*>(FindControl(form, QStringLiteral("ed_") + QString::fromUtf8(name)));
    EXPECT_NE(control, nullptr) << name;
    return control;
}

QCheckBox* ShowBox(TAddRecordForm& form, const char* name) {
    // The Show check box is not a child of the password edit: it sits beside the TEditButton under
    // the same parent and is found there by its object name "Show".
    return Ctl<TEditButton>(form, name)->parentWidget()->findChild<QCheckBox*>(QStringLiteral("Show"));
}

// Each test builds its own database, opens the records frame on a folder and plays the record
// dialog through the frame's edit command, as the user's edit command does.
class AddRecordFormTest : public test::FrameFixture {
protected:
    ~AddRecordFormTest() override {
        // Runs in the destructor body, before the frame member and the FrameFixture base are
        // destroyed, so the frame is cleared while the fixture's open databases still exist.
        frame.ClearFolder();
    }

    /// "Home": the default layout with five more fields in its second section, a folder "Web"
    /// with the record "Bank", and a folder "Keys" whose own layout puts the title on its second
    /// page.
    void MakeDatabase() {
        // Make creates the file and runs the lambda on the fresh base before the test opens it; db
        // then points at that base for the rest of the test.
        db = &Make("vqbase1.dat", "Home", [](TPwdBase& base) {
            TPwdFieldsList& fields = *base.GetFields();
            // Every extra field goes into section 1, the second page, at the given position after
            // the default fields.
            const auto add = [&](const char* name, int type, int subType, int position) {
                return test::AddSectionField(fields, name, type, subType, 1, position);
            };
            add("Count", ftInteger, fstRegular, 10);
            add("Rate", ftFloat, fstRegular, 11);
            add("Active", ftBoolean, fstRegular, 12);
            // The list values are separated by CRLF, which gives the three items that the case
            // table later expects in a non-editable combo box.
            add("Level", ftText, fstList, 13)->SetListValues("Gold\r\nSilver\r\nBronze");
            add("Since", ftDateTime, fstRegular, 14);
            TPwdFolder* webFolder = AddFolder(base, "Web");
            // "Active" is stored as "+", which the dialog shows as a checked box. The CRLF line
            // ends of the description come back as plain "\n" in the multi-line box.
            AddRecord(*webFolder, {{"Title", "Bank"},
                             {"User name", "alice"},
                             {"URL", "https://bank.example"},
                             {"Password", "s3cret"},
                             {"Description", "line one\r\nline two\r\n"},
                             {"Count", "7"},
                             {"Rate", "1.5"},
                             {"Active", "+"},
                             {"Level", "Silver"}});
            // "Keys" gets its own layout: the default sections, with PIN on the first page and
            // Card on the second. The second test expects Card to carry the icon picker there, the
            // way a title does.
            TPwdFolder* keys = AddFolder(base, "Keys");
            keys->ResetFields(0);
            TPwdFieldsList& own = *keys->OwnFields();
            // Clear followed by SetDefaultSections keeps two named sections. "Plain" below uses
            // ClearAll and adds no sections, so its record dialog has one untitled page.
            own.Clear();
            own.SetDefaultSections();
            own.AddField("PIN", ftText, fstPassword)->SetSection(0);
            own.AddField("Card", ftText, fstRegular)->SetSection(1);
            AddRecord(*keys, {{"Card", "Visa"}, {"PIN", "1234"}});
            TPwdFolder* plain = AddFolder(base, "Plain");
            plain->ResetFields(0);
            TPwdFieldsList& flat = *plain->OwnFields();
            flat.ClearAll();
            flat.AddField("Name", ftText, fstRegular);
            flat.AddField("Note", ftText, fstMultiline);
            AddRecord(*plain, {{"Name", "one"}});
        });
        // The base is opened before anything is looked up; web and bank point into the opened base
        // and are what most tests edit.
        Open(*db);
        web = Child(*db, "Web");
        bank = FindRecord(*web, "Bank");
    }

    /// A second database "Lab" with the folder "Lab", whose own layout fill builds, holding one
    /// record with values.
    TPwdFolder* MakeLab(const std::function<void(TPwdFieldsList&)>& fill,
                        std::initializer_list<std::pair<const char*, const char*>> values) {
        // A second file under another name. db is replaced, so later checks such as the picker's
        // database refer to "Lab".
        db = &Make("vqbase2.dat", "Lab", [&](TPwdBase& base) {
            TPwdFolder* lab = AddFolder(base, "Lab");
            lab->ResetFields(0);
            TPwdFieldsList& own = *lab->OwnFields();
            own.ClearAll();
            // fill runs on an emptied layout (ClearAll), so the Lab folder has only the fields
            // fill adds, in the sections fill gives them.
            fill(own);
            AddRecord(*lab, values);
        });
        Open(*db);
        return Child(*db, "Lab");
    }

    /// Runs the record list's edit command (edit: the record, else a new one in folder) with
    /// script playing the dialog.
    void Edit(TPwdFolder& folder, TPwdPassword* record, const std::function<void(TAddRecordForm&)>& script) {
        // The folder is selected and handed to the frame first, and the record focused in the
        // view, because EditRecord acts on the frame's current folder and focused item.
        app->SelectItem(&folder);
        frame.SetFolder(&folder, &View());
        if (record != nullptr) View().SetFocusedItem(record);
        // The script has to exist before EditRecord runs, since the dialog is modal and is played
        // by the script while EditRecord is still running. It plays exactly one TAddRecordForm.
        test::TDialogScript dialogs;
        dialogs.Then<TAddRecordForm>(script);
        // 1 edits the focused record and 0 makes a new record in the folder.
        frame.EditRecord(record != nullptr ? 1 : 0);
    }

    TPwdBase* db = nullptr;
    TPwdFolder* web = nullptr;
    TPwdPassword* bank = nullptr;
    TfrmRecords frame;
};

// --- building

TEST_F(AddRecordFormTest, PagesFollowTheSectionsAndEachFieldGetsTheControlOfItsType) {
    MakeDatabase();
    Edit(*web, bank, [&](TAddRecordForm& form) {
        QTabWidget& pages = *form.Page();
        EXPECT_TRUE(pages.tabBar()->isVisible());
        // The default layout's two sections become two pages titled after them; the tab bar shows
        // because there is more than one page.
        ASSERT_EQ(pages.count(), 2);
        EXPECT_EQ(pages.tabText(0), QStringLiteral("General"));
        EXPECT_EQ(pages.tabText(1), QStringLiteral("Advanced"));
        EXPECT_EQ(form.windowTitle(), QStringLiteral("Record properties"));

        // Each case gives the control class expected for a field, its page, whether a line edit is
        // read-only, and its shown text. A null Text skips the text check, for stamps and dates
        // whose value varies.
        struct TCase {
            const char* Field;
            const char* Class;
            int Page;
            bool ReadOnly;
            const char* Text;
        };
        const TCase cases[] = {
            {"Title", "QLineEdit", 0, false, "Bank"},
            {"User name", "QLineEdit", 0, false, "alice"},
            {"URL", "qv::TEditButton", 0, false, "https://bank.example"},
            {"Password", "qv::TEditButton", 0, false, "******"},
            {"Created", "QLineEdit", 1, true, nullptr},
            {"Modified", "QLineEdit", 1, true, nullptr},
            {"Modified by", "QLineEdit", 1, true, nullptr},
            {"Expire on", "qv::TDateEditEx", 1, false, ""},
            {"Description", "QPlainTextEdit", 1, false, "line one\nline two\n"},
            {"Count", "QSpinBox", 1, false, "7"},
            {"Rate", "QLineEdit", 1, false, "1.5"},
            {"Active", "QCheckBox", 1, false, "1"},
            {"Level", "QComboBox", 1, false, "Silver"},
            {"Since", "qv::TDateEditEx", 1, false, nullptr},
        };
        const TRecordEditor& editor = form.RecordEditor();
        // The control table has one entry per layout field, so a field index also indexes the
        // table and Control().
        ASSERT_EQ(static_cast<int>(form.ControlTable().size()), editor.Fields().Count());
        for (const TCase& c : cases) {
            SCOPED_TRACE(c.Field);
            int index = -1;
            // The field is looked up by name across the whole layout; with duplicate names the
            // last match would win.
            for (int i = 0; i < editor.Fields().Count(); ++i)
                if (editor.Field(i).Field->Name() == c.Field) index = i;
            ASSERT_GE(index, 0);
            QWidget* control = form.Control(index);
            ASSERT_NE(control, nullptr);
            EXPECT_STREQ(control->metaObject()->className(), c.Class);
            EXPECT_EQ(form.ControlTable()[static_cast<std::size_t>(index)].Page, c.Page);
            // Each field remembers the index of its control, and the test expects that to be the
            // field's own index.
            EXPECT_EQ(editor.Field(index).ControlIndex(), index);
            EXPECT_TRUE(pages.widget(c.Page)->isAncestorOf(control));
            if (auto* edit = qobject_cast<QLineEdit*>(control)) {
                EXPECT_EQ(edit->isReadOnly(), c.ReadOnly);
                if (c.Text != nullptr) {
                    EXPECT_EQ(edit->text().toStdString(), c.Text);
                }
            } else if (c.Text != nullptr) {
                if (auto* memo = qobject_cast<QPlainTextEdit*>(control)) {
                    EXPECT_EQ(memo->toPlainText().toStdString(), c.Text);
                }
                if (auto* spin = qobject_cast<QSpinBox*>(control)) {
                    EXPECT_EQ(spin->text().toStdString(), c.Text);
                }
                if (auto* check = qobject_cast<QCheckBox*>(control)) {
                    EXPECT_TRUE(check->isChecked());
                }
                if (auto* combo = qobject_cast<QComboBox*>(control)) {
                    EXPECT_EQ(combo->currentText().toStdString(), c.Text);
                    EXPECT_EQ(combo->count(), 3);
                    EXPECT_FALSE(combo->isEditable());
                }
            }
        }
        // A password edit starts masked; its Show box names the field in quotes.
        EXPECT_EQ(Ctl<QLineEdit>(form, "Password")->echoMode(), QLineEdit::Password);
        EXPECT_EQ(ShowBox(form, "Password")->text(), QStringLiteral("Show 'Password'"));
        EXPECT_EQ(Ctl<TEditButton>(form, "Password")->Button()->toolTip(), QStringLiteral("Generate password"));
        EXPECT_EQ(Ctl<QCheckBox>(form, "Active")->text(), QStringLiteral("Active"));
        // The title carries the icon picker and is where typing starts.
        ASSERT_NE(form.IconPicker(), nullptr);
        EXPECT_EQ(form.IconPicker()->parentWidget(), Ctl(form, "Title")->parentWidget());
        EXPECT_EQ(form.IconPicker()->Database(), db);
        // Typing starts in the title field, the one that also holds the icon picker.
        EXPECT_EQ(form.focusWidget(), Ctl(form, "Title"));
        // The dialog is as tall as its tallest page needs.
        EXPECT_GE(form.height(), form.sizeHint().height());
        // Ctrl+Tab shows the next page with its first field focused.
        QApplication::setActiveWindow(&form);
        // Ctrl+Tab is sent to the focused field, not the tab bar, as a user's keystroke would
        // reach it.
        QTest::keyClick(form.focusWidget(), Qt::Key_Tab, Qt::ControlModifier);
        EXPECT_EQ(pages.currentIndex(), 1);
        EXPECT_EQ(form.focusWidget(), Ctl(form, "Created"));
        // OK with nothing touched must write nothing; the check after the dialog closes is that
        // the base is not marked modified.
        OkButton(form)->click();
    });
    // Left alone, nothing changed: no value, no stamp, no modified flag.
    EXPECT_FALSE(db->Modified());
}

TEST_F(AddRecordFormTest, ALayoutWithoutSectionsHasOnePageAndATitleOnTheSecondPageCarriesThePicker) {
    MakeDatabase();
    TPwdFolder* plain = Child(*db, "Plain");
    Edit(*plain, FirstRecord(*plain), [&](TAddRecordForm& form) {
        // A layout without sections gets one page; the tab bar is hidden and its tab has no text.
        EXPECT_EQ(form.Page()->count(), 1);
        EXPECT_FALSE(form.Page()->tabBar()->isVisible());
        EXPECT_EQ(form.Page()->tabText(0), QString());
        form.reject();
    });
    TPwdFolder* keys = Child(*db, "Keys");
    Edit(*keys, FirstRecord(*keys), [&](TAddRecordForm& form) {
        ASSERT_EQ(form.Page()->count(), 2);
        ASSERT_NE(form.IconPicker(), nullptr);
        EXPECT_TRUE(form.Page()->widget(1)->isAncestorOf(form.IconPicker()));
        EXPECT_EQ(form.IconPicker()->parentWidget(), Ctl(form, "Card")->parentWidget());
        // A failing check shows the page of its field: the title emptied on the second page.
        form.Page()->setCurrentIndex(0);
        Ctl<QLineEdit>(form, "Card")->clear();
        // Answers the one message box that the failed check shows; the test then expects the
        // dialog still open (result 0) with the failing field's page shown and focused.
        ui->Answers = {1};
        OkButton(form)->click();
        EXPECT_EQ(form.result(), 0);
        EXPECT_EQ(form.Page()->currentIndex(), 1);
        EXPECT_EQ(form.focusWidget(), Ctl(form, "Card"));
        form.reject();
    });
    // Exactly one message was shown over both dialogs, and its text names the empty field.
    ASSERT_EQ(ui->Shown.size(), 1u);
    EXPECT_EQ(ui->Shown[0].Text, "Please enter a value for \"Card\".");
}

// --- names from the file

TEST_F(AddRecordFormTest, NamesFromTheFileShowAsWrittenWithoutAcceleratorsOrMarkup) {
    // A shared file can name its sections and fields as it likes.
    TPwdFolder* lab = MakeLab(
        [](TPwdFieldsList& own) {
            // Section and field names carry "&" and HTML markup on purpose, to show they are taken
            // as text and not as accelerators or rich text.
            own.SetSectionName(0, "<b>Plans</b>");
            own.SetSectionName(1, "Q&A");
            test::AddSectionField(own, "Name", ftText, fstRegular, 0, 0);
            test::AddSectionField(own, "R&D", ftBoolean, fstRegular, 0, 1);
            test::AddSectionField(own, "<b>Big</b>", ftText, fstRegular, 0, 2);
            test::AddSectionField(own, "A&B", ftText, fstPassword, 0, 3);
            test::AddSectionField(own, "Site", ftText, fstUrl, 1, 4);
        },
        {{"Name", "one"}, {"A&B", "pw"}, {"Site", "<b>x</b>.example"}});
    Edit(*lab, FirstRecord(*lab), [&](TAddRecordForm& form) {
        QApplication::setActiveWindow(&form);
        auto* check = Ctl<QCheckBox>(form, "R&D");
        QCheckBox* show = ShowBox(form, "A&B");
        // "&&" is how Qt shows one "&" on a check box or a tab.
        EXPECT_EQ(check->text(), QStringLiteral("R&&D"));
        EXPECT_EQ(show->text(), QStringLiteral("Show 'A&&B'"));
        EXPECT_EQ(form.Page()->tabText(0), QStringLiteral("<b>Plans</b>"));
        EXPECT_EQ(form.Page()->tabText(1), QStringLiteral("Q&&A"));
        // The accelerators those names would give do nothing: a button that Alt+letter hits is
        // pressed at once (and clicked a moment later), a tab is shown at once.
        const std::pair<Qt::Key, QAbstractButton*> buttons[] = {{Qt::Key_D, check}, {Qt::Key_B, show}};
        // Alt+D would hit "R&D" and Alt+B would hit "A&B" if their "&" were read as accelerators;
        // isDown() is checked straight after the key, when such a button would still be pressed.
        for (const auto& [key, button] : buttons) {
            QTest::keyClick(&form, key, Qt::AltModifier);
            EXPECT_FALSE(button->isDown()) << button->text().toStdString();
        }
        // Alt+A would select the "Q&A" tab; staying on page 0 shows that it did not.
        QTest::keyClick(&form, Qt::Key_A, Qt::AltModifier);
        EXPECT_EQ(form.Page()->currentIndex(), 0);

        // Labels are named "tx_" plus the field name, markup included.
        auto* label = qobject_cast<QLabel*>(FindControl(form, QStringLiteral("tx_<b>Big</b>")));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->text(), QStringLiteral("<b>Big</b>:"));
        // Plain text format makes the label show the tags literally and not render "Big" in bold.
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_EQ(ShownToolTip(Ctl<TEditButton>(form, "Site")->Button()->toolTip()),
                  QStringLiteral("Open <b>x</b>.example"));
        form.reject();
    });
}

// --- size

/// Whether the user sees all of control, not scrolled away or cut by the dialog's edge.
bool InSight(QWidget& control) {
    // True only when the control is visible, no part of it is clipped (its visible region is its
    // whole rect), and its rect in window coordinates lies inside the window, so a field scrolled
    // away or cut at the dialog's edge counts as out of sight.
    return control.isVisible() && control.visibleRegion().boundingRect() == control.rect() &&
           control.window()->rect().contains(QRect(control.mapTo(control.window(), QPoint(0, 0)), control.size()));
}

TEST_F(AddRecordFormTest, SixtyFiveFieldsScrollInADialogThatFitsTheScreen) {
    // 64 numbers, then the title, on one page.
    TPwdFolder* lab = MakeLab(
        [](TPwdFieldsList& own) {
            // ClearAll left no sections, so all 65 fields share one page; 64 integer fields come
            // before the name field that acts as title.
            for (int i = 1; i <= 64; ++i) own.AddField("Field " + std::to_string(i), ftInteger, fstRegular);
            own.AddField("Name", ftText, fstRegular);
        },
        {{"Name", "one"}});
    Edit(*lab, FirstRecord(*lab), [&](TAddRecordForm& form) {
        QApplication::setActiveWindow(&form);
        const QRect area = form.screen()->availableGeometry();
        QWidget* first = Ctl(form, "Field 1");
        QWidget* title = Ctl(form, "Name");
        // The fields need more room than the screen has.
        ASSERT_GT(title->mapTo(&form, QPoint(0, title->height())).y() - first->mapTo(&form, QPoint(0, 0)).y(),
                  area.height());
        // Title bar and buttons are on the screen, and typing starts in the title, in sight.
        EXPECT_TRUE(area.contains(form.frameGeometry()));
        QPushButton* ok = OkButton(form);
        EXPECT_TRUE(area.contains(QRect(ok->mapToGlobal(QPoint(0, 0)), ok->size())));
        EXPECT_EQ(form.focusWidget(), title);
        EXPECT_TRUE(InSight(*title));
        EXPECT_FALSE(InSight(*first));
        // Shift+Tab after Shift+Tab, field by field, the user reaches the first field, and sees it.
        int presses = 0;
        // The limit of 100 presses stops the loop if focus never reaches the first field; 65
        // presses are expected, one for the icon picker and one for each of the 64 fields.
        for (; presses < 100 && form.focusWidget() != first; ++presses)
            QTest::keyClick(form.focusWidget(), Qt::Key_Tab, Qt::ShiftModifier);
        ASSERT_EQ(form.focusWidget(), first);
        EXPECT_EQ(presses, 65) << "the icon picker and 64 fields";
        EXPECT_TRUE(InSight(*first));
        // An empty title fails the check: the title is shown again.
        Ctl<QLineEdit>(form, "Name")->clear();
        ui->Answers = {1};
        ok->click();
        EXPECT_EQ(form.focusWidget(), title);
        EXPECT_TRUE(InSight(*title));
        form.reject();
    });
}

// --- passwords

TEST_F(AddRecordFormTest, ShowRevealsThroughTheEditorOnceAndMasksAgain) {
    MakeDatabase();
    Edit(*web, bank, [&](TAddRecordForm& form) {
        auto* edit = Ctl<QLineEdit>(form, "Password");
        QCheckBox* show = ShowBox(form, "Password");
        // The first click reveals the value through the editor's rights check; the second masks it
        // again but keeps the real text instead of restoring the placeholder.
        show->click();
        EXPECT_EQ(edit->text(), QStringLiteral("s3cret"));
        EXPECT_EQ(edit->echoMode(), QLineEdit::Normal);
        show->click();
        EXPECT_EQ(edit->text(), QStringLiteral("s3cret"));
        EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
        // Checked again it does not ask again: an action log that now refuses is not consulted.
        db->ActionLogging = true;
        show->click();
        EXPECT_EQ(edit->echoMode(), QLineEdit::Normal);
        EXPECT_TRUE(ui->Shown.empty());
        db->ActionLogging = false;
        form.reject();
    });
}

// What a middle click pastes, the X PRIMARY selection, exists only on a display that has one:
// tests named "...PrimarySelection" run again on a virtual X display (ctest qv_ui_tests_x11).
TEST_F(AddRecordFormTest, AShownPasswordNeverStaysInThePrimarySelection) {
    QClipboard& clipboard = *QGuiApplication::clipboard();
    // Only platforms with an X-style PRIMARY selection can leak a selected password, so the test
    // is skipped elsewhere.
    if (!clipboard.supportsSelection()) GTEST_SKIP() << "no PRIMARY selection on this platform";
    MakeDatabase();
    const QString secret = QStringLiteral("s3cret");
    // Home then Shift+End selects the whole text with keys, the way a user would, which is what
    // fills the PRIMARY selection.
    const auto selectAllByKeys = [](QLineEdit& edit) {
        edit.setFocus();
        QTest::keyClick(&edit, Qt::Key_Home);
        QTest::keyClick(&edit, Qt::Key_End, Qt::ShiftModifier);
    };
    Edit(*web, bank, [&](TAddRecordForm& form) {
        QApplication::setActiveWindow(&form);
        // Any other box's selection is the user's to paste, so the test sees the selection work.
        auto* user = Ctl<QLineEdit>(form, "User name");
        // The user name is selected first, proving the selection works on this display, so the
        // password checks below are not passing by default.
        selectAllByKeys(*user);
        ASSERT_EQ(clipboard.text(QClipboard::Selection), QStringLiteral("alice"));

        auto* edit = Ctl<QLineEdit>(form, "Password");
        ShowBox(form, "Password")->click();
        selectAllByKeys(*edit);
        EXPECT_EQ(edit->selectedText(), secret);
        // The password is fully selected, yet the selection must not hold any part of it; "s3" is
        // its first two characters.
        EXPECT_FALSE(clipboard.text(QClipboard::Selection).contains(QStringLiteral("s3")));
        // Selected with the mouse.
        const int middle = edit->height() / 2;
        // A mouse drag from near the left edge to the middle selects part of the shown password
        // through the other path that sets the PRIMARY selection.
        QTest::mousePress(edit, Qt::LeftButton, {}, QPoint(3, middle));
        QTest::mouseMove(edit, QPoint(edit->width() / 2, middle));
        QTest::mouseRelease(edit, Qt::LeftButton, {}, QPoint(edit->width() / 2, middle));
        EXPECT_TRUE(edit->hasSelectedText());
        EXPECT_FALSE(clipboard.text(QClipboard::Selection).contains(QStringLiteral("s3")));
        // Escape closes the dialog; the selection is checked again afterwards to see that closing
        // does not hand the password over either.
        QTest::keyClick(&form, Qt::Key_Escape);
        EXPECT_FALSE(form.isVisible());
    });
    EXPECT_FALSE(clipboard.text(QClipboard::Selection).contains(QStringLiteral("s3")));
}

TEST_F(AddRecordFormTest, RevealingWithoutRightVKeepsThePlaceholder) {
    MakeDatabase();
    auto clerk = std::make_unique<TPwdBaseUser>();
    clerk->SetName("clerk");
    // Rights "IU" lack V, so this user may edit records but the reveal is refused.
    clerk->SetRights("IU");
    clerk->SetGuid(NewGuid());
    const TGuid guid = clerk->Guid();
    db->Users().AddUser(std::move(clerk));
    db->Logon(guid);
    Edit(*web, bank, [&](TAddRecordForm& form) {
        auto* edit = Ctl<QLineEdit>(form, "Password");
        ShowBox(form, "Password")->click();
        // The box stays checked and the edit switches to plain echo, but the refused reveal leaves
        // the placeholder as the text.
        EXPECT_EQ(edit->text(), QStringLiteral("******"));
        EXPECT_EQ(edit->echoMode(), QLineEdit::Normal);
        EXPECT_TRUE(ShowBox(form, "Password")->isChecked());
        form.reject();
    });
}

TEST_F(AddRecordFormTest, GeneratorCancelKeepsTheBoxAndOkPutsThePasswordIn) {
    MakeDatabase();
    // The scripted binder answers the generator dialog in order: the first run is cancelled, the
    // second types a result and presses OK.
    test::TScriptedBinder generator(app->PwdGenEditor());
    generator.PressCancel().Type("Result", "Gen-erated-1").PressOk();
    Edit(*web, bank, [&](TAddRecordForm& form) {
        auto* edit = Ctl<TEditButton>(form, "Password");
        edit->setText(QStringLiteral("typed"));
        // The cancelled first run must leave the typed text untouched; the second click puts the
        // generated password in.
        edit->ClickButton();
        EXPECT_EQ(edit->text(), QStringLiteral("typed"));
        edit->ClickButton();
        EXPECT_EQ(edit->text(), QStringLiteral("Gen-erated-1"));
        OkButton(form)->click();
    });
    EXPECT_EQ(TextOf(*bank, "Password"), "Gen-erated-1");
}

// A pass phrase may begin or end with a blank: shown and confirmed it stays as it is and
// nothing is written; generated with blanks, it is stored with them.
TEST_F(AddRecordFormTest, APasswordWithBlanksIsNeverTrimmed) {
    MakeDatabase();
    // The blanks are written straight into the record, then the modified flag is cleared and the
    // encrypted values are copied, so any rewrite by the dialog would show as a change.
    bank->Edit();
    bank->GetFields()->FindByName("Password")->SetText(" pass phrase ");
    bank->Post();
    db->SetModified(false);
    const SecureBytes values = bank->GetValueBuffer();
    Edit(*web, bank, [&](TAddRecordForm& form) {
        ShowBox(form, "Password")->click();
        auto* edit = Ctl<QLineEdit>(form, "Password");
        EXPECT_EQ(edit->text(), QStringLiteral(" pass phrase "));
        edit->setFocus();
        // Return in the single-line edit accepts the dialog; with the value unchanged, the
        // record's bytes and the base's flag must stay as they were.
        QTest::keyClick(edit, Qt::Key_Return);
        EXPECT_FALSE(form.isVisible());
    });
    EXPECT_TRUE(bank->GetValueBuffer() == values);
    EXPECT_FALSE(db->Modified());

    test::TScriptedBinder generator(app->PwdGenEditor());
    // Blanks at both ends of a generated password are kept when it is stored.
    generator.Type("Result", "  gen  ").PressOk();
    Edit(*web, bank, [&](TAddRecordForm& form) {
        Ctl<TEditButton>(form, "Password")->ClickButton();
        OkButton(form)->click();
    });
    EXPECT_EQ(TextOf(*bank, "Password"), "  gen  ");
}

TEST_F(AddRecordFormTest, ANewRecordStartsWithTheDefaultsAndSavesTheChosenListItem) {
    MakeDatabase();
    // Field defaults are set on the base's layout, then the modified flag is cleared so the new
    // record is the only change.
    db->GetFields()->FindByName("Password")->SetDefaultText("initial");
    db->GetFields()->FindByName("Level")->SetDefaultText("Gold");
    db->SetModified(false);
    Edit(*web, nullptr, [&](TAddRecordForm& form) {
        EXPECT_EQ(form.windowTitle(), QStringLiteral("New record"));
        EXPECT_EQ(Ctl<QLineEdit>(form, "Password")->text(), QStringLiteral("initial"));
        auto* level = Ctl<QComboBox>(form, "Level");
        EXPECT_EQ(level->currentText(), QStringLiteral("Gold"));
        // findText gives the combo index of the item, so the test picks "Bronze" as a user would
        // and not by typing text.
        level->setCurrentIndex(level->findText(QStringLiteral("Bronze")));
        Ctl<QLineEdit>(form, "Title")->setText(QStringLiteral("Shop"));
        OkButton(form)->click();
    });
    TPwdPassword* shop = FindRecord(*web, "Shop");
    ASSERT_NE(shop, nullptr);
    EXPECT_EQ(TextOf(*shop, "Password"), "initial");
    EXPECT_EQ(TextOf(*shop, "Level"), "Bronze");
    // An existing record's list value changed in the drop-down.
    Edit(*web, bank, [&](TAddRecordForm& form) {
        auto* level = Ctl<QComboBox>(form, "Level");
        level->setCurrentIndex(level->findText(QStringLiteral("Gold")));
        OkButton(form)->click();
    });
    EXPECT_EQ(TextOf(*bank, "Level"), "Gold");
}

// --- URL

TEST_F(AddRecordFormTest, UrlRules) {
    EXPECT_EQ(UrlButtonHint("  https://a.example "), "Open https://a.example");
    for (const char* none : {"", "   ", "http://", " http:// "}) EXPECT_EQ(UrlButtonHint(none), "") << none;

    struct TCase {
        const char* Text;
        bool Opens;
    };
    // Web and mail schemes open in any letter case; bare paths, options, file and script schemes,
    // a scheme with nothing after it, a name without scheme and text with a line break are
    // refused.
    const TCase cases[] = {
        {"https://bank.example/login?a=1", true},
        {"  HTTP://Bank.Example  ", true},
        {"Ftp://files.example/pub", true},
        {"mailto:alice@example.org", true},
        {"-x", false},
        {"/etc/passwd", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https://", false},
        {"www.example.org", false},
        {"https://a.example\n--version", false},
    };
    for (const TCase& c : cases) EXPECT_EQ(IsOpenableUrl(c.Text), c.Opens) << c.Text;

    MakeDatabase();
    std::vector<std::string> expectOpened;
    int refused = 0;
    // Each opening text is expected trimmed at the opener; each refused one queues answer 1 for
    // the message box it brings up.
    for (const TCase& c : cases) {
        if (c.Opens) {
            expectOpened.push_back(QString::fromUtf8(c.Text).trimmed().toStdString());
        } else {
            ui->Answers.push_back(1);
            ++refused;
        }
    }
    std::vector<std::string> opened;
    // The hook records what would be opened, so no browser is started and the order of openings
    // can be compared.
    app->OnOpenURL = [&](const std::string& url) { opened.push_back(url); };
    Edit(*web, bank, [&](TAddRecordForm& form) {
        auto* url = Ctl<TEditButton>(form, "URL");
        EXPECT_TRUE(url->Button()->isEnabled());
        EXPECT_EQ(url->Button()->toolTip(), QStringLiteral("Open https://bank.example"));
        // A bare scheme disables the button and clears its tooltip.
        url->setText(QStringLiteral("http://"));
        EXPECT_FALSE(url->Button()->isEnabled());
        EXPECT_TRUE(url->Button()->toolTip().isEmpty());
        for (const TCase& c : cases) {
            url->setText(QString::fromUtf8(c.Text));
            url->ClickButton();
        }
        form.reject();
    });
    // Only the openable texts reach the opener, trimmed and in order, and each refused text brings
    // exactly one "not opened" message.
    EXPECT_EQ(opened, expectOpened);
    ASSERT_EQ(static_cast<int>(ui->Shown.size()), refused);
    for (const auto& box : ui->Shown) EXPECT_EQ(box.Text, res::addrecord::sUrlNotOpened);
}

// --- values

TEST_F(AddRecordFormTest, FloatsComeBackExactlyAndTypedOnesAreStored) {
    MakeDatabase();
    // Values include a very small, a very large and a long fraction, to catch rounding when the
    // float goes through the text box and back.
    for (const double value : {0.1, 1e-300, 123456789.123456789, -2.5e17}) {
        SCOPED_TRACE(value);
        bank->PrepareValues(0);
        bank->Edit();
        bank->GetFields()->FindByName("Rate")->SetAsFloat(value);
        bank->Post();
        Edit(*web, bank, [&](TAddRecordForm& form) {
            // Something else changes, so the record is written.
            Ctl<QLineEdit>(form, "User name")->setText(QStringLiteral("bob"));
            OkButton(form)->click();
        });
        bank->PrepareValues(0);
        const double stored = bank->GetFields()->FindByName("Rate")->GetAsFloat();
        // memcmp compares the bits, so even a last-digit rounding difference fails where a
        // tolerance would pass.
        EXPECT_EQ(std::memcmp(&stored, &value, sizeof value), 0) << stored;
        // The user name goes back to "alice" so each round starts from the same record.
        bank->Edit();
        bank->GetFields()->FindByName("User name")->SetText("alice");
        bank->Post();
    }
    Edit(*web, bank, [&](TAddRecordForm& form) {
        auto* rate = Ctl<QLineEdit>(form, "Rate");
        // The rate box accepts exponent notation; "2.75e3" is stored as 2750.
        rate->setText(QStringLiteral("2.75e3"));
        EXPECT_TRUE(rate->hasAcceptableInput());
        OkButton(form)->click();
    });
    bank->PrepareValues(0);
    EXPECT_EQ(bank->GetFields()->FindByName("Rate")->GetAsFloat(), 2750.0);
}

// A multi-line box keeps Enter for its line breaks; Ctrl with either Enter key presses OK.
TEST_F(AddRecordFormTest, CtrlEnterInAMultiLineBoxPressesOk) {
    MakeDatabase();
    // Ctrl+Return and Ctrl with the keypad Enter both have to accept the dialog; the keypad key
    // also carries the keypad modifier.
    const std::pair<Qt::Key, Qt::KeyboardModifiers> keys[] = {
        {Qt::Key_Return, Qt::ControlModifier},
        {Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier},
    };
    for (const auto& [key, modifiers] : keys) {
        SCOPED_TRACE(key);
        Edit(*web, bank, [&](TAddRecordForm& form) {
            // As the user has it: the dialog is the active window (a shortcut acts only there).
            form.activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
            auto* memo = Ctl<QPlainTextEdit>(form, "Description");
            form.Page()->setCurrentWidget(form.Page()->widget(1));
            memo->setFocus();
            memo->setPlainText(QString());
            QTest::keyClicks(memo, QStringLiteral("first"));
            QTest::keyClick(memo, Qt::Key_Return);
            QTest::keyClicks(memo, QStringLiteral("second"));
            // The plain Return became a line break in the box and did not close the dialog.
            EXPECT_TRUE(form.isVisible());
            QTest::keyClick(memo, key, modifiers);
            EXPECT_EQ(form.result(), QDialog::Accepted);
        });
        // The stored description has the single "\n" typed, with no CRLF added.
        EXPECT_EQ(TextOf(*bank, "Description"), "first\nsecond");
    }
}

TEST_F(AddRecordFormTest, ARecordTypedIntoEveryControlSurvivesSaveAndReopen) {
    MakeDatabase();
    Edit(*web, nullptr, [&](TAddRecordForm& form) {
        Ctl<QLineEdit>(form, "Title")->setText(QStringLiteral("Every field"));
        Ctl<QLineEdit>(form, "User name")->setText(QStringLiteral("zoë"));
        Ctl<QLineEdit>(form, "Account")->setText(QStringLiteral("acc-1"));
        // The URL is typed with blanks around it and expected back trimmed after save and reopen.
        Ctl<QLineEdit>(form, "URL")->setText(QStringLiteral("  https://every.example  "));
        Ctl<QLineEdit>(form, "Password")->setText(QStringLiteral("p@ss word"));
        Ctl<QLineEdit>(form, "Expire on")->setText(QString::fromStdString(DateToStr(45356)));
        Ctl<QPlainTextEdit>(form, "Description")->setPlainText(QStringLiteral("first\nsecond"));
        Ctl<QSpinBox>(form, "Count")->setValue(-42);
        Ctl<QLineEdit>(form, "Rate")->setText(QStringLiteral("0.1"));
        Ctl<QCheckBox>(form, "Active")->setChecked(true);
        auto* level = Ctl<QComboBox>(form, "Level");
        level->setCurrentIndex(level->findText(QStringLiteral("Gold")));
        auto* since = Ctl<TDateEditEx>(form, "Since");
        since->setText(QString::fromStdString(DateToStr(40000)));
        // The picker's position 5 is stored as icon index 6, as the check after reopening expects.
        form.IconPicker()->SetSelected(5);
        OkButton(form)->click();
    });
    ASSERT_TRUE(db->Modified());
    // Saving clears the modified flag; closing and opening the same file again proves the values
    // come from the file and not from memory.
    app->SaveDatabase(db, false);
    ASSERT_FALSE(db->Modified());
    ASSERT_TRUE(app->CloseDatabase(*db));
    Open(*db);
    TPwdPassword* record = FindRecord(*Child(*db, "Web"), "Every field");
    ASSERT_NE(record, nullptr);
    const std::map<std::string, std::string> expected = {
        {"User name", "zoë"}, {"Account", "acc-1"}, {"URL", "https://every.example"}, {"Password", "p@ss word"},
        {"Description", "first\nsecond"}, {"Count", "-42"}, {"Rate", "0.1"}, {"Active", "+"}, {"Level", "Gold"}};
    for (const auto& [name, text] : expected) EXPECT_EQ(TextOf(*record, name.c_str()), text) << name;
    record->PrepareValues(0);
    EXPECT_EQ(record->GetFields()->FindByName("Expire on")->GetAsDateTime(), 45356);
    EXPECT_EQ(record->GetFields()->FindByName("Since")->GetAsDateTime(), 40000);
    EXPECT_EQ(record->StoredIconIndex(), 6);
    // A new record gets its creation stamp, so Created is not empty.
    EXPECT_FALSE(TextOf(*record, "Created").empty());
}

// A date's calendar opens from the keyboard as from the mouse and is used with the keys: the
// arrows move the day, Return takes it, Esc leaves the date as it was, and neither reaches the
// dialog.
TEST_F(AddRecordFormTest, TheDateCalendarOpensFromTheKeyboardAndTakesItsKeys) {
    MakeDatabase();
    // As the program's start does: every edit with a button gets Ctrl+Space and Alt+Down.
    struct THook {
        // Registers the edit-button hook as a scale handler for the life of the test and removes
        // it in the destructor, so later tests do not inherit it.
        explicit THook(TDM& dm) : Dm(dm) { RegisterScaleHandler(&TDM::HookEditButton, &Dm); }
        ~THook() { UnregisterScaleHandler(&TDM::HookEditButton, &Dm); }
        TDM& Dm;
    } hook(dm);
    constexpr int kShown = 45356;  // 2024-03-05
    Edit(*web, bank, [&](TAddRecordForm& form) {
        // What the program's start-up filter does to every window before it first shows.
        ScaleForm(&form);
        QApplication::setActiveWindow(&form);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
        auto* since = Ctl<TDateEditEx>(form, "Since");
        since->setText(QString::fromStdString(DateToStr(kShown)));
        form.Page()->setCurrentIndex(1);
        since->setFocus();
        QWindow& window = *form.windowHandle();
        // The open calendar is the active popup; nullptr means it has closed.
        const auto calendar = [] { return qobject_cast<QCalendarWidget*>(QApplication::activePopupWidget()); };
        auto* button = qobject_cast<QAbstractButton*>(since->findChild<QToolButton*>());
        ASSERT_NE(button, nullptr);
        // Each step opens the calendar one way, sends keys, and gives the date expected
        // afterwards.
        const struct {
            const char* Opened;
            std::function<void()> Open;
            std::vector<test::TKey> Keys;
            int Date;
        } steps[] = {
            {"by the mouse", [&] { QTest::mouseClick(button, Qt::LeftButton); }, {{Qt::Key_Right}, {Qt::Key_Return}}, kShown + 1},
            {"by Ctrl+Space", [&] { QTest::keyClick(&window, Qt::Key_Space, Qt::ControlModifier); },
             {{Qt::Key_Down}, {Qt::Key_Escape}}, kShown + 1},
            {"by Alt+Down", [&] { QTest::keyClick(&window, Qt::Key_Down, Qt::AltModifier); }, {{Qt::Key_Up}, {Qt::Key_Enter}},
             kShown + 1 - 7},
        };
        int shown = kShown;
        for (const auto& step : steps) {
            SCOPED_TRACE(step.Opened);
            step.Open();
            ASSERT_NE(calendar(), nullptr);
            // Day numbers count from 1899-12-30, so 45356 is 2024-03-05, and each step's calendar
            // starts at the previous step's result.
            EXPECT_EQ(calendar()->selectedDate(), QDate(1899, 12, 30).addDays(shown));
            for (const test::TKey& key : step.Keys) QTest::keyClick(&window, static_cast<Qt::Key>(key.Key), key.Modifiers);
            // The closing key ends the popup but leaves the dialog open and focus on the date
            // edit.
            EXPECT_EQ(calendar(), nullptr);
            EXPECT_EQ(since->text().toStdString(), DateToStr(step.Date));
            EXPECT_TRUE(form.isVisible());
            EXPECT_EQ(QApplication::focusWidget(), since);
            // Mouse then Right then Return gives kShown+1; Down then Escape keeps kShown+1; Up
            // then Enter gives kShown+1−7.
            shown = step.Date;
        }
        OkButton(form)->click();
    });
    bank->PrepareValues(0);
    // After the last step the stored date is kShown−6.
    EXPECT_EQ(bank->GetFields()->FindByName("Since")->GetAsDateTime(), kShown - 6);
}

// Runs the date edit alone, outside any dialog, to check the calendar's start date and the written
// text.
TEST(DateEditExTest, TheCalendarStartsAtTheShownDateAndWritesTheShortDate) {
    TDateEditEx edit;
    edit.setText(QString::fromStdString(DateToStr(45356)));
    // The button opens a calendar child named "Calendar" whose selection starts at the shown date.
    edit.ClickButton();
    auto* calendar = edit.findChild<QCalendarWidget*>(QStringLiteral("Calendar"));
    ASSERT_NE(calendar, nullptr);
    EXPECT_EQ(calendar->selectedDate(), QDate(2024, 3, 5));
    // A click on 2025-12-24, 659 days after 2024-03-05, writes the short date of day 45356+659 =
    // 46015.
    emit calendar->clicked(QDate(2025, 12, 24));
    EXPECT_EQ(edit.text().toStdString(), DateToStr(46015));
}

}  // namespace
}  // namespace qv
