/*
 * Builds the password generator dialog and keeps its password fresh. Each user change to the
 * character classes, the custom or excluded characters, the template or the length text calls
 * Regenerate. Regenerate presses Generate, but only while that button is enabled and the dialog is
 * visible. Generate asks the generator editor for a password and shows it in ed_Result, whose text
 * decides whether OK is enabled. The check-box and custom-character handlers keep at least one
 * source of characters: a ticked class or non-empty custom characters. In stand-alone use the
 * Cancel button is removed.
 */
#include "ui/dialogs/PasswordGeneratorForm.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <string>

#include "app/PwdGenUI.h"
#include "base/SecureBytes.h"
#include "ui/platform/Application.h"
#include "ui/platform/Clipboard.h"
#include "ui/platform/Scaler.h"

namespace qv {

namespace {

namespace msg = res::pwdgenform;

// Sets the object name and returns the same pointer, so each control is created and named in one
// expression.
template <class T>
T* Named(T* widget, const char* name) {
    widget->setObjectName(QString::fromUtf8(name));
    return widget;
}

}  // namespace

// m_pwdGen is bound by a reference dynamic_cast, which throws std::bad_cast unless the driver's
// editor is a TPwdGenUI.
TPasswordGeneratorForm::TPasswordGeneratorForm(TBaseFormEditor& driver, QWidget* parent)
    : TBaseEditorForm(driver, parent), m_pwdGen(dynamic_cast<TPwdGenUI&>(driver.Editor())) {
    setObjectName(QStringLiteral("PasswordGeneratorForm"));
    resize(ScaleX(457), ScaleX(299));

    gbCharSet = Named(new QGroupBox(QString::fromUtf8(msg::sCharSet), this), "gbCharSet");
    ed_LowerCase = Named(new QCheckBox(gbCharSet), "ed_LowerCase");
    ed_UpperCase = Named(new QCheckBox(gbCharSet), "ed_UpperCase");
    ed_Digits = Named(new QCheckBox(gbCharSet), "ed_Digits");
    ed_Special = Named(new QCheckBox(gbCharSet), "ed_Special");
    tx_CustomChars = Named(new QLabel(gbCharSet), "tx_CustomChars");
    ed_CustomChars = Named(new QLineEdit(gbCharSet), "ed_CustomChars");
    tx_ExcludeChars = Named(new QLabel(gbCharSet), "tx_ExcludeChars");
    ed_ExcludeChars = Named(new QLineEdit(gbCharSet), "ed_ExcludeChars");
    tx_Template = Named(new QLabel(gbCharSet), "tx_Template");
    ed_Template = Named(new QComboBox(gbCharSet), "ed_Template");
    ed_Template->setEditable(true);
    // A template the user types is not a new choice of the list: the command keeps the history.
    ed_Template->setInsertPolicy(QComboBox::NoInsert);
    ed_Template->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    tx_CustomChars->setBuddy(ed_CustomChars);
    tx_ExcludeChars->setBuddy(ed_ExcludeChars);
    tx_Template->setBuddy(ed_Template);
    {
        auto* grid = new QGridLayout(gbCharSet);
        grid->addWidget(ed_LowerCase, 0, 0, 1, 2);
        grid->addWidget(ed_UpperCase, 1, 0, 1, 2);
        grid->addWidget(ed_Digits, 0, 2);
        grid->addWidget(ed_Special, 1, 2);
        grid->addWidget(tx_CustomChars, 2, 0);
        grid->addWidget(ed_CustomChars, 2, 1, 1, 2);
        grid->addWidget(tx_ExcludeChars, 3, 0);
        grid->addWidget(ed_ExcludeChars, 3, 1, 1, 2);
        grid->addWidget(tx_Template, 4, 0);
        grid->addWidget(ed_Template, 4, 1, 1, 2);
        grid->setColumnStretch(1, 1);
        grid->setColumnStretch(2, 1);
    }

    gbPassword = Named(new QGroupBox(QString::fromUtf8(msg::sPassword), this), "gbPassword");
    tx_Length = Named(new QLabel(gbPassword), "tx_Length");
    ed_Length = Named(new QSpinBox(gbPassword), "ed_Length");
    ed_Length->setRange(kMinPwdGenLength, kMaxPwdGenLength);
    tx_Result = Named(new QLabel(gbPassword), "tx_Result");
    ed_Result = Named(new QLineEdit(gbPassword), "ed_Result");
    // Fixed pitch: l, 1 and I, or O and 0, are told apart.
    ed_Result->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Shown as it is, the password must still not be left for a middle click to paste.
    GuardPasswordBox(*ed_Result);
    btGenerate = Named(new QPushButton(QString::fromUtf8(msg::sGenerate), gbPassword), "btGenerate");
    tx_Length->setBuddy(ed_Length);
    tx_Result->setBuddy(ed_Result);
    {
        auto* grid = new QGridLayout(gbPassword);
        grid->addWidget(tx_Length, 0, 0);
        auto* length = new QHBoxLayout;
        length->addWidget(ed_Length);
        length->addStretch(1);
        grid->addLayout(length, 0, 1, 1, 2);
        grid->addWidget(tx_Result, 1, 0);
        grid->addWidget(ed_Result, 1, 1);
        grid->addWidget(btGenerate, 1, 2);
        grid->setColumnStretch(1, 1);
        grid->setRowStretch(2, 1);
    }

    Buttons = MakeButtons(*this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(gbCharSet);
    layout->addWidget(gbPassword, 1);
    layout->addWidget(Buttons);

    // User clicks only: the binding's loading of the boxes is no click.
    for (QCheckBox* box : {ed_LowerCase, ed_UpperCase, ed_Digits, ed_Special}) {
        connect(box, &QCheckBox::clicked, this, [this, box] { GuardedCall([this, box] { OnCheckBoxClick(*box); }); });
    }
    // Any change of the result, whether generated or typed, decides again whether OK is enabled.
    connect(ed_Result, &QLineEdit::textChanged, this, [this] { GuardedCall([this] { ed_ResultChange(); }); });
    // The text as typed, also while it is no valid length yet (the spin box's own signal waits
    // for one).
    if (auto* lengthText = ed_Length->findChild<QLineEdit*>())
        connect(lengthText, &QLineEdit::textChanged, this, [this] { GuardedCall([this] { edPwdLenChange(); }); });
    connect(btGenerate, &QPushButton::clicked, this, [this] { GuardedCall([this] { btGenerateClick(); }); });
    connect(ed_CustomChars, &QLineEdit::textChanged, this, [this] { GuardedCall([this] { ed_CustomCharsChange(); }); });
    connect(ed_ExcludeChars, &QLineEdit::textChanged, this,
            [this] { GuardedCall([this] { ed_ExcludeCharsChange(); }); });
    connect(ed_Template, &QComboBox::editTextChanged, this, [this] { GuardedCall([this] { ed_TemplateChange(); }); });

    FormCreate();
}

void TPasswordGeneratorForm::FormCreate() {
    // On its own the generator only shows passwords: there is nothing to cancel.
    if (m_pwdGen.StandAlone()) {
        if (QPushButton* cancel = Buttons->button(QDialogButtonBox::Cancel)) {
            // removeButton only takes the button out of the box, so it is deleted here.
            Buttons->removeButton(cancel);
            delete cancel;
        }
    }
    for (const std::string& entry : m_pwdGen.Templates()) ed_Template->addItem(QString::fromStdString(entry));
    // No entry of the template list is current when the dialog starts.
    ed_Template->setCurrentIndex(-1);
    ed_Result->setFocus();
    // The result is still empty here, so OK starts disabled.
    ed_ResultChange();
}

bool TPasswordGeneratorForm::AnyClassTicked() const {
    return ed_LowerCase->isChecked() || ed_UpperCase->isChecked() || ed_Digits->isChecked() ||
           ed_Special->isChecked();
}

void TPasswordGeneratorForm::Regenerate() {
    // Goes through click, so generation always runs in btGenerateClick, the same handler as a
    // user's press.
    if (btGenerate->isEnabled() && isVisible()) btGenerate->click();
}

void TPasswordGeneratorForm::ed_ResultChange() {
    if (QPushButton* ok = Buttons->button(QDialogButtonBox::Ok)) ok->setEnabled(!ed_Result->text().isEmpty());
}

void TPasswordGeneratorForm::edPwdLenChange() {
    bool number = false;
    // The text is trimmed, then tested. For example, " 12 " gives 12 and enables Generate, while
    // "0" or an empty text disables it.
    const int length = ed_Length->text().trimmed().toInt(&number);
    btGenerate->setEnabled(number && length > 0);
    // While Generate is disabled, Regenerate does nothing and the previous password stays in the
    // box.
    Regenerate();
}

void TPasswordGeneratorForm::btGenerateClick() {
    std::string password;
    m_pwdGen.Generate(password, true);
    ed_Result->setText(QString::fromStdString(password));
    // The std::string copy is wiped once the box holds the text.
    SecureWipeString(password);
}

void TPasswordGeneratorForm::OnCheckBoxClick(QCheckBox& box) {
    // Without custom characters the last class is all there is to draw from.
    if (!AnyClassTicked() && ed_CustomChars->text().isEmpty()) box.setChecked(true);
    Regenerate();
}

void TPasswordGeneratorForm::ed_CustomCharsChange() {
    // Clearing the custom characters while no class is ticked ticks the lower-case class, so
    // something is always left to draw from.
    if (!AnyClassTicked() && ed_CustomChars->text().isEmpty()) ed_LowerCase->setChecked(true);
    Regenerate();
}

void TPasswordGeneratorForm::ed_ExcludeCharsChange() { Regenerate(); }

void TPasswordGeneratorForm::ed_TemplateChange() { Regenerate(); }

}  // namespace qv
