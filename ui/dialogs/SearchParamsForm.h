#pragma once

// The search dialog: the text to look for and three options, bound by name to the controller's
// search editor.

#include "ui/dialogs/BaseEditorForm.h"

class QCheckBox;
class QLabel;
class QLineEdit;

namespace qv {

class TSearchParamsForm final : public TBaseEditorForm {
    Q_OBJECT
public:
    explicit TSearchParamsForm(TBaseFormEditor& driver, QWidget* parent = nullptr);

    QLabel* tx_Text = nullptr;
    QLineEdit* ed_Text = nullptr;
    QCheckBox* ed_IgnoreCase = nullptr;
    QCheckBox* ed_ExactMatch = nullptr;
    QCheckBox* ed_Recursive = nullptr;
};

}  // namespace qv
