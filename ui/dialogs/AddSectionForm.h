#pragma once

// The section dialog: one section's name, bound by name to the section editor's "name" field.

#include "ui/dialogs/BaseEditorForm.h"

class QLineEdit;
class QLabel;

namespace qv {

class TSectionEditor;

class TAddSectionForm : public TBaseEditorForm {
    Q_OBJECT
public:
    explicit TAddSectionForm(TBaseFormEditor& driver, QWidget* parent = nullptr);

    static TBaseFormEditor* BindEditor(TSectionEditor& editor);

    QLabel* tx_name = nullptr;
    QLineEdit* ed_name = nullptr;
};

}  // namespace qv
