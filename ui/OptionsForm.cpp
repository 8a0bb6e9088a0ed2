/*
 * Builds the options dialog as a bare window holding only its button row, and binds an options
 * editor to it by handing the form-editor driver a factory that makes this dialog.
 */
#include "ui/OptionsForm.h"

#include <QDialogButtonBox>
#include <QVBoxLayout>

#include "ui/BaseEditorForm.h"

namespace qv {

TOptionsForm::TOptionsForm(TBaseFormEditor& /*driver*/, QWidget* parent)
    : QDialog(parent), TFormEx(static_cast<QWidget&>(*this)) {
    setObjectName(QStringLiteral("OptionsForm"));
    (new QVBoxLayout(this))->addWidget(MakeButtons(*this));
}

TBaseFormEditor* TOptionsForm::BindEditor(TCustomEditor& editor) {
    // AttachTo is given a factory rather than a dialog; each dialog it makes is built for the
    // driver it passes in, and BindEditor returns whatever AttachTo returns.
    return TBaseFormEditor::AttachTo(
        editor, [](TBaseFormEditor& driver) -> std::unique_ptr<QDialog> { return std::make_unique<TOptionsForm>(driver); });
}

}  // namespace qv
