#pragma once

// The reader of an HTTP/1.1 response, fed with the bytes as they arrive from the connection. It
// knows nothing of sockets: the client hands it what it received and the body goes to a sink, so
// the body never has to be held by the parser.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qv {

namespace res::httpresponse {
constexpr char sBadStatusLine[] = "The server's answer has an invalid status line.";
constexpr char sBadHeaderLine[] = "The server's answer has an invalid header line.";
constexpr char sHeadersTooLarge[] = "The server's answer has too large headers.";
constexpr char sBadContentLength[] = "The server's answer has an invalid Content-Length.";
constexpr char sBadTransferEncoding[] = "The server's answer has an unsupported Transfer-Encoding.";
constexpr char sBadChunkSize[] = "The server's answer has an invalid chunk size.";
constexpr char sBadChunkEnd[] = "The server's answer has a chunk that does not end where its size says.";
constexpr char sClosedInHeaders[] = "The connection closed before the end of the answer's headers.";
constexpr char sClosedInBody[] = "The connection closed after %d of %d bytes of the answer's body.";
constexpr char sClosedInChunks[] = "The connection closed inside the answer's chunked body.";
constexpr char sUncleanClose[] =
    "The secure connection ended without its closing alert, so the answer's body may be incomplete.";
}  // namespace res::httpresponse

class THttpResponseParser final {
public:
    /// Receives the body bytes (transfer coding removed) in order.
    using TBodySink = std::function<void(const char* data, std::size_t count)>;

    /// The whole status line and header block may not exceed this (a peer that never ends its
    /// headers must not make us buffer without bound).
    static constexpr std::size_t kMaxHeaderBytes = 1 << 20;
    /// One chunk-size line, extensions included.
    static constexpr std::size_t kMaxChunkLine = 4096;

    explicit THttpResponseParser(TBodySink sink = {});

    /// Starts a new response; noBody for the answer to a HEAD request.
    void Reset(bool noBody);
    /// Takes the next bytes. Returns how many belong to the response: all of them until it is
    /// complete or has failed; what follows the end is not the response's.
    std::size_t Feed(const char* data, std::size_t count);
    /// The peer closed the connection: ends a body that runs to the close, fails anything else
    /// that is incomplete. A TLS connection closed without its closing alert (not clean) cannot
    /// end such a body: the cut could be an attacker's (RFC 9112 9.8).
    void Finish(bool clean = true);

    bool Done() const { return m_state == TState::Done; }
    bool Failed() const { return m_state == TState::Failed; }
    /// Why it failed ("" unless Failed).
    const std::string& Error() const { return m_error; }
    /// The final status line and headers have arrived.
    bool HeadersDone() const { return m_headersDone; }

    int StatusCode() const { return m_statusCode; }
    /// The status line's reason phrase; "" when there is none.
    const std::string& Reason() const { return m_reason; }
    /// The final response's header lines as received, without their line ends ("Name: value").
    const std::vector<std::string>& Headers() const { return m_headers; }
    /// The body size the headers announce; -1 when they announce none.
    std::int64_t ContentLength() const { return m_contentLength; }
    bool Chunked() const { return m_chunked; }
    /// Body bytes handed to the sink so far.
    std::int64_t BodyReceived() const { return m_bodyReceived; }

    /// Runs once the final headers are read, before any body byte reaches the sink.
    std::function<void()> OnHeaders;

private:
    enum class TState {
        StatusLine,
        Headers,
        Body,
        BodyToClose,
        ChunkSize,
        ChunkData,
        ChunkEnd,
        Trailers,
        Done,
        Failed
    };

    void Fail(std::string message);
    /// Collects bytes up to a line feed into m_line; true when a line is complete.
    bool TakeLine(const char*& at, const char* end, std::size_t limit, const char* tooLong);
    void LineComplete();
    void StatusLineComplete(const std::string& line);
    void HeaderLineComplete(const std::string& line);
    void HeadersComplete();
    void ChunkSizeComplete(const std::string& line);
    void Deliver(const char* data, std::size_t count);

    TBodySink m_sink;
    TState m_state = TState::StatusLine;
    bool m_noBody = false;
    std::string m_line;
    /// The bytes of the line TakeLine completed last, its end included.
    std::size_t m_lineBytes = 0;
    std::string m_error;
    std::size_t m_headerBytes = 0;
    bool m_headersDone = false;
    int m_statusCode = 0;
    std::string m_reason;
    std::vector<std::string> m_headers;
    std::int64_t m_contentLength = -1;
    bool m_chunked = false;
    std::int64_t m_remaining = 0;
    std::int64_t m_bodyReceived = 0;
};

}  // namespace qv
