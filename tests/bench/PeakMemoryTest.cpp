// The peak memory of a program the benchmarks run as a child: its own, although the process that
// starts it has grown far beyond it first.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/PeakMemory.h"
#include "tests/support/TempHome.h"

extern char** environ;

namespace qv::bench {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr char kChildFlag[] = "--touch-and-report";

/// Touches size bytes of fresh memory and gives them back; the high-water mark keeps them.
void Touch(std::size_t size) {
    void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(block, MAP_FAILED);
    std::memset(block, 1, size);
    ::munmap(block, size);
}

TEST(RunChild, ReportsTheChildsOwnPeakNotTheOneItsParentLeft) {
    // The parent grows to 200 MiB and shrinks again, as the benchmark did while it made its
    // database of a million records.
    Touch(200 * kMiB);
    ASSERT_GE(StatusMegabytes("VmHWM:"), 200);

    // The child, this program again, touches 40 MiB and writes its own VmHWM to a file as its
    // last act: what it saw of itself is the oracle.
    test::TempHome home;
    const std::string report = home.path + "/peak";
    std::string self = "/proc/self/exe";
    std::string flag = kChildFlag;
    std::string size = "40";
    char* argv[] = {self.data(), flag.data(), size.data(), const_cast<char*>(report.c_str()), nullptr};
    const TChildRun run = RunChild(self.c_str(), argv, environ);
    ASSERT_TRUE(run.Succeeded()) << run.Status;
    double seen = 0;
    std::ifstream(report) >> seen;
    ASSERT_GE(seen, 40.0 * 1024);
    // The exit itself may fault in a page or two.
    EXPECT_GE(run.PeakKilobytes, seen);
    EXPECT_LE(run.PeakKilobytes, seen + 1024);

    // What wait4 says of the same child: the parent's mark, which the child never reached.
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ), 0);
    int status = 0;
    struct rusage usage {};
    ASSERT_EQ(::wait4(pid, &status, 0, &usage), pid);
    EXPECT_GE(static_cast<double>(usage.ru_maxrss), 200.0 * 1024);
}

TEST(RunChild, AProgramThatCannotStartOrFailsSaysSo) {
    char missing[] = "/nonexistent/program";
    char* argv[] = {missing, nullptr};
    const TChildRun absent = RunChild(missing, argv, environ);
    EXPECT_FALSE(absent.Succeeded());
    EXPECT_EQ(absent.PeakKilobytes, -1);

    std::string shell = "/bin/sh";
    std::string command = "-c";
    std::string script = "kill -TERM $$";
    char* killed[] = {shell.data(), command.data(), script.data(), nullptr};
    const TChildRun signalled = RunChild(shell.c_str(), killed, environ);
    ASSERT_TRUE(signalled.Started);
    // The signal reached the program through the trace, and its peak was still read.
    EXPECT_TRUE(WIFSIGNALED(signalled.Status));
    EXPECT_EQ(WTERMSIG(signalled.Status), SIGTERM);
    EXPECT_GT(signalled.PeakKilobytes, 0);
}

}  // namespace
}  // namespace qv::bench

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], qv::bench::kChildFlag) == 0) {
        const std::size_t size = std::strtoul(argv[2], nullptr, 10) * qv::bench::kMiB;
        void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) return 2;
        std::memset(block, 1, size);
        FILE* report = std::fopen(argv[3], "w");
        if (report == nullptr) return 3;
        std::fprintf(report, "%.0f\n", qv::bench::StatusKilobytes("/proc/self/status", "VmHWM:"));
        std::fclose(report);
        // Straight out: no sanitizer's exit checks, which would run under the parent's trace.
        ::_exit(0);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
