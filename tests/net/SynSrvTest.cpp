#include "net/SynSrv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/Clock.h"
#include "base/Stream.h"
#include "tests/support/ConnectionFlood.h"
#include "tests/support/Gate.h"
#include "tests/support/RawHttpClient.h"
#include "tests/support/ThreadSafeClock.h"
#include "tests/support/WaitUntil.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

using test::ScopedThreadSafeClock;
using test::ThreadSafeClock;
using test::WaitUntil;

// A test client on the plain socket layer.
class Client {
public:
    explicit Client(int port) {
        m_socket.Timeout = 3000;
        m_socket.Connect("127.0.0.1", port);
        if (m_socket.LastError() != 0) throw std::runtime_error("connect: " + m_socket.LastErrorDesc());
    }
    void Send(const std::string& text) { ASSERT_EQ(m_socket.SendBuffer(text.data(), text.size()), text.size()); }
    std::string ReadLine() {
        std::string line;
        char c = 0;
        while (m_socket.RecvBuffer(&c, 1) == 1) {
            line += c;
            if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) return line.substr(0, line.size() - 2);
        }
        std::string failure = "<";
        failure += m_socket.LastErrorDesc();
        failure += ">";
        return failure;
    }
    /// Everything until the peer closes; closedCleanly tells whether it ended in an orderly close.
    /// A slow reader pauses after each piece.
    std::string ReadAll(bool& closedCleanly, bool slowly = false) {
        std::string all;
        std::vector<char> buffer(65536);
        for (;;) {
            const std::size_t got = m_socket.RecvBuffer(buffer.data(), buffer.size());
            if (got == 0) break;
            all.append(buffer.data(), got);
            if (slowly) std::this_thread::sleep_for(3ms);
        }
        closedCleanly = m_socket.LastError() == kSockClosed;
        return all;
    }
    /// The server closed the connection (waits up to the socket's time-out).
    bool SeesClose() {
        char c = 0;
        return m_socket.RecvBuffer(&c, 1) == 0 && m_socket.LastError() == kSockClosed;
    }
    TTCPBlockSocket& Socket() { return m_socket; }

private:
    TTCPBlockSocket m_socket;
};

// A server on an ephemeral loopback port, stopped by its destructor.
struct ServerFixture {
    ServerFixture() {
        server.SetLocalAddress("127.0.0.1");
        server.SetPort("0");
    }
    void Start() {
        server.SetActive(true);
        port = server.BoundPort();
        ASSERT_GT(port, 0);
    }
    TSynTcpServer server;
    int port = 0;
};

void EchoLines(TSynTcpSrvConnection& connection, const std::string& line) {
    const std::string answer = line + "\r\n";
    connection.Socket().SendBuffer(answer.data(), answer.size());
}

// One worker beside the listener, which the line "hold" keeps busy until the test opens the gate,
// so that every other connection waits for it. Each line is echoed, noted, and its connection
// closed.
struct HeldWorkerFixture : ServerFixture {
    explicit HeldWorkerFixture(int maxConnections) {
        server.OnCommand = [this](TSynTcpSrvConnection& connection, const std::string& line) {
            if (line == "hold") gate.Pass();
            {
                std::lock_guard lock(servedLock);
                served.push_back(line);
            }
            EchoLines(connection, line);
            connection.Close();
        };
        server.SetSpareThreads(1);
        server.SetMaxThreads(2);
        server.MaxConnections = maxConnections;
    }
    /// Starts the server, and the holder's line takes its worker.
    void StartHeld() {
        Start();
        holder = std::make_unique<Client>(port);
        holder->Send("hold\r\n");
        ASSERT_TRUE(gate.Reached());
    }
    std::vector<std::string> Served() {
        std::lock_guard lock(servedLock);
        return served;
    }

    test::Gate gate;
    std::unique_ptr<Client> holder;
    std::mutex servedLock;
    std::vector<std::string> served;
};

// ---- Starting

TEST(SynSrvTest, StartFailuresRaiseAndLeaveTheServerInactive) {
    TSynTcpServer noPort;
    try {
        noPort.SetActive(true);
        FAIL() << "no exception";
    } catch (const ESynapseError& e) {
        EXPECT_STREQ(e.what(), "Missing server Port");
    }
    EXPECT_FALSE(noPort.Active());

    ServerFixture first;
    first.Start();
    TSynTcpServer second;
    second.SetLocalAddress("127.0.0.1");
    second.SetPort(std::to_string(first.port));
    try {
        second.SetActive(true);
        FAIL() << "no exception";
    } catch (const ESynapseError& e) {
        EXPECT_NE(std::string(e.what()).find(std::strerror(EADDRINUSE)), std::string::npos) << e.what();
    }
    EXPECT_FALSE(second.Active());
    EXPECT_EQ(second.ThreadCount(), 0);
    // The first server is untouched by the failed start.
    first.server.OnCommand = EchoLines;
    Client client(first.port);
    client.Send("still here\r\n");
    EXPECT_EQ(client.ReadLine(), "still here");
}

// A listener whose socket takes longer than the start may wait.
class SlowStartServer final : public TSynTcpServer {
public:
    explicit SlowStartServer(ThreadSafeClock& clock) : m_clock(clock) {}
    ~SlowStartServer() override { SetActive(false); }

protected:
    std::unique_ptr<TTCPListenSocket> CreateSocket() override {
        m_clock.Advance(10001);
        std::this_thread::sleep_for(50ms);
        return TSynTcpServer::CreateSocket();
    }

private:
    ThreadSafeClock& m_clock;
};

TEST(SynSrvTest, StartGivesUpOnAListenerThatDoesNotComeUpWithinTenSeconds) {
    ScopedThreadSafeClock clock;
    SlowStartServer server(clock.clock);
    server.SetLocalAddress("127.0.0.1");
    server.SetPort("0");
    try {
        server.SetActive(true);
        FAIL() << "no exception";
    } catch (const ESynapseError& e) {
        EXPECT_STREQ(e.what(), res::synsrv::sListenerNotStarted);
    }
    EXPECT_FALSE(server.Active());
    EXPECT_EQ(server.ThreadCount(), 0);
    EXPECT_EQ(server.BoundPort(), 0);
}

TEST(SynSrvTest, LocalhostBindsTheLoopbackInterface) {
    TSynTcpServer server;
    server.SetLocalAddress("localhost");
    server.SetPort("0");
    server.OnCommand = EchoLines;
    server.SetActive(true);
    ASSERT_GT(server.BoundPort(), 0);
    Client client(server.BoundPort());
    client.Send("hi\r\n");
    EXPECT_EQ(client.ReadLine(), "hi");
}

// ---- Line mode and keep-alive

TEST(SynSrvTest, LinesSplitAcrossReadsReachTheHandlerWhole) {
    ServerFixture f;
    std::mutex lock;
    std::vector<std::string> lines;
    f.server.OnCommand = [&](TSynTcpSrvConnection& connection, const std::string& line) {
        {
            std::lock_guard guard(lock);
            lines.push_back(line);
        }
        EchoLines(connection, line);
    };
    f.server.OnSendInvite = [](TSynTcpSrvConnection& connection) { connection.Socket().SendBuffer("hello\r\n", 7); };
    f.Start();
    Client client(f.port);
    EXPECT_EQ(client.ReadLine(), "hello");
    client.Send("one\r\ntw");
    EXPECT_EQ(client.ReadLine(), "one");
    client.Send("o\r");
    std::this_thread::sleep_for(5ms);
    client.Send("\n\r\nthree\r\n");
    EXPECT_EQ(client.ReadLine(), "two");
    EXPECT_EQ(client.ReadLine(), "");
    EXPECT_EQ(client.ReadLine(), "three");
    std::lock_guard guard(lock);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "three"}));
}

TEST(SynSrvTest, QuietConnectionIsParkedAfterThreeSecondsAndClosedAfterKeepConnectionTime) {
    ScopedThreadSafeClock clock;
    ServerFixture f;
    f.server.OnCommand = EchoLines;
    f.Start();
    Client client(f.port);
    client.Send("ping\r\n");
    ASSERT_EQ(client.ReadLine(), "ping");
    const std::uint32_t answered = clock.clock.tick;
    std::this_thread::sleep_for(20ms);  // the service notes its last activity after the handler

    // Still waiting for more data just before the three seconds are up.
    clock.clock.Advance(2990);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(f.server.ConnectionCount(), 1);
    EXPECT_EQ(f.server.ParkedCount(), 0);
    clock.clock.Advance(20);
    ASSERT_TRUE(WaitUntil([&] { return f.server.ParkedCount() == 1; }));

    // Parked, and kept until five seconds after the last activity.
    clock.clock.tick = answered + 4990;
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(f.server.ConnectionCount(), 1);
    clock.clock.tick = answered + 5010;
    ASSERT_TRUE(WaitUntil([&] { return f.server.ConnectionCount() == 0; }));
    EXPECT_TRUE(client.SeesClose());
}

TEST(SynSrvTest, ParkedConnectionThatSpeaksAgainIsServedPromptly) {
    ScopedThreadSafeClock clock;
    ServerFixture f;
    f.server.OnCommand = EchoLines;
    f.Start();
    Client client(f.port);
    client.Send("first\r\n");
    ASSERT_EQ(client.ReadLine(), "first");
    std::this_thread::sleep_for(20ms);
    clock.clock.Advance(3000);
    ASSERT_TRUE(WaitUntil([&] { return f.server.ParkedCount() == 1; }));

    const auto sent = SteadyClock::now();
    client.Send("second\r\n");
    EXPECT_EQ(client.ReadLine(), "second");
    // The sweep runs every 50 ms; allow for a loaded machine.
    EXPECT_LT(SteadyClock::now() - sent, 500ms);
    EXPECT_EQ(f.server.ConnectionCount(), 1);
}

TEST(SynSrvTest, ParkedConnectionWhosePeerLeavesIsFreed) {
    ScopedThreadSafeClock clock;
    ServerFixture f;
    f.server.OnCommand = EchoLines;
    f.Start();
    {
        Client client(f.port);
        client.Send("bye\r\n");
        ASSERT_EQ(client.ReadLine(), "bye");
        std::this_thread::sleep_for(20ms);
        clock.clock.Advance(3000);
        ASSERT_TRUE(WaitUntil([&] { return f.server.ParkedCount() == 1; }));
    }
    // No clock movement: only the peer's close can free it.
    EXPECT_TRUE(WaitUntil([&] { return f.server.ConnectionCount() == 0; }));
}

TEST(SynSrvTest, ALineLongerThanTheLimitClosesTheConnection) {
    ServerFixture f;
    std::mutex lock;
    std::vector<std::size_t> lengths;
    f.server.OnCommand = [&](TSynTcpSrvConnection& connection, const std::string& line) {
        {
            std::lock_guard guard(lock);
            lengths.push_back(line.size());
        }
        EchoLines(connection, line);
    };
    f.Start();
    {
        Client client(f.port);
        const std::string longest(TSynTcpSrvConnection::kMaxLineLength, 'a');
        client.Send(longest + "\r\n");
        EXPECT_EQ(client.ReadLine(), longest);
        // One byte more, and no end in sight: the server stops reading and closes.
        client.Send(std::string(TSynTcpSrvConnection::kMaxLineLength + 2, 'b'));
        EXPECT_TRUE(client.SeesClose());
    }
    Client again(f.port);
    again.Send("next\r\n");
    EXPECT_EQ(again.ReadLine(), "next");
    std::lock_guard guard(lock);
    EXPECT_EQ(lengths, (std::vector<std::size_t>{TSynTcpSrvConnection::kMaxLineLength, 4}));
}

TEST(SynSrvTest, SilentClientIsClosedWhenTheFirstLineTimesOut) {
    ScopedThreadSafeClock clock;
    ServerFixture f;
    std::atomic<int> calls{0};
    f.server.OnCommand = [&](TSynTcpSrvConnection&, const std::string&) { ++calls; };
    f.Start();
    Client client(f.port);
    ASSERT_TRUE(WaitUntil([&] { return f.server.ConnectionCount() == 1; }));
    // The service starts its wait at some moment after the accept: move the clock on until the
    // wait has run out.
    EXPECT_TRUE(WaitUntil([&] {
        clock.clock.Advance(500);
        return f.server.ConnectionCount() == 0;
    }));
    EXPECT_TRUE(client.SeesClose());
    EXPECT_EQ(calls.load(), 0);
}

// ---- Threads

TEST(SynSrvTest, BurstLeavesAtMostSpareThreadsIdle) {
    ServerFixture f;
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    f.server.OnConnectionExecute = [&](TSynTcpSrvConnection& connection) {
        const int now = ++running;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(30ms);
        --running;
        connection.Socket().SendBuffer("done\r\n", 6);
    };
    f.Start();
    ASSERT_EQ(f.server.SpareThreads(), 3);

    constexpr int kClients = 10;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(f.port));
    for (auto& client : clients) EXPECT_EQ(client->ReadLine(), "done");
    EXPECT_GT(peak.load(), 3) << "the burst never needed more than the spare threads";

    // The surplus threads end; the listener plus at most three idle workers stay.
    EXPECT_TRUE(WaitUntil([&] { return f.server.ConnectionCount() == 0 && f.server.ThreadCount() <= 4; }));
    EXPECT_LE(f.server.IdleThreadCount(), 3);
    EXPECT_EQ(f.server.ThreadCount() - 1, f.server.IdleThreadCount());

    // Idle threads are reused for the next connection.
    Client again(f.port);
    EXPECT_EQ(again.ReadLine(), "done");
    f.server.SetActive(false);
    EXPECT_EQ(f.server.ThreadCount(), 0);
    EXPECT_EQ(f.server.IdleThreadCount(), 0);
}

TEST(SynSrvTest, SpareThreadsZeroRunsEachServiceOnItsOwnThread) {
    ServerFixture f;
    f.server.SetSpareThreads(0);
    f.server.OnCommand = [](TSynTcpSrvConnection& connection, const std::string& line) {
        EchoLines(connection, line);
        connection.Close();
    };
    f.Start();
    for (int i = 0; i < 3; ++i) {
        Client client(f.port);
        client.Send("x\r\n");
        EXPECT_EQ(client.ReadLine(), "x");
        EXPECT_TRUE(client.SeesClose());
    }
    EXPECT_TRUE(WaitUntil([&] { return f.server.ThreadCount() == 1; }));
    EXPECT_EQ(f.server.IdleThreadCount(), 0);
}

// Parked connections cost the listener nothing while they stay quiet: with thousands of them open
// it still takes a new connection at once, and serves it as soon as a worker is free.
TEST(SynSrvTest, ThousandsOfQuietConnectionsDoNotHoldUpANewOne) {
    ScopedThreadSafeClock clock;  // frozen: no connection times out on its own
    // The worker is kept busy while the quiet connections come in: all of them are parked.
    HeldWorkerFixture f(0);
    ASSERT_NO_FATAL_FAILURE(f.StartHeld());
    constexpr int kQuiet = 5000;
    // Both ends of every connection live in this process.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    const rlim_t needed = 2 * kQuiet + 256;
    if (files.rlim_cur < needed) {
        files.rlim_cur = std::min(needed, files.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur < needed) GTEST_SKIP() << "needs " << needed << " open files, the limit is " << files.rlim_max;
    std::vector<std::unique_ptr<test::TRawClient>> quiet;
    for (int i = 0; i < kQuiet; ++i) quiet.push_back(std::make_unique<test::TRawClient>(f.port));
    // Bounded by the time the listener gives a connection for its first line.
    ASSERT_TRUE(WaitUntil([&] { return f.server.ConnectionCount() == kQuiet + 1; }, 3000ms))
        << f.server.ConnectionCount() << " taken";
    EXPECT_EQ(f.server.ParkedCount(), kQuiet);

    f.gate.Open();
    EXPECT_EQ(f.holder->ReadLine(), "hold");
    Client fresh(f.port);
    fresh.Send("hello\r\n");
    EXPECT_EQ(fresh.ReadLine(), "hello");
    EXPECT_EQ(f.server.ParkedCount(), kQuiet);
}

// ---- Descriptors

// The server holds at most its limit of connections. A new one makes the longest idle one give
// way; one whose request has arrived is not given up but served, and while every connection held
// has a request, new ones wait in the queue and are served after them.
TEST(SynSrvTest, AtTheConnectionLimitIdleConnectionsGiveWayAndArrivedRequestsAreServedFirst) {
    ScopedThreadSafeClock clock;  // frozen: no connection times out on its own
    HeldWorkerFixture f(4);
    ASSERT_NO_FATAL_FAILURE(f.StartHeld());
    EXPECT_EQ(f.server.ConnectionLimit(), 4);
    Client a(f.port);
    a.Send("a\r\n");
    Client b(f.port);
    Client c(f.port);
    ASSERT_TRUE(WaitUntil([&] { return f.server.ConnectionCount() == 4; }));

    // The idle ones give way, the longest idle first; a's request is kept.
    Client d(f.port);
    EXPECT_TRUE(b.SeesClose());
    Client e(f.port);
    EXPECT_TRUE(c.SeesClose());
    EXPECT_TRUE(WaitUntil([&] { return f.server.ConnectionCount() == 4; }));

    // Every connection held has a request now: the next one waits for room.
    d.Send("d\r\n");
    e.Send("e\r\n");
    Client late(f.port);
    late.Send("late\r\n");
    EXPECT_LE(f.server.ConnectionCount(), 4);

    f.gate.Open();
    EXPECT_EQ(f.holder->ReadLine(), "hold");
    EXPECT_EQ(a.ReadLine(), "a");
    EXPECT_EQ(d.ReadLine(), "d");
    EXPECT_EQ(e.ReadLine(), "e");
    EXPECT_EQ(late.ReadLine(), "late");
    const std::vector<std::string> served = f.Served();
    ASSERT_EQ(served.size(), 5u);
    EXPECT_EQ(served.front(), "hold");
    EXPECT_EQ(served.back(), "late");
}

// A server whose listener thread is known, so that a test can read the CPU time it has used.
class WatchedServer final : public TSynTcpServer {
public:
    ~WatchedServer() override { SetActive(false); }
    /// The listener thread's CPU time; call only while the server runs.
    std::chrono::nanoseconds ListenerCpuTime() const {
        clockid_t clock{};
        timespec used{};
        if (!m_known.load() || ::pthread_getcpuclockid(m_listener, &clock) != 0 || ::clock_gettime(clock, &used) != 0)
            return std::chrono::nanoseconds::max();
        return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
    }

protected:
    std::unique_ptr<TTCPListenSocket> CreateSocket() override {
        m_listener = ::pthread_self();
        m_known = true;
        return TSynTcpServer::CreateSocket();
    }

private:
    pthread_t m_listener{};
    std::atomic<bool> m_known{false};
};

// While no descriptor is free an accept fails (EMFILE) and the connection stays queued on the
// listening socket, which therefore stays readable: the listener waits for descriptors instead of
// trying again at once, and takes the connection when some are free.
TEST(SynSrvTest, ListenerOutOfDescriptorsWaitsWithoutSpinning) {
    test::ScopedOpenFileLimit limit(256);
    if (!limit.Lowered()) GTEST_SKIP() << "cannot lower the open-file limit";
    WatchedServer server;
    server.SetLocalAddress("127.0.0.1");
    server.SetPort("0");
    server.OnCommand = [](TSynTcpSrvConnection& connection, const std::string& line) {
        EchoLines(connection, line);
        connection.Close();
    };
    server.SetActive(true);

    // Every descriptor taken, but one for the client's end.
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    ASSERT_FALSE(fillers.empty());
    ::close(fillers.back());
    fillers.pop_back();
    auto releaseFillers = [&fillers] {
        for (const int fd : fillers) ::close(fd);
        fillers.clear();
    };
    std::unique_ptr<test::TRawClient> client;
    try {
        client = std::make_unique<test::TRawClient>(server.BoundPort());
    } catch (const std::exception& e) {
        releaseFillers();
        FAIL() << e.what();
    }
    client->Send("hello\r\n");

    const auto cpuBefore = server.ListenerCpuTime();
    const auto wallBefore = SteadyClock::now();
    std::this_thread::sleep_for(1s);
    const auto cpu = server.ListenerCpuTime() - cpuBefore;
    const auto wall = SteadyClock::now() - wallBefore;
    const int held = server.ConnectionCount();
    releaseFillers();
    EXPECT_EQ(held, 0) << "the accept did not fail for want of descriptors";
    EXPECT_LT(cpu, wall / 4) << "the listener used "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(cpu).count() << " ms of CPU in "
                             << std::chrono::duration_cast<std::chrono::milliseconds>(wall).count() << " ms";

    bool closed = false;
    EXPECT_EQ(client->ReadToClose(closed), "hello\r\n");
    EXPECT_TRUE(closed);
}

TEST(SynSrvTest, StopWhileAServiceBlocksInAReadReturnsPromptly) {
    ScopedThreadSafeClock clock;  // frozen: the read would wait for ever
    ServerFixture f;
    f.server.OnCommand = EchoLines;
    f.Start();
    Client client(f.port);
    ASSERT_TRUE(WaitUntil([&] { return f.server.ConnectionCount() == 1 && f.server.ParkedCount() == 0; }));
    const auto stopping = SteadyClock::now();
    f.server.SetActive(false);
    EXPECT_LT(SteadyClock::now() - stopping, 5000ms);
    EXPECT_FALSE(f.server.Active());
    EXPECT_EQ(f.server.ConnectionCount(), 0);
    EXPECT_EQ(f.server.ThreadCount(), 0);
    EXPECT_TRUE(client.SeesClose());
}

// ---- Peers that have gone, and workers

// A connection whose peer has gone before a worker came for it is dropped by the listener: it
// takes no worker and holds no place, however many come while every worker is busy, whether the
// peer closed or reset before the accept, or while its request waited for a worker.
TEST(SynSrvTest, ConnectionsWhosePeerHasGoneAreDroppedWithoutAWorker) {
    ScopedThreadSafeClock clock;  // frozen: no connection times out on its own
    HeldWorkerFixture f(8);
    ASSERT_NO_FATAL_FAILURE(f.StartHeld());

    // More than the server holds, each gone as soon as it has sent its line.
    for (int i = 0; i < 20; ++i) {
        test::TRawClient gone(f.port);
        gone.Send("gone\r\n");
        gone.Close(i % 2 == 1);
    }
    EXPECT_TRUE(WaitUntil([&] { return f.server.ConnectionCount() == 1; })) << f.server.ConnectionCount() << " held";

    // These go while their requests wait for the worker.
    std::vector<std::unique_ptr<test::TRawClient>> late;
    for (int i = 0; i < 4; ++i) {
        late.push_back(std::make_unique<test::TRawClient>(f.port));
        late.back()->Send("late\r\n");
    }
    ASSERT_TRUE(WaitUntil([&] { return f.server.ConnectionCount() == 5; })) << f.server.ConnectionCount() << " held";
    std::this_thread::sleep_for(100ms);  // the listener has seen their requests
    late.clear();
    EXPECT_TRUE(WaitUntil([&] { return f.server.ConnectionCount() == 1; })) << f.server.ConnectionCount() << " held";

    Client live(f.port);
    live.Send("live\r\n");
    f.gate.Open();
    EXPECT_EQ(f.holder->ReadLine(), "hold");
    EXPECT_EQ(live.ReadLine(), "live");
    EXPECT_EQ(f.Served(), (std::vector<std::string>{"hold", "live"}));
}

// Counts the worker threads it starts; while fail is set, none can be made, as when the user's
// process limit is reached.
class ThreadCountingServer final : public TSynTcpServer {
public:
    ThreadCountingServer() {
        SetLocalAddress("127.0.0.1");
        SetPort("0");
    }
    ~ThreadCountingServer() override { SetActive(false); }
    std::atomic<int> starts{0};
    std::atomic<bool> fail{false};

protected:
    void StartThread(std::function<void()> body) override {
        if (fail) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        ++starts;
        TSynTcpServer::StartThread(std::move(body));
    }
};

void EchoAndClose(TSynTcpSrvConnection& connection, const std::string& line) {
    EchoLines(connection, line);
    connection.Close();
}

// Connections that wait for a worker are served by the workers already running, one after the
// other: no worker ends so that another is started for the next connection.
TEST(SynSrvTest, WaitingConnectionsAreServedByTheWorkersAlreadyRunning) {
    ScopedThreadSafeClock clock;
    ThreadCountingServer server;
    test::Gate gate;
    server.OnCommand = [&gate](TSynTcpSrvConnection& connection, const std::string& line) {
        if (line == "hold") gate.Pass();
        EchoAndClose(connection, line);
    };
    // Three workers beside the listener, one kept when idle.
    server.SetSpareThreads(1);
    server.SetMaxThreads(4);
    server.SetActive(true);
    const int port = server.BoundPort();
    std::vector<std::unique_ptr<Client>> holders;
    for (int i = 0; i < 3; ++i) {
        holders.push_back(std::make_unique<Client>(port));
        holders.back()->Send("hold\r\n");
    }
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 3 && server.ParkedCount() == 0; }));
    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < 20; ++i) {
        waiting.push_back(std::make_unique<Client>(port));
        waiting.back()->Send("w" + std::to_string(i) + "\r\n");
    }
    ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 23; }));

    gate.Open();
    for (auto& holder : holders) EXPECT_EQ(holder->ReadLine(), "hold");
    for (int i = 0; i < 20; ++i) EXPECT_EQ(waiting[static_cast<std::size_t>(i)]->ReadLine(), "w" + std::to_string(i));
    EXPECT_EQ(server.starts.load(), 3);
}

// A worker that cannot be started leaves the listener running, however often it happens: the
// connections are accepted and wait, and are served as soon as threads can be made again.
TEST(SynSrvTest, WorkersThatCannotStartLeaveTheListenerServing) {
    ScopedThreadSafeClock clock;  // frozen: the waiting connections keep their time
    ThreadCountingServer server;
    server.OnCommand = EchoAndClose;
    server.SetActive(true);
    const int port = server.BoundPort();
    server.fail = true;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 12; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        clients.back()->Send("c" + std::to_string(i) + "\r\n");
    }
    EXPECT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 12; })) << server.ConnectionCount() << " accepted";
    std::this_thread::sleep_for(300ms);  // a few rounds of failing starts
    EXPECT_TRUE(server.Active());
    // The listener's own thread alone; a start being tried counts for the moment it takes.
    EXPECT_TRUE(WaitUntil([&] { return server.ThreadCount() == 1; })) << server.ThreadCount() << " threads";

    server.fail = false;
    for (int i = 0; i < 12; ++i) EXPECT_EQ(clients[static_cast<std::size_t>(i)]->ReadLine(), "c" + std::to_string(i));
    Client later(port);
    later.Send("later\r\n");
    EXPECT_EQ(later.ReadLine(), "later");
    EXPECT_TRUE(server.Active());
}

// While fail is set, no connection object can be made for an accepted connection: the attempt
// throws a std::exception, or with foreign something else. Records what the server logs.
class FailingConnectionServer final : public TSynTcpServer {
public:
    FailingConnectionServer() {
        SetLocalAddress("127.0.0.1");
        SetPort("0");
    }
    ~FailingConnectionServer() override { SetActive(false); }
    std::atomic<bool> fail{false};
    std::atomic<bool> foreign{false};

    std::vector<std::string> Logged() {
        std::lock_guard lock(m_logLock);
        return m_logged;
    }

protected:
    TSynTcpSrvConnection* CreateConnection() override {
        if (fail && foreign) throw 42;
        if (fail) throw std::runtime_error("out of memory");
        return TSynTcpServer::CreateConnection();
    }
    void LogMessage(const std::string& text) override {
        std::lock_guard lock(m_logLock);
        m_logged.push_back(text);
    }

private:
    std::mutex m_logLock;
    std::vector<std::string> m_logged;
};

// A listener that fails pass after pass ends, and says so: the server is no longer active and
// holds nothing, and it can be started again.
TEST(SynSrvTest, AListenerThatFailsForGoodIsInactiveAndStartsAgain) {
    FailingConnectionServer server;
    server.OnCommand = EchoAndClose;
    server.SetActive(true);
    const int port = server.BoundPort();
    server.fail = true;
    std::vector<std::unique_ptr<test::TRawClient>> clients;
    for (int i = 0; i < 10; ++i) clients.push_back(std::make_unique<test::TRawClient>(port));
    EXPECT_TRUE(WaitUntil([&] { return !server.Active(); }, 10000ms));
    EXPECT_EQ(server.ConnectionCount(), 0);
    for (auto& client : clients) {
        bool closed = false;
        client->ReadToClose(closed, 3000);
        EXPECT_TRUE(closed);
    }

    server.fail = false;
    server.SetActive(true);
    ASSERT_TRUE(server.Active());
    Client again(server.BoundPort());
    again.Send("again\r\n");
    EXPECT_EQ(again.ReadLine(), "again");
}

// A listener that fails after it has listened logs the text of its failure; one ended by a throw
// that carries no text ends the same way, without a log.
TEST(SynSrvTest, AFailedListenerLogsTheTextOfItsFailure) {
    const struct {
        const char* name;
        bool foreign;
        int failures;  // that end the listener: one connection each
        std::vector<std::string> logged;
    } cases[] = {{"a std::exception", false, 10, {"Fatal crash. out of memory"}}, {"anything else", true, 1, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FailingConnectionServer server;
        server.SetActive(true);
        server.foreign = c.foreign;
        server.fail = true;
        std::vector<std::unique_ptr<test::TRawClient>> clients;
        for (int i = 0; i < c.failures; ++i) clients.push_back(std::make_unique<test::TRawClient>(server.BoundPort()));
        ASSERT_TRUE(WaitUntil([&] { return !server.Active(); }, 10000ms));
        EXPECT_EQ(server.Logged(), c.logged);
    }
}

// ---- Whole-connection mode

TEST(SynSrvTest, ConnectionExecuteRunsTheWholeServiceThenCloses) {
    struct Case {
        const char* name;
        bool raise;
    };
    for (const Case& c : {Case{"returns", false}, Case{"raises", true}}) {
        SCOPED_TRACE(c.name);
        ServerFixture f;
        std::atomic<int> calls{0};
        f.server.OnConnectionExecute = [&](TSynTcpSrvConnection& connection) {
            ++calls;
            const std::string line = connection.ReadLine(2000);
            const std::string answer = "got " + line + "\r\n";
            connection.Socket().SendBuffer(answer.data(), answer.size());
            if (c.raise) throw std::runtime_error("handler failed");
        };
        f.server.OnCommand = [](TSynTcpSrvConnection&, const std::string&) { ADD_FAILURE() << "line mode ran"; };
        f.Start();
        Client client(f.port);
        client.Send("abc\r\n");
        EXPECT_EQ(client.ReadLine(), "got abc");
        EXPECT_TRUE(client.SeesClose());
        EXPECT_TRUE(WaitUntil([&] { return f.server.ConnectionCount() == 0; }));
        EXPECT_EQ(calls.load(), 1);
    }
}

TEST(SynSrvTest, ClosingAfterALargeAnswerDeliversEveryByte) {
    // The client still has unread bytes on their way to the server when the service ends; the
    // answer must arrive whole and end in an orderly close, not a reset.
    ServerFixture f;
    const std::string answer(4 * 1024 * 1024, 'a');
    f.server.OnConnectionExecute = [&](TSynTcpSrvConnection& connection) {
        connection.ReadLine(2000);
        std::this_thread::sleep_for(20ms);  // the client's extra bytes arrive, unread
        connection.Socket().SendBuffer(answer.data(), answer.size());
    };
    f.Start();
    Client client(f.port);
    client.Send("give\r\n");
    client.Send(std::string(32 * 1024, 'x'));
    // A slow reader: the end of the answer is still queued on the server's side when the service
    // ends and its socket closes.
    bool clean = false;
    const std::string received = client.ReadAll(clean, true);
    EXPECT_EQ(received.size(), answer.size());
    EXPECT_TRUE(clean) << client.Socket().LastErrorDesc();
}

// ---- SendStream

TEST(SynSrvTest, SendStreamSendsPlainOrChunked) {
    struct Case {
        const char* name;
        std::int64_t count;
        bool chunked;
        bool ok;
        std::string expected;
    };
    std::string data(20000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
    const std::vector<Case> cases = {
        {"all", -1, false, true, data},
        {"part", 100, false, true, data.substr(0, 100)},
        {"more than there is", 30000, false, false, data},
        {"chunked all", -1, true, true,
         "4000\r\n" + data.substr(0, 16384) + "\r\n" + "E20\r\n" + data.substr(16384) + "\r\n0\r\n\r\n"},
        {"chunked part", 10, true, true, "A\r\n" + data.substr(0, 10) + "\r\n0\r\n\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2] = {-1, -1};
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        TMemoryStream stream;
        stream.WriteBuffer(data.data(), data.size());
        stream.SetPosition(0);
        std::string received;
        std::thread reader([&] {
            char buffer[4096];
            ssize_t got = 0;
            while ((got = ::read(fds[1], buffer, sizeof buffer)) > 0) received.append(buffer, static_cast<std::size_t>(got));
        });
        {
            TTCPBlockSocket socket;
            socket.Attach(fds[0]);
            EXPECT_EQ(SendStream(socket, stream, c.count, c.chunked), c.ok);
        }
        reader.join();
        ::close(fds[1]);
        // Compared as booleans: a mismatch would print tens of kilobytes.
        if (c.ok) {
            EXPECT_TRUE(received == c.expected) << received.size() << " bytes, " << c.expected.size() << " expected";
        } else {
            EXPECT_TRUE(received == c.expected.substr(0, received.size())) << received.size() << " bytes";
        }
    }
}

TEST(SynSrvTest, SendStreamStopsOnASocketFailure) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ::close(fds[1]);
    TMemoryStream stream;
    const std::string data(1000, 'z');
    stream.WriteBuffer(data.data(), data.size());
    stream.SetPosition(0);
    TTCPBlockSocket socket;
    socket.Attach(fds[0]);
    EXPECT_FALSE(SendStream(socket, stream, -1, false));
    EXPECT_NE(socket.LastError(), 0);
}

}  // namespace
}  // namespace qv
