/*
 * A field-list dialog whose only content is the base's button box. BindEditor delegates to the
 * base's templated binder, instantiated for this dialog type.
 */
#include "ui/FieldsEditorForm.h"

#include <QDialogButtonBox>
#include <QVBoxLayout>

#include "app/FieldListEditor.h"

namespace qv {

TFieldsEditorForm::TFieldsEditorForm(TBaseFormEditor& driver, QWidget* parent) : TBaseEditorForm(driver, parent) {
    setObjectName(QStringLiteral("FieldsEditorForm"));
    (new QVBoxLayout(this))->addWidget(MakeButtons(*this));
}

TBaseFormEditor* TFieldsEditorForm::BindEditor(TFieldListEditor& editor) {
    return TBaseEditorForm::BindEditor<TFieldsEditorForm>(editor);
}

}  // namespace qv
