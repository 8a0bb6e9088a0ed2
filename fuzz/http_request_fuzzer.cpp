// The request side of the HTTP server from arbitrary bytes: the request line, the header block
// (folding, the size limit, names that must be tokens), the query, cookies, urlencoded and
// multipart forms, and the answer shaped for it (conditional and range rules, dates). The input is
// the client's byte stream; a header of the request also serves as the answer's Last-Modified, so
// dates and ranges meet.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/HttpMessage.h"

namespace {

using namespace qv;

// Prints why an expectation broke and aborts, which the fuzzing engine records as a crash, keeping
// the input that caused it.
[[noreturn]] void Fail(const char* why) {
    std::fprintf(stderr, "http_request_fuzzer: %s\n", why);
    std::abort();
}

void Check(bool condition, const char* why) {
    if (!condition) Fail(why);
}

// Lines end at CR LF as the connection's line reader ends them.
bool NextLine(std::string_view text, std::size_t& at, std::string_view& line) {
    // Returns false once at has passed the end. A last line without CR LF runs to the end of text,
    // and at then lands two past the size, so the next call stops. Example: "GET /
    // HTTP/1.1\r\nHost: a" gives "GET / HTTP/1.1" with at = 16, then "Host: a" with at = 25
    // against a size of 23. An empty line ("\r\n") comes back as an empty view.
    if (at >= text.size()) return false;
    std::size_t end = text.find("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    line = text.substr(at, end - at);
    at = end + 2;
    return true;
}

// Only text that parses as a date is checked. The written form, and the cookie form (second
// argument true), must each read back within one second, since 1/86400 is one second of a
// TDateTime day.
void CheckDate(const std::string& text) {
    TDateTime value = 0;
    if (!TryHttpStrToDate(text, value)) return;
    std::string written = HttpDateToStr(value);
    if (written.empty()) return;
    TDateTime again = 0;
    Check(TryHttpStrToDate(written, again), "a written date does not read back");
    Check(std::fabs(again - value) < 1.0 / 86400.0, "a written date reads back as another");
    TDateTime cookie = 0;
    Check(TryHttpStrToDate(HttpDateToStr(value, true), cookie) && std::fabs(cookie - value) < 1.0 / 86400.0,
          "a cookie date reads back as another");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::size_t at = 0;
    std::string_view line;
    // Empty input has no request line, so nothing runs.
    if (!NextLine(text, at, line)) return 0;

    THttpRequest request;
    TRequestLine parts = SplitRequestLine(line);
    request.Method = parts.Method;
    request.URI = parts.Uri;
    request.Protocol = parts.Protocol;
    Check(request.Method.find(' ') == std::string::npos, "a blank in the method");
    THttpVersion version = DecideHttpVersion(request.Protocol);

    THeaderBlockReader reader(request.Headers);
    bool complete = false;
    std::size_t bytes = 0;
    while (NextLine(text, at, line)) {
        // Counts only the line contents, not their CR LF, so a TooLarge refusal must come only
        // after the total has passed the limit.
        bytes += line.size();
        THeaderBlockReader::TResult r = reader.AddLine(line);
        if (r == THeaderBlockReader::TResult::Done) {
            complete = true;
            break;
        }
        if (r == THeaderBlockReader::TResult::TooLarge) {
            Check(bytes > kMaxRequestHeaderBytes, "refused below the limit");
            // A refused block must leave the header list empty, whatever lines were added before
            // the refusal.
            Check(request.Headers.Count() == 0, "a refused block left headers");
            return 0;
        }
        if (r == THeaderBlockReader::TResult::BadLine) {
            Check(request.Headers.Count() == 0, "a refused block left headers");
            return 0;
        }
    }
    // Runs whether the block ended or the input ran out, so half-read blocks are checked too.
    for (const std::string& h : request.Headers.Lines()) {
        Check(!h.empty(), "an empty header line");
        // Every stored field is named by a token: nothing was trimmed into a name.
        const std::size_t colon = h.find(':');
        Check(colon != std::string::npos && colon > 0, "a stored line without a name");
        for (std::size_t i = 0; i < colon; ++i) {
            const auto u = static_cast<unsigned char>(h[i]);
            Check(u > 0x20 && u < 0x7F && std::string_view("\"(),/;<=>?@[\\]{}").find(h[i]) == std::string_view::npos,
                  "a stored name that is no token");
        }
        // The normalisation check applies only to stored lines without a CR.
        if (h.find('\r') == std::string::npos)
            Check(THeaderList::Normalise(h) == h, "a stored line is not normalised");
    }
    // Without the empty line that ends the header block, the request is incomplete and the later
    // stages are not tried.
    if (!complete) return 0;

    request.DecodeUri(true);
    // The same fixed time value is given to PrepareResponse below, so each run depends only on the
    // input.
    for (const THttpCookie& c : request.Cookies) (void)FormatSetCookie(c, 46000.5);
    // Whatever follows the header block is the body, so form decoding works on the input's own
    // bytes.
    if (at < text.size()) request.Content = std::string(text.substr(at));
    request.DecodeFormFields();
    // Each decoded form field's name, the text before its first '=' (or the whole field when it
    // has none), must also name one of the request's params.
    for (const std::string& field : request.FormFields) {
        std::string_view name = std::string_view(field).substr(0, field.find('='));
        bool found = false;
        for (const std::string& p : request.Params)
            if (std::string_view(p).substr(0, p.find('=')) == name) found = true;
        Check(found, "a form field missing from the params");
    }

    for (const char* name : {"Date", "If-Modified-Since", "If-Unmodified-Since", "If-Range", "Last-Modified"})
        CheckDate(GetHeader(request.Headers, name));

    std::string page = HtmlEncode(request.URI);
    Check(page.find_first_of("<>\"'") == std::string::npos, "HtmlEncode left markup");

    THttpRequest response;
    response.Protocol = version == THttpVersion::Http10 ? "HTTP/1.0" : "HTTP/1.1";
    SetHeader(response.Headers, "Server", kSynHttpServerName);
    response.SetStatus(200);
    ChooseConnectionHeader(request, response);
    // The X- headers of the request become the answer's headers, so input dates and tags meet the
    // conditional and range rules in PrepareResponse.
    SetHeader(response.Headers, "Content-Type", GetHeader(request.Headers, "X-Type"));
    SetHeader(response.Headers, "Last-Modified", GetHeader(request.Headers, "X-Modified"));
    SetHeader(response.Headers, "Etag", GetHeader(request.Headers, "X-Etag"));
    for (const THttpCookie& c : request.Cookies) response.Cookies.push_back(c);
    response.Content = request.Content;
    // These stay -1 unless PrepareResponse sets them. When it returns true they must describe a
    // nonempty part that ends inside the content.
    std::int64_t offset = -1;
    std::int64_t length = -1;
    bool body = PrepareResponse(request, response, 46000.5, offset, length);
    if (body) {
        Check(offset >= 0 && length > 0, "an empty or negative body part");
        Check(static_cast<std::uint64_t>(offset + length) <= response.Content.size(), "a body part past the content");
    }
    // The head must end with the empty line that closes it and must begin with the protocol chosen
    // above.
    std::string head = ResponseHead(response);
    Check(head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0, "a head without its end");
    Check(head.rfind(response.Protocol, 0) == 0, "a status line without the protocol");
    return 0;
}
