// The HTTP response reader from arbitrary bytes. The first byte chooses how the rest arrives:
// bit 0 makes it the answer to a HEAD request, bit 7 ends the connection without a TLS closing
// alert, bits 1 to 6 give the size of the pieces it is fed in. The rest is the server's byte
// stream. Read in pieces and read whole, it must give the same outcome; a body never exceeds
// the input, never arrives before the headers, and a complete sized body has exactly its length.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/HttpResponse.h"

namespace {

using namespace qv;

[[noreturn]] void Fail(const char* why) {
    std::fprintf(stderr, "http_response_fuzzer: %s\n", why);
    std::abort();
}

void Check(bool condition, const char* why) {
    if (!condition) Fail(why);
}

struct TOutcome {
    bool done = false;
    bool failed = false;
    std::string error;
    int status = 0;
    std::string reason;
    std::vector<std::string> headers;
    std::int64_t contentLength = -1;
    std::uint64_t bodyHash = 1469598103934665603ull;  // FNV-1a
    std::size_t bodySize = 0;

    bool operator==(const TOutcome&) const = default;
};

TOutcome Read(const std::uint8_t* data, std::size_t size, std::size_t piece, bool noBody, bool clean) {
    TOutcome out;
    bool headersSeen = false;
    THttpResponseParser parser([&](const char* bytes, std::size_t count) {
        Check(headersSeen, "body bytes before the headers");
        Check(count > 0, "an empty body piece");
        for (std::size_t i = 0; i < count; ++i) {
            out.bodyHash ^= static_cast<std::uint8_t>(bytes[i]);
            out.bodyHash *= 1099511628211ull;
        }
        out.bodySize += count;
    });
    parser.OnHeaders = [&] {
        Check(!headersSeen, "headers announced twice");
        headersSeen = true;
    };
    parser.Reset(noBody);

    const char* const text = reinterpret_cast<const char*>(data);
    std::size_t at = 0;
    while (at < size && !parser.Done() && !parser.Failed()) {
        const std::size_t n = std::min(piece, size - at);
        const std::size_t used = parser.Feed(text + at, n);
        Check(used <= n, "more bytes used than given");
        Check(used == n || parser.Done() || parser.Failed(), "bytes left over while the answer goes on");
        at += n;
    }
    if (!parser.Done() && !parser.Failed()) parser.Finish(clean);

    Check(parser.Done() != parser.Failed(), "neither complete nor failed after the end");
    Check(parser.Failed() == !parser.Error().empty(), "a failure without a reason, or a reason without one");
    Check(static_cast<std::int64_t>(out.bodySize) == parser.BodyReceived(), "body count differs from the sink's");
    Check(out.bodySize <= size, "more body than input");
    Check(headersSeen == parser.HeadersDone(), "OnHeaders and HeadersDone disagree");
    if (parser.Done()) {
        Check(parser.HeadersDone(), "complete without headers");
        Check(parser.StatusCode() >= 100 && parser.StatusCode() <= 999, "status out of range");
        const int status = parser.StatusCode();
        const bool bodyless = noBody || status == 101 || status == 204 || status == 304;
        if (bodyless) Check(out.bodySize == 0, "a body where none may be");
        if (!bodyless && parser.ContentLength() >= 0)
            Check(static_cast<std::int64_t>(out.bodySize) == parser.ContentLength(), "sized body of another size");
    }
    out.done = parser.Done();
    out.failed = parser.Failed();
    out.error = parser.Error();
    out.status = parser.StatusCode();
    out.reason = parser.Reason();
    out.headers = parser.Headers();
    out.contentLength = parser.ContentLength();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t control = data[0];
    const bool noBody = (control & 1) != 0;
    const bool clean = (control & 0x80) == 0;
    const std::size_t piece = 1 + ((control >> 1) & 0x3F);
    const TOutcome inPieces = Read(data + 1, size - 1, piece, noBody, clean);
    const TOutcome whole = Read(data + 1, size - 1, size, noBody, clean);
    Check(inPieces == whole, "the outcome depends on how the bytes arrive");
    return 0;
}
