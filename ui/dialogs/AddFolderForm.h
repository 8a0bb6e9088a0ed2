#pragma once

// The folder dialog: a folder's name, its icon and, for a new folder, the template its fields
// come from. Name and template are bound by name; the icon picker is the dialog's own.

#include "ui/dialogs/BaseEditorForm.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;

namespace qv {

class TFolderEditor;
class TImageSelector;

class TAddFolderForm : public TBaseEditorForm {
    Q_OBJECT
public:
    explicit TAddFolderForm(TBaseFormEditor& driver, QWidget* parent = nullptr);

    /// "img" := the picker's position, which is the stored icon index.
    void ApplyValues() override;
    /// The user chose a template: the picker shows its icon.
    void ed_templateChange();

    TFolderEditor* FolderEditor = nullptr;
    TImageSelector* IconPicker = nullptr;
    QGroupBox* GroupBox = nullptr;
    QLineEdit* ed_name = nullptr;
    QLabel* tx_name = nullptr;
    QComboBox* ed_template = nullptr;
    QLabel* tx_template = nullptr;

private:
    void FormCreate();
};

}  // namespace qv
