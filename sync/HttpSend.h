#pragma once

// A small blocking HTTP/1.1 client over TTCPBlockSocket: one request at a time, the body in a
// TTempStream, byte counts reported through the socket's status hook (an exception thrown from
// the hook cancels the request and propagates).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sync/BlockSocket.h"
#include "sync/TempStream.h"

namespace qv {

namespace res::httpsend {
constexpr char sBadUrl[] = "Invalid address: only http:// and https:// addresses with a host name can be requested.";
constexpr char sBadRequestText[] = "A request header or method contains a line break or a zero byte.";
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

    int ResultCode() const { return m_resultCode; }
    /// The status line's reason phrase ("" when the server sent none).
    const std::string& ResultString() const { return m_resultString; }
    /// The body sizes of the running transfer: from Content-Length (0 when unknown) and of the
    /// request body.
    std::int64_t DownloadSize() const { return m_downloadSize; }
    std::int64_t UploadSize() const { return m_uploadSize; }
    /// Why the last HTTPMethod failed when the failure was the server's answer (or the request
    /// the caller gave) rather than the socket; "" otherwise.
    const std::string& ProtocolError() const { return m_protocolError; }

    TTCPBlockSocket& Sock() { return *m_sock; }
    /// Replaces the socket transport.
    void SetTransport(std::unique_ptr<THttpTransport> transport);

private:
    bool Fail(const std::string& protocolError);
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
    std::string m_protocolError;
};

}  // namespace qv
