/*
 * A dialog driven by a form editor; its only content is the base's button box in a vertical
 * layout.
 */
#include "ui/AddFolderForm.h"

#include <QDialogButtonBox>
#include <QVBoxLayout>

namespace qv {

TAddFolderForm::TAddFolderForm(TBaseFormEditor& driver, QWidget* parent) : TBaseEditorForm(driver, parent) {
    setObjectName(QStringLiteral("AddFolderForm"));
    (new QVBoxLayout(this))->addWidget(MakeButtons(*this));
}

}  // namespace qv
