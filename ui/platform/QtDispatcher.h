#pragma once

// The dispatcher of the desktop program: a call from another thread is queued for the UI thread,
// the UI thread's event loop is woken to run it, and the calling thread blocks until it has run.
// While the UI thread itself waits (a tick thread being stopped, a sync being waited for), it
// serves the hand-offs and keeps the event loop turning, so neither side can hold the other up.

#include <QObject>

#include <functional>

#include "base/Dispatcher.h"

namespace qv {

class TQtDispatcher final : public QObject, public TDispatcher {
    Q_OBJECT
public:
    /// The calling thread is the UI thread; it must run a Qt event loop.
    explicit TQtDispatcher(QObject* parent = nullptr);
    ~TQtDispatcher() override;

    void RunInUIThread(const std::function<void()>& call) override { m_queue.RunInUIThread(call); }
    void ServeUntil(const std::function<bool()>& done) override;
    void ServePending() override { m_queue.Pump(); }

    /// On the UI thread: runs the calls waiting now; returns how many ran.
    int Pump() { return m_queue.Pump(); }

private:
    TQueueDispatcher m_queue;
};

}  // namespace qv
