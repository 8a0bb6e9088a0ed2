#pragma once

// The dialog that asks for a database's master password when the database is opened. The
// prompt sits at the top and the password row and the note at the bottom; when the database's
// name makes the prompt wrap onto more lines, the dialog grows by those lines as it is shown.

#include <QDialog>

#include "base/SecureBytes.h"

class QLabel;
class QLineEdit;

namespace qv {

/// The note under a password box, in this dialog and in the log-on dialog.
inline constexpr char kPasswordCaseNote[] = "The password is case-sensitive, so check the Caps Lock state.";

class TXBevel;

class TEnterPwdForm : public QDialog {
    Q_OBJECT
public:
    explicit TEnterPwdForm(QWidget* owner = nullptr);
    ~TEnterPwdForm() override;

    /// The typed password, handed over once: the box and the copies of its text are wiped, and
    /// the box is emptied so that its undo history does not keep the text either.
    SecureString TakePassword();

    TXBevel* XBevel1 = nullptr;
    QLabel* ImgKeys = nullptr;
    /// The prompt; its text starts as the format with one "%s" for the database's name.
    QLabel* txEnterPass = nullptr;
    QLabel* txPassword = nullptr;
    QLineEdit* edPassword = nullptr;
    QLabel* txNote = nullptr;

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    /// Places the controls in the client area: the prompt takes what the bottom rows leave.
    void Relayout();
    void FormShow();
};

}  // namespace qv
