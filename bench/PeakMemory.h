#pragma once

// The resident memory the benchmarks report: the sizes of /proc/self/status, a peak (VmHWM) reset
// at the start of a run through /proc/self/clear_refs, and the own peak of a program run as a
// child.

#include <malloc.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qv::bench {

/// A size line ("VmHWM:", "VmRSS:") of a status file of /proc, in kB; -1 when it has none.
inline double StatusKilobytes(const char* path, const char* key) {
    FILE* status = std::fopen(path, "r");
    if (status == nullptr) return -1;
    char line[256];
    double kb = -1;
    const std::size_t length = std::strlen(key);
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::strncmp(line, key, length) == 0) kb = std::strtod(line + length, nullptr);
    std::fclose(status);
    return kb;
}

/// A size line of /proc/self/status ("VmHWM:", "VmRSS:"), in MB.
inline double StatusMegabytes(const char* key) {
    const double kb = StatusKilobytes("/proc/self/status", key);
    return kb < 0 ? 0 : kb / 1024;
}

/// Starts a new peak at the current resident size; returns that size in MB. The memory the
/// allocator kept from earlier runs (the worker threads' arenas among it) goes back to the system
/// first, so that a run that follows another does not start from what that one left.
inline double ResetPeak() {
    ::malloc_trim(0);
    if (FILE* refs = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", refs);
        std::fclose(refs);
    }
    return StatusMegabytes("VmRSS:");
}

/// How a program run by RunChild ended.
struct TChildRun {
    bool Started = false;
    /// waitpid's status.
    int Status = 0;
    /// The program's own peak resident size (VmHWM) in kB, -1 when it could not be read.
    double PeakKilobytes = -1;

    bool Succeeded() const { return Started && WIFEXITED(Status) && WEXITSTATUS(Status) == 0; }
};

/// Runs the program path until it has exited and reads its own peak resident size.
///
/// wait4's ru_maxrss is no measure of a child program: exec keeps in it the high-water mark of the
/// image it replaces, which for a child started by fork or posix_spawn is its parent's, so a
/// benchmark that has grown to 500 MB reports 500 MB for a program of 30. VmHWM belongs to the
/// program's own memory, which exists only until it exits: the child is traced for the one stop
/// at its exit (PTRACE_O_TRACEEXIT), where VmHWM is read, and otherwise runs as it would.
inline TChildRun RunChild(const char* path, char* const argv[], char* const envp[]) {
    TChildRun run;
    const pid_t pid = ::fork();
    if (pid < 0) return run;
    if (pid == 0) {
        // The parent may have threads: only async-signal-safe calls until exec.
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::execve(path, argv, envp);
        ::_exit(127);
    }
    run.Started = true;
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    bool traced = false;
    for (;;) {
        int state = 0;
        if (::waitpid(pid, &state, 0) < 0) {
            if (errno == EINTR) continue;
            run.Started = false;
            return run;
        }
        if (WIFEXITED(state) || WIFSIGNALED(state)) {
            run.Status = state;
            return run;
        }
        if (!WIFSTOPPED(state)) continue;
        int pass = WSTOPSIG(state);
        if (state >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            run.PeakKilobytes = StatusKilobytes(status.c_str(), "VmHWM:");
            pass = 0;
        } else if (!traced && pass == SIGTRAP) {
            // The stop after exec: the program's image is its own from here on.
            ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, static_cast<long>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
            traced = true;
            pass = 0;
        } else {
            // A signal for the program goes on to it; a stop of the whole group has none to pass.
            siginfo_t info{};
            if (::ptrace(PTRACE_GETSIGINFO, pid, nullptr, &info) != 0) pass = 0;
        }
        ::ptrace(PTRACE_CONT, pid, nullptr, static_cast<long>(pass));
    }
}

}  // namespace qv::bench
