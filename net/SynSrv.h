#pragma once

// A threaded TCP server: one listener thread accepts connections, each connection's service runs
// on a worker taken from a small pool, and a connection that falls quiet is parked in the list
// and picked up again by the listener when data arrives (keep-alive). The listener watches the
// parked connections through one epoll set and keeps their time limits in order, so a pass costs
// what has happened since the last one, not a look at every connection. It holds no more
// connections than its limit, well below the process's descriptors: idle ones give way to new
// ones, and one whose peer has gone before a worker came for it is dropped without a worker. A
// worker whose service ends serves the next connection waiting for one; when no thread can be made
// for a worker, the connection waits until one can. A service either hands the whole connection
// to OnConnectionExecute or reads CR LF lines and hands each one to OnCommand (line mode, which the
// HTTP server builds on).
//
// Time-outs of the services and of the keep-alive cut-off are measured with the injectable clock
// (base/Clock.h); the waits themselves are real polls in short slices, so a test that moves the
// clock sees a connection time out at once.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/Exception.h"
#include "net/BlockSocket.h"

namespace qv {

class TStream;
class TSynTcpServer;
class TSynTcpSrvConnection;

namespace res::synsrv {
constexpr char sMissingPort[] = "Missing server Port";
constexpr char sFatalCrash[] = "Fatal crash. ";
constexpr char sUnableToStopMain[] = "Unable to stop main server thread.";
constexpr char sUnableToStopWorkers[] = "Unable to stop all worker threads.";
constexpr char sListenerNotStarted[] = "The server did not start listening within ten seconds.";
}  // namespace res::synsrv

/// A socket or server failure (bind, listen, a missing port).
class ESynapseError : public Exception {
public:
    using Exception::Exception;
};

/// Clears the pointer first, then frees what it held, so code reached from the destructor never
/// sees a half-destroyed object through it.
template <class T>
void FreeAndClear(std::unique_ptr<T>& object) {
    std::unique_ptr<T> held(object.release());
    held.reset();
}
template <class T>
void FreeAndClear(T*& object) {
    T* held = object;
    object = nullptr;
    delete held;
}

/// Sends count bytes of stream from its position (all that is left when count is negative), in
/// pieces of at most 16384 bytes. Chunked: each piece goes as one HTTP/1.1 chunk (hex size CR LF,
/// bytes, CR LF) and the last chunk ("0" CR LF CR LF) follows when the stream was exhausted
/// normally. Stops at a short read of the stream or a socket failure; true when every byte due
/// was read and sent.
bool SendStream(TTCPBlockSocket& socket, TStream& stream, std::int64_t count, bool chunked);

/// The listening side of a TCP socket: bind, listen, accept with a wait. Failures leave
/// LastError and its text and, with RaiseExcept, raise ESynapseError with that text as well.
class TTCPListenSocket {
public:
    TTCPListenSocket();
    virtual ~TTCPListenSocket();
    TTCPListenSocket(const TTCPListenSocket&) = delete;
    TTCPListenSocket& operator=(const TTCPListenSocket&) = delete;

    /// Raise ESynapseError on a failure instead of only recording it.
    bool RaiseExcept = false;
    /// For an address that names both families ("localhost", a host name) take IPv4 first.
    bool PreferIPv4 = true;
    /// IPV6_V6ONLY for an IPv6 socket: -1 leaves the system's default, 0 accepts IPv4 peers too.
    int IPv6Only = -1;

    /// Creates the socket for address ("localhost" and names below it are the loopback interface
    /// and never looked up; "" is "0.0.0.0") and binds it to port ("0": any free port).
    void Bind(const std::string& address, const std::string& port);
    void Listen();
    /// Waits up to timeoutMs for an incoming connection (or an error); true when accept is due.
    bool CanRead(int timeoutMs);
    /// The accepted descriptor (close-on-exec), or -1 with LastError set.
    int Accept();
    /// The peer of the last Accept ("127.0.0.1", "::1").
    const std::string& RemoteAddress() const { return m_remoteAddress; }
    /// The port the socket is bound to (useful after binding "0"); 0 before Bind.
    int LocalPort() const;
    /// The socket reports a pending error (SO_ERROR).
    bool HasError();
    /// Ends a pending wait in CanRead or Accept from another thread.
    void Shutdown();
    void CloseSocket();
    int Handle() const { return m_fd; }

    int LastError() const { return m_lastError; }
    std::string LastErrorDesc() const;

private:
    /// Records error (an errno value or a code of BlockSocket.h) and raises with RaiseExcept.
    void Fail(int error, const std::string& detail = {});

    std::atomic<int> m_fd{-1};
    int m_lastError = 0;
    std::string m_lastErrorDetail;
    std::string m_remoteAddress;
};

/// One accepted connection of a TSynTcpServer. Created by the server (it joins the server's
/// connection list) and freed by it (it leaves the list).
class TSynTcpSrvConnection {
public:
    explicit TSynTcpSrvConnection(TSynTcpServer& server);
    virtual ~TSynTcpSrvConnection();
    TSynTcpSrvConnection(const TSynTcpSrvConnection&) = delete;
    TSynTcpSrvConnection& operator=(const TSynTcpSrvConnection&) = delete;

    /// Takes the accepted descriptor; the connection becomes active. False when the socket
    /// cannot be set up (the caller then closes the handle).
    virtual bool SetSocket(int handle, const std::string& remoteAddress);
    /// Hands the service to a worker thread when the server's thread limit allows; otherwise
    /// the connection stays parked and the listener tries again once it has data.
    virtual void Start();
    /// The service, on a worker thread: OnConnectionExecute, or the line loop.
    virtual void Execute();

    /// Longest line ReadLine accepts, its CR LF not counted.
    static constexpr std::size_t kMaxLineLength = 65536;
    /// Reads one line ending in CR LF (returned without it) within timeoutMs. On a time-out,
    /// a closed peer, a failure or a line longer than kMaxLineLength (EMSGSIZE): "" with the
    /// socket's LastError set. Bytes read past the line stay buffered for the next read.
    std::string ReadLine(int timeoutMs);
    /// Reads exactly count bytes (buffered ones first) within timeoutMs in all; fewer only on a
    /// failure, with the socket's LastError set.
    std::size_t ReadBytes(void* buffer, std::size_t count, int timeoutMs);
    /// A limit for every read from now on (a TickCount of the injected clock): ReadLine and
    /// ReadBytes wait no longer than until then, whatever time-out they are given, so a peer that
    /// sends a byte now and then cannot stretch one request over many reads. Once it has passed,
    /// a read still takes what has already arrived. Kept until ClearReadDeadline.
    void SetReadDeadline(std::uint32_t tick);
    void ClearReadDeadline() { m_hasReadDeadline = false; }
    /// Waits up to timeoutMs for data (buffered or arriving) or the peer's close; true when a
    /// read is due.
    bool WaitForData(int timeoutMs);
    /// Ends the connection: inactive, and a service running on another thread has its socket
    /// shut down so that its read ends. A parked connection is freed at once (true only then).
    bool Close();

    TTCPBlockSocket& Socket() { return *m_socket; }
    TSynTcpServer& Server() { return m_server; }
    bool Active() const { return m_active.load(); }
    const std::string& RemoteAddress() const { return m_remoteAddress; }
    /// A process-wide serial number.
    std::uint32_t Number() const { return m_number; }
    /// The injected clock's TickCount at the last read or handler call.
    std::uint32_t LastActivity() const { return m_lastActivity.load(); }
    /// The line time-out after the first line, taken from the server's LineTimeout.
    int LineTimeout() const { return m_lineTimeout; }
    /// The injected clock's TickCount when the current request's first line began to be awaited:
    /// for a connection's first request, its accept.
    std::uint32_t RequestStart() const { return m_requestStart; }

protected:
    void Touch();

private:
    friend class TSynTcpServer;
    /// What one look at the connection finds. Gone: no socket, a pending socket error, or the peer
    /// has closed or reset its end (whether or not bytes it sent are still unread). Sent: otherwise,
    /// with bytes buffered or arrived. Quiet: otherwise.
    enum class TPeerState { Gone, Quiet, Sent };
    TPeerState Probe();
    bool IsDead();
    bool WaitReadable(int timeoutMs);
    /// Waits until timeoutMs after start (a TickCount) for data.
    bool WaitReadableSince(std::uint32_t start, int timeoutMs);
    bool HasWaitingData();
    /// timeoutMs (0: none) cut to what is left before the read deadline, at least 1 ms.
    int CapToReadDeadline(int timeoutMs) const;
    /// A whole line (its CR LF) waits, buffered or in the socket's first few kilobytes.
    bool HasWaitingLine();
    /// Closes the descriptor without losing an answer still on its way: shutdown for writing,
    /// discard what the peer still sends for a moment, then close (never a reset by zero linger).
    void CloseGracefully(bool drain);

    TSynTcpServer& m_server;
    std::unique_ptr<TTCPBlockSocket> m_socket;
    std::function<void(TSynTcpSrvConnection&, const std::string&)> m_onCommand;
    int m_lineTimeout = 30000;
    int m_firstLineTimeout = 3000;
    std::atomic<std::uint32_t> m_lastActivity{0};
    std::uint32_t m_acceptedAt = 0;
    std::uint32_t m_requestStart = 0;
    // The worker that runs the service; null while parked. Guarded by the server's list lock.
    const void* m_runner = nullptr;
    std::atomic<bool> m_active{false};
    std::uint32_t m_number = 0;
    std::string m_remoteAddress;
    bool m_quiet = false;
    bool m_invited = false;
    // While parked: when it is given up (the injected clock's TickCount64; 0 for never), and
    // whether its descriptor is in the listener's epoll set. Guarded by the server's list lock.
    std::uint64_t m_expiry = 0;
    bool m_watched = false;
    // While parked and idle (no request known to wait in it): its key in the server's idle list;
    // 0 otherwise. Guarded by the server's list lock.
    std::uint64_t m_idleKey = 0;
    // In the server's queue of connections waiting for a worker. Guarded by the server's list lock.
    bool m_queued = false;
    bool m_hasReadDeadline = false;
    std::uint32_t m_readDeadline = 0;
    std::string m_buffer;
    std::size_t m_bufferPos = 0;
};

/// The threaded TCP server. Start and stop through SetActive.
class TSynTcpServer {
public:
    using TSynTcpConnectionHandler = std::function<void(TSynTcpSrvConnection& connection)>;
    using TCommandHandler = std::function<void(TSynTcpSrvConnection& connection, const std::string& line)>;

    TSynTcpServer();
    /// Stops the server and waits until every one of its threads has ended. A derived class that
    /// overrides Execute or LogMessage stops the server in its own destructor.
    virtual ~TSynTcpServer();
    TSynTcpServer(const TSynTcpServer&) = delete;
    TSynTcpServer& operator=(const TSynTcpServer&) = delete;

    /// The port to listen on; "0" takes any free port (BoundPort tells which). Setting it stops
    /// a running server.
    const std::string& Port() const { return m_port; }
    void SetPort(const std::string& value);
    /// The address to bind; "" means "0.0.0.0". Setting it stops a running server.
    const std::string& LocalAddress() const { return m_localAddress; }
    void SetLocalAddress(const std::string& value);
    /// The port the running listener is bound to; 0 while stopped.
    int BoundPort() const { return m_boundPort.load(); }

    /// Listening: false again once the listener has ended by a failure.
    bool Active() const { return m_active.load(); }
    /// True: binds and listens, waiting (at most ten seconds) until the listener is ready; raises
    /// ESynapseError with the listener's failure and stays inactive then. False: stops the
    /// listener, closes every connection and waits (at most five seconds) for the workers.
    virtual void SetActive(bool value);

    /// When set, runs a connection's whole service; the connection closes when it returns.
    TSynTcpConnectionHandler OnConnectionExecute;
    /// Line mode: called with each line received.
    TCommandHandler OnCommand;
    /// Line mode: called once before the first line is read (a greeting).
    TSynTcpConnectionHandler OnSendInvite;
    /// Milliseconds allowed for each line after the first.
    int LineTimeout = 30000;
    /// Milliseconds a connection has for its first line, counted from its accept, so that time
    /// spent parked while every worker was busy counts too; one unserved then, without its line, is
    /// closed.
    /// 0: no such limit (3000 ms from the service's start).
    int FirstLineTimeout = 3000;

    /// Idle worker threads kept in the pool (negative becomes 0). Setting it lets the surplus end.
    int SpareThreads() const { return m_spareThreads.load(); }
    void SetSpareThreads(int value);
    /// The thread limit, never below SpareThreads.
    int MaxThreads() const;
    void SetMaxThreads(int value);
    /// Seconds a parked connection may stay quiet; 0 keeps it without limit.
    int KeepConnectionTime = 5;
    /// Connections the server holds at most, served or parked, each a descriptor of the process.
    /// When all are taken, a new connection makes the longest idle one (parked, without a request
    /// in it) give way; while none is idle, new ones wait in the listening socket's queue until one
    /// ends. 0: half the process's limit of open descriptors (RLIMIT_NOFILE) when the server starts,
    /// so that the rest of the program keeps the other half whatever outsiders connect.
    int MaxConnections = 0;
    /// The limit the running listener applies (MaxConnections or its default); 0 while stopped.
    int ConnectionLimit() const { return m_connectionLimit.load(); }

    /// What the server holds now: connections in the list, those parked (no service running),
    /// its live threads (the listener included) and the idle pool threads.
    int ConnectionCount();
    int ParkedCount();
    int ThreadCount() const { return m_threadCount.load(); }
    int IdleThreadCount();

protected:
    /// The listening socket, not yet bound. The base makes one that raises on failures.
    virtual std::unique_ptr<TTCPListenSocket> CreateSocket();
    /// Body of the listener thread: binds LocalAddress (or "0.0.0.0") and Port, then accepts
    /// connections and sweeps parked ones until the server stops. Overrides may choose the
    /// address and call the base with it.
    virtual void Execute(const std::string& address);
    /// The connection object for an accepted descriptor; null refuses it (the handle is closed).
    virtual TSynTcpSrvConnection* CreateConnection();
    /// Messages about failures of the server's own threads; silent in the base.
    virtual void LogMessage(const std::string& text);
    /// Starts a worker thread running body, detached; raises std::system_error when the system
    /// makes none (the user's process limit, memory).
    virtual void StartThread(std::function<void()> body);

private:
    friend class TSynTcpSrvConnection;
    struct TExecLoop;
    enum class TListenerState { Starting, Listening, Stopped, Failed };

    void Start();
    void Stop();
    /// Closes every connection (parked ones are freed, served ones have their sockets shut down)
    /// and wakes the idle workers, which end while the server is inactive.
    void CloseAll();
    void ListenerMain();
    /// The listener has ended by a failure: records it (what: its text, null for a throw of
    /// something other than a std::exception, which is not logged) and, when it had been
    /// listening, logs it and ends the server.
    void ListenerFailed(const char* what);
    /// The listener has ended by a failure after it listened.
    void EndAfterFailure();
    void AcceptOne(int handle, const std::string& remoteAddress);
    /// Below the connection limit, or brought there by closing the longest idle parked connections;
    /// false when every connection held is served or has a request waiting.
    bool MakeRoom();
    /// Adds a parked connection to the idle list, or takes it out (a service starts, a request
    /// has come, it is freed).
    void SetIdle(TSynTcpSrvConnection& connection, bool idle);
    /// The listener's pass after its wait: starts the connections whose data waits for a worker,
    /// then gives up the parked ones whose time has run out. Touches only those.
    void Sweep();
    /// Parks a connection without a running service: watched for data or the peer's close, and
    /// given up at expiry (a TickCount64; 0 for never) unless a request waits in it by then.
    void Park(TSynTcpSrvConnection& connection, std::uint64_t expiry);
    /// Arms the one-shot watch of a parked connection's descriptor, for data and its peer's close
    /// or for the close alone; false when it cannot be watched.
    bool Watch(TSynTcpSrvConnection& connection, bool forData);
    /// A parked connection's request has come: it waits for a worker, behind those before it.
    void Queue(TSynTcpSrvConnection& connection);
    /// The first connection in the queue that is still there and waiting; those whose peers have
    /// gone are dropped on the way. Null when none waits.
    TSynTcpSrvConnection* FrontWaiting();
    /// Gives a worker whose service has ended the first waiting connection; false when none waits.
    bool TakeWaiting(TExecLoop& entry);
    /// A watched connection reported data or its peer's close.
    void OnReadable(std::uint32_t number);
    void StartWaiting();
    void CloseExpired();
    /// The thread limit allows one more service to start, and a new thread is not being refused.
    bool MayStartThread();
    /// StartThread; false, and no new thread tried for a moment, when none could be made.
    bool TryStartThread(std::function<void()> body);
    /// Hands the connection to an idle pool thread or a new one; without one it has no runner.
    void StartService(TSynTcpSrvConnection& connection);
    /// Runs a connection's service and settles it afterwards: parked when quiet, else freed.
    void RunService(TSynTcpSrvConnection& connection);
    void PoolThreadMain(TExecLoop* entry);
    /// Wakes the idle pool threads that have no task, so they apply the idle rule again.
    void WakeIdleThreads();
    void AddConnection(TSynTcpSrvConnection* connection);
    void RemoveConnection(TSynTcpSrvConnection* connection);

    std::string m_port;
    std::string m_localAddress;
    std::atomic<bool> m_active{false};
    std::atomic<int> m_spareThreads{3};
    std::atomic<int> m_maxThreads{100};
    std::atomic<int> m_boundPort{0};
    std::atomic<int> m_connectionLimit{0};

    std::mutex m_stateLock;
    std::condition_variable m_stateChanged;
    TListenerState m_state = TListenerState::Stopped;
    std::string m_listenerError;
    std::unique_ptr<TTCPListenSocket> m_listenSocket;
    std::thread m_listener;

    // The connection list (by number) and every connection's runner and parked state, the
    // listener's epoll set, the connections waiting for a worker and the time limits; re-entrant
    // because the listener starts services, which record their runner under the same lock.
    std::recursive_mutex m_connLock;
    std::unordered_map<std::uint32_t, TSynTcpSrvConnection*> m_connections;
    // The listener's epoll set (-1 while no listener runs).
    int m_watchFd = -1;
    // Parked connections with data, in the order it came; each is started when a worker is free.
    // Entries of connections freed or started meanwhile (no longer m_queued) are skipped.
    std::deque<std::uint32_t> m_waiting;
    // Time limits of parked connections, earliest first: (expiry, number). An entry no longer
    // matching its connection's m_expiry is stale and skipped.
    std::set<std::pair<std::uint64_t, std::uint32_t>> m_expiries;
    // Parked connections without a request known to wait in them, longest idle first: key (the
    // order they were parked in) to number. The first ones give way when the limit is reached.
    std::map<std::uint64_t, std::uint32_t> m_idle;
    std::uint64_t m_idleCounter = 0;
    // The pool and the idle count.
    std::mutex m_poolLock;
    std::vector<std::unique_ptr<TExecLoop>> m_pool;
    int m_idleCount = 0;
    std::atomic<int> m_threadCount{0};
    // Until then no new thread is tried: the last attempt failed.
    std::atomic<std::chrono::steady_clock::time_point> m_threadsRefusedUntil{};
};

}  // namespace qv
