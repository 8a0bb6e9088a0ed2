#include "ui/platform/Application.h"

#include "app/SysRoutines.h"

namespace qv {

namespace {

void HandOver(std::exception_ptr error) {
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
        return true;
    }
}

void GuardedCall(const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
        HandOver(std::current_exception());
    }
}

}  // namespace qv
