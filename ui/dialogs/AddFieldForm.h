#pragma once

// The field dialog: one field's name, type, option (the text subtype), default value, section
// and description. Its controls are not bound by name: the dialog reads and writes the field
// editor's working row itself. A system field keeps its type, option, default value and
// description; only its name and section change. The list values of a "Predefined values" field
// are edited in a dialog of their own, opened with the "..." button.

#include <QDialog>

#include <cstdint>
#include <string>

#include "ui/dialogs/BaseEditorForm.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QToolButton;

namespace qv {

class TFieldEditor;
class TFieldListEditor;
class TFieldsEditorField;

namespace res::addfield {
#define QV_ADDFIELD_STRINGS(X)        \
    X(sEditListValues, "Edit values") \
    X(sFieldName, "Field name:")      \
    X(sFieldType, "Field type:")      \
    X(sFieldOption, "Field option:")  \
    X(sDefValue, "Default value:")    \
    X(sSection, "Section:")           \
    X(sDescription, "Description:")   \
    X(sPredefinedValues, "Predefined values")
#define QV_ADDFIELD_CONSTANT(ident, text) constexpr char ident[] = text;
QV_ADDFIELD_STRINGS(QV_ADDFIELD_CONSTANT)
#undef QV_ADDFIELD_CONSTANT
}  // namespace res::addfield

/// The list values of a field, one per line.
class TDicValuesForm final : public QDialog {
    Q_OBJECT
public:
    /// Centred on owner, which owns it.
    explicit TDicValuesForm(QWidget* owner);

    QPlainTextEdit* edDicValues = nullptr;
};

class TAddFieldForm : public TBaseEditorForm {
    Q_OBJECT
public:
    /// The sections offered are those of listEditor, whose field editor is the driver's.
    TAddFieldForm(TBaseFormEditor& driver, TFieldListEditor& listEditor, QWidget* parent = nullptr);

    TFieldEditor& FieldEditor() const;
    /// The field editor's working row.
    TFieldsEditorField& Row() const;

    /// Writes the controls into the working row (after OK, before the field editor's checks).
    void ApplyValues() override;
    /// The field editor's error indexes: 1 the name box, 3 the default-value box.
    void FocusField(std::int32_t index) override;

    /// The option list for the chosen type (its first entry chosen, when there is any).
    void cbFieldTypeChange();
    /// "..." is on for a "Predefined values" option only.
    void cbFieldOptionChange();
    /// Edits the working row's list values.
    void btMoreOptionsClick();

    QGroupBox* gbGeneral = nullptr;
    QLabel* txFieldName = nullptr;
    QLineEdit* edFieldName = nullptr;
    QLabel* txFieldType = nullptr;
    QComboBox* cbFieldType = nullptr;
    QLabel* txFieldOption = nullptr;
    QComboBox* cbFieldOption = nullptr;
    QToolButton* btMoreOptions = nullptr;
    QLabel* txDefValue = nullptr;
    QLineEdit* edDefValue = nullptr;
    QLabel* txSection = nullptr;
    QComboBox* cbSection = nullptr;
    QLabel* txDescription = nullptr;
    QPlainTextEdit* edDescription = nullptr;

private:
    void BuildControls();
    void LoadRow();

    TFieldListEditor& m_listEditor;
    /// The description as the memo shows it at first: an unchanged memo leaves the row's own
    /// text (and its line breaks) as it was.
    QString m_shownDescription;
};

}  // namespace qv
