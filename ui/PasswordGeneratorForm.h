/*
 * Declares the password generator dialog, an editor form run by a form-editor driver.
 */
#pragma once

#include "ui/BaseEditorForm.h"

namespace qv {

class TPasswordGeneratorForm : public TBaseEditorForm {
    Q_OBJECT
public:
    explicit TPasswordGeneratorForm(TBaseFormEditor& driver, QWidget* parent = nullptr);
};

}  // namespace qv
