#pragma once

// A TCP server on 127.0.0.1 (an ephemeral port) that answers every connection by playing a
// script of raw bytes and behaviours: the answers no HTTP library would send (a body cut short,
// a close inside the headers, a bad chunk size, a slow trickle, no answer at all). It records
// the bytes of every request. Every wait is bounded, and the destructor stops the server even
// while it holds a connection.
//
//     qv::test::RawHttpServer server({RawStep::ReadRequest(), RawStep::Send("HTTP/1.1 200 OK\r\n"),
//                                     RawStep::Close()});
//     http.HTTPMethod("GET", server.Url("/"));
//     EXPECT_EQ(server.Requests().size(), 1u);

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

struct RawStep {
    enum class Kind { ReadRequest, Send, Pause, Close, Reset, Hold };
    Kind kind = Kind::Close;
    std::string bytes;
    int milliseconds = 0;

    /// Reads the request's head and the body its Content-Length announces (bounded by 5 s).
    static RawStep ReadRequest() { return {Kind::ReadRequest, {}, 0}; }
    static RawStep Send(std::string bytes) { return {Kind::Send, std::move(bytes), 0}; }
    static RawStep Pause(int milliseconds) { return {Kind::Pause, {}, milliseconds}; }
    /// An orderly close (FIN); the script ends.
    static RawStep Close() { return {Kind::Close, {}, 0}; }
    /// An abortive close (RST): the client sees "connection reset".
    static RawStep Reset() { return {Kind::Reset, {}, 0}; }
    /// Sends nothing more and keeps the connection open until the client closes it or the
    /// server stops (at most 30 s).
    static RawStep Hold() { return {Kind::Hold, {}, 0}; }
};

/// A non-blocking listening socket on 127.0.0.1 with a port of the system's choice (set in port);
/// throws, naming who, when it cannot listen.
inline int ListenOnLoopback(const char* who, int& port) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) throw std::runtime_error(std::string(who) + ": socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 8) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listener);
        throw std::runtime_error(std::string(who) + ": bind/listen failed");
    }
    port = ntohs(address.sin_port);
    return listener;
}

class RawHttpServer final {
public:
    /// Every connection plays script; the connection closes when the script ends.
    explicit RawHttpServer(std::vector<RawStep> script) : m_script(std::move(script)) {
        m_listener = ListenOnLoopback("RawHttpServer", m_port);
        m_thread = std::thread([this] { Run(); });
    }

    ~RawHttpServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
    }

    RawHttpServer(const RawHttpServer&) = delete;
    RawHttpServer& operator=(const RawHttpServer&) = delete;

    int Port() const { return m_port; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }

    /// The bytes received on each connection so far, in the order of the connections.
    std::vector<std::string> Requests() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    /// Connections accepted so far.
    std::size_t Connections() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests.size();
    }

private:
    using TClockType = std::chrono::steady_clock;
    static constexpr int kTickMs = 10;

    void Run() {
        while (!m_stop) {
            pollfd entry{m_listener, POLLIN, 0};
            if (::poll(&entry, 1, kTickMs) <= 0) continue;
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) continue;
            std::size_t index = 0;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                index = m_requests.size();
                m_requests.emplace_back();
            }
            Serve(fd, index);
        }
    }

    void Serve(int fd, std::size_t index) {
        for (const RawStep& step : m_script) {
            if (m_stop) break;
            switch (step.kind) {
                case RawStep::Kind::ReadRequest:
                    ReadRequest(fd, index);
                    break;
                case RawStep::Kind::Send:
                    if (!SendAll(fd, step.bytes)) {
                        ::close(fd);
                        return;
                    }
                    break;
                case RawStep::Kind::Pause:
                    Wait(step.milliseconds);
                    break;
                case RawStep::Kind::Close:
                    ::close(fd);
                    return;
                case RawStep::Kind::Reset: {
                    linger abort{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                    ::close(fd);
                    return;
                }
                case RawStep::Kind::Hold:
                    HoldUntilClosed(fd, index);
                    break;
            }
        }
        ::close(fd);
    }

    /// Receives what is there within one tick; false when the client closed or failed.
    bool ReceiveSome(int fd, std::size_t index, int waitMs) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, waitMs) <= 0) return true;
        char buffer[16384];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return n < 0 && (errno == EAGAIN || errno == EINTR);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests[index].append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    std::string Received(std::size_t index) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests[index];
    }

    void ReadRequest(int fd, std::size_t index) {
        const auto deadline = TClockType::now() + std::chrono::seconds(5);
        while (!m_stop && TClockType::now() < deadline) {
            const std::string got = Received(index);
            const std::size_t headEnd = got.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                std::size_t length = 0;
                const std::string head = Lower(got.substr(0, headEnd));
                const std::size_t at = head.find("\r\ncontent-length:");
                if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
                if (got.size() >= headEnd + 4 + length) return;
            }
            if (!ReceiveSome(fd, index, kTickMs)) return;
        }
    }

    void HoldUntilClosed(int fd, std::size_t index) {
        const auto deadline = TClockType::now() + std::chrono::seconds(30);
        while (!m_stop && TClockType::now() < deadline) {
            if (!ReceiveSome(fd, index, kTickMs)) return;
        }
    }

    bool SendAll(int fd, const std::string& bytes) {
        const auto deadline = TClockType::now() + std::chrono::seconds(5);
        std::size_t sent = 0;
        while (sent < bytes.size() && !m_stop && TClockType::now() < deadline) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                pollfd entry{fd, POLLOUT, 0};
                ::poll(&entry, 1, kTickMs);
            } else {
                return false;
            }
        }
        return sent == bytes.size();
    }

    void Wait(int milliseconds) {
        const auto deadline = TClockType::now() + std::chrono::milliseconds(milliseconds);
        while (!m_stop && TClockType::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    static std::string Lower(std::string text) {
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return text;
    }

    std::vector<RawStep> m_script;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

}  // namespace qv::test
