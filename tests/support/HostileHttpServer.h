#pragma once

// A server on loopback (an ephemeral port), plain or TLS, whose handler answers each connection
// with raw bytes and behaviours a real server would never show: a body without end, one byte now
// and then, a JSON answer of gigabytes, a connection cut inside the answer (over TLS: without the
// closing alert), or a request passed on to another server. Connections are served one after
// the other on the server's thread; every wait is bounded, and the destructor stops the server
// even inside a handler.
//
//     qv::test::HostileHttpServer server([](qv::test::HostileConnection& c) {
//         if (c.Index() == 0) { c.Send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"); c.Cut(); }
//         else c.Send("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabcdefghi");
//     });

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/RawHttpServer.h"
#include "tests/support/TestCertificates.h"

namespace qv::test {

class HostileHttpServer;

/// One connection of a HostileHttpServer, as its handler sees it.
class HostileConnection final {
public:
    /// The request's head and the body its Content-Length announces, read before the handler
    /// runs (bounded by 5 s).
    const std::string& Request() const { return m_request; }
    /// 0 for the first connection of the server.
    std::size_t Index() const { return m_index; }

    /// Sends all bytes; false once the client has gone.
    bool Send(std::string_view bytes);
    /// Sends the bytes one at a time, intervalMs apart; false once the client has gone.
    bool Drip(std::string_view bytes, int intervalMs);
    /// Waits milliseconds; false when the server stops or the client has gone meanwhile.
    bool Pause(int milliseconds);
    /// Sends piece again and again until the client goes, the server stops or limit bytes are
    /// out (so a client that never stops reading still ends).
    void Endless(std::string_view piece, std::int64_t limit);
    /// Ends the connection without TLS's closing alert (plain TCP: an ordinary close).
    void Cut() { m_ended = true; }
    /// Ends the connection with a reset (RST).
    void Reset() {
        m_ended = true;
        m_reset = true;
    }
    /// Passes the request to the server at 127.0.0.1:port and its whole answer back.
    void ForwardTo(int port);

private:
    friend class HostileHttpServer;
    HostileConnection(HostileHttpServer& server, int fd, SSL* ssl, std::size_t index)
        : m_server(server), m_fd(fd), m_ssl(ssl), m_index(index) {}
    /// Some bytes of the request; false when the client closed or failed.
    bool Receive();
    void ReadRequest();

    HostileHttpServer& m_server;
    int m_fd;
    SSL* m_ssl;
    std::size_t m_index;
    std::string m_request;
    bool m_ended = false;
    bool m_reset = false;
};

class HostileHttpServer final {
public:
    using THandler = std::function<void(HostileConnection& connection)>;

    /// Plain HTTP without tls; else HTTPS with that certificate (its URLs name "localhost").
    explicit HostileHttpServer(THandler handler, const TestCertificates::TServerFiles* tls = nullptr)
        : m_handler(std::move(handler)) {
        // A TLS write to a client that has gone raises SIGPIPE unless it is ignored.
        ::signal(SIGPIPE, SIG_IGN);
        if (tls != nullptr) {
            m_ctx = SSL_CTX_new(TLS_server_method());
            if (m_ctx == nullptr || SSL_CTX_use_certificate_chain_file(m_ctx, tls->cert.c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(m_ctx, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
                if (m_ctx != nullptr) SSL_CTX_free(m_ctx);
                throw std::runtime_error("HostileHttpServer: cannot load the certificate");
            }
        }
        try {
            m_listener = ListenOnLoopback("HostileHttpServer", m_port);
        } catch (...) {
            if (m_ctx != nullptr) SSL_CTX_free(m_ctx);
            throw;
        }
        m_thread = std::thread([this] { Run(); });
    }

    ~HostileHttpServer() {
        m_stop = true;
        m_thread.join();
        ::close(m_listener);
        if (m_ctx != nullptr) SSL_CTX_free(m_ctx);
    }

    HostileHttpServer(const HostileHttpServer&) = delete;
    HostileHttpServer& operator=(const HostileHttpServer&) = delete;

    int Port() const { return m_port; }
    /// "http://127.0.0.1:port" or "https://localhost:port", then path.
    std::string Url(const std::string& path = "") const {
        return (m_ctx != nullptr ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(m_port) + path;
    }
    /// Connections accepted so far.
    std::size_t Connections() const { return m_connections.load(); }
    /// Bytes sent on all connections so far.
    std::int64_t BytesSent() const { return m_bytesSent.load(); }
    /// The requests read so far, in the order of the connections.
    std::vector<std::string> Requests() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }

private:
    friend class HostileConnection;
    using TClockType = std::chrono::steady_clock;
    static constexpr int kTickMs = 10;

    void Run() {
        while (!m_stop) {
            pollfd entry{m_listener, POLLIN, 0};
            if (::poll(&entry, 1, kTickMs) <= 0) continue;
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            Serve(fd);
        }
    }

    void Serve(int fd) {
        // Short waits, so that every loop sees a stop request soon.
        timeval wait{0, kTickMs * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
        SSL* ssl = nullptr;
        if (m_ctx != nullptr) {
            ssl = SSL_new(m_ctx);
            SSL_set_fd(ssl, fd);
            if (!Handshake(ssl)) {
                SSL_free(ssl);
                ::close(fd);
                ++m_connections;
                return;
            }
        }
        HostileConnection connection(*this, fd, ssl, m_connections.load());
        connection.ReadRequest();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_requests.push_back(connection.m_request);
        }
        ++m_connections;
        m_handler(connection);
        if (connection.m_reset) {
            linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        } else if (ssl != nullptr && !connection.m_ended) {
            SSL_shutdown(ssl);
        }
        if (ssl != nullptr) SSL_free(ssl);
        ::close(fd);
    }

    bool Handshake(SSL* ssl) {
        const auto deadline = TClockType::now() + std::chrono::seconds(5);
        while (!m_stop && TClockType::now() < deadline) {
            ERR_clear_error();
            const int result = SSL_accept(ssl);
            if (result == 1) return true;
            const int error = SSL_get_error(ssl, result);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return false;
        }
        return false;
    }

    THandler m_handler;
    SSL_CTX* m_ctx = nullptr;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_connections{0};
    std::atomic<std::int64_t> m_bytesSent{0};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

inline bool HostileConnection::Send(std::string_view bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (m_server.m_stop || std::chrono::steady_clock::now() >= deadline) return false;
        const std::size_t piece = std::min<std::size_t>(bytes.size() - sent, 1 << 16);
        long n = 0;
        if (m_ssl != nullptr) {
            ERR_clear_error();
            n = SSL_write(m_ssl, bytes.data() + sent, static_cast<int>(piece));
            if (n <= 0) {
                const int error = SSL_get_error(m_ssl, static_cast<int>(n));
                if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) continue;
                return false;
            }
        } else {
            n = ::send(m_fd, bytes.data() + sent, piece, MSG_NOSIGNAL);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) return false;
        }
        sent += static_cast<std::size_t>(n);
        m_server.m_bytesSent += n;
    }
    return true;
}

inline bool HostileConnection::Drip(std::string_view bytes, int intervalMs) {
    for (const char c : bytes)
        if (!Send(std::string_view(&c, 1)) || !Pause(intervalMs)) return false;
    return true;
}

inline bool HostileConnection::Pause(int milliseconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!m_server.m_stop && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (m_server.m_stop) return false;
    // A client that has given up shows as a readable end of stream.
    pollfd entry{m_fd, POLLIN, 0};
    if (::poll(&entry, 1, 0) > 0) {
        char probe;
        if (::recv(m_fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
    }
    return true;
}

inline void HostileConnection::Endless(std::string_view piece, std::int64_t limit) {
    std::int64_t sent = 0;
    while (sent < limit && Send(piece)) sent += static_cast<std::int64_t>(piece.size());
}

inline void HostileConnection::ForwardTo(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::send(fd, m_request.data(), m_request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m_request.size())) {
        ::close(fd);
        return;
    }
    // The client asks for "Connection: close": the answer ends with the connection.
    std::string answer;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    Send(answer);
}

inline bool HostileConnection::Receive() {
    char buffer[16384];
    long n = 0;
    if (m_ssl != nullptr) {
        ERR_clear_error();
        n = SSL_read(m_ssl, buffer, sizeof buffer);
        if (n <= 0) {
            const int error = SSL_get_error(m_ssl, static_cast<int>(n));
            return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
        }
    } else {
        n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n < 0) return errno == EAGAIN || errno == EINTR;
        if (n == 0) return false;
    }
    m_request.append(buffer, static_cast<std::size_t>(n));
    return true;
}

inline void HostileConnection::ReadRequest() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!m_server.m_stop && std::chrono::steady_clock::now() < deadline) {
        const std::size_t headEnd = m_request.find("\r\n\r\n");
        if (headEnd != std::string::npos) {
            std::string head = m_request.substr(0, headEnd);
            for (char& c : head)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            std::size_t length = 0;
            const std::size_t at = head.find("\r\ncontent-length:");
            if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
            if (m_request.size() >= headEnd + 4 + length) return;
        }
        if (!Receive()) return;
    }
}

// --- ready-made answers

/// A 200 answer whose body never ends: it runs to the end of the connection (chunked: chunk
/// after chunk), until limit bytes are out. extraHeaders end with CRLF each.
inline void EndlessBody(HostileConnection& connection, bool chunked, const std::string& extraHeaders = "",
                        std::int64_t limit = std::int64_t{256} << 20) {
    const std::string data(1 << 16, 'x');
    if (chunked) {
        if (!connection.Send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + extraHeaders + "\r\n")) return;
        connection.Endless("10000\r\n" + data + "\r\n", limit);
    } else {
        if (!connection.Send("HTTP/1.1 200 OK\r\n" + extraHeaders + "\r\n")) return;
        connection.Endless(data, limit);
    }
}

/// A 200 answer of body, announced by its Content-Length, sent one byte every intervalMs.
inline void SlowDrip(HostileConnection& connection, const std::string& body, int intervalMs) {
    if (!connection.Send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n")) return;
    connection.Drip(body, intervalMs);
}

/// A JSON object of about size bytes ({"pad":"xxx..."}), chunked, so that only reading it
/// tells how large it is.
inline void HugeJson(HostileConnection& connection, std::int64_t size) {
    if (!connection.Send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"))
        return;
    const auto chunk = [](const std::string& text) {
        char length[16];
        std::snprintf(length, sizeof length, "%zx\r\n", text.size());
        return length + text + "\r\n";
    };
    if (!connection.Send(chunk("{\"pad\":\""))) return;
    const std::string filler(1 << 16, 'x');
    for (std::int64_t sent = 0; sent < size; sent += static_cast<std::int64_t>(filler.size()))
        if (!connection.Send(chunk(filler))) return;
    connection.Send(chunk("\"}") + "0\r\n\r\n");
}

}  // namespace qv::test
