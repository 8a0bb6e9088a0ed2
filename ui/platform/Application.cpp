/*
 * Sends exceptions from event handlers and guarded calls to one handler,
 * TApplication::HandleException, and points Qt's own user settings at a chosen folder.
 */
#include "ui/platform/Application.h"

#include <QSettings>

#include "app/SysRoutines.h"

namespace qv {

namespace {

void HandOver(std::exception_ptr error) {
    // The handler gets the exception; with none set it is rethrown only to be caught and logged,
    // and an exception thrown by the handler itself is logged too.
    try {
        if (TApplication::HandleException) {
            TApplication::HandleException(error);
            return;
        }
        std::rethrow_exception(error);
    } catch (...) {
        LogException("Unhandled exception: %s", 0);
    }
}

}  // namespace

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        HandOver(std::current_exception());
        // true tells Qt the event was handled, so it goes no further.
        return true;
    }
}

void KeepQtSettingsIn(const std::string& folder) {
    // Both formats: on Linux the native one is the INI file too, and Qt's dialogs ask for it.
    const QString path = QString::fromStdString(folder);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, path);
}

void GuardedCall(const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        HandOver(std::current_exception());
    }
}

}  // namespace qv
