#pragma once

// Descriptor and connection pressure for tests of our servers.
//
// ScopedOpenFileLimit lowers this process's soft RLIMIT_NOFILE for a test and puts it back after.
// ConnectionFlood is an outside program that holds many connections to a port and opens each
// again as soon as the server closes it, and may besides open connections at a steady rate that
// send a few bytes and close at once. It runs in a child process, with a descriptor table of its
// own as another program's would be, so the server's process pays only for its own ends.
//
//     qv::test::ScopedOpenFileLimit limit(1024);
//     qv::test::ConnectionFlood flood(port, 1100);
//     ... flood.Connects() counts the connections made, the first ones and those reopened ...
//
//     qv::test::ConnectionFlood::TPlan plan;
//     plan.holders = 100;                        // each keeps a worker waiting for its first line
//     plan.closersPerSecond = 1300;              // connect, send a request line, close
//     plan.closerSends = "GET / HTTP/1.1\r\n";
//     qv::test::ConnectionFlood flood(port, plan);

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace qv::test {

/// The CPU time of a getrusage or wait4 report, user and system.
inline std::chrono::microseconds CpuTimeOf(const rusage& usage) {
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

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

/// Connections to 127.0.0.1:port from a child process: holders, each opened again at once when
/// the server closes (or resets) it, and closers, opened at a steady rate, each sending its bytes
/// and closing at once.
class ConnectionFlood final {
public:
    struct TPlan {
        /// Connections kept open, which never send a byte.
        int holders = 0;
        /// Connections a second that send closerSends as soon as they are connected and close.
        int closersPerSecond = 0;
        std::string closerSends;
    };

    /// count idle connections that never send a byte.
    ConnectionFlood(int port, int count) : ConnectionFlood(port, TPlan{count, 0, {}}) {}

    ConnectionFlood(int port, const TPlan& plan) {
        void* shared = ::mmap(nullptr, sizeof(TCounters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) throw std::runtime_error("mmap failed");
        m_counters = new (shared) TCounters();
        // Everything the child uses is made here: between fork and exit it only makes system calls,
        // which is all a child of a process with other threads may do.
        const std::size_t closerSlots = plan.closersPerSecond > 0 ? kCloserSlots : 0;
        std::vector<pollfd> slots(static_cast<std::size_t>(plan.holders) + closerSlots, pollfd{-1, 0, 0});
        std::vector<char> connecting(slots.size(), 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        const int inherited = static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(slots.size()) + 64);
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        if (m_pid < 0) {
            ::munmap(shared, sizeof(TCounters));
            throw std::runtime_error("fork failed");
        }
        if (m_pid == 0) {
            // The child never leaves this constructor: plan and the locals stay for its whole life.
            TChild child{plan, address, slots.data(), connecting.data(), static_cast<std::size_t>(plan.holders),
                         slots.size(), *m_counters};
            child.Run(parent, inherited, limit);
        }
    }
    ~ConnectionFlood() {
        Stop();
        ::munmap(m_counters, sizeof(TCounters));
    }
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    /// Holder connections made so far (the handshake completed), reopened ones included.
    long Connects() const { return m_counters->connects.load(); }
    /// Closer connections made, their bytes sent and closed.
    long Closes() const { return m_counters->closes.load(); }

    /// Ends the child; its connections close with it.
    void Stop() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        rusage usage{};
        while (::wait4(m_pid, nullptr, 0, &usage) < 0 && errno == EINTR) {
        }
        m_cpuTime = CpuTimeOf(usage);
        m_pid = -1;
    }
    /// The CPU time the child used, user and system; known after Stop.
    std::chrono::microseconds CpuTime() const { return m_cpuTime; }

private:
    // Closer connections whose handshake is still on its way, at most.
    static constexpr std::size_t kCloserSlots = 256;

    struct TCounters {
        std::atomic<long> connects{0};
        std::atomic<long> closes{0};
    };

    struct TChild {
        const TPlan& plan;
        const sockaddr_in& address;
        pollfd* slots;
        char* connecting;
        std::size_t holders;
        std::size_t count;
        TCounters& counters;

        [[noreturn]] void Run(pid_t parent, int inherited, const rlimit& limit) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(0);
            // A copy of the parent's listening socket here would keep it open after the parent closes it.
            if (::close_range(3, ~0U, 0) != 0) {
                for (int fd = 3; fd < inherited; ++fd) ::close(fd);
            }
            ::setrlimit(RLIMIT_NOFILE, &limit);
            const std::int64_t start = NowNs();
            std::int64_t closersStarted = 0;
            for (;;) {
                for (std::size_t i = 0; i < holders; ++i) {
                    if (slots[i].fd < 0 && !Open(i)) break;
                }
                if (plan.closersPerSecond > 0) {
                    const std::int64_t due = (NowNs() - start) / 1000 * plan.closersPerSecond / 1000000;
                    for (std::size_t i = holders; i < count && closersStarted < due; ++i) {
                        if (slots[i].fd >= 0) continue;
                        ++closersStarted;
                        if (!Open(i)) break;
                    }
                }
                // A slot that could not connect is tried again after this wait, not in a busy loop;
                // closers are due every few hundred microseconds.
                if (::poll(slots, count, plan.closersPerSecond > 0 ? 1 : 20) <= 0) continue;
                for (std::size_t i = 0; i < count; ++i) {
                    const short events = slots[i].revents;
                    if (slots[i].fd < 0 || events == 0) continue;
                    slots[i].revents = 0;
                    bool lost = (events & (POLLERR | POLLHUP)) != 0;
                    if (!lost && connecting[i] != 0) {
                        int error = 0;
                        socklen_t length = sizeof error;
                        lost = ::getsockopt(slots[i].fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0;
                        if (!lost) Connected(i);
                    } else if (!lost && (events & POLLIN) != 0) {
                        char discard[512];
                        const ssize_t got = ::recv(slots[i].fd, discard, sizeof discard, MSG_DONTWAIT);
                        lost = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
                    }
                    if (lost) Drop(i);
                }
            }
        }

        static std::int64_t NowNs() {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
        }

        /// False when no socket could be made (out of descriptors).
        bool Open(std::size_t i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0) return false;
            slots[i] = pollfd{fd, POLLOUT, 0};
            connecting[i] = 1;
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                Connected(i);
            } else if (errno != EINPROGRESS) {
                Drop(i);  // refused: a holder is tried again on the next round
            }
            return true;
        }

        void Connected(std::size_t i) {
            connecting[i] = 0;
            if (i < holders) {
                slots[i].events = POLLIN;
                ++counters.connects;
                return;
            }
            const std::string& sends = plan.closerSends;
            if (!sends.empty()) ::send(slots[i].fd, sends.data(), sends.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ++counters.closes;
            Drop(i);
        }

        void Drop(std::size_t i) {
            ::close(slots[i].fd);
            slots[i].fd = -1;
            connecting[i] = 0;
        }
    };

    pid_t m_pid = -1;
    TCounters* m_counters = nullptr;
    std::chrono::microseconds m_cpuTime{0};
};

}  // namespace qv::test
