// Opening and saving a database of 100,000 records laid out like the "Web accounts" template,
// behind the default cascade of eight ciphers, in two states: as made at once ("new") and as grown
// through the edit cycle, one edit a record, with change logging on ("grown": the same records and
// a change log of some 500,000 entries). Three operations: open, save of the open database, and
// open then save. Each runs on the container's single-threaded path and on its parallel path.
//
// Every case runs twice: in Google Benchmark's loop, and in fresh processes (this program started
// again with --run=<operation>,<database>,<threads>), as a user's open meets it, with nothing that
// the allocator kept from an earlier iteration to reuse. The fresh figure is the median of
// --fresh_runs=N processes (5; 0 skips them), its peak the process's own (for a save: during the
// save, with the open database held; "held MB" is what the process held when the save began, so
// that the peak less it is what the save itself took).
//
// Beside each figure its floors, measured in the same run on the same bytes: plain zlib inflating
// the file's main part into a buffer of its size (deflating it at the container's level for a
// save), and OpenSSL's triple DES, the slowest cipher of the cascade, deciphering (enciphering)
// as many bytes as the file holds, in the cascade's 8192-byte calls; on the parallel path the
// deflating and the deciphering count shared by its threads, as the container splits them, while
// inflating and enciphering in CBC stay serial. The parallel path can come no nearer than the
// larger of the two floors, except that our own triple DES enciphers CBC faster than OpenSSL's
// (see qv_bench_des), so that a save may pass below the 3DES one; the single-threaded path pays
// both and seven ciphers more. Peak memory is set beside the plain main part's size.
//
// The two database files are made once and kept in the build's bench folder (QV_BENCH_CACHE):
// growing 100,000 records through the edit cycle takes a while.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Stream.h"
#include "bench/BenchFolder.h"
#include "bench/ContainerPaths.h"
#include "bench/GrownDatabase.h"
#include "bench/PeakMemory.h"
#include "bench/WebAccounts.h"
#include "database/CryptStream.h"
#include "database/PwdBase.h"
#include "database/PwdFile.h"
#include "tests/support/FakeClock.h"

namespace {

using namespace qv;

constexpr char kPassword[] = "benchmark";
constexpr int kRecords = 100000;
constexpr std::size_t kCipherCall = 8192;
constexpr double kMiB = 1 << 20;

// ---------------------------------------------------------------------------------------------
// The databases

struct Database {
    const char* name;
    /// Makes the database, password and cascade set.
    void (*make)(TPwdBase& base);
};

void MakeNew(TPwdBase& base) {
    bench::AddWebAccounts(base, kRecords);
}

void MakeGrown(TPwdBase& base) {
    test::ScopedFakeClock fake;
    bench::GrowDatabase(base, fake.clock, kRecords);
}

constexpr Database kDatabases[] = {{"new", &MakeNew}, {"grown", &MakeGrown}};

const Database& FindDatabase(std::string_view name) {
    for (const Database& database : kDatabases)
        if (name == database.name) return database;
    std::fprintf(stderr, "no database %.*s\n", static_cast<int>(name.size()), name.data());
    std::exit(2);
}

/// The kept file of the database, made when missing. Written under another name first, so that
/// a run stopped while making it leaves no half file to be taken for the whole.
const std::string& CachedFile(const Database& database) {
    static std::map<std::string, std::string> files;
    std::string& path = files[database.name];
    if (!path.empty()) return path;
    const std::string folder = QV_BENCH_CACHE;
    std::filesystem::create_directories(folder);
    path = folder + "/" + database.name + "-" + std::to_string(kRecords) + ".dat";
    if (std::filesystem::exists(path)) return path;
    std::fprintf(stderr, "Making %s (once; kept for later runs)\n", path.c_str());
    RegisterStandardCiphers();
    {
        TPwdBase base;
        base.SetPassword(kPassword);
        base.SetCipherList(DefaultCipherList());
        database.make(base);
        base.SaveToFile(path + ".part");
    }
    std::filesystem::rename(path + ".part", path);
    return path;
}

int RecordCount(TPwdBase& base) {
    std::vector<TPwdPassword*> records;
    std::vector<TPwdFolder*> folders;
    bench::CollectItems(base, records, folders);
    return static_cast<int>(records.size());
}

// ---------------------------------------------------------------------------------------------
// The operations, each timed from its start to its end

enum class TOperation { Open, Save, OpenSave };
constexpr std::pair<TOperation, const char*> kOperations[] = {
    {TOperation::Open, "open"}, {TOperation::Save, "save"}, {TOperation::OpenSave, "open+save"}};

using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::time_point from) {
    return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

/// The file a save writes, beside nothing else of the run's.
std::string SavedCopy() {
    return bench::PrivateFolder() + "/saved.dat";
}

void Open(TPwdBase& base, const std::string& file) {
    base.SetFileName(file);
    base.OpenWithPassword(kPassword);
}

/// Runs operation once on the file; the time it took in ms. peakFrom: called where the measured
/// part starts, for the peak memory.
double RunOnce(TOperation operation, const std::string& file, int& records, void (*peakFrom)()) {
    TPwdBase base;
    if (operation == TOperation::Save) Open(base, file);
    if (peakFrom != nullptr) peakFrom();
    const Clock::time_point start = Clock::now();
    if (operation != TOperation::Save) Open(base, file);
    if (operation != TOperation::Open) base.SaveToFile(SavedCopy());
    const double ms = Milliseconds(start);
    records = RecordCount(base);
    base.Close();
    return ms;
}

void BM_Operation(benchmark::State& state, TOperation operation, const Database* database, int threads) {
    const std::string& file = CachedFile(*database);
    bench::ForcedContainerThreads forced(state, threads);
    const double start = bench::ResetPeak();
    for (auto _ : state) {
        int records = 0;
        state.SetIterationTime(RunOnce(operation, file, records, nullptr) / 1000);
        if (records != kRecords) {
            state.SkipWithError("records lost");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(file)));
    bench::ReportPeak(state, start);
}

// ---------------------------------------------------------------------------------------------
// The floors

/// The plain main part of a database file, as its container holds it.
std::string PlainMainPart(const std::string& file) {
    TPwdBase base;
    base.SetFileName(file);
    base.SetPassword(kPassword);
    TFileStream stream(file, TFileMode::fmOpenRead);
    if (!ReadDatabaseHeader(base, stream)) throw Exception("unreadable header");
    TCryptStream container(stream, SecureString(std::string_view(kPassword)), std::string(), true);
    container.SetUtf8(true);
    std::string plain(1, '\0');
    container.ReadData(plain.data(), 1, false, true);
    plain.resize(static_cast<std::size_t>(container.MainLength()));
    container.ReadData(plain.data() + 1, plain.size() - 1, false, true);
    container.Finish();
    return plain;
}

/// A database's floors' inputs: its plain main part deflated by plain zlib, the part's size, and
/// the file's size.
struct FloorInput {
    std::string plain;
    std::string deflated;
    std::size_t fileBytes = 0;
};

const FloorInput& Floors(const Database& database) {
    static std::map<std::string, FloorInput> inputs;
    FloorInput& input = inputs[database.name];
    if (input.fileBytes != 0) return input;
    const std::string& file = CachedFile(database);
    input.plain = PlainMainPart(file);
    uLongf size = compressBound(input.plain.size());
    input.deflated.resize(size);
    compress2(reinterpret_cast<Bytef*>(input.deflated.data()), &size,
              reinterpret_cast<const Bytef*>(input.plain.data()), input.plain.size(), Z_DEFAULT_COMPRESSION);
    input.deflated.resize(size);
    input.fileBytes = static_cast<std::size_t>(std::filesystem::file_size(file));
    return input;
}

void BM_Inflate(benchmark::State& state, const Database* database) {
    const FloorInput& input = Floors(*database);
    std::string out(input.plain.size(), '\0');
    for (auto _ : state) {
        uLongf size = out.size();
        if (uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                       reinterpret_cast<const Bytef*>(input.deflated.data()), input.deflated.size()) != Z_OK) {
            state.SkipWithError("zlib refused the bytes");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.plain.size()));
}

void BM_Deflate(benchmark::State& state, const Database* database) {
    const FloorInput& input = Floors(*database);
    std::string out(input.deflated.size() * 2 + 4096, '\0');
    for (auto _ : state) {
        uLongf size = out.size();
        compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(input.plain.data()),
                  input.plain.size(), Z_DEFAULT_COMPRESSION);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.plain.size()));
}

/// OpenSSL's triple DES in CBC over as many bytes as the file holds.
void BM_TripleDes(benchmark::State& state, const Database* database, bool encrypt) {
    const FloorInput& input = Floors(*database);
    const std::size_t bytes = input.fileBytes / kCipherCall * kCipherCall;
    std::vector<std::uint8_t> in(bytes), out(bytes + 16);
    for (std::size_t i = 0; i < bytes; ++i) in[i] = static_cast<std::uint8_t>(i * 131 + 7);
    const unsigned char key[24] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    const unsigned char iv[8] = {};
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                              &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_des_ede3_cbc(), nullptr, key, iv, encrypt) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        state.SkipWithError("OpenSSL's triple DES unavailable");
        return;
    }
    for (auto _ : state) {
        int written = 0;
        for (std::size_t at = 0; at < bytes; at += kCipherCall)
            EVP_CipherUpdate(ctx.get(), out.data() + at, &written, in.data() + at, static_cast<int>(kCipherCall));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// ---------------------------------------------------------------------------------------------
// Fresh processes

std::string Case(TOperation operation, const Database& database) {
    for (const auto& [op, name] : kOperations)
        if (op == operation) return std::string(name) + "/" + database.name;
    return {};
}

double g_heldMb = 0;

void ResetPeakNow() {
    g_heldMb = bench::ResetPeak();
}

/// The child's side: one run, then "<ms> <peak MB> <held MB>" on the standard output.
int RunChild(const std::string& job) {
    const std::size_t first = job.find(',');
    const std::size_t second = job.find(',', first + 1);
    if (first == std::string::npos || second == std::string::npos) return 2;
    const std::string what = job.substr(0, first);
    const Database& database = FindDatabase(job.substr(first + 1, second - first - 1));
    const int threads = std::atoi(job.c_str() + second + 1);
    TOperation operation = TOperation::Open;
    bool known = false;
    for (const auto& [op, name] : kOperations) {
        if (what == name) {
            operation = op;
            known = true;
        }
    }
    if (!known) return 2;
    RegisterStandardCiphers();
    SetContainerThreads(threads);
    const std::string& file = CachedFile(database);
    int records = 0;
    // A save's peak counts from its start: the resident size of the open database is in it.
    const double ms = RunOnce(operation, file, records, operation == TOperation::Save ? &ResetPeakNow : nullptr);
    if (records != kRecords) return 3;
    std::printf("%.3f %.1f %.1f\n", ms, bench::StatusMegabytes("VmHWM:"), g_heldMb);
    return 0;
}

struct FreshFigures {
    double ms = 0;
    double peak = 0;
    double held = 0;
};

/// The median time and peak of runs child processes of this program running job.
FreshFigures RunFresh(const std::string& job, int runs) {
    std::vector<double> times, peaks, helds;
    for (int i = 0; i < runs; ++i) {
        int pipeEnds[2];
        if (::pipe(pipeEnds) != 0) break;
        const pid_t child = ::fork();
        if (child == 0) {
            ::dup2(pipeEnds[1], STDOUT_FILENO);
            ::close(pipeEnds[0]);
            ::close(pipeEnds[1]);
            const std::string argument = "--run=" + job;
            ::execl("/proc/self/exe", "qv_bench_opensave", argument.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipeEnds[1]);
        std::string output;
        char chunk[256];
        for (ssize_t n; (n = ::read(pipeEnds[0], chunk, sizeof chunk)) > 0;) output.append(chunk, static_cast<std::size_t>(n));
        ::close(pipeEnds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        double ms = 0, peak = 0, held = 0;
        if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
            std::sscanf(output.c_str(), "%lf %lf %lf", &ms, &peak, &held) != 3) {
            std::fprintf(stderr, "fresh run %s failed\n", job.c_str());
            return {};
        }
        times.push_back(ms);
        peaks.push_back(peak);
        helds.push_back(held);
    }
    if (times.empty()) return {};
    std::sort(times.begin(), times.end());
    std::sort(peaks.begin(), peaks.end());
    std::sort(helds.begin(), helds.end());
    return {times[times.size() / 2], peaks[peaks.size() / 2], helds[helds.size() / 2]};
}

// ---------------------------------------------------------------------------------------------
// The table

/// A floor's time in ms, 0 when it did not run.
double Floor(const bench::ContainerPathsReporter& reporter, const std::string& database, const char* what) {
    const auto* figures = reporter.Find("floor/" + database, what);
    return figures != nullptr ? figures->ms : 0;
}

void PrintTable(const bench::ContainerPathsReporter& reporter, int freshRuns) {
    std::printf("\nBeside the floors (zlib: plain zlib over the main part; 3DES: OpenSSL's triple DES over the "
                "file's bytes; on the parallel path deflating and deciphering shared by %d threads)%s:\n",
                ContainerThreads(), freshRuns > 0 ? "" : "; no fresh processes run");
    std::printf("%-16s %-8s %9s %9s %9s %9s %8s %8s %7s %7s %9s\n", "case", "path", "loop ms", "fresh ms", "zlib ms",
                "3DES ms", "/zlib", "/3DES", "held MB", "peak MB", "peak/plain");
    for (const Database& database : kDatabases) {
        const double inflate = Floor(reporter, database.name, "inflate");
        const double deflate = Floor(reporter, database.name, "deflate");
        const double decipher = Floor(reporter, database.name, "3des-decipher");
        const double encipher = Floor(reporter, database.name, "3des-encipher");
        const double plainMb = static_cast<double>(Floors(database).plain.size()) / kMiB;
        for (const auto& [operation, name] : kOperations) {
            const std::string kase = Case(operation, database);
            for (const bench::ContainerPath& path : bench::kContainerPaths) {
                // An open pays inflating and deciphering, a save deflating and enciphering. On the
                // parallel path the deflate and the deciphering of a CBC layer are split across the
                // threads; inflating and enciphering in CBC cannot be.
                const double threads = path.threads > 0 ? path.threads : ContainerThreads();
                const bool opens = operation != TOperation::Save;
                const bool saves = operation != TOperation::Open;
                const double zlib = (opens ? inflate : 0) + (saves ? deflate / threads : 0);
                const double des = (opens ? decipher / threads : 0) + (saves ? encipher : 0);
                // --benchmark_filter picks the fresh runs too.
                const auto* loop = reporter.Find(kase, path.name);
                if (loop == nullptr) continue;
                FreshFigures fresh;
                if (freshRuns > 0)
                    fresh = RunFresh(std::string(name) + "," + database.name + "," + std::to_string(path.threads), freshRuns);
                const double ms = fresh.ms > 0 ? fresh.ms : loop->ms;
                const double peak = fresh.peak > 0 ? fresh.peak : loop->peak;
                std::printf("%-16s %-8s %9.1f %9.1f %9.1f %9.1f %8.2f %8.2f %7.0f %7.0f %9.2f\n", kase.c_str(),
                            path.name, loop->ms, fresh.ms, zlib, des, zlib > 0 ? ms / zlib : 0.0,
                            des > 0 ? ms / des : 0.0, fresh.held, peak, plainMb > 0 ? peak / plainMb : 0.0);
            }
        }
        std::printf("%-16s plain main part %.1f MB, file %.1f MB\n", database.name, plainMb,
                    static_cast<double>(Floors(database).fileBytes) / kMiB);
    }
    std::printf("fresh ms: median of %d processes; held MB: what they held when the measured part began (for a "
                "save, the open database); peak MB: theirs when they ran, else the loop's.\n",
                freshRuns);
}

void Register() {
    for (const Database& database : kDatabases) {
        for (const auto& [operation, name] : kOperations) {
            for (const bench::ContainerPath& path : bench::kContainerPaths) {
                const std::string full = Case(operation, database) + "/" + path.name;
                benchmark::RegisterBenchmark(full.c_str(), BM_Operation, operation, &database, path.threads)
                    ->Unit(benchmark::kMillisecond)
                    ->UseManualTime();
            }
        }
        const std::string floor = std::string("floor/") + database.name;
        benchmark::RegisterBenchmark((floor + "/inflate").c_str(), BM_Inflate, &database)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((floor + "/deflate").c_str(), BM_Deflate, &database)->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((floor + "/3des-decipher").c_str(), BM_TripleDes, &database, false)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((floor + "/3des-encipher").c_str(), BM_TripleDes, &database, true)
            ->Unit(benchmark::kMillisecond);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int freshRuns = 5;
    std::vector<char*> arguments;
    for (int i = 0; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.rfind("--run=", 0) == 0) return RunChild(std::string(argument.substr(6)));
        if (argument.rfind("--fresh_runs=", 0) == 0) {
            freshRuns = std::atoi(argv[i] + 13);
            continue;
        }
        arguments.push_back(argv[i]);
    }
    int count = static_cast<int>(arguments.size());
    RegisterStandardCiphers();
    // The files first, so that making them is in no benchmark's time.
    for (const Database& database : kDatabases) CachedFile(database);
    Register();
    benchmark::Initialize(&count, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) return 1;
    bench::ContainerPathsReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintPaths("Opens and saves of 100,000 records behind the default cascade");
    PrintTable(reporter, freshRuns);
    benchmark::Shutdown();
    return 0;
}
