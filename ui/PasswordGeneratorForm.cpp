/*
 * Builds the password generator dialog, an editor form whose only content is its button row in a
 * vertical layout.
 */
#include "ui/PasswordGeneratorForm.h"

#include <QDialogButtonBox>
#include <QVBoxLayout>

namespace qv {

TPasswordGeneratorForm::TPasswordGeneratorForm(TBaseFormEditor& driver, QWidget* parent) : TBaseEditorForm(driver, parent) {
    setObjectName(QStringLiteral("PasswordGeneratorForm"));
    (new QVBoxLayout(this))->addWidget(MakeButtons(*this));
}

}  // namespace qv
