/*
 * A blocking TCP client socket built on non-blocking descriptors: every wait is a poll bounded by
 * a deadline taken from Timeout and an optional fixed deadline, and when WaitSlice and OnStatus
 * are both set, long waits are cut into slices that each call OnStatus with HR_Wait. Connect
 * resolves the host (on a detached thread when sliced, so the turns go on during a slow resolver)
 * and then tries each address within the one deadline, leaving the outcome as the last error.
 * SendBuffer and RecvBuffer pass to the TLS layer when it is enabled; otherwise they loop over
 * send or recv and WaitFor, reporting byte counts through OnStatus. LastErrorDesc turns the
 * socket's own codes and errno values into text.
 */
#include "net/BlockSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/Exception.h"
#include "base/Locale.h"

namespace qv {

namespace {

// Keeps the descriptor's other status flags; false if either fcntl call fails, with errno left for
// the caller.
bool SetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

using TLookUp = decltype(SocketLookupHook);

// SocketLookupHook where set, else the system's lookup: taken on the calling thread, as the hook
// may change (or be destroyed at exit) while a lookup runs on a thread of its own.
TLookUp LookUpFunction() { return SocketLookupHook ? SocketLookupHook : TLookUp(::getaddrinfo); }

/// A lookup on a thread of its own, which the socket's wait can leave behind: whichever side
/// lets go last frees what it found.
struct TLookupState {
    // Copied before the thread starts, so the thread never reads SocketLookupHook itself.
    TLookUp lookUp;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    int result = EAI_SYSTEM;
    int error = 0;
    // Owned by the state until Connect takes it with std::exchange; after a timed-out wait, the
    // destructor frees it when the thread drops the last reference.
    addrinfo* found = nullptr;
    std::string node;
    std::string service;
    // A copy, so the pointer the thread passes stays valid after the caller has returned.
    addrinfo hints{};
    ~TLookupState() {
        if (found != nullptr) ::freeaddrinfo(found);
    }
};

// True for a numeric IPv4 or IPv6 address, which getaddrinfo answers without a name lookup, so
// Connect does not slice its wait; 16 bytes hold either family.
bool IsAddressLiteral(const std::string& host) {
    unsigned char address[16];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

std::function<int(const char* node, const char* service, const addrinfo* hints, addrinfo** found)> SocketLookupHook;

TTCPBlockSocket::TTCPBlockSocket() = default;

TTCPBlockSocket::~TTCPBlockSocket() { CloseSocket(); }

// The earlier of now plus Timeout (only when Timeout > 0) and the fixed deadline if set; max()
// means no limit. Example: Timeout 5000 with m_deadline 2 s away gives the 2 s deadline.
TTCPBlockSocket::TDeadline TTCPBlockSocket::DeadlineFromNow() const {
    TDeadline deadline = TDeadline::max();
    if (Timeout > 0) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(Timeout);
    if (m_hasDeadline) deadline = std::min(deadline, m_deadline);
    return deadline;
}

int TTCPBlockSocket::LookUpInSlices(const std::string& host, const std::string& service, const addrinfo& hints,
                                    addrinfo** found, TDeadline deadline) {
    // Shared with the thread, which holds its own reference, so either side may finish last.
    auto state = std::make_shared<TLookupState>();
    state->lookUp = LookUpFunction();
    state->node = host;
    state->service = service;
    state->hints = hints;
    try {
        std::thread([state] {
            addrinfo* result = nullptr;
            const int code = state->lookUp(state->node.c_str(), state->service.c_str(), &state->hints, &result);
            // Read at once, as errno is per thread and belongs to an EAI_SYSTEM answer.
            const int error = errno;
            std::lock_guard<std::mutex> lock(state->mutex);
            state->result = code;
            state->error = error;
            state->found = result;
            state->finished = true;
            state->done.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the lookup takes its time here.
        return state->lookUp(host.c_str(), service.c_str(), &hints, found);
    }
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        // Slices of WaitSlice ms, the last one cut to the deadline. Example: WaitSlice 100 with
        // 250 ms left waits 100, 100, then 50 with last set; with a max() deadline last is never
        // set.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitSlice);
        const bool last = deadline <= until;
        if (last) until = deadline;
        if (state->done.wait_until(lock, until, [&state] { return state->finished; })) break;
        if (last) {
            // The thread keeps running; the state, holding its eventual result, is freed by
            // whichever side releases it last.
            errno = ETIMEDOUT;
            return EAI_SYSTEM;
        }
        // The turn is given without the lock: the lookup may end meanwhile.
        lock.unlock();
        OnStatus(*this, THookReason::HR_Wait, std::string());
        lock.lock();
    }
    *found = std::exchange(state->found, nullptr);
    errno = state->error;
    return state->result;
}

bool TTCPBlockSocket::WaitFor(short events, TDeadline deadline) {
    for (;;) {
        int wait = -1;
        if (deadline != TDeadline::max()) {
            // Rounded up so 0.4 ms left polls 1 ms instead of spinning at 0; clamped so a passed
            // deadline polls 0 and a far one fits in int. Without a deadline, wait stays -1 and
            // poll blocks.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
        }
        // Sliced only when the wait left is longer than one slice; each empty slice calls OnStatus
        // and loops, recomputing what is left.
        const bool sliced = WaitSlice > 0 && OnStatus && (wait < 0 || wait > WaitSlice);
        if (sliced) wait = WaitSlice;
        pollfd entry{m_fd, events, 0};
        const int ready = ::poll(&entry, 1, wait);
        // POLLERR and POLLHUP count as ready too: the call that follows reports what went wrong.
        if (ready > 0) return true;
        if (ready == 0) {
            if (sliced) {
                OnStatus(*this, THookReason::HR_Wait, std::string());
                continue;
            }
            // The whole deadline has passed.
            SetLastError(kSockTimeout);
            return false;
        }
        // EINTR restarts the poll with the time left recomputed; any other failure is kept as the
        // last error.
        if (errno != EINTR) {
            SetLastError(errno);
            return false;
        }
    }
}

void TTCPBlockSocket::ReportCount(THookReason reason, std::size_t count) {
    if (OnStatus) OnStatus(*this, reason, std::to_string(count));
}

// Case-insensitive match of "localhost" or any name ending in ".localhost", one trailing dot
// ignored. Example: "LocalHost." and "a.localhost" match, "mylocalhost" does not, as the byte
// before the tail must be a dot.
bool IsLocalhostName(std::string_view host) {
    constexpr std::string_view kLocalhost = "localhost";
    if (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.size() < kLocalhost.size()) return false;
    const std::string_view tail = host.substr(host.size() - kLocalhost.size());
    if (!SameTextAscii(tail, kLocalhost)) return false;
    return host.size() == kLocalhost.size() || host[host.size() - kLocalhost.size() - 1] == '.';
}

void TTCPBlockSocket::Connect(const std::string& host, int port) {
    CloseSocket();
    SetLastError(0);
    const auto deadline = DeadlineFromNow();

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    // "localhost" and names below it are the loopback interface and are never looked up
    // (RFC 6761 6.3): without a node name the resolver answers the loopback addresses, whatever
    // /etc/hosts or the name servers say.
    const char* node = IsLocalhostName(host) ? nullptr : host.c_str();
    // A wait cut into slices gives its turns during the lookup too: a resolver can take seconds.
    const bool sliced = node != nullptr && WaitSlice > 0 && OnStatus && !IsAddressLiteral(host);
    // A null node (localhost) goes straight to the lookup, which answers loopback.
    const int resolved = sliced ? LookUpInSlices(host, service, hints, &found, deadline)
                                : LookUpFunction()(node, service.c_str(), &hints, &found);
    if (resolved != 0) {
        // EAI_SYSTEM carries errno (ETIMEDOUT from a sliced wait); every other code becomes
        // kSockHostNotFound, with the resolver's text kept for LastErrorDesc.
        SetLastError(resolved == EAI_SYSTEM ? errno : kSockHostNotFound);
        if (resolved != EAI_SYSTEM) m_lastErrorDetail = ::gai_strerror(resolved);
        return;
    }

    // Every address in turn (localhost may be ::1 first while the server listens on 127.0.0.1),
    // all within the one time-out.
    int error = EHOSTUNREACH;
    for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
        // Non-blocking, so connect returns EINPROGRESS and the wait goes through poll and the
        // deadline.
        m_fd = ::socket(address->ai_family, address->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC,
                        address->ai_protocol);
        if (m_fd < 0) {
            error = errno;
            continue;
        }
        int connected = ::connect(m_fd, address->ai_addr, address->ai_addrlen);
        if (connected != 0 && errno == EINPROGRESS) {
            if (WaitFor(POLLOUT, deadline)) {
                int soError = 0;
                socklen_t length = sizeof soError;
                // Once writable, SO_ERROR holds the outcome of the pending connect: 0 means
                // connected.
                if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &soError, &length) != 0) soError = errno;
                connected = soError == 0 ? 0 : -1;
                error = soError;
            } else {
                // WaitFor has set the last error: kSockTimeout or poll's errno.
                error = m_lastError;
            }
        } else if (connected != 0) {
            error = errno;
        }
        if (connected == 0) {
            error = 0;
            break;
        }
        ::close(m_fd);
        m_fd = -1;
        // The shared deadline is spent, so the remaining addresses would fail at once.
        if (error == kSockTimeout) break;
    }
    ::freeaddrinfo(found);
    SetLastError(error);
    if (error == 0 && OnStatus) OnStatus(*this, THookReason::HR_Connect, host + ":" + service);
}

// Takes the descriptor as its own: CloseSocket and the destructor close it.
void TTCPBlockSocket::Attach(int fd) {
    CloseSocket();
    SetLastError(0);
    m_fd = fd;
    // Accepted descriptors block by default; every wait here is a poll with the time-out.
    if (!SetNonBlocking(m_fd)) SetLastError(errno);
}

void TTCPBlockSocket::CloseSocket() {
    // The TLS session goes first, while the descriptor is still open.
    SslClose();
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

// Returns the bytes sent; a short count leaves the reason as the last error. Each stall takes a
// fresh deadline, so Timeout bounds each wait rather than the whole send.
std::size_t TTCPBlockSocket::SendBuffer(const void* buffer, std::size_t count) {
    SetLastError(0);
    if (m_fd < 0) {
        SetLastError(ENOTCONN);
        return 0;
    }
    if (m_ssl.Enabled()) return SslSend(buffer, count);

    const char* bytes = static_cast<const char*>(buffer);
    std::size_t sent = 0;
    while (sent < count) {
        // MSG_NOSIGNAL: a peer that has gone away is an error here, not SIGPIPE for the process.
        const ssize_t written = ::send(m_fd, bytes + sent, count - sent, MSG_NOSIGNAL);
        if (written > 0) {
            sent += static_cast<std::size_t>(written);
            ReportCount(THookReason::HR_WriteCount, static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno == EINTR) continue;
        if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(POLLOUT, DeadlineFromNow())) break;
            continue;
        }
        SetLastError(written < 0 ? errno : EIO);
        break;
    }
    return sent;
}

// Returns what the first successful recv gives, up to count, with one deadline for the whole call;
// 0 means nothing was read and the last error tells why (kSockClosed when the peer closed), except
// for count 0, which sets no error.
std::size_t TTCPBlockSocket::RecvBuffer(void* buffer, std::size_t count) {
    SetLastError(0);
    if (m_fd < 0) {
        SetLastError(ENOTCONN);
        return 0;
    }
    if (count == 0) return 0;
    if (m_ssl.Enabled()) return SslRecv(buffer, count);

    const auto deadline = DeadlineFromNow();
    for (;;) {
        const ssize_t received = ::recv(m_fd, buffer, count, 0);
        if (received > 0) {
            ReportCount(THookReason::HR_ReadCount, static_cast<std::size_t>(received));
            return static_cast<std::size_t>(received);
        }
        if (received == 0) {
            SetLastError(kSockClosed);
            return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!WaitFor(POLLIN, deadline)) return 0;
            continue;
        }
        SetLastError(errno);
        return 0;
    }
}

// The socket's own codes get fixed text; other values are taken as system error numbers.
std::string TTCPBlockSocket::LastErrorDesc() const {
    switch (m_lastError) {
        case 0:
            return "";
        case kSockTlsError:
            return m_ssl.LastErrorDesc().empty() ? "TLS error" : m_ssl.LastErrorDesc();
        case kSockClosed:
            return "Connection closed by peer";
        case kSockHostNotFound:
        {
            std::string text = "Host not found";
            if (!m_lastErrorDetail.empty()) text.append(": ").append(m_lastErrorDetail);
            return text;
        }
        default:
            return SystemMessage(m_lastError);
    }
}

}  // namespace qv
