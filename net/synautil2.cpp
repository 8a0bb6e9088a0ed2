#include "net/synautil2.h"

#include <time.h>

#include <cerrno>
#include <cmath>
#include <string_view>

#include "base/DateTime.h"
#include "base/Exception.h"
#include "base/Format.h"
#include "base/Locale.h"
#include "net/BlockSocket.h"
#include "net/HttpSend.h"

namespace qv {

namespace {

// OpenSSL's SSL_ERROR_SYSCALL: the failure was the system's, errno tells it.
constexpr int kSslErrorSyscall = 5;

bool IsNoFailure(int error) {
    // EWOULDBLOCK is EAGAIN on Linux.
    return error == 0 || error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS;
}

[[noreturn]] void RaiseTlsError(TSslLayer& ssl) {
    if (!ssl.LastErrorDesc().empty()) throw Exception(Format(res::synautil2::sSslError, ssl.LastErrorDesc()));
    throw Exception(Format(res::synautil2::sSslErrorCode, ssl.LastError()));
}

}  // namespace

std::string ShownAnswerText(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    // Back to the first byte of the character that does not fit whole (continuation bytes are
    // 10xxxxxx; UTF-8 has at most three after a lead byte).
    std::size_t cut = maxBytes;
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
    std::string shown(text.substr(0, cut));
    shown += "...";
    return shown;
}

void CheckSocketResult(TTCPBlockSocket& sock) {
    int error = sock.LastError();
    TSslLayer& ssl = sock.SSL();
    const bool tlsFailure = ssl.Enabled() || (error == kSockTlsError && ssl.LastError() != 0);
    bool fromSystem = false;
    if (tlsFailure && (error == 0 || error == kSockTlsError)) {
        const int tlsError = ssl.LastError();
        if (tlsError == kSslErrorSyscall) {
            error = errno;
            fromSystem = true;
            // A failed TLS operation must not pass as success because errno no longer tells
            // anything: then the TLS layer's own report stands.
            if (IsNoFailure(error)) RaiseTlsError(ssl);
        } else if (tlsError == 0 && error == kSockTlsError) {
            return;
        } else if (tlsError != 0) {
            RaiseTlsError(ssl);
        }
    }
    if (IsNoFailure(error)) return;
    const std::string description = fromSystem ? SystemMessage(error) : sock.LastErrorDesc();
    throw Exception(Format(res::synautil2::sSocketError, error, description));
}

void CheckHttpResult(THTTPSend& http, bool methodOk, const std::string& allowedCodes) {
    if (!methodOk) {
        // The answer broke the protocol: say how, the socket knows only that it did.
        if (!http.ProtocolError().empty()) throw Exception(Format(res::synautil2::sHttpError, http.ProtocolError()));
        CheckSocketResult(http.Sock());
    }
    const int status = http.ResultCode();
    if (status >= 200 && status <= 299) return;

    std::string_view codes(allowedCodes);
    while (!codes.empty()) {
        const std::size_t comma = codes.find(',');
        std::int32_t code = 0;
        if (TryStrToInt(codes.substr(0, comma), code) && code == status) return;
        if (comma == std::string_view::npos) break;
        codes.remove_prefix(comma + 1);
    }

    std::string detail;
    if (status != 0) {
        detail = std::to_string(status);
    } else {
        TTempStream& body = http.Document();
        std::string text(static_cast<std::size_t>(body.Size()), '\0');
        body.SetPosition(0);
        body.ReadBuffer(text.data(), text.size());
        body.SetPosition(0);
        detail = ShownAnswerText(Trimmed(text));
        if (detail.empty()) detail = res::synautil2::sUnexpectedError;
    }
    std::string message = Format(res::synautil2::sHttpError, detail);
    if (!http.ResultString().empty()) {
        // The reason phrase is the server's text as much as a body is, and may be as long as
        // the header block: shown, like a body, only in part.
        std::string withReason = ShownAnswerText(http.ResultString());
        withReason += " (";
        withReason += message;
        withReason += ')';
        message = std::move(withReason);
    }
    throw Exception(message);
}

TDateTime UtcToLocal(TDateTime value) {
    if (value == 0) return 0;
    // The offset in force at that moment, so that a summer date read in winter is still right.
    time_t when = 0;
    if (std::isfinite(value)) {
        const double seconds = std::floor((value - kUnixDateDelta) * 86400.0 + 0.5);
        // Far outside what time_t and the calendar can hold the offset of today is as good as any.
        if (seconds > -1e15 && seconds < 1e15)
            when = static_cast<time_t>(seconds);
        else
            when = ::time(nullptr);
    }
    tm local{};
    if (localtime_r(&when, &local) == nullptr) return value;
    const long minutes = local.tm_gmtoff / 60;
    return value + static_cast<double>(minutes) / 1440.0;
}

}  // namespace qv
