// Many short requests against our TSynHttpServer beside cpp-httplib's httplib::Server, both on
// loopback in this process and answering the same small page. The client is the same for both:
// plain blocking sockets on threads of this program. Each client thread sends its requests one
// after another; "close" opens a new connection for every request ("Connection: close"), and
// "keepalive" sends kPerConnection requests on each connection. The rate is requests a second of
// wall time, every thread's requests counted.
//
// The last request on a kept-alive connection says "Connection: close" as well, so that the server
// closes first and the client's ports are not held in TIME_WAIT for the rest of the run.
//
// cpp-httplib is tuned so that its defaults do not stand in for its code: out of the box it listens
// with a backlog of 5, so that sixteen clients connecting at once lose SYNs and wait a second for
// the retry, and it writes an answer's head and body separately without TCP_NODELAY, so that each
// kept-alive answer waits for the client's delayed ACK. Ours listens with SOMAXCONN; cpp-httplib's
// listening socket is given the same backlog by calling listen again, which Linux allows.
//
// Both servers keep the same number of threads ready (kPeerPoolThreads): cpp-httplib a fixed pool,
// ours as spare pool threads. With our default of three spare threads, sixteen clients opening a
// connection per request make ours start and end a thread for most connections, and it serves
// about a third of cpp-httplib's rate; the program's one server, the OAuth2 redirect listener,
// serves a single browser, for which three are plenty.
//
// The "flood" cases measure that listener (TOAuth2's, as the program runs it) against another local
// program: as many connections as it has workers, each keeping one busy until the first line's
// time-out and opened again when closed, and 1,300 connections a second that send a request line
// and close at once. Once a second a probe asks the listener for a page, as the browser's redirect
// would. They report the CPU time of this process (the listener) beside the flooding program's, the
// probes' longest and median wait, and the most connections the listener held, under descriptor
// limits of 1,024 and 20,000 (caps of 512 and 10,000 connections).

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/SSLUtils.h"
#include "net/SynHttpSrv.h"
#include "sync/OAuth2.h"
#include "tests/support/ConnectionFlood.h"

// The installed cpp-httplib is a compiled library, not header-only, so a macro cannot change its
// listen backlog.
#include <httplib.h>

namespace {

using namespace qv;

constexpr int kPerThread = 100;      // requests each client thread sends in one iteration
constexpr int kPerConnection = 20;   // requests on one kept-alive connection
// cpp-httplib serves a kept-alive connection on one pool thread until it closes; with its default
// pool (one thread a core, at least eight) the 16-thread keep-alive case could wait on the pool
// rather than on the code. Ours may start up to a hundred.
constexpr int kPeerPoolThreads = 32;

const std::string& Page() {
    static const std::string page = [] {
        std::string html = "<!DOCTYPE html><html><head><title>Quorvane</title></head><body>";
        for (int i = 0; i < 8; ++i) html += "<p>A line of the page that every request receives.</p>";
        html += "</body></html>";
        return html;
    }();
    return page;
}

/// A blocking socket connected to 127.0.0.1:port, each of its waits limited to seconds; -1 when
/// it could not connect.
int ConnectLoopback(int port, int seconds) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    const timeval limit{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/// A blocking client connection with a ten-second limit on every wait.
class Connection final {
public:
    explicit Connection(int port) : m_fd(ConnectLoopback(port, 10)) {}
    ~Connection() {
        if (m_fd >= 0) ::close(m_fd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Sends one GET and reads its answer; true for a 200 carrying the whole page. With last,
    /// the request asks the server to close and the answer is read up to that close.
    bool Get(bool last) {
        if (m_fd < 0) return false;
        const std::string& request = last ? kCloseRequest : kKeepRequest;
        std::size_t sent = 0;
        while (sent < request.size()) {
            const ssize_t n = ::send(m_fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        std::size_t total = std::string::npos;
        while (true) {
            if (total == std::string::npos) {
                const std::size_t end = m_pending.find("\r\n\r\n");
                if (end != std::string::npos) total = end + 4 + ContentLength(end);
            }
            if (total != std::string::npos && m_pending.size() >= total && !last) break;
            char buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            if (n < 0) return false;
            if (n == 0) break;
            m_pending.append(buffer, static_cast<std::size_t>(n));
        }
        const bool ok = total != std::string::npos && m_pending.size() >= total && total >= Page().size() + 12 &&
                        m_pending.compare(0, 12, "HTTP/1.1 200") == 0 &&
                        m_pending.compare(total - Page().size(), Page().size(), Page()) == 0;
        m_pending.erase(0, std::min(total, m_pending.size()));
        return ok;
    }

private:
    // Header names are matched as both servers write them.
    std::size_t ContentLength(std::size_t headEnd) const {
        const std::size_t at = m_pending.find("\r\nContent-Length: ");
        if (at == std::string::npos || at > headEnd) return 0;
        return std::strtoull(m_pending.c_str() + at + 18, nullptr, 10);
    }

    static inline const std::string kKeepRequest = "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    static inline const std::string kCloseRequest =
        "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

    int m_fd = -1;
    std::string m_pending;
};

/// One client thread's share: kPerThread requests; returns how many failed.
int ClientRun(int port, bool keepAlive) {
    int failed = 0;
    const int perConnection = keepAlive ? kPerConnection : 1;
    for (int done = 0; done < kPerThread; done += perConnection) {
        Connection connection(port);
        for (int i = 0; i < perConnection; ++i)
            if (!connection.Get(i + 1 == perConnection)) ++failed;
    }
    return failed;
}

void Load(benchmark::State& state, int port, int threads, bool keepAlive) {
    for (auto _ : state) {
        std::atomic<int> failed{0};
        std::vector<std::thread> clients;
        clients.reserve(static_cast<std::size_t>(threads));
        for (int t = 0; t < threads; ++t) clients.emplace_back([&] { failed += ClientRun(port, keepAlive); });
        for (std::thread& client : clients) client.join();
        if (failed > 0) {
            state.SkipWithError((std::to_string(failed.load()) + " requests failed").c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * threads * kPerThread);
}

constexpr int kClosersPerSecond = 1300;
constexpr int kFloodSeconds = 20;

/// Milliseconds until the listener answered one request and closed, or -1 when it did not within
/// a minute.
double Probe(int port) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ConnectLoopback(port, 60);
    if (fd < 0) return -1;
    bool answered = false;
    static const std::string kRequest = "GET /probe HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kRequest.size())) {
        std::string answer;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, static_cast<std::size_t>(n));
        answered = n == 0 && answer.compare(0, 9, "HTTP/1.1 ") == 0;
    }
    ::close(fd);
    if (!answered) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void Flood(benchmark::State& state, rlim_t fileLimit) {
    for (auto _ : state) {
        const test::ScopedOpenFileLimit limit(fileLimit);
        if (!limit.Lowered()) {
            state.SkipWithError("cannot set the open-file limit");
            break;
        }
        if (!InitSSLUtils()) {
            state.SkipWithError("no OpenSSL");
            break;
        }
        TOAuth2 client;
        // Any free port. (Assigned as a built string: GCC 12 reports a false overlap, bug 105329,
        // when a literal replaces the default.)
        client.RedirectPort = std::string("0");
        client.BaseUrl = "http://127.0.0.1:9";
        client.ClientId = "bench";
        client.OnOpenUrl = [](TOAuth2&, const std::string&) { return true; };
        client.Authorize();
        TWebServer& listener = *client.Server();

        rusage before{};
        ::getrusage(RUSAGE_SELF, &before);
        test::ConnectionFlood::TPlan plan;
        plan.holders = listener.MaxThreads();
        plan.closersPerSecond = kClosersPerSecond;
        plan.closerSends = "GET / HTTP/1.1\r\n";
        test::ConnectionFlood flood(listener.BoundPort(), plan);
        std::vector<double> waits;
        int failed = 0;
        int held = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(kFloodSeconds);
        while (std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            held = std::max(held, listener.ConnectionCount());
            const double wait = Probe(listener.BoundPort());
            if (wait < 0) {
                ++failed;
            } else {
                waits.push_back(wait);
            }
        }
        flood.Stop();
        rusage after{};
        ::getrusage(RUSAGE_SELF, &after);
        const int cap = listener.ConnectionLimit();
        client.StopServer();

        const double listenerCpu =
            std::chrono::duration<double>(test::CpuTimeOf(after) - test::CpuTimeOf(before)).count();
        const double attackerCpu = std::chrono::duration<double>(flood.CpuTime()).count();
        std::sort(waits.begin(), waits.end());
        state.counters["closers"] = static_cast<double>(flood.Closes());
        state.counters["held_max"] = held;
        state.counters["cap"] = cap;
        state.counters["listener_cpu_s"] = listenerCpu;
        state.counters["flood_cpu_s"] = attackerCpu;
        state.counters["cpu_ratio"] = attackerCpu > 0 ? listenerCpu / attackerCpu : 0;
        state.counters["probe_max_ms"] = waits.empty() ? -1 : waits.back();
        state.counters["probe_median_ms"] = waits.empty() ? -1 : waits[waits.size() / 2];
        state.counters["probes_failed"] = failed;
    }
}

class OursServer final {
public:
    OursServer() {
        m_server.SetLocalAddress("127.0.0.1");
        m_server.SetPort("0");
        m_server.OnHttpGet = [](TSynHttpServer&, std::unique_ptr<THttpRequest>&,
                                std::unique_ptr<THttpRequest>& response) {
            response->SetStatus(200);
            SetHeader(response->Headers, "Content-Type", "text/html");
            response->Content = Page();
        };
        m_server.SetSpareThreads(kPeerPoolThreads);
        m_server.SetActive(true);
    }
    ~OursServer() { m_server.SetActive(false); }
    OursServer(const OursServer&) = delete;
    OursServer& operator=(const OursServer&) = delete;

    int Port() const { return m_server.BoundPort(); }

private:
    TSynHttpServer m_server;
};

class PeerServer final {
public:
    PeerServer() {
        m_server.new_task_queue = [] { return new httplib::ThreadPool(kPeerPoolThreads); };
        m_server.set_keep_alive_max_count(kPerConnection);
        m_server.set_tcp_nodelay(true);
        m_server.set_socket_options([this](socket_t sock) {
            httplib::default_socket_options(sock);
            m_listenFd = sock;
        });
        m_server.Get("/page", [](const httplib::Request&, httplib::Response& response) {
            response.set_content(Page(), "text/html");
        });
        // bind_to_any_port listens already, so a client may connect before the thread runs.
        m_port = m_server.bind_to_any_port("127.0.0.1");
        if (m_port > 0 && ::listen(m_listenFd, SOMAXCONN) != 0) m_port = -1;
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
    }
    ~PeerServer() {
        m_server.stop();
        m_thread.join();
    }
    PeerServer(const PeerServer&) = delete;
    PeerServer& operator=(const PeerServer&) = delete;

    int Port() const { return m_port; }

private:
    httplib::Server m_server;
    int m_listenFd = -1;
    int m_port = -1;
    std::thread m_thread;
};

/// The console report, then requests a second of each of ours beside the peer of its case.
class Reporter final : public benchmark::ConsoleReporter {
public:
    Reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto rate = run.counters.find("items_per_second");
            if (run.error_occurred || rate == run.counters.end()) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            // The median follows its repetitions and replaces them; a single run stands alone.
            const std::string name = run.run_name.function_name;
            auto found = std::find_if(m_rates.begin(), m_rates.end(), [&](const auto& r) { return r.first == name; });
            if (found == m_rates.end()) {
                m_rates.emplace_back(name, rate->second.value);
            } else if (median) {
                found->second = rate->second.value;
            }
        }
    }

    void PrintRatios() const {
        std::printf("\nRequests a second, %u cores:\n%-24s  %12s  %12s  %9s\n", std::thread::hardware_concurrency(),
                    "case", "ours", "cpp-httplib", "ours/peer");
        for (const auto& [name, ours] : m_rates) {
            if (name.size() < 5 || name.compare(name.size() - 5, 5, "/ours") != 0) continue;
            const std::string base = name.substr(0, name.size() - 5);
            const std::string peerName = base + "/cpp-httplib";
            auto peer = std::find_if(m_rates.begin(), m_rates.end(), [&](const auto& r) { return r.first == peerName; });
            if (peer == m_rates.end())
                std::printf("%-24s  %12.0f  %12s  %9s\n", base.c_str(), ours, "no peer run", "-");
            else
                std::printf("%-24s  %12.0f  %12.0f  %9.2f\n", base.c_str(), ours, peer->second, ours / peer->second);
        }
    }

private:
    std::vector<std::pair<std::string, double>> m_rates;
};

}  // namespace

int main(int argc, char** argv) {
    const OursServer ours;
    const PeerServer peer;
    if (ours.Port() <= 0 || peer.Port() <= 0) {
        std::fprintf(stderr, "cannot start the loopback servers\n");
        return 1;
    }
    for (const bool keepAlive : {false, true}) {
        for (const int threads : {4, 16}) {
            const std::string name =
                std::string(keepAlive ? "keepalive/" : "close/") + std::to_string(threads) + "-threads/";
            const std::pair<const char*, int> sides[] = {{"ours", ours.Port()}, {"cpp-httplib", peer.Port()}};
            for (const auto& [who, port] : sides) {
                benchmark::RegisterBenchmark((name + who).c_str(), [port = port, threads, keepAlive](benchmark::State& s) {
                    Load(s, port, threads, keepAlive);
                })->UseRealTime()->Unit(benchmark::kMillisecond);
            }
        }
    }
    for (const rlim_t fileLimit : {rlim_t{1024}, rlim_t{20000}}) {
        benchmark::RegisterBenchmark(("flood/closing/" + std::to_string(fileLimit) + "-files").c_str(),
                                     [fileLimit](benchmark::State& s) { Flood(s, fileLimit); })
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kSecond);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
