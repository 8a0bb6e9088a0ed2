#pragma once

// The password generator's dialog: the character classes, custom and excluded characters, a
// template and the length, and the password, made afresh on every change the user makes. The
// controller's generator editor fills and reads it by name; the dialog only reacts to changes.

#include "ui/dialogs/BaseEditorForm.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace qv {

class TPwdGenUI;

namespace res::pwdgenform {
#define QV_PWDGENFORM_STRINGS(X)                      \
    X(sCharSet, "Password character set")             \
    X(sPassword, "Password")                          \
    X(sGenerate, "Generate")
#define QV_PWDGENFORM_CONSTANT(ident, text) constexpr char ident[] = text;
QV_PWDGENFORM_STRINGS(QV_PWDGENFORM_CONSTANT)
#undef QV_PWDGENFORM_CONSTANT
}  // namespace res::pwdgenform

class TPasswordGeneratorForm : public TBaseEditorForm {
    Q_OBJECT
public:
    explicit TPasswordGeneratorForm(TBaseFormEditor& driver, QWidget* parent = nullptr);

    TPwdGenUI& PwdGen() const { return m_pwdGen; }

    QGroupBox* gbCharSet;
    QCheckBox* ed_LowerCase;
    QCheckBox* ed_UpperCase;
    QCheckBox* ed_Digits;
    QCheckBox* ed_Special;
    QLabel* tx_CustomChars;
    QLineEdit* ed_CustomChars;
    QLabel* tx_ExcludeChars;
    QLineEdit* ed_ExcludeChars;
    QLabel* tx_Template;
    QComboBox* ed_Template;
    QGroupBox* gbPassword;
    QLabel* tx_Length;
    QSpinBox* ed_Length;
    QLabel* tx_Result;
    QLineEdit* ed_Result;
    QPushButton* btGenerate;
    QDialogButtonBox* Buttons;

private:
    void FormCreate();
    void ed_ResultChange();
    void edPwdLenChange();
    void btGenerateClick();
    void OnCheckBoxClick(QCheckBox& box);
    void ed_CustomCharsChange();
    void ed_ExcludeCharsChange();
    void ed_TemplateChange();
    /// Presses Generate when it is enabled and the dialog is shown: changes made while the
    /// dialog is being filled generate nothing.
    void Regenerate();
    bool AnyClassTicked() const;

    TPwdGenUI& m_pwdGen;
};

}  // namespace qv
