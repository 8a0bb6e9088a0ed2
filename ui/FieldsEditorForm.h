#pragma once

#include "ui/BaseEditorForm.h"

namespace qv {

class TFieldListEditor;

class TFieldsEditorForm : public TBaseEditorForm {
    Q_OBJECT
public:
    explicit TFieldsEditorForm(TBaseFormEditor& driver, QWidget* parent = nullptr);

    /// Binds this dialog to the field-list editor, and the field and section dialogs to its field
    /// and section editors.
    static TBaseFormEditor* BindEditor(TFieldListEditor& editor);
};

}  // namespace qv
