/*
 * Runs calls on the thread that built the dispatcher. From any other thread, RunInUIThread queues
 * the call, wakes waiters and OnArrived, then blocks until Pump on the UI thread has run it, and
 * rethrows its exception. m_lock guards the queue and each entry's Done and Error.
 */
#include "base/Dispatcher.h"

namespace qv {

TQueueDispatcher::TQueueDispatcher() : m_uiThread(std::this_thread::get_id()) {}

void TQueueDispatcher::RunInUIThread(const std::function<void()>& call) {
    if (OnUIThread()) {
        call();
        return;
    }
    // Shared, so the entry lives on while both the queue and the waiting caller hold it.
    auto entry = std::make_shared<TCall>();
    // Only the address of call is stored; it stays valid because this thread waits until the call
    // is done.
    entry->Call = &call;
    {
        const std::lock_guard<std::mutex> lock(m_lock);
        m_queue.push_back(entry);
    }
    m_arrived.notify_all();
    if (OnArrived) OnArrived();
    std::unique_lock<std::mutex> lock(m_lock);
    // Done is set under the same lock, so the wake-up cannot slip between the check and the wait.
    m_finished.wait(lock, [&] { return entry->Done; });
    if (entry->Error) std::rethrow_exception(entry->Error);
}

int TQueueDispatcher::Pump() {
    int ran = 0;
    for (;;) {
        std::shared_ptr<TCall> entry;
        {
            const std::lock_guard<std::mutex> lock(m_lock);
            if (m_queue.empty()) return ran;
            entry = m_queue.front();
            m_queue.pop_front();
        }
        // The call runs without the lock, so other threads can queue meanwhile. Its exception is
        // kept for the caller instead of escaping here.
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
        ++ran;
    }
}

bool TQueueDispatcher::PumpFor(std::chrono::milliseconds timeout) {
    {
        std::unique_lock<std::mutex> lock(m_lock);
        if (!m_arrived.wait_for(lock, timeout, [&] { return !m_queue.empty(); })) return false;
    }
    return Pump() > 0;
}

void TQueueDispatcher::ServeUntil(const std::function<bool()>& done) {
    // The other thread's progress is not signalled here: a short wait between looks keeps this
    // simple and still answers within milliseconds.
    while (!done()) PumpFor(std::chrono::milliseconds(2));
    // A final Pump runs calls that arrived after done turned true.
    Pump();
}

}  // namespace qv
