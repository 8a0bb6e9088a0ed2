// The name binding between an editor and its dialog, driven as the user drives a dialog: the
// tests answer the modal dialog through the dialog script by typing into its controls and
// pressing its buttons.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>
#include <string>
#include <vector>

#include "app/Editors.h"
#include "app/PwdMgrApp.h"
#include "tests/support/ControllerHarness.h"
#include "tests/support/DialogScript.h"
#include "ui/dialogs/BaseEditorForm.h"

namespace qv {
namespace {

// A dialog with a text box, a check box, a fixed-list combo box and a label, named with other
// cases than the fields.
class SampleForm : public TBaseEditorForm {
public:
    // The object names differ from the field names in case and carry a two-letter prefix:
    // "ed_Password" is expected to show field "password" and "tx_Password" its caption plus a
    // colon, "ED_FLAG" holds "flag", "ed_user" picks "user" from a fixed list, and "tx_note"
    // belongs to "note", whose caption is empty.
    explicit SampleForm(TBaseFormEditor& driver) : TBaseEditorForm(driver) {
        setObjectName(QStringLiteral("SampleForm"));
        auto* layout = new QVBoxLayout(this);
        label = new QLabel(QStringLiteral("untouched"), this);
        label->setObjectName(QStringLiteral("tx_Password"));
        edit = new QLineEdit(this);
        edit->setObjectName(QStringLiteral("ed_Password"));
        check = new QCheckBox(this);
        check->setObjectName(QStringLiteral("ED_FLAG"));
        combo = new QComboBox(this);
        combo->setObjectName(QStringLiteral("ed_user"));
        combo->addItems({QStringLiteral("alice"), QStringLiteral("bob")});
        emptyLabel = new QLabel(QStringLiteral("keep me"), this);
        emptyLabel->setObjectName(QStringLiteral("tx_note"));
        for (QWidget* w : std::vector<QWidget*>{label, edit, check, combo, emptyLabel}) layout->addWidget(w);
        // MakeButtons supplies the button box whose Ok and Cancel buttons test::ClickButton
        // presses in the scripts below.
        layout->addWidget(MakeButtons(*this));
    }
    // Counts the calls so the tests can check that Ok applies the values once and that Cancel or
    // the close box never does.
    void ApplyValues() override { ++applied; }
    // Keeps every index the form was asked to focus; the required-field test expects 0, the index
    // of "password", the first field added.
    void FocusField(std::int32_t index) override { focused.push_back(index); }

    QLabel* label;
    QLineEdit* edit;
    QCheckBox* check;
    QComboBox* combo;
    QLabel* emptyLabel;
    int applied = 0;
    std::vector<std::int32_t> focused;
};

// Differs from SampleForm only in its object name, so a script can tell which of the two forms was
// shown.
class OtherForm : public SampleForm {
public:
    explicit OtherForm(TBaseFormEditor& driver) : SampleForm(driver) { setObjectName(QStringLiteral("OtherForm")); }
};

class BaseEditorFormTest : public ::testing::Test {
protected:
    // harness is declared before editor, so the application exists when the editor is built on it;
    // the caption set here is expected as the dialog's window title.
    BaseEditorFormTest() : editor(*harness.app) { editor.SetCaption("Sample"); }
    /// The fields of one run, as a controller fills them.
    void AddFields(const std::string& flag) {
        // Only "password" gets the fourth argument, and the tests treat it as required: Ok with it
        // blank keeps the dialog open.
        editor.Fields().Add("password", "Password", "secret", true);
        editor.Fields().Add("flag", "Remember me", flag);
        editor.Fields().Add("user", "User", "bob");
        // An empty caption, so the label "tx_note" keeps its own text.
        editor.Fields().Add("note", "", "n");
        // No control in SampleForm has this name, so the value must come back from Ok unchanged.
        editor.Fields().Add("unbound", "Unbound", "passes through");
    }

    test::TControllerHarness<> harness;
    TCustomEditor editor;
};

TEST_F(BaseEditorFormTest, LoadsByNameAndReadsBackOnOk) {
    ASSERT_NE(TBaseEditorForm::BindEditor<SampleForm>(editor), nullptr);
    // "1" and "+" are expected to check the box, while "" and "0" leave it clear; after Ok with
    // the box checked, the field reads back "1" whatever it held before.
    for (const std::string flag : {"1", "+", "", "0"}) {
        SCOPED_TRACE(flag);
        AddFields(flag);
        TEditorSession session(editor);
        test::TDialogScript script;
        // The script runs this handler when the modal dialog opens inside editor.Execute(), and
        // answers it as a user would.
        script.Then<SampleForm>([&](SampleForm& form) {
            EXPECT_EQ(form.windowTitle(), QStringLiteral("Sample"));
            EXPECT_EQ(form.edit->text(), QStringLiteral("secret"));
            EXPECT_EQ(form.label->text(), QStringLiteral("Password:"));
            EXPECT_EQ(form.check->isChecked(), flag == "1" || flag == "+");
            EXPECT_EQ(form.check->text(), QStringLiteral("Remember me"));
            EXPECT_EQ(form.combo->currentText(), QStringLiteral("bob"));
            // A field without a caption leaves its label alone.
            EXPECT_EQ(form.emptyLabel->text(), QStringLiteral("keep me"));
            form.edit->setText(QStringLiteral("typed"));
            form.check->setChecked(true);
            // Index 0 is "alice", so "user" is expected to change from "bob" to "alice".
            form.combo->setCurrentIndex(0);
            test::ClickButton(form, QDialogButtonBox::Ok);
            EXPECT_EQ(form.applied, 1);
        });
        ASSERT_TRUE(editor.Execute());
        EXPECT_EQ(editor.Fields().FieldByName("password").Value(), "typed");
        EXPECT_EQ(editor.Fields().FieldByName("flag").Value(), "1");
        EXPECT_EQ(editor.Fields().FieldByName("user").Value(), "alice");
        EXPECT_EQ(editor.Fields().FieldByName("unbound").Value(), "passes through");
    }
}

TEST_F(BaseEditorFormTest, AnUncheckedBoxReadsBackEmpty) {
    TBaseEditorForm::BindEditor<SampleForm>(editor);
    AddFields("+");
    TEditorSession session(editor);
    test::TDialogScript script;
    script.Then<SampleForm>([](SampleForm& form) {
        form.check->setChecked(false);
        test::ClickButton(form, QDialogButtonBox::Ok);
    });
    ASSERT_TRUE(editor.Execute());
    // An unchecked box gives an empty value, not "0".
    EXPECT_EQ(editor.Fields().FieldByName("flag").Value(), "");
}

TEST_F(BaseEditorFormTest, ASecondBindingKeepsTheFirst) {
    ASSERT_NE(TBaseEditorForm::BindEditor<SampleForm>(editor), nullptr);
    // The second binding returns nullptr and leaves SampleForm bound, which the script checks by
    // the object name of the dialog that opens.
    EXPECT_EQ(TBaseEditorForm::BindEditor<OtherForm>(editor), nullptr);
    AddFields("");
    TEditorSession session(editor);
    test::TDialogScript script;
    // Then<QDialog> matches whichever form opens; reject() closes it without reading any values.
    script.Then<QDialog>([](QDialog& dialog) {
        EXPECT_EQ(dialog.objectName(), QStringLiteral("SampleForm"));
        dialog.reject();
    });
    editor.Execute();
}

TEST_F(BaseEditorFormTest, CancelAndTheCloseBoxReadNothing) {
    TBaseEditorForm::BindEditor<SampleForm>(editor);
    for (const bool closeBox : {false, true}) {
        AddFields("");
        TEditorSession session(editor);
        test::TDialogScript script;
        script.Then<SampleForm>([&](SampleForm& form) {
            form.edit->setText(QStringLiteral("typed"));
            if (closeBox) {
                // Closing by the close box must act exactly like Cancel: Execute() returns false
                // and nothing typed reaches the fields.
                form.close();
            } else {
                test::ClickButton(form, QDialogButtonBox::Cancel);
            }
            EXPECT_EQ(form.applied, 0);
        });
        EXPECT_FALSE(editor.Execute());
        EXPECT_EQ(editor.Fields().FieldByName("password").Value(), "secret");
    }
}

TEST_F(BaseEditorFormTest, OkWithAnEmptyRequiredFieldFocusesItAndStaysOpen) {
    TBaseEditorForm::BindEditor<SampleForm>(editor);
    AddFields("");
    TEditorSession session(editor);
    int boxes = 0;
    // Stands in for the message box so the test can count it; the test expects exactly one box for
    // the blank required field.
    harness.app->OnMessageBox = [&](const std::string&, const std::string&, const std::string&, const std::string&,
                                    const std::string&, std::uint32_t) {
        ++boxes;
        return 0;
    };
    test::TDialogScript script;
    script.Then<SampleForm>([&](SampleForm& form) {
        // Only spaces count as empty. Focus is put on the check box first, so finding it on the
        // edit afterwards shows that the form moved it.
        form.edit->setText(QStringLiteral("   "));
        form.check->setFocus();
        test::ClickButton(form, QDialogButtonBox::Ok);
        EXPECT_TRUE(form.isVisible());
        // The dialog stays visible with no accepted result: Ok was refused, not turned into a
        // close.
        EXPECT_EQ(form.result(), QDialog::Rejected);
        EXPECT_EQ(form.focusWidget(), form.edit);
        ASSERT_FALSE(form.focused.empty());
        EXPECT_EQ(form.focused.back(), 0);
        EXPECT_EQ(boxes, 1);
        form.edit->setText(QStringLiteral("now"));
        // With text present the second Ok passes the check, so Execute() returns true and
        // "password" reads "now".
        test::ClickButton(form, QDialogButtonBox::Ok);
    });
    ASSERT_TRUE(editor.Execute());
    EXPECT_EQ(editor.Fields().FieldByName("password").Value(), "now");
}

}  // namespace
}  // namespace qv
