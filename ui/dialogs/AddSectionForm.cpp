/*
 * Builds the section dialog: a grouped label and line edit named by the "tx_"/"ed_" convention so
 * the driver can find and fill them, a stretch, then the OK/Cancel panel from MakeButtons;
 * BindEditor attaches a section editor to dialogs of this class.
 */
#include "ui/dialogs/AddSectionForm.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "app/FieldListEditor.h"
#include "ui/platform/Scaler.h"

namespace qv {

TAddSectionForm::TAddSectionForm(TBaseFormEditor& driver, QWidget* parent) : TBaseEditorForm(driver, parent) {
    setObjectName(QStringLiteral("AddSectionForm"));
    auto* group = new QGroupBox(this);
    tx_name = new QLabel(group);
    tx_name->setObjectName(QStringLiteral("tx_name"));
    ed_name = new QLineEdit(group);
    ed_name->setObjectName(QStringLiteral("ed_name"));
    ed_name->setMinimumWidth(ScaleX(280));
    // The buddy lets the label's mnemonic move keyboard focus into the edit box.
    tx_name->setBuddy(ed_name);
    auto* grid = new QGridLayout(group);
    grid->addWidget(tx_name, 0, 0);
    grid->addWidget(ed_name, 0, 1);
    grid->setColumnStretch(1, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(group);
    layout->addStretch(1);
    layout->addWidget(MakeButtons(*this));
    resize(ScaleX(426), ScaleX(105));
}

TBaseFormEditor* TAddSectionForm::BindEditor(TSectionEditor& editor) {
    return TBaseEditorForm::BindEditor<TAddSectionForm>(editor);
}

}  // namespace qv
