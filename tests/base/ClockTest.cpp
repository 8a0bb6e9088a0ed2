#include <gtest/gtest.h>

#include <ctime>

#include "base/Clock.h"
#include "base/DateTime.h"
#include "tests/support/FakeClock.h"

namespace qv {
namespace {

TEST(SystemClock, TicksMoveForwardAndNowIsTheLocalTime) {
    TClock& clock = Clock();
    const std::uint32_t first = clock.TickCount();
    clock.Sleep(0);
    const std::uint32_t second = clock.TickCount();
    EXPECT_LT(static_cast<std::uint32_t>(second - first), 3600000u);  // compared by subtraction

    const std::time_t seconds = std::time(nullptr);
    std::tm local{};
    localtime_r(&seconds, &local);
    const TDateTime expected = UnixTimeToDateTime(seconds + local.tm_gmtoff);
    // Two readings of the wall clock; a day apart would mean a wrong time zone or epoch.
    EXPECT_NEAR(clock.Now(), expected, 0.5);
}

TEST(SystemClock, SetClockInstallsAndRestores) {
    TClock* const system = &Clock();
    {
        test::ScopedFakeClock fake;
        EXPECT_EQ(&Clock(), &fake.clock);
        EXPECT_EQ(Clock().TickCount(), 1000u);
        Clock().Sleep(10000);  // returns at once: the fake only records it
        EXPECT_EQ(fake.clock.sleeps, std::vector<std::uint32_t>{10000});
        EXPECT_EQ(Clock().TickCount(), 11000u);
        EXPECT_EQ(Clock().Now(), 46000.5);
    }
    EXPECT_EQ(&Clock(), system);

    test::FakeClock other;
    EXPECT_EQ(SetClock(&other), system);
    EXPECT_EQ(SetClock(nullptr), &other);
    EXPECT_EQ(&Clock(), system);
}

}  // namespace
}  // namespace qv
