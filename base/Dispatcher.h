#pragma once

// The one way another thread reaches the UI thread: a call handed over and waited for.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace qv {

/// Runs calls on the UI thread on behalf of other threads.
class TDispatcher {
public:
    virtual ~TDispatcher() = default;
    /// Runs call on the UI thread and waits until it has run; its exception is raised here. On
    /// the UI thread itself the call runs at once.
    virtual void RunInUIThread(const std::function<void()>& call) = 0;
    /// On the UI thread: serves the calls other threads hand over until done() holds, so that a
    /// thread being waited for can finish a hand-off it is blocked in.
    virtual void ServeUntil(const std::function<bool()>& done) = 0;
    /// On the UI thread: runs the calls waiting now and returns.
    virtual void ServePending() = 0;
};

/// A dispatcher without an event loop (the controller's default, and tests): calls handed over
/// wait in a queue until the UI thread pumps it.
class TQueueDispatcher final : public TDispatcher {
public:
    /// The calling thread is the UI thread.
    TQueueDispatcher();

    void RunInUIThread(const std::function<void()>& call) override;
    void ServeUntil(const std::function<bool()>& done) override;
    void ServePending() override { Pump(); }

    /// On the UI thread: runs the calls waiting now; returns how many ran.
    int Pump();
    /// On the UI thread: waits up to timeout for a call and runs it (with any others waiting);
    /// false when none came.
    bool PumpFor(std::chrono::milliseconds timeout);

    /// Called on the handing-over thread after its call was queued and before it waits: an event
    /// loop that must wake to serve the call is told here. Set before other threads hand over.
    std::function<void()> OnArrived;

private:
    struct TCall {
        const std::function<void()>* Call;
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
