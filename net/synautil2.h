#pragma once

// Failed socket operations and unwelcome HTTP answers as exceptions with readable messages, and
// UTC to local time.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/Clock.h"

namespace qv {

class THTTPSend;
class TTCPBlockSocket;

namespace res::synautil2 {
constexpr char sHttpError[] = "HTTP error: %s";
constexpr char sUnexpectedError[] = "unexpected error";
constexpr char sSslError[] = "SSL error: %s";
constexpr char sSslErrorCode[] = "Error code: %d";
constexpr char sSocketError[] = "TCP/IP socket error %d: %s";
}  // namespace res::synautil2

/// The most bytes of a text from an answer (its body, its reason phrase, a message the service put
/// in it) that a failure's message shows.
constexpr std::size_t kMaxShownAnswerText = 400;
/// text as a message shows it: whole when it fits in maxBytes, else the UTF-8 characters that fit
/// whole, then "...".
std::string ShownAnswerText(std::string_view text, std::size_t maxBytes = kMaxShownAnswerText);

/// Raises when the socket's last operation failed.
void CheckSocketResult(TTCPBlockSocket& sock);
/// Raises unless the answer's status is 200 to 299 or one of allowedCodes ("404,409", no
/// blanks); a failed method (methodOk false) first raises how the answer broke the protocol,
/// or else the socket's failure. The answer's texts in the message are cut (ShownAnswerText).
void CheckHttpResult(THTTPSend& http, bool methodOk, const std::string& allowedCodes);
/// value plus the local time zone's offset; 0 stays 0.
TDateTime UtcToLocal(TDateTime value);

}  // namespace qv
