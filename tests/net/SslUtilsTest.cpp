#include "net/SSLUtils.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "net/BlockSocket.h"
#include "tests/support/HttplibRunner.h"
#include "tests/support/TestCertificates.h"

// OpenSSL is called directly here only as the oracle for texts and codes; the code under test
// reaches the same library through its own run-time table.

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::HttplibRunner;
using test::TestCertificates;

// ----- MatchHostName -----

struct THostCase {
    const char* host;
    const char* name;
    bool match;
};

TEST(SslUtilsTest, MatchHostNameTable) {
    const THostCase cases[] = {
        {"www.example.com", "www.example.com", true},
        {"www.example.com", "www.example.org", false},
        {"www.example.com", "example.com", false},
        {"example.com", "www.example.com", false},
        {"www.example.com.", "www.example.com", false},
        // Letter case is ignored, both ways.
        {"WWW.Example.COM", "www.example.com", true},
        {"www.example.com", "WWW.EXAMPLE.COM", true},
        // A star that is the whole left-most label covers exactly one non-empty label.
        {"www.example.com", "*.example.com", true},
        {"a-1.example.com", "*.example.com", true},
        {"www.example.com", "*.EXAMPLE.com", true},
        {"example.com", "*.example.com", false},
        {".example.com", "*.example.com", false},
        {"a.www.example.com", "*.example.com", false},
        {"a_b.example.com", "*.example.com", false},
        // Only then: partial-label stars, stars further right and stars over a one-label parent
        // are plain bytes that no host has.
        {"foo.example.com", "f*.example.com", false},
        {"foo.example.com", "*o.example.com", false},
        {"foo.example.com", "f*o.example.com", false},
        {"www.example.com", "www.*.com", false},
        {"www.example.com", "*.*.com", false},
        {"a.localhost", "*.localhost", false},
        {"a.localhost", "*.*", false},
        {"localhost", "*", false},
        {"a.b", "*", false},
        {"xn--bcher-kva.example.com", "*.example.com", true},
        {"xn--bcher-kva.example.com", "xn--*.example.com", false},
        {"www.xn--bcher-kva.com", "*.xn--bcher-kva.com", true},
        {"", "", false},
        {"localhost", "", false},
        {"", "localhost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " vs " + c.host);
        EXPECT_EQ(MatchHostName(c.host, c.name), c.match);
    }
}

// A zero byte in the host never matches, not even a star.
TEST(SslUtilsTest, MatchHostNameRejectsZeroByteInHost) {
    using namespace std::string_view_literals;
    EXPECT_FALSE(MatchHostName("www.example.com\0.evil.org"sv, "*.evil.org"sv));
    EXPECT_FALSE(MatchHostName("a\0b.example.com"sv, "*.example.com"sv));
    EXPECT_FALSE(MatchHostName("localhost\0"sv, "localhost"sv));
    // A zero byte in the certificate's name is just a byte that no host has.
    EXPECT_FALSE(MatchHostName("www.example.com"sv, "www.example.com\0.evil.org"sv));
    EXPECT_FALSE(MatchHostName("evil.org"sv, "\0evil.org"sv));
}

// ----- Set-up -----

TEST(SslUtilsTest, InitSslTwiceAndFromTwoThreads) {
    std::atomic<int> ready{0};
    auto setUp = [&] {
        if (InitSSL() && InitSSLUtils()) ++ready;
    };
    std::thread first(setUp);
    std::thread second(setUp);
    first.join();
    second.join();
    EXPECT_EQ(ready.load(), 2);
    EXPECT_TRUE(InitSSL());
    EXPECT_TRUE(InitSSLUtils());
    EXPECT_NO_THROW(CheckSSL());
    unsigned char byte = 0;
    EXPECT_NO_THROW(RandomBytes(&byte, 1));
}

// The set-up is process-wide and only grows, so the missing-library case runs in a fresh process
// of this test binary (the "threadsafe" death-test style re-executes it), whatever ran before.
TEST(SslUtilsDeathTest, MissingLibraryFiles) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SetSslLibraryNames("libqv-no-such-crypto.so.3", "libqv-no-such-ssl.so.3");
            std::string report = InitSSL() ? "init:true;" : "init:false;";
            report += InitSSLUtils() ? "utils:true;" : "utils:false;";
            try {
                CheckSSL();
                report += "check:none;";
            } catch (const Exception& e) {
                report += std::string("check:") + e.what() + ";";
            }
            try {
                unsigned char buffer[4];
                RandomBytes(buffer, sizeof buffer);
                report += "rand:none;";
            } catch (const Exception& e) {
                report += std::string("rand:") + e.what() + ";";
            }
            // A TLS connection reports the same failure instead of crashing.
            TTCPBlockSocket sock;
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
                sock.Attach(fds[0]);
                sock.SSLDoConnect();
                report += "tls:" + std::to_string(sock.LastError()) + ":" + sock.SSL().LastErrorDesc() + ";";
                ::close(fds[1]);
            }
            // The names matter only until a set-up succeeds: the real ones work afterwards.
            SetSslLibraryNames("libcrypto.so.3", "libssl.so.3");
            report += InitSSL() ? "retry:true;" : "retry:false;";
            fprintf(stderr, "%s\n", report.c_str());
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "init:false;utils:false;check:Cannot load OpenSSL library files\\.;"
        "rand:SSL utils not inited\\.;tls:-2:Cannot load OpenSSL library files\\.;retry:true;");
}

// ----- Random bytes -----

// The longest run of one byte value in data.
std::size_t LongestRun(const std::vector<unsigned char>& data, unsigned char value) {
    std::size_t longest = 0, run = 0;
    for (unsigned char byte : data) {
        run = byte == value ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

TEST(SslUtilsTest, RandomBytesFillTheWholeBuffer) {
    ASSERT_TRUE(InitSSLUtils());
    for (const std::size_t size : {1u, 7u, 64u, 4096u, 1u << 20}) {
        SCOPED_TRACE(size);
        for (const unsigned char fill : {0x00, 0xA5}) {
            std::vector<unsigned char> buffer(size + 16, fill);
            RandomBytes(buffer.data(), static_cast<std::int32_t>(size));
            // Nothing past the count is touched.
            EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<std::ptrdiff_t>(size), buffer.end(),
                                    [&](unsigned char b) { return b == fill; }));
            buffer.resize(size);
            // Sixteen equal bytes in a row come from a generator once in 2^120 draws.
            if (size >= 64) {
                EXPECT_LT(LongestRun(buffer, fill), 16u);
            }
        }
    }
    std::vector<unsigned char> first(32), second(32);
    RandomBytes(first.data(), 32);
    RandomBytes(second.data(), 32);
    EXPECT_NE(first, second);
}

int QueueOneError() {
    ERR_raise(ERR_LIB_RAND, RAND_R_ERROR_INITIALISING_DRBG);
    return 0;
}

TEST(SslUtilsTest, RandomByteFailuresRaise) {
    ASSERT_TRUE(InitSSLUtils());
    unsigned char buffer[8];

    auto notSupported = [](unsigned char*, int) { return -1; };
    try {
        detail::FillRandomBytes(buffer, 8, notSupported);
        ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "RAND_bytes is not supported.");
    }

    // A failure with OpenSSL's reason: its queue becomes the exception.
    auto failsWithReason = [](unsigned char*, int) { return QueueOneError(); };
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);  // stale, from before the call: not the generator's
    try {
        detail::FillRandomBytes(buffer, 8, failsWithReason);
        ADD_FAILURE() << "no exception";
    } catch (const ESslException& e) {
        const unsigned long expected = ERR_PACK(ERR_LIB_RAND, 0, RAND_R_ERROR_INITIALISING_DRBG);
        EXPECT_EQ(e.Code(), expected);
        char text[256];
        ERR_error_string_n(expected, text, sizeof text);
        EXPECT_EQ(std::string(e.what()), text);
    }

    // A failure with an empty queue must not pass for filled bytes.
    auto failsSilently = [](unsigned char*, int) { return 0; };
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    try {
        detail::FillRandomBytes(buffer, 8, failsSilently);
        ADD_FAILURE() << "no exception";
    } catch (const ESslException& e) {
        ADD_FAILURE() << "stale error raised: " << e.what();
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "RAND_bytes could not fill the buffer.");
    }
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(SslUtilsTest, RaiseSslErrorJoinsTheQueue) {
    ASSERT_TRUE(InitSSL());
    ERR_clear_error();
    EXPECT_NO_THROW(RaiseSslError());

    const unsigned long first = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_BAD_LENGTH);
    const unsigned long second = ERR_PACK(ERR_LIB_X509, 0, X509_R_CERT_ALREADY_IN_HASH_TABLE);
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
    char firstText[256], secondText[256];
    ERR_error_string_n(first, firstText, sizeof firstText);
    ERR_error_string_n(second, secondText, sizeof secondText);
    try {
        RaiseSslError();
        ADD_FAILURE() << "no exception";
    } catch (const ESslException& e) {
        EXPECT_EQ(e.Code(), first);
        EXPECT_EQ(std::string(e.what()), std::string(firstText) + secondText);
    }
    EXPECT_EQ(ERR_peek_error(), 0u) << "the queue is emptied";
    EXPECT_EQ(GetSslErrorText(static_cast<std::uint32_t>(second)), secondText);
}

// ----- The TLS handshake against a real server -----

/// cpp-httplib's TLS server on 127.0.0.1 and an ephemeral port, serving GET /hello; counts every
/// request that reaches it. Stopped and joined when it goes out of scope.
class TTlsServer final {
public:
    explicit TTlsServer(const TestCertificates::TServerFiles& files)
        : m_server(files.cert.c_str(), files.key.c_str()) {
        if (!m_server.is_valid()) throw std::runtime_error("the TLS server did not accept " + files.cert);
        // Generous: a client under a sanitizer on a busy machine may take seconds to load the
        // system's authorities before its first handshake byte; no test waits for these.
        m_server.set_read_timeout(15, 0);
        m_server.set_write_timeout(15, 0);
        m_server.set_keep_alive_timeout(1);
        m_server.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
            ++m_requests;
            return httplib::Server::HandlerResponse::Unhandled;
        });
        m_server.Get("/hello", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("hello over tls", "text/plain");
        });
        m_runner.emplace(m_server, "TLS server");
    }
    TTlsServer(const TTlsServer&) = delete;
    TTlsServer& operator=(const TTlsServer&) = delete;

    int Port() const { return m_runner->Port(); }
    /// Stops and joins; every connection has been served afterwards.
    void Stop() { m_runner->Stop(); }
    int Requests() const { return m_requests.load(); }

private:
    httplib::SSLServer m_server;
    std::atomic<int> m_requests{0};
    // Last, so that it stops the server before the counter its handler uses is destroyed.
    std::optional<HttplibRunner> m_runner;
};

const char kRequest[] = "GET /hello HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

/// Connects sock to the server and runs the handshake for sniHost, trusting the test CA.
void Handshake(TTCPBlockSocket& sock, const TTlsServer& server, const std::string& sniHost) {
    sock.Timeout = 5000;
    sock.SSL().SNIHost = sniHost;
    sock.SSL().CABundle = TestCertificates::Get().caBundle;
    sock.Connect("127.0.0.1", server.Port());
    ASSERT_EQ(sock.LastError(), 0) << sock.LastErrorDesc();
    sock.SSLDoConnect();
}

std::string ReadToClose(TTCPBlockSocket& sock) {
    std::string answer;
    char buffer[4096];
    for (std::size_t n; (n = sock.RecvBuffer(buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
    return answer;
}

TEST(SslHandshakeTest, TrustedCertificateForTheHostPasses) {
    const auto& certs = TestCertificates::Get();
    TTlsServer server(certs.good);
    TTCPBlockSocket sock;
    std::size_t written = 0, read = 0;
    sock.OnStatus = [&](TTCPBlockSocket&, THookReason reason, const std::string& value) {
        if (reason == THookReason::HR_WriteCount) written += std::stoul(value);
        if (reason == THookReason::HR_ReadCount) read += std::stoul(value);
    };
    Handshake(sock, server, "localhost");
    ASSERT_EQ(sock.LastError(), 0) << sock.SSL().LastErrorDesc();
    EXPECT_TRUE(sock.SSL().Enabled());
    EXPECT_EQ(sock.SSL().LastError(), 0);
    EXPECT_EQ(sock.SSL().VerifyResult(), X509_V_OK);
    EXPECT_TRUE(CheckHostName(sock.SSL()));

    // Application bytes travel through the session, and the counts are the plain bytes.
    ASSERT_EQ(sock.SendBuffer(kRequest, sizeof kRequest - 1), sizeof kRequest - 1);
    const std::string answer = ReadToClose(sock);
    EXPECT_EQ(sock.LastError(), kSockClosed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("\r\n\r\nhello over tls"), std::string::npos) << answer;
    EXPECT_EQ(written, sizeof kRequest - 1);
    EXPECT_EQ(read, answer.size());
    sock.CloseSocket();
    EXPECT_FALSE(sock.SSL().Enabled());
    server.Stop();
    EXPECT_EQ(server.Requests(), 1);
}

// OpenSSL writes with write(): once the server has gone, a write must end in the system's error,
// not in SIGPIPE for the whole process.
TEST(SslHandshakeTest, WritingAfterTheServerLeftIsAnErrorNotASignal) {
    TTlsServer server(TestCertificates::Get().good);
    TTCPBlockSocket sock;
    Handshake(sock, server, "localhost");
    ASSERT_EQ(sock.LastError(), 0) << sock.SSL().LastErrorDesc();
    ASSERT_EQ(sock.SendBuffer(kRequest, sizeof kRequest - 1), sizeof kRequest - 1);
    // The server answers and closes; the answer stays unread, so the session does not know yet.
    server.Stop();
    // cpp-httplib ignores SIGPIPE for the whole process; with its server gone the default is back.
    struct TDefaultSigPipe {
        TDefaultSigPipe() { m_previous = std::signal(SIGPIPE, SIG_DFL); }
        ~TDefaultSigPipe() { std::signal(SIGPIPE, m_previous); }
        void (*m_previous)(int);
    } defaultSigPipe;
    // The server's side may take a while to close on a loaded machine: writes go on until the
    // peer's reset arrives, for at most a few seconds.
    int error = 0;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (error == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(2ms);
        sock.SendBuffer(kRequest, sizeof kRequest - 1);
        error = sock.LastError();
    }
    EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << error << " " << sock.LastErrorDesc();
    EXPECT_EQ(sock.SSL().LastError(), SSL_ERROR_SYSCALL);
}

TEST(SslHandshakeTest, ReadFromASilentTlsPeerTimesOut) {
    TTlsServer server(TestCertificates::Get().good);
    TTCPBlockSocket sock;
    Handshake(sock, server, "localhost");
    ASSERT_EQ(sock.LastError(), 0) << sock.SSL().LastErrorDesc();
    sock.Timeout = 150;
    char buffer[64];
    EXPECT_EQ(sock.RecvBuffer(buffer, sizeof buffer), 0u);
    EXPECT_EQ(sock.LastError(), kSockTimeout);
}

// An address as the host (RFC 6125): only the certificate's IP address entries stand for it, never
// a DNS name or the CN, whatever they say.
TEST(SslHandshakeTest, AnAddressHostMatchesOnlyAddressEntries) {
    const auto& certs = TestCertificates::Get();
    struct TCase {
        const char* name;
        const TestCertificates::TServerFiles& files;
        const char* host;
        bool passes;
    };
    const TCase cases[] = {
        {"IP entry", certs.good, "127.0.0.1", true},
        {"IP entry beside another DNS name", certs.wrongDnsGoodCn, "127.0.0.1", true},
        {"IP entry, another address", certs.good, "127.0.0.2", false},
        {"DNS name only", certs.wrongHost, "127.0.0.1", false},
        {"CN only", certs.cnOnly, "127.0.0.1", false},
    };
    for (const TCase& c : cases) {
        TTlsServer server(c.files);
        TTCPBlockSocket sock;
        Handshake(sock, server, c.host);
        EXPECT_EQ(sock.LastError() == 0, c.passes) << c.name << ": " << sock.SSL().LastErrorDesc();
        if (c.passes) {
            EXPECT_TRUE(CheckHostName(sock.SSL())) << c.name;
        }
        sock.CloseSocket();
        server.Stop();
    }
}

/// A TLS server of OpenSSL's own on the loopback address of one family (AF_INET or AF_INET6) that
/// records the server name (SNI) of each handshake: the name, or nullopt when the client sent none.
/// Each connection gets its handshake and is closed.
class TSniServer final {
public:
    TSniServer(const TestCertificates::TServerFiles& files, int family) {
        m_ctx = SSL_CTX_new(TLS_server_method());
        if (m_ctx == nullptr || SSL_CTX_use_certificate_chain_file(m_ctx, files.cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(m_ctx, files.key.c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(m_ctx);
            throw std::runtime_error("the SNI server did not accept " + files.cert);
        }
        SSL_CTX_set_tlsext_servername_callback(m_ctx, &TSniServer::OnServerName);
        SSL_CTX_set_tlsext_servername_arg(m_ctx, this);
        m_listener = Listen(family, m_port);
        if (m_listener < 0) {
            SSL_CTX_free(m_ctx);
            throw std::runtime_error("the SNI server cannot listen");
        }
        m_thread = std::thread([this] { Run(); });
    }
    ~TSniServer() {
        Stop();
        ::close(m_listener);
        SSL_CTX_free(m_ctx);
    }
    TSniServer(const TSniServer&) = delete;
    TSniServer& operator=(const TSniServer&) = delete;

    /// A loopback listener of family on a port of the system's choice; -1 when the family has
    /// no loopback here.
    static int Listen(int family, int& port) {
        const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return -1;
        sockaddr_storage address{};
        socklen_t length = 0;
        if (family == AF_INET6) {
            auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
            v6->sin6_family = AF_INET6;
            v6->sin6_addr = in6addr_loopback;
            length = sizeof *v6;
        } else {
            auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
            v4->sin_family = AF_INET;
            v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            length = sizeof *v4;
        }
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd);
            return -1;
        }
        port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        return fd;
    }

    int Port() const { return m_port; }
    /// Stops and joins: every connection has been served afterwards.
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    std::vector<std::optional<std::string>> Names() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_names;
    }

private:
    static int OnServerName(SSL* ssl, int*, void* arg) {
        auto* self = static_cast<TSniServer*>(arg);
        if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) self->m_current = name;
        return SSL_TLSEXT_ERR_OK;
    }

    void Run() {
        while (!m_stop) {
            pollfd entry{m_listener, POLLIN, 0};
            if (::poll(&entry, 1, 10) <= 0) continue;
            const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            // Bounded, so that a client that never finishes cannot hold the test.
            const timeval wait{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
            m_current.reset();
            SSL* ssl = SSL_new(m_ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) SSL_shutdown(ssl);
            SSL_free(ssl);
            ::close(fd);
            std::lock_guard<std::mutex> lock(m_lock);
            m_names.push_back(m_current);
        }
    }

    SSL_CTX* m_ctx = nullptr;
    int m_listener = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    // Only the server's thread touches it, between accepting and recording.
    std::optional<std::string> m_current;
    mutable std::mutex m_lock;
    std::vector<std::optional<std::string>> m_names;
    std::thread m_thread;
};

struct TSniCase {
    const char* host;  // as the caller gives it
    std::optional<std::string> sent;
};

/// Handshakes with a TSniServer of family at address for each case (trusting the test CA, the
/// certificate's names checked) and compares the server name the server received.
void ExpectServerNames(int family, const char* address, const std::vector<TSniCase>& cases) {
    TSniServer server(TestCertificates::Get().good, family);
    for (const TSniCase& c : cases) {
        TTCPBlockSocket sock;
        sock.Timeout = 5000;
        sock.SSL().SNIHost = c.host;
        sock.SSL().CABundle = TestCertificates::Get().caBundle;
        sock.Connect(address, server.Port());
        ASSERT_EQ(sock.LastError(), 0) << sock.LastErrorDesc();
        sock.SSLDoConnect();
        // The certificate's address entry still has to name the address.
        EXPECT_EQ(sock.LastError(), 0) << c.host << ": " << sock.SSL().LastErrorDesc();
        EXPECT_TRUE(CheckHostName(sock.SSL())) << c.host;
        sock.CloseSocket();
    }
    server.Stop();
    const std::vector<std::optional<std::string>> names = server.Names();
    ASSERT_EQ(names.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(names[i], cases[i].sent) << cases[i].host;
}

// RFC 6066 3: the server name is a DNS host name; a literal address is never sent as one.
TEST(SslHandshakeTest, AnAddressIsNotSentAsTheServerName) {
    ExpectServerNames(AF_INET, "127.0.0.1", {{"127.0.0.1", std::nullopt}, {"localhost", "localhost"}});
}

TEST(SslHandshakeTest, AnIpv6AddressIsNotSentAsTheServerName) {
    int port = 0;
    const int probe = TSniServer::Listen(AF_INET6, port);
    if (probe < 0) GTEST_SKIP() << "no IPv6 loopback here";
    ::close(probe);
    ExpectServerNames(AF_INET6, "::1", {{"::1", std::nullopt}, {"[::1]", std::nullopt}, {"localhost", "localhost"}});
}

// The host name decides after the handshake and before the first byte: the server never sees a
// request, even one the caller tries to send afterwards.
TEST(SslHandshakeTest, WrongHostNameFailsBeforeAnyByteIsSent) {
    const auto& certs = TestCertificates::Get();
    TTlsServer server(certs.wrongHost);
    TTCPBlockSocket sock;
    Handshake(sock, server, "localhost");
    EXPECT_EQ(sock.LastError(), kSockTlsError);
    EXPECT_EQ(sock.SSL().LastError(), 134);
    EXPECT_EQ(sock.SSL().LastErrorDesc(), "Certificate verify failed: Hostname mismatch.");
    EXPECT_EQ(sock.SSL().VerifyResult(), X509_V_ERR_HOSTNAME_MISMATCH);
    EXPECT_FALSE(sock.SSL().Enabled());
    EXPECT_EQ(sock.Handle(), -1);
    EXPECT_EQ(sock.SendBuffer(kRequest, sizeof kRequest - 1), 0u);
    server.Stop();
    EXPECT_EQ(server.Requests(), 0);
}

TEST(SslHandshakeTest, UntrustedIssuerFailsWithTheVerifyText) {
    const auto& certs = TestCertificates::Get();
    TTlsServer server(certs.untrusted);
    TTCPBlockSocket sock;
    Handshake(sock, server, "localhost");
    EXPECT_EQ(sock.LastError(), kSockTlsError);
    EXPECT_EQ(sock.SSL().LastError() & 0xFFF, 134);
    EXPECT_EQ(sock.SSL().VerifyResult(), X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
    char queued[256];
    ERR_error_string_n(static_cast<unsigned long>(static_cast<unsigned>(sock.SSL().LastError())), queued,
                       sizeof queued);
    EXPECT_EQ(sock.SSL().LastErrorDesc(),
              std::string(queued) + "\n" +
                  X509_verify_cert_error_string(X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY));
    EXPECT_EQ(sock.Handle(), -1);
    server.Stop();
    EXPECT_EQ(server.Requests(), 0);
}

struct TNameCase {
    const char* label;
    const TestCertificates::TServerFiles& (*files)();
    std::string sniHost;
    bool verify;
    bool useTestCa;
    bool passes;
};

void PrintTo(const TNameCase& c, std::ostream* out) { *out << c.label; }

const TestCertificates::TServerFiles& Good() { return TestCertificates::Get().good; }
const TestCertificates::TServerFiles& WrongHost() { return TestCertificates::Get().wrongHost; }
const TestCertificates::TServerFiles& CnOnly() { return TestCertificates::Get().cnOnly; }
const TestCertificates::TServerFiles& WrongDnsGoodCn() { return TestCertificates::Get().wrongDnsGoodCn; }
const TestCertificates::TServerFiles& Untrusted() { return TestCertificates::Get().untrusted; }
const TestCertificates::TServerFiles& CnInOrganisation() { return TestCertificates::Get().cnInOrganisation; }
const TestCertificates::TServerFiles& StarOnly() { return TestCertificates::Get().starOnly; }
const TestCertificates::TServerFiles& StarDotStar() { return TestCertificates::Get().starDotStar; }
const TestCertificates::TServerFiles& StarLocalhost() { return TestCertificates::Get().starLocalhost; }
const TestCertificates::TServerFiles& Wildcard() { return TestCertificates::Get().wildcard; }

class SslNameTest : public ::testing::TestWithParam<TNameCase> {};

TEST_P(SslNameTest, Handshake) {
    const TNameCase& c = GetParam();
    TTlsServer server(c.files());
    TTCPBlockSocket sock;
    sock.SSL().VerifyCert = c.verify;
    Handshake(sock, server, c.sniHost);
    if (!c.useTestCa) {
        // Again, trusting only the system's authorities.
        sock.SSL().CABundle.clear();
        sock.Connect("127.0.0.1", server.Port());
        sock.SSLDoConnect();
    }
    if (c.passes) {
        EXPECT_EQ(sock.LastError(), 0) << sock.SSL().LastErrorDesc();
        EXPECT_TRUE(sock.SSL().Enabled());
        ASSERT_EQ(sock.SendBuffer(kRequest, sizeof kRequest - 1), sizeof kRequest - 1);
        EXPECT_NE(ReadToClose(sock).find("hello over tls"), std::string::npos);
    } else {
        EXPECT_EQ(sock.LastError(), kSockTlsError);
        EXPECT_EQ(sock.SSL().LastError() & 0xFFF, 134) << sock.SSL().LastErrorDesc();
        EXPECT_EQ(sock.Handle(), -1);
    }
    if (c.verify && c.useTestCa) {
        // Our own check gives the same verdict as OpenSSL's on the session's certificate.
        TTCPBlockSocket unchecked;
        unchecked.SSL().VerifyCert = false;
        Handshake(unchecked, server, c.sniHost);
        ASSERT_EQ(unchecked.LastError(), 0) << unchecked.SSL().LastErrorDesc();
        EXPECT_EQ(CheckHostName(unchecked.SSL()), c.passes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, SslNameTest,
    ::testing::Values(
        TNameCase{"CnOnly", CnOnly, "localhost", true, true, true},
        TNameCase{"CnIgnoredBesideDnsNames", WrongDnsGoodCn, "localhost", true, true, false},
        TNameCase{"CnInsideTheOrganisation", CnInOrganisation, "localhost", true, true, false},
        TNameCase{"StarAloneCoversNoName", StarOnly, "localhost", true, true, false},
        TNameCase{"StarDotStar", StarDotStar, "a.localhost", true, true, false},
        TNameCase{"StarOverSingleLabelParent", StarLocalhost, "a.localhost", true, true, false},
        TNameCase{"WildcardCoversOneLabel", Wildcard, "www.qv.localhost", true, true, true},
        TNameCase{"WildcardNotTheParent", Wildcard, "qv.localhost", true, true, false},
        TNameCase{"WildcardNotTwoLabels", Wildcard, "a.www.qv.localhost", true, true, false},
        TNameCase{"DnsNameCaseIgnored", WrongHost, "WRONG.Example.INVALID", true, true, true},
        TNameCase{"ZeroByteInSniHost", Good, std::string("localhost\0.x", 12), true, true, false},
        TNameCase{"EmptySniHost", Good, "", true, true, false},
        TNameCase{"IpAddressMatchesItsIpEntry", Good, "127.0.0.1", true, true, true},
        TNameCase{"SystemAuthoritiesDoNotKnowTheTestCa", Good, "localhost", true, false, false},
        TNameCase{"NoVerifyWrongHost", WrongHost, "localhost", false, true, true},
        TNameCase{"NoVerifyUntrusted", Untrusted, "localhost", false, true, true}),
    [](const ::testing::TestParamInfo<TNameCase>& param) { return std::string(param.param.label); });

}  // namespace
}  // namespace qv
