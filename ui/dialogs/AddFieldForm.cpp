/*
 * Builds the field dialog and the list-values dialog, and moves data between their controls and
 * the field editor's working row. The constructor builds the controls, then LoadRow fills the type
 * and section combos from the list editor, selects the row's values, and only then connects the
 * change handlers. Choosing a type refills the option combo and re-evaluates the "..." button,
 * which is enabled only for the list subtype. ApplyValues writes back the name, the description
 * when it was edited, the type and subtype except for system fields, the default value and the
 * section.
 */
#include "ui/dialogs/AddFieldForm.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <initializer_list>
#include <memory>

#include "app/FieldListEditor.h"
#include "app/PwdMgrApp.h"
#include "ui/platform/Application.h"
#include "ui/widgets/CustomWizard.h"
#include "ui/platform/Scaler.h"
#include "ui/widgets/commutilswidgets.h"

namespace qv {

namespace {

namespace strings = res::addfield;

/// The subtype whose values come from a list.
constexpr int kListSubType = 4;

/// Stored texts break lines with CR LF (or CR); a memo shows them with its own line breaks.
QString ForMemo(const std::string& text) {
    QString shown = ToQ(text);
    // CR LF is replaced first, so each pair becomes a single line break; any lone CR left after
    // that becomes one too. For example, "a\r\nb\rc" shows as three lines.
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return shown;
}

void FillCombo(QComboBox& combo, const TCaptionCodes& items) {
    combo.clear();
    // Each entry keeps its item's code as user data, while the list shows the caption.
    for (const TCaptionCode& item : items) combo.addItem(ToQ(item.Caption), item.Code);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TDicValuesForm::TDicValuesForm(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("DicValuesForm"));
    setWindowTitle(ToQ(strings::sPredefinedValues));
    edDicValues = new QPlainTextEdit(this);
    edDicValues->setObjectName(QStringLiteral("edDicValues"));
    edDicValues->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    edDicValues->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Values are one a line; Tab moves on to the buttons, as everywhere else in the dialogs.
    edDicValues->setTabChangesFocus(true);
    // The accepted signal is connected here so that OK closes the values dialog as accepted.
    QDialogButtonBox* buttons = MakeButtons(*this);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(ScaleX(8), ScaleX(8), ScaleX(8), ScaleX(8));
    layout->addWidget(edDicValues, 1);
    layout->addWidget(buttons);
    resize(ScaleX(428), ScaleX(436));
    edDicValues->setFocus();
}

// ---------------------------------------------------------------------------------------------

TAddFieldForm::TAddFieldForm(TBaseFormEditor& driver, TFieldListEditor& listEditor, QWidget* parent)
    : TBaseEditorForm(driver, parent), m_listEditor(listEditor) {
    setObjectName(QStringLiteral("AddFieldForm"));
    // The controls must exist before LoadRow fills them.
    BuildControls();
    LoadRow();
}

TFieldEditor& TAddFieldForm::FieldEditor() const {
    // Precondition: the driver's editor is a TFieldEditor; static_cast performs no check at run
    // time.
    return static_cast<TFieldEditor&>(Editor());
}

TFieldsEditorField& TAddFieldForm::Row() const {
    // Dereferences the field editor's row pointer, so a row must be set before the form is built.
    return *FieldEditor().Row();
}

void TAddFieldForm::BuildControls() {
    gbGeneral = new QGroupBox(this);
    gbGeneral->setObjectName(QStringLiteral("gbGeneral"));
    QWidget& group = *gbGeneral;

    txFieldName = NamedLabel(&group, "txFieldName", strings::sFieldName);
    edFieldName = new QLineEdit(&group);
    edFieldName->setObjectName(QStringLiteral("edFieldName"));

    txFieldType = NamedLabel(&group, "txFieldType", strings::sFieldType);
    cbFieldType = new QComboBox(&group);
    cbFieldType->setObjectName(QStringLiteral("cbFieldType"));

    txFieldOption = NamedLabel(&group, "txFieldOption", strings::sFieldOption);
    cbFieldOption = new QComboBox(&group);
    cbFieldOption->setObjectName(QStringLiteral("cbFieldOption"));
    btMoreOptions = new QToolButton(&group);
    btMoreOptions->setObjectName(QStringLiteral("btMoreOptions"));
    btMoreOptions->setText(QStringLiteral("..."));
    btMoreOptions->setFixedSize(ScaleX(21), ScaleX(21));

    txDefValue = NamedLabel(&group, "txDefValue", strings::sDefValue);
    edDefValue = new QLineEdit(&group);
    edDefValue->setObjectName(QStringLiteral("edDefValue"));

    txSection = NamedLabel(&group, "txSection", strings::sSection);
    cbSection = new QComboBox(&group);
    cbSection->setObjectName(QStringLiteral("cbSection"));

    txDescription = NamedLabel(&group, "txDescription", strings::sDescription);
    edDescription = new QPlainTextEdit(&group);
    edDescription->setObjectName(QStringLiteral("edDescription"));
    edDescription->setMinimumHeight(ScaleX(51));
    // Tab moves to the next control instead of typing a tab into the description.
    edDescription->setTabChangesFocus(true);

    txFieldName->setBuddy(edFieldName);
    txFieldType->setBuddy(cbFieldType);
    txFieldOption->setBuddy(cbFieldOption);
    txDefValue->setBuddy(edDefValue);
    txSection->setBuddy(cbSection);
    txDescription->setBuddy(edDescription);

    auto* option = new QHBoxLayout;
    option->setContentsMargins(0, 0, 0, 0);
    option->addWidget(cbFieldOption, 1);
    option->addWidget(btMoreOptions);

    auto* grid = new QGridLayout(gbGeneral);
    grid->setColumnMinimumWidth(0, ScaleX(140));
    grid->setColumnStretch(1, 1);
    grid->addWidget(txFieldName, 0, 0);
    grid->addWidget(edFieldName, 0, 1);
    grid->addWidget(txFieldType, 1, 0);
    grid->addWidget(cbFieldType, 1, 1);
    grid->addWidget(txFieldOption, 2, 0);
    grid->addLayout(option, 2, 1);
    grid->addWidget(txDefValue, 3, 0);
    grid->addWidget(edDefValue, 3, 1);
    grid->addWidget(txSection, 4, 0);
    grid->addWidget(cbSection, 4, 1);
    grid->addWidget(txDescription, 5, 0, Qt::AlignTop);
    grid->addWidget(edDescription, 5, 1);
    // The description row takes any extra height when the dialog grows.
    grid->setRowStretch(5, 1);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(gbGeneral, 1);
    layout->addWidget(MakeButtons(*this));
    resize(ScaleX(494), ScaleX(267));
}

void TAddFieldForm::LoadRow() {
    const TFieldsEditorField& row = Row();
    TCaptionCodes items;
    m_listEditor.GetFieldTypes(items);
    FillCombo(*cbFieldType, items);
    edFieldName->setText(ToQ(row.Name()));
    // Kept as shown so that ApplyValues can tell an edited description from one left untouched.
    m_shownDescription = ForMemo(row.Description);
    edDescription->setPlainText(m_shownDescription);
    // The type is selected first because cbFieldTypeChange fills the option combo from the
    // selected type and picks its first entry; the row's own subtype is selected only after that.
    SelectComboObject(*cbFieldType, row.FieldType);
    // The handlers are not connected yet, so the refill is triggered by hand.
    cbFieldTypeChange();
    SelectComboObject(*cbFieldOption, row.SubType);
    cbFieldOptionChange();
    edDefValue->setText(ToQ(row.Value()));
    m_listEditor.GetSections(items);
    FillCombo(*cbSection, items);
    SelectComboObject(*cbSection, row.Section);
    // For a system field, only the name and section stay editable.
    if (row.IsPredefined()) {
        EnableControls(false, {cbFieldType, txFieldType, cbFieldOption, txFieldOption, edDefValue, txDefValue,
                               txDescription, edDescription});
    }
    if (FieldEditor().ReadOnly()) {
        // A layout the user may not change: the field is only shown; its list values still open
        // for reading.
        for (QWidget* edit : std::initializer_list<QWidget*>{edFieldName, edDefValue, edDescription})
            SetControlReadOnly(edit, true, TReadOnlyColour::Parent);
        // The combos keep their own read-only colour, while the edits above take the parent's.
        for (QWidget* list : {cbFieldType, cbFieldOption, cbSection})
            SetControlReadOnly(list, true, TReadOnlyColour::Own);
    }
    // Connected only now: loading the row is not a change by the user.
    connect(cbFieldType, &QComboBox::currentIndexChanged, this,
            [this] { GuardedCall([this] { cbFieldTypeChange(); }); });
    connect(cbFieldOption, &QComboBox::currentIndexChanged, this,
            [this] { GuardedCall([this] { cbFieldOptionChange(); }); });
    connect(btMoreOptions, &QToolButton::clicked, this, [this] { GuardedCall([this] { btMoreOptionsClick(); }); });
    // The dialog opens with focus on the name.
    edFieldName->setFocus();
}

void TAddFieldForm::cbFieldTypeChange() {
    TCaptionCodes subTypes;
    // Asks the list editor for the subtypes of the type now selected.
    m_listEditor.GetFieldSubTypes(subTypes, GetComboObject(*cbFieldType));
    {
        // Signals are blocked during the refill so that cbFieldOptionChange does not run for each
        // intermediate index; it runs once below.
        const QSignalBlocker quiet(cbFieldOption);
        FillCombo(*cbFieldOption, subTypes);
        // The first entry is selected when there is one; an empty list leaves the index at -1.
        if (!subTypes.empty()) cbFieldOption->setCurrentIndex(0);
    }
    EnableControls(!subTypes.empty(), {cbFieldOption, txFieldOption});
    cbFieldOptionChange();
}

void TAddFieldForm::cbFieldOptionChange() {
    // An empty option combo (index -1) counts as no list, so the button is disabled.
    const bool list = cbFieldOption->currentIndex() >= 0 && GetComboObject(*cbFieldOption) == kListSubType;
    btMoreOptions->setEnabled(list);
    btMoreOptions->setToolTip(list ? ToQ(strings::sEditListValues) : QString());
}

void TAddFieldForm::btMoreOptionsClick() {
    // Checked again so that only the list subtype opens the values editor.
    if (cbFieldOption->currentIndex() < 0 || GetComboObject(*cbFieldOption) != kListSubType) return;
    std::unique_ptr<TDicValuesForm> form;
    {
        // The wait scope lasts only while the values dialog is built and filled, not while it is
        // shown.
        const TWaitScope wait(FieldEditor().App());
        form = std::make_unique<TDicValuesForm>(this);
        form->edDicValues->setPlainText(ForMemo(Row().ValueList));
        if (FieldEditor().ReadOnly()) {
            SetControlReadOnly(form->edDicValues, true, TReadOnlyColour::Own);
            // In read-only mode the box offers only Close. The button box is found by its object
            // name "Buttons".
            form->findChild<QDialogButtonBox*>(QStringLiteral("Buttons"))->setStandardButtons(QDialogButtonBox::Close);
        }
    }
    // Only an accepted dialog changes the list. The memo's text is stored as it stands, with lines
    // separated by LF.
    if (ExecModal(*form) == QDialog::Accepted) Row().SetValueList(form->edDicValues->toPlainText().toStdString());
}

void TAddFieldForm::ApplyValues() {
    TFieldsEditorField& row = Row();
    row.SetName(edFieldName->text().toStdString());
    const QString description = edDescription->toPlainText();
    // An untouched memo keeps the row's original text, including its CR LF line breaks.
    if (description != m_shownDescription) row.Description = description.toStdString();
    // A system field's type and subtype cannot be chosen here (its subtype is not among the
    // options): they stay as they are rather than turning it into an ordinary field.
    if (!row.IsPredefined()) {
        // With no type selected, the row keeps its type; the subtype becomes 0 when the option
        // list is empty.
        if (cbFieldType->currentIndex() >= 0) row.FieldType = static_cast<std::uint8_t>(GetComboObject(*cbFieldType));
        row.SubType =
            static_cast<std::uint8_t>(cbFieldOption->currentIndex() >= 0 ? GetComboObject(*cbFieldOption) : 0);
    }
    row.SetValue(edDefValue->text().toStdString());
    // An empty section list leaves the row's section unchanged.
    if (cbSection->count() > 0) row.Section = GetComboObject(*cbSection);
}

void TAddFieldForm::FocusField(std::int32_t index) {
    // Indexes other than these two move no focus.
    if (index == TFieldEditor::kNameIndex) {
        edFieldName->setFocus(Qt::OtherFocusReason);
    } else if (index == TFieldEditor::kDefaultValueIndex) {
        edDefValue->setFocus(Qt::OtherFocusReason);
    }
}

}  // namespace qv
