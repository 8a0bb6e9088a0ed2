/*
 * Reads an HTTP response incrementally. Feed takes bytes as they arrive, and a state machine walks
 * the status line and header fields, then a body delimited by Content-Length, by chunks with
 * trailers, or by the connection's close. Body bytes go to the sink given at construction as they
 * come, without being kept. Reset starts each response; OnHeaders fires once the real headers are
 * settled, and Finish is called when the connection ends to decide whether the message was
 * complete. Any error moves to Failed with a message, and Failed and Done stop all further
 * reading.
 */
#include "net/HttpResponse.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

#include "base/Format.h"
#include "base/Locale.h"
#include "net/HttpText.h"

namespace qv {

namespace {

using http::HexValue;
using http::IsBlank;
using http::IsTokenChar;
using http::TrimBlanks;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Content-Length may repeat (in one field as a list or in several fields) only with one value.
bool ParseContentLength(std::string_view value, std::int64_t& length) {
    bool any = false;
    while (true) {
        const std::size_t comma = value.find(',');
        const std::string_view item = TrimBlanks(value.substr(0, comma));
        // 18 digits cannot overflow a 64-bit signed value.
        if (item.empty() || item.size() > 18 || !std::all_of(item.begin(), item.end(), IsDigit)) return false;
        std::int64_t n = 0;
        for (const char c : item) n = n * 10 + (c - '0');
        // length carries over between items and between calls, and -1 on entry means none seen
        // yet: "12, 12" gives 12, while "12, 13" or a later field of 13 fails.
        if (length >= 0 && n != length) return false;
        length = n;
        any = true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return any;
}

}  // namespace

THttpResponseParser::THttpResponseParser(TBodySink sink) : m_sink(std::move(sink)) {}

// Starts a new message; noBody makes the parser stop at Done after the headers, whatever length
// they announce. m_lineBytes needs no reset, since TakeLine sets it before it is read.
void THttpResponseParser::Reset(bool noBody) {
    m_state = TState::StatusLine;
    m_noBody = noBody;
    m_line.clear();
    m_error.clear();
    m_headerBytes = 0;
    m_headersDone = false;
    m_statusCode = 0;
    m_reason.clear();
    m_headers.clear();
    m_contentLength = -1;
    m_chunked = false;
    m_remaining = 0;
    m_bodyReceived = 0;
}

// Failed is final until Reset: Feed consumes nothing more and Finish leaves it as it is. The
// partial line is dropped.
void THttpResponseParser::Fail(std::string message) {
    m_state = TState::Failed;
    m_error = std::move(message);
    m_line.clear();
}

// Gathers one line across calls in m_line and returns true only once a "\n" is found. limit bounds
// the gathered text without its "\n", though a trailing "\r" counts. For "ab\r\n", m_line becomes
// "ab" and m_lineBytes 4.
bool THttpResponseParser::TakeLine(const char*& at, const char* end, std::size_t limit, const char* tooLong) {
    const auto* newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
    const char* stop = newline != nullptr ? newline : end;
    if (m_line.size() + static_cast<std::size_t>(stop - at) > limit) {
        Fail(tooLong);
        return false;
    }
    m_line.append(at, stop);
    if (newline == nullptr) {
        at = end;
        return false;
    }
    at = newline + 1;
    m_lineBytes = m_line.size() + 1;
    if (!m_line.empty() && m_line.back() == '\r') m_line.pop_back();
    return true;
}

// Returns how many bytes were used; it stops once the message ends, so any bytes after it are left
// to the caller.
std::size_t THttpResponseParser::Feed(const char* data, std::size_t count) {
    const char* at = data;
    const char* const end = data + count;
    while (at < end && m_state != TState::Done && m_state != TState::Failed) {
        switch (m_state) {
            case TState::StatusLine:
            case TState::Headers:
            case TState::Trailers: {
                // Line ends count too, so that a flood of empty trailer lines is bounded.
                if (!TakeLine(at, end, kMaxHeaderBytes - m_headerBytes, res::httpresponse::sHeadersTooLarge)) break;
                m_headerBytes += m_lineBytes;
                // The limit above leaves out the "\n", so a line that just fits can still tip the
                // total over by one. At max-3 bytes, a 3-byte line plus its "\n" reaches max+1 and
                // fails.
                if (m_headerBytes > kMaxHeaderBytes) {
                    Fail(res::httpresponse::sHeadersTooLarge);
                    break;
                }
                LineComplete();
                break;
            }
            case TState::ChunkSize:
                if (TakeLine(at, end, kMaxChunkLine, res::httpresponse::sBadChunkSize)) LineComplete();
                break;
            case TState::ChunkEnd:
                // Only the line end may follow a chunk's data ("\r" waits for its "\n").
                if (TakeLine(at, end, 1, res::httpresponse::sBadChunkEnd)) LineComplete();
                break;
            case TState::Body:
            case TState::ChunkData: {
                // m_remaining is above 0 in both states and at < end, so n is at least 1. At 0,
                // Body ends the message, while a chunk goes on to its line end.
                const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(m_remaining, end - at));
                Deliver(at, n);
                at += n;
                m_remaining -= static_cast<std::int64_t>(n);
                if (m_remaining == 0) m_state = m_state == TState::Body ? TState::Done : TState::ChunkEnd;
                break;
            }
            case TState::BodyToClose:
                // With no length and no chunking, the body runs to the connection's close, which
                // only Finish can confirm.
                Deliver(at, static_cast<std::size_t>(end - at));
                at = end;
                break;
            case TState::Done:
            case TState::Failed:
                break;
        }
    }
    return static_cast<std::size_t>(at - data);
}

void THttpResponseParser::LineComplete() {
    // A moved-from string is left in an unspecified state, hence the clear before the next line
    // gathers.
    const std::string line = std::move(m_line);
    m_line.clear();
    switch (m_state) {
        case TState::StatusLine:
            StatusLineComplete(line);
            break;
        case TState::Headers:
            HeaderLineComplete(line);
            break;
        case TState::ChunkSize:
            ChunkSizeComplete(line);
            break;
        case TState::ChunkEnd:
            if (!line.empty())
                Fail(res::httpresponse::sBadChunkEnd);
            else
                m_state = TState::ChunkSize;
            break;
        case TState::Trailers:
            // Trailer fields carry nothing we use; the empty line ends the message.
            if (line.empty()) m_state = TState::Done;
            break;
        default:
            break;
    }
}

void THttpResponseParser::StatusLineComplete(const std::string& line) {
    // RFC 9112 4: HTTP-version SP 3DIGIT SP [reason-phrase]; a missing reason (even without its
    // blank) is common enough to accept.
    const bool valid = line.size() >= 12 && line.compare(0, 5, "HTTP/") == 0 && IsDigit(line[5]) && line[6] == '.' &&
                       IsDigit(line[7]) && line[8] == ' ' && IsDigit(line[9]) && IsDigit(line[10]) &&
                       IsDigit(line[11]) && (line.size() == 12 || line[12] == ' ') && line[9] != '0';
    // Any single-digit major and minor version passes, and a code beginning with 0 is refused.
    if (!valid) {
        Fail(res::httpresponse::sBadStatusLine);
        return;
    }
    // For "HTTP/1.1 200 OK", the digits at 9 to 11 give 200 and the reason starts at 13. "HTTP/1.1
    // 200 " has size 13 and so an empty reason.
    m_statusCode = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
    m_reason = line.size() > 13 ? std::string(TrimBlanks(std::string_view(line).substr(13))) : std::string();
    m_headers.clear();
    m_state = TState::Headers;
}

void THttpResponseParser::HeaderLineComplete(const std::string& line) {
    if (line.empty()) {
        HeadersComplete();
        return;
    }
    if (IsBlank(line.front())) {
        // An obsolete folded line continues the previous field (RFC 9112 5.2: read as one blank).
        if (m_headers.empty()) {
            Fail(res::httpresponse::sBadHeaderLine);
            return;
        }
        m_headers.back().append(" ").append(TrimBlanks(line));
        return;
    }
    // RFC 9110 5.6.2: a field name is a token.
    const std::size_t colon = line.find(':');
    // Every stored line thus has a colon after a non-empty token name, which HeadersComplete
    // relies on when it splits name from value.
    if (colon == std::string::npos || colon == 0 ||
        !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon), IsTokenChar)) {
        Fail(res::httpresponse::sBadHeaderLine);
        return;
    }
    m_headers.push_back(line);
}

void THttpResponseParser::HeadersComplete() {
    // RFC 9110 15.2: an interim answer (100 Continue, 103 Early Hints) precedes the real one.
    if (m_statusCode >= 100 && m_statusCode < 200 && m_statusCode != 101) {
        // An interim answer's headers are dropped and the next status line is read. 101 instead
        // falls through as a final answer with no body.
        m_headers.clear();
        m_statusCode = 0;
        m_reason.clear();
        m_state = TState::StatusLine;
        return;
    }
    // Starts at -1 and is shared by every Content-Length field, so they must all agree.
    std::int64_t contentLength = -1;
    std::vector<std::string> codings;
    for (const std::string& header : m_headers) {
        const std::size_t colon = header.find(':');
        const std::string_view name(header.data(), colon);
        const std::string_view value = TrimBlanks(std::string_view(header).substr(colon + 1));
        if (SameTextAscii(name, "Content-Length")) {
            if (!ParseContentLength(value, contentLength)) {
                Fail(res::httpresponse::sBadContentLength);
                return;
            }
        } else if (SameTextAscii(name, "Transfer-Encoding")) {
            // Codings from all Transfer-Encoding fields are collected in order and lowercased,
            // with empty list items skipped.
            std::string_view rest = value;
            while (true) {
                const std::size_t comma = rest.find(',');
                const std::string_view item = TrimBlanks(rest.substr(0, comma));
                if (!item.empty()) codings.push_back(AsciiLowerCase(item));
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        }
    }
    // We ask for no transfer coding, so chunked (last, once) is the only one a server may use;
    // anything else would reach the caller still encoded.
    for (std::size_t i = 0; i < codings.size(); ++i) {
        // identity is skipped. "gzip, chunked" fails at gzip, and "chunked, chunked" fails at its
        // first item, since chunked is accepted only last.
        const bool last = i + 1 == codings.size();
        if (codings[i] == "identity") continue;
        if (codings[i] != "chunked" || !last) {
            Fail(res::httpresponse::sBadTransferEncoding);
            return;
        }
        m_chunked = true;
    }
    // RFC 9112 6.3: Transfer-Encoding overrides Content-Length.
    m_contentLength = m_chunked ? -1 : contentLength;
    m_headersDone = true;
    // Fires after m_headersDone is set but before the body state is chosen, and never for an
    // interim answer.
    if (OnHeaders) OnHeaders();

    // 101, 204 and 304 carry no body whatever their headers say. With neither chunking nor a
    // length, as in a bare 200, the body runs to close.
    if (m_noBody || m_statusCode == 101 || m_statusCode == 204 || m_statusCode == 304)
        m_state = TState::Done;
    else if (m_chunked)
        m_state = TState::ChunkSize;
    else if (m_contentLength == 0)
        m_state = TState::Done;
    else if (m_contentLength > 0) {
        m_remaining = m_contentLength;
        m_state = TState::Body;
    } else
        m_state = TState::BodyToClose;
}

void THttpResponseParser::ChunkSizeComplete(const std::string& line) {
    // RFC 9112 7.1: chunk-size [BWS ";" chunk-ext]; the extensions mean nothing to us.
    std::size_t i = 0;
    std::int64_t size = 0;
    int significant = 0;
    // Leading zeros do not count toward the limit, so "0000000000000000001a" gives 26.
    while (i < line.size() && HexValue(line[i]) >= 0) {
        const int digit = HexValue(line[i]);
        if (size != 0 || digit != 0) ++significant;
        // Fifteen hex digits stay below 2^60: no overflow, and no body is that large.
        if (significant > 15) {
            Fail(res::httpresponse::sBadChunkSize);
            return;
        }
        size = size * 16 + digit;
        ++i;
    }
    const std::string_view rest = TrimBlanks(std::string_view(line).substr(i));
    // i == 0 means no hex digit at all. After the size, only blanks or an extension after ";" may
    // follow, so "1a;x=y" passes and "1a x" fails.
    if (i == 0 || (!rest.empty() && rest.front() != ';')) {
        Fail(res::httpresponse::sBadChunkSize);
        return;
    }
    // A zero size is the last chunk; trailer lines then follow until an empty one.
    if (size == 0) {
        m_state = TState::Trailers;
    } else {
        m_remaining = size;
        m_state = TState::ChunkData;
    }
}

// Counts every body byte even without a sink; Finish reports the count when a sized body is cut
// short.
void THttpResponseParser::Deliver(const char* data, std::size_t count) {
    if (count == 0) return;
    m_bodyReceived += static_cast<std::int64_t>(count);
    if (m_sink) m_sink(data, count);
}

// Called when the connection ends. Only a read-to-close body can end this way, and only on a clean
// close; every other unfinished state fails with a message naming where the stream stopped, while
// Done and Failed stay.
void THttpResponseParser::Finish(bool clean) {
    switch (m_state) {
        case TState::StatusLine:
        case TState::Headers:
            Fail(res::httpresponse::sClosedInHeaders);
            break;
        case TState::Body:
            Fail(Format(res::httpresponse::sClosedInBody, m_bodyReceived, m_contentLength));
            break;
        case TState::BodyToClose:
            if (clean)
                m_state = TState::Done;
            else
                Fail(res::httpresponse::sUncleanClose);
            break;
        case TState::ChunkSize:
        case TState::ChunkData:
        case TState::ChunkEnd:
        case TState::Trailers:
            Fail(res::httpresponse::sClosedInChunks);
            break;
        case TState::Done:
        case TState::Failed:
            break;
    }
}

}  // namespace qv
