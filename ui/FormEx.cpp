#include "ui/FormEx.h"

namespace qv {

int ExecModal(QDialog& dialog) {
    if (!ModalDialogHook) return dialog.exec();
    // Shown, so that the hook meets the dialog as the user would: placed, focused, visible to a
    // close request.
    dialog.show();
    ModalDialogHook(dialog);
    const int result = dialog.result();
    dialog.hide();
    return result;
}

}  // namespace qv
