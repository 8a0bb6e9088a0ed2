// The system routines: the document opener's command, renaming, and the log entry points.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/SysRoutines.h"

namespace qv {
namespace {

class RecordedLauncher final {
public:
    explicit RecordedLauncher(int exitStatus) {
        m_previous = SetProcessLauncher([this, exitStatus](const std::vector<std::string>& argv) {
            calls.push_back(argv);
            return exitStatus;
        });
    }
    ~RecordedLauncher() { SetProcessLauncher(std::move(m_previous)); }
    std::vector<std::vector<std::string>> calls;

private:
    TProcessLauncher m_previous;
};

TEST(SysRoutinesTest, OpenDocumentPassesTheTargetAsOneArgument) {
    const std::string targets[] = {"/home/user/My \"Documents\"/a b.txt", "https://example.org/?q=a b&x='y'",
                                   "$(rm -rf ~); `id`"};
    for (const std::string& target : targets) {
        RecordedLauncher launcher(0);
        EXPECT_TRUE(OpenDocument(target));
        ASSERT_EQ(launcher.calls.size(), 1u);
        EXPECT_EQ(launcher.calls[0], (std::vector<std::string>{"xdg-open", target}));
    }
    RecordedLauncher failing(3);
    EXPECT_FALSE(OpenDocument("https://example.org"));
}

TEST(SysRoutinesTest, OpenDocumentRefusesWhatTheOpenerWouldTakeForAnOption) {
    RecordedLauncher launcher(0);
    EXPECT_FALSE(OpenDocument("--help"));
    EXPECT_FALSE(OpenDocument(""));
    EXPECT_TRUE(launcher.calls.empty());
}

TEST(SysRoutinesTest, TheDefaultLauncherRunsTheProgramWithoutAShell) {
    // The default launcher itself, through a program every machine has: a missing opener, or one
    // that fails, reads as false.
    const TProcessLauncher previous = SetProcessLauncher(nullptr);
    const std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    ::setenv("PATH", "/nonexistent", 1);
    EXPECT_FALSE(OpenDocument("https://example.org"));
    ::setenv("PATH", path.c_str(), 1);
    SetProcessLauncher(previous);
}

TEST(SysRoutinesTest, RenameNeverReplacesAnExistingFile) {
    std::string pattern = ::testing::TempDir() + "qvrenameXXXXXX";
    const std::string folder = ::mkdtemp(pattern.data());
    const std::string a = folder + "/a.dat", b = folder + "/b.dat", c = folder + "/c.dat";
    std::ofstream(a) << "a";
    std::ofstream(b) << "b";
    EXPECT_FALSE(RenameFileTo(a, b));
    EXPECT_TRUE(RenameFileTo(a, c));
    EXPECT_FALSE(RenameFileTo(a, c));  // a is gone
    std::string text;
    std::ifstream(b) >> text;
    EXPECT_EQ(text, "b");
    std::system(("rm -rf '" + folder + "'").c_str());
}

TEST(SysRoutinesTest, LogReachesTheSinkAndNeverFails) {
    std::vector<std::pair<int, std::string>> lines;
    TLogSink previous = SetLogSink([&](int level, const std::string& text) { lines.emplace_back(level, text); });
    Log("--- Quorvane has started ---", 2);
    LogFmt("No ticks for %d ms.", 1, 30000);
    LogException("", 0);  // outside a handler: an empty message
    try {
        throw std::runtime_error("disk full");
    } catch (...) {
        LogException("Tick error: %s", 0);
        LogException("", 4);
    }
    SetLogSink([](int, const std::string&) { throw std::runtime_error("sink broken"); });
    EXPECT_NO_THROW(Log("lost", 0));
    SetLogSink(std::move(previous));
    EXPECT_EQ(lines, (std::vector<std::pair<int, std::string>>{{2, "--- Quorvane has started ---"},
                                                                {1, "No ticks for 30000 ms."},
                                                                {0, ""},
                                                                {0, "Tick error: disk full"},
                                                                {4, "disk full"}}));
}

}  // namespace
}  // namespace qv
