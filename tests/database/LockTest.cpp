// Lock files of shared databases: waiting for a live holder, taking an abandoned file at once
// whatever its age, nesting, and several processes changing one database in turn.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/Clock.h"
#include "database/PwdBase.h"
#include "database/PwdServices.h"
#include "tests/support/AttachSupport.h"
#include "tests/support/FakeClock.h"
#include "tests/support/TreeSupport.h"

namespace qv {
namespace {

constexpr char kPassword[] = "lock test";
const std::string kOneCipher("\x09", 1);

class LockFixture : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "qvlockXXXXXX";
        m_folder = ::mkdtemp(pattern.data());
        ASSERT_FALSE(m_folder.empty());
        fileName = m_folder + "/shared.dat";
        lockName = fileName + ".lock";
        first.SetFileName(fileName);
        second.SetFileName(fileName);
    }
    void TearDown() override { std::system(("rm -rf '" + m_folder + "'").c_str()); }

    bool LockFileExists() const { return ::access(lockName.c_str(), F_OK) == 0; }

    /// Sets the lock file's modification time hours back.
    void AgeLockFile(int hours) {
        timespec times[2];
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= hours * 3600;
        times[1] = times[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, lockName.c_str(), times, 0), 0);
    }

    test::ScopedFakeClock clock;
    std::string fileName;
    std::string lockName;
    TPwdBase first;
    TPwdBase second;

private:
    std::string m_folder;
};

TEST_F(LockFixture, SecondHolderWaitsOneSecondThenFails) {
    ASSERT_TRUE(first.Lock(1));
    EXPECT_TRUE(first.IsLocked());
    EXPECT_TRUE(LockFileExists());
    EXPECT_FALSE(second.Lock(1));
    EXPECT_EQ(clock.clock.sleeps, (std::vector<std::uint32_t>{250, 250, 250, 250}));
    EXPECT_FALSE(second.IsLocked());
    // The failed Lock took nothing: one Unlock releases the first holder, the second can then lock.
    EXPECT_TRUE(first.Unlock());
    EXPECT_FALSE(LockFileExists());
    clock.clock.sleeps.clear();
    EXPECT_TRUE(second.Lock(1));
    EXPECT_TRUE(clock.clock.sleeps.empty());
    EXPECT_TRUE(second.Unlock());
}

// A holder that takes its lock back at once after releasing it would keep a waiter, which only
// tries every 250 ms, out for as long as it goes on: a holder that someone waited for lets half a
// second pass before it takes the lock again, and one that nobody waited for does not wait.
TEST_F(LockFixture, AHolderSomeoneWaitedForLetsTheWaiterInBeforeTakingTheLockAgain) {
    // The sleeps of first's next lock when second tried (or not) while first held the lock, and
    // first locks again after the release plus later milliseconds.
    const auto relock = [&](bool waited, std::uint64_t later) {
        EXPECT_TRUE(first.Lock(1));
        if (waited) {
            EXPECT_FALSE(second.Lock(1));
        }
        EXPECT_TRUE(first.Unlock());
        clock.clock.tick += later;
        clock.clock.sleeps.clear();
        EXPECT_TRUE(first.Lock(1));
        const std::vector<std::uint32_t> sleeps = clock.clock.sleeps;
        EXPECT_TRUE(first.Unlock());
        return sleeps;
    };
    EXPECT_EQ(relock(false, 0), std::vector<std::uint32_t>{});
    EXPECT_EQ(relock(true, 0), std::vector<std::uint32_t>{500});
    // Only the next lock waits: the one after it holds nobody back.
    clock.clock.sleeps.clear();
    EXPECT_TRUE(first.Lock(1));
    EXPECT_TRUE(clock.clock.sleeps.empty());
    EXPECT_TRUE(first.Unlock());
    // And only within the half second after the release.
    EXPECT_EQ(relock(true, 400), std::vector<std::uint32_t>{100});
    EXPECT_EQ(relock(true, 600), std::vector<std::uint32_t>{});
}

/// Records whether another thread could take the unit lock while a sleep ran.
class UnitLockProbeClock final : public TClock {
public:
    std::uint64_t TickCount64() override { return 0; }
    TDateTime Now() override { return 46000.5; }
    void Sleep(std::uint32_t /*milliseconds*/) override {
        const bool free = std::async(std::launch::async, [] {
                              if (!PwdUnitLock().try_lock()) return false;
                              PwdUnitLock().unlock();
                              return true;
                          }).get();
        ++sleeps;
        if (!free) ++heldWhileSleeping;
    }
    int sleeps = 0;
    int heldWhileSleeping = 0;
};

TEST_F(LockFixture, WaitingForALockLeavesTheUnitLockFree) {
    UnitLockProbeClock probe;
    TClock* previous = SetClock(&probe);
    ASSERT_TRUE(first.Lock(1));
    EXPECT_FALSE(second.Lock(1));
    SetClock(previous);
    EXPECT_EQ(probe.sleeps, 4);
    EXPECT_EQ(probe.heldWhileSleeping, 0);
    first.Unlock();
}

TEST_F(LockFixture, AbandonedLockFileIsTakenAtOnceWhateverItsAge) {
    for (const int hours : {0, 5}) {
        const int fd = ::open(lockName.c_str(), O_CREAT | O_WRONLY, 0600);  // left by a crashed holder
        ASSERT_GE(fd, 0);
        ::close(fd);
        if (hours > 0) AgeLockFile(hours);
        clock.clock.sleeps.clear();
        EXPECT_TRUE(first.Lock(1)) << hours;
        EXPECT_TRUE(clock.clock.sleeps.empty()) << hours;
        EXPECT_TRUE(first.Unlock()) << hours;
        EXPECT_FALSE(LockFileExists()) << hours;
    }
}

TEST_F(LockFixture, HeldLockFileIsNeverStolenHoweverOld) {
    ASSERT_TRUE(first.Lock(1));
    AgeLockFile(2);
    EXPECT_FALSE(second.Lock(1));
    EXPECT_TRUE(first.IsLocked());
    EXPECT_TRUE(LockFileExists());
    EXPECT_TRUE(first.Unlock());
}

TEST_F(LockFixture, NestedLocksReleaseOnTheLastUnlockOrOnForce) {
    ASSERT_TRUE(first.Lock(1));
    ASSERT_TRUE(first.Lock(1));
    EXPECT_FALSE(first.Unlock());
    EXPECT_TRUE(first.IsLocked());
    EXPECT_TRUE(first.Unlock());
    EXPECT_FALSE(first.IsLocked());
    EXPECT_FALSE(LockFileExists());

    for (int level = 0; level < 3; ++level) ASSERT_TRUE(first.Lock(1));
    EXPECT_TRUE(first.Unlock(true));
    EXPECT_FALSE(LockFileExists());

    // An unmatched Unlock does not leave a debt that keeps the next lock from being released.
    EXPECT_FALSE(first.Unlock());
    ASSERT_TRUE(first.Lock(1));
    EXPECT_TRUE(first.Unlock());
    EXPECT_FALSE(LockFileExists());
}

TEST_F(LockFixture, LockOrFailRaisesForSharedDatabasesOnly) {
    first.SetName("Team base");
    first.SetShared(true);
    ASSERT_TRUE(second.Lock(1));
    try {
        first.LockOrFail(1);
        ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Cannot lock database 'Team base' for exclusive access.");
    }
    first.SetShared(false);
    EXPECT_NO_THROW(first.LockOrFail(1));
    EXPECT_FALSE(first.IsLocked());
    second.Unlock();
    first.SetShared(true);
    first.LockOrFail(1);
    EXPECT_TRUE(first.IsLocked());
    first.Unlock();
}

TEST_F(LockFixture, CloseReleasesTheLock) {
    ASSERT_TRUE(first.Lock(1));
    ASSERT_TRUE(first.Lock(1));
    first.Close();
    EXPECT_FALSE(first.IsLocked());
    EXPECT_FALSE(LockFileExists());
}

/// Runs processes children that each, for rounds rounds, lock the shared database, read it (open
/// it in the first round), apply change, save and unlock; expects every child to end cleanly.
void RunSharedRounds(const std::string& fileName, int processes, int rounds,
                     const std::function<void(TPwdBase& base, int process, int round)>& change) {
    std::vector<pid_t> children;
    for (int p = 0; p < processes; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int status = 0;
            try {
                TPwdBase base;
                base.SetFileName(fileName);
                for (int round = 0; round < rounds && status == 0; ++round) {
                    if (!base.Lock(60)) {
                        status = 2;
                        break;
                    }
                    if (round == 0)
                        base.OpenWithPassword(kPassword);
                    else
                        base.Reload();
                    change(base, p, round);
                    base.Save();
                    if (!base.Unlock()) status = 3;
                }
            } catch (...) {
                status = 4;
            }
            ::_exit(status);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = -1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// Each child reads the counter from the file and adds one; a lost update would show as a final
// count below the number of increments.
TEST(PwdLockProcessTest, ProcessesIncrementASharedCounterInTurn) {
    std::string pattern = ::testing::TempDir() + "qvlockXXXXXX";
    const std::string folder = ::mkdtemp(pattern.data());
    const std::string fileName = folder + "/counter.dat";
    {
        TPwdBase base;
        base.SetPassword(kPassword);
        base.SetCipherList(kOneCipher);
        base.SetShared(true);
        base.SetDescription("0");
        base.SaveToFile(fileName, true);
    }

    constexpr int kProcesses = 4;
    constexpr int kRounds = 50;
    RunSharedRounds(fileName, kProcesses, kRounds, [](TPwdBase& base, int, int) {
        base.SetDescription(std::to_string(std::stoi(base.Description()) + 1));
    });

    TPwdBase base;
    base.SetFileName(fileName);
    base.OpenWithPassword(kPassword);
    EXPECT_EQ(base.Description(), std::to_string(kProcesses * kRounds));
    EXPECT_EQ(::access((fileName + ".lock").c_str(), F_OK), -1);
    std::system(("rm -rf '" + folder + "'").c_str());
}

// Two programs share one database with attachments: each round adds a record with an attachment
// of its own and rewrites the attachment they share. Every record and every attachment of both
// must be there at the end.
TEST(PwdLockProcessTest, TwoProcessesChangingRecordsAndAttachmentsLoseNothing) {
    std::string pattern = ::testing::TempDir() + "qvlockXXXXXX";
    const std::string folder = ::mkdtemp(pattern.data());
    const std::string fileName = folder + "/shared.dat";
    {
        TPwdBase base;
        base.SetPassword(kPassword);
        base.SetCipherList(kOneCipher);
        base.SetShared(true);
        test::AddContent(*test::AddRecord(base, {{"Title", "Shared"}}), "latest", "none yet");
        base.SaveToFile(fileName, true);
    }

    constexpr int kProcesses = 2;
    constexpr int kRounds = 100;
    RunSharedRounds(fileName, kProcesses, kRounds, [](TPwdBase& base, int process, int round) {
        const std::string tag = std::to_string(process) + "/" + std::to_string(round);
        test::AddContent(*test::AddRecord(base, {{"Title", tag.c_str()}}), "own", "content of " + tag);
        auto* shared = static_cast<TPwdPassword*>(base.GetItems().GetItem(0));
        test::AddContent(*shared, "latest", tag);
        shared->GetAttachments().Delete(0);
    });

    TPwdBase base;
    base.SetFileName(fileName);
    base.OpenWithPassword(kPassword);
    ASSERT_EQ(base.GetItems().Count(), 1 + kProcesses * kRounds);
    std::vector<std::string> tags;
    for (int i = 1; i < base.GetItems().Count(); ++i) {
        auto* record = static_cast<TPwdPassword*>(base.GetItems().GetItem(i));
        const std::string tag(record->GetFields()->FindByName("Title")->GetText().View());
        ASSERT_EQ(record->GetAttachments().Count(), 1) << tag;
        EXPECT_EQ(test::ReadContent(*record->GetAttachments().GetItem(0)), "content of " + tag);
        tags.push_back(tag);
    }
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(std::unique(tags.begin(), tags.end()), tags.end());
    auto* shared = static_cast<TPwdPassword*>(base.GetItems().GetItem(0));
    ASSERT_EQ(shared->GetAttachments().Count(), 1);
    const std::string latest = test::ReadContent(*shared->GetAttachments().GetItem(0));
    EXPECT_TRUE(latest == std::to_string(0) + "/" + std::to_string(kRounds - 1) ||
                latest == std::to_string(1) + "/" + std::to_string(kRounds - 1))
        << latest;
    std::system(("rm -rf '" + folder + "'").c_str());
}

}  // namespace
}  // namespace qv
