#pragma once

// Runs a cpp-httplib server (plain or TLS: httplib::SSLServer is an httplib::Server) on its own
// thread, on a free port, from construction until Stop() or destruction. Register the routes
// before; the server and everything its handlers use must outlive the runner, so declare the
// runner after them (destroyed first) or call Stop() first in the owner's destructor.
//
//     httplib::Server server;
//     server.Get("/hello", ...);
//     qv::test::HttplibRunner runner(server, "test server");
//     ... "http://127.0.0.1:" + std::to_string(runner.Port()) ...
//
// An owner that registers its routes in its constructor body holds the runner in a
// std::optional and emplaces it there.

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include <httplib.h>

namespace qv::test {

class HttplibRunner final {
public:
    /// Binds server to a free port of host and starts its listen loop; name says which server
    /// in the failure texts ("cannot bind the <name>", "<name> did not stop").
    HttplibRunner(httplib::Server& server, const char* name, const std::string& host = "127.0.0.1")
        : m_server(server), m_name(name) {
        m_port = m_server.bind_to_any_port(host);
        if (m_port <= 0) throw std::runtime_error(std::string("cannot bind the ") + m_name);
        m_thread = std::thread([this] {
            m_server.listen_after_bind();
            m_finished = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!m_server.is_running() && !m_finished && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~HttplibRunner() { Stop(); }
    HttplibRunner(const HttplibRunner&) = delete;
    HttplibRunner& operator=(const HttplibRunner&) = delete;

    int Port() const { return m_port; }

    /// Stops the server and joins its thread: every connection has been served afterwards.
    /// Repeatable; aborts the test program when the server has not stopped within 10 s.
    void Stop() {
        if (!m_thread.joinable()) return;
        // stop() does nothing before the listen loop runs: repeat it until the thread has left.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!m_finished && std::chrono::steady_clock::now() < deadline) {
            m_server.stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!m_finished) {
            std::fprintf(stderr, "%s did not stop\n", m_name);
            std::abort();  // a failure, never a hang
        }
        m_thread.join();
    }

private:
    httplib::Server& m_server;
    const char* m_name;
    int m_port = 0;
    std::atomic<bool> m_finished{false};
    std::thread m_thread;
};

/// Ends a connection that a cpp-httplib server holds, without a byte of answer. cpp-httplib
/// gives its handlers no socket, so the socket is found among the process's descriptors by its
/// two ports (those of httplib::Request's local_port and remote_port) and shut down: the peer
/// sees the close at once and whatever the server still writes goes nowhere.
inline void ShutdownConnection(int localPort, int remotePort) {
    const auto portOf = [](const sockaddr_storage& address) {
        if (address.ss_family == AF_INET) return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port));
        if (address.ss_family == AF_INET6)
            return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port));
        return -1;
    };
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2) continue;
        sockaddr_storage local{}, peer{};
        socklen_t localSize = sizeof local, peerSize = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) continue;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) continue;
        if (portOf(local) == localPort && portOf(peer) == remotePort) ::shutdown(fd, SHUT_RDWR);
    }
    ::closedir(dir);
}

}  // namespace qv::test
