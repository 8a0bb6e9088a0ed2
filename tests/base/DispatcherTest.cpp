// The queue dispatcher: calls of other threads run on the UI thread, in order, and their
// exceptions come back to the caller.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/Dispatcher.h"

namespace qv {
namespace {

TEST(QueueDispatcherTest, CallsRunOnTheUIThreadAndTheirErrorsReturnToTheCaller) {
    TQueueDispatcher dispatcher;
    const std::thread::id ui = std::this_thread::get_id();
    std::vector<std::thread::id> ranOn;
    dispatcher.RunInUIThread([&] { ranOn.push_back(std::this_thread::get_id()); });  // at once here

    std::string error;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        dispatcher.RunInUIThread([&] { ranOn.push_back(std::this_thread::get_id()); });
        try {
            dispatcher.RunInUIThread([] { throw std::runtime_error("refused"); });
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        done = true;
    });
    dispatcher.ServeUntil([&] { return done.load(); });
    worker.join();
    EXPECT_EQ(ranOn, (std::vector<std::thread::id>{ui, ui}));
    EXPECT_EQ(error, "refused");
    EXPECT_EQ(dispatcher.Pump(), 0);
    EXPECT_FALSE(dispatcher.PumpFor(std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace qv
