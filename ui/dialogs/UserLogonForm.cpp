/*
 * Builds the log-on dialog at a fixed size: a key image beside a grid with the prompt, the
 * user-name list, a masked password field and a case note, above the shared buttons. It then fills
 * the name list from the editor and loads the image.
 */
#include "ui/dialogs/UserLogonForm.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <algorithm>

#include "app/UserLogonUI.h"
#include "ui/platform/Clipboard.h"
#include "ui/dialogs/EnterPwdForm.h"
#include "ui/platform/Scaler.h"
#include "ui/widgets/commutilswidgets.h"
#include "ui/platform/data.h"

namespace qv {

TUserLogonForm::TUserLogonForm(TBaseFormEditor& driver, QWidget* parent) : TBaseEditorForm(driver, parent) {
    setObjectName(QStringLiteral("UserLogonForm"));

    auto* group = new QGroupBox(this);
    group->setObjectName(QStringLiteral("GroupBox1"));
    ImgKeys = NamedLabel(group, "ImgKeys", "");
    ImgKeys->setFixedSize(ScaleX(48), ScaleX(48));
    ImgKeys->setAlignment(Qt::AlignCenter);
    txEnterPassword = NamedLabel(group, "txEnterPassword", "Please enter your user name and password.");
    txEnterPassword->setWordWrap(true);
    tx_user = NamedLabel(group, "tx_user", "User name:");
    ed_user = new QComboBox(group);
    ed_user->setObjectName(QStringLiteral("ed_user"));
    // Names can only be picked from the list, never typed.
    ed_user->setEditable(false);
    tx_user->setBuddy(ed_user);
    tx_Password = NamedLabel(group, "tx_Password", "Password:");
    ed_Password = new QLineEdit(group);
    ed_Password->setObjectName(QStringLiteral("ed_Password"));
    ed_Password->setEchoMode(QLineEdit::Password);
    GuardPasswordBox(*ed_Password);
    tx_Password->setBuddy(ed_Password);
    txNote = NamedLabel(group, "txNote", kPasswordCaseNote);
    txNote->setWordWrap(true);

    auto* grid = new QGridLayout(group);
    grid->setContentsMargins(ScaleX(12), ScaleX(12), ScaleX(12), ScaleX(12));
    grid->setHorizontalSpacing(ScaleX(8));
    grid->setVerticalSpacing(ScaleX(8));
    // The image spans rows 0 to 2 of column 0. The prompt and the note each span columns 1 and 2.
    grid->addWidget(ImgKeys, 0, 0, 3, 1, Qt::AlignLeft | Qt::AlignTop);
    grid->addWidget(txEnterPassword, 0, 1, 1, 2);
    grid->addWidget(tx_user, 1, 1);
    grid->addWidget(ed_user, 1, 2);
    grid->addWidget(tx_Password, 2, 1);
    grid->addWidget(ed_Password, 2, 2);
    grid->addWidget(txNote, 3, 1, 1, 2, Qt::AlignTop);
    // Column 2 takes the spare width, so the fields widen with the dialog. Row 3 takes the spare
    // height, so the note stays under the fields.
    grid->setColumnStretch(2, 1);
    grid->setRowStretch(3, 1);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(ScaleX(8), ScaleX(8), ScaleX(8), ScaleX(8));
    layout->setSpacing(ScaleX(8));
    layout->addWidget(group, 1);
    layout->addWidget(MakeButtons(*this));
    // The width is fixed at 364 scaled units. The height is the larger of 195 scaled units and
    // what the layout needs at that width. If the wrapped labels need 210, the height is 210, so
    // no text is clipped.
    setFixedSize(ScaleX(364), std::max(ScaleX(195), layout->totalHeightForWidth(ScaleX(364))));

    // Runs last, because it fills ed_user and ImgKeys, which must already exist.
    FormCreate();
}

void TUserLogonForm::FormCreate() {
    // If the editor is not a log-on editor, the name list stays empty.
    if (auto* logon = dynamic_cast<TUserLogonUI*>(&Editor())) {
        for (const std::string& name : logon->UserNames()) ed_user->addItem(QString::fromStdString(name));
    }
    // No entry is proposed by the list itself: the binding selects the remembered name, if any.
    ed_user->setCurrentIndex(-1);
    TDM::LoadImage("UserLogon", *ImgKeys, -1);
}

}  // namespace qv
