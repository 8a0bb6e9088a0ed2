// The dialog script the widget tests answer modal dialogs with: a dialog nobody expected, a
// dialog that never comes and a dialog left open in its modal loop fail the test without hanging
// it; nested dialogs meet the steps in the order the user meets them.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QDialog>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QVBoxLayout>

#include <string>
#include <vector>

#include "tests/support/DialogScript.h"
#include "ui/widgets/FormEx.h"

namespace qv {
namespace {

using test::TDialogScript;

// A dialog with a text box and OK and Cancel, named name.
class TSampleDialog : public QDialog {
public:
    explicit TSampleDialog(const QString& name, const QString& title = QString()) {
        setObjectName(name);
        setWindowTitle(title);
        auto* layout = new QVBoxLayout(this);
        edit = new QLineEdit(this);
        layout->addWidget(edit);
        auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
        buttons->setObjectName(QStringLiteral("Buttons"));
        connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
        connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
        layout->addWidget(buttons);
    }
    QLineEdit* edit;
};

TEST(DialogScriptTest, StepsMeetNestedDialogsInTheOrderTheyOpen) {
    TSampleDialog outer(QStringLiteral("Outer"));
    TSampleDialog inner(QStringLiteral("Inner"), QStringLiteral("Inner title"));
    QDialog other;
    other.setObjectName(QStringLiteral("Other"));
    std::string typed;
    int innerResult = -1;
    {
        TDialogScript script;
        script.Answer<QDialog>([](QDialog& dialog) { dialog.reject(); });
        script
            .Then<TSampleDialog>([&](TSampleDialog& dialog) {
                ExecModal(other);
                innerResult = ExecModal(inner);
                test::ClickButton(dialog, "OK");
            })
            .Then<TSampleDialog>(QStringLiteral("Inner title"), [&](TSampleDialog& dialog) {
                dialog.edit->setFocus();
                QTest::keyClicks(dialog.edit, QStringLiteral("typed"));
                typed = dialog.edit->text().toStdString();
                test::PressKeys(dialog, {{Qt::Key_Escape}});
            });
        EXPECT_EQ(ExecModal(outer), QDialog::Accepted);
        EXPECT_EQ(script.Left(), 0u);
        EXPECT_EQ(script.Met, (std::vector<std::string>{"Outer", "Other", "Inner"}));
    }
    EXPECT_EQ(typed, "typed");
    EXPECT_EQ(innerResult, QDialog::Rejected);
}

TEST(DialogScriptTest, AnUnexpectedDialogFailsAndIsCancelled) {
    TSampleDialog dialog(QStringLiteral("Stray"));
    int result = -1;
    EXPECT_NONFATAL_FAILURE(
        {
            TDialogScript script;
            result = ExecModal(dialog);
        },
        "unexpected dialog");
    EXPECT_EQ(result, QDialog::Rejected);

    // Not what the next step expects (another title): the step waits for its own dialog.
    TDialogScript script;
    script.Then<TSampleDialog>(QStringLiteral("Other"), [](TSampleDialog& shown) { shown.accept(); });
    EXPECT_NONFATAL_FAILURE(result = ExecModal(dialog), "expected QDialog \"Other\"");
    EXPECT_EQ(result, QDialog::Rejected);
    EXPECT_EQ(script.Left(), 1u);
    TSampleDialog other(QStringLiteral("Named"), QStringLiteral("Other"));
    EXPECT_EQ(ExecModal(other), QDialog::Accepted);
}

TEST(DialogScriptTest, AStepWhoseDialogNeverOpensFails) {
    EXPECT_NONFATAL_FAILURE(
        {
            TDialogScript script;
            script.Then<TSampleDialog>([](TSampleDialog&) {});
        },
        "never opened");
}

TEST(DialogScriptTest, ADialogLeftOpenInItsModalLoopFailsAndCloses) {
    TSampleDialog dialog(QStringLiteral("Sticky"));
    int result = 0;
    EXPECT_NONFATAL_FAILURE(
        {
            TDialogScript script(TDialogScript::kModalLoop);
            script.Then<TSampleDialog>([](TSampleDialog& shown) { shown.edit->setText(QStringLiteral("x")); });
            result = ExecModal(dialog);
        },
        "still open");
    EXPECT_EQ(result, -1);

    // Enter in the box presses the default button, as in a real dialog.
    TDialogScript script(TDialogScript::kModalLoop);
    script.Then<TSampleDialog>([](TSampleDialog& shown) {
        shown.edit->setFocus();
        test::PressKeys(shown, {{Qt::Key_Return}});
    });
    EXPECT_EQ(ExecModal(dialog), QDialog::Accepted);
}

}  // namespace
}  // namespace qv
