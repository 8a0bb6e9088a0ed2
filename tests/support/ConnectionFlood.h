#pragma once

// Descriptor pressure for tests of our servers.
//
// ScopedOpenFileLimit lowers this process's soft RLIMIT_NOFILE for a test and puts it back after.
// ConnectionFlood is an outside program that holds many idle connections to a port and opens each
// again as soon as the server closes it. It runs in a child process, with a descriptor table of
// its own as another program's would be, so the server's process pays only for its own ends.
//
//     qv::test::ScopedOpenFileLimit limit(1024);
//     qv::test::ConnectionFlood flood(port, 1100);
//     ... flood.Connects() counts the connections made, the first ones and those reopened ...

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

namespace qv::test {

/// Lowers the soft limit of open descriptors to at most soft; restores the old limit when it goes.
class ScopedOpenFileLimit final {
public:
    explicit ScopedOpenFileLimit(rlim_t soft) {
        m_saved = ::getrlimit(RLIMIT_NOFILE, &m_old) == 0;
        if (!m_saved) return;
        rlimit lowered = m_old;
        lowered.rlim_cur = std::min(soft, m_old.rlim_cur);
        m_lowered = lowered.rlim_cur == soft && ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    ~ScopedOpenFileLimit() {
        if (m_saved) ::setrlimit(RLIMIT_NOFILE, &m_old);
    }
    ScopedOpenFileLimit(const ScopedOpenFileLimit&) = delete;
    ScopedOpenFileLimit& operator=(const ScopedOpenFileLimit&) = delete;

    /// The soft limit is now exactly the one asked for.
    bool Lowered() const { return m_lowered; }
    /// The hard limit: what a child process may raise its own soft limit to.
    rlim_t Hard() const { return m_saved ? m_old.rlim_max : 0; }

private:
    rlimit m_old{};
    bool m_saved = false;
    bool m_lowered = false;
};

/// count idle connections to 127.0.0.1:port from a child process; a connection the server closes
/// (or resets) is opened again at once. They never send a byte.
class ConnectionFlood final {
public:
    ConnectionFlood(int port, int count) {
        void* shared =
            ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) throw std::runtime_error("mmap failed");
        m_connects = new (shared) std::atomic<long>(0);
        // Everything the child uses is made here: between fork and exit it only makes system calls,
        // which is all a child of a process with other threads may do.
        std::vector<pollfd> slots(static_cast<std::size_t>(count), pollfd{-1, 0, 0});
        std::vector<char> connecting(slots.size(), 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        const int inherited = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(count) + 64);
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid < 0) {
            ::munmap(shared, sizeof(std::atomic<long>));
            throw std::runtime_error("fork failed");
        }
        if (m_pid == 0)
            Run(parent, inherited, limit, address, slots.data(), connecting.data(), slots.size(), *m_connects);
    }
    ~ConnectionFlood() {
        Stop();
        ::munmap(m_connects, sizeof(std::atomic<long>));
    }
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    /// Connections made so far (the handshake completed), reopened ones included.
    long Connects() const { return m_connects->load(); }

    /// Ends the child; its connections close with it.
    void Stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        while (::waitpid(m_pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }

private:
    [[noreturn]] static void Run(pid_t parent, int inherited, const rlimit& limit, const sockaddr_in& address,
                                 pollfd* slots, char* connecting, std::size_t count, std::atomic<long>& connects) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(0);
        // A copy of the parent's listening socket here would keep it open after the parent closes it.
        if (::close_range(3, ~0U, 0) != 0) {
            for (int fd = 3; fd < inherited; ++fd) ::close(fd);
        }
        ::setrlimit(RLIMIT_NOFILE, &limit);
        for (;;) {
            for (std::size_t i = 0; i < count; ++i) {
                if (slots[i].fd >= 0) continue;
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                if (fd < 0) break;
                if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                    slots[i] = pollfd{fd, POLLIN, 0};
                    connecting[i] = 0;
                    ++connects;
                } else if (errno == EINPROGRESS) {
                    slots[i] = pollfd{fd, POLLOUT, 0};
                    connecting[i] = 1;
                } else {
                    ::close(fd);  // refused: tried again on the next round
                }
            }
            // A slot that could not connect is tried again after this wait, not in a busy loop.
            if (::poll(slots, count, 20) <= 0) continue;
            for (std::size_t i = 0; i < count; ++i) {
                const short events = slots[i].revents;
                if (slots[i].fd < 0 || events == 0) continue;
                slots[i].revents = 0;
                bool lost = (events & (POLLERR | POLLHUP)) != 0;
                if (!lost && connecting[i] != 0) {
                    int error = 0;
                    socklen_t length = sizeof error;
                    lost = ::getsockopt(slots[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0;
                    if (!lost) {
                        connecting[i] = 0;
                        slots[i].events = POLLIN;
                        ++connects;
                    }
                } else if (!lost && (events & POLLIN) != 0) {
                    char discard[512];
                    const ssize_t got = ::recv(slots[i].fd, discard, sizeof discard, MSG_DONTWAIT);
                    lost = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
                }
                if (lost) {
                    ::close(slots[i].fd);
                    slots[i].fd = -1;
                }
            }
        }
    }

    pid_t m_pid = -1;
    std::atomic<long>* m_connects = nullptr;
};

}  // namespace qv::test
