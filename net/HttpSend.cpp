#include "net/HttpSend.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "base/Format.h"
#include "base/Locale.h"
#include "base/SecureBytes.h"
#include "net/HttpResponse.h"
#include "net/HttpText.h"

namespace qv {

namespace {

using http::TrimBlanks;

// Bodies move through one buffer of this size each way, never whole.
constexpr std::size_t kPiece = 65536;

struct TUrl {
    bool secure = false;
    std::string host;  // without the brackets of an IPv6 literal
    int port = 0;
    std::string hostHeader;
    std::string target;
};

bool HasLineBreakOrZero(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Bytes that may not stand in a request line (blanks, controls, non-ASCII) are sent
// percent-encoded; a server decodes them to the same bytes, and a line break in a path can never
// end the request line early.
std::string EncodeTarget(std::string_view target) {
    return http::PercentEncode(target, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u >= 0x7F;
    });
}

bool ParseUrl(std::string_view url, TUrl& out) {
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos) return false;
    const std::string_view scheme = url.substr(0, schemeEnd);
    if (SameTextAscii(scheme, "https"))
        out.secure = true;
    else if (SameTextAscii(scheme, "http"))
        out.secure = false;
    else
        return false;
    std::string_view rest = url.substr(schemeEnd + 3);
    const std::size_t authorityEnd = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, authorityEnd);
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
    // Credentials in the address are never sent; "user@host" is refused rather than guessed at.
    if (authority.find('@') != std::string_view::npos) return false;

    std::string_view host;
    std::string_view port;
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port = after.substr(1);
        }
    } else {
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (host.empty()) return false;
    for (const char c : host) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return false;
    }
    const int defaultPort = out.secure ? 443 : 80;
    out.port = defaultPort;
    if (!port.empty()) {
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        int value = 0;
        for (const char c : port) value = value * 10 + (c - '0');
        if (value < 1 || value > 65535) return false;
        out.port = value;
    }
    out.host = host;
    // Built in steps: GCC 12 at -O3 warns falsely about "x" + std::string.
    out.hostHeader.clear();
    if (authority.front() == '[') out.hostHeader += '[';
    out.hostHeader += out.host;
    if (authority.front() == '[') out.hostHeader += ']';
    if (out.port != defaultPort) {
        out.hostHeader += ':';
        out.hostHeader += std::to_string(out.port);
    }

    const std::size_t fragment = rest.find('#');
    if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
    out.target.clear();
    if (rest.empty() || rest.front() != '/') out.target += '/';
    out.target += EncodeTarget(rest);
    return true;
}

bool IsMethodChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

/// TTCPBlockSocket as the client's transport.
class TSocketTransport final : public THttpTransport {
public:
    explicit TSocketTransport(TTCPBlockSocket& sock) : m_sock(sock) {}

    bool Open(const std::string& host, int port, bool secure, int timeoutMs) override {
        m_peerClosed = false;
        m_cleanClose = false;
        m_broken = false;
        m_sock.CloseSocket();
        m_sock.SetLastError(0);
        m_sock.SSL().SetLastError(0, "");
        m_sock.Timeout = timeoutMs;
        m_sock.Connect(host, port);
        if (m_sock.LastError() != 0) return false;
        if (secure) {
            m_sock.SSL().SNIHost = host;
            m_sock.SSLDoConnect();
            if (m_sock.LastError() != 0) return false;
            // Without a session nothing may be sent, whatever the socket says.
            if (!m_sock.SSL().Enabled()) {
                m_sock.SetLastError(kSockTlsError);
                return false;
            }
        }
        return true;
    }

    bool Send(const void* data, std::size_t count) override {
        const std::size_t sent = m_sock.SendBuffer(data, count);
        if (sent == count && m_sock.LastError() == 0) return true;
        m_broken = IsBreak(m_sock.LastError());
        return false;
    }

    std::size_t Receive(void* buffer, std::size_t count) override {
        const std::size_t n = m_sock.RecvBuffer(buffer, count);
        if (n == 0) {
            const int error = m_sock.LastError();
            m_peerClosed = error == kSockClosed || error == 0;
            // The TLS layer keeps an error when the peer left without its closing alert.
            m_cleanClose = m_peerClosed && (!m_sock.SSL().Enabled() || m_sock.SSL().LastError() == 0);
            // The end of the connection is how some answers end; it is no failure by itself.
            if (m_peerClosed) m_sock.SetLastError(0);
            m_broken = IsBreak(error);
        }
        return n;
    }

    bool PeerClosed() const override { return m_peerClosed; }
    bool PeerClosedCleanly() const override { return m_cleanClose; }
    bool Broken() const override { return m_broken; }

    void SetDeadline(std::chrono::steady_clock::time_point deadline) override {
        if (deadline == std::chrono::steady_clock::time_point::max())
            m_sock.ClearDeadline();
        else
            m_sock.SetDeadline(deadline);
    }

    void SetProtocolFailure() override { m_sock.SetLastError(EPROTO); }

    void Close() override {
        // Closing must not wipe out why the request failed: the caller reads it afterwards.
        const int error = m_sock.LastError();
        const int tlsError = m_sock.SSL().LastError();
        const std::string tlsText = m_sock.SSL().LastErrorDesc();
        m_sock.CloseSocket();
        m_sock.SetLastError(error);
        m_sock.SSL().SetLastError(tlsError, tlsText);
    }

private:
    // Once the session is up, any TLS failure is the stream breaking: a cut without the closing
    // alert, or records that no longer decrypt.
    static bool IsBreak(int error) {
        return error == ECONNRESET || error == EPIPE || error == ECONNABORTED || error == kSockTlsError;
    }

    TTCPBlockSocket& m_sock;
    bool m_peerClosed = false;
    bool m_cleanClose = false;
    bool m_broken = false;
};

}  // namespace

THTTPSend::THTTPSend()
    : m_sock(std::make_unique<TTCPBlockSocket>()),
      m_document(std::make_unique<TTempStream>()),
      m_transport(std::make_unique<TSocketTransport>(*m_sock)) {}

THTTPSend::~THTTPSend() = default;

void THTTPSend::SetTransport(std::unique_ptr<THttpTransport> transport) {
    m_transport = std::move(transport);
}

void THTTPSend::Clear() {
    Headers.clear();
    m_document->Clear();
    MimeType.clear();
    m_resultCode = 0;
    m_resultString.clear();
    m_downloadSize = 0;
    m_uploadSize = 0;
    m_bodyReceived = 0;
    m_interrupted = false;
    m_protocolError.clear();
}

bool THTTPSend::Fail(const std::string& protocolError) {
    m_protocolError = protocolError;
    m_transport->SetProtocolFailure();
    return false;
}

bool THTTPSend::DeadlinePassed() const {
    return m_deadline != std::chrono::steady_clock::time_point::max() && std::chrono::steady_clock::now() >= m_deadline;
}

void THTTPSend::ApplyDeadline() {
    m_deadline = std::min(m_totalDeadline, m_stallDeadline);
    m_transport->SetDeadline(m_deadline);
}

void THTTPSend::BodyMoved(std::int64_t count) {
    if (StallLimit <= 0) return;
    m_movedSinceStall += count;
    if (m_movedSinceStall < kStallBytes) return;
    m_movedSinceStall = 0;
    m_stallDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(StallLimit);
    ApplyDeadline();
}

bool THTTPSend::ConnectionFailed() {
    if (DeadlinePassed()) {
        m_interrupted = false;
        if (m_stallDeadline <= m_totalDeadline) return Fail(Format(res::httpsend::sStalled, (StallLimit + 999) / 1000));
        return Fail(Format(res::httpsend::sDeadline, (Deadline + 999) / 1000));
    }
    m_interrupted = m_transport->Broken();
    return false;
}

bool THTTPSend::HTTPMethod(const std::string& method, const std::string& url) {
    m_resultCode = 0;
    m_resultString.clear();
    m_downloadSize = 0;
    m_uploadSize = 0;
    m_bodyReceived = 0;
    m_tooLarge = false;
    m_interrupted = false;
    m_protocolError.clear();
    const auto now = std::chrono::steady_clock::now();
    m_totalDeadline = std::chrono::steady_clock::time_point::max();
    if (Deadline > 0) m_totalDeadline = now + std::chrono::milliseconds(Deadline);
    m_stallDeadline = std::chrono::steady_clock::time_point::max();
    if (StallLimit > 0) m_stallDeadline = now + std::chrono::milliseconds(StallLimit);
    m_movedSinceStall = 0;
    ApplyDeadline();

    // One connection per request, closed however the request ends (a cancel included).
    struct TCloser {
        THttpTransport& transport;
        ~TCloser() { transport.Close(); }
    } closer{*m_transport};

    TUrl target;
    const bool validMethod = !method.empty() && std::all_of(method.begin(), method.end(), IsMethodChar);
    const bool validText =
        !HasLineBreakOrZero(MimeType) &&
        std::none_of(Headers.begin(), Headers.end(), [](const std::string& h) { return HasLineBreakOrZero(h); });
    if (!ParseUrl(url, target) || !validMethod || !validText) {
        const bool badUrl = validMethod && validText;
        Headers.clear();
        m_document->Clear();
        return Fail(badUrl ? res::httpsend::sBadUrl : res::httpsend::sBadRequestText);
    }

    const bool noBody = SameTextAscii(method, "HEAD");
    if (!SendRequest(method, target.host, target.port, target.secure, target.hostHeader, target.target)) {
        Headers.clear();
        m_document->Clear();
        return false;
    }
    Headers.clear();
    m_document->Clear();
    // A failed answer keeps what arrived of its body: how much came tells a caller whether to
    // try again, and the next request's Clear wipes it.
    const bool ok = ReadResponse(noBody);
    m_document->SetPosition(0);
    return ok;
}

bool THTTPSend::SendRequest(const std::string& method, const std::string& host, int port, bool secure,
                            const std::string& hostHeader, const std::string& path) {
    const std::int64_t bodySize = m_document->Size();
    const bool sendsLength =
        bodySize > 0 || SameTextAscii(method, "POST") || SameTextAscii(method, "PUT") || SameTextAscii(method, "PATCH");

    // The head may carry a bearer token: it lives in wiped memory only.
    SecureString head;
    head.append(method);
    head.append(" ");
    head.append(path);
    head.append(" HTTP/1.1\r\n");
    const auto nameOf = [](const std::string& header) {
        return TrimBlanks(std::string_view(header).substr(0, header.find(':')));
    };
    // RFC 9112 3.2: Host comes first.
    if (std::none_of(Headers.begin(), Headers.end(),
                     [&](const std::string& h) { return SameTextAscii(nameOf(h), "Host"); })) {
        head.append("Host: ");
        head.append(hostHeader);
        head.append("\r\n");
    }
    bool hasType = false;
    for (const std::string& header : Headers) {
        const std::string_view name = nameOf(header);
        // The client frames the message itself; a caller's framing headers could contradict it.
        if (SameTextAscii(name, "Content-Length") || SameTextAscii(name, "Transfer-Encoding") ||
            SameTextAscii(name, "Connection"))
            continue;
        hasType = hasType || SameTextAscii(name, "Content-Type");
        head.append(header);
        head.append("\r\n");
    }
    if (!hasType && !MimeType.empty()) {
        head.append("Content-Type: ");
        head.append(MimeType);
        head.append("\r\n");
    }
    if (sendsLength) {
        head.append("Content-Length: ");
        head.append(std::to_string(bodySize));
        head.append("\r\n");
    }
    head.append("Connection: close\r\n\r\n");

    // Known before the first byte moves, so that the status hook can report against it.
    m_uploadSize = bodySize;
    if (!m_transport->Open(host, port, secure, Timeout)) return ConnectionFailed();
    if (!m_transport->Send(head.data(), head.size())) return ConnectionFailed();

    if (bodySize > 0) {
        m_document->SetPosition(0);
        // Under a stall limit every piece has to go out within it: pieces of kStallBytes.
        const std::int64_t piece = StallLimit > 0 ? kStallBytes : static_cast<std::int64_t>(kPiece);
        SecureBytes buffer(kPiece);
        std::int64_t left = bodySize;
        while (left > 0) {
            const auto want = static_cast<std::size_t>(std::min(left, piece));
            m_document->ReadBuffer(buffer.data(), want);
            if (!m_transport->Send(buffer.data(), want)) return ConnectionFailed();
            BodyMoved(static_cast<std::int64_t>(want));
            if (DeadlinePassed()) return ConnectionFailed();
            left -= static_cast<std::int64_t>(want);
        }
    }
    return true;
}

bool THTTPSend::ReadResponse(bool noBody) {
    const auto overLimit = [this](std::int64_t size) { return MaxBodySize > 0 && size > MaxBodySize; };
    THttpResponseParser parser([&](const char* data, std::size_t count) {
        // Nothing past the limit is kept: an endless body must not fill the disk.
        if (m_tooLarge) return;
        std::size_t take = count;
        if (overLimit(m_bodyReceived + static_cast<std::int64_t>(count))) {
            take = static_cast<std::size_t>(MaxBodySize - m_bodyReceived);
            m_tooLarge = true;
        }
        m_document->WriteBuffer(data, take);
        m_bodyReceived += static_cast<std::int64_t>(take);
        // A cut body is complete at the limit: what may follow is not waited for.
        if (CutBodyAtLimit && MaxBodySize > 0 && m_bodyReceived >= MaxBodySize) m_tooLarge = true;
    });
    parser.OnHeaders = [&] {
        m_resultCode = parser.StatusCode();
        m_resultString = parser.Reason();
        Headers = parser.Headers();
        m_downloadSize = std::max<std::int64_t>(parser.ContentLength(), 0);
        if (OnHeaders) OnHeaders(*this);
        // Refused before its first byte when the answer says it is too large.
        if (!noBody && !CutBodyAtLimit && overLimit(parser.ContentLength())) m_tooLarge = true;
    };
    parser.Reset(noBody);

    SecureBytes buffer(kPiece);
    while (!parser.Done() && !parser.Failed() && !m_tooLarge) {
        if (DeadlinePassed()) return ConnectionFailed();
        const std::size_t n = m_transport->Receive(buffer.data(), buffer.size());
        if (n == 0) {
            if (!m_transport->PeerClosed()) return ConnectionFailed();
            parser.Finish(m_transport->PeerClosedCleanly());
            // The answer stopped short: whatever its state, the connection ended inside it.
            m_interrupted = parser.Failed();
            break;
        }
        const std::int64_t before = parser.BodyReceived();
        parser.Feed(reinterpret_cast<const char*>(buffer.data()), n);
        BodyMoved(parser.BodyReceived() - before);
    }
    // A cut answer has all the caller wanted; the rest stays unread and goes with the connection.
    if (m_tooLarge && CutBodyAtLimit) return true;
    if (m_tooLarge) return Fail(Format(res::httpsend::sBodyTooLarge, MaxBodySize));
    if (parser.Failed()) return Fail(parser.Error());
    return true;
}

}  // namespace qv
