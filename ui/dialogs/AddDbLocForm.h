#pragma once

// The folder-path dialog of the options dialog: one folder, typed or chosen with the browse
// button, for adding a database folder or changing one.

#include "ui/dialogs/BaseEditorForm.h"

class QGroupBox;
class QLabel;

namespace qv {

class TEditButton;

class TAddDbLocForm : public TBaseEditorForm {
    Q_OBJECT
public:
    explicit TAddDbLocForm(TBaseFormEditor& driver, QWidget* parent = nullptr);

    QGroupBox* gbFolder;
    QLabel* tx_folder;
    TEditButton* ed_folder;
    QDialogButtonBox* Buttons;

private:
    /// Offers the folders (hidden ones left out) from the one typed, or from the home folder.
    void BrowseFolder();
};

}  // namespace qv
