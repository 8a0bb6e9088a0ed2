#pragma once

// The dialog that asks for a database's master password when the database is opened.

#include <QDialog>

#include "base/SecureBytes.h"

class QLabel;
class QLineEdit;

namespace qv {

class TEnterPwdForm : public QDialog {
    Q_OBJECT
public:
    explicit TEnterPwdForm(QWidget* owner = nullptr);
    ~TEnterPwdForm() override;

    /// The typed password, handed over once: the box and the copies of its text are wiped.
    SecureString TakePassword();

    /// The prompt; its text starts as the format with one "%s" for the database's name.
    QLabel* txEnterPass = nullptr;
    QLineEdit* edPassword = nullptr;
};

}  // namespace qv
