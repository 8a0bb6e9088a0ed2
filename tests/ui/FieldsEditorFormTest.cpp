// The field-list dialog and the field and section dialogs, driven through the data view's
// Customize fields command as the user drives them: rows clicked, commands triggered, nested
// dialogs answered in turn by the dialog script. The rows, moves and enable rules; the field
// dialog's restrictions by type and for system fields, its sections and list values; and one run
// applied and read back from the saved database file.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QToolBar>
#include <QToolButton>
#include <QToolTip>

#include <functional>
#include <string>
#include <vector>

#include "app/DataView.h"
#include "app/FieldListEditor.h"
#include "database/PwdBase.h"
#include "tests/support/DialogScript.h"
#include "tests/ui/FrameFixture.h"
#include "ui/dialogs/AddFieldForm.h"
#include "ui/dialogs/AddSectionForm.h"
#include "ui/dialogs/FieldsEditorForm.h"

namespace qv {
namespace {

using test::LayoutText;
using test::TDialogScript;

// Clicks the OK button in the dialog's button box rather than closing the dialog directly.
// Whatever the dialog checks on OK therefore runs, and the tests below rely on this when they
// expect a dialog to stay open after a refused OK.
void PressOk(QDialog& dialog) {
    test::ClickButton(dialog, QDialogButtonBox::Ok);
}
// The Cancel counterpart of PressOk. In these tests Cancel on the field-list dialog discards the
// session's edits, so each Customize that ends with Cancel leaves the layout as it was.
void PressCancel(QDialog& dialog) {
    test::ClickButton(dialog, QDialogButtonBox::Cancel);
}

/// The list's rows as the user reads them: a bold row is written "[name]".
std::string RowsText(const TFieldsEditorForm& form) {
    // Builds a space-separated reading of column 0 only; the type column is ignored. For example,
    // the bold section row "General" followed by the field "Title" reads "[General] Title".
    std::string text;
    for (int i = 0; i < form.lvFields->rowCount(); ++i) {
        const QTableWidgetItem* item = form.lvFields->item(i, 0);
        const std::string name = item->text().toStdString();
        // The separator goes only between rows, so an empty list gives "" with no stray leading or
        // trailing space.
        if (!text.empty()) text += ' ';
        text += item->font().bold() ? "[" + name + "]" : name;
    }
    return text;
}

/// The name of the focused row, "" for none.
std::string FocusedRow(const TFieldsEditorForm& form) {
    // currentRow() is -1 when no row is current, which is the case right after the dialog opens.
    const int row = form.lvFields->currentRow();
    return row < 0 ? std::string() : form.lvFields->item(row, 0)->text().toStdString();
}

// Locates the one row whose name matches exactly and returns its rectangle in viewport
// coordinates, for mouse and tooltip events aimed at its centre.
QRect RowRect(TFieldsEditorForm& form, const std::string& name) {
    const QList<QTableWidgetItem*> found = form.lvFields->findItems(QString::fromStdString(name), Qt::MatchExactly);
    // A duplicate name would make the click ambiguous, so exactly one match is required; with
    // none, an empty rectangle is returned after the failure is recorded.
    EXPECT_EQ(found.size(), 1) << name;
    if (found.isEmpty()) return {};
    // The row is scrolled into view first, so that the rectangle lies inside the viewport and a
    // click at its centre really lands on the row.
    form.lvFields->scrollToItem(found.front());
    return form.lvFields->visualItemRect(found.front());
}

/// Clicks the row called name, as the user picks a row.
void Pick(TFieldsEditorForm& form, const std::string& name, Qt::MouseButton button = Qt::LeftButton) {
    // Sends a real mouse click to the viewport, so selection, focus and the editor's current row
    // all change as they would for a user. The right button is used once to show that a right
    // click also picks.
    QTest::mouseClick(form.lvFields->viewport(), button, Qt::NoModifier, RowRect(form, name).center());
}

/// The enable state of the commands that depend on the row: Delete, Properties, Move up, Move down.
std::string Enabled(const TFieldsEditorForm& form) {
    // Returns four characters in the order Delete, Properties, Move up, Move down, with '1' for
    // enabled. For example, "1101" means only Move up is off. The new-item commands are left out
    // because they do not depend on the row.
    std::string flags;
    for (const QAction* action : {form.acDelete, form.acProperties, form.acMoveUp, form.acMoveDown})
        flags += action->isEnabled() ? '1' : '0';
    return flags;
}

// Item texts in the combo's own order, so that a comparison checks the order as well as the
// entries.
std::vector<std::string> ComboTexts(const QComboBox& combo) {
    std::vector<std::string> texts;
    for (int i = 0; i < combo.count(); ++i) texts.push_back(combo.itemText(i).toStdString());
    return texts;
}

// Selects by exact text. setCurrentIndex emits Qt's index-changed signals, so the dialog reacts as
// it would to a user's choice. A missing text fails the assertion and returns from this helper
// only.
void Choose(QComboBox& combo, const char* text) {
    const int index = combo.findText(QString::fromUtf8(text));
    ASSERT_GE(index, 0) << text;
    combo.setCurrentIndex(index);
}

// The default layout as RowsText renders it: two bracketed sections, each followed by its fields
// in order. The add and delete tests extend or edit this string.
constexpr char kDefaultRows[] =
    "[General] Title User name Account URL Password [Advanced] Created Modified Modified by Expire on Description";

// The constructor binds the dialog class to the data view's field-list editor. Editor() and
// EditorRow() then read the same rows the dialog lists, and the tests compare those rows index for
// index with the table.
class FieldsEditorFormTest : public test::FrameFixture {
protected:
    FieldsEditorFormTest() { TFieldsEditorForm::BindEditor(View().FieldListEditor()); }

    TFieldListEditor& Editor() { return View().FieldListEditor(); }
    // A linear search by exact name. A missing name throws, which gtest reports as a failure of
    // the running test. The reference it returns stays live, so later edits show through it.
    TFieldsEditorField& EditorRow(const std::string& name) {
        for (std::int32_t i = 0; i < Editor().Rows().Count(); ++i)
            if (Editor().Row(i).Name() == name) return Editor().Row(i);
        throw std::runtime_error("no row " + name);
    }

    /// Database "Team" with the default layout at its root, open, its root current.
    TPwdBase& OpenTeam(bool shared = false) {
        // The shared flag is applied inside the builder, so the file is created already shared or
        // not.
        TPwdBase& db = Make("vqbase1.dat", "Team", [shared](TPwdBase& base) { base.SetShared(shared); });
        Open(db);
        View().SetCurrentFolder(&db);
        return db;
    }

    /// Runs Customize fields on the current folder with body in the field-list dialog (which
    /// may open further dialogs through script), then OK or Cancel; the command's result.
    bool Customize(TDialogScript& script, const std::function<void(TFieldsEditorForm&)>& body, bool ok) {
        // The field-list step is queued before CustomizeFields runs, because the dialog is modal
        // and the script acts on it once it opens. The body may queue further steps for nested
        // dialogs; these are answered in the order they open. By-reference captures are sound
        // because CustomizeFields returns only after the dialog has closed. The return value tells
        // whether the changes were applied; OK in ChangesAreAppliedAndSavedWithTheDatabase gives
        // true.
        script.Then<TFieldsEditorForm>([&, ok](TFieldsEditorForm& form) {
            body(form);
            ok ? PressOk(form) : PressCancel(form);
        });
        return View().CustomizeFields();
    }
};

// --- the field-list dialog

TEST_F(FieldsEditorFormTest, RowsShowSectionsInBoldWithoutATypeAndTheirFieldsIndented) {
    OpenTeam();
    TDialogScript script;
    Customize(
        script,
        [&](TFieldsEditorForm& form) {
            EXPECT_EQ(form.windowTitle(), QStringLiteral("Customize fields"));
            std::vector<std::string> buttons;
            // Collects the captions in toolbar order. Any action whose widget is not a QToolButton
            // gives a null cast and is skipped, so the expected list names only buttons.
            for (QAction* action : form.ToolBar->actions()) {
                if (auto* button = qobject_cast<QToolButton*>(form.ToolBar->widgetForAction(action)))
                    buttons.push_back(button->text().toStdString());
            }
            EXPECT_EQ(buttons, (std::vector<std::string>{"New...", "Delete", "Move up", "Move down", "Properties..."}));
            // The New... button carries a drop-down menu that offers the new field first, then the
            // new section.
            EXPECT_EQ(form.tbtAdd->menu()->actions(), (QList<QAction*>{form.acAddField, form.acAddSection}));
            EXPECT_EQ(form.pmFields->defaultAction(), form.acProperties);
            EXPECT_EQ(form.lvFields->horizontalHeaderItem(0)->text(), QStringLiteral("Name"));
            EXPECT_EQ(form.lvFields->horizontalHeaderItem(1)->text(), QStringLiteral("Type"));
            EXPECT_EQ(RowsText(form), kDefaultRows);
            // The list and the editor share row indexes, so row i of the table is checked against
            // Editor().Row(i).
            for (int i = 0; i < form.lvFields->rowCount(); ++i) {
                const TFieldsEditorField& row = Editor().Row(i);
                SCOPED_TRACE(row.Name());
                const QString type = form.lvFields->item(i, 1)->text();
                EXPECT_EQ(type.toStdString(),
                          row.IsSection() ? std::string() : app->FieldTypeCaption(row.FieldType, row.SubType));
                EXPECT_EQ(form.lvFields->item(i, 1)->font().bold(), row.IsSection());
                const QModelIndex name = form.lvFields->model()->index(i, 0);
                const QRect cell = form.lvFields->visualRect(name);
                const QRect text = TFieldRowDelegate::TextArea(cell, name);
                // A field's name text starts one cell height to the right of the cell's edge; a
                // section's starts at the edge. For example, a 20-pixel-high cell at x=0 puts
                // field text at x=20 and section text at x=0.
                EXPECT_EQ(text.left(), row.IsSection() ? cell.left() : cell.left() + cell.height());
                EXPECT_EQ(text.right(), cell.right());
                // Only the name is indented.
                const QModelIndex typeCell = form.lvFields->model()->index(i, 1);
                EXPECT_EQ(TFieldRowDelegate::TextArea(form.lvFields->visualRect(typeCell), typeCell),
                          form.lvFields->visualRect(typeCell));
            }
            // Row 1 is "Title", the first field under the General section, which is a plain
            // string.
            EXPECT_EQ(form.lvFields->item(1, 1)->text(), QStringLiteral("String"));
        },
        false);
}

TEST_F(FieldsEditorFormTest, ACutNameShowsWhollyAndAsWrittenInItsToolTip) {
    // A shared file names its fields as it likes, longer than the column and with markup.
    const std::string name = "<b>Big</b> " + std::string(120, 'x');
    // The name is 11 characters of markup and a space followed by 120 letters, 131 in all. It is
    // written into the layout before the file is made, as a shared file could carry it.
    TPwdBase& db = Make("vqbase1.dat", "Team",
                        [&](TPwdBase& base) { base.GetFields()->FindByName("Account")->SetName(name); });
    Open(db);
    View().SetCurrentFolder(&db);
    TDialogScript script;
    Customize(
        script,
        [&](TFieldsEditorForm& form) {
            const QRect row = RowRect(form, name);
            QWidget* viewport = form.lvFields->viewport();
            // A synthetic tooltip help event at the row's centre, given in both viewport-local and
            // global coordinates, as Qt delivers such events.
            QHelpEvent help(QEvent::ToolTip, row.center(), viewport->mapToGlobal(row.center()));
            QApplication::sendEvent(viewport, &help);
            // The tooltip must give the whole name with its markup characters as written, not
            // rendered as bold.
            EXPECT_EQ(test::ShownToolTip(QToolTip::text()).toStdString(), name);
            // Hides the tooltip so it cannot linger into whatever runs next.
            QToolTip::hideText();
        },
        false);
}

// One expectation per row: the row's name and the enable string in Enabled()'s order.
struct TEnableCase {
    const char* row;
    const char* enabled;  // Delete, Properties, Move up, Move down
};

TEST_F(FieldsEditorFormTest, TheCommandsFollowTheFocusedRow) {
    // The cases are picked one after another in the same dialog and nothing is changed between
    // them, so each expectation holds for the default layout.
    const TEnableCase cases[] = {
        {"General", "1101"},      // the first section cannot move up
        {"Title", "1101"},        // the first field cannot pass the first section's row
        {"User name", "1111"},    //
        {"Password", "1111"},     // down: it joins the next section
        {"Advanced", "1110"},     // the last section cannot move down
        {"Created", "0111"},      // a system field cannot be deleted, only moved and changed
        {"Modified by", "0111"},  //
        {"Description", "1110"},  // the last row
    };
    OpenTeam();
    TDialogScript script;
    Customize(
        script,
        [&](TFieldsEditorForm& form) {
            // Nothing focused yet: only the new-item commands.
            EXPECT_EQ(FocusedRow(form), "");
            // With no current row all four row commands are off, while the new-item commands stay
            // available.
            EXPECT_EQ(Enabled(form), "0000");
            EXPECT_TRUE(form.acAddField->isEnabled());
            EXPECT_TRUE(form.acAddSection->isEnabled());
            for (const TEnableCase& c : cases) {
                SCOPED_TRACE(c.row);
                Pick(form, c.row);
                EXPECT_EQ(FocusedRow(form), c.row);
                // The editor's current row follows the list's focus, so the dialog's commands act
                // on the row the user picked.
                EXPECT_EQ(Editor().Current()->Name(), c.row);
                EXPECT_EQ(Enabled(form), c.enabled);
            }
            // A right click picks the row too (its menu works on it).
            Pick(form, "Title", Qt::RightButton);
            EXPECT_EQ(Editor().Current()->Name(), "Title");
            // A disabled command does nothing: no question, no row gone.
            Pick(form, "Created");
            // Created is a system field, so Delete is off. Triggering it anyway must neither ask a
            // question nor remove a row.
            form.acDelete->trigger();
            EXPECT_EQ(RowsText(form), kDefaultRows);
            // Shown records every message box raised; an empty record means nothing was asked.
            EXPECT_TRUE(ui->Shown.empty());
        },
        false);
}

TEST_F(FieldsEditorFormTest, MovesReorderTheRowsAndTheFocusFollowsTheMovedRow) {
    OpenTeam();
    TDialogScript script;
    Customize(
        script,
        [&](TFieldsEditorForm& form) {
            // The last field of a section moved down joins the next one.
            Pick(form, "Password");
            form.acMoveDown->trigger();
            EXPECT_EQ(RowsText(form),
                      "[General] Title User name Account URL [Advanced] Password Created Modified Modified by "
                      "Expire on Description");
            EXPECT_EQ(FocusedRow(form), "Password");
            // Sections are counted from 0 in layout order, so the 1 means Advanced.
            EXPECT_EQ(EditorRow("Password").Section, 1);
            // A section moves with its fields.
            Pick(form, "Advanced");
            // Advanced moves above General and carries every field under it, including the
            // Password just moved in.
            form.acMoveUp->trigger();
            EXPECT_EQ(RowsText(form),
                      "[Advanced] Password Created Modified Modified by Expire on Description [General] Title User "
                      "name Account URL");
            EXPECT_EQ(FocusedRow(form), "Advanced");
            // Advanced is now the first of two sections, so only Move up is off.
            EXPECT_EQ(Enabled(form), "1101");
            // Within a section two fields change places.
            Pick(form, "URL");
            // URL and Account sit in the same section, so they simply swap places and the focus
            // stays on URL.
            form.acMoveUp->trigger();
            EXPECT_EQ(FocusedRow(form), "URL");
            EXPECT_EQ(RowsText(form),
                      "[Advanced] Password Created Modified Modified by Expire on Description [General] Title User "
                      "name URL Account");
            // URL now has a field above it and below it, so all four commands are on.
            EXPECT_EQ(Enabled(form), "1111");
        },
        false);
}

TEST_F(FieldsEditorFormTest, DeleteAsksAndRemovesTheFocusedRow) {
    OpenTeam();
    TDialogScript script;
    Customize(
        script,
        [&](TFieldsEditorForm& form) {
            Pick(form, "Account");
            // The answer is queued before Delete is triggered, because the confirmation box is
            // raised inside the command.
            ui->Answers = {2};  // No
            form.acDelete->trigger();
            ASSERT_EQ(ui->Shown.size(), 1u);
            EXPECT_EQ(ui->Shown[0].Text,
                      "All data stored in field 'Account' will be lost.\r\rAre you sure you want to delete the field?");
            EXPECT_EQ(RowsText(form), kDefaultRows);
            ui->Answers = {1};  // Yes
            form.acDelete->trigger();
            EXPECT_EQ(RowsText(form),
                      "[General] Title User name URL Password [Advanced] Created Modified Modified by Expire on "
                      "Description");
            // After the delete, the focus moves to the row that took the removed row's place, the
            // one that followed it.
            EXPECT_EQ(FocusedRow(form), "URL");
        },
        false);
}

// --- the field dialog

TEST_F(FieldsEditorFormTest, ASystemFieldLetsOnlyItsNameAndSectionChange) {
    OpenTeam();
    // Each name gets a fresh script and a fresh dialog ended by Cancel. The rename from the first
    // pass is therefore discarded before the second pass starts.
    for (const char* name : {"Created", "Modified by"}) {
        SCOPED_TRACE(name);
        TDialogScript script;
        Customize(
            script,
            [&](TFieldsEditorForm& form) {
                // The type and subtype are read before the dialog opens, so they can be shown
                // unchanged after it closes.
                const std::uint8_t type = EditorRow(name).FieldType;
                const std::uint8_t subType = EditorRow(name).SubType;
                // The field dialog step is queued before Properties is triggered, because the
                // dialog opens modally inside that command.
                script.Then<TAddFieldForm>([&](TAddFieldForm& dialog) {
                    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Field properties"));
                    // For a system field every control for type, option, default and description
                    // is off; only the name and the section may change.
                    for (QWidget* off : std::vector<QWidget*>{
                             dialog.cbFieldType, dialog.txFieldType, dialog.cbFieldOption, dialog.txFieldOption,
                             dialog.edDefValue, dialog.txDefValue, dialog.txDescription, dialog.edDescription})
                        EXPECT_FALSE(off->isEnabled()) << off->objectName().toStdString();
                    EXPECT_FALSE(dialog.btMoreOptions->isEnabled());
                    EXPECT_TRUE(dialog.edFieldName->isEnabled());
                    EXPECT_TRUE(dialog.cbSection->isEnabled());
                    EXPECT_EQ(dialog.focusWidget(), dialog.edFieldName);
                    EXPECT_EQ(dialog.edFieldName->text().toStdString(), name);
                    EXPECT_EQ(dialog.cbSection->currentText(), QStringLiteral("Advanced"));
                    dialog.edFieldName->setText(dialog.edFieldName->text() + QStringLiteral(" at"));
                    Choose(*dialog.cbSection, "General");
                    PressOk(dialog);
                });
                Pick(form, name);
                form.acProperties->trigger();
                const std::string renamed = std::string(name) + " at";
                // The end of its new section, still the system field it was.
                EXPECT_EQ(form.lvFields->item(6, 0)->text().toStdString(), renamed);
                EXPECT_EQ(FocusedRow(form), renamed);
                EXPECT_EQ(EditorRow(renamed).Section, 0);
                EXPECT_EQ(EditorRow(renamed).FieldType, type);
                EXPECT_EQ(EditorRow(renamed).SubType, subType);
                // The renamed field still counts as a system field, so Delete stays off.
                EXPECT_EQ(Enabled(form), "0111");
            },
            false);
    }
}

TEST_F(FieldsEditorFormTest, TheFieldOptionsFollowTheType) {
    OpenTeam();
    TDialogScript script;
    Customize(
        script,
        [&](TFieldsEditorForm& form) {
            script.Then<TAddFieldForm>([&](TAddFieldForm& dialog) {
                EXPECT_EQ(dialog.windowTitle(), QStringLiteral("New field"));
                EXPECT_EQ(dialog.focusWidget(), dialog.edFieldName);
                EXPECT_EQ(ComboTexts(*dialog.cbFieldType),
                          (std::vector<std::string>{"String", "Date", "Integer", "Float", "Checkbox"}));
                // A new field is text, a regular string.
                EXPECT_EQ(dialog.cbFieldType->currentText(), QStringLiteral("String"));
                EXPECT_EQ(dialog.cbFieldOption->currentText(), QStringLiteral("Regular string"));
                // The loop ends on String, so the dialog is back on the text options when the
                // checks after it run.
                for (const char* type : {"Date", "Integer", "Float", "Checkbox", "String"}) {
                    SCOPED_TRACE(type);
                    Choose(*dialog.cbFieldType, type);
                    const bool text = std::string(type) == "String";
                    EXPECT_EQ(dialog.cbFieldOption->isEnabled(), text);
                    EXPECT_EQ(dialog.txFieldOption->isEnabled(), text);
                    // Only String has options, five of them. For any other type the option combo
                    // is emptied and its index becomes -1.
                    EXPECT_EQ(dialog.cbFieldOption->count(), text ? 5 : 0);
                    EXPECT_EQ(dialog.cbFieldOption->currentIndex(), text ? 0 : -1);
                    EXPECT_FALSE(dialog.btMoreOptions->isEnabled());
                }
                EXPECT_EQ(ComboTexts(*dialog.cbFieldOption),
                          (std::vector<std::string>{"Regular string", "Password field", "Multiline text",
                                                    "Clickable URL", "Predefined values"}));
                Choose(*dialog.cbFieldOption, "Predefined values");
                // The values button is live only for a String field with Predefined values, and it
                // gets its tooltip only then.
                EXPECT_TRUE(dialog.btMoreOptions->isEnabled());
                EXPECT_EQ(dialog.btMoreOptions->toolTip(), QStringLiteral("Edit values"));
                Choose(*dialog.cbFieldOption, "Clickable URL");
                EXPECT_FALSE(dialog.btMoreOptions->isEnabled());
                EXPECT_EQ(dialog.btMoreOptions->toolTip(), QString());
                Choose(*dialog.cbFieldOption, "Predefined values");
                // Changing the type away from String turns the values button off again, even
                // though Predefined values was the last option chosen.
                Choose(*dialog.cbFieldType, "Date");
                EXPECT_FALSE(dialog.btMoreOptions->isEnabled());
                dialog.edFieldName->setText(QStringLiteral("Due"));
                PressOk(dialog);
            });
            Pick(form, "URL");
            // With URL focused, the new field is inserted before URL.
            form.acAddField->trigger();
            // Before the focused row, a date without a subtype.
            EXPECT_EQ(RowsText(form),
                      "[General] Title User name Account Due URL Password [Advanced] Created Modified Modified by "
                      "Expire on Description");
            EXPECT_EQ(FocusedRow(form), "Due");
            EXPECT_EQ(EditorRow("Due").FieldType, ftDateTime);
            EXPECT_EQ(EditorRow("Due").SubType, 0);
            // Rows 0 to 4 are General, Title, User name, Account and Due, so row 4 shows Due's
            // type caption.
            EXPECT_EQ(form.lvFields->item(4, 1)->text(), QStringLiteral("Date"));
        },
        false);
}

// No to the type warning keeps the dialog open; the user takes the type back and renames the
// field, and the next OK takes that: no second warning, a text field under its new name.
TEST_F(FieldsEditorFormTest, AfterNoToTheTypeWarningTheNextOkTakesWhatTheDialogShowsThen) {
    TPwdBase& db = OpenTeam();
    TDialogScript script;
    const bool applied = Customize(
        script,
        [&](TFieldsEditorForm& form) {
            script.Then<TAddFieldForm>([&](TAddFieldForm& dialog) {
                Choose(*dialog.cbFieldType, "Date");
                // A No answer refuses the change of type; OK then leaves the dialog open rather
                // than closing it.
                ui->Answers = {2};  // No
                PressOk(dialog);
                EXPECT_TRUE(dialog.isVisible());
                ASSERT_EQ(ui->Shown.size(), 1u);
                EXPECT_EQ(ui->Shown[0].Flags, 52 | 0x100);  // Enter keeps the type

                // Returning to String removes the change of type, so the next OK raises no
                // warning. The count stays at the single warning from before.
                Choose(*dialog.cbFieldType, "String");
                dialog.edFieldName->setText(QStringLiteral("Login"));
                PressOk(dialog);
                EXPECT_EQ(ui->Shown.size(), 1u);
            });
            Pick(form, "Account");
            form.acProperties->trigger();
            // The edited row kept the text type that the dialog showed at the second OK.
            EXPECT_EQ(EditorRow("Login").FieldType, ftText);
        },
        true);
    // OK on the field-list dialog applies the session, and Customize reports that with true.
    EXPECT_TRUE(applied);
    const TPwdField* login = db.GetFields()->FindByName("Login");
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->FieldType(), ftText);
    // The field was renamed in place rather than copied, so its old name is gone from the
    // database.
    EXPECT_EQ(db.GetFields()->FindByName("Account"), nullptr);
}

TEST_F(FieldsEditorFormTest, TheSectionListOffersTheSectionsOrNothingWithoutThem) {
    OpenTeam();
    TDialogScript script;
    Customize(
        script,
        [&](TFieldsEditorForm& form) {
            // The section chosen takes the new field at its end.
            script.Then<TAddFieldForm>([&](TAddFieldForm& dialog) {
                // The section combo lists the sections in layout order. General is preselected
                // here, and General is both the first section and the focused row's section.
                EXPECT_EQ(ComboTexts(*dialog.cbSection), (std::vector<std::string>{"General", "Advanced"}));
                EXPECT_EQ(dialog.cbSection->currentText(), QStringLiteral("General"));
                dialog.edFieldName->setText(QStringLiteral("PIN"));
                Choose(*dialog.cbSection, "Advanced");
                PressOk(dialog);
            });
            Pick(form, "URL");
            form.acAddField->trigger();
            // The chosen section takes the new field at its end; Advanced ends the list, so PIN
            // becomes the last row.
            EXPECT_EQ(RowsText(form), std::string(kDefaultRows) + " PIN");

            // Without sections the list is empty and the field stays without one.
            ui->Answers = {1, 1};
            Pick(form, "General");
            form.acDelete->trigger();
            Pick(form, "Advanced");
            form.acDelete->trigger();
            ASSERT_EQ(RowsText(form),
                      "Title User name Account URL Password Created Modified Modified by Expire on Description PIN");
            script.Then<TAddFieldForm>([&](TAddFieldForm& dialog) {
                EXPECT_EQ(dialog.cbSection->count(), 0);
                dialog.edFieldName->setText(QStringLiteral("Name"));
                PressOk(dialog);
            });
            Pick(form, "Title");
            form.acProperties->trigger();
            // -1 marks a field that belongs to no section.
            EXPECT_EQ(EditorRow("Name").Section, -1);
            // As with any new field, Name goes before the focused row; Title is at the top, so
            // Name takes row 0.
            EXPECT_EQ(form.lvFields->item(0, 0)->text(), QStringLiteral("Name"));
        },
        false);
}

TEST_F(FieldsEditorFormTest, ListValuesAreEditedInTheirOwnDialogAndStoredWithoutBlankLines) {
    OpenTeam();
    TDialogScript script;
    Customize(
        script,
        [&](TFieldsEditorForm& form) {
            script.Then<TAddFieldForm>([&](TAddFieldForm& dialog) {
                dialog.edFieldName->setText(QStringLiteral("Level"));
                Choose(*dialog.cbFieldOption, "Predefined values");
                // This step is queued from inside the field dialog's step, for the values dialog
                // that the button opens from there.
                script.Then<TDicValuesForm>([](TDicValuesForm& values) {
                    EXPECT_EQ(values.windowTitle(), QStringLiteral("Predefined values"));
                    EXPECT_EQ(values.edDicValues->toPlainText(), QString());
                    values.edDicValues->setPlainText(QStringLiteral(" Gold \n\n\nSilver\n\n"));
                    PressOk(values);
                });
                dialog.btMoreOptions->click();
                // The stored list drops blank lines, trims the spaces around each value and joins
                // the rest with "\r\n". For example, " Gold \n\n\nSilver\n\n" becomes
                // "Gold\r\nSilver".
                EXPECT_EQ(dialog.Row().ValueList, "Gold\r\nSilver");
                // Shown one per line; Cancel keeps them.
                script.Then<TDicValuesForm>([](TDicValuesForm& values) {
                    // Stored values are shown one per line, separated by "\n".
                    EXPECT_EQ(values.edDicValues->toPlainText(), QStringLiteral("Gold\nSilver"));
                    values.edDicValues->setPlainText(QStringLiteral("Bronze"));
                    PressCancel(values);
                });
                dialog.btMoreOptions->click();
                EXPECT_EQ(dialog.Row().ValueList, "Gold\r\nSilver");

                // A default not in the list keeps the dialog open with its box focused.
                ui->Answers = {1};
                dialog.edDefValue->setText(QStringLiteral("Bronze"));
                dialog.edFieldName->setFocus();
                PressOk(dialog);
                EXPECT_TRUE(dialog.isVisible());
                ASSERT_EQ(ui->Shown.size(), 1u);
                EXPECT_EQ(ui->Shown[0].Text, "Invalid field value. \"Level\" expects one of its predefined values.");
                EXPECT_EQ(dialog.focusWidget(), dialog.edDefValue);
                // So does a blank name, with the name box focused.
                ui->Answers = {1};
                dialog.edDefValue->setText(QStringLiteral("silver"));
                // A name of spaces only counts as blank and is refused.
                dialog.edFieldName->setText(QStringLiteral("  "));
                PressOk(dialog);
                EXPECT_TRUE(dialog.isVisible());
                EXPECT_EQ(dialog.focusWidget(), dialog.edFieldName);
                dialog.edFieldName->setText(QStringLiteral("Level"));
                PressOk(dialog);
            });
            Pick(form, "Description");
            form.acAddField->trigger();
            const TFieldsEditorField& level = EditorRow("Level");
            EXPECT_EQ(level.SubType, 4);
            EXPECT_EQ(level.ValueList, "Gold\r\nSilver");
            EXPECT_EQ(level.Value(), "silver");

            // Opened again, the field shows what it has.
            script.Then<TAddFieldForm>([&](TAddFieldForm& dialog) {
                EXPECT_EQ(dialog.cbFieldOption->currentText(), QStringLiteral("Predefined values"));
                EXPECT_TRUE(dialog.btMoreOptions->isEnabled());
                EXPECT_EQ(dialog.edDefValue->text(), QStringLiteral("silver"));
                PressCancel(dialog);
            });
            // The new field is still focused, so Properties opens it; Cancel leaves it unchanged.
            form.acProperties->trigger();
        },
        false);
}

// --- the section dialog

TEST_F(FieldsEditorFormTest, SectionsAreAddedAndRenamedWithUniqueNames) {
    OpenTeam();
    TDialogScript script;
    Customize(
        script,
        [&](TFieldsEditorForm& form) {
            script.Then<TAddSectionForm>([&](TAddSectionForm& dialog) {
                EXPECT_EQ(dialog.windowTitle(), QStringLiteral("New section"));
                EXPECT_EQ(dialog.tx_name->text(), QStringLiteral("Section name:"));
                EXPECT_EQ(dialog.ed_name->text(), QString());
                EXPECT_EQ(dialog.focusWidget(), dialog.ed_name);
                // This answers the error box that the duplicate name raises.
                ui->Answers = {1};
                // "general" clashes with the existing "General", so section names are compared
                // without regard to case.
                dialog.ed_name->setText(QStringLiteral("general"));
                PressOk(dialog);
                EXPECT_TRUE(dialog.isVisible());
                ASSERT_EQ(ui->Shown.size(), 1u);
                EXPECT_EQ(ui->Shown[0].Text, "Section 'general' already exists.");
                dialog.ed_name->setText(QStringLiteral("Extra"));
                PressOk(dialog);
            });
            Pick(form, "Title");
            form.acAddSection->trigger();
            // A new section goes to the end of the list, even though Title was focused.
            EXPECT_EQ(RowsText(form), std::string(kDefaultRows) + " [Extra]");
            EXPECT_EQ(FocusedRow(form), "Extra");

            // A double click opens the properties of the row.
            script.Then<TAddSectionForm>([&](TAddSectionForm& dialog) {
                EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Section properties"));
                EXPECT_EQ(dialog.ed_name->text(), QStringLiteral("Advanced"));
                dialog.ed_name->setText(QStringLiteral("More"));
                PressOk(dialog);
            });
            // As a mouse sends it: a click, then the second press as the double click.
            const QPoint advanced = RowRect(form, "Advanced").center();
            QTest::mouseClick(form.lvFields->viewport(), Qt::LeftButton, Qt::NoModifier, advanced);
            QTest::mouseDClick(form.lvFields->viewport(), Qt::LeftButton, Qt::NoModifier, advanced);
            // The release completes the press that the double click began.
            QTest::mouseRelease(form.lvFields->viewport(), Qt::LeftButton, Qt::NoModifier, advanced);
            // The section is renamed in its place, and its fields stay under it.
            EXPECT_EQ(RowsText(form),
                      "[General] Title User name Account URL Password [More] Created Modified Modified by Expire on "
                      "Description [Extra]");
        },
        false);
}

// --- a whole run

TEST_F(FieldsEditorFormTest, ChangesAreAppliedAndSavedWithTheDatabase) {
    TPwdBase& db = OpenTeam(true);
    TPwdFolder* web = View().AddTemplateFolder(db, "Web accounts", "web_accounts", 9);
    ASSERT_NE(web, nullptr);
    // A shared database is saved under its lock.
    ASSERT_TRUE(app->LockDatabase(db, 10, false));
    app->SaveDatabase(&db, false);
    app->UnlockDatabase(db, false);
    View().SetCurrentFolder(web);
    // This layout names its expiry field "Expires", unlike the default "Expire on".
    ASSERT_EQ(LayoutText(*web->GetFields()),
              "[General] Title User name Account URL Password [Advanced] Created Modified Modified by Expires "
              "Description");

    TDialogScript script;
    const bool applied = Customize(
        script,
        [&](TFieldsEditorForm& form) {
            script.Then<TAddSectionForm>([](TAddSectionForm& dialog) {
                dialog.ed_name->setText(QStringLiteral("Extra"));
                PressOk(dialog);
            });
            // No row was picked beforehand, and the new section still goes to the end.
            form.acAddSection->trigger();
            script.Then<TAddFieldForm>([](TAddFieldForm& dialog) {
                // The section combo preselects Extra, the section that was just added.
                EXPECT_EQ(dialog.cbSection->currentText(), QStringLiteral("Extra"));
                dialog.edFieldName->setText(QStringLiteral("PIN"));
                Choose(*dialog.cbFieldType, "Integer");
                dialog.edDefValue->setText(QStringLiteral("1234"));
                PressOk(dialog);
            });
            form.acAddField->trigger();
            // A text field made an integer asks first.
            script.Then<TAddFieldForm>([&](TAddFieldForm& dialog) {
                Choose(*dialog.cbFieldType, "Integer");
                ui->Answers = {1};
                PressOk(dialog);
                ASSERT_EQ(ui->Shown.size(), 1u);
                EXPECT_EQ(ui->Shown[0].Flags, 52 | 0x100);  // Enter keeps the type
            });
            Pick(form, "Account");
            form.acProperties->trigger();
            Pick(form, "URL");
            // URL moves above Account within General.
            form.acMoveUp->trigger();
            EXPECT_EQ(RowsText(form),
                      "[General] Title User name URL Account Password [Advanced] Created Modified Modified by "
                      "Expires Description [Extra] PIN");
        },
        true);
    EXPECT_TRUE(applied);
    // Once applied, the database has been written to disk and no longer counts as modified.
    EXPECT_FALSE(db.Modified());

    // A separate object reads the same file, so the checks see what was saved rather than what is
    // held in memory.
    TPwdBase saved;
    saved.SetFileName(db.FileName());
    saved.OpenWithPassword(test::kDbPassword);
    TPwdFolder* copy = Child(saved, "Web accounts");
    ASSERT_NE(copy, nullptr);
    TPwdFieldsList& layout = *copy->GetFields();
    EXPECT_EQ(LayoutText(layout),
              "[General] Title User name URL Account Password [Advanced] Created Modified Modified by Expires "
              "Description [Extra] PIN");
    EXPECT_EQ(layout.FindByName("Account")->FieldType(), ftInteger);
    EXPECT_EQ(layout.FindByName("PIN")->FieldType(), ftInteger);
    EXPECT_EQ(layout.FindByName("PIN")->DefaultValue(), "1234");
    // The system field Created keeps its system subtype through the save.
    EXPECT_EQ(layout.FindByName("Created")->SubType(), fstCreated);
}

}  // namespace
}  // namespace qv
