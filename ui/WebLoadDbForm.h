#pragma once

// The wizard that downloads databases from a cloud drive into the default database folder.

#include "ui/CustomWizard.h"

namespace qv {

class TWebLoadDbForm : public TWizardForm {
    Q_OBJECT
public:
    explicit TWebLoadDbForm(QWidget* owner = nullptr);
    ~TWebLoadDbForm() override;
};

}  // namespace qv
