#pragma once

// OpenSSL, opened at run time: the TLS layer of every HTTPS connection, random bytes, OpenSSL's
// error queue as an exception, and the host-name check of a server certificate.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/Exception.h"

namespace qv {

class TSslLayer;

namespace res::sslutils {
constexpr char sNoOpenSsl[] = "Cannot load OpenSSL library files.";
constexpr char sUtilsNotInited[] = "SSL utils not inited.";
constexpr char sRandNotSupported[] = "RAND_bytes is not supported.";
constexpr char sRandFailed[] = "RAND_bytes could not fill the buffer.";
constexpr char sHostnameMismatch[] = "Certificate verify failed: Hostname mismatch.";
}  // namespace res::sslutils

/// OpenSSL's error code of a failed certificate verification (its reason code).
inline constexpr int kSslCertVerifyFailed = 134;

/// An OpenSSL failure: the texts of its error queue and the first error's code.
class ESslException : public Exception {
public:
    ESslException(const std::string& message, std::uint32_t code) : Exception(message), m_code(code) {}
    std::uint32_t Code() const { return m_code; }

private:
    std::uint32_t m_code;
};

/// The library files InitSSL opens ("libcrypto.so.3", "libssl.so.3"); tests point them at
/// missing files. Takes effect for the next InitSSL that has not succeeded yet.
void SetSslLibraryNames(const std::string& crypto, const std::string& ssl);

/// Opens OpenSSL and makes our TLS layer usable; true on success, at once when done before.
bool InitSSL();
/// InitSSL, raising "Cannot load OpenSSL library files." when it fails.
void CheckSSL();
/// Resolves the further OpenSSL functions the program needs; true when they are ready.
bool InitSSLUtils();
/// Fills count bytes from OpenSSL's generator; raises when it cannot (never leaves bytes unfilled).
void RandomBytes(void* buffer, std::int32_t count);
/// Raises OpenSSL's error queue as one ESslException; nothing when the queue is empty.
void RaiseSslError();
/// OpenSSL's text for one error code.
std::string GetSslErrorText(std::uint32_t code);
/// The certificate name (a DNS name or a CN) covers host, by RFC 6125 6.4 as X509_check_host
/// reads it with X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS: letter case aside the names are equal, or
/// the name's left-most label is "*" alone and stands for one whole label of host, where at least
/// two labels follow the star ("*.example.com"; never "*", "*.*", "*.localhost" or "f*.com").
bool MatchHostName(std::string_view host, std::string_view name);
/// The peer certificate of layer's session names its SNIHost: one of its subjectAltName DNS
/// names, or, only when it has none, one of its subject's CN attributes. Never when SNIHost is
/// empty or holds a zero byte. The handshake has OpenSSL check the name as well.
bool CheckHostName(TSslLayer& layer);

namespace detail {
/// RAND_bytes's contract.
using TRandBytesFn = int (*)(unsigned char* buffer, int count);
/// RandomBytes after its set-up check, over any generator with RAND_bytes's answers (1 filled,
/// -1 not supported, 0 failed); raises on every answer but 1.
void FillRandomBytes(void* buffer, std::int32_t count, TRandBytesFn randBytes);
}  // namespace detail

}  // namespace qv
