#pragma once

// Failed socket operations and unwelcome HTTP answers as exceptions with readable messages, and
// UTC to local time.

#include <string>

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

/// Raises when the socket's last operation failed.
void CheckSocketResult(TTCPBlockSocket& sock);
/// Raises unless the answer's status is 200 to 299 or one of allowedCodes ("404,409", no
/// blanks); a failed method (methodOk false) first raises how the answer broke the protocol,
/// or else the socket's failure.
void CheckHttpResult(THTTPSend& http, bool methodOk, const std::string& allowedCodes);
/// value plus the local time zone's offset; 0 stays 0.
TDateTime UtcToLocal(TDateTime value);

}  // namespace qv
