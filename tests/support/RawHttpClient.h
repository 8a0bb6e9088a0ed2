#pragma once

// A plain TCP client for tests of our servers: it sends raw bytes (malformed requests, a request
// cut in the middle, nothing at all) and reads answers with bounded waits.
//
//     qv::test::TRawClient client(port);
//     client.Send("GET / HTTP/1.1\r\n\r\n");
//     std::string answer = client.ReadAnswer();

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

namespace qv::test {

/// The value of a header line "\r\nName: value\r\n" in an answer's head; "" when absent.
inline std::string HeaderValue(const std::string& head, const std::string& name) {
    std::string key = "\r\n" + name;
    key += ": ";
    std::size_t at = head.find(key);
    if (at == std::string::npos) return {};
    at += key.size();
    std::size_t end = head.find("\r\n", at);
    return head.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

/// A plain client socket with bounded waits.
class TRawClient final {
public:
    explicit TRawClient(int port) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect");
    }
    ~TRawClient() { Close(); }
    TRawClient(const TRawClient&) = delete;
    TRawClient& operator=(const TRawClient&) = delete;

    void Send(const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::send(m_fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return;  // the server may close early; what it answered is still readable
            done += static_cast<std::size_t>(n);
        }
    }

    /// Everything until the server closes; closed tells whether it did within the wait.
    std::string ReadToClose(bool& closed, int waitMs = 10000) {
        std::string out;
        closed = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            if (!Wait(deadline)) break;
            char buffer[4096];
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) {
                closed = true;
                break;
            }
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

    /// One answer: its head and as many body bytes as its Content-Length says.
    std::string ReadAnswer(int waitMs = 10000) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (std::chrono::steady_clock::now() < deadline) {
            std::size_t end = m_pending.find("\r\n\r\n");
            if (end != std::string::npos) {
                std::size_t total = end + 4;
                std::string length = HeaderValue(m_pending.substr(0, end + 2), "Content-Length");
                if (!length.empty()) total += std::stoul(length);
                if (m_pending.size() >= total) {
                    std::string answer = m_pending.substr(0, total);
                    m_pending.erase(0, total);
                    return answer;
                }
            }
            if (!Wait(deadline)) break;
            char buffer[4096];
            ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            m_pending.append(buffer, static_cast<std::size_t>(n));
        }
        return std::exchange(m_pending, {});
    }

    /// Closes at once; with reset, abortively (RST), as a browser tab that is closed may.
    void Close(bool reset = false) {
        if (m_fd < 0) return;
        if (reset) {
            const linger abort{1, 0};
            ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        }
        ::close(m_fd);
        m_fd = -1;
    }

private:
    bool Wait(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry{m_fd, POLLIN, 0};
        return ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) == 1;
    }

    int m_fd = -1;
    std::string m_pending;
};

}  // namespace qv::test
