#include "ui/QtDispatcher.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>

namespace qv {

namespace {

// How long the waiting UI thread sleeps between turns of the event loop when nothing arrives: a
// hand-off wakes it at once, so this only bounds how late a window repaints.
constexpr auto kServeSlice = std::chrono::milliseconds(5);

}  // namespace

TQtDispatcher::TQtDispatcher(QObject* parent) : QObject(parent), m_uiThread(std::this_thread::get_id()) {
    setObjectName(QStringLiteral("QtDispatcher"));
}

TQtDispatcher::~TQtDispatcher() {
    // A thread still blocked in a hand-off would wait for ever: it gets its call run now.
    Pump();
}

void TQtDispatcher::RunInUIThread(const std::function<void()>& call) {
    if (OnUIThread()) {
        call();
        return;
    }
    auto entry = std::make_shared<TCall>();
    entry->Call = &call;
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_queue.push_back(entry);
    }
    m_arrived.notify_all();
    // The queue is the hand-off; the posted call only wakes the event loop to serve it. A UI
    // thread that waits in ServeUntil serves it without the event loop.
    QMetaObject::invokeMethod(this, [this] { Pump(); }, Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(m_lock);
    m_finished.wait(lock, [&] { return entry->Done; });
    if (entry->Error) std::rethrow_exception(entry->Error);
}

int TQtDispatcher::Pump() {
    int count = 0;
    for (;;) {
        std::shared_ptr<TCall> entry;
        {
            const std::lock_guard<std::mutex> lock(m_lock);
            if (m_queue.empty()) return count;
            entry = m_queue.front();
            m_queue.pop_front();
        }
        try {
            (*entry->Call)();
        } catch (...) {
            entry->Error = std::current_exception();
        }
        {
            const std::lock_guard<std::mutex> lock(m_lock);
            entry->Done = true;
        }
        m_finished.notify_all();
        ++count;
    }
}

void TQtDispatcher::ServeUntil(const std::function<bool()>& done) {
    while (!done()) {
        Pump();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        if (done()) return;
        std::unique_lock<std::mutex> lock(m_lock);
        m_arrived.wait_for(lock, kServeSlice, [this] { return !m_queue.empty(); });
    }
}

}  // namespace qv
