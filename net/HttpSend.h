#pragma once

// A small blocking HTTP/1.1 client over TTCPBlockSocket: one request at a time, the body in a
// TTempStream, byte counts reported through the socket's status hook (an exception thrown from
// the hook cancels the request and propagates).

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/BlockSocket.h"
#include "net/TempStream.h"

namespace qv {

namespace res::httpsend {
constexpr char sBadUrl[] = "Invalid address: only http:// and https:// addresses with a host name can be requested.";
constexpr char sBadRequestText[] = "A request header or method contains a line break or a zero byte.";
constexpr char sBodyTooLarge[] = "The server's answer is larger than the limit of %d bytes.";
constexpr char sDeadline[] = "The server did not complete the request within %d seconds.";
constexpr char sStalled[] = "The transfer made no progress for %d seconds.";
}  // namespace res::httpsend

/// The connection under THTTPSend: where it writes a request and reads the answer. The client
/// speaks HTTP over it and nothing else, so another stack can stand in for the socket.
class THttpTransport {
public:
    virtual ~THttpTransport() = default;
    /// Connects (with TLS when secure, checking host); false on a failure.
    virtual bool Open(const std::string& host, int port, bool secure, int timeoutMs) = 0;
    /// Sends all bytes; false on a failure.
    virtual bool Send(const void* data, std::size_t count) = 0;
    /// What has arrived, at most count bytes; 0 when the peer closed or on a failure.
    virtual std::size_t Receive(void* buffer, std::size_t count) = 0;
    /// The last Receive returned 0 because the peer closed the connection, not from a failure.
    virtual bool PeerClosed() const = 0;
    /// That close was orderly: always for plain TCP, with the closing alert for TLS.
    virtual bool PeerClosedCleanly() const = 0;
    /// The connection broke the protocol: marks it failed (the socket's LastError).
    virtual void SetProtocolFailure() = 0;
    virtual void Close() = 0;
    /// The last failed Send or Receive was the connection breaking off (reset by the peer, or a
    /// TLS session cut without its closing alert), not a refusal or a time-out.
    virtual bool Broken() const { return false; }
    /// No wait of the connection may run past deadline (max(): none beyond each one's time-out).
    virtual void SetDeadline(std::chrono::steady_clock::time_point /*deadline*/) {}
};

class THTTPSend final {
public:
    THTTPSend();
    ~THTTPSend();
    THTTPSend(const THTTPSend&) = delete;
    THTTPSend& operator=(const THTTPSend&) = delete;

    /// Empties the headers, the body, the content type and the result; settings stay.
    void Clear();
    /// Sends method to url ("http://" or "https://" host [":" port] path) with Headers, MimeType
    /// and Document as the request, and reads the answer into ResultCode, ResultString, Headers
    /// and Document. True when an answer arrived (whatever its status); false on a socket or TLS
    /// failure (Sock() tells which) or when the answer broke the protocol (ProtocolError tells
    /// how, and the socket's LastError is EPROTO).
    bool HTTPMethod(const std::string& method, const std::string& url);

    /// Request headers ("Name: value") before HTTPMethod, the response's after it. Host,
    /// Content-Length, Transfer-Encoding and Connection are the client's own and not taken from
    /// here; Content-Type is, and then MimeType is not sent.
    std::vector<std::string> Headers;
    /// The request body before HTTPMethod, the response's after it (positioned at its start).
    TTempStream& Document() { return *m_document; }
    /// The request's content type; "" sends none.
    std::string MimeType;
    /// Milliseconds each connect, read and write may wait.
    int Timeout = 60000;
    /// Milliseconds the whole request may take, connect and answer included, so that a server
    /// that sends a byte now and then cannot hold it for ever; 0 or less: no limit.
    int Deadline = 300000;
    /// Milliseconds the request may go without its body (sent or received) moving kStallBytes
    /// further; the limit starts with the request and again each time the body has moved that
    /// far. For transfers, whose whole time depends on the link: a slow link may take as long as
    /// it needs, a server that sends a byte now and then is still stopped. 0 or less: no limit.
    int StallLimit = 0;
    static constexpr std::int64_t kStallBytes = 16384;
    /// The largest answer body taken; an answer that announces or sends more fails. 0 or less:
    /// no limit. JSON and token answers are small, so the default is too.
    static constexpr std::int64_t kDefaultMaxBodySize = std::int64_t{4} << 20;
    std::int64_t MaxBodySize = kDefaultMaxBodySize;
    /// An answer whose body passes MaxBodySize does not fail: its first MaxBodySize bytes are
    /// kept, the rest is not read, and the answer counts as arrived. For answers whose body only
    /// describes a failure (OnHeaders may set it from the status).
    bool CutBodyAtLimit = false;
    /// Runs once the answer's headers are in, before any body byte is taken: may set
    /// MaxBodySize from them (or raise, which ends the request).
    std::function<void(THTTPSend& sender)> OnHeaders;

    int ResultCode() const { return m_resultCode; }
    /// The status line's reason phrase ("" when the server sent none).
    const std::string& ResultString() const { return m_resultString; }
    /// The body sizes of the running transfer: from Content-Length (0 when unknown) and of the
    /// request body.
    std::int64_t DownloadSize() const { return m_downloadSize; }
    std::int64_t UploadSize() const { return m_uploadSize; }
    /// Body bytes of the answer taken so far. A failed answer keeps them in Document.
    std::int64_t BodyReceived() const { return m_bodyReceived; }
    /// The last HTTPMethod failed because the connection broke off before the answer was
    /// complete: closed inside it, reset, or a TLS session cut. The same request may succeed
    /// when sent again; a refusal, a time-out or a malformed answer is not such a failure.
    bool Interrupted() const { return m_interrupted; }
    /// Why the last HTTPMethod failed when the failure was the server's answer (or the request
    /// the caller gave) rather than the socket; "" otherwise.
    const std::string& ProtocolError() const { return m_protocolError; }

    TTCPBlockSocket& Sock() { return *m_sock; }
    /// Replaces the socket transport.
    void SetTransport(std::unique_ptr<THttpTransport> transport);

private:
    bool Fail(const std::string& protocolError);
    /// A failure of the connection: the deadline's text once it has passed, else as it is.
    bool ConnectionFailed();
    bool DeadlinePassed() const;
    /// The nearer of the two deadlines rules every wait of the connection.
    void ApplyDeadline();
    /// count more body bytes went out or came in.
    void BodyMoved(std::int64_t count);
    bool SendRequest(const std::string& method, const std::string& host, int port, bool secure,
                     const std::string& hostHeader, const std::string& path);
    bool ReadResponse(bool noBody);

    std::unique_ptr<TTCPBlockSocket> m_sock;
    std::unique_ptr<TTempStream> m_document;
    std::unique_ptr<THttpTransport> m_transport;
    int m_resultCode = 0;
    std::string m_resultString;
    std::int64_t m_downloadSize = 0;
    std::int64_t m_uploadSize = 0;
    std::int64_t m_bodyReceived = 0;
    bool m_tooLarge = false;
    bool m_interrupted = false;
    std::chrono::steady_clock::time_point m_deadline = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point m_totalDeadline = std::chrono::steady_clock::time_point::max();
    std::chrono::steady_clock::time_point m_stallDeadline = std::chrono::steady_clock::time_point::max();
    /// Body bytes moved since the stall limit last started again.
    std::int64_t m_movedSinceStall = 0;
    std::string m_protocolError;
};

}  // namespace qv
