/*
 * Declares the user logon dialog, an editor form run by a form-editor driver.
 */
#pragma once

#include "ui/BaseEditorForm.h"

namespace qv {

class TUserLogonForm : public TBaseEditorForm {
    Q_OBJECT
public:
    explicit TUserLogonForm(TBaseFormEditor& driver, QWidget* parent = nullptr);
};

}  // namespace qv
