/*
 * Runs a bound editor through a modal Qt dialog. CreateUI makes the dialog from the factory, finds
 * a control for each field by its "ed_" name, loads it and its "tx_" caption, and routes OK to
 * OKButtonClick; Execute shows it modally; ReadValues copies the controls back into the fields and
 * then calls the form's ApplyValues; ReleaseUI frees the dialog. m_controls, indexed like the
 * editor's fields, is the state these calls share and is only filled between CreateUI and
 * ReleaseUI. Adopt keeps each driver in a function-static list that lasts until the program ends.
 */
#include "ui/dialogs/BaseEditorForm.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTextEdit>

#include <string>
#include <utility>

#include "ui/platform/Application.h"
#include "ui/widgets/CustomWizard.h"
#include "ui/widgets/commutilswidgets.h"

namespace qv {

namespace {


/// Loads a bound control from its field, by the control's kind.
void LoadControl(QWidget& control, const TEditorField& field) {
    const QString value = ToQ(field.Value());
    // The text kinds form one else-if chain; the check-box and combo tests are separate ifs that
    // run whatever the chain matched.
    if (auto* edit = qobject_cast<QLineEdit*>(&control)) {
        edit->setText(value);
    } else if (auto* memo = qobject_cast<QPlainTextEdit*>(&control)) {
        memo->setPlainText(value);
    } else if (auto* rich = qobject_cast<QTextEdit*>(&control)) {
        rich->setPlainText(value);
    } else if (auto* spin = qobject_cast<QSpinBox*>(&control)) {
        spin->setValue(field.AsInteger());
    } else if (auto* floatSpin = qobject_cast<QDoubleSpinBox*>(&control)) {
        bool ok = false;
        // Text that does not parse as a number, e.g. "abc" or "", loads 0.0 instead of failing;
        // surrounding spaces are ignored.
        const double number = value.trimmed().toDouble(&ok);
        floatSpin->setValue(ok ? number : 0.0);
    }
    if (auto* check = qobject_cast<QCheckBox*>(&control)) {
        check->setChecked(field.AsBoolean());
        // A check box also takes the field's caption as its own text.
        check->setText(ToQ(field.Caption()));
    }
    if (auto* combo = qobject_cast<QComboBox*>(&control)) {
        if (combo->isEditable()) {
            combo->setEditText(value);
        } else {
            // A fixed-list combo selects the item matching exactly; findText gives -1 for no
            // match, which leaves the combo with no selection.
            combo->setCurrentIndex(combo->findText(value, Qt::MatchFixedString | Qt::MatchCaseSensitive));
        }
    }
}

/// Reads a bound control back into its field, by the control's kind.
void ReadControl(QWidget& control, TEditorField& field) {
    if (auto* edit = qobject_cast<QLineEdit*>(&control)) {
        field.SetValue(FromQ(edit->text()));
    } else if (auto* memo = qobject_cast<QPlainTextEdit*>(&control)) {
        field.SetValue(FromQ(memo->toPlainText()));
    } else if (auto* rich = qobject_cast<QTextEdit*>(&control)) {
        field.SetValue(FromQ(rich->toPlainText()));
    } else if (auto* spin = qobject_cast<QAbstractSpinBox*>(&control)) {
        // Any spin box is stored as its displayed text, which includes a prefix or suffix if it
        // has one.
        field.SetValue(FromQ(spin->text()));
    } else if (auto* check = qobject_cast<QCheckBox*>(&control)) {
        // Reading stops at the first kind that matches, unlike loading, which also tries the
        // check-box and combo tests.
        field.SetAsBoolean(check->isChecked());
    } else if (auto* combo = qobject_cast<QComboBox*>(&control)) {
        field.SetValue(FromQ(combo->currentText()));
    }
}

// Only these kinds can receive the first focus in CreateUI; check boxes and combos never do.
bool IsEditBox(const QWidget& control) {
    return qobject_cast<const QLineEdit*>(&control) != nullptr ||
           qobject_cast<const QPlainTextEdit*>(&control) != nullptr ||
           qobject_cast<const QTextEdit*>(&control) != nullptr ||
           qobject_cast<const QAbstractSpinBox*>(&control) != nullptr;
}

std::vector<std::unique_ptr<TBaseFormEditor>>& Drivers() {
    // Destroyed after main returns: the drivers outlive every editor they serve.
    static std::vector<std::unique_ptr<TBaseFormEditor>> drivers;
    return drivers;
}

}  // namespace

QWidget* FindControl(QWidget& root, const QString& name) {
    for (QObject* child : root.children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        // Window children such as nested dialogs are skipped with their whole subtree, so lookups
        // stay inside this window.
        if (widget == nullptr || widget->isWindow()) continue;
        if (widget->objectName().compare(name, Qt::CaseInsensitive) == 0) return widget;
        if (QWidget* found = FindControl(*widget, name)) return found;
    }
    return nullptr;
}

QDialogButtonBox* MakeButtons(QDialog& dialog) {
    // Parented to the dialog, which owns and frees it.
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    buttons->setObjectName(QStringLiteral("Buttons"));
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    AddOkShortcuts(dialog, *buttons->button(QDialogButtonBox::Ok));
    return buttons;
}

// ---------------------------------------------------------------------------------------------

TBaseFormEditor::TBaseFormEditor(TCustomEditor& editor, TEditorFormFactory formClass)
    : m_editor(editor), m_formClass(std::move(formClass)) {}

TBaseFormEditor::~TBaseFormEditor() = default;

// Bind receives the driver before it moves into the list; moving the unique_ptr does not move the
// object, so that address stays the same.
void TBaseFormEditor::Adopt(std::unique_ptr<TBaseFormEditor> driver) {
    TCustomEditor& editor = driver->Editor();
    editor.Bind(*driver);
    Drivers().push_back(std::move(driver));
}

void TBaseFormEditor::CreateUI(TCustomEditor& editor) {
    m_controls.clear();
    // A dialog left from an earlier run is dropped before the new one is made, so m_controls never
    // mixes widgets of two dialogs.
    m_form.reset();
    m_form = m_formClass(*this);
    QDialog& form = *m_form;

    // The dialog of a read-only editor only shows: no control takes a change, and there is no OK
    // that would pretend to keep one.
    const bool readOnly = editor.ReadOnly();
    const TEditorFields& fields = editor.Fields();
    // One slot per field, all null at first; a field with no matching control keeps nullptr, which
    // ReadValues, OKButtonClick and FocusField pass over.
    m_controls.assign(static_cast<std::size_t>(fields.Count()), nullptr);
    // If building the dialog already put focus somewhere, that choice is kept; otherwise the first
    // edit-box field in field order takes focus.
    bool activeSet = form.focusWidget() != nullptr;
    for (std::int32_t i = 0; i < fields.Count(); ++i) {
        const TEditorField& field = fields[i];
        QWidget* control = FindControl(form, QStringLiteral("ed_") + ToQ(field.Name()));
        m_controls[static_cast<std::size_t>(i)] = control;
        if (control != nullptr) {
            LoadControl(*control, field);
            if (readOnly) SetControlReadOnly(control, true, TReadOnlyColour::Parent);
            if (!activeSet && IsEditBox(*control)) {
                control->setFocus();
                activeSet = true;
            }
        }
        if (!field.Caption().empty()) {
            if (auto* label = qobject_cast<QLabel*>(FindControl(form, QStringLiteral("tx_") + ToQ(field.Name())))) {
                // Example: the caption "Name" becomes the label text "Name:"; a field with an
                // empty caption leaves its label as the dialog built it.
                label->setText(ToQ(field.Caption()) + QLatin1Char(':'));
            }
        }
    }

    if (auto* buttons = form.findChild<QDialogButtonBox*>(QStringLiteral("Buttons"))) {
        if (readOnly) {
            // Close rejects, as Cancel did.
            buttons->setStandardButtons(QDialogButtonBox::Close);
        } else if (QPushButton* ok = buttons->button(QDialogButtonBox::Ok)) {
            // Removing any accepted() connection to the dialog means the OK click, routed to
            // OKButtonClick, is the only way OK can close it.
            QObject::disconnect(buttons, &QDialogButtonBox::accepted, &form, nullptr);
            QObject::connect(ok, &QPushButton::clicked, &form, [this] { GuardedCall([this] { OKButtonClick(); }); });
        }
    }
}

bool TBaseFormEditor::Execute(TCustomEditor& /*editor*/) {
    // Without a dialog from CreateUI the run counts as not accepted.
    if (!m_form) return false;
    return ExecModal(*m_form) == QDialog::Accepted;
}

bool TBaseFormEditor::ReadValues(TCustomEditor& editor) {
    const TEditorFields& fields = editor.Fields();
    // The loop stops at the shorter of fields and controls, so a field list longer than at
    // CreateUI never indexes past m_controls.
    for (std::int32_t i = 0; i < fields.Count() && static_cast<std::size_t>(i) < m_controls.size(); ++i) {
        if (QWidget* control = m_controls[static_cast<std::size_t>(i)]) ReadControl(*control, fields[i]);
    }
    // dynamic_cast gives null for a factory dialog not derived from TBaseEditorForm; such a dialog
    // simply has no ApplyValues step.
    if (auto* form = dynamic_cast<TBaseEditorForm*>(m_form.get())) form->ApplyValues();
    return true;
}

void TBaseFormEditor::ReleaseUI(TCustomEditor& /*editor*/) {
    // The control pointers are dropped before the dialog that owns those widgets is freed, so none
    // is left dangling.
    m_controls.clear();
    m_form.reset();
}

void TBaseFormEditor::FocusField(TCustomEditor& /*editor*/, std::int32_t index) {
    // An out-of-range index, e.g. -1, skips the bound control but is still passed on to the form's
    // own FocusField.
    if (index >= 0 && static_cast<std::size_t>(index) < m_controls.size())
        ActivateControl(m_controls[static_cast<std::size_t>(index)]);
    if (auto* form = dynamic_cast<TBaseEditorForm*>(m_form.get())) form->FocusField(index);
}

void TBaseFormEditor::OKButtonClick() {
    if (!m_form) return;
    // Taking the focus ends the edit under way in the focused control (a spin box commits its
    // typed text), so that what is read is what the user sees.
    if (auto* buttons = m_form->findChild<QDialogButtonBox*>(QStringLiteral("Buttons"))) {
        if (QPushButton* ok = buttons->button(QDialogButtonBox::Ok)) ok->setFocus(Qt::OtherFocusReason);
    }
    // Both the focused widget and every bound spin box reinterpret their text, so a number typed
    // but not yet committed is the value Confirm sees.
    if (auto* spin = qobject_cast<QAbstractSpinBox*>(QApplication::focusWidget())) spin->interpretText();
    for (QWidget* control : m_controls) {
        if (auto* spin = qobject_cast<QAbstractSpinBox*>(control)) spin->interpretText();
    }
    // m_form is tested again after Confirm, and the dialog is closed as accepted only if it still
    // exists.
    if (m_editor.Confirm() && m_form) m_form->done(QDialog::Accepted);
}

// ---------------------------------------------------------------------------------------------

TBaseEditorForm::TBaseEditorForm(TBaseFormEditor& driver, QWidget* parent)
    : QDialog(parent), TFormEx(static_cast<QWidget&>(*this)), m_editor(driver.Editor()) {}

void TBaseEditorForm::showEvent(QShowEvent* event) {
    // Set on every show, so a caption changed between runs is picked up.
    setWindowTitle(ToQ(m_editor.Caption()));
    QDialog::showEvent(event);
}

}  // namespace qv
