// The system routines: the document opener's command and its start, renaming, and the log
// entry points.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/PwdMgrApp.h"
#include "app/SysRoutines.h"
#include "tests/support/ScriptedUi.h"
#include "tests/support/TempHome.h"
#include "tests/support/WaitUntil.h"

namespace qv {
namespace {

// Swaps in a launcher that records every argv and returns exitStatus without starting anything,
// and puts the previous launcher back when it is destroyed. The lambda holds this, so the object
// must stay in place while installed.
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

// Each target carries quotes, spaces or shell syntax, and must still arrive unchanged as the one
// argument after xdg-open.
TEST(SysRoutinesTest, OpenDocumentPassesTheTargetAsOneArgument) {
    const std::string targets[] = {"/home/user/My \"Documents\"/a b.txt", "https://example.org/?q=a b&x='y'",
                                   "$(rm -rf ~); `id`"};
    for (const std::string& target : targets) {
        RecordedLauncher launcher(0);
        EXPECT_TRUE(OpenDocument(target));
        ASSERT_EQ(launcher.calls.size(), 1u);
        EXPECT_EQ(launcher.calls[0], (std::vector<std::string>{"xdg-open", target}));
    }
    // A launcher that reports exit status 3 makes OpenDocument return false, so a non-zero status
    // counts as failure.
    RecordedLauncher failing(3);
    EXPECT_FALSE(OpenDocument("https://example.org"));
}

// A target starting with a dash, or an empty one, is refused before any process is launched, as
// the empty call record shows.
TEST(SysRoutinesTest, OpenDocumentRefusesWhatTheOpenerWouldTakeForAnOption) {
    RecordedLauncher launcher(0);
    EXPECT_FALSE(OpenDocument("--help"));
    EXPECT_FALSE(OpenDocument(""));
    EXPECT_TRUE(launcher.calls.empty());
}

// A folder that stands in for PATH while it lives, so the real launcher finds only the openers a
// test puts there.
class TTestPath final {
public:
    // mkdtemp replaces the XXXXXX in pattern in place and creates that folder. PATH is then set to
    // hold only that folder, and SetProcessLauncher(nullptr) removes any recording launcher so the
    // real one runs.
    TTestPath() {
        std::string pattern = ::testing::TempDir() + "qvopenerXXXXXX";
        folder = ::mkdtemp(pattern.data());
        const char* path = std::getenv("PATH");
        // An unset PATH is remembered as an empty string, which is what the destructor then sets.
        m_path = path != nullptr ? path : "";
        ::setenv("PATH", folder.c_str(), 1);
        m_previous = SetProcessLauncher(nullptr);
    }
    // The launcher and PATH are put back, in the reverse order of the constructor, before the
    // folder is removed.
    ~TTestPath() {
        SetProcessLauncher(std::move(m_previous));
        ::setenv("PATH", m_path.c_str(), 1);
        std::system(("rm -rf '" + folder + "'").c_str());
    }
    void AddOpener(const std::string& script, mode_t mode) const {
        const std::string name = folder + "/xdg-open";
        // The temporary stream closes at the end of this statement, so the script is fully written
        // before chmod sets its mode.
        std::ofstream(name) << script;
        ::chmod(name.c_str(), mode);
    }
    std::string folder;

private:
    std::string m_path;
    TProcessLauncher m_previous;
};

bool Exists(const std::string& name) {
    return ::access(name.c_str(), F_OK) == 0;
}

// The waits for the opener assert nothing of how long it takes; the bound only keeps a broken run
// from hanging.
constexpr auto kPatience = std::chrono::seconds(30);

// Records its pid and arguments beside itself, then stays until the test releases it (or gives up
// after a minute, so that a caller that waits fails instead of hanging).
constexpr char kRecordingOpener[] = R"(#!/bin/sh
PATH=/usr/bin:/bin
d=$(dirname "$0")
printf '%s\n' "$$" "$@" > "$d/argv.tmp" && mv "$d/argv.tmp" "$d/argv"
i=0
while [ ! -e "$d/release" ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done
: > "$d/finished"
)";

// The target holds a command substitution that would create the file "shell" if any shell read it.
// The file's absence, and an argv file holding just the target, show that the opener was run
// directly. Right after OpenDocument returns, the opener is still in its wait loop, so "finished"
// can only exist if OpenDocument waited.
TEST(SysRoutinesTest, OpenDocumentStartsTheOpenerWithoutAShellAndDoesNotWaitForIt) {
    TTestPath path;
    const std::string& dir = path.folder;
    path.AddOpener(kRecordingOpener, 0700);
    const std::string target = "https://example.org/a b?q=\"x\"&y='z' $(touch '" + dir + "/shell') `id` ; exit 1";
    ASSERT_TRUE(OpenDocument(target));
    EXPECT_FALSE(Exists(dir + "/finished")) << "OpenDocument waited for the opener to end";

    // The opener writes argv.tmp and then renames it, so once argv exists it is complete. Its
    // first line is the opener's pid, and each further line is one argument.
    ASSERT_TRUE(test::WaitUntil([&] { return Exists(dir + "/argv"); }, kPatience));
    std::ifstream in(dir + "/argv");
    std::string pid;
    std::vector<std::string> args;
    std::getline(in, pid);
    for (std::string line; std::getline(in, line);) args.push_back(line);
    EXPECT_EQ(args, std::vector<std::string>{target});
    EXPECT_FALSE(Exists(dir + "/shell"));

    // Once the opener ends, it is reaped: no zombie of it stays in the process table.
    std::ofstream(dir + "/release").flush();
    // A process that has ended but was not reaped keeps its /proc entry, so the entry vanishing
    // means the opener was collected. The opener's own loop gives up after 1200 × 0.05 s = 60 s,
    // which is longer than kPatience.
    EXPECT_TRUE(test::WaitUntil([&] { return !Exists("/proc/" + pid); }, kPatience)) << "the opener was not reaped";
    EXPECT_TRUE(Exists(dir + "/finished"));
}

// The start fails in three ways: nothing named xdg-open on PATH, a script without execute
// permission, and a script whose interpreter does not exist. In each case OpenDocument returns
// false and OpenURL shows one Warning box that contains the address.
TEST(SysRoutinesTest, AnOpenerThatCannotBeStartedNamesTheAddressToOpenByHand) {
    struct TCase {
        const char* what;
        const char* script;  // nullptr: no opener on the path at all
        mode_t mode;
    };
    const TCase cases[] = {
        {"no opener", nullptr, 0},
        {"opener not executable", "#!/bin/sh\nexit 0\n", 0600},
        {"opener's interpreter missing", "#!/nonexistent/sh\nexit 0\n", 0700},
    };
    const std::string url = "https://accounts.example.org/auth?client_id=q%20v&state=1";
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own home and controller, so one case's box is not counted in the
        // next.
        test::TempHome home;
        auto app = CreateController<TPwdMgrApp>();
        test::TScriptedUi ui(*app);
        TTestPath path;
        if (c.script != nullptr) path.AddOpener(c.script, c.mode);
        EXPECT_FALSE(OpenDocument(url));
        ui.Answers = {1};
        app->OpenURL(url);
        ASSERT_EQ(ui.Shown.size(), 1u);
        EXPECT_EQ(ui.Shown[0].Text, "No program could be started to open this address:\r\r" + url +
                                        "\r\rOpen it in your browser yourself.");
        EXPECT_EQ(ui.Shown[0].Title, "Warning");
    }
}

// RenameFileTo refuses when the target exists (a to b) and when the source is gone (a to c a
// second time), and b keeps its content "b" throughout.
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

// LogFmt formats printf-style: "No ticks for %d ms." with 30000 gives "No ticks for 30000 ms.".
// Inside a handler, LogException puts the current exception's message into %s, or logs the message
// alone for an empty format. Outside a handler it logs an empty text.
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
    // A sink that throws must not make Log throw; the line "lost" simply goes nowhere.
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
