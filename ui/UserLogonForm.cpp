/*
 * Builds the user logon dialog, an editor form whose only content is its button row.
 */
#include "ui/UserLogonForm.h"

#include <QDialogButtonBox>
#include <QVBoxLayout>

namespace qv {

TUserLogonForm::TUserLogonForm(TBaseFormEditor& driver, QWidget* parent) : TBaseEditorForm(driver, parent) {
    setObjectName(QStringLiteral("UserLogonForm"));
    (new QVBoxLayout(this))->addWidget(MakeButtons(*this));
}

}  // namespace qv
