#include "net/SynSrv.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <string_view>

#include "base/Clock.h"
#include "base/Format.h"
#include "base/Stream.h"
#include "net/synautil2.h"

namespace qv {

namespace {

// Waits are real polls in slices this long, so time-outs follow the injected clock.
constexpr int kWaitSliceMs = 50;
// How long a finished service discards what the peer still sends before closing, so that unread
// input does not turn the close into a reset that could drop the last answer.
constexpr auto kDrainTime = std::chrono::milliseconds(1000);
constexpr std::int64_t kDrainQuietMs = 100;
// The next line of a parked connection that was started again because data arrived.
constexpr int kFirstLineTimeoutMs = 3000;
constexpr int kQuietTimeMs = 3000;
constexpr std::uint32_t kStartTimeoutMs = 10000;
constexpr auto kStopTimeout = std::chrono::milliseconds(5000);
constexpr std::size_t kSendPiece = 16384;
// How far the listener looks into a parked connection's input for a first line that has arrived.
constexpr std::size_t kPeekBytes = 8192;
// Connections accepted in one pass at most, so that a flood of them does not hold up the rest.
constexpr int kAcceptBatch = 64;
constexpr int kEventBatch = 64;
// The epoll key of the listening socket; connections use their number.
constexpr std::uint64_t kListenerKey = ~std::uint64_t{0};
// How long the listener leaves its socket alone after an accept failed for want of descriptors or
// memory: the connection stays queued, so the socket stays readable, and trying again at once
// would only fail again.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// How long no new worker thread is tried after one could not be made (the user's process limit):
// connections wait meanwhile, served by a worker that is free or once a thread can be made.
constexpr auto kThreadStartPause = std::chrono::milliseconds(100);

// The pool entry (or one-off thread) running on this thread; compared with a connection's runner
// so that a service closing its own connection does not shut its own socket down.
thread_local const void* tl_runner = nullptr;

std::atomic<std::uint32_t> g_connectionNumber{0};

void RealSleep(std::chrono::milliseconds time) { std::this_thread::sleep_for(time); }

// The end of the pause after a failed thread start is read on every pass of the listener: an
// atomic that must not hide a lock.
static_assert(std::atomic<std::chrono::steady_clock::time_point>::is_always_lock_free);

// Half the descriptors the process may open: the rest of the program (database files, its own
// HTTPS connections) keeps the other half, however many connections outsiders open.
int DefaultConnectionLimit() {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 512;
    return static_cast<int>(std::clamp<rlim_t>(files.rlim_cur / 2, 1, INT_MAX));
}

void ThrowSocketError(int error) {
    throw ESynapseError(Format(res::synautil2::sSocketError, error, SystemMessage(error)));
}

}  // namespace

// ---- SendStream

bool SendStream(TTCPBlockSocket& socket, TStream& stream, std::int64_t count, bool chunked) {
    std::vector<char> buffer(kSendPiece);
    std::int64_t left = count;
    for (;;) {
        std::size_t want = kSendPiece;
        if (count >= 0) {
            if (left == 0) break;
            want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(kSendPiece)));
        }
        const std::size_t got = stream.Read(buffer.data(), want);
        if (got > 0) {
            if (chunked) {
                std::string head = Format("%x", static_cast<std::uint32_t>(got));
                head += "\r\n";
                if (socket.SendBuffer(head.data(), head.size()) != head.size()) return false;
            }
            if (socket.SendBuffer(buffer.data(), got) != got) return false;
            if (chunked && socket.SendBuffer("\r\n", 2) != 2) return false;
            if (count >= 0) left -= static_cast<std::int64_t>(got);
        }
        if (got < want) {
            // A stream read to its end is the normal ending only when no byte count was promised.
            if (count >= 0 && left > 0) return false;
            break;
        }
    }
    if (chunked) {
        static constexpr char kLastChunk[] = "0\r\n\r\n";
        if (socket.SendBuffer(kLastChunk, 5) != 5) return false;
    }
    return true;
}

// ---- TTCPListenSocket

TTCPListenSocket::TTCPListenSocket() = default;

TTCPListenSocket::~TTCPListenSocket() { CloseSocket(); }

void TTCPListenSocket::Fail(int error, const std::string& detail) {
    m_lastError = error;
    m_lastErrorDetail = detail;
    if (RaiseExcept) throw ESynapseError(Format(res::synautil2::sSocketError, error, LastErrorDesc()));
}

std::string TTCPListenSocket::LastErrorDesc() const {
    if (m_lastError == 0) return "";
    if (m_lastError == kSockHostNotFound) {
        std::string text = "Host not found";
        if (!m_lastErrorDetail.empty()) text.append(": ").append(m_lastErrorDetail);
        return text;
    }
    return SystemMessage(m_lastError);
}

void TTCPListenSocket::Bind(const std::string& address, const std::string& port) {
    CloseSocket();
    m_lastError = 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    // "localhost" is the loopback interface and never looked up: without a node name (and
    // without AI_PASSIVE) the resolver answers the loopback addresses.
    const std::string host = address.empty() ? std::string("0.0.0.0") : address;
    const char* node = IsLocalhostName(host) ? nullptr : host.c_str();
    if (node != nullptr) hints.ai_flags |= AI_PASSIVE;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(node, port.c_str(), &hints, &found);
    if (resolved != 0) {
        if (resolved == EAI_SYSTEM) return Fail(errno);
        return Fail(kSockHostNotFound, ::gai_strerror(resolved));
    }
    const int preferred = PreferIPv4 ? AF_INET : AF_INET6;
    const addrinfo* chosen = found;
    for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family == preferred) {
            chosen = entry;
            break;
        }
    }
    const int fd = ::socket(chosen->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const int error = errno;
        ::freeaddrinfo(found);
        return Fail(error);
    }
    m_fd = fd;
    // A redirect port is bound again soon after its last answer, while that connection may
    // still wait out TIME_WAIT; an active listener on the port still makes the bind fail.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (chosen->ai_family == AF_INET6 && IPv6Only >= 0) {
        const int v6only = IPv6Only;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    }
    const int bound = ::bind(fd, chosen->ai_addr, chosen->ai_addrlen);
    const int error = errno;
    ::freeaddrinfo(found);
    if (bound != 0) {
        CloseSocket();
        Fail(error);
    }
}

void TTCPListenSocket::Listen() {
    m_lastError = 0;
    if (m_fd < 0) return Fail(ENOTSOCK);
    if (::listen(m_fd, SOMAXCONN) != 0) Fail(errno);
}

bool TTCPListenSocket::CanRead(int timeoutMs) {
    pollfd entry{m_fd, POLLIN, 0};
    const int ready = ::poll(&entry, 1, timeoutMs);
    if (ready < 0 && errno != EINTR) Fail(errno);
    return ready > 0;
}

int TTCPListenSocket::Accept() {
    m_lastError = 0;
    m_remoteAddress.clear();
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(m_fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        // A peer that gave up between the wait and the accept is not a failure of the listener.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED && errno != EINTR) Fail(errno);
        return -1;
    }
    char host[NI_MAXHOST] = {};
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&peer), length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
        m_remoteAddress = host;
    return fd;
}

int TTCPListenSocket::LocalPort() const {
    if (m_fd < 0) return 0;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
    if (local.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port);
    return 0;
}

bool TTCPListenSocket::HasError() {
    if (m_fd < 0) return true;
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error != 0) m_lastError = error;
    return error != 0;
}

void TTCPListenSocket::Shutdown() {
    const int fd = m_fd;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void TTCPListenSocket::CloseSocket() {
    const int fd = m_fd.exchange(-1);
    if (fd >= 0) ::close(fd);
}

// ---- TSynTcpSrvConnection

TSynTcpSrvConnection::TSynTcpSrvConnection(TSynTcpServer& server)
    : m_server(server),
      m_socket(std::make_unique<TTCPBlockSocket>()),
      m_onCommand(server.OnCommand),
      m_lineTimeout(server.LineTimeout),
      m_firstLineTimeout(server.FirstLineTimeout),
      m_number(++g_connectionNumber) {
    Touch();
    m_server.AddConnection(this);
}

TSynTcpSrvConnection::~TSynTcpSrvConnection() {
    bool waitForService = false;
    {
        std::lock_guard lock(m_server.m_connLock);
        if (m_runner != nullptr && m_runner != tl_runner) {
            m_active = false;
            if (m_socket->Handle() >= 0) ::shutdown(m_socket->Handle(), SHUT_RDWR);
            waitForService = true;
        }
    }
    while (waitForService) {
        RealSleep(std::chrono::milliseconds(50));
        std::lock_guard lock(m_server.m_connLock);
        waitForService = m_runner != nullptr;
    }
    {
        std::lock_guard lock(m_server.m_connLock);
        CloseGracefully(false);
        m_socket->CloseSocket();
    }
    m_server.RemoveConnection(this);
}

void TSynTcpSrvConnection::Touch() { m_lastActivity = Clock().TickCount(); }

bool TSynTcpSrvConnection::SetSocket(int handle, const std::string& remoteAddress) {
    m_socket->Attach(handle);
    if (m_socket->LastError() != 0) return false;
    m_remoteAddress = remoteAddress;
    m_active = true;
    Touch();
    m_acceptedAt = LastActivity();
    return true;
}

void TSynTcpSrvConnection::Start() { m_server.StartService(*this); }

void TSynTcpSrvConnection::Execute() {
    m_quiet = false;
    Touch();
    if (m_server.OnConnectionExecute) {
        m_server.OnConnectionExecute(*this);
        return;
    }
    if (!m_onCommand) return;
    int timeout = kFirstLineTimeoutMs;
    m_requestStart = Clock().TickCount();
    if (!m_invited) {
        m_invited = true;
        // The first line's time ran from the accept; what is already here is still read.
        m_requestStart = m_acceptedAt;
        if (m_firstLineTimeout > 0) {
            const std::uint32_t waited = std::min<std::uint32_t>(Clock().TickCount() - m_acceptedAt, INT32_MAX);
            timeout = std::max(kWaitSliceMs, m_firstLineTimeout - static_cast<int>(waited));
        }
        if (m_server.OnSendInvite) m_server.OnSendInvite(*this);
    }
    while (Active()) {
        Touch();
        const std::string line = ReadLine(timeout);
        Touch();
        if (line.empty() && m_socket->LastError() != 0) break;
        if (!m_onCommand) break;
        m_onCommand(*this, line);
        Touch();
        timeout = m_lineTimeout;
        m_requestStart = LastActivity();
        if (!Active()) break;
        // Quiet means no data for this long after the handler's last activity.
        if (m_bufferPos == m_buffer.size() && !WaitReadableSince(LastActivity(), kQuietTimeMs)) {
            m_quiet = true;
            break;
        }
    }
}

bool TSynTcpSrvConnection::WaitReadable(int timeoutMs) { return WaitReadableSince(Clock().TickCount(), timeoutMs); }

bool TSynTcpSrvConnection::WaitReadableSince(std::uint32_t start, int timeoutMs) {
    for (;;) {
        const int fd = m_socket->Handle();
        if (fd < 0) {
            m_socket->SetLastError(ENOTCONN);
            return false;
        }
        int slice = kWaitSliceMs;
        if (timeoutMs > 0) {
            const std::uint32_t elapsed = Clock().TickCount() - start;
            if (elapsed >= static_cast<std::uint32_t>(timeoutMs)) {
                m_socket->SetLastError(kSockTimeout);
                return false;
            }
            slice = static_cast<int>(std::min<std::uint32_t>(kWaitSliceMs, static_cast<std::uint32_t>(timeoutMs) - elapsed));
        }
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, slice);
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) {
            m_socket->SetLastError(errno);
            return false;
        }
    }
}

void TSynTcpSrvConnection::SetReadDeadline(std::uint32_t tick) {
    m_readDeadline = tick;
    m_hasReadDeadline = true;
}

int TSynTcpSrvConnection::CapToReadDeadline(int timeoutMs) const {
    if (!m_hasReadDeadline) return timeoutMs;
    const auto left = static_cast<std::int32_t>(m_readDeadline - Clock().TickCount());
    // A moment even when the time is up: what has arrived is still taken.
    const int cap = std::max<std::int32_t>(left, 1);
    return timeoutMs <= 0 ? cap : std::min(timeoutMs, cap);
}

bool TSynTcpSrvConnection::WaitForData(int timeoutMs) {
    if (m_bufferPos < m_buffer.size()) return true;
    return WaitReadable(timeoutMs);
}

std::string TSynTcpSrvConnection::ReadLine(int timeoutMs) {
    timeoutMs = CapToReadDeadline(timeoutMs);
    const std::uint32_t start = Clock().TickCount();
    std::size_t searchFrom = m_bufferPos;
    for (;;) {
        const std::size_t end = m_buffer.find("\r\n", searchFrom);
        if (end != std::string::npos) {
            std::string line = m_buffer.substr(m_bufferPos, end - m_bufferPos);
            m_bufferPos = end + 2;
            if (m_bufferPos == m_buffer.size()) {
                m_buffer.clear();
                m_bufferPos = 0;
            }
            m_socket->SetLastError(0);
            return line;
        }
        // A peer that never ends its line must not make us hold all it sends.
        if (m_buffer.size() - m_bufferPos > kMaxLineLength + 1) {
            m_socket->SetLastError(EMSGSIZE);
            return "";
        }
        searchFrom = m_buffer.size() > 0 ? m_buffer.size() - 1 : 0;
        searchFrom = std::max(searchFrom, m_bufferPos);
        int left = 0;
        if (timeoutMs > 0) {
            const std::uint32_t elapsed = Clock().TickCount() - start;
            if (elapsed >= static_cast<std::uint32_t>(timeoutMs)) {
                m_socket->SetLastError(kSockTimeout);
                return "";
            }
            left = timeoutMs - static_cast<int>(elapsed);
        }
        if (!WaitReadable(left)) return "";
        char chunk[4096];
        const ssize_t received = ::recv(m_socket->Handle(), chunk, sizeof chunk, MSG_DONTWAIT);
        if (received > 0) {
            if (m_bufferPos > 0) {
                m_buffer.erase(0, m_bufferPos);
                searchFrom -= std::min(searchFrom, m_bufferPos);
                m_bufferPos = 0;
            }
            m_buffer.append(chunk, static_cast<std::size_t>(received));
        } else if (received == 0) {
            m_socket->SetLastError(kSockClosed);
            return "";
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            m_socket->SetLastError(errno);
            return "";
        }
    }
}

std::size_t TSynTcpSrvConnection::ReadBytes(void* buffer, std::size_t count, int timeoutMs) {
    timeoutMs = CapToReadDeadline(timeoutMs);
    char* out = static_cast<char*>(buffer);
    std::size_t done = std::min(count, m_buffer.size() - m_bufferPos);
    std::memcpy(out, m_buffer.data() + m_bufferPos, done);
    m_bufferPos += done;
    if (m_bufferPos == m_buffer.size()) {
        m_buffer.clear();
        m_bufferPos = 0;
    }
    m_socket->SetLastError(0);
    const std::uint32_t start = Clock().TickCount();
    while (done < count) {
        int left = 0;
        if (timeoutMs > 0) {
            const std::uint32_t elapsed = Clock().TickCount() - start;
            if (elapsed >= static_cast<std::uint32_t>(timeoutMs)) {
                m_socket->SetLastError(kSockTimeout);
                break;
            }
            left = timeoutMs - static_cast<int>(elapsed);
        }
        if (!WaitReadable(left)) break;
        const ssize_t received = ::recv(m_socket->Handle(), out + done, count - done, MSG_DONTWAIT);
        if (received > 0) {
            done += static_cast<std::size_t>(received);
        } else if (received == 0) {
            m_socket->SetLastError(kSockClosed);
            break;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            m_socket->SetLastError(errno);
            break;
        }
    }
    return done;
}

bool TSynTcpSrvConnection::Close() {
    std::lock_guard lock(m_server.m_connLock);
    m_active = false;
    if (m_runner != nullptr) {
        if (m_runner != tl_runner && m_socket->Handle() >= 0) ::shutdown(m_socket->Handle(), SHUT_RDWR);
        return false;
    }
    delete this;
    return true;
}

bool TSynTcpSrvConnection::IsDead() { return Probe() == TPeerState::Gone; }

TSynTcpSrvConnection::TPeerState TSynTcpSrvConnection::Probe() {
    const int fd = m_socket->Handle();
    if (fd < 0) return TPeerState::Gone;
    // SO_ERROR reports soft errors too (an ICMP unreachable), which poll does not show.
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return TPeerState::Gone;
    const bool buffered = m_bufferPos < m_buffer.size();
    pollfd entry{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&entry, 1, 0) <= 0) return buffered ? TPeerState::Sent : TPeerState::Quiet;
    // A peer that has closed its end is gone, even with bytes of a request still unread: an answer
    // to them would go nowhere (browsers never half-close), and a program that connects, sends a
    // line and closes at once must not hold a place or a worker.
    if ((entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return TPeerState::Gone;
    if (buffered) return TPeerState::Sent;
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0 || waiting == 0) return TPeerState::Gone;
    return TPeerState::Sent;
}

bool TSynTcpSrvConnection::HasWaitingData() {
    if (m_bufferPos < m_buffer.size()) return true;
    const int fd = m_socket->Handle();
    if (fd < 0) return false;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 0) <= 0) return false;
    int waiting = 0;
    return ::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0;
}

bool TSynTcpSrvConnection::HasWaitingLine() {
    if (m_buffer.find("\r\n", m_bufferPos) != std::string::npos) return true;
    const int fd = m_socket->Handle();
    if (fd < 0) return false;
    char peek[kPeekBytes];
    const ssize_t waiting = ::recv(fd, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
    return waiting > 0 && std::string_view(peek, static_cast<std::size_t>(waiting)).find("\r\n") != std::string_view::npos;
}

void TSynTcpSrvConnection::CloseGracefully(bool drain) {
    const int fd = m_socket->Handle();
    if (fd < 0) return;
    // Never SO_LINGER 0: the close must deliver what was sent, ending with FIN, not a reset.
    ::shutdown(fd, SHUT_WR);
    if (drain) {
        const auto until = std::chrono::steady_clock::now() + kDrainTime;
        char discard[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            // What is on its way arrives within moments; a peer that stays silent is not waited for.
            pollfd entry{fd, POLLIN, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(std::min<std::int64_t>(left.count(), kDrainQuietMs)));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) break;
            const ssize_t received = ::recv(fd, discard, sizeof discard, MSG_DONTWAIT);
            if (received == 0) break;
            if (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
        }
    }
}

// ---- TSynTcpServer

struct TSynTcpServer::TExecLoop {
    TSynTcpSrvConnection* task = nullptr;
    bool idle = false;
    bool woken = false;
    std::condition_variable wake;
};

TSynTcpServer::TSynTcpServer() = default;

TSynTcpServer::~TSynTcpServer() {
    Stop();
    m_spareThreads = 0;
    WakeIdleThreads();
    // Detached workers touch the server until their very last step; wait for all of them.
    while (m_threadCount.load() > 0) RealSleep(std::chrono::milliseconds(10));
    std::vector<TSynTcpSrvConnection*> left;
    {
        std::lock_guard lock(m_connLock);
        for (const auto& [number, connection] : m_connections) left.push_back(connection);
    }
    for (TSynTcpSrvConnection* connection : left) delete connection;
}

void TSynTcpServer::SetPort(const std::string& value) {
    if (Active()) SetActive(false);
    m_port = value;
}

void TSynTcpServer::SetLocalAddress(const std::string& value) {
    if (Active()) SetActive(false);
    m_localAddress = value;
}

void TSynTcpServer::SetActive(bool value) {
    // A listener that has failed is no longer active, but its thread and its workers are still
    // to be waited for.
    if (value == Active() && (value || !m_listener.joinable())) return;
    if (value) {
        Start();
    } else {
        Stop();
    }
}

void TSynTcpServer::Start() {
    if (m_port.empty()) throw ESynapseError(res::synsrv::sMissingPort);
    // What a failed listener left behind.
    if (m_listener.joinable()) Stop();
    {
        std::lock_guard lock(m_stateLock);
        m_listenerError.clear();
        m_state = TListenerState::Starting;
    }
    const std::uint32_t start = Clock().TickCount();
    m_active = true;
    ++m_threadCount;
    try {
        m_listener = std::thread([this] { ListenerMain(); });
    } catch (...) {
        --m_threadCount;
        m_active = false;
        throw;
    }
    bool started = false;
    std::string error;
    {
        std::unique_lock lock(m_stateLock);
        for (;;) {
            if (m_state != TListenerState::Starting) {
                started = true;
                break;
            }
            if (Clock().TickCount() - start >= kStartTimeoutMs) break;
            m_stateChanged.wait_for(lock, std::chrono::milliseconds(10));
        }
        error = m_listenerError;
    }
    if (!started) {
        // The listener sees Active false as soon as it gets going and ends without serving.
        m_active = false;
        m_listener.join();
        throw ESynapseError(res::synsrv::sListenerNotStarted);
    }
    if (!error.empty()) {
        m_active = false;
        m_listener.join();
        throw ESynapseError(error);
    }
}

void TSynTcpServer::Stop() {
    m_active = false;
    if (m_listener.joinable()) {
        bool stillListening = false;
        {
            std::unique_lock lock(m_stateLock);
            stillListening = !m_stateChanged.wait_for(lock, kStopTimeout,
                                                      [this] { return m_state != TListenerState::Listening; });
            if (stillListening && m_listenSocket) m_listenSocket->Shutdown();
        }
        if (stillListening) LogMessage(res::synsrv::sUnableToStopMain);
        m_listener.join();
    }
    CloseAll();
    const auto until = std::chrono::steady_clock::now() + kStopTimeout;
    for (;;) {
        bool done = ConnectionCount() == 0;
        if (done) {
            std::lock_guard poolLock(m_poolLock);
            done = m_pool.empty() && m_idleCount == 0;
        }
        // A worker leaves the pool a moment before it has ended; the listener has been joined.
        done = done && m_threadCount.load() == 0;
        if (done) break;
        if (std::chrono::steady_clock::now() >= until) {
            LogMessage(res::synsrv::sUnableToStopWorkers);
            break;
        }
        RealSleep(std::chrono::milliseconds(10));
    }
}

void TSynTcpServer::CloseAll() {
    {
        std::lock_guard lock(m_connLock);
        std::vector<TSynTcpSrvConnection*> connections;
        for (const auto& [number, connection] : m_connections) connections.push_back(connection);
        for (TSynTcpSrvConnection* connection : connections) connection->Close();
    }
    WakeIdleThreads();
}

void TSynTcpServer::ListenerMain() {
    try {
        Execute(m_localAddress);
        std::lock_guard lock(m_stateLock);
        m_listenSocket.reset();
        m_state = TListenerState::Stopped;
    } catch (const std::exception& e) {
        ListenerFailed(e.what());
    } catch (...) {
        ListenerFailed(nullptr);
    }
    m_boundPort = 0;
    m_connectionLimit = 0;
    m_stateChanged.notify_all();
    --m_threadCount;
}

void TSynTcpServer::ListenerFailed(const char* what) {
    std::unique_lock lock(m_stateLock);
    m_listenSocket.reset();
    m_listenerError = what != nullptr ? what : "";
    if (m_listenerError.empty()) m_listenerError = "Listener failed";
    const bool wasListening = m_state == TListenerState::Listening;
    m_state = TListenerState::Failed;
    lock.unlock();
    if (!wasListening) return;
    if (what != nullptr) LogMessage(res::synsrv::sFatalCrash + std::string(what));
    EndAfterFailure();
}

void TSynTcpServer::EndAfterFailure() {
    // Nothing accepts or serves any more: the server says so, and what it holds goes. A stop or a
    // new start still joins this thread and waits for the workers.
    m_active = false;
    CloseAll();
}

std::unique_ptr<TTCPListenSocket> TSynTcpServer::CreateSocket() {
    auto socket = std::make_unique<TTCPListenSocket>();
    socket->RaiseExcept = true;
    return socket;
}

void TSynTcpServer::Execute(const std::string& address) {
    std::unique_ptr<TTCPListenSocket> socket = CreateSocket();
    socket->Bind(address.empty() ? std::string("0.0.0.0") : address, m_port);
    socket->Listen();
    socket->RaiseExcept = false;
    TTCPListenSocket* listener = socket.get();

    // One set watches the listening socket and every parked connection.
    const int watch = ::epoll_create1(EPOLL_CLOEXEC);
    if (watch < 0) ThrowSocketError(errno);
    struct TWatchScope {
        TSynTcpServer& server;
        int fd;
        ~TWatchScope() {
            std::lock_guard lock(server.m_connLock);
            server.m_watchFd = -1;
            for (const auto& [number, connection] : server.m_connections) {
                connection->m_watched = false;
                connection->m_idleKey = 0;
                connection->m_queued = false;
            }
            server.m_waiting.clear();
            server.m_expiries.clear();
            server.m_idle.clear();
            ::close(fd);
        }
    } watchScope{*this, watch};
    // The listening socket is watched only while an accept may succeed: it stays readable as long
    // as connections queue, so watching it meanwhile would wake the loop at once, again and again.
    bool listenerWatched = false;
    const auto watchListener = [&](bool value) {
        if (value == listenerWatched) return;
        epoll_event listenEvent{};
        listenEvent.events = EPOLLIN;
        listenEvent.data.u64 = kListenerKey;
        if (::epoll_ctl(watch, value ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener->Handle(), &listenEvent) != 0)
            ThrowSocketError(errno);
        listenerWatched = value;
    };
    watchListener(true);
    {
        std::lock_guard lock(m_connLock);
        m_watchFd = watch;
    }
    m_connectionLimit = MaxConnections > 0 ? MaxConnections : DefaultConnectionLimit();

    m_boundPort = listener->LocalPort();
    {
        std::lock_guard lock(m_stateLock);
        m_listenSocket = std::move(socket);
        m_state = TListenerState::Listening;
    }
    m_stateChanged.notify_all();

    int errors = 0;
    epoll_event events[kEventBatch];
    std::vector<std::uint32_t> readable;
    // Every connection held is served or has a request waiting: new ones wait in the queue.
    bool full = false;
    auto acceptPausedUntil = std::chrono::steady_clock::time_point::min();
    while (Active()) {
        try {
            if (full) full = !MakeRoom();
            watchListener(!full && std::chrono::steady_clock::now() >= acceptPausedUntil);
            const int count = ::epoll_wait(watch, events, kEventBatch, kWaitSliceMs);
            if (count < 0 && errno != EINTR) ThrowSocketError(errno);
            bool acceptDue = false;
            readable.clear();
            for (int i = 0; i < count; ++i) {
                if (events[i].data.u64 == kListenerKey) {
                    acceptDue = true;
                } else {
                    readable.push_back(static_cast<std::uint32_t>(events[i].data.u64));
                }
            }
            if (!readable.empty()) {
                std::lock_guard lock(m_connLock);
                for (const std::uint32_t number : readable) OnReadable(number);
            }
            for (int i = 0; acceptDue && i < kAcceptBatch; ++i) {
                // Room is made only for a connection that is there.
                if (i > 0 && !listener->CanRead(0)) break;
                if (!MakeRoom()) {
                    full = true;
                    break;
                }
                const int handle = listener->Accept();
                if (handle < 0) {
                    // A failure leaves the connection queued; for want of descriptors or memory
                    // (EMFILE, ENFILE, ENOBUFS, ENOMEM) until some are free again, which takes a while.
                    if (listener->LastError() != 0) acceptPausedUntil = std::chrono::steady_clock::now() + kAcceptPause;
                    break;
                }
                AcceptOne(handle, listener->RemoteAddress());
                errors = 0;
            }
            if (listener->HasError()) {
                RealSleep(std::chrono::milliseconds(200));
            } else {
                Sweep();
            }
        } catch (const std::exception&) {
            if (++errors >= 10) throw;
            RealSleep(std::chrono::milliseconds(200));
        }
    }
}

TSynTcpSrvConnection* TSynTcpServer::CreateConnection() { return new TSynTcpSrvConnection(*this); }

void TSynTcpServer::LogMessage(const std::string& /*text*/) {}

void TSynTcpServer::StartThread(std::function<void()> body) { std::thread(std::move(body)).detach(); }

void TSynTcpServer::AcceptOne(int handle, const std::string& remoteAddress) {
    TSynTcpSrvConnection* connection = nullptr;
    try {
        connection = CreateConnection();
    } catch (...) {
        ::close(handle);
        throw;
    }
    if (connection == nullptr) {
        ::close(handle);
        return;
    }
    if (!connection->SetSocket(handle, remoteAddress)) {
        // The socket may already own the handle; then freeing the connection closes it.
        if (connection->Socket().Handle() != handle) ::close(handle);
        delete connection;
        return;
    }
    std::lock_guard lock(m_connLock);
    // A peer that has sent its bytes and gone before the accept is dropped here, without a worker.
    if (connection->IsDead()) {
        delete connection;
        return;
    }
    // Connections whose requests came first get free workers before this one, so a stream of
    // new connections cannot keep them waiting.
    StartWaiting();
    if (m_waiting.empty() && MayStartThread()) {
        connection->Start();
        if (connection->m_runner != nullptr) return;
    }
    std::uint64_t expiry = 0;
    if (connection->m_firstLineTimeout > 0) {
        const std::uint64_t now = Clock().TickCount64();
        const std::uint32_t since = static_cast<std::uint32_t>(now) - connection->m_acceptedAt;
        expiry = now - since + static_cast<std::uint32_t>(connection->m_firstLineTimeout);
    }
    Park(*connection, expiry);
}

void TSynTcpServer::Sweep() {
    std::lock_guard lock(m_connLock);
    StartWaiting();
    CloseExpired();
}

void TSynTcpServer::Park(TSynTcpSrvConnection& connection, std::uint64_t expiry) {
    connection.m_expiry = expiry;
    if (expiry != 0) m_expiries.emplace(expiry, connection.Number());
    // Unwatched, it waits for a worker, whose reads have their own time-outs.
    if (Watch(connection, true)) {
        SetIdle(connection, true);
    } else {
        Queue(connection);
    }
}

void TSynTcpServer::Queue(TSynTcpSrvConnection& connection) {
    SetIdle(connection, false);
    connection.m_queued = true;
    m_waiting.push_back(connection.Number());
    // Its request is here; only its peer's leaving is news now, and drops it at once.
    Watch(connection, false);
}

void TSynTcpServer::SetIdle(TSynTcpSrvConnection& connection, bool idle) {
    if (connection.m_idleKey != 0) {
        m_idle.erase(connection.m_idleKey);
        connection.m_idleKey = 0;
    }
    if (!idle) return;
    connection.m_idleKey = ++m_idleCounter;
    m_idle.emplace(connection.m_idleKey, connection.Number());
}

bool TSynTcpServer::MakeRoom() {
    std::lock_guard lock(m_connLock);
    const auto limit = static_cast<std::size_t>(std::max(m_connectionLimit.load(), 1));
    auto next = m_idle.begin();
    while (m_connections.size() >= limit && next != m_idle.end()) {
        const auto found = m_connections.find(next->second);
        // Freeing a connection takes it out of the list, so step past it first.
        ++next;
        if (found == m_connections.end()) continue;
        TSynTcpSrvConnection& connection = *found->second;
        // A request that has arrived is served, not given up: its report is on its way.
        if (connection.m_runner != nullptr || connection.Probe() == TSynTcpSrvConnection::TPeerState::Sent) continue;
        connection.Close();
    }
    return m_connections.size() < limit;
}

bool TSynTcpServer::Watch(TSynTcpSrvConnection& connection, bool forData) {
    const int fd = connection.Socket().Handle();
    if (m_watchFd < 0 || fd < 0) return false;
    epoll_event event{};
    // One report each time it is armed: the listener then decides, and a connection waiting for
    // a worker does not report its data again and again.
    event.events = (forData ? EPOLLIN : 0u) | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = connection.Number();
    if (::epoll_ctl(m_watchFd, connection.m_watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event) != 0) return false;
    connection.m_watched = true;
    return true;
}

void TSynTcpServer::OnReadable(std::uint32_t number) {
    const auto found = m_connections.find(number);
    if (found == m_connections.end()) return;
    TSynTcpSrvConnection& connection = *found->second;
    if (connection.m_runner != nullptr) return;
    const TSynTcpSrvConnection::TPeerState state = connection.Probe();
    if (state == TSynTcpSrvConnection::TPeerState::Gone) {
        delete &connection;
    } else if (connection.m_queued) {
        Watch(connection, false);
    } else if (state == TSynTcpSrvConnection::TPeerState::Sent || !Watch(connection, true)) {
        Queue(connection);
    }
}

void TSynTcpServer::StartWaiting() {
    // No look at the queue while every worker is busy: a waiting connection whose peer leaves is
    // dropped on its watch's report meanwhile.
    while (!m_waiting.empty() && MayStartThread()) {
        TSynTcpSrvConnection* connection = FrontWaiting();
        if (connection == nullptr) return;
        m_waiting.pop_front();
        connection->m_queued = false;
        connection->Start();
        if (connection->m_runner == nullptr) {
            m_waiting.push_front(connection->Number());
            connection->m_queued = true;
            return;
        }
    }
}

TSynTcpSrvConnection* TSynTcpServer::FrontWaiting() {
    while (!m_waiting.empty()) {
        const auto found = m_connections.find(m_waiting.front());
        if (found == m_connections.end() || !found->second->m_queued) {
            m_waiting.pop_front();
            continue;
        }
        TSynTcpSrvConnection& connection = *found->second;
        if (!connection.IsDead()) return &connection;
        m_waiting.pop_front();
        delete &connection;
    }
    return nullptr;
}

bool TSynTcpServer::TakeWaiting(TExecLoop& entry) {
    std::lock_guard connLock(m_connLock);
    if (!Active()) return false;
    TSynTcpSrvConnection* connection = FrontWaiting();
    if (connection == nullptr) return false;
    m_waiting.pop_front();
    connection->m_queued = false;
    std::lock_guard poolLock(m_poolLock);
    entry.task = connection;
    connection->m_runner = &entry;
    return true;
}

void TSynTcpServer::CloseExpired() {
    const std::uint64_t now = Clock().TickCount64();
    while (!m_expiries.empty() && m_expiries.begin()->first < now) {
        const auto [expiry, number] = *m_expiries.begin();
        m_expiries.erase(m_expiries.begin());
        const auto found = m_connections.find(number);
        if (found == m_connections.end()) continue;
        TSynTcpSrvConnection& connection = *found->second;
        if (connection.m_runner != nullptr || connection.m_expiry != expiry) continue;
        connection.m_expiry = 0;
        // A request that has arrived and only waits for a worker is not given up: for a first
        // request its whole line, for a kept connection any byte of its next one.
        if (connection.m_invited ? connection.HasWaitingData() : connection.HasWaitingLine()) continue;
        connection.Close();
    }
}

int TSynTcpServer::MaxThreads() const { return std::max(m_maxThreads.load(), m_spareThreads.load()); }

void TSynTcpServer::SetMaxThreads(int value) { m_maxThreads = std::max(value, 1); }

void TSynTcpServer::SetSpareThreads(int value) {
    m_spareThreads = std::max(value, 0);
    WakeIdleThreads();
    for (;;) {
        {
            std::lock_guard lock(m_poolLock);
            if (m_idleCount <= m_spareThreads.load()) break;
        }
        RealSleep(std::chrono::milliseconds(10));
    }
}

bool TSynTcpServer::MayStartThread() {
    int idle = 0;
    if (SpareThreads() > 0) {
        std::lock_guard lock(m_poolLock);
        idle = m_idleCount;
    }
    // An idle pool thread needs no new one.
    if (idle == 0 && std::chrono::steady_clock::now() < m_threadsRefusedUntil.load()) return false;
    return m_threadCount.load() - idle < MaxThreads();
}

bool TSynTcpServer::TryStartThread(std::function<void()> body) {
    try {
        StartThread(std::move(body));
        return true;
    } catch (const std::exception&) {
        // Not the listener's failure: the connection waits, and a thread is tried again later.
        m_threadsRefusedUntil = std::chrono::steady_clock::now() + kThreadStartPause;
        return false;
    }
}

void TSynTcpServer::StartService(TSynTcpSrvConnection& connection) {
    if (!MayStartThread()) return;
    if (SpareThreads() == 0) {
        std::lock_guard lock(m_connLock);
        auto entry = std::make_unique<TExecLoop>();
        entry->task = &connection;
        connection.m_runner = entry.get();
        SetIdle(connection, false);
        ++m_threadCount;
        const bool started = TryStartThread([this, loop = entry.get()] {
            tl_runner = loop;
            RunService(*loop->task);
            delete loop;
            --m_threadCount;
        });
        if (started) {
            entry.release();
        } else {
            connection.m_runner = nullptr;
            --m_threadCount;
        }
        return;
    }

    // Always the connection list before the pool, as in the sweep.
    std::lock_guard connLock(m_connLock);
    std::lock_guard poolLock(m_poolLock);
    TExecLoop* entry = nullptr;
    for (const auto& candidate : m_pool) {
        if (candidate->idle && candidate->task == nullptr) {
            entry = candidate.get();
            break;
        }
    }
    const bool fresh = entry == nullptr;
    if (fresh) {
        m_pool.push_back(std::make_unique<TExecLoop>());
        entry = m_pool.back().get();
    } else {
        entry->idle = false;
        --m_idleCount;
    }
    entry->task = &connection;
    connection.m_runner = entry;
    SetIdle(connection, false);
    if (!fresh) {
        entry->wake.notify_one();
        return;
    }
    ++m_threadCount;
    if (!TryStartThread([this, entry] { PoolThreadMain(entry); })) {
        --m_threadCount;
        connection.m_runner = nullptr;
        m_pool.pop_back();
    }
}

void TSynTcpServer::PoolThreadMain(TExecLoop* entry) {
    tl_runner = entry;
    std::unique_lock lock(m_poolLock);
    for (;;) {
        if (entry->task != nullptr) {
            TSynTcpSrvConnection* task = entry->task;
            lock.unlock();
            RunService(*task);
            lock.lock();
            entry->task = nullptr;
            // A connection waiting for a worker is served on this thread next, so that no thread
            // ends here while the listener starts another for it. Not idle, the entry is not
            // given a task by anyone else meanwhile.
            lock.unlock();
            const bool next = TakeWaiting(*entry);
            lock.lock();
            if (next) continue;
        }
        if (m_idleCount < SpareThreads() && Active()) {
            entry->idle = true;
            ++m_idleCount;
            entry->wake.wait(lock, [entry] { return entry->task != nullptr || entry->woken; });
            // Whoever woke the entry took it out of the idle count.
            entry->woken = false;
            continue;
        }
        break;
    }
    const auto found = std::find_if(m_pool.begin(), m_pool.end(), [entry](const auto& item) { return item.get() == entry; });
    if (found != m_pool.end()) m_pool.erase(found);
    lock.unlock();
    --m_threadCount;
}

void TSynTcpServer::RunService(TSynTcpSrvConnection& connection) {
    try {
        connection.Execute();
    } catch (...) {
        // A failing handler ends the service; the connection is closed below.
        connection.m_quiet = false;
    }
    const bool park = connection.m_quiet && connection.Active() && Active() && !connection.IsDead();
    if (!park) connection.CloseGracefully(true);

    std::lock_guard lock(m_connLock);
    connection.m_runner = nullptr;
    if (park && connection.Active() && Active()) {
        std::uint64_t expiry = 0;
        if (KeepConnectionTime > 0) {
            const std::uint64_t now = Clock().TickCount64();
            const std::uint32_t quiet = static_cast<std::uint32_t>(now) - connection.LastActivity();
            expiry = now - quiet + static_cast<std::uint64_t>(KeepConnectionTime) * 1000u;
        }
        Park(connection, expiry);
        return;
    }
    connection.m_active = false;
    delete &connection;
}

void TSynTcpServer::WakeIdleThreads() {
    std::lock_guard lock(m_poolLock);
    for (const auto& entry : m_pool) {
        if (entry->idle && entry->task == nullptr) {
            entry->idle = false;
            entry->woken = true;
            --m_idleCount;
            entry->wake.notify_one();
        }
    }
}

void TSynTcpServer::AddConnection(TSynTcpSrvConnection* connection) {
    std::lock_guard lock(m_connLock);
    m_connections.emplace(connection->Number(), connection);
}

void TSynTcpServer::RemoveConnection(TSynTcpSrvConnection* connection) {
    std::lock_guard lock(m_connLock);
    SetIdle(*connection, false);
    const auto found = m_connections.find(connection->Number());
    if (found != m_connections.end() && found->second == connection) m_connections.erase(found);
}

int TSynTcpServer::ConnectionCount() {
    std::lock_guard lock(m_connLock);
    return static_cast<int>(m_connections.size());
}

int TSynTcpServer::ParkedCount() {
    std::lock_guard lock(m_connLock);
    return static_cast<int>(std::count_if(m_connections.begin(), m_connections.end(),
                                          [](const auto& entry) { return entry.second->m_runner == nullptr; }));
}

int TSynTcpServer::IdleThreadCount() {
    std::lock_guard lock(m_poolLock);
    return m_idleCount;
}

}  // namespace qv
