/*
 * Declares a dialog on TBaseEditorForm, built from a form-editor driver and optional parent.
 */
#pragma once

#include "ui/BaseEditorForm.h"

namespace qv {

class TAddRecordForm : public TBaseEditorForm {
    Q_OBJECT
public:
    explicit TAddRecordForm(TBaseFormEditor& driver, QWidget* parent = nullptr);
};

}  // namespace qv
