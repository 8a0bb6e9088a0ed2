#pragma once

// The program's QApplication: the last net under every event handler, so that no exception
// crosses Qt's event loop. Actions and slots have their own guard (GuardedCall); whatever gets
// past it reaches notify, which hands it to the same handler.

#include <QApplication>

#include <exception>
#include <functional>
#include <string>

namespace qv {

class TApplication final : public QApplication {
    Q_OBJECT
public:
    TApplication(int& argc, char** argv);

    /// Delivers the event; an exception of its handler goes to HandleException and the event
    /// counts as handled.
    bool notify(QObject* receiver, QEvent* event) override;

    /// Shows an exception that a handler let through. Unset: the message is logged.
    static inline std::function<void(std::exception_ptr)> HandleException;
};

/// Qt keeps its own settings of the user (a file dialog's folders, history and view, in
/// QtProject.conf) in folder from now on, instead of the user's configuration folder.
void KeepQtSettingsIn(const std::string& folder);

/// Runs fn and hands an exception of it to TApplication::HandleException: the wrapper for every
/// action and slot.
void GuardedCall(const std::function<void()>& fn);

}  // namespace qv
