// The dialogs of a database that opened read-only, for each of the two reasons (its file may not
// be written, or another program holds it), driven as the user drives them: every value is shown
// and none takes a change, the record's password can still be revealed, and the only button is
// Close. Nothing the user does in them reaches the database.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QToolButton>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/DataView.h"
#include "app/FieldListEditor.h"
#include "app/FolderEditor.h"
#include "database/PwdBase.h"
#include "tests/support/DialogScript.h"
#include "tests/support/ReadOnlyFile.h"
#include "tests/support/RecordValues.h"
#include "tests/ui/FrameFixture.h"
#include "ui/dialogs/AddFieldForm.h"
#include "ui/dialogs/AddFolderForm.h"
#include "ui/dialogs/AddRecordForm.h"
#include "ui/dialogs/AddSectionForm.h"
#include "ui/widgets/EditButton.h"
#include "ui/dialogs/FieldsEditorForm.h"
#include "ui/widgets/ImageSelect.h"
#include "ui/mainwindow/RecordsFrame.h"

namespace qv {
namespace {

using test::KindName;
using test::TReadOnlyKind;

/// The dialog's buttons, by their text: a read-only dialog has "Close" alone.
std::string ButtonTexts(QDialog& dialog) {
    QStringList texts;
    for (QAbstractButton* button : dialog.findChild<QDialogButtonBox*>(QStringLiteral("Buttons"))->buttons())
        texts << button->text().remove(QLatin1Char('&'));
    return texts.join(QLatin1Char(' ')).toStdString();
}

/// Whether a value control takes no change: an edit box is read-only (its text can still be
/// selected and copied), anything else disabled.
bool TakesNoChange(const QWidget& control) {
    if (auto* edit = qobject_cast<const QLineEdit*>(&control)) return edit->isReadOnly();
    if (auto* memo = qobject_cast<const QPlainTextEdit*>(&control)) return memo->isReadOnly();
    if (auto* spin = qobject_cast<const QAbstractSpinBox*>(&control)) return spin->isReadOnly();
    return !control.isEnabled();
}

/// Types into control as the user would, then presses Escape in dialog, which closes it.
void TypeThenEscape(QDialog& dialog, QWidget& control) {
    control.setFocus();
    QTest::keyClicks(&control, QStringLiteral("typed"));
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

/// "Home" with a folder "Web" holding "Bank", whose layout has a field of every other control
/// kind too, opened read-only for the test's reason with the dialogs bound as the main window
/// binds them.
class ReadOnlyDialogsTest : public test::FrameFixture, public ::testing::WithParamInterface<TReadOnlyKind> {
protected:
    ReadOnlyDialogsTest() {
        db = &Make("vqbase1.dat", "Home", [](TPwdBase& base) {
            TPwdFieldsList& fields = *base.GetFields();
            test::AddSectionField(fields, "Count", ftInteger, fstRegular, 1, 10);
            test::AddSectionField(fields, "Active", ftBoolean, fstRegular, 1, 11);
            test::AddSectionField(fields, "Level", ftText, fstList, 1, 12)->SetListValues("Gold\r\nSilver");
            test::AddRecord(*test::AddFolder(base, "Web"), {{"Title", "Bank"},
                                                           {"Password", "s3cret"},
                                                           {"URL", "https://bank.example"},
                                                           {"Description", "a note"},
                                                           {"Count", "7"},
                                                           {"Active", "1"},
                                                           {"Level", "Gold"}});
        });
        file = db->FileName();
        holder = test::MakeReadOnly(file, GetParam());
        content = test::ReadFileBytes(file);
        Open(*db);
        EXPECT_TRUE(db->ReadOnly());
        web = test::FindFolder(*db, "Web");
        bank = test::FindRecord(*web, "Bank");
        app->SelectItem(web);
        TBaseEditorForm::BindEditor<TAddFolderForm>(View().FolderEditor());
        TFieldsEditorForm::BindEditor(View().FieldListEditor());
    }
    ~ReadOnlyDialogsTest() override {
        frame.ClearFolder();
        // Nothing the user did reached the database or its file, and nothing had to be said.
        EXPECT_FALSE(db->Modified());
        EXPECT_EQ(test::ReadFileBytes(file), content);
        EXPECT_TRUE(ui->Shown.empty());
    }

    std::shared_ptr<void> holder;
    TPwdBase* db = nullptr;
    TPwdFolder* web = nullptr;
    TPwdPassword* bank = nullptr;
    std::string file;
    std::string content;
    TfrmRecords frame;
};

TEST_P(ReadOnlyDialogsTest, TheRecordDialogShowsEveryValueReadOnlyAndOnlyCloses) {
    frame.SetFolder(web, &View());
    View().SetFocusedItem(bank);
    test::TDialogScript dialogs;
    dialogs.Then<TAddRecordForm>([&](TAddRecordForm& form) {
        EXPECT_EQ(ButtonTexts(form), "Close");
        for (const TAddRecordForm::TControlEntry& entry : form.ControlTable()) {
            SCOPED_TRACE(entry.Control->objectName().toStdString());
            EXPECT_TRUE(TakesNoChange(*entry.Control));
        }
        EXPECT_FALSE(form.IconPicker()->isEnabled());
        auto* password = qobject_cast<TEditButton*>(FindControl(form, QStringLiteral("ed_Password")));
        ASSERT_NE(password, nullptr);
        EXPECT_FALSE(password->Button()->isEnabled()) << "the generator would replace the password";
        // Reading is still allowed: the password is revealed.
        auto* show = password->parentWidget()->findChild<QCheckBox*>(QStringLiteral("Show"));
        ASSERT_TRUE(show->isEnabled());
        show->click();
        EXPECT_EQ(password->text(), QStringLiteral("s3cret"));
        // The URL still opens (nothing is opened here: its button is only enabled).
        auto* url = qobject_cast<TEditButton*>(FindControl(form, QStringLiteral("ed_URL")));
        ASSERT_NE(url, nullptr);
        EXPECT_TRUE(url->Button()->isEnabled());

        auto* title = qobject_cast<QLineEdit*>(FindControl(form, QStringLiteral("ed_Title")));
        ASSERT_NE(title, nullptr);
        TypeThenEscape(form, *title);
        EXPECT_EQ(title->text(), QStringLiteral("Bank"));
    });
    frame.EditRecord(1);
    EXPECT_EQ(test::TextOf(*bank, "Title"), "Bank");
}

TEST_P(ReadOnlyDialogsTest, TheFolderDialogShowsTheNameAndIconAndOnlyCloses) {
    test::TDialogScript dialogs;
    dialogs.Then<TAddFolderForm>([](TAddFolderForm& form) {
        EXPECT_EQ(ButtonTexts(form), "Close");
        EXPECT_EQ(form.ed_name->text(), QStringLiteral("Web"));
        EXPECT_TRUE(form.ed_name->isReadOnly());
        EXPECT_FALSE(form.IconPicker->isEnabled());
        QTest::keyClicks(form.ed_name, QStringLiteral("typed"));
        EXPECT_EQ(form.ed_name->text(), QStringLiteral("Web"));
        form.findChild<QDialogButtonBox*>(QStringLiteral("Buttons"))->button(QDialogButtonBox::Close)->click();
        EXPECT_EQ(form.result(), QDialog::Rejected);
    });
    View().EditFolder(true);
    EXPECT_EQ(web->GetName(), "Web");
}

TEST_P(ReadOnlyDialogsTest, TheFieldListOffersOnlyPropertiesAndItsDialogsOnlyShow) {
    const auto pick = [](TFieldsEditorForm& form, const char* name) {
        const QList<QTableWidgetItem*> found = form.lvFields->findItems(QString::fromUtf8(name), Qt::MatchExactly);
        ASSERT_EQ(found.size(), 1) << name;
        QTest::mouseClick(form.lvFields->viewport(), Qt::LeftButton, Qt::NoModifier,
                          form.lvFields->visualItemRect(found.front()).center());
    };
    const auto answerField = [](TAddFieldForm& field) {
        EXPECT_EQ(ButtonTexts(field), "Close");
        for (QWidget* control : std::initializer_list<QWidget*>{field.edFieldName, field.cbFieldType,
                                                                field.cbFieldOption, field.edDefValue,
                                                                field.cbSection, field.edDescription}) {
            SCOPED_TRACE(control->objectName().toStdString());
            EXPECT_TRUE(TakesNoChange(*control));
        }
        if (field.edFieldName->text() == QStringLiteral("Level")) {
            // The list values are still there to read.
            EXPECT_TRUE(field.btMoreOptions->isEnabled());
            field.btMoreOptions->click();
        }
        TypeThenEscape(field, *field.edFieldName);
    };
    test::TDialogScript dialogs;
    dialogs
        .Then<TFieldsEditorForm>([&](TFieldsEditorForm& list) {
            EXPECT_EQ(ButtonTexts(list), "Close");
            // "Web" uses the root's layout: no question offers it a layout of its own.
            for (const char* row : {"Title", "Level", "General"}) {
                SCOPED_TRACE(row);
                pick(list, row);
                EXPECT_FALSE(list.tbtAdd->isEnabled());
                EXPECT_FALSE(list.acAddField->isEnabled());
                EXPECT_FALSE(list.acAddSection->isEnabled());
                EXPECT_FALSE(list.acDelete->isEnabled());
                EXPECT_FALSE(list.acMoveUp->isEnabled());
                EXPECT_FALSE(list.acMoveDown->isEnabled());
                ASSERT_TRUE(list.acProperties->isEnabled());
                list.acProperties->trigger();
            }
            QTest::keyClick(&list, Qt::Key_Escape);
        })
        .Then<TAddFieldForm>(answerField)
        .Then<TAddFieldForm>(answerField)
        .Then<TDicValuesForm>([](TDicValuesForm& values) {
            EXPECT_EQ(ButtonTexts(values), "Close");
            EXPECT_EQ(values.edDicValues->toPlainText(), QStringLiteral("Gold\nSilver"));
            EXPECT_TRUE(values.edDicValues->isReadOnly());
            TypeThenEscape(values, *values.edDicValues);
            EXPECT_EQ(values.edDicValues->toPlainText(), QStringLiteral("Gold\nSilver"));
        })
        .Then<TAddSectionForm>([](TAddSectionForm& section) {
            EXPECT_EQ(ButtonTexts(section), "Close");
            EXPECT_EQ(section.ed_name->text(), QStringLiteral("General"));
            TypeThenEscape(section, *section.ed_name);
        });
    EXPECT_FALSE(View().CustomizeFields());
    EXPECT_EQ(dialogs.Met, (std::vector<std::string>{"FieldsEditorForm", "AddFieldForm", "AddFieldForm",
                                                     "DicValuesForm", "AddSectionForm"}));
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ReadOnlyDialogsTest, test::kAllReadOnlyKinds, KindName);

}  // namespace
}  // namespace qv
