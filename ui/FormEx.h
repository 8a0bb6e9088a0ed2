#pragma once

// Every modal dialog of the program runs through ExecModal, so that tests and the screenshot tool
// can stand in for the user.

#include <QDialog>

#include <functional>

namespace qv {

/// When set, ExecModal shows the dialog without a modal loop and hands it to this function, which
/// may press its buttons, fill it or grab it; the dialog's result afterwards is the answer.
inline std::function<void(QDialog& dialog)> ModalDialogHook;

/// Runs dialog modally (or through ModalDialogHook) and returns its result.
int ExecModal(QDialog& dialog);

}  // namespace qv
