// qv_lock_holder [--file] DATABASE-FILE MILLISECONDS
//
// Another program holding a database's lock, for tests of what happens between programs. It
// takes the lock of DATABASE-FILE through the database layer (the "DATABASE-FILE.lock" file that
// every program respects), prints "locked" on its own line to standard output once it holds it,
// and keeps it until MILLISECONDS have passed or its standard input reaches its end, whichever
// comes first. A test that wants the lock back closes the pipe to the holder's standard input and
// waits for it to exit. Then it releases the lock and exits with 0.
//
// With --file it holds DATABASE-FILE itself instead, open in the write mode as a program holds a
// private database it has open: every other program then opens that database read-only.
//
// Exit status 1: the lock could not be taken within 10 seconds (with --file: the file could not
// be opened in the write mode); 2: wrong arguments.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <memory>

#include "base/Files.h"
#include "database/PwdBase.h"

namespace {

/// Waits until the time has passed or standard input has ended (or failed).
void Hold(long milliseconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return;
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&input, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready <= 0) continue;  // time or a signal: the time left is computed again
        char buffer[256];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) return;  // the end of the input, or no input to wait on
    }
}

}  // namespace

int main(int argc, char** argv) {
    const bool wholeFile = argc == 4 && std::string(argv[1]) == "--file";
    if (argc != 3 && !wholeFile) {
        std::fprintf(stderr, "usage: %s [--file] DATABASE-FILE MILLISECONDS\n", argv[0]);
        return 2;
    }
    const char* fileName = argv[argc - 2];
    const char* time = argv[argc - 1];
    char* end = nullptr;
    const long milliseconds = std::strtol(time, &end, 10);
    if (end == time || *end != '\0' || milliseconds < 0) {
        std::fprintf(stderr, "%s: not a number of milliseconds: %s\n", argv[0], time);
        return 2;
    }
    try {
        if (wholeFile) {
            const std::unique_ptr<qv::TFileStream> file = qv::OpenSharedFile(fileName, qv::TFileShare::shWrite);
            std::printf("locked\n");
            std::fflush(stdout);
            Hold(milliseconds);
            return 0;
        }
        qv::TPwdBase db;
        db.SetFileName(fileName);
        if (!db.Lock(10)) {
            std::fprintf(stderr, "%s: cannot lock %s\n", argv[0], fileName);
            return 1;
        }
        std::printf("locked\n");
        std::fflush(stdout);
        Hold(milliseconds);
        db.Unlock(true);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
