// The folder dialog bound to the program's own data view: the new-folder dialog with its
// template list (the icon follows the template chosen; a user without right A gets only the
// parent's layout), the edit dialog without the template row, and name and icon applied through
// the data view's folder command.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <string>

#include "app/DataView.h"
#include "app/FolderEditor.h"
#include "database/PwdBase.h"
#include "tests/support/DialogScript.h"
#include "tests/ui/FrameFixture.h"
#include "ui/dialogs/AddFolderForm.h"
#include "ui/widgets/ImageSelect.h"

namespace qv {
namespace {

constexpr int kWebIcon = 10;  // the stored icon index of the parent folder

class AddFolderFormTest : public test::FrameFixture {
protected:
    AddFolderFormTest() {
        db = &Make("vqbase1.dat", "Home", [](TPwdBase& base) {
            auto clerk = std::make_unique<TPwdBaseUser>();
            clerk->SetName("clerk");
            clerk->SetRights("IUD");
            clerk->SetGuid(NewGuid());
            base.Users().AddUser(std::move(clerk));
            TPwdFolder* folder = test::AddFolder(base, "Web");
            folder->Edit();
            folder->SetIconIndex(kWebIcon);
            folder->Post();
        });
        Open(*db);
        web = Child(*db, "Web");
        View().SetCurrentFolder(web);
        TBaseEditorForm::BindEditor<TAddFolderForm>(View().FolderEditor());
    }
    /// Runs the folder command with the dialog handled by answer.
    TPwdFolder* Run(bool edit, const std::function<void(TAddFolderForm&)>& answer) {
        test::TDialogScript script;
        script.Then<TAddFolderForm>(answer);
        return View().EditFolder(edit);
    }
    static QStringList Items(const QComboBox& combo) {
        QStringList items;
        for (int i = 0; i < combo.count(); ++i) items << combo.itemText(i);
        return items;
    }

    TPwdBase* db = nullptr;
    TPwdFolder* web = nullptr;
};

TEST_F(AddFolderFormTest, ANewFolderStartsWithItsParentsIconAndTakesTheTemplatesIcon) {
    TPwdFolder* made = Run(false, [&](TAddFolderForm& form) {
        EXPECT_EQ(form.windowTitle(), QStringLiteral("New folder"));
        EXPECT_EQ(form.tx_name->text(), QStringLiteral("Folder name:"));
        EXPECT_EQ(form.tx_template->text(), QStringLiteral("Fields template:"));
        EXPECT_TRUE(form.ed_template->isVisible());
        EXPECT_EQ(Items(*form.ed_template),
                  QStringList({"Use parent fields", "Web accounts", "Notes", "Credit cards", "Persons", "Software licenses"}));
        EXPECT_EQ(form.ed_template->currentText(), QStringLiteral("Use parent fields"));
        EXPECT_EQ(form.IconPicker->Selected(), kWebIcon) << "the parent's icon, not the template's";
        EXPECT_EQ(form.IconPicker->FirstImage(), FolderOpenImageIndex);
        EXPECT_EQ(form.IconPicker->Database(), db);
        // The picker stands at the name box's old place, the box keeps its right edge.
        EXPECT_EQ(form.IconPicker->height(), form.ed_name->height());
        EXPECT_EQ(form.IconPicker->y(), form.ed_name->y());
        EXPECT_EQ(form.ed_name->geometry().right(), form.ed_template->geometry().right());
        EXPECT_GT(form.ed_name->x(), form.IconPicker->geometry().right());

        // The user picks "Credit cards" (three down), goes back to the top, then down again.
        for (int i = 0; i < 3; ++i) QTest::keyClick(form.ed_template, Qt::Key_Down);
        ASSERT_EQ(form.ed_template->currentText(), QStringLiteral("Credit cards"));
        EXPECT_EQ(form.IconPicker->Selected(), 4);
        QTest::keyClick(form.ed_template, Qt::Key_Home);
        EXPECT_EQ(form.IconPicker->Selected(), 1);
        for (int i = 0; i < 3; ++i) QTest::keyClick(form.ed_template, Qt::Key_Down);
        form.ed_name->setText(QStringLiteral("Cards"));
        test::ClickButton(form, QDialogButtonBox::Ok);
    });
    ASSERT_NE(made, nullptr);
    ASSERT_NE(made, web);
    EXPECT_EQ(made->GetName(), "Cards");
    EXPECT_EQ(made->StoredIconIndex(), 4);
    EXPECT_TRUE(made->HasOwnFields()) << "the template's layout";
}

TEST_F(AddFolderFormTest, AnExistingFoldersDialogHasNoTemplateRowAndIs28PixelsLower) {
    int newHeight = 0;
    Run(false, [&](TAddFolderForm& form) {
        newHeight = form.height();
        test::ClickButton(form, QDialogButtonBox::Cancel);
    });
    EXPECT_EQ(newHeight, 132);
    TPwdFolder* edited = Run(true, [&](TAddFolderForm& form) {
        EXPECT_EQ(newHeight - form.height(), 28);
        EXPECT_FALSE(form.ed_template->isVisible());
        EXPECT_FALSE(form.tx_template->isVisible());
        EXPECT_EQ(form.ed_name->text(), QStringLiteral("Web"));
        EXPECT_EQ(form.IconPicker->Selected(), kWebIcon);
        // A new icon picked from the grid: row 1, column 5 is position 16.
        QTest::mouseClick(form.IconPicker, Qt::LeftButton);
        Settle();
        TImageSelectTree* tree = form.IconPicker->Tree();
        ASSERT_NE(tree, nullptr);
        QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualRect(tree->model()->index(1, 5)).center());
        Settle();
        EXPECT_EQ(form.IconPicker->DropDownForm(), nullptr);
        form.ed_name->setText(QStringLiteral("Web sites"));
        test::ClickButton(form, QDialogButtonBox::Ok);
    });
    ASSERT_EQ(edited, web);
    EXPECT_EQ(web->GetName(), "Web sites");
    EXPECT_EQ(web->StoredIconIndex(), 16);
}

TEST_F(AddFolderFormTest, WithoutRightAOnlyTheParentsFieldsAreOffered) {
    db->Logon(db->Users().FindByName("clerk")->Guid());
    TPwdFolder* made = Run(false, [&](TAddFolderForm& form) {
        EXPECT_EQ(Items(*form.ed_template), QStringList({"Use parent fields"}));
        EXPECT_TRUE(form.ed_template->isVisible());
        test::ClickButton(form, QDialogButtonBox::Ok);
    });
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->GetName(), "New folder");
    EXPECT_EQ(made->StoredIconIndex(), kWebIcon);
    EXPECT_FALSE(made->HasOwnFields());
}

}  // namespace
}  // namespace qv
