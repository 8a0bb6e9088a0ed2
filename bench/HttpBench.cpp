// Downloads and uploads of 1, 10 and 100 MiB over loopback HTTP and HTTPS: our THTTPSend beside
// the curl program, both against the same server in the same run. curl's download goes to
// /dev/null, and once more to a file (curl-to-file), since ours lands every body past 128 KiB in
// its temporary file. The server (cpp-httplib, on threads of this process) streams its answers
// from one 1 MiB block and counts what it is sent without keeping it, so it holds no body of its
// own.
//
// Ours is timed over HTTPMethod alone, which connects, sends, receives into the body stream and,
// for an upload, wipes the request body it sent; filling the request body beforehand and the
// wipe of a downloaded body afterwards (Clear) are outside the timing, and the wipe is reported as
// clear_ms. curl is timed over its whole process run, from posix_spawn to waitpid, start-up and
// reading its upload file included.
//
// Memory: for ours, peak_MB is the process's peak resident size (VmHWM, reset before each case
// through /proc/self/clear_refs) and rise_MB how far it rose during the case; it must not grow
// with the body size, since a body past 128 KiB lives in a temporary file. For curl, peak_MB is
// the child's own peak (ru_maxrss).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchFolder.h"
#include "bench/BenchSupport.h"
#include "bench/PeakMemory.h"
#include "net/HttpSend.h"
#include "tests/support/TestCertificates.h"

extern char** environ;

namespace {

using namespace qv;
using bench::ResetPeak;
using bench::StatusMegabytes;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kSizes[] = {1, 10, 100};  // MiB
// The server hands its socket at most this much at a time.
constexpr std::size_t kServePiece = 256 * 1024;

/// The bytes every body repeats: random, so that nothing on the way can compress them.
const std::vector<char>& Block() {
    static const std::vector<char> block = [] {
        std::mt19937 rng(1);
        std::vector<char> bytes(kMiB);
        for (auto& b : bytes) b = static_cast<char>(rng());
        return bytes;
    }();
    return block;
}

const std::string& Folder() {
    return bench::PrivateFolder();
}

/// The file curl uploads for a body of mib MiB, written once.
std::string UploadFile(std::size_t mib) {
    const std::string path = Folder() + "/upload-" + std::to_string(mib) + ".bin";
    if (!std::filesystem::exists(path)) {
        std::ofstream out(path, std::ios::binary);
        for (std::size_t i = 0; i < mib; ++i) out.write(Block().data(), static_cast<std::streamsize>(kMiB));
    }
    return path;
}

void Route(httplib::Server& server) {
    server.Get(R"(/download/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
        const std::size_t size = std::stoull(request.matches[1]);
        response.set_content_provider(size, "application/octet-stream",
                                      [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                          const std::size_t at = offset % kMiB;
                                          const std::size_t n = std::min({length, kMiB - at, kServePiece});
                                          return sink.write(Block().data() + at, n);
                                      });
    });
    server.Post("/upload", [](const httplib::Request&, httplib::Response& response,
                              const httplib::ContentReader& reader) {
        std::size_t received = 0;
        reader([&](const char*, std::size_t length) {
            received += length;
            return true;
        });
        response.set_content(std::to_string(received), "text/plain");
    });
}

/// The HTTP and the HTTPS server, each listening on its own thread on an ephemeral port.
class Servers final {
public:
    Servers()
        : m_https(test::TestCertificates::Get().good.cert.c_str(), test::TestCertificates::Get().good.key.c_str()) {
        Route(m_http);
        Route(m_https);
        // bind_to_any_port listens already, so a client may connect before the threads run.
        m_httpPort = m_http.bind_to_any_port("127.0.0.1");
        m_httpsPort = m_https.bind_to_any_port("127.0.0.1");
        m_threads.emplace_back([this] { m_http.listen_after_bind(); });
        m_threads.emplace_back([this] { m_https.listen_after_bind(); });
    }
    ~Servers() {
        m_http.stop();
        m_https.stop();
        for (auto& thread : m_threads) thread.join();
    }
    Servers(const Servers&) = delete;
    Servers& operator=(const Servers&) = delete;

    bool Ok() const { return m_httpPort > 0 && m_httpsPort > 0; }
    std::string Url(bool tls, const std::string& path) const {
        // "localhost": the name the test certificate carries.
        std::string url = tls ? "https://localhost:" : "http://localhost:";
        url += std::to_string(tls ? m_httpsPort : m_httpPort);
        url += path;
        return url;
    }

private:
    httplib::Server m_http;
    httplib::SSLServer m_https;
    int m_httpPort = -1;
    int m_httpsPort = -1;
    std::vector<std::thread> m_threads;
};

const Servers* g_servers = nullptr;

void Configure(THTTPSend& http, bool tls) {
    if (tls) {
        http.Sock().SSL().CABundle = test::TestCertificates::Get().caBundle;
        http.Sock().SSL().VerifyCert = true;
    }
}

void OursDownload(benchmark::State& state, bool tls, std::size_t mib) {
    const std::int64_t bytes = static_cast<std::int64_t>(mib * kMiB);
    const std::string url = g_servers->Url(tls, "/download/" + std::to_string(bytes));
    THTTPSend http;
    Configure(http, tls);
    double clearSeconds = 0;
    const double rss = ResetPeak();
    for (auto _ : state) {
        if (!http.HTTPMethod("GET", url) || http.ResultCode() != 200 || http.Document().Size() != bytes) {
            state.SkipWithError(("download failed: " + http.Sock().LastErrorDesc() + " " + http.ProtocolError()).c_str());
            break;
        }
        state.PauseTiming();
        const auto start = std::chrono::steady_clock::now();
        http.Clear();
        clearSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        Configure(http, tls);
        state.ResumeTiming();
    }
    const double peak = StatusMegabytes("VmHWM:");
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["peak_MB"] = peak;
    state.counters["rise_MB"] = peak - rss;
    state.counters["clear_ms"] = state.iterations() > 0 ? 1000 * clearSeconds / static_cast<double>(state.iterations()) : 0;
}

void OursUpload(benchmark::State& state, bool tls, std::size_t mib) {
    const std::int64_t bytes = static_cast<std::int64_t>(mib * kMiB);
    const std::string url = g_servers->Url(tls, "/upload");
    THTTPSend http;
    Configure(http, tls);
    const double rss = ResetPeak();
    for (auto _ : state) {
        state.PauseTiming();
        http.Clear();
        Configure(http, tls);
        http.MimeType = "application/octet-stream";
        for (std::size_t i = 0; i < mib; ++i) http.Document().WriteBuffer(Block().data(), kMiB);
        state.ResumeTiming();
        if (!http.HTTPMethod("POST", url) || http.ResultCode() != 200) {
            state.SkipWithError(("upload failed: " + http.Sock().LastErrorDesc() + " " + http.ProtocolError()).c_str());
            break;
        }
        state.PauseTiming();
        std::string answer(static_cast<std::size_t>(http.Document().Size()), '\0');
        http.Document().ReadBuffer(answer.data(), answer.size());
        state.ResumeTiming();
        if (answer != std::to_string(bytes)) {
            state.SkipWithError(("the server received " + answer + " bytes").c_str());
            break;
        }
    }
    http.Clear();
    const double peak = StatusMegabytes("VmHWM:");
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["peak_MB"] = peak;
    state.counters["rise_MB"] = peak - rss;
}

/// Runs curl with arguments, its output thrown away; false when it fails. peakKb: its ru_maxrss.
bool RunCurl(const std::vector<std::string>& arguments, long& peakKb) {
    std::vector<std::string> words{"curl"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return false;
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) return false;
    }
    peakKb = std::max(peakKb, usage.ru_maxrss);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// curl, its download thrown away (toFile false) or written to a file as ours writes its body.
void Curl(benchmark::State& state, bool tls, std::size_t mib, bool upload, bool toFile) {
    const std::int64_t bytes = static_cast<std::int64_t>(mib * kMiB);
    const std::string output = toFile ? Folder() + "/curl-download.bin" : std::string("/dev/null");
    // -sS: quiet but for errors; --fail: an HTTP error is a failed run; no "Expect: 100-continue"
    // round trip, which ours does not make either.
    std::vector<std::string> arguments{"-sS", "--fail", "-o", output, "-H", "Expect:"};
    if (tls) {
        arguments.emplace_back("--cacert");
        arguments.push_back(test::TestCertificates::Get().caBundle);
    }
    if (upload) {
        arguments.emplace_back("--data-binary");
        arguments.push_back("@" + UploadFile(mib));
        arguments.emplace_back("-H");
        arguments.emplace_back("Content-Type: application/octet-stream");
        arguments.push_back(g_servers->Url(tls, "/upload"));
    } else {
        arguments.push_back(g_servers->Url(tls, "/download/" + std::to_string(bytes)));
    }
    long peakKb = 0;
    for (auto _ : state) {
        if (toFile) {
            // A new file each time, as ours makes one: truncating the last run's is another cost.
            state.PauseTiming();
            std::filesystem::remove(output);
            state.ResumeTiming();
        }
        if (!RunCurl(arguments, peakKb)) {
            state.SkipWithError("curl failed");
            break;
        }
    }
    if (toFile) std::filesystem::remove(output);
    state.SetBytesProcessed(state.iterations() * bytes);
    state.counters["peak_MB"] = static_cast<double>(peakKb) / 1024;
}

void Register() {
    for (const bool tls : {false, true}) {
        for (const bool upload : {false, true}) {
            for (const std::size_t mib : kSizes) {
                const std::string name = std::string(upload ? "upload/" : "download/") + (tls ? "https/" : "http/") +
                                         std::to_string(mib) + "MiB/";
                benchmark::RegisterBenchmark((name + "ours").c_str(), [=](benchmark::State& state) {
                    if (upload)
                        OursUpload(state, tls, mib);
                    else
                        OursDownload(state, tls, mib);
                })->UseRealTime()->Unit(benchmark::kMillisecond);
                benchmark::RegisterBenchmark((name + "curl").c_str(), [=](benchmark::State& state) {
                    Curl(state, tls, mib, upload, false);
                })->UseRealTime()->Unit(benchmark::kMillisecond);
                // Ours lands every body past 128 KiB in a file; this peer pays for that too.
                if (!upload) {
                    benchmark::RegisterBenchmark((name + "curl-to-file").c_str(), [=](benchmark::State& state) {
                        Curl(state, tls, mib, upload, true);
                    })->UseRealTime()->Unit(benchmark::kMillisecond);
                }
            }
        }
    }
}

/// The console report as usual; the table of ratios from the same runs without the "/real_time"
/// that wall-clock timing adds to every name, so that each run still ends in its "ours" or peer.
class Reporter final : public benchmark::ConsoleReporter {
public:
    Reporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {
        m_null.setstate(std::ios::badbit);
        m_ratios.SetOutputStream(&m_null);
        m_ratios.SetErrorStream(&m_null);
    }

    bool ReportContext(const Context& context) override {
        m_ratios.ReportContext(context);
        return ConsoleReporter::ReportContext(context);
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        std::vector<Run> renamed = runs;
        for (Run& run : renamed) run.run_name.time_type.clear();
        m_ratios.ReportRuns(renamed);
    }

    void PrintRatios(const std::string& what) const { m_ratios.PrintRatios(what); }

private:
    std::ostream m_null{nullptr};
    bench::RatioReporter m_ratios;
};

}  // namespace

int main(int argc, char** argv) {
    // Made before any timing: the certificates, the 1 MiB block, curl's upload files.
    Block();
    for (const std::size_t mib : kSizes) UploadFile(mib);
    const Servers servers;
    if (!servers.Ok()) {
        std::fprintf(stderr, "cannot start the loopback servers\n");
        return 1;
    }
    g_servers = &servers;
    Register();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios("loopback, wall time per transfer, " + std::to_string(std::thread::hardware_concurrency()) +
                         " cores");
    benchmark::Shutdown();
    return 0;
}
