#include <arpa/inet.h>
#include <netdb.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "net/BlockSocket.h"
#include "tests/support/WaitUntil.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

/// A listening socket on 127.0.0.1 and an ephemeral port; accepts only when asked.
class TRawListener final {
public:
    explicit TRawListener(int backlog = 8) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_fd, backlog) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        port = ntohs(address.sin_port);
    }
    ~TRawListener() { ::close(m_fd); }
    TRawListener(const TRawListener&) = delete;
    TRawListener& operator=(const TRawListener&) = delete;

    /// The next connection, or -1 when none came within the wait.
    int Accept(int waitMs = 5000) {
        pollfd entry{m_fd, POLLIN, 0};
        if (::poll(&entry, 1, waitMs) != 1) return -1;
        return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
    }

    int port = 0;

private:
    int m_fd = -1;
};

/// Both ends of a connected stream pair; the test's end stays here, the other is handed out.
struct TSocketPair {
    TSocketPair() {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
    }
    ~TSocketPair() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    /// The first end, to be owned by a TTCPBlockSocket.
    int Release() { return std::exchange(fds[0], -1); }
    int Peer() const { return fds[1]; }
    void ClosePeer() { ::close(std::exchange(fds[1], -1)); }
    int fds[2] = {-1, -1};
};

struct TStatusLog {
    std::vector<std::pair<THookReason, std::string>> entries;
    std::size_t Total(THookReason reason) const {
        std::size_t total = 0;
        for (const auto& [r, value] : entries)
            if (r == reason) total += std::stoul(value);
        return total;
    }
    void Attach(TTCPBlockSocket& sock) {
        sock.OnStatus = [this](TTCPBlockSocket&, THookReason reason, const std::string& value) {
            entries.emplace_back(reason, value);
        };
    }
};

std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return bytes;
}

// Over TCP: connect, send, receive, the peer's close, and the status reports of each step.
TEST(BlockSocketTest, ConnectSendReceiveAndClose) {
    TRawListener listener;
    const std::string data = Pattern(300000);
    std::string echoed;
    std::thread peer([&] {
        const int fd = listener.Accept();
        if (fd < 0) return;
        std::string got;
        char buffer[65536];
        pollfd entry{fd, POLLIN, 0};
        while (got.size() < data.size() && ::poll(&entry, 1, 5000) == 1) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<std::size_t>(n));
        }
        // The peer answers with what it received, then closes.
        std::size_t sent = 0;
        while (sent < got.size()) {
            const ssize_t n = ::send(fd, got.data() + sent, got.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });

    TTCPBlockSocket sock;
    sock.Timeout = 5000;
    TStatusLog log;
    log.Attach(sock);
    sock.Connect("127.0.0.1", listener.port);
    ASSERT_EQ(sock.LastError(), 0) << sock.LastErrorDesc();
    EXPECT_GE(sock.Handle(), 0);
    EXPECT_EQ(sock.SendBuffer(data.data(), data.size()), data.size());
    EXPECT_EQ(sock.LastError(), 0);

    char buffer[70000];
    for (;;) {
        const std::size_t n = sock.RecvBuffer(buffer, sizeof buffer);
        if (n == 0) break;
        echoed.append(buffer, n);
    }
    EXPECT_EQ(sock.LastError(), kSockClosed);
    EXPECT_EQ(sock.LastErrorDesc(), "Connection closed by peer");
    peer.join();
    EXPECT_EQ(echoed, data);

    ASSERT_FALSE(log.entries.empty());
    EXPECT_EQ(log.entries.front().first, THookReason::HR_Connect);
    EXPECT_EQ(log.entries.front().second, "127.0.0.1:" + std::to_string(listener.port));
    EXPECT_EQ(log.Total(THookReason::HR_WriteCount), data.size());
    EXPECT_EQ(log.Total(THookReason::HR_ReadCount), data.size());
    for (const auto& [reason, value] : log.entries) {
        if (reason == THookReason::HR_Connect) continue;
        EXPECT_EQ(value, std::to_string(std::stoul(value))) << "plain decimal text";
        EXPECT_NE(value, "0");
    }

    sock.CloseSocket();
    EXPECT_EQ(sock.Handle(), -1);
    EXPECT_EQ(sock.SendBuffer("x", 1), 0u);
    EXPECT_EQ(sock.LastError(), ENOTCONN);
}

// "localhost" may resolve to ::1 before 127.0.0.1; the server here listens on the latter only.
TEST(BlockSocketTest, ConnectByNameTriesEveryAddress) {
    // localhost names are the loopback interface, never looked up (a machine without /etc/hosts
    // still reaches them); the server listens on 127.0.0.1 alone, so ::1 may be tried first.
    for (const char* name : {"localhost", "LocalHost.", "api.localhost"}) {
        SCOPED_TRACE(name);
        TRawListener listener;
        TTCPBlockSocket sock;
        sock.Timeout = 5000;
        sock.Connect(name, listener.port);
        ASSERT_EQ(sock.LastError(), 0) << sock.LastErrorDesc();
        const int accepted = listener.Accept();
        ASSERT_GE(accepted, 0);
        EXPECT_EQ(sock.SendBuffer("x", 1), 1u);
        char byte = 0;
        EXPECT_EQ(::read(accepted, &byte, 1), 1);
        EXPECT_EQ(byte, 'x');
        ::close(accepted);
    }
}

TEST(BlockSocketTest, ConnectToAPortWithoutListenerIsRefused) {
    // A bound socket that does not listen keeps the port ours and answers SYN with RST.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);

    TTCPBlockSocket sock;
    sock.Timeout = 5000;
    sock.Connect("127.0.0.1", ntohs(address.sin_port));
    EXPECT_EQ(sock.LastError(), ECONNREFUSED);
    EXPECT_EQ(sock.Handle(), -1);
    EXPECT_FALSE(sock.LastErrorDesc().empty());
    ::close(holder);
}

// A listener whose queue is full drops further SYNs: the connect can only run out of time.
TEST(BlockSocketTest, ConnectToAListenerThatNeverAcceptsTimesOut) {
    TRawListener listener(0);
    std::vector<std::unique_ptr<TTCPBlockSocket>> socks;
    bool timedOut = false;
    for (int attempt = 0; attempt < 6 && !timedOut; ++attempt) {
        auto sock = std::make_unique<TTCPBlockSocket>();
        sock->Timeout = 150;
        const auto start = std::chrono::steady_clock::now();
        sock->Connect("127.0.0.1", listener.port);
        if (sock->LastError() == kSockTimeout) {
            timedOut = true;
            EXPECT_EQ(sock->Handle(), -1);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the wait is bounded by Timeout";
        } else {
            ASSERT_EQ(sock->LastError(), 0) << sock->LastErrorDesc();
        }
        socks.push_back(std::move(sock));
    }
    EXPECT_TRUE(timedOut);
}

TEST(BlockSocketTest, ReadFromASilentPeerTimesOut) {
    TRawListener listener;
    TTCPBlockSocket sock;
    sock.Timeout = 100;
    sock.Connect("127.0.0.1", listener.port);
    ASSERT_EQ(sock.LastError(), 0);
    char buffer[16];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sock.RecvBuffer(buffer, sizeof buffer), 0u);
    EXPECT_EQ(sock.LastError(), kSockTimeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The overall deadline bounds every wait, even one that its own time-out would let run on, and
// even without a time-out at all.
TEST(BlockSocketTest, DeadlineEndsAWaitBeforeItsTimeout) {
    for (const int timeout : {600000, 0}) {
        SCOPED_TRACE(timeout);
        TRawListener listener;
        TTCPBlockSocket sock;
        sock.Connect("127.0.0.1", listener.port);
        ASSERT_EQ(sock.LastError(), 0);
        sock.Timeout = timeout;
        sock.SetDeadline(std::chrono::steady_clock::now() + 50ms);
        char buffer[16];
        EXPECT_EQ(sock.RecvBuffer(buffer, sizeof buffer), 0u);
        EXPECT_EQ(sock.LastError(), kSockTimeout);
    }
}

TEST(BlockSocketTest, TlsHandshakeWithASilentPeerTimesOut) {
    TRawListener listener;
    TTCPBlockSocket sock;
    sock.Timeout = 150;
    sock.Connect("127.0.0.1", listener.port);
    ASSERT_EQ(sock.LastError(), 0);
    sock.SSL().SNIHost = "localhost";
    const auto start = std::chrono::steady_clock::now();
    sock.SSLDoConnect();
    EXPECT_EQ(sock.LastError(), kSockTimeout);
    EXPECT_FALSE(sock.SSL().Enabled());
    EXPECT_EQ(sock.Handle(), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(BlockSocketTest, WriteToAPeerThatNeverReadsTimesOut) {
    TSocketPair pair;
    TTCPBlockSocket sock;
    sock.Attach(pair.Release());
    sock.Timeout = 100;
    const std::string data(32 << 20, 'x');
    TStatusLog log;
    log.Attach(sock);
    const std::size_t sent = sock.SendBuffer(data.data(), data.size());
    EXPECT_LT(sent, data.size());
    EXPECT_EQ(sock.LastError(), kSockTimeout);
    EXPECT_EQ(log.Total(THookReason::HR_WriteCount), sent) << "what was reported is what was sent";
}

// Attach takes a descriptor as a server accepts it; the peer's close and a write to a closed
// peer are errors, never a signal.
TEST(BlockSocketTest, AttachedDescriptorReadsWritesAndSeesTheClose) {
    TSocketPair pair;
    TTCPBlockSocket sock;
    sock.Timeout = 2000;
    sock.Attach(pair.Release());
    EXPECT_EQ(sock.LastError(), 0);
    EXPECT_EQ(sock.SendBuffer("ping", 4), 4u);
    char buffer[8] = {};
    ASSERT_EQ(::read(pair.Peer(), buffer, sizeof buffer), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");

    ASSERT_EQ(::write(pair.Peer(), "pong!", 5), 5);
    EXPECT_EQ(sock.RecvBuffer(buffer, sizeof buffer), 5u);
    EXPECT_EQ(std::string(buffer, 5), "pong!");

    pair.ClosePeer();
    EXPECT_EQ(sock.RecvBuffer(buffer, sizeof buffer), 0u);
    EXPECT_EQ(sock.LastError(), kSockClosed);
    EXPECT_EQ(sock.SendBuffer("late", 4), 0u);
    EXPECT_EQ(sock.LastError(), EPIPE);
}

// A transfer is cancelled by throwing from the status hook: the exception leaves the call.
TEST(BlockSocketTest, ExceptionFromStatusHookPropagates) {
    struct ECancelled : std::runtime_error {
        ECancelled() : std::runtime_error("cancelled") {}
    };
    TSocketPair pair;
    TTCPBlockSocket sock;
    sock.Timeout = 2000;
    sock.Attach(pair.Release());
    sock.OnStatus = [](TTCPBlockSocket&, THookReason reason, const std::string&) {
        if (reason == THookReason::HR_WriteCount || reason == THookReason::HR_ReadCount) throw ECancelled();
    };
    EXPECT_THROW(sock.SendBuffer("abc", 3), ECancelled);
    ASSERT_EQ(::write(pair.Peer(), "xyz", 3), 3);
    char buffer[8];
    EXPECT_THROW(sock.RecvBuffer(buffer, sizeof buffer), ECancelled);
}

// The lookup of a host name can take the resolver's own time (several seconds on a network
// that drops DNS): a socket whose waits are cut into slices gives its turns during the lookup too,
// and a stop raised in one of them ends the connect at once.
TEST(BlockSocketTest, ALookupGivesTurnsToASlicedWait) {
    TRawListener listener;
    std::atomic<int> lookups{0};
    std::atomic<bool> release{false};
    SocketLookupHook = [&](const char*, const char* service, const addrinfo* hints, addrinfo** found) {
        ++lookups;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!release && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int result = ::getaddrinfo("127.0.0.1", service, hints, found);
        --lookups;
        return result;
    };
    struct ECancelled : std::runtime_error {
        ECancelled() : std::runtime_error("cancelled") {}
    };
    enum TTurn { kStop, kRelease, kNothing };
    const struct {
        const char* name;
        TTurn third;
        int timeoutMs;
        int error;
    } cases[] = {{"stopped in a turn", kStop, 5000, 0},
                 {"the lookup ends", kRelease, 5000, 0},
                 {"the time-out ends it", kNothing, 200, kSockTimeout}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        release = false;
        TTCPBlockSocket sock;
        sock.Timeout = c.timeoutMs;
        sock.WaitSlice = 20;
        int waits = 0;
        bool connected = false;
        sock.OnStatus = [&](TTCPBlockSocket&, THookReason reason, const std::string&) {
            if (reason == THookReason::HR_Connect) connected = true;
            if (reason != THookReason::HR_Wait || ++waits < 3) return;
            if (c.third == kStop) throw ECancelled();
            if (c.third == kRelease) release = true;
        };
        const auto start = std::chrono::steady_clock::now();
        if (c.third == kStop) {
            EXPECT_THROW(sock.Connect("slow.example", listener.port), ECancelled);
        } else {
            sock.Connect("slow.example", listener.port);
            EXPECT_EQ(sock.LastError(), c.error) << sock.LastErrorDesc();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_GE(waits, 3);
        EXPECT_EQ(connected, c.third == kRelease);
        // A lookup left behind ends on its own.
        release = true;
        test::WaitUntil([&] { return lookups == 0; }, 5s);
        EXPECT_EQ(lookups, 0);
    }
    SocketLookupHook = nullptr;
}

}  // namespace
}  // namespace qv
