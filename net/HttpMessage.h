#pragma once

// The socket-free half of the HTTP server: header lists, header and date functions, cookies, the
// request/response object and the steps that read a request and shape an answer. Nothing here
// touches a connection, so every parser of outside input can be driven directly (tests, fuzzer).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Clock.h"
#include "base/Stream.h"

namespace qv {

class TSynTcpSrvConnection;

/// The name every answer carries in its "Server" header.
constexpr char kSynHttpServerName[] = "SynHttpSrv/1.0";
/// Largest header block of a request (the line ends not counted).
constexpr std::size_t kMaxRequestHeaderBytes = 32768;
/// Longest cookie text read from a request, and longest Set-Cookie line written.
constexpr std::size_t kMaxCookieText = 4096;

/// One header per line, "Name: value". Lines are normalised as they go in, and a line that
/// begins with a blank continues the previous one (obsolete header folding).
class THeaderList {
public:
    std::size_t Count() const { return m_lines.size(); }
    const std::string& operator[](std::size_t index) const { return m_lines.at(index); }
    const std::vector<std::string>& Lines() const { return m_lines; }

    /// Appends a normalised line; a folded continuation joins the previous line with CR LF; an
    /// empty line is ignored.
    void Add(std::string_view line);
    void Insert(std::size_t index, std::string_view line);
    void Put(std::size_t index, std::string_view line);
    void Delete(std::size_t index);
    void Clear() { m_lines.clear(); }
    /// The first line "Name:..." (name compared without case); -1 when there is none.
    int IndexOfName(std::string_view name) const;

    /// Trims blanks and control bytes and rebuilds "name : value" and "name:value" as
    /// "name: value".
    static std::string Normalise(std::string_view line);

private:
    std::vector<std::string> m_lines;
};

/// The value of the first header of that name; "" when there is none.
std::string GetHeader(const THeaderList& headers, std::string_view name);
/// Replaces the first header of that name in place, else appends it; an empty value removes
/// every header of that name.
void SetHeader(THeaderList& headers, std::string_view name, std::string_view value);
void RemoveHeader(THeaderList& headers, std::string_view name);
/// Whether the comma-separated values of the headers of that name hold token (case ignored;
/// "token=x" counts as token).
bool HeaderHasToken(const THeaderList& headers, std::string_view name, std::string_view token);
/// One parameter of a header value ("type; name=value; ..."), unquoted; "" when absent.
std::string GetHeaderParam(std::string_view value, std::string_view param);
/// Sets one parameter of a header value, quoting it when it needs quotes.
std::string SetHeaderParam(std::string_view value, std::string_view param, std::string_view paramValue);
/// A parameter value as written: bare, or quoted with backslash escapes when it holds blanks,
/// control bytes or any of " , ; =.
std::string QuoteHeaderValue(std::string_view value);

/// Replaces & " ' < > by their HTML entities.
std::string HtmlEncode(std::string_view text);
/// %XX sequences decoded; plusAsBlank also reads "+" as a blank. A "%" not followed by two
/// hex digits stays as it is.
std::string UrlDecode(std::string_view text, bool plusAsBlank = false);

/// "Sun, 06 Nov 1994 08:49:37 GMT"; cookieForm gives "Sun, 06-Nov-1994 08:49:37 GMT". A value of
/// 1 or less gives "".
std::string HttpDateToStr(TDateTime gmt, bool cookieForm = false);
/// Reads the common HTTP date forms into a GMT value (a +hhmm/-hhmm zone is taken off); false
/// when the text is no valid date.
bool TryHttpStrToDate(std::string_view text, TDateTime& gmt);
/// The current time in GMT (from the injected clock).
TDateTime NowGmt();
/// The local time zone's offset at that GMT time, in days.
TDateTime LocalOffsetAt(TDateTime gmt);

/// One cookie of a request, or of a response to be written as Set-Cookie.
struct THttpCookie {
    std::string Name;
    std::string Value;
    std::string Domain;
    std::string Path;
    /// An expiry date as text; used when MaxAge is below 0.
    std::string Expires;
    std::string Version;
    std::string Port;
    /// Seconds; -1 for none.
    std::int64_t MaxAge = -1;
    std::string Comment;
    bool Secure = false;
    bool HttpOnly = false;
};

/// The cookies of one "Cookie" header value.
std::vector<THttpCookie> ParseCookieHeader(std::string_view value);
/// The Set-Cookie value of a cookie; "" when it would be longer than kMaxCookieText.
std::string FormatSetCookie(const THttpCookie& cookie, TDateTime nowGmt);

/// The request's line split into its three parts.
struct TRequestLine {
    std::string Method;
    std::string Uri;
    std::string Protocol;
};
TRequestLine SplitRequestLine(std::string_view line);

/// Which version an answer speaks for a request's protocol text: only "HTTP/1.0" and "HTTP/1.1"
/// exactly (RFC 9112 2.3: the name is case-sensitive); Missing for a request line without one.
enum class THttpVersion { Http10, Http11, Unsupported, Missing };
THttpVersion DecideHttpVersion(std::string_view protocol);

/// How a request's body is delimited (RFC 9112 6.3). Bad: both Transfer-Encoding and
/// Content-Length, more than one Content-Length, or one that is not all digits or too large;
/// such a request is answered 400 and its connection closed, since where it ends is unknown.
/// Unsupported: a Transfer-Encoding alone, which this server does not decode.
enum class TRequestFraming { Ok, Bad, Unsupported };
/// The framing of a request with headers; contentLength is its Content-Length (0 without one).
TRequestFraming RequestFraming(const THeaderList& headers, std::int64_t& contentLength);

/// Gathers a request's header lines until the empty line; refuses a block over
/// kMaxRequestHeaderBytes (TooLarge) and a line that is no field line (BadLine): a field's name,
/// up to its colon, is a token (RFC 9110 5.1), and only a line after a field may begin with a
/// blank (a folded continuation of that field). A refused block leaves the list empty.
class THeaderBlockReader {
public:
    enum class TResult { More, Done, TooLarge, BadLine };
    explicit THeaderBlockReader(THeaderList& headers) : m_headers(headers) {}
    TResult AddLine(std::string_view line);

private:
    THeaderList& m_headers;
    std::size_t m_bytes = 0;
    bool m_anyField = false;
};

/// An HTTP request or answer.
class THttpRequest {
public:
    THttpRequest() = default;
    virtual ~THttpRequest() = default;
    THttpRequest(const THttpRequest&) = delete;
    THttpRequest& operator=(const THttpRequest&) = delete;

    THeaderList Headers;
    std::vector<THttpCookie> Cookies;
    /// "name=value" items: the query, for POST also the form fields.
    std::vector<std::string> Params;
    /// Every decoded form field ("name=value") in arrival order.
    std::vector<std::string> FormFields;
    std::string URI;
    std::string Method;
    std::string Protocol;
    std::string Content;
    /// The body held in a stream instead of Content.
    std::unique_ptr<TStream> ContentStream;
    int StatusCode = 0;
    std::string StatusText;
    /// The connection the message belongs to (not owned).
    TSynTcpSrvConnection* Connection = nullptr;
    /// Bit 1 asks for a chunked answer.
    unsigned Flags = 0;

    /// Sets StatusCode and, for a code in the table, StatusText.
    void SetStatus(int code);
    /// Answers with an HTML error page for code; text, when given, replaces the status text.
    void SetError(int code, const std::string& text = {});
    /// "HTTP/1.1 200 OK" (HTTP/1.0 without a protocol, 500 without a status).
    std::string StatusLine() const;
    /// 302 with the Location header.
    void Redirect(const std::string& url);
    /// Copies headers, cookies and texts; the content stream moves over.
    virtual void Assign(THttpRequest& source);
    /// Header lines up to the first empty line, the rest joined (CR LF) as Content.
    void AssignLines(const std::vector<std::string>& lines);
    /// Fills Cookies from the "Cookie" headers (requestCookies) and Params from the query.
    virtual void DecodeUri(bool requestCookies);
    /// For a POST: the urlencoded or multipart body as form fields.
    void DecodeFormFields();

    /// 0 Content-Type, 1 its type only, 2 Content-Disposition, 3 its filename, 4 Location,
    /// 5 Etag, 6 Host, 7 Referer, 8 User-Agent, 9 Vary, 10 WWW-Authenticate, 11 Authorization,
    /// 12 the boundary of Content-Type.
    std::string HeaderByIndex(int index) const;
    void SetHeaderByIndex(int index, const std::string& value);
    /// 0 Date and 1 Last-Modified as local time, 2 Last-Modified and 3 Expires as written; 0
    /// when absent or unreadable.
    TDateTime DateByIndex(int index) const;

    /// The value of a "name=value" item of Params; "" when absent.
    std::string Param(std::string_view name) const;
};

/// The reason phrase of a status; "" when the table has none.
std::string StatusTextOf(int code);

/// Sets the answer's Connection header from the request (step after the body is read).
void ChooseConnectionHeader(const THttpRequest& request, THttpRequest& response);

/// Shapes an answer before it goes out: Set-Cookie lines, Date, Content-Length, the conditional
/// and range rules. Returns whether a body is due and, through bodyOffset and bodyLength, which
/// part of Content or of the content stream (from its current position) it is.
bool PrepareResponse(const THttpRequest& request, THttpRequest& response, TDateTime nowGmt,
                     std::int64_t& bodyOffset, std::int64_t& bodyLength);
/// The status line and headers, CR LF after each, and the empty line.
std::string ResponseHead(const THttpRequest& response);

}  // namespace qv
