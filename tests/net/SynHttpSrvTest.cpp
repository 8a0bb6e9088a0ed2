/*
 * Exercises the synchronous HTTP server's helpers and then the server itself over a loopback
 * socket. The unit tests feed literal strings into the header list, the date parser and writer,
 * the request-line splitter, request decoding and PrepareResponse, and compare each result
 * exactly. The socket tests bind to port 0, read the chosen port back with BoundPort, and use a
 * raw client so that header order, framing refusals and connection closes can be checked byte for
 * byte. The last fixture installs a clock that only the test moves, so time-outs follow Advance
 * calls rather than real waiting.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/DateTime.h"
#include "net/SynHttpSrv.h"
#include "tests/support/Gate.h"
#include "tests/support/RawHttpClient.h"
#include "tests/support/ThreadSafeClock.h"
#include "tests/support/WaitUntil.h"

namespace qv {
namespace {

// ---- headers

TEST(HeaderList, NormalisesLinesAndJoinsFoldedOnes) {
    // One raw header line and the normalised text it must become.
    struct TCase {
        const char* in;
        const char* out;
    };
    const TCase cases[] = {
        {"Host: example", "Host: example"},
        {"Host:example", "Host: example"},
        {"Host : example", "Host: example"},
        {"Host:   example  ", "Host: example"},
        {"\t Host: example\r", "Host: example"},
        {"Accept:", "Accept: "},
        {"NoColon", "NoColon"},
    };
    // Each case goes through Add, Put and Insert, so all three entry points must normalise alike:
    // blanks around the colon become exactly one blank after it, outer whitespace and a trailing
    // CR are dropped, and a line without a colon is kept unchanged.
    for (const TCase& c : cases) {
        THeaderList list;
        list.Add(c.in);
        ASSERT_EQ(list.Count(), 1u) << c.in;
        EXPECT_EQ(list[0], c.out) << c.in;
        list.Put(0, c.in);
        EXPECT_EQ(list[0], c.out) << c.in;
        list.Insert(0, c.in);
        EXPECT_EQ(list[0], c.out) << c.in;
    }

    // A line that starts with blanks continues the previous field, which is joined with CRLF and
    // has its leading blanks trimmed; " First:  stray" comes first, so it is normalised as a field
    // of its own.
    THeaderList folded;
    folded.Add(" First:  stray");  // a continuation with nothing before it stands alone
    folded.Add("X-Long: one");
    folded.Add("   two");
    // The empty line adds nothing, so after four Add calls the count is two.
    folded.Add("");
    ASSERT_EQ(folded.Count(), 2u);
    EXPECT_EQ(folded[0], "First: stray");
    EXPECT_EQ(folded[1], "X-Long: one\r\ntwo");
}

// IndexOfName compares without case and returns the first match. "Content" hits the "content: x"
// line rather than a prefix of "Content-Type", and a shortened name matches nothing.
TEST(HeaderList, FindsNamesWithoutCaseAndOnlyWholeNames) {
    THeaderList list;
    list.Add("Content-Type: text/plain");
    list.Add("content: x");
    list.Add("CONTENT-TYPE: second");
    EXPECT_EQ(list.IndexOfName("content-type"), 0);
    EXPECT_EQ(list.IndexOfName("Content"), 1);
    EXPECT_EQ(list.IndexOfName("Content-Typ"), -1);

    // SetHeader rewrites the first line with that name in place, keeping its position at index 0.
    SetHeader(list, "Content-Type", "text/html");
    EXPECT_EQ(list[0], "Content-Type: text/html");
    EXPECT_EQ(GetHeader(list, "CONTENT-type"), "text/html");
    // An empty value removes every line with the name: both Content-Type lines go, which leaves
    // only "content: x" and a count of 1.
    SetHeader(list, "Content-Type", "");
    EXPECT_EQ(list.IndexOfName("Content-Type"), -1);
    ASSERT_EQ(list.Count(), 1u);
    // A name not yet present is appended after the existing lines.
    SetHeader(list, "Server", "me");
    EXPECT_EQ(list[1], "Server: me");
}

// HeaderHasToken searches every line with the name, splits comma lists and compares without case.
// It matches whole tokens only, so "keep" does not match "keep-alive", while "CLOSE=1" still
// counts as the token "close".
TEST(HeaderFunctions, TokensAndParameters) {
    THeaderList list;
    list.Add("Connection: keep-alive, Upgrade");
    list.Add("Connection: CLOSE=1");
    EXPECT_TRUE(HeaderHasToken(list, "connection", "upgrade"));
    EXPECT_TRUE(HeaderHasToken(list, "Connection", "close"));
    EXPECT_FALSE(HeaderHasToken(list, "Connection", "keep"));

    // The filename holds escaped quotes and a semicolon inside the quotes, so the parameter must
    // not end at the inner ';'.
    const std::string disposition = R"(form-data; name="field"; filename="a \"b\"; c.txt")";
    // Parameter names match without case, surrounding quotes are removed and backslash escapes
    // undone; a parameter that is absent reads as an empty string.
    EXPECT_EQ(GetHeaderParam(disposition, "NAME"), "field");
    EXPECT_EQ(GetHeaderParam(disposition, "filename"), R"(a "b"; c.txt)");
    EXPECT_EQ(GetHeaderParam(disposition, "size"), "");

    // SetHeaderParam appends "; name=value", replaces an existing parameter of that name, quotes a
    // value containing a blank, and removes the parameter when the value is empty.
    EXPECT_EQ(SetHeaderParam("multipart/form-data", "boundary", "abc"), "multipart/form-data; boundary=abc");
    EXPECT_EQ(SetHeaderParam("text/plain; charset=latin1", "charset", "a b"), R"(text/plain; charset="a b")");
    EXPECT_EQ(SetHeaderParam("text/plain; charset=x", "charset", ""), "text/plain");
    // The value is quoted because it contains '"' and '='; the inner quote gets a backslash.
    EXPECT_EQ(QuoteHeaderValue(R"(a"b=)"), R"("a\"b=")");
}

// The existing "&amp;" comes out as "&amp;amp;": '&' is encoded, and the entities the encoder
// produces are not encoded a second time.
TEST(HtmlEncode, EncodesTheFiveCharactersAmpersandFirst) {
    EXPECT_EQ(HtmlEncode(R"(<a href="x">'&amp;'</a>)"),
              "&lt;a href=&quot;x&quot;&gt;&#39;&amp;amp;&#39;&lt;/a&gt;");
    EXPECT_EQ(HtmlEncode("plain"), "plain");
}

// ---- dates

TEST(HttpDate, ReadsTheCommonForms) {
    // A date string and the UTC fields it must decode to.
    struct TCase {
        const char* text;
        int y, mo, d, h, mi, s;
    };
    // Numeric zones are subtracted to reach UTC. For example, 10:49 at +0200 gives 08:49, 07:19 at
    // -0130 gives 08:49, and 01:00 at +0200 steps back into the previous day, month and year.
    const TCase cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 1994, 11, 6, 8, 49, 37},     // RFC 1123
        {"Sunday, 06-Nov-94 08:49:37 GMT", 1994, 11, 6, 8, 49, 37},    // RFC 850
        {"Sun Nov  6 08:49:37 1994", 1994, 11, 6, 8, 49, 37},          // asctime
        {"Thu, 01-Jan-30 00:00:00 GMT", 2030, 1, 1, 0, 0, 0},          // two digits below 51: 20xx
        {"Mon, 01-Jan-50 00:00:00 GMT", 2050, 1, 1, 0, 0, 0},
        {"Mon, 01-Jan-51 00:00:00 GMT", 1951, 1, 1, 0, 0, 0},
        {"Sun, 06-NOV-1994 08:49:37 GMT", 1994, 11, 6, 8, 49, 37},     // our cookie form
        {"06 Nov 1994 10:49:37 +0200", 1994, 11, 6, 8, 49, 37},        // zone taken off
        {"06 Nov 1994 07:19:37 -0130", 1994, 11, 6, 8, 49, 37},
        {"01 Jan 2000 01:00:00 +0200", 1999, 12, 31, 23, 0, 0},        // across a day
        {"1994 08:49:37 nov 6", 1994, 11, 6, 8, 49, 37},               // any order
        {"29 Feb 2000 00:00:00 GMT", 2000, 2, 29, 0, 0, 0},
        {"01 Jan 1900 00:00:00", 1900, 1, 1, 0, 0, 0},
        {"31 Dec 2200 23:59:59", 2200, 12, 31, 23, 59, 59},
    };
    for (const TCase& c : cases) {
        TDateTime value = 0;
        // The stored value is decoded back into fields, which are compared as one vector so a
        // failure shows all six together.
        ASSERT_TRUE(TryHttpStrToDate(c.text, value)) << c.text;
        int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
        ASSERT_TRUE(DecodeDateTime(value, y, mo, d, h, mi, s, ms));
        EXPECT_EQ(std::vector<int>({y, mo, d, h, mi, s}), std::vector<int>({c.y, c.mo, c.d, c.h, c.mi, c.s}))
            << c.text;
    }
}

TEST(HttpDate, RefusesDatesThatDoNotExist) {
    // The refused inputs cover days a month lacks (1900 is no leap year), hour 24, minute 60,
    // missing seconds, years outside 1900 to 2200, a missing day or month, a zone past the allowed
    // range, day 0, and a string with too many tokens.
    const char* bad[] = {
        "",
        "Sun, 31 Feb 2020 00:00:00 GMT",
        "29 Feb 1900 00:00:00",
        "06 Nov 1994 24:00:00",
        "06 Nov 1994 08:60:00",
        "06 Nov 1994 08:00",
        "06 Nov 1899 08:00:00",
        "06 Nov 2201 08:00:00",
        "06 1994 08:00:00",
        "Nov 1994 08:00:00",
        "06 Nov 1994 08:00:00 +2500",
        "0 Nov 1994",
        "a b c d e f g h i j k l m n o p q r s t u v w x y z a b c d e 06 Nov 1994",  // 34 tokens
    };
    for (const char* text : bad) {
        TDateTime value = 0;
        EXPECT_FALSE(TryHttpStrToDate(text, value)) << text;
    }
}

// The default is the comma form; passing true gives the dashed form with a four-digit year. The
// values 0 and 1 both produce an empty string.
TEST(HttpDate, WritesBothForms) {
    const TDateTime value = EncodeDateTime(1994, 11, 6, 8, 49, 37, 0);
    EXPECT_EQ(HttpDateToStr(value), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(HttpDateToStr(value, true), "Sun, 06-Nov-1994 08:49:37 GMT");
    EXPECT_EQ(HttpDateToStr(EncodeDateTime(2026, 1, 3, 0, 0, 0, 0)), "Sat, 03 Jan 2026 00:00:00 GMT");
    EXPECT_EQ(HttpDateToStr(1), "");
    EXPECT_EQ(HttpDateToStr(0), "");
}

// ---- request parts

TEST(RequestLine, SplitsMethodUriAndProtocol) {
    struct TCase {
        const char* line;
        const char* method;
        const char* uri;
        const char* protocol;
    };
    // With three or more words, the first is the method, the last is the protocol and everything
    // between is the URI, inner blanks kept and outer ones trimmed. With two words there is no
    // protocol, and with one there is only a method.
    const TCase cases[] = {
        {"GET /a?b=c HTTP/1.1", "GET", "/a?b=c", "HTTP/1.1"},
        {"GET /a b  http/1.0", "GET", "/a b", "http/1.0"},
        {"GET /path", "GET", "/path", ""},
        {"POST /x FOO/2", "POST", "/x", "FOO/2"},
        {"HEAD", "HEAD", "", ""},
    };
    for (const TCase& c : cases) {
        TRequestLine r = SplitRequestLine(c.line);
        EXPECT_EQ(r.Method, c.method) << c.line;
        EXPECT_EQ(r.Uri, c.uri) << c.line;
        EXPECT_EQ(r.Protocol, c.protocol) << c.line;
    }
    // Only the exact strings "HTTP/1.1" and "HTTP/1.0" are versions the server speaks, and the
    // case matters. An empty protocol is reported as Missing rather than Unsupported, and the
    // socket tests show a request without a version getting no answer at all, only a close.
    EXPECT_EQ(DecideHttpVersion("HTTP/1.1"), THttpVersion::Http11);
    EXPECT_EQ(DecideHttpVersion("HTTP/1.0"), THttpVersion::Http10);
    for (const char* other : {"HTTP/2.0", "HTTP/1.2", "HTTP/9.9", "HTTPX", "HTTP/1.10", "http/1.1", "HTTP/0.9"})
        EXPECT_EQ(DecideHttpVersion(other), THttpVersion::Unsupported) << other;
    EXPECT_EQ(DecideHttpVersion(""), THttpVersion::Missing);
}

// Each line is 8192 bytes, so four of them make a 32768-byte block that the blank line completes.
TEST(RequestLine, HeaderBlockStopsAtItsLimit) {
    THeaderList headers;
    THeaderBlockReader reader(headers);
    const std::string line = "X-Fill: " + std::string(8192 - 8, 'a');  // 8192 bytes
    for (int i = 0; i < 4; ++i) ASSERT_EQ(reader.AddLine(line), THeaderBlockReader::TResult::More);
    EXPECT_EQ(reader.AddLine(""), THeaderBlockReader::TResult::Done);
    EXPECT_EQ(headers.Count(), 4u);
    // With the block already full, even a one-byte line more is refused, and the list the reader
    // was filling is emptied.
    EXPECT_EQ(reader.AddLine("A"), THeaderBlockReader::TResult::TooLarge);
    EXPECT_EQ(headers.Count(), 0u);
}

// Query items are split on '&', blanks around an item are trimmed and empty items dropped, while
// an '&' inside quotes stays within its item. Valid escapes such as %41 decode to 'A', '+' is left
// alone, and a broken escape such as %4G% is kept as written.
TEST(Request, DecodesQueryItemsWhole) {
    THttpRequest r;
    r.URI = "/cb?state=x&code=y&a=%41+b& t=1 &&q=\"1&2\"&bad=%4G%";
    // Cookie values are percent-decoded and unquoted, a $Path attribute attaches to the cookie
    // before it, and every Cookie line is read, giving three cookies from two lines.
    r.Headers.Add("Cookie: sid=%41bc; theme=\"dark blue\"; $Path=/p");
    r.Headers.Add("Cookie: other=1");
    r.DecodeUri(true);
    EXPECT_EQ(r.Params, (std::vector<std::string>{"state=x", "code=y", "a=A+b", "t=1", "q=\"1&2\"", "bad=%4G%"}));
    EXPECT_EQ(r.Param("code"), "y");
    ASSERT_EQ(r.Cookies.size(), 3u);
    EXPECT_EQ(r.Cookies[0].Name, "sid");
    EXPECT_EQ(r.Cookies[0].Value, "Abc");
    EXPECT_EQ(r.Cookies[1].Value, "dark blue");
    EXPECT_EQ(r.Cookies[1].Path, "/p");
    EXPECT_EQ(r.Cookies[2].Name, "other");

    // The value alone is kMaxCookieText bytes, so the line is over the limit and yields no cookies
    // at all.
    THttpRequest huge;
    huge.Headers.Add("Cookie: a=" + std::string(kMaxCookieText, 'x'));
    huge.DecodeUri(true);
    EXPECT_TRUE(huge.Cookies.empty());
}

// The urlencoded body is decoded with '+' as a blank. A form field with the same name as a query
// item replaces it in place ("a=q" becomes "a=1 2"), and new fields are appended after the query
// items. The charset parameter does not stop the type from being recognised.
TEST(Request, DecodesUrlEncodedAndMultipartForms) {
    THttpRequest r;
    r.URI = "/post?a=q&z=9";
    r.DecodeUri(false);
    r.Headers.Add("Content-Type: application/x-www-form-urlencoded; charset=utf-8");
    r.Content = "a=1+2&b=%41%26";
    r.DecodeFormFields();
    EXPECT_EQ(r.Params, (std::vector<std::string>{"a=1 2", "z=9", "b=A&"}));
    EXPECT_EQ(r.FormFields, (std::vector<std::string>{"a=1 2", "b=A&"}));

    THttpRequest m;
    // The boundary is quoted and contains a blank. Each part starts at "--" plus the boundary, the
    // preamble is skipped, a text part keeps its inner CRLF but loses the one before the
    // delimiter, and a file part contributes name=filename rather than its body.
    m.Headers.Add("Content-Type: multipart/form-data; boundary=\"--xy z\"");
    m.Content =
        "preamble\r\n"
        "----xy z\r\n"
        "Content-Disposition: form-data; name=\"title\"\r\n"
        "\r\n"
        "line 1\r\nline 2\r\n"
        "----xy z\r\n"
        "Content-Disposition: form-data; name=\"upload\"; filename=\"notes.txt\"\r\n"
        "Content-Type: text/plain\r\n"
        "\r\n"
        "file body\r\n"
        "----xy z--\r\n";
    m.DecodeFormFields();
    EXPECT_EQ(m.FormFields, (std::vector<std::string>{"title=line 1\r\nline 2", "upload=notes.txt"}));

    // Without a closing delimiter the part is not taken, so no fields are produced.
    THttpRequest cut;
    cut.Headers.Add("Content-Type: multipart/form-data; boundary=b");
    cut.Content = "--b\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\nno end";
    cut.DecodeFormFields();
    EXPECT_TRUE(cut.FormFields.empty());
}

TEST(Response, StatusErrorPageAndRedirect) {
    // A fresh request reports 500 under HTTP/1.0 until SetStatus and Protocol change it.
    THttpRequest r;
    EXPECT_EQ(r.StatusLine(), "HTTP/1.0 500 Internal Server Error");
    r.Protocol = "HTTP/1.1";
    r.SetStatus(416);
    EXPECT_EQ(r.StatusLine(), "HTTP/1.1 416 Requested Range Not Satisfiable");
    r.SetStatus(299);  // not in the table: the text stays
    EXPECT_EQ(r.StatusLine(), "HTTP/1.1 299 Requested Range Not Satisfiable");

    // SetError drops any stream body, sets text/html, and writes the code with the HTML-encoded
    // message into both the title and the h1.
    r.ContentStream = std::make_unique<TMemoryStream>();
    r.SetError(404, "<Gone & lost>");
    EXPECT_EQ(r.ContentStream, nullptr);
    EXPECT_EQ(GetHeader(r.Headers, "Content-Type"), "text/html");
    EXPECT_EQ(r.Content,
              "<html><head><title>404 &lt;Gone &amp; lost&gt;</title></head><body><h1>404 &lt;Gone &amp; "
              "lost&gt;</h1></body></html>");

    THttpRequest redirect;
    redirect.Redirect("https://example.org/x");
    EXPECT_EQ(redirect.StatusCode, 302);
    EXPECT_EQ(redirect.StatusText, "Found");
    EXPECT_EQ(GetHeader(redirect.Headers, "Location"), "https://example.org/x");
}

// Name and value are percent-encoded (blank to %20, ';' to %3B, '=' to %3D), a domain with a port
// is split into Domain and Port, and Expires is now plus MaxAge (12:00 plus 3600 s gives 13:00) in
// the dashed form. The two flags come last, in lower case.
TEST(Response, SetCookieLines) {
    const TDateTime now = EncodeDateTime(2026, 1, 3, 12, 0, 0, 0);
    THttpCookie c;
    c.Name = "session id";
    c.Value = "a;b=c";
    c.Domain = "localhost:8080";
    c.Path = "/cb";
    c.MaxAge = 3600;
    c.Secure = true;
    c.HttpOnly = true;
    EXPECT_EQ(FormatSetCookie(c, now),
              "session%20id=a%3Bb%3Dc; Path=/cb; Domain=localhost; Port=8080; "
              "Expires=Sat, 03-Jan-2026 13:00:00 GMT; Max-Age=3600; secure; httponly");
    // An empty value is written as a pair of quotes, and an Expires text is copied verbatim. Once
    // the value reaches kMaxCookieText bytes the whole line is empty.
    THttpCookie empty;
    empty.Name = "e";
    empty.Expires = "never";
    EXPECT_EQ(FormatSetCookie(empty, now), "e=\"\"; Expires=never");
    empty.Value = std::string(kMaxCookieText, 'v');
    EXPECT_EQ(FormatSetCookie(empty, now), "");

    // PrepareResponse replaces the Set-Cookie line already present with lines built from Cookies.
    // A cookie without a path gets the directory of the request path ("/app/page" gives "/app")
    // and a domain taken from Host. It also adds Date from now.
    THttpRequest request;
    request.URI = "/app/page?x=1";
    request.Headers.Add("Host: example.org");
    THttpRequest response;
    response.SetStatus(200);
    response.Headers.Add("Set-Cookie: stale=1");
    response.Cookies.push_back(THttpCookie{"k", "v", "", "", "", "", "", -1, "", false, false});
    // Out parameters: the offset and length within Content of the bytes to send.
    std::int64_t offset = 0, length = 0;
    PrepareResponse(request, response, now, offset, length);
    EXPECT_EQ(GetHeader(response.Headers, "Set-Cookie"), "k=v; Path=/app; Domain=example.org");
    EXPECT_EQ(GetHeader(response.Headers, "Date"), "Sat, 03 Jan 2026 12:00:00 GMT");
}

// The conditional and range rules on a 10-byte body last modified at a fixed date.
TEST(Response, ConditionalAndRangeAnswers) {
    // A fixed Last-Modified value and one a day before it, used both in conditional headers and in
    // If-Range.
    const std::string lastModified = "Sat, 03 Jan 2026 12:00:00 GMT";
    const std::string earlier = "Fri, 02 Jan 2026 12:00:00 GMT";
    struct TCase {
        std::vector<std::string> request;
        const char* method;
        int status;
        const char* contentRange;
        const char* body;  // nullptr: no body and no Content-Length
    };
    const TCase cases[] = {
        {{}, "GET", 200, "", "0123456789"},
        {{}, "HEAD", 200, "", ""},
        {{"If-Modified-Since: " + lastModified}, "GET", 304, "", nullptr},
        {{"If-Modified-Since: " + earlier}, "GET", 200, "", "0123456789"},
        {{"If-Modified-Since: garbage"}, "GET", 200, "", "0123456789"},
        {{"If-Unmodified-Since: " + earlier}, "GET", 412, "", nullptr},
        {{"If-Unmodified-Since: " + lastModified}, "GET", 200, "", "0123456789"},
        {{"Range: bytes=2-4"}, "GET", 206, "bytes 2-4/10", "234"},
        {{"Range: bytes=7-"}, "GET", 206, "bytes 7-9/10", "789"},
        {{"Range: bytes=-3"}, "GET", 206, "bytes 7-9/10", "789"},
        {{"Range: bytes=8-20"}, "GET", 206, "bytes 8-9/10", "89"},
        {{"Range: bytes=10-12"}, "GET", 416, "bytes */10", nullptr},
        {{"Range: bytes=4-2"}, "GET", 200, "", "0123456789"},
        {{"Range: bytes=0-1,4-5"}, "GET", 200, "", "0123456789"},
        {{"Range: bytes=2-4", "If-Range: \"v1\""}, "GET", 206, "bytes 2-4/10", "234"},
        {{"Range: bytes=2-4", "If-Range: \"v0\""}, "GET", 200, "", "0123456789"},
        {{"Range: bytes=2-4", "If-Range: " + lastModified}, "GET", 206, "bytes 2-4/10", "234"},
        {{"Range: bytes=2-4", "If-Range: " + earlier}, "GET", 200, "", "0123456789"},
        {{"If-Match: \"v0\", \"v1\""}, "GET", 200, "", "0123456789"},
        {{"If-Match: \"v0\""}, "GET", 412, "", nullptr},
        {{"If-None-Match: \"v1\""}, "GET", 412, "", nullptr},
        {{"If-None-Match: *"}, "GET", 412, "", nullptr},
        {{"If-None-Match: \"v0\""}, "GET", 200, "", "0123456789"},
    };
    // Every case starts from a fresh 10-byte response with Last-Modified and Etag "v1", so cases
    // cannot affect each other.
    for (const TCase& c : cases) {
        THttpRequest request;
        request.Method = c.method;
        for (const std::string& h : c.request) request.Headers.Add(h);
        THttpRequest response;
        response.Protocol = "HTTP/1.1";
        response.SetStatus(200);
        response.Headers.Add("Content-Type: text/plain");
        response.Headers.Add("Last-Modified: " + lastModified);
        response.Headers.Add("Etag: \"v1\"");
        response.Content = "0123456789";
        std::int64_t offset = 0, length = 0;
        // The return value says whether a body goes out at all; offset and length then pick its
        // bytes from Content.
        bool body = PrepareResponse(request, response, 46000, offset, length);
        std::string label = c.request.empty() ? std::string(c.method) : c.request.front();
        EXPECT_EQ(response.StatusCode, c.status) << label;
        EXPECT_EQ(GetHeader(response.Headers, "Content-Range"), c.contentRange) << label;
        // An answer without a body must also lose Content-Length and Content-Type.
        if (c.body == nullptr) {
            EXPECT_FALSE(body) << label;
            EXPECT_EQ(response.Headers.IndexOfName("Content-Length"), -1) << label;
            EXPECT_EQ(response.Headers.IndexOfName("Content-Type"), -1) << label;
        } else {
            std::string sent = body ? response.Content.substr(static_cast<std::size_t>(offset),
                                                              static_cast<std::size_t>(length))
                                    : std::string();
            EXPECT_EQ(sent, c.body) << label;
            // For HEAD no bytes are sent, yet Content-Length still gives the full 10.
            std::string expectedLength = std::string(c.method) == "HEAD" ? "10" : std::to_string(sent.size());
            EXPECT_EQ(GetHeader(response.Headers, "Content-Length"), expectedLength) << label;
        }
    }
}

// Without a modification date of its own an answer cannot be "not modified since" any date.
TEST(Response, IfModifiedSinceNeedsALastModifiedDate) {
    // The response has no Last-Modified header, so If-Modified-Since has nothing to compare with
    // and the 5-byte body is sent with 200.
    THttpRequest request;
    request.Method = "GET";
    request.Headers.Add("If-Modified-Since: Sat, 03 Jan 2026 12:00:00 GMT");
    THttpRequest response;
    response.SetStatus(200);
    response.Content = "fresh";
    std::int64_t offset = 0, length = 0;
    EXPECT_TRUE(PrepareResponse(request, response, 46000, offset, length));
    EXPECT_EQ(response.StatusCode, 200);
    EXPECT_EQ(length, 5);
}

// SetHeaderByIndex(12) sets the boundary parameter of Content-Type, creating "multipart/mixed" as
// the type when there is none. Index 1 reads or sets the type part alone, index 0 reads the whole
// value, and indexes 2 and 3 set the disposition type and its filename parameter.
TEST(Response, IndexedHeaders) {
    THttpRequest r;
    r.SetHeaderByIndex(12, "b 1");
    EXPECT_EQ(GetHeader(r.Headers, "Content-Type"), "multipart/mixed; boundary=\"b 1\"");
    EXPECT_EQ(r.HeaderByIndex(12), "b 1");
    EXPECT_EQ(r.HeaderByIndex(1), "multipart/mixed");
    r.SetHeaderByIndex(1, "multipart/form-data");
    EXPECT_EQ(r.HeaderByIndex(0), "multipart/form-data; boundary=\"b 1\"");
    r.SetHeaderByIndex(2, "attachment");
    r.SetHeaderByIndex(3, "my file.txt");
    EXPECT_EQ(GetHeader(r.Headers, "Content-Disposition"), "attachment; filename=\"my file.txt\"");
    EXPECT_EQ(r.HeaderByIndex(3), "my file.txt");
    r.SetHeaderByIndex(8, "agent");
    EXPECT_EQ(r.HeaderByIndex(8), "agent");

    // DateByIndex(3) reads the Expires line as a date; DateByIndex(0) gives 0 here because no
    // header for that index is present.
    r.Headers.Add("Expires: Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(r.DateByIndex(3), EncodeDateTime(1994, 11, 6, 8, 49, 37, 0));
    EXPECT_EQ(r.DateByIndex(0), 0);
}

// ---- the server on a socket

using test::HeaderValue;
using test::TRawClient;

// Binds to the loopback address on port "0", so the system picks a free port, which Start reads
// back from BoundPort. TearDown turns the server off before the fixture's members go away, because
// the handler set by ServePage writes to them.
class SynHttpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_server.SetLocalAddress("127.0.0.1");
        m_server.SetPort("0");
    }
    void TearDown() override { m_server.SetActive(false); }

    int Start() {
        m_server.SetActive(true);
        return m_server.BoundPort();
    }

    /// Answers 200 with a small HTML page and records what it was asked.
    void ServePage(const std::string& body) {
        // The handler runs on server threads, so what it saw is copied under m_seenLock, and the
        // tests read it under the same lock.
        m_server.OnHttpGet = [this, body](TSynHttpServer&, std::unique_ptr<THttpRequest>& request,
                                          std::unique_ptr<THttpRequest>& response) {
            {
                std::lock_guard<std::mutex> lock(m_seenLock);
                m_seenParams = request->Params;
                m_seenFields = request->FormFields;
                m_seenContent = request->Content;
            }
            response->SetStatus(200);
            SetHeader(response->Headers, "Content-Type", "text/html");
            response->Content = body;
        };
    }

    // Declared before the fields the handler writes, so it is destroyed after them; TearDown has
    // already stopped it by then.
    TSynHttpServer m_server;
    std::mutex m_seenLock;
    std::vector<std::string> m_seenParams;
    std::vector<std::string> m_seenFields;
    std::string m_seenContent;
};

// Everything but the Date value must match byte for byte.
std::string MaskDate(std::string answer) {
    // The 8 added to the index skips "\r\nDate: ", and the value up to the next CRLF becomes "*".
    // For example, "\r\nDate: <value>\r\n" becomes "\r\nDate: *\r\n"; an answer without a Date
    // line is returned unchanged.
    std::size_t at = answer.find("\r\nDate: ");
    if (at == std::string::npos) return answer;
    at += 8;
    answer.replace(at, answer.find("\r\n", at) - at, "*");
    return answer;
}

TEST_F(SynHttpServerTest, AnswersInTheDocumentedHeaderOrder) {
    ServePage("<p>hello</p>");
    TRawClient client(Start());
    client.Send("GET /?state=x&code=y HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string answer = client.ReadAnswer();
    // Server and Connection come before the handler's Content-Type, and Date and Content-Length
    // are added after it.
    EXPECT_EQ(MaskDate(answer),
              "HTTP/1.1 200 OK\r\n"
              "Server: SynHttpSrv/1.0\r\n"
              "Connection: keep-alive\r\n"
              "Content-Type: text/html\r\n"
              "Date: *\r\n"
              "Content-Length: 12\r\n"
              "\r\n"
              "<p>hello</p>");
    // The Date value must end in " GMT" and read back to the same text through the parser and then
    // the writer.
    std::string date = HeaderValue(answer, "Date");
    ASSERT_GT(date.size(), 4u);
    EXPECT_EQ(date.substr(date.size() - 4), " GMT");
    TDateTime value = 0;
    EXPECT_TRUE(TryHttpStrToDate(date, value));
    EXPECT_EQ(HttpDateToStr(value), date);
    {
        std::lock_guard<std::mutex> lock(m_seenLock);
        EXPECT_EQ(m_seenParams, (std::vector<std::string>{"state=x", "code=y"}));
    }

    // The connection stays open for the next request.
    client.Send("GET /?q=%41+b HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // The same connection answers again, and "%41+b" decodes to "A+b" because a '+' in the query
    // stays a '+'.
    EXPECT_EQ(client.ReadAnswer().substr(0, 17), "HTTP/1.1 200 OK\r\n");
    std::lock_guard<std::mutex> lock(m_seenLock);
    EXPECT_EQ(m_seenParams, (std::vector<std::string>{"q=A+b"}));
}

// One fresh connection per case, each expected to end with the server closing it. The refusals
// made before a version is settled answer as HTTP/1.0, while the oversized body is refused as
// HTTP/1.1. A missing version gets no answer at all, and an Expect value other than 100-continue
// gets a bare 417.
TEST_F(SynHttpServerTest, RefusedRequestsAndTheirAnswers) {
    ServePage("x");
    struct TCase {
        std::string request;
        std::string expectedStart;  // "" for no answer at all
        std::string expectedBodyPart;
    };
    // 8 + 20000 + 2 + 8 + 13000 = 33018 bytes of fields, more than the 32768-byte block that
    // HeaderBlockStopsAtItsLimit fills.
    const std::string bigHeaders = "X-Fill: " + std::string(20000, 'a') + "\r\nX-More: " + std::string(13000, 'b');
    const TCase cases[] = {
        {"get / HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.0 405 Method Not Allowed\r\nServer: SynHttpSrv/1.0\r\n",
         "<title>405 Method Not Allowed</title>"},
        {"PUT / HTTP/1.1\r\n\r\n", "HTTP/1.0 405 Method Not Allowed\r\n", "<h1>405 Method Not Allowed</h1>"},
        {"GET / HTTP/1.1\r\n" + bigHeaders + "\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n",
         "<title>400 Bad Request</title>"},
        {"GET /path\r\nHost: h\r\n\r\n", "", ""},
        {"GET / HTTP/0.9\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n", "<title>400 Bad Request</title>"},
        {"POST / HTTP/1.1\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'z'), "HTTP/1.1 400 Bad Request\r\n",
         "<title>400 Bad Request</title>"},
        {"GET / HTTP/1.1\r\nExpect: something\r\n\r\n", "HTTP/1.1 417 Expectation Failed\r\n\r\n", ""},
        {"GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 OK\r\nServer: SynHttpSrv/1.0\r\nConnection: close\r\n",
         "\r\n\r\nx"},
        {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\nServer: SynHttpSrv/1.0\r\nConnection: close\r\n", "\r\n\r\nx"},
        {"GET / HTTP/1.1\r\nUser-Agent: Mozilla/5.0 (Linux; U; Android 2.3.5)\r\n\r\n",
         "HTTP/1.1 200 OK\r\nServer: SynHttpSrv/1.0\r\nConnection: close\r\n", ""},
    };
    int port = Start();
    for (const TCase& c : cases) {
        TRawClient client(port);
        client.Send(c.request);
        bool closed = false;
        std::string answer = client.ReadToClose(closed);
        std::string label = c.request.substr(0, 40);
        EXPECT_TRUE(closed) << label;
        if (c.expectedStart.empty()) {
            EXPECT_EQ(answer, "") << label;
            continue;
        }
        EXPECT_EQ(answer.substr(0, c.expectedStart.size()), c.expectedStart) << label;
        EXPECT_NE(answer.find(c.expectedBodyPart), std::string::npos) << label << "\n" << answer;
    }
}

// A request whose end is ambiguous, or whose version is not one we speak, is refused as a whole:
// the bytes after it are never served as a request of their own.
TEST_F(SynHttpServerTest, AmbiguousFramingAndUnknownVersionsAreRefused) {
    // Counts handler calls across server threads; every refused case must leave it at 0.
    std::atomic<int> served{0};
    m_server.OnHttpGet = [&served](TSynHttpServer&, std::unique_ptr<THttpRequest>&,
                                   std::unique_ptr<THttpRequest>& response) {
        ++served;
        response->SetStatus(200);
    };
    // Appended after every head: if the server framed the head differently, these bytes would be
    // served as a second request and raise the count.
    const std::string next = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
    struct TCase {
        std::string head;
        std::string status;
    };
    // The heads pair Content-Length with Transfer-Encoding in either order, repeat Content-Length
    // (even with an equal value), give it as a list, with a sign, in hex, empty or too large, and
    // use versions outside the two it speaks. A chunked body alone is answered 501, not 400.
    const TCase cases[] = {
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "400 Bad Request"},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n0\r\n\r\n", "400 Bad Request"},
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 2\r\n\r\nab", "400 Bad Request"},
        {"POST / HTTP/1.1\r\nContent-Length: 2\r\ncontent-length: 2\r\n\r\nab", "400 Bad Request"},
        {"POST / HTTP/1.1\r\nContent-Length: 2, 2\r\n\r\nab", "400 Bad Request"},
        {"POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", "400 Bad Request"},
        {"POST / HTTP/1.1\r\nContent-Length: 4294967296\r\n\r\n", "400 Bad Request"},
        {"POST / HTTP/1.1\r\nContent-Length: +2\r\n\r\nab", "400 Bad Request"},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", "400 Bad Request"},
        {"POST / HTTP/1.1\r\nContent-Length: 0x2\r\n\r\nab", "400 Bad Request"},
        {"POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", "400 Bad Request"},
        {"GET / HTTPX\r\nHost: h\r\n\r\n", "400 Bad Request"},
        {"GET / HTTP/9.9\r\nHost: h\r\n\r\n", "400 Bad Request"},
        {"GET / HTTP/1.2\r\nHost: h\r\n\r\n", "400 Bad Request"},
        {"GET / http/1.1\r\nHost: h\r\n\r\n", "400 Bad Request"},
        // A blank between a field name and its colon (RFC 9112 5.1): another reader could take
        // the line for another field, or none, and frame the body otherwise.
        {"POST / HTTP/1.1\r\nContent-Length : 5\r\n\r\nhello", "400 Bad Request"},
        {"GET / HTTP/1.1\r\nHost\t: h\r\n\r\n", "400 Bad Request"},
        // A body we cannot delimit without decoding chunks is not guessed at either.
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "501 Not Implemented"},
    };
    const int port = Start();
    for (const TCase& c : cases) {
        // The label is the head up to its blank line, so the appended request does not clutter
        // failure messages.
        const std::string label = c.head.substr(0, c.head.find("\r\n\r\n"));
        TRawClient client(port);
        client.Send(c.head + next);
        bool closed = false;
        const std::string answer = client.ReadToClose(closed);
        EXPECT_TRUE(closed) << label;
        const std::string firstLine = answer.substr(0, answer.find("\r\n"));
        // The status text starts 9 bytes in, after "HTTP/1.x "; the min guards a first line
        // shorter than that.
        EXPECT_EQ(firstLine.substr(std::min<std::size_t>(9, firstLine.size())), c.status) << label;
        // The first and last blank-line positions agree only when at most one header block came
        // back.
        EXPECT_EQ(answer.find("\r\n\r\n"), answer.rfind("\r\n\r\n")) << "one answer only: " << label;
    }
    EXPECT_EQ(served.load(), 0);

    // The strict reading still serves what is well framed.
    TRawClient client(port);
    // A 2-byte body followed by a pipelined HTTP/1.0 request: both are served in turn and the
    // count reaches 2.
    client.Send("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nabGET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(client.ReadAnswer().substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(client.ReadAnswer().substr(0, 17), "HTTP/1.0 200 OK\r\n");
    EXPECT_EQ(served.load(), 2);
}

// A field name is a token (RFC 9110 5.1). A name with any other byte, or none, is refused before
// the body: read as the name without that byte it would frame the body differently from another
// reader of the same bytes.
TEST_F(SynHttpServerTest, FieldNamesOtherThanTokensAreRefused) {
    std::atomic<int> served{0};
    m_server.OnHttpGet = [&served](TSynHttpServer&, std::unique_ptr<THttpRequest>&,
                                   std::unique_ptr<THttpRequest>& response) {
        ++served;
        response->SetStatus(200);
    };
    // Names containing control bytes, DEL, bytes above 0x7F, a blank or parentheses, a name that
    // starts with a vertical tab, an empty name, a line that starts with a colon, and a line with
    // no colon at all.
    const std::string fields[] = {
        "Content-Length\v: 5",
        "Content-Length\f: 5",
        std::string("Content-Length\x01: 5"),
        "Content-Length\x1f: 5",
        "Content-Length\x7f: 5",
        "Content-L\xC3\xA9ngth: 5",
        "Content Length: 5",
        "Content-Length(x): 5",
        "\vContent-Length: 5",
        ": 5",
        ":Content-Length: 5",
        "Content-Length 5",
    };
    const std::string next = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
    const int port = Start();
    for (const std::string& field : fields) {
        SCOPED_TRACE(::testing::PrintToString(field));
        TRawClient client(port);
        client.Send("POST / HTTP/1.1\r\nHost: h\r\n" + field + "\r\n\r\nhello" + next);
        bool closed = false;
        const std::string answer = client.ReadToClose(closed);
        EXPECT_TRUE(closed);
        // The request line says HTTP/1.1, but these refusals are answered as HTTP/1.0.
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.0 400 Bad Request");
        EXPECT_EQ(answer.find("\r\n\r\n"), answer.rfind("\r\n\r\n")) << "one answer only";
    }
    // A blank before the first field is no fold of anything (RFC 9112 2.2).
    {
        TRawClient client(port);
        // The header list on its own keeps such a leading continuation as a field, as the first
        // HeaderList test shows; the server refuses it instead.
        client.Send("POST / HTTP/1.1\r\n Content-Length: 5\r\nHost: h\r\n\r\nhello" + next);
        bool closed = false;
        const std::string answer = client.ReadToClose(closed);
        EXPECT_TRUE(closed);
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.0 400 Bad Request");
    }
    EXPECT_EQ(served.load(), 0);

    // Every token character is still a name, and a folded value still continues its field.
    TRawClient client(port);
    // The name is built from every token punctuation character plus digits and letters, and X-Long
    // is folded onto a second line; the request is served.
    client.Send("GET / HTTP/1.1\r\nHost: h\r\nx!#$%&'*+-.^_`|~09AZaz: 1\r\nX-Long: one\r\n two\r\n\r\n");
    EXPECT_EQ(client.ReadAnswer().substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(served.load(), 1);
}

// Without an OnHttpGet handler both pipelined requests get 404. The HEAD answer carries
// Content-Length 0 and no body.
TEST_F(SynHttpServerTest, WithoutHandlerAnswersNotFound) {
    TRawClient client(Start());
    client.Send("HEAD /missing HTTP/1.1\r\n\r\nGET /missing HTTP/1.1\r\n\r\n");
    std::string head = client.ReadAnswer();
    EXPECT_EQ(MaskDate(head),
              "HTTP/1.1 404 Not Found\r\nServer: SynHttpSrv/1.0\r\nConnection: keep-alive\r\nDate: *\r\n"
              "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(client.ReadAnswer().substr(0, 24), "HTTP/1.1 404 Not Found\r\n");
}

TEST_F(SynHttpServerTest, ReadsBodiesAndContinuesExpectedOnes) {
    ServePage("ok");
    TRawClient client(Start());
    // With Expect: 100-continue the interim 100 answer arrives before any body byte is sent.
    client.Send(
        "POST /form?a=q&z=9 HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Expect: 100-continue\r\nContent-Length: 13\r\n\r\n");
    EXPECT_EQ(client.ReadAnswer(), "HTTP/1.1 100 Continue\r\n\r\n");
    // The 13-byte body is sent in two pieces split inside an escape. The server must join them,
    // and the broken "%3" stays as written while "%41" decodes to 'A'.
    client.Send("a=1+2&b=%41%");
    client.Send("3");
    std::string answer = client.ReadAnswer();
    EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(answer.substr(answer.size() - 2), "ok");
    std::lock_guard<std::mutex> lock(m_seenLock);
    EXPECT_EQ(m_seenContent, "a=1+2&b=%41%3");
    EXPECT_EQ(m_seenFields, (std::vector<std::string>{"a=1 2", "b=A%3"}));
    EXPECT_EQ(m_seenParams, (std::vector<std::string>{"a=1 2", "z=9", "b=A%3"}));
}

TEST_F(SynHttpServerTest, SendsStreamBodiesAndRanges) {
    // Each call builds a new 40000-byte stream of 'a' to 'z' repeating, positioned at 0.
    m_server.OnHttpGet = [](TSynHttpServer&, std::unique_ptr<THttpRequest>&, std::unique_ptr<THttpRequest>& response) {
        response->SetStatus(200);
        auto stream = std::make_unique<TMemoryStream>();
        std::string data(40000, '\0');
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
        stream->WriteBuffer(data.data(), data.size());
        stream->SetPosition(0);
        response->ContentStream = std::move(stream);
    };
    TRawClient client(Start());
    // Two pipelined requests: the first asks for 5 bytes from offset 20000, and the second asks
    // for everything.
    client.Send("GET / HTTP/1.1\r\nRange: bytes=20000-20004\r\n\r\nGET / HTTP/1.1\r\n\r\n");
    std::string partial = client.ReadAnswer();
    EXPECT_EQ(partial.substr(0, 30), "HTTP/1.1 206 Partial Content\r\n");
    EXPECT_NE(partial.find("\r\nContent-Range: bytes 20000-20004/40000\r\n"), std::string::npos);
    EXPECT_NE(partial.find("\r\nContent-Length: 5\r\n"), std::string::npos);
    // The last 9 bytes are the blank line and the 5 body bytes.
    EXPECT_EQ(partial.substr(partial.size() - 9), "\r\n\r\nghijk");  // 20000 % 26 == 6
    std::string whole = client.ReadAnswer();
    // The whole answer reports all 40000 bytes, and its body starts at 'a'.
    EXPECT_NE(whole.find("\r\nContent-Length: 40000\r\n\r\nabc"), std::string::npos);
    EXPECT_EQ(whole.substr(whole.size() - 3), "jkl");  // 39999 % 26 == 11
}

TEST_F(SynHttpServerTest, HandlerMayDropTheAnswer) {
    // Resetting the response pointer means nothing is written, not even for the request that asked
    // to close.
    m_server.OnHttpGet = [](TSynHttpServer&, std::unique_ptr<THttpRequest>&, std::unique_ptr<THttpRequest>& response) {
        response.reset();
    };
    TRawClient client(Start());
    client.Send("GET / HTTP/1.1\r\nConnection: close\r\n\r\nGET / HTTP/1.1\r\n\r\n");
    // The short wait returns empty; the second pipelined request produces nothing either.
    std::string answer = client.ReadAnswer(300);
    EXPECT_EQ(answer, "");
}

// ---- time-outs, on a clock that only the test moves

using namespace std::chrono_literals;
using test::Gate;
using test::WaitUntil;

class SynHttpServerClockTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_server.SetLocalAddress("127.0.0.1");
        m_server.SetPort("0");
    }
    int Start() {
        m_server.SetActive(true);
        return m_server.BoundPort();
    }

    // The clock outlives the server, whose threads read it until they end.
    test::ScopedThreadSafeClock m_clock;
    // Declared after m_clock, so it is destroyed first, as members go in reverse order.
    TSynHttpServer m_server;
};

// One deadline covers a request's line, headers and body: a body that comes a byte at a time,
// each byte well within any single read's time-out, is cut when the request's time is up.
TEST_F(SynHttpServerClockTest, ABodyTrickledAByteAtATimeIsCutAtTheRequestDeadline) {
    // Counts handler calls from server threads; the trickled request must never reach the handler.
    std::atomic<int> served{0};
    m_server.OnHttpGet = [&served](TSynHttpServer&, std::unique_ptr<THttpRequest>&,
                                   std::unique_ptr<THttpRequest>& response) {
        ++served;
        response->SetStatus(200);
    };
    // Each loop sends one byte, sleeps 10 ms of real time so the server sees it, then moves the
    // clock 250. After 11 steps the clock stands at 2750, short of 3000, so nothing may have been
    // answered; by step 14 it is at 3500, past the deadline.
    m_server.RequestTimeout = 3000;
    TRawClient client(Start());
    client.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 65536\r\n\r\n");
    for (int quarter = 1; quarter <= 14; ++quarter) {
        client.Send("x");
        std::this_thread::sleep_for(10ms);
        m_clock.clock.Advance(250);
        if (quarter == 11) {
            EXPECT_EQ(client.ReadAnswer(100), "") << "cut before its time";
        }
    }
    bool closed = false;
    // Only 14 of the 65536 declared bytes were sent, so the answer can only be the 400 for the
    // expired request.
    const std::string answer = client.ReadToClose(closed, 3000);
    EXPECT_TRUE(closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
    EXPECT_EQ(served.load(), 0);
}

// A connection whose whole request waits for a worker is not idle: however long every worker
// stays busy, it is served once one is free, its body read though the request's own time has run.
TEST_F(SynHttpServerClockTest, ARequestWaitingForAWorkerIsAnsweredNotClosedAsIdle) {
    // The gate holds the single worker inside the holder's handler until the test opens it.
    // Meanwhile the second connection's whole request sits waiting.
    Gate gate;
    m_server.OnHttpGet = [&gate](TSynHttpServer&, std::unique_ptr<THttpRequest>& request,
                                 std::unique_ptr<THttpRequest>& response) {
        if (request->URI == "/hold") gate.Pass();
        response->SetStatus(200);
        response->Content = "got " + request->Content;
    };
    // One worker beside the listener.
    m_server.SetSpareThreads(1);
    m_server.SetMaxThreads(2);
    m_server.RequestTimeout = 3000;
    const int port = Start();
    TRawClient holder(port);
    holder.Send("GET /hold HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(gate.Reached());
    TRawClient waiting(port);
    waiting.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc");
    // Both connections must be accepted before the clock moves, or the waiting request would not
    // be in the state under test.
    ASSERT_TRUE(WaitUntil([&] { return m_server.ConnectionCount() == 2; }));

    // Past the keep-alive time, the first line's time and the request's own deadline.
    m_clock.clock.Advance(6000);
    // Real time for the server threads to act on the moved clock before the gate opens, so a wrong
    // close as idle would have happened by now.
    std::this_thread::sleep_for(300ms);
    gate.Open();
    EXPECT_EQ(holder.ReadAnswer().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
    const std::string answer = waiting.ReadAnswer();
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    // The body must end in "got abc": the 3 body bytes were read and handed to the handler. The
    // min guards an answer shorter than 7 bytes.
    EXPECT_EQ(answer.substr(answer.size() - std::min<std::size_t>(answer.size(), 7)), "got abc");
}

}  // namespace
}  // namespace qv
