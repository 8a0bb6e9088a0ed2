// The two credential dialogs: the log-on dialog bound to the controller's log-on editor (the
// remembered user preselected, both values required by the editor's own check) and the master
// password dialog (its prompt, its growth for a long database name, the password handed over
// once with every copy in the box wiped).

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <string>
#include <vector>

#include "app/PwdMgrApp.h"
#include "app/UserLogonUI.h"
#include "base/Format.h"
#include "tests/support/DialogScript.h"
#include "tests/ui/FrameFixture.h"
#include "ui/dialogs/EnterPwdForm.h"
#include "ui/platform/Scaler.h"
#include "ui/dialogs/UserLogonForm.h"

namespace qv {
namespace {

void PressOk(QDialog& dialog) {
    test::ClickButton(dialog, QDialogButtonBox::Ok);
}

class UserLogonFormTest : public test::FrameFixture {
protected:
    UserLogonFormTest() { TBaseEditorForm::BindEditor<TUserLogonForm>(app->LogonEditor()); }

    /// One attempt as the controller's log-on fills it; the dialog handled by answer.
    bool Attempt(const std::vector<std::string>& names, const std::string& remembered,
                 const std::function<void(TUserLogonForm&)>& answer) {
        TUserLogonUI& editor = app->LogonEditor();
        editor.UserNames() = names;
        editor.SetCaption("Log on as user");
        editor.Fields().Add("user", "User name", remembered, true);
        editor.Fields().Add("password", "Password", "", true);
        const TEditorSession session(editor);
        test::TDialogScript script;
        script.Then<TUserLogonForm>(answer);
        const bool ok = editor.Execute();
        if (ok) {
            user = editor.Fields().FieldByName("user").Value();
            password = editor.Fields().FieldByName("password").Value();
        }
        return ok;
    }

    std::string user;
    std::string password;
};

TEST_F(UserLogonFormTest, TheRememberedUserIsPreselectedAndBothValuesComeBack) {
    ASSERT_TRUE(Attempt({"alice", "bob", "carol"}, "bob", [](TUserLogonForm& form) {
        EXPECT_EQ(form.windowTitle(), QStringLiteral("Log on as user"));
        EXPECT_EQ(form.ed_user->count(), 3);
        EXPECT_EQ(form.ed_user->currentText(), QStringLiteral("bob"));
        EXPECT_EQ(form.tx_user->text(), QStringLiteral("User name:"));
        EXPECT_EQ(form.tx_Password->text(), QStringLiteral("Password:"));
        EXPECT_EQ(form.ed_Password->echoMode(), QLineEdit::Password);
        EXPECT_EQ(form.focusWidget(), form.ed_Password);
        EXPECT_FALSE(form.ImgKeys->pixmap().isNull());
        QTest::keyClicks(form.ed_Password, "pa55");
        PressOk(form);
    }));
    EXPECT_EQ(user, "bob");
    EXPECT_EQ(password, "pa55");

    // A remembered name no longer in the list proposes none.
    ASSERT_TRUE(Attempt({"alice", "carol"}, "bob", [](TUserLogonForm& form) {
        EXPECT_EQ(form.ed_user->currentIndex(), -1);
        form.ed_user->setCurrentIndex(1);
        form.ed_Password->setText("x");
        PressOk(form);
    }));
    EXPECT_EQ(user, "carol");
}

TEST_F(UserLogonFormTest, OkReportsAMissingUserOrPasswordAndKeepsTheDialogOpen) {
    struct Case {
        std::vector<std::string> names;
        const char* typed;
        const char* missing;
    };
    const Case cases[] = {
        {{"alice"}, "", "Password"},
        {{"alice"}, "   ", "Password"},
        {{}, "pa55", "User name"},  // no names to choose from
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.missing);
        ui->Shown.clear();
        ui->Answers = {1};
        EXPECT_FALSE(Attempt(c.names, "alice", [&](TUserLogonForm& form) {
            form.ed_Password->setText(QString::fromUtf8(c.typed));
            PressOk(form);
            EXPECT_TRUE(form.isVisible()) << "still open";
            EXPECT_EQ(form.result(), QDialog::Rejected);
            form.reject();
        }));
        ASSERT_EQ(ui->Shown.size(), 1u);
        EXPECT_EQ(ui->Shown[0].Text, Format("Please enter a value for \"%s\".", c.missing));
    }
}

// ---------------------------------------------------------------------------------------------

class EnterPwdFormTest : public ::testing::Test {
protected:
    /// The dialog as the main window fills it for a database named name, shown.
    static std::unique_ptr<TEnterPwdForm> ShowFor(const std::string& name) {
        auto form = std::make_unique<TEnterPwdForm>();
        form->txEnterPass->setText(QString::fromStdString(Format(form->txEnterPass->text().toStdString().c_str(), name)));
        form->show();
        return form;
    }
};

TEST_F(EnterPwdFormTest, ThePromptStartsAsTheFormat) {
    TEnterPwdForm form;
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Enter password"));
    EXPECT_EQ(form.txEnterPass->text(), QStringLiteral("Please, enter password to open '%s' database."));
    EXPECT_EQ(form.edPassword->echoMode(), QLineEdit::Password);
    EXPECT_EQ(form.size(), QSize(ScaleX(361), ScaleX(152)));
}

TEST_F(EnterPwdFormTest, ALongNameMakesTheDialogTallerByWholeLinesWithThePasswordBoxAtTheBottom) {
    const auto plain = ShowFor("Home");
    const auto wide = ShowFor("The family's shared household accounts, insurance papers and the archive of 2019");
    EXPECT_FALSE(wide->ImgKeys->pixmap().isNull());
    // The prompt of each fills whole lines, so the long name adds whole lines.
    const int line = QFontMetrics(wide->txEnterPass->font()).lineSpacing();
    EXPECT_GT(wide->height(), plain->height());
    EXPECT_EQ((wide->height() - plain->height()) % line, 0) << wide->height() - plain->height() << " vs " << line;
    for (TEnterPwdForm* form : {plain.get(), wide.get()}) {
        // The whole prompt has room, and the password row keeps its distance to the bottom.
        const QRect needed = QFontMetrics(form->txEnterPass->font())
                                 .boundingRect(QRect(0, 0, form->txEnterPass->width(), 0), Qt::TextWordWrap,
                                               form->txEnterPass->text());
        EXPECT_GE(form->txEnterPass->height(), needed.height());
        EXPECT_LE(form->txEnterPass->geometry().bottom(), form->edPassword->y());
    }
    EXPECT_EQ(wide->height() - wide->edPassword->y(), plain->height() - plain->edPassword->y());
    EXPECT_EQ(wide->edPassword->width(), plain->edPassword->width());
}

TEST_F(EnterPwdFormTest, TakePasswordHandsTheTextOverOnceAndWipesTheBox) {
    const auto form = ShowFor("Home");
    QTest::keyClicks(form->edPassword, QStringLiteral("s3cr"));
    form->edPassword->insert(QStringLiteral("\u00e9t"));
    const QString shared = form->edPassword->text();  // a copy sharing the box's buffer
    EXPECT_EQ(form->TakePassword().View(), "s3cr\xC3\xA9t");
    EXPECT_EQ(shared, QString(6, QChar(0))) << "the box's buffer is overwritten where it lies";
    EXPECT_TRUE(form->edPassword->text().isEmpty());
    // Undo is off while the text is masked; shown, the box still has nothing to bring back.
    form->edPassword->setEchoMode(QLineEdit::Normal);
    EXPECT_FALSE(form->edPassword->isUndoAvailable());
    form->edPassword->undo();
    EXPECT_TRUE(form->edPassword->text().isEmpty()) << "the undo history does not bring it back";
    EXPECT_TRUE(form->TakePassword().empty());
}

}  // namespace
}  // namespace qv
