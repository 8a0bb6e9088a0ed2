#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/DateTime.h"
#include "net/BlockSocket.h"
#include "net/HttpResponse.h"
#include "net/HttpSend.h"
#include "net/synautil2.h"
#include "tests/support/RawHttpServer.h"

namespace qv {
namespace {

/// Answers every request with fixed bytes and then the end of the connection (with or without
/// a TLS closing alert).
class TScriptedTransport final : public THttpTransport {
public:
    explicit TScriptedTransport(std::string answer, bool cleanClose = true)
        : m_answer(std::move(answer)), m_cleanClose(cleanClose) {}

    bool Open(const std::string&, int, bool, int) override {
        m_at = 0;
        return true;
    }
    bool Send(const void*, std::size_t) override { return true; }
    std::size_t Receive(void* buffer, std::size_t count) override {
        const std::size_t n = std::min(count, m_answer.size() - m_at);
        std::memcpy(buffer, m_answer.data() + m_at, n);
        m_at += n;
        return n;
    }
    bool PeerClosed() const override { return true; }
    bool PeerClosedCleanly() const override { return m_cleanClose; }
    void SetProtocolFailure() override {}
    void Close() override {}

private:
    std::string m_answer;
    bool m_cleanClose;
    std::size_t m_at = 0;
};

/// The message CheckHttpResult raises, or "" when it passes.
std::string HttpCheckMessage(THTTPSend& http, bool methodOk, const std::string& allowed) {
    try {
        CheckHttpResult(http, methodOk, allowed);
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

std::string SocketCheckMessage(TTCPBlockSocket& sock) {
    try {
        CheckSocketResult(sock);
    } catch (const Exception& e) {
        return e.what();
    }
    return "";
}

struct THttpCase {
    const char* answer;
    const char* allowed;
    const char* expected;  // "" passes
};

TEST(CheckHttpResult, StatusReasonAndAllowedCodes) {
    const THttpCase cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "", ""},
        {"HTTP/1.1 204 No Content\r\n\r\n", "", ""},
        {"HTTP/1.1 299 Whatever\r\nContent-Length: 0\r\n\r\n", "", ""},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "404", ""},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "401,404", ""},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "", "Not Found (HTTP error: 404)"},
        {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", "4040,40", "Not Found (HTTP error: 404)"},
        {"HTTP/1.1 300 Multiple Choices\r\nContent-Length: 0\r\n\r\n", "", "Multiple Choices (HTTP error: 300)"},
        {"HTTP/1.1 199 Odd\r\n\r\nHTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\nboom", "401",
         "Internal Server Error (HTTP error: 500)"},
        // Without a reason phrase the message has no parentheses.
        {"HTTP/1.1 503\r\nContent-Length: 0\r\n\r\n", "", "HTTP error: 503"},
        {"HTTP/1.1 401 \r\nContent-Length: 0\r\n\r\n", "403", "HTTP error: 401"},
    };
    for (const THttpCase& c : cases) {
        SCOPED_TRACE(c.answer);
        THTTPSend http;
        http.SetTransport(std::make_unique<TScriptedTransport>(c.answer));
        const bool ok = http.HTTPMethod("GET", "http://example.invalid/");
        ASSERT_TRUE(ok) << http.ProtocolError();
        EXPECT_EQ(HttpCheckMessage(http, ok, c.allowed), c.expected);
    }
}

// A reason phrase is the server's text like a body: the message shows its start only, cut between
// characters, and still says the status.
TEST(CheckHttpResult, ALongReasonPhraseIsCut) {
    std::string euros;  // 3 bytes each: 400 bytes end inside the 134th
    for (int i = 0; i < 20000; ++i) euros += "\xE2\x82\xAC";
    ASSERT_EQ(euros.size(), 60000u);
    for (const std::string& reason : {std::string(60000, 'r'), euros}) {
        test::RawHttpServer server({test::RawStep::ReadRequest(),
                                    test::RawStep::Send("HTTP/1.1 500 " + reason + "\r\nContent-Length: 0\r\n\r\n"),
                                    test::RawStep::Close()});
        THTTPSend http;
        const bool ok = http.HTTPMethod("GET", server.Url("/"));
        ASSERT_TRUE(ok) << http.ProtocolError();
        const std::string message = HttpCheckMessage(http, ok, "");
        EXPECT_LE(message.size(), 450u);
        const std::size_t shown = reason == euros ? 399 : 400;
        EXPECT_EQ(message, reason.substr(0, shown) + "... (HTTP error: 500)");
    }
    // A phrase of just the length shown stays whole.
    const std::string fits(400, 'q');
    THTTPSend http;
    http.SetTransport(std::make_unique<TScriptedTransport>("HTTP/1.1 502 " + fits + "\r\nContent-Length: 0\r\n\r\n"));
    ASSERT_TRUE(http.HTTPMethod("GET", "http://example.invalid/"));
    EXPECT_EQ(HttpCheckMessage(http, true, ""), fits + " (HTTP error: 502)");
}

TEST(CheckHttpResult, StatusZeroReportsTheBodyOrUnexpectedError) {
    THTTPSend http;
    EXPECT_EQ(HttpCheckMessage(http, true, ""), "HTTP error: unexpected error");
    http.Document().WriteBuffer(" \r\n\t", 4);
    EXPECT_EQ(HttpCheckMessage(http, true, ""), "HTTP error: unexpected error");
    http.Document().Clear();
    const std::string body = "\n  invalid_grant: token expired \r\n";
    http.Document().WriteBuffer(body.data(), body.size());
    EXPECT_EQ(HttpCheckMessage(http, true, ""), "HTTP error: invalid_grant: token expired");
    // The body is shown as a body always is: its start only.
    http.Document().Clear();
    const std::string page(5000, 'b');
    http.Document().WriteBuffer(page.data(), page.size());
    EXPECT_EQ(HttpCheckMessage(http, true, ""), "HTTP error: " + page.substr(0, 400) + "...");
    // A status 0 listed as allowed passes like any other.
    EXPECT_EQ(HttpCheckMessage(http, true, "0"), "");
}

TEST(CheckHttpResult, FailedMethodRaisesTheSocketOrProtocolFailureFirst) {
    THTTPSend http;
    http.SetTransport(std::make_unique<TScriptedTransport>("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nabc"));
    const bool ok = http.HTTPMethod("GET", "http://example.invalid/");
    ASSERT_FALSE(ok);
    // The status line said 200; the cut body must still fail the check.
    EXPECT_EQ(http.ResultCode(), 200);
    EXPECT_EQ(HttpCheckMessage(http, ok, ""),
              "HTTP error: The connection closed after 3 of 9 bytes of the answer's body.");

    // A body that runs to the end of a TLS connection needs the closing alert to be complete;
    // a sized one does not.
    THTTPSend cut;
    cut.SetTransport(std::make_unique<TScriptedTransport>("HTTP/1.1 200 OK\r\n\r\nall of it?", false));
    const bool cutOk = cut.HTTPMethod("GET", "https://example.invalid/");
    EXPECT_FALSE(cutOk);
    EXPECT_EQ(HttpCheckMessage(cut, cutOk, ""), std::string("HTTP error: ") + res::httpresponse::sUncleanClose);
    cut.SetTransport(std::make_unique<TScriptedTransport>("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nall", false));
    EXPECT_TRUE(cut.HTTPMethod("GET", "https://example.invalid/"));

    THTTPSend timedOut;
    timedOut.Sock().SetLastError(ETIMEDOUT);
    EXPECT_EQ(HttpCheckMessage(timedOut, false, "0"), "TCP/IP socket error 110: Connection timed out");
    // Would-block and in-progress are no failures: then the status decides.
    timedOut.Sock().SetLastError(EAGAIN);
    EXPECT_EQ(HttpCheckMessage(timedOut, false, ""), "HTTP error: unexpected error");
    timedOut.Sock().SetLastError(EINPROGRESS);
    EXPECT_EQ(HttpCheckMessage(timedOut, false, "0"), "");
}

struct TSocketCase {
    int error;
    int tlsError;
    const char* tlsText;
    const char* expected;
};

TEST(CheckSocketResult, MessagesForLinuxErrorsAndTlsFailures) {
    const TSocketCase cases[] = {
        {0, 0, "", ""},
        {EAGAIN, 0, "", ""},
        {EWOULDBLOCK, 0, "", ""},
        {EINPROGRESS, 0, "", ""},
        {ETIMEDOUT, 0, "", "TCP/IP socket error 110: Connection timed out"},
        {ECONNREFUSED, 0, "", "TCP/IP socket error 111: Connection refused"},
        {ECONNRESET, 0, "", "TCP/IP socket error 104: Connection reset by peer"},
        {EPIPE, 0, "", "TCP/IP socket error 32: Broken pipe"},
        {kSockClosed, 0, "", "TCP/IP socket error -3: Connection closed by peer"},
        // A TLS failure with its text, or only its code.
        {kSockTlsError, 134, "Certificate verify failed: Hostname mismatch.",
         "SSL error: Certificate verify failed: Hostname mismatch."},
        {kSockTlsError, 1, "", "Error code: 1"},
        // A TLS layer that holds no error: the socket's code stands.
        {kSockTlsError, 0, "", "TCP/IP socket error -2: TLS error"},
        // A stale TLS error does not turn a plain socket failure into a TLS one.
        {ETIMEDOUT, 134, "old", "TCP/IP socket error 110: Connection timed out"},
    };
    for (const TSocketCase& c : cases) {
        SCOPED_TRACE(c.error);
        TTCPBlockSocket sock;
        sock.SetLastError(c.error);
        sock.SSL().SetLastError(c.tlsError, c.tlsText);
        EXPECT_EQ(SocketCheckMessage(sock), c.expected);
    }
}

TEST(CheckSocketResult, SystemCallFailureInsideTlsTakesErrno) {
    TTCPBlockSocket sock;
    sock.SetLastError(kSockTlsError);
    sock.SSL().SetLastError(5, "");
    errno = ECONNRESET;
    EXPECT_EQ(SocketCheckMessage(sock), "TCP/IP socket error 104: Connection reset by peer");
    // When errno tells nothing the failure is still reported, never taken for success.
    errno = 0;
    EXPECT_EQ(SocketCheckMessage(sock), "Error code: 5");
    errno = EAGAIN;
    sock.SSL().SetLastError(5, "unexpected eof while reading");
    EXPECT_EQ(SocketCheckMessage(sock), "SSL error: unexpected eof while reading");
}

/// Sets TZ for one test and restores it.
class ScopedTimeZone final {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = ::getenv("TZ")) m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (m_old)
            ::setenv("TZ", m_old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> m_old;
};

TEST(UtcToLocal, AddsTheZoneOffsetOfThatMoment) {
    constexpr double kHour = 1.0 / 24;
    const TDateTime winter = EncodeDateTime(2024, 1, 15, 12, 0, 0, 0);
    const TDateTime summer = EncodeDateTime(2024, 7, 15, 23, 30, 0, 0);
    {
        ScopedTimeZone zone("UTC0");
        EXPECT_EQ(UtcToLocal(0), 0);
        EXPECT_DOUBLE_EQ(UtcToLocal(winter), winter);
    }
    {
        // POSIX zone strings need no zone database: five and a half hours east, no summer time.
        ScopedTimeZone zone("IST-5:30");
        EXPECT_EQ(UtcToLocal(0), 0);
        EXPECT_NEAR(UtcToLocal(winter), EncodeDateTime(2024, 1, 15, 17, 30, 0, 0), 1e-9);
    }
    {
        ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
        EXPECT_NEAR(UtcToLocal(winter), winter + kHour, 1e-9);
        EXPECT_NEAR(UtcToLocal(summer), EncodeDateTime(2024, 7, 16, 1, 30, 0, 0), 1e-9);
    }
    {
        ScopedTimeZone zone("EST5");
        EXPECT_NEAR(UtcToLocal(winter), EncodeDateTime(2024, 1, 15, 7, 0, 0, 0), 1e-9);
    }
}

}  // namespace
}  // namespace qv
