/*
 * The wizard's constructor and destructor add nothing to the TWizardForm base.
 */
#include "ui/WebLoadDbForm.h"

namespace qv {

TWebLoadDbForm::TWebLoadDbForm(QWidget* owner) : TWizardForm(owner) {}
TWebLoadDbForm::~TWebLoadDbForm() = default;

}  // namespace qv
