/*
 * A dialog driven by a form editor; its only content is the base's button box in a vertical
 * layout.
 */
#include "ui/AddDbLocForm.h"

#include <QDialogButtonBox>
#include <QVBoxLayout>

namespace qv {

TAddDbLocForm::TAddDbLocForm(TBaseFormEditor& driver, QWidget* parent) : TBaseEditorForm(driver, parent) {
    setObjectName(QStringLiteral("AddDbLocForm"));
    (new QVBoxLayout(this))->addWidget(MakeButtons(*this));
}

}  // namespace qv
