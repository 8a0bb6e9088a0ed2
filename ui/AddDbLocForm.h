/*
 * Declares a dialog on TBaseEditorForm, built from a form-editor driver and optional parent.
 */
#pragma once

#include "ui/BaseEditorForm.h"

namespace qv {

class TAddDbLocForm : public TBaseEditorForm {
    Q_OBJECT
public:
    explicit TAddDbLocForm(TBaseFormEditor& driver, QWidget* parent = nullptr);
};

}  // namespace qv
