/*
 * A password prompt with a label holding the prompt format and a line edit whose text TakePassword
 * hands over.
 */
#include "ui/EnterPwdForm.h"

#include <QLabel>
#include <QLineEdit>

namespace qv {

TEnterPwdForm::TEnterPwdForm(QWidget* owner) : QDialog(owner) {
    txEnterPass = new QLabel(QStringLiteral("Please, enter password to open '%s' database."), this);
    edPassword = new QLineEdit(this);
}
TEnterPwdForm::~TEnterPwdForm() = default;
SecureString TEnterPwdForm::TakePassword() {
    SecureString result(edPassword->text().toStdString());
    // The box is emptied after the copy, so a second call returns an empty password.
    edPassword->clear();
    return result;
}

}  // namespace qv
