#pragma once

// The log-on dialog: the user picks one of the database's user names and types that user's
// password. Both are bound by name; the controller's log-on runs it up to three times.

#include "ui/dialogs/BaseEditorForm.h"

class QComboBox;
class QLabel;
class QLineEdit;

namespace qv {

class TUserLogonForm : public TBaseEditorForm {
    Q_OBJECT
public:
    explicit TUserLogonForm(TBaseFormEditor& driver, QWidget* parent = nullptr);

    QLabel* ImgKeys = nullptr;
    QLabel* txEnterPassword = nullptr;
    QLabel* tx_user = nullptr;
    QComboBox* ed_user = nullptr;
    QLabel* tx_Password = nullptr;
    QLineEdit* ed_Password = nullptr;
    QLabel* txNote = nullptr;

private:
    void FormCreate();
};

}  // namespace qv
