// The net under Qt's event loop: an exception of an event handler or a guarded call reaches the
// program's handler instead of Qt.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <stdexcept>
#include <string>

#include "ui/platform/Application.h"

namespace qv {
namespace {

class Thrower final : public QObject {
public:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::User) throw std::runtime_error("from a handler");
        return QObject::event(e);
    }
};

std::string MessageOf(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(ApplicationTest, ExceptionsOfHandlersAndGuardedCallsReachTheHandler) {
    std::string seen;
    TApplication::HandleException = [&](std::exception_ptr error) { seen = MessageOf(error); };
    Thrower thrower;
    QEvent event(QEvent::User);
    EXPECT_TRUE(QCoreApplication::sendEvent(&thrower, &event));
    EXPECT_EQ(seen, "from a handler");

    GuardedCall([] { throw std::runtime_error("from a slot"); });
    EXPECT_EQ(seen, "from a slot");
    TApplication::HandleException = nullptr;
}

}  // namespace
}  // namespace qv
