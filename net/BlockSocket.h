#pragma once

// A blocking TCP socket with time-outs, and the TLS layer it can run. Every read and write waits
// with poll() for at most the socket's time-out, so a silent peer ends in an error, never a hang.
// Failures do not raise: they leave LastError (an errno value, or a code below) and its text, and
// CheckSocketResult (synautil2.h) turns them into exceptions where a caller wants one.

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct addrinfo;

namespace qv {

/// Where set, host names are looked up by this instead of getaddrinfo (tests slow it down).
extern std::function<int(const char* node, const char* service, const addrinfo* hints, addrinfo** found)>
    SocketLookupHook;

/// Socket error codes of our own, beside the errno values.
enum : int {
    /// A TLS operation failed; the TLS layer holds the detail.
    kSockTlsError = -2,
    /// The peer closed the connection.
    kSockClosed = -3,
    /// The wait for the peer ran out.
    kSockTimeout = ETIMEDOUT,
    /// The host name did not resolve.
    kSockHostNotFound = -4,
};

namespace res::blocksocket {
constexpr char sTlsCut[] = "The secure connection was cut without its closing alert.";
}  // namespace res::blocksocket

/// Reasons of TTCPBlockSocket::OnStatus. HR_Wait: a slice of a wait has passed with nothing to
/// do (TTCPBlockSocket::WaitSlice).
enum class THookReason { HR_ReadCount, HR_WriteCount, HR_Connect, HR_Accept, HR_Wait };

class TTCPBlockSocket;

/// "localhost" and the names below it (RFC 6761 6.3): the loopback interface, never looked up.
bool IsLocalhostName(std::string_view host);

/// The TLS side of one connection: its settings and its last error. Built by the socket; the
/// OpenSSL parts live in SSLUtils.cpp.
class TSslLayer {
public:
    TSslLayer();
    ~TSslLayer();
    TSslLayer(const TSslLayer&) = delete;
    TSslLayer& operator=(const TSslLayer&) = delete;

    /// Check the server's certificate chain and its host name.
    bool VerifyCert = true;
    /// 0: any protocol from TLS 1.1 up (SSL 2, SSL 3 and TLS 1.0 are never offered).
    int SSLType = 0;
    /// The host name sent in the handshake and checked against the certificate.
    std::string SNIHost;
    /// A CA bundle file to trust instead of the system's; "" for the system's.
    std::string CABundle;

    /// A TLS session runs on the socket.
    bool Enabled() const { return m_enabled; }
    /// OpenSSL's packed error code of the last failure (ERR_get_error), 0 none. Its low 12 bits
    /// are 134 when the certificate chain did not verify; the host-name mismatch is 134 itself.
    /// 5 (SSL_ERROR_SYSCALL): a system call failed, the socket's LastError holds its errno.
    int LastError() const { return m_lastError; }
    const std::string& LastErrorDesc() const { return m_lastErrorDesc; }
    void SetLastError(int code, const std::string& text) {
        m_lastError = code;
        m_lastErrorDesc = text;
    }
    /// The verification result of the last handshake (X509_V_OK is 0).
    long VerifyResult() const { return m_verifyResult; }

private:
    friend class TTCPBlockSocket;
    friend struct TSslAccess;
    bool m_enabled = false;
    int m_lastError = 0;
    std::string m_lastErrorDesc;
    long m_verifyResult = 0;
    // The OpenSSL objects (SSL_CTX*, SSL*), opaque here.
    void* m_ctx = nullptr;
    void* m_ssl = nullptr;
};

class TTCPBlockSocket {
public:
    TTCPBlockSocket();
    /// Closes the socket (a TLS session is shut down first).
    ~TTCPBlockSocket();
    TTCPBlockSocket(const TTCPBlockSocket&) = delete;
    TTCPBlockSocket& operator=(const TTCPBlockSocket&) = delete;

    /// Milliseconds every connect, handshake, read and write may wait; 0 or less waits without
    /// a limit.
    int Timeout = 60000;
    /// A limit for all waits together beside Timeout: none runs past it (a peer that sends a
    /// byte now and then never lets a single wait time out). Kept until ClearDeadline.
    void SetDeadline(std::chrono::steady_clock::time_point deadline) {
        m_deadline = deadline;
        m_hasDeadline = true;
    }
    void ClearDeadline() { m_hasDeadline = false; }
    /// Resolves host and connects; LastError tells the outcome.
    void Connect(const std::string& host, int port);
    /// Takes an accepted descriptor (servers).
    void Attach(int fd);
    /// Runs the client TLS handshake on the connected socket (with SSL(): verification, SNI and
    /// the host-name check before any byte is sent).
    void SSLDoConnect();
    /// Closes the connection; the object may connect again.
    void CloseSocket();
    int Handle() const { return m_fd; }

    /// Sends all of buffer; the bytes sent (fewer only on a failure).
    std::size_t SendBuffer(const void* buffer, std::size_t count);
    /// Receives what is there, at most count, waiting up to Timeout for the first byte; 0 on a
    /// failure or when the peer closed (LastError tells which).
    std::size_t RecvBuffer(void* buffer, std::size_t count);

    /// 0 when the last operation succeeded.
    int LastError() const { return m_lastError; }
    /// The system's text for LastError (or ours for the codes above).
    std::string LastErrorDesc() const;
    void SetLastError(int error) {
        m_lastError = error;
        m_lastErrorDetail.clear();
    }
    TSslLayer& SSL() { return m_ssl; }

    /// Byte counts of every read and write (HR_ReadCount, HR_WriteCount with the count as text).
    std::function<void(TTCPBlockSocket& sender, THookReason reason, const std::string& value)> OnStatus;
    /// Above 0 (with OnStatus set): every wait for the peer is cut into slices of at most this
    /// many milliseconds, each one that passes with nothing to do raises OnStatus with HR_Wait,
    /// and the wait goes on unless OnStatus raises. A caller on the UI thread gives its window
    /// its turns there, also while a peer says nothing.
    int WaitSlice = 0;

private:
    using TDeadline = std::chrono::steady_clock::time_point;
    /// Now plus Timeout, or the overall deadline when that comes first; TDeadline::max() when
    /// neither limits the wait.
    TDeadline DeadlineFromNow() const;
    /// getaddrinfo of host on a thread of its own, waited for in WaitSlice slices, each raising
    /// OnStatus with HR_Wait; EAI_SYSTEM with errno ETIMEDOUT once deadline has passed.
    int LookUpInSlices(const std::string& host, const std::string& service, const addrinfo& hints, addrinfo** found,
                       TDeadline deadline);
    /// poll() for events until deadline; false with LastError set when the wait failed or ran out.
    bool WaitFor(short events, TDeadline deadline);
    void ReportCount(THookReason reason, std::size_t count);
    // The TLS halves of the calls above (SSLUtils.cpp, beside the OpenSSL function table).
    std::size_t SslSend(const void* buffer, std::size_t count);
    std::size_t SslRecv(void* buffer, std::size_t count);
    void SslClose();

    int m_fd = -1;
    int m_lastError = 0;
    TDeadline m_deadline{};
    bool m_hasDeadline = false;
    // A detail for LastErrorDesc that the error number alone does not carry (the resolver's text).
    std::string m_lastErrorDetail;
    TSslLayer m_ssl;
};

}  // namespace qv
