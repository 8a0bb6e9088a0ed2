#pragma once

// The dispatcher of the desktop program: a call from another thread is posted to the UI thread's
// event loop and the calling thread blocks until it has run there. While the UI thread itself
// waits (a tick thread being stopped, a sync being waited for), it serves the hand-offs and keeps
// the event loop turning, so neither side can hold the other up.

#include <QObject>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/Dispatcher.h"

namespace qv {

class TQtDispatcher final : public QObject, public TDispatcher {
    Q_OBJECT
public:
    /// The calling thread is the UI thread; it must run a Qt event loop.
    explicit TQtDispatcher(QObject* parent = nullptr);
    ~TQtDispatcher() override;

    void RunInUIThread(const std::function<void()>& call) override;
    void ServeUntil(const std::function<bool()>& done) override;
    void ServePending() override { Pump(); }

    /// On the UI thread: runs the calls waiting now; returns how many ran.
    int Pump();

private:
    struct TCall {
        const std::function<void()>* Call = nullptr;
        std::exception_ptr Error;
        bool Done = false;
    };
    bool OnUIThread() const { return std::this_thread::get_id() == m_uiThread; }

    std::thread::id m_uiThread;
    std::mutex m_lock;
    std::condition_variable m_arrived;
    std::condition_variable m_finished;
    std::deque<std::shared_ptr<TCall>> m_queue;
};

}  // namespace qv
