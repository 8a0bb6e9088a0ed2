/*
 * An empty QDialog whose constructor only passes the owner on.
 */
#include "ui/AboutForm.h"

namespace qv {

TAboutForm::TAboutForm(QWidget* owner) : QDialog(owner) {}
TAboutForm::~TAboutForm() = default;

}  // namespace qv
