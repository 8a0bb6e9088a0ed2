/*
 * Keeps at most one dialog in a function-local static. Create replaces, and so destroys, any
 * earlier dialog, and Current reads the one now held.
 */
#include "ui/DbPropsForm.h"

namespace qv {

namespace {
std::unique_ptr<TDbPropsForm>& Instance() {
    static std::unique_ptr<TDbPropsForm> form;
    return form;
}
}  // namespace

TDbPropsForm* TDbPropsForm::Create(QWidget* owner) {
    Instance() = std::make_unique<TDbPropsForm>(owner);
    return Instance().get();
}
TDbPropsForm* TDbPropsForm::Current() { return Instance().get(); }
TDbPropsForm::TDbPropsForm(QWidget* owner) : QDialog(owner) {}
TDbPropsForm::~TDbPropsForm() = default;

}  // namespace qv
