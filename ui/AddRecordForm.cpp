/*
 * A dialog driven by a form editor; its only content is the base's button box in a vertical
 * layout.
 */
#include "ui/AddRecordForm.h"

#include <QDialogButtonBox>
#include <QVBoxLayout>

namespace qv {

TAddRecordForm::TAddRecordForm(TBaseFormEditor& driver, QWidget* parent) : TBaseEditorForm(driver, parent) {
    setObjectName(QStringLiteral("AddRecordForm"));
    (new QVBoxLayout(this))->addWidget(MakeButtons(*this));
}

}  // namespace qv
