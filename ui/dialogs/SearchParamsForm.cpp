/*
 * Builds the search dialog in code: a group box holds the text label and its field, then three
 * check boxes, and it sits above the buttons that MakeButtons supplies. Each widget's object name
 * repeats the name of its field.
 */
#include "ui/dialogs/SearchParamsForm.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "ui/platform/Scaler.h"

namespace qv {

TSearchParamsForm::TSearchParamsForm(TBaseFormEditor& driver, QWidget* parent) : TBaseEditorForm(driver, parent) {
    setObjectName(QStringLiteral("SearchParamsForm"));
    auto* layout = new QVBoxLayout(this);
    auto* group = new QGroupBox(this);
    group->setObjectName(QStringLiteral("gbSearch"));
    auto* inner = new QVBoxLayout(group);
    tx_Text = new QLabel(group);
    tx_Text->setObjectName(QStringLiteral("tx_Text"));
    ed_Text = new QLineEdit(group);
    ed_Text->setObjectName(QStringLiteral("ed_Text"));
    // The label's mnemonic moves focus to the text field.
    tx_Text->setBuddy(ed_Text);
    ed_Text->setMinimumWidth(ScaleX(300));
    inner->addWidget(tx_Text);
    inner->addWidget(ed_Text);
    // The box is taken by reference, so each call fills the member field that is passed in. The
    // lambda only runs here, while group and inner exist.
    const auto check = [&](QCheckBox*& box, const char* name) {
        box = new QCheckBox(group);
        box->setObjectName(QString::fromLatin1(name));
        inner->addWidget(box);
    };
    check(ed_IgnoreCase, "ed_IgnoreCase");
    check(ed_ExactMatch, "ed_ExactMatch");
    check(ed_Recursive, "ed_Recursive");
    layout->addWidget(group);
    layout->addWidget(MakeButtons(*this));
}

}  // namespace qv
