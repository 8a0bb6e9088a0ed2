#pragma once

// Another program (tests/tools/LockHolder.cpp) holding a database's lock file, or with
// WholeFile the database file itself as a program that has the private database open, until
// Release. The test target defines QV_LOCK_HOLDER as the program's path.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace qv::test {

class TLockHolder final {
public:
    enum THeld { LockFile, WholeFile };

    explicit TLockHolder(const std::string& dbFile, THeld held = LockFile) {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
        std::vector<std::string> args = {QV_LOCK_HOLDER};
        if (held == WholeFile) args.emplace_back("--file");
        args.push_back(dbFile);
        args.emplace_back("60000");
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        m_input = input[1];
        if (spawned != 0) {
            m_pid = -1;
            ::close(output[0]);
            return;
        }
        char c;
        while (::read(output[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(output[0]);
    }
    ~TLockHolder() { Release(); }
    TLockHolder(const TLockHolder&) = delete;
    TLockHolder& operator=(const TLockHolder&) = delete;

    /// Closes its input, so that it lets the lock go, and waits for it to end; its exit status.
    int Release() {
        if (m_input >= 0) {
            ::close(m_input);
            m_input = -1;
        }
        if (m_pid > 0) {
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            m_pid = -1;
            m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        return m_status;
    }

    /// What it printed once it held the lock ("locked").
    std::string line;

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_status = -1;
};

}  // namespace qv::test
