#include "ui/platform/QtDispatcher.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>

namespace qv {

namespace {

// How long the waiting UI thread sleeps between turns of the event loop when nothing arrives: a
// hand-off wakes it at once, so this only bounds how late a window repaints.
constexpr auto kServeSlice = std::chrono::milliseconds(5);

}  // namespace

TQtDispatcher::TQtDispatcher(QObject* parent) : QObject(parent) {
    setObjectName(QStringLiteral("QtDispatcher"));
    // The queue is the hand-off; the posted call only wakes the event loop to serve it. A UI
    // thread that waits in ServeUntil serves it without the event loop.
    m_queue.OnArrived = [this] { QMetaObject::invokeMethod(this, [this] { m_queue.Pump(); }, Qt::QueuedConnection); };
}

TQtDispatcher::~TQtDispatcher() {
    // A thread still blocked in a hand-off would wait for ever: it gets its call run now.
    m_queue.Pump();
}

void TQtDispatcher::ServeUntil(const std::function<bool()>& done) {
    while (!done()) {
        m_queue.Pump();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (done()) return;
        m_queue.PumpFor(kServeSlice);
    }
}

}  // namespace qv
