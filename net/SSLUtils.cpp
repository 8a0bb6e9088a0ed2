#include "net/SSLUtils.h"

#include <arpa/inet.h>

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

// OpenSSL's headers give the types and constants only. Every call goes through the function
// table below, filled from the libraries opened at run time, so the program links neither.
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/Exception.h"
#include "net/BlockSocket.h"

namespace qv {

/// The OpenSSL objects of a TSslLayer, for the code here that is not a member of the socket.
struct TSslAccess {
    static ::SSL* Ssl(const TSslLayer& layer) { return static_cast<::SSL*>(layer.m_ssl); }
};

namespace {

#define QV_SSL_FN(name) decltype(&::name) name = nullptr

/// What the TLS layer calls (resolved by InitSSL).
struct TPlatformApi {
    // libssl
    QV_SSL_FN(SSL_ctrl);
    QV_SSL_FN(TLS_client_method);
    QV_SSL_FN(SSL_CTX_new);
    QV_SSL_FN(SSL_CTX_free);
    QV_SSL_FN(SSL_CTX_ctrl);
    QV_SSL_FN(SSL_CTX_set_verify);
    QV_SSL_FN(SSL_CTX_load_verify_locations);
    QV_SSL_FN(SSL_CTX_set_default_verify_paths);
    QV_SSL_FN(SSL_new);
    QV_SSL_FN(SSL_free);
    QV_SSL_FN(SSL_set_fd);
    QV_SSL_FN(SSL_connect);
    QV_SSL_FN(SSL_read);
    QV_SSL_FN(SSL_write);
    QV_SSL_FN(SSL_shutdown);
    QV_SSL_FN(SSL_get_error);
    QV_SSL_FN(SSL_get_verify_result);
    QV_SSL_FN(SSL_get1_peer_certificate);
    // OpenSSL's own host-name check during the handshake's verification.
    QV_SSL_FN(SSL_set1_host);
    QV_SSL_FN(SSL_set_hostflags);
    // libcrypto
    QV_SSL_FN(ERR_get_error);
    QV_SSL_FN(ERR_clear_error);
    QV_SSL_FN(ERR_error_string_n);
    QV_SSL_FN(X509_free);
    QV_SSL_FN(X509_get_subject_name);
    // The subjectAltName list owns its entries; OPENSSL_sk_free alone would leak them.
    QV_SSL_FN(GENERAL_NAMES_free);
};

/// The utilities (resolved by InitSSLUtils). The functions the program does not call only have to
/// be present, as a sign of a complete library.
struct TUtilsApi {
    QV_SSL_FN(ASN1_STRING_length);
    QV_SSL_FN(ASN1_STRING_get0_data);
    QV_SSL_FN(RAND_bytes);
    QV_SSL_FN(OPENSSL_sk_num);
    QV_SSL_FN(OPENSSL_sk_value);
    QV_SSL_FN(OPENSSL_sk_free);
    QV_SSL_FN(X509_verify_cert_error_string);
    QV_SSL_FN(X509_get_ext_d2i);
    // The subject's CN attributes, read as attributes (never out of the subject's text form).
    QV_SSL_FN(X509_NAME_get_index_by_NID);
    QV_SSL_FN(X509_NAME_get_entry);
    QV_SSL_FN(X509_NAME_ENTRY_get_data);
    QV_SSL_FN(ASN1_STRING_to_UTF8);
    QV_SSL_FN(CRYPTO_free);
};

#undef QV_SSL_FN

std::mutex g_setupLock;
std::string g_cryptoName = "libcrypto.so.3";
std::string g_sslName = "libssl.so.3";
std::atomic<bool> g_sslReady{false};
std::atomic<bool> g_utilsReady{false};
void* g_cryptoLib = nullptr;
void* g_sslLib = nullptr;
TPlatformApi g_api;
TUtilsApi g_utils;

template <class F>
bool Resolve(void* library, const char* name, F& function) {
    void* address = ::dlsym(library, name);
    if (address == nullptr) return false;
    function = reinterpret_cast<F>(address);
    return true;
}

#define QV_RESOLVE(lib, table, name) Resolve(lib, #name, table.name)

bool LoadPlatform(void* crypto, void* ssl, TPlatformApi& api) {
    return QV_RESOLVE(ssl, api, SSL_ctrl) && QV_RESOLVE(ssl, api, TLS_client_method) &&
           QV_RESOLVE(ssl, api, SSL_CTX_new) && QV_RESOLVE(ssl, api, SSL_CTX_free) &&
           QV_RESOLVE(ssl, api, SSL_CTX_ctrl) && QV_RESOLVE(ssl, api, SSL_CTX_set_verify) &&
           QV_RESOLVE(ssl, api, SSL_CTX_load_verify_locations) &&
           QV_RESOLVE(ssl, api, SSL_CTX_set_default_verify_paths) && QV_RESOLVE(ssl, api, SSL_new) &&
           QV_RESOLVE(ssl, api, SSL_free) && QV_RESOLVE(ssl, api, SSL_set_fd) &&
           QV_RESOLVE(ssl, api, SSL_connect) && QV_RESOLVE(ssl, api, SSL_read) &&
           QV_RESOLVE(ssl, api, SSL_write) && QV_RESOLVE(ssl, api, SSL_shutdown) &&
           QV_RESOLVE(ssl, api, SSL_get_error) && QV_RESOLVE(ssl, api, SSL_get_verify_result) &&
           QV_RESOLVE(ssl, api, SSL_get1_peer_certificate) && QV_RESOLVE(ssl, api, SSL_set1_host) &&
           QV_RESOLVE(ssl, api, SSL_set_hostflags) && QV_RESOLVE(crypto, api, ERR_get_error) &&
           QV_RESOLVE(crypto, api, ERR_clear_error) && QV_RESOLVE(crypto, api, ERR_error_string_n) &&
           QV_RESOLVE(crypto, api, X509_free) && QV_RESOLVE(crypto, api, X509_get_subject_name) &&
           QV_RESOLVE(crypto, api, GENERAL_NAMES_free);
}

bool Present(void* library, const char* name) { return ::dlsym(library, name) != nullptr; }

/// The 21 utilities in their order (OpenSSL 3 names where the old ones are gone); the first one
/// missing stops the load.
bool LoadUtils(void* crypto, TUtilsApi& api) {
    return Present(crypto, "ASN1_GENERALIZEDTIME_set_string") && Present(crypto, "PEM_write_bio_X509") &&
           Present(crypto, "PEM_write_bio_PrivateKey") && Present(crypto, "PEM_read_bio_X509") &&
           Present(crypto, "PEM_read_bio_PrivateKey") && Present(crypto, "X509_check_private_key") &&
           Present(crypto, "X509_NAME_entry_count") && QV_RESOLVE(crypto, api, X509_NAME_get_entry) &&
           QV_RESOLVE(crypto, api, X509_NAME_ENTRY_get_data) && Present(crypto, "X509_NAME_ENTRY_get_object") &&
           QV_RESOLVE(crypto, api, ASN1_STRING_length) && QV_RESOLVE(crypto, api, ASN1_STRING_get0_data) &&
           Present(crypto, "OBJ_obj2txt") && QV_RESOLVE(crypto, api, RAND_bytes) && Present(crypto, "RAND_seed") &&
           QV_RESOLVE(crypto, api, OPENSSL_sk_num) && QV_RESOLVE(crypto, api, OPENSSL_sk_value) &&
           QV_RESOLVE(crypto, api, OPENSSL_sk_free) && Present(crypto, "d2i_X509") &&
           QV_RESOLVE(crypto, api, X509_verify_cert_error_string) && QV_RESOLVE(crypto, api, X509_get_ext_d2i) &&
           QV_RESOLVE(crypto, api, X509_NAME_get_index_by_NID) && QV_RESOLVE(crypto, api, ASN1_STRING_to_UTF8) &&
           QV_RESOLVE(crypto, api, CRYPTO_free);
}

#undef QV_RESOLVE

/// OpenSSL writes to the socket with write(), which raises SIGPIPE when the peer has gone. The
/// signal is held back for the calling thread while a TLS call runs, and one it caused is
/// discarded, so a lost connection is an error result and never ends the process.
class TSigPipeGuard final {
public:
    TSigPipeGuard() {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous);
    }
    ~TSigPipeGuard() {
        if (!m_wasPending) {
            sigset_t pending;
            sigemptyset(&pending);
            ::sigpending(&pending);
            if (sigismember(&pending, SIGPIPE) == 1) {
                const timespec none{0, 0};
                while (::sigtimedwait(&m_pipe, nullptr, &none) < 0 && errno == EINTR) {
                }
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    TSigPipeGuard(const TSigPipeGuard&) = delete;
    TSigPipeGuard& operator=(const TSigPipeGuard&) = delete;

private:
    sigset_t m_pipe;
    sigset_t m_previous;
    bool m_wasPending = false;
};

/// The first error of the thread's queue into layer (the queue is emptied); false when the
/// queue was empty.
bool TakeQueuedError(TSslLayer& layer) {
    const unsigned long code = g_api.ERR_get_error();
    if (code == 0) return false;
    layer.SetLastError(static_cast<int>(code), GetSslErrorText(static_cast<std::uint32_t>(code)));
    g_api.ERR_clear_error();
    return true;
}

/// Records a failed TLS call (answer err of SSL_get_error, errno as it was right after the call)
/// in layer, and returns the socket's error for it: the system's error for a failed system call,
/// kSockClosed when the peer closed, else kSockTlsError.
int TlsFailure(TSslLayer& layer, int err, int savedErrno) {
    if (err == SSL_ERROR_ZERO_RETURN) {
        g_api.ERR_clear_error();
        return kSockClosed;
    }
    if (TakeQueuedError(layer)) {
        // OpenSSL 3 reports a close without close_notify this way; to the socket it is a close.
        if ((static_cast<unsigned long>(layer.LastError()) & ERR_REASON_MASK) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
            return kSockClosed;
        return kSockTlsError;
    }
    if (err == SSL_ERROR_SYSCALL) {
        if (savedErrno == 0) {
            layer.SetLastError(SSL_ERROR_SYSCALL, "Connection closed by peer");
            return kSockClosed;
        }
        layer.SetLastError(SSL_ERROR_SYSCALL, SystemMessage(savedErrno));
        return savedErrno;
    }
    std::string text = "TLS error ";
    text += std::to_string(err);
    layer.SetLastError(err == 0 ? SSL_ERROR_SSL : err, text);
    return kSockTlsError;
}

bool IsLetterOrDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

/// Byte for byte, ASCII letters without regard to case; a zero byte in the pattern matches nothing.
bool EqualNoCase(std::string_view pattern, std::string_view subject) {
    if (pattern.size() != subject.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\0' || LowerAscii(pattern[i]) != LowerAscii(subject[i])) return false;
    }
    return true;
}

/// Where the wildcard of a certificate's name is, when it is one that RFC 6125 6.4.3 lets us
/// honour: a "*" that is the whole left-most label, of a name of letters, digits and inner hyphens
/// with at least two labels after the star, so that "*", "*.*", "*.localhost" or "f*.example.com"
/// cover nothing but themselves. npos: no usable wildcard (the name is then compared as it is).
/// This is how X509_check_host reads names with X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS.
std::size_t UsableWildcard(std::string_view name) {
    std::size_t star = std::string_view::npos;
    bool labelStart = true;
    bool hyphen = false;
    bool idna = false;
    int dots = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '*') {
            const bool labelEnd = i + 1 == name.size() || name[i + 1] == '.';
            if (star != std::string_view::npos || idna || dots > 0 || !labelStart || !labelEnd)
                return std::string_view::npos;
            star = i;
            labelStart = false;
        } else if (IsLetterOrDigit(c)) {
            // No wildcard over an internationalised (A-label) name.
            if (labelStart && name.size() - i >= 4 && EqualNoCase(name.substr(i, 4), "xn--")) idna = true;
            labelStart = false;
            hyphen = false;
        } else if (c == '.') {
            if (labelStart || hyphen) return std::string_view::npos;
            labelStart = true;
            idna = false;
            ++dots;
        } else if (c == '-') {
            if (labelStart) return std::string_view::npos;
            hyphen = true;
        } else {
            return std::string_view::npos;
        }
    }
    if (labelStart || hyphen || dots < 2) return std::string_view::npos;
    return star;
}

constexpr int kChunkLimit = 1 << 30;

/// A host given as an address (IPv4, or IPv6 with or without its brackets): the address as
/// text without brackets, and its bytes in address (4 or 16 of them, their count in length).
/// False, and length 0, for a host name.
bool ParseAddressLiteral(const std::string& host, std::string& literal, unsigned char (&address)[16], int& length) {
    literal = host;
    if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    length = 0;
    if (::inet_pton(AF_INET, literal.c_str(), address) == 1)
        length = 4;
    else if (::inet_pton(AF_INET6, literal.c_str(), address) == 1)
        length = 16;
    return length > 0;
}

}  // namespace

void SetSslLibraryNames(const std::string& crypto, const std::string& ssl) {
    std::lock_guard lock(g_setupLock);
    g_cryptoName = crypto;
    g_sslName = ssl;
}

bool InitSSL() {
    if (g_sslReady.load(std::memory_order_acquire)) return true;
    std::lock_guard lock(g_setupLock);
    if (g_sslReady.load(std::memory_order_relaxed)) return true;

    void* crypto = ::dlopen(g_cryptoName.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* ssl = crypto != nullptr ? ::dlopen(g_sslName.c_str(), RTLD_NOW | RTLD_LOCAL) : nullptr;
    TPlatformApi api;
    if (crypto == nullptr || ssl == nullptr || !Present(ssl, "SSL_ctrl") || !LoadPlatform(crypto, ssl, api)) {
        if (ssl != nullptr) ::dlclose(ssl);
        if (crypto != nullptr) ::dlclose(crypto);
        return false;
    }
    // The libraries stay open for the life of the process.
    g_cryptoLib = crypto;
    g_sslLib = ssl;
    g_api = api;
    g_sslReady.store(true, std::memory_order_release);
    return true;
}

void CheckSSL() {
    if (!InitSSL()) throw Exception(res::sslutils::sNoOpenSsl);
}

bool InitSSLUtils() {
    if (g_utilsReady.load(std::memory_order_acquire)) return true;
    if (!InitSSL()) return false;
    std::lock_guard lock(g_setupLock);
    if (g_utilsReady.load(std::memory_order_relaxed)) return true;
    TUtilsApi api;
    if (!LoadUtils(g_cryptoLib, api)) return false;
    g_utils = api;
    g_utilsReady.store(true, std::memory_order_release);
    return true;
}

namespace detail {

void FillRandomBytes(void* buffer, std::int32_t count, TRandBytesFn randBytes) {
    // Stale errors of earlier calls on this thread would otherwise be raised as the generator's.
    if (g_sslReady.load(std::memory_order_acquire)) g_api.ERR_clear_error();
    const int answer = randBytes(static_cast<unsigned char*>(buffer), count);
    if (answer == 1) return;
    if (answer == -1) throw Exception(res::sslutils::sRandNotSupported);
    RaiseSslError();
    // A failure without a queued reason must not pass for success: the caller would go on with
    // bytes the generator never wrote.
    throw Exception(res::sslutils::sRandFailed);
}

}  // namespace detail

void RandomBytes(void* buffer, std::int32_t count) {
    if (!g_utilsReady.load(std::memory_order_acquire)) throw Exception(res::sslutils::sUtilsNotInited);
    detail::FillRandomBytes(buffer, count, g_utils.RAND_bytes);
}

void RaiseSslError() {
    if (!g_sslReady.load(std::memory_order_acquire)) return;
    std::string message;
    std::uint32_t first = 0;
    for (unsigned long code = g_api.ERR_get_error(); code != 0; code = g_api.ERR_get_error()) {
        if (first == 0) first = static_cast<std::uint32_t>(code);
        message += GetSslErrorText(static_cast<std::uint32_t>(code));
    }
    if (!message.empty()) throw ESslException(message, first);
}

std::string GetSslErrorText(std::uint32_t code) {
    if (!InitSSL()) return "";
    char text[256] = {};
    g_api.ERR_error_string_n(code, text, sizeof text);
    return std::string(text, ::strnlen(text, sizeof text));
}

bool MatchHostName(std::string_view host, std::string_view name) {
    if (host.empty() || host.find('\0') != std::string_view::npos || host.front() == '.') return false;
    if (UsableWildcard(name) == std::string_view::npos) return EqualNoCase(name, host);
    // The star stands for exactly one whole, non-empty label of letters, digits and hyphens.
    const std::string_view suffix = name.substr(1);
    if (host.size() <= suffix.size()) return false;
    const std::string_view label = host.substr(0, host.size() - suffix.size());
    if (!EqualNoCase(suffix, host.substr(label.size()))) return false;
    return std::all_of(label.begin(), label.end(), [](char c) { return IsLetterOrDigit(c) || c == '-'; });
}

bool CheckHostName(TSslLayer& layer) {
    const std::string& host = layer.SNIHost;
    // With no name to look for, any certificate would do; that is no check.
    if (host.empty() || host.find('\0') != std::string::npos) return false;
    ::SSL* ssl = TSslAccess::Ssl(layer);
    if (ssl == nullptr || !InitSSLUtils()) return false;
    X509* cert = g_api.SSL_get1_peer_certificate(ssl);
    if (cert == nullptr) return false;

    // RFC 6125 / 5280: a host given as an address matches the certificate's IP address entries
    // only, byte for byte; a DNS name, a wildcard or the CN never stands for an address.
    unsigned char address[16] = {};
    int addressLength = 0;
    std::string literal;
    ParseAddressLiteral(host, literal, address, addressLength);

    bool matched = false;
    bool dnsNames = false;
    if (auto* names = static_cast<GENERAL_NAMES*>(g_utils.X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))) {
        const auto* stack = reinterpret_cast<const OPENSSL_STACK*>(names);
        const int count = g_utils.OPENSSL_sk_num(stack);
        for (int i = 0; i < count && !matched; ++i) {
            const auto* entry = static_cast<const GENERAL_NAME*>(g_utils.OPENSSL_sk_value(stack, i));
            if (entry != nullptr && addressLength > 0 && entry->type == GEN_IPADD) {
                const unsigned char* data = g_utils.ASN1_STRING_get0_data(entry->d.iPAddress);
                matched = data != nullptr && g_utils.ASN1_STRING_length(entry->d.iPAddress) == addressLength &&
                          std::memcmp(data, address, static_cast<std::size_t>(addressLength)) == 0;
                continue;
            }
            if (entry == nullptr || entry->type != GEN_DNS || addressLength > 0) continue;
            dnsNames = true;
            const unsigned char* data = g_utils.ASN1_STRING_get0_data(entry->d.dNSName);
            const int length = g_utils.ASN1_STRING_length(entry->d.dNSName);
            if (data == nullptr || length < 0) continue;
            matched = MatchHostName(host, std::string_view(reinterpret_cast<const char*>(data), length));
        }
        g_api.GENERAL_NAMES_free(names);
    }
    // RFC 6125 6.4.4: the subject's CN attributes count only for a certificate without DNS names.
    if (!matched && !dnsNames && addressLength == 0) {
        X509_NAME* subject = g_api.X509_get_subject_name(cert);
        for (int at = -1; !matched && subject != nullptr &&
                          (at = g_utils.X509_NAME_get_index_by_NID(subject, NID_commonName, at)) >= 0;) {
            const ASN1_STRING* value = g_utils.X509_NAME_ENTRY_get_data(g_utils.X509_NAME_get_entry(subject, at));
            unsigned char* text = nullptr;
            const int length = value != nullptr ? g_utils.ASN1_STRING_to_UTF8(&text, value) : -1;
            if (length >= 0 && text != nullptr)
                matched = MatchHostName(host, std::string_view(reinterpret_cast<const char*>(text), length));
            g_utils.CRYPTO_free(text, __FILE__, __LINE__);
        }
    }
    g_api.X509_free(cert);
    return matched;
}

// ----- The TLS layer of TTCPBlockSocket -----

TSslLayer::TSslLayer() = default;

TSslLayer::~TSslLayer() {
    if (!g_sslReady.load(std::memory_order_acquire)) return;
    if (m_ssl != nullptr) g_api.SSL_free(static_cast<::SSL*>(m_ssl));
    if (m_ctx != nullptr) g_api.SSL_CTX_free(static_cast<SSL_CTX*>(m_ctx));
}

void TTCPBlockSocket::SSLDoConnect() {
    SetLastError(0);
    m_ssl.SetLastError(0, "");
    m_ssl.m_verifyResult = X509_V_OK;
    if (m_fd < 0) {
        SetLastError(ENOTCONN);
        return;
    }
    if (m_ssl.m_enabled) return;
    const auto fail = [this](int socketError) {
        SetLastError(socketError);
        CloseSocket();
    };
    if (!InitSSL()) {
        m_ssl.SetLastError(SSL_ERROR_SSL, res::sslutils::sNoOpenSsl);
        return fail(kSockTlsError);
    }
    SslClose();
    TSigPipeGuard sigPipe;
    g_api.ERR_clear_error();

    // The context of this connection.
    SSL_CTX* ctx = g_api.SSL_CTX_new(g_api.TLS_client_method());
    m_ssl.m_ctx = ctx;
    if (ctx == nullptr) {
        if (!TakeQueuedError(m_ssl)) m_ssl.SetLastError(SSL_ERROR_SSL, "Cannot create the TLS context.");
        return fail(kSockTlsError);
    }
    if (m_ssl.SSLType == 0) g_api.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_1_VERSION, nullptr);
    // Writes may complete in parts and be retried after a wait; SslSend counts each part.
    g_api.SSL_CTX_ctrl(ctx, SSL_CTRL_MODE, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER,
                       nullptr);
    if (m_ssl.VerifyCert) {
        g_api.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        const int loaded = m_ssl.CABundle.empty()
                               ? g_api.SSL_CTX_set_default_verify_paths(ctx)
                               : g_api.SSL_CTX_load_verify_locations(ctx, m_ssl.CABundle.c_str(), nullptr);
        if (loaded != 1) {
            if (!TakeQueuedError(m_ssl)) m_ssl.SetLastError(SSL_ERROR_SSL, "Cannot load the trusted certificates.");
            return fail(kSockTlsError);
        }
        if (!InitSSLUtils()) {
            m_ssl.SetLastError(SSL_ERROR_SSL, res::sslutils::sUtilsNotInited);
            return fail(kSockTlsError);
        }
    }

    ::SSL* ssl = g_api.SSL_new(ctx);
    m_ssl.m_ssl = ssl;
    if (ssl == nullptr || g_api.SSL_set_fd(ssl, m_fd) != 1) {
        if (!TakeQueuedError(m_ssl)) m_ssl.SetLastError(SSL_ERROR_SSL, "Cannot create the TLS session.");
        return fail(kSockTlsError);
    }
    // RFC 6066 3: the server name is a DNS host name, never a literal address; a host given as
    // an address is sent no name, and the certificate is checked against the address itself.
    std::string expected;
    unsigned char address[16] = {};
    int addressLength = 0;
    const bool isAddress = ParseAddressLiteral(m_ssl.SNIHost, expected, address, addressLength);
    if (!isAddress) expected = m_ssl.SNIHost;
    if (!m_ssl.SNIHost.empty() && !isAddress) {
        g_api.SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                       const_cast<char*>(m_ssl.SNIHost.c_str()));
    }
    // OpenSSL checks the name as part of the chain's verification (RFC 6125 rules, whole-label
    // wildcards only; an address, which it reads only without brackets, against the IP address
    // entries). A name it cannot take as a C string is refused by CheckHostName below.
    if (m_ssl.VerifyCert && !expected.empty() && expected.find('\0') == std::string::npos) {
        g_api.SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (g_api.SSL_set1_host(ssl, expected.c_str()) != 1) {
            if (!TakeQueuedError(m_ssl)) m_ssl.SetLastError(SSL_ERROR_SSL, "Cannot set the TLS host name.");
            return fail(kSockTlsError);
        }
    }

    // The handshake as a whole gets one time-out, so a peer that trickles cannot stretch it.
    const auto deadline = DeadlineFromNow();
    for (;;) {
        g_api.ERR_clear_error();
        errno = 0;
        const int answer = g_api.SSL_connect(ssl);
        const int savedErrno = errno;
        if (answer == 1) break;
        const int err = g_api.SSL_get_error(ssl, answer);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (!WaitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return fail(m_lastError);
            continue;
        }
        m_ssl.m_verifyResult = g_api.SSL_get_verify_result(ssl);
        const int socketError = TlsFailure(m_ssl, err, savedErrno);
        if (m_ssl.VerifyCert && m_ssl.m_verifyResult == X509_V_ERR_HOSTNAME_MISMATCH) {
            // The same report as the check after the handshake gives.
            m_ssl.SetLastError(kSslCertVerifyFailed, res::sslutils::sHostnameMismatch);
            return fail(kSockTlsError);
        }
        if (m_ssl.VerifyCert && (m_ssl.m_lastError & 0xFFF) == kSslCertVerifyFailed && InitSSLUtils()) {
            if (const char* reason = g_utils.X509_verify_cert_error_string(m_ssl.m_verifyResult); reason && *reason) {
                m_ssl.m_lastErrorDesc += '\n';
                m_ssl.m_lastErrorDesc += reason;
            }
        }
        return fail(socketError);
    }
    m_ssl.m_verifyResult = g_api.SSL_get_verify_result(ssl);
    m_ssl.m_enabled = true;

    // The host name is checked before the caller can send a byte (a request carries the token).
    if (m_ssl.VerifyCert && !CheckHostName(m_ssl)) {
        m_ssl.SetLastError(kSslCertVerifyFailed, res::sslutils::sHostnameMismatch);
        return fail(kSockTlsError);
    }
}

std::size_t TTCPBlockSocket::SslSend(const void* buffer, std::size_t count) {
    m_ssl.SetLastError(0, "");
    TSigPipeGuard sigPipe;
    ::SSL* ssl = static_cast<::SSL*>(m_ssl.m_ssl);
    const char* bytes = static_cast<const char*>(buffer);
    std::size_t sent = 0;
    while (sent < count) {
        const int chunk = static_cast<int>(std::min<std::size_t>(count - sent, kChunkLimit));
        g_api.ERR_clear_error();
        errno = 0;
        const int written = g_api.SSL_write(ssl, bytes + sent, chunk);
        const int savedErrno = errno;
        if (written > 0) {
            sent += static_cast<std::size_t>(written);
            ReportCount(THookReason::HR_WriteCount, static_cast<std::size_t>(written));
            continue;
        }
        const int err = g_api.SSL_get_error(ssl, written);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (!WaitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, DeadlineFromNow())) break;
            continue;
        }
        SetLastError(TlsFailure(m_ssl, err, savedErrno));
        break;
    }
    return sent;
}

std::size_t TTCPBlockSocket::SslRecv(void* buffer, std::size_t count) {
    m_ssl.SetLastError(0, "");
    TSigPipeGuard sigPipe;
    ::SSL* ssl = static_cast<::SSL*>(m_ssl.m_ssl);
    const int chunk = static_cast<int>(std::min<std::size_t>(count, kChunkLimit));
    const auto deadline = DeadlineFromNow();
    for (;;) {
        g_api.ERR_clear_error();
        errno = 0;
        const int received = g_api.SSL_read(ssl, buffer, chunk);
        const int savedErrno = errno;
        if (received > 0) {
            ReportCount(THookReason::HR_ReadCount, static_cast<std::size_t>(received));
            return static_cast<std::size_t>(received);
        }
        const int err = g_api.SSL_get_error(ssl, received);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (!WaitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline)) return 0;
            continue;
        }
        const int error = TlsFailure(m_ssl, err, savedErrno);
        // Only the closing alert ends a TLS stream. A connection that stops without it was cut
        // (dropped on the way, or by somebody who wants the answer to look shorter): a failure
        // of the session, which a caller may retry, never the end of an answer.
        if (error == kSockClosed && err != SSL_ERROR_ZERO_RETURN) {
            m_ssl.SetLastError(SSL_ERROR_SSL, res::blocksocket::sTlsCut);
            SetLastError(kSockTlsError);
            return 0;
        }
        SetLastError(error);
        return 0;
    }
}

void TTCPBlockSocket::SslClose() {
    if (m_ssl.m_ssl == nullptr && m_ssl.m_ctx == nullptr) {
        m_ssl.m_enabled = false;
        return;
    }
    ::SSL* ssl = static_cast<::SSL*>(m_ssl.m_ssl);
    if (ssl != nullptr) {
        if (m_ssl.m_enabled && m_fd >= 0) {
            // close_notify, without waiting for the peer's: the connection ends here either way.
            TSigPipeGuard sigPipe;
            g_api.ERR_clear_error();
            g_api.SSL_shutdown(ssl);
            g_api.ERR_clear_error();
        }
        g_api.SSL_free(ssl);
        m_ssl.m_ssl = nullptr;
    }
    if (m_ssl.m_ctx != nullptr) {
        g_api.SSL_CTX_free(static_cast<SSL_CTX*>(m_ssl.m_ctx));
        m_ssl.m_ctx = nullptr;
    }
    m_ssl.m_enabled = false;
}

}  // namespace qv
