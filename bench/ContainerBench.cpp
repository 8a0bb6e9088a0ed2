// The container's throughput: a 64 MiB main part written and read through the default cascade
// of all eight ciphers, beside zlib alone on the same bytes (the floor that compression sets), so
// that the ratio shows what framing and the cascade add. The data is text-like (words from a
// small vocabulary), as database content is, not random bytes that zlib could not shrink.
// Container/... is the single-threaded path (one cipher thread forced), Pipelined/... the cipher
// pipeline with the machine's threads; reading also with the read-ahead a caller allows by
// naming the container's end.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/Stream.h"
#include "database/CipherPipeline.h"
#include "database/ContainerThreads.h"
#include "database/CryptStream.h"
#include "database/PwdCipherRegistry.h"

namespace {

// 64 MiB, that is 67,108,864 bytes.
constexpr std::size_t kMainBytes = std::size_t{64} << 20;
const qv::SecureString kPassword = "benchmark password";

// Built once with a fixed seed, so every run sees the same bytes. Each step adds a word picked
// uniformly and, one time in four, a digit. The loop can overshoot by at most one word and one
// digit, nine bytes, which the reserve covers and the resize trims.
const std::vector<std::uint8_t>& Plain() {
    static const std::vector<std::uint8_t> plain = [] {
        static const char* const words[] = {"user",  "password", "https://", "example", ".com",  "note", "login",
                                            "email", "bank",     "card",     "2025-",   "token", "\n",   " "};
        std::mt19937 rng(7);
        std::vector<std::uint8_t> out;
        out.reserve(kMainBytes + 16);
        while (out.size() < kMainBytes) {
            const std::string w = words[rng() % std::size(words)];
            out.insert(out.end(), w.begin(), w.end());
            if (rng() % 4 == 0) out.push_back(static_cast<std::uint8_t>('0' + rng() % 10));
        }
        out.resize(kMainBytes);
        return out;
    }();
    return plain;
}

/// A read-only stream over bytes the caller keeps, so reading costs no copy of the file.
class ViewStream final : public qv::TStream {
public:
    // Holds a reference, so the bytes must outlive the stream.
    explicit ViewStream(const std::vector<std::uint8_t>& bytes) : m_bytes(bytes) {}
    std::size_t Read(void* buffer, std::size_t count) override {
        const std::size_t n = std::min(count, m_bytes.size() - m_position);
        std::copy_n(m_bytes.data() + m_position, n, static_cast<std::uint8_t*>(buffer));
        m_position += n;
        return n;
    }
    // A read-only stream: writes store nothing and report 0 bytes.
    std::size_t Write(const void*, std::size_t) override { return 0; }
    // The origin picks the base: 0, the current position, or the end. An offset of -16 from the
    // end of a 100-byte file gives 84.
    std::int64_t Seek(std::int64_t offset, qv::TSeekOrigin origin) override {
        const std::int64_t base = origin == qv::TSeekOrigin::soBeginning ? 0
                                  : origin == qv::TSeekOrigin::soCurrent ? static_cast<std::int64_t>(m_position)
                                                                         : static_cast<std::int64_t>(m_bytes.size());
        m_position = static_cast<std::size_t>(base + offset);
        return static_cast<std::int64_t>(m_position);
    }

private:
    const std::vector<std::uint8_t>& m_bytes;
    std::size_t m_position = 0;
};

// Each call writes a complete new container, a title string and then the 64 MiB, and copies the
// sink's bytes out.
std::vector<std::uint8_t> WriteContainer() {
    qv::TMemoryStream sink;
    qv::TCryptStream container(sink, kPassword, qv::DefaultCipherList(), true);
    container.SetUtf8(true);
    container.WriteString("Benchmark vault", true);
    container.WriteData(Plain().data(), Plain().size());
    container.Finish();
    return std::vector<std::uint8_t>(sink.Memory(), sink.Memory() + sink.Size());
}

/// Forces the cipher thread count for one scope; 0 leaves the machine's count.
class CipherThreads {
public:
    // Sets the count for as long as the object lives; the destructor resets it to 0, the machine's
    // count.
    explicit CipherThreads(int count) { qv::SetContainerThreads(count); }
    ~CipherThreads() { qv::SetContainerThreads(0); }
};

// The threads counter is read while the forced count still holds, so it shows the count the runs
// used.
void ContainerWrite(benchmark::State& state, int threads) {
    CipherThreads forced(threads);
    for (auto _ : state) benchmark::DoNotOptimize(WriteContainer().size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMainBytes));
    state.counters["threads"] = qv::ContainerThreads();
}

// The file is written before the count is forced, so only the reads run under it. The output
// buffer is reused across iterations.
void ContainerRead(benchmark::State& state, int threads, bool readAhead) {
    const std::vector<std::uint8_t> file = WriteContainer();
    CipherThreads forced(threads);
    std::vector<std::uint8_t> out(kMainBytes);
    for (auto _ : state) {
        ViewStream source(file);
        qv::TCryptStream container(source, kPassword, std::string(), true);
        container.SetUtf8(true);
        // Only the read-ahead variant names the container's end.
        if (readAhead) container.SetSourceEnd(static_cast<std::int64_t>(file.size()));
        benchmark::DoNotOptimize(container.ReadString(true));
        container.ReadData(out.data(), out.size());
        benchmark::DoNotOptimize(out.data());
    }
    // Checked once after the loop, against the last iteration's output only.
    if (out != Plain()) state.SkipWithError("read back other bytes");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMainBytes));
    state.counters["threads"] = qv::ContainerThreads();
}

// compressBound sizes the buffer for the worst case; compress2 then sets size to the actual
// compressed length.
std::vector<std::uint8_t> ZlibCompress() {
    uLongf size = compressBound(static_cast<uLong>(kMainBytes));
    std::vector<std::uint8_t> out(size);
    compress2(out.data(), &size, Plain().data(), static_cast<uLong>(kMainBytes), Z_DEFAULT_COMPRESSION);
    out.resize(size);
    return out;
}

void ZlibWrite(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ZlibCompress().size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMainBytes));
}

void ZlibRead(benchmark::State& state) {
    const std::vector<std::uint8_t> packed = ZlibCompress();
    std::vector<std::uint8_t> out(kMainBytes);
    for (auto _ : state) {
        // Reset each time, because uncompress overwrites it with the output length.
        uLongf size = static_cast<uLongf>(out.size());
        uncompress(out.data(), &size, packed.data(), static_cast<uLong>(packed.size()));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMainBytes));
}

/// The console table, then MB/s each way and the container's rate as a share of zlib's.
class SummaryReporter final : public benchmark::ConsoleReporter {
public:
    // Keeps bytes_per_second in MB/s (divided by 1e6) for each plain iteration run; aggregates and
    // failed runs are skipped.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            const auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end()) m_rates[run.run_name.function_name] = rate->second.value / 1e6;
        }
    }
    // A name never recorded reads as 0 through the map, and the ratio then prints 0. For example,
    // 400 MB/s against 200 MB/s prints 2.00.
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const char* way : {"write", "read"}) {
            const double ours = m_rates[std::string("Container/") + way];
            const double zlib = m_rates[std::string("ZlibOnly/") + way];
            std::printf("container %-5s %8.1f MB/s   zlib alone %8.1f MB/s   ratio %.2f\n", way, ours, zlib,
                        zlib > 0 ? ours / zlib : 0.0);
        }
        for (const char* way : {"write", "read", "read-ahead"}) {
            // Both read variants are compared with the single-threaded read without read-ahead,
            // and write with write.
            const double today = m_rates[std::string("Container/") + (std::string(way) == "write" ? "write" : "read")];
            const double piped = m_rates[std::string("Pipelined/") + way];
            std::printf("pipelined %-10s %8.1f MB/s   single-threaded %8.1f MB/s   ratio %.2f\n", way, piped, today,
                        today > 0 ? piped / today : 0.0);
        }
    }

private:
    std::map<std::string, double> m_rates;
};

}  // namespace

// Ciphers are registered before any container is written, and the 64 MiB input is built here so
// that building it is not timed inside the first benchmark.
int main(int argc, char** argv) {
    qv::RegisterStandardCiphers();
    Plain();
    // A count of 1 forces the single-threaded path; 0 leaves the machine's count.
    benchmark::RegisterBenchmark("Container/write", ContainerWrite, 1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
    benchmark::RegisterBenchmark("Container/read", ContainerRead, 1, false)->Unit(benchmark::kMillisecond)->MinTime(2.0);
    benchmark::RegisterBenchmark("Pipelined/write", ContainerWrite, 0)->Unit(benchmark::kMillisecond)->MinTime(2.0);
    benchmark::RegisterBenchmark("Pipelined/read", ContainerRead, 0, false)->Unit(benchmark::kMillisecond)->MinTime(2.0);
    benchmark::RegisterBenchmark("Pipelined/read-ahead", ContainerRead, 0, true)
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
    benchmark::RegisterBenchmark("ZlibOnly/write", ZlibWrite)->Unit(benchmark::kMillisecond)->MinTime(2.0);
    benchmark::RegisterBenchmark("ZlibOnly/read", ZlibRead)->Unit(benchmark::kMillisecond)->MinTime(2.0);
    // Parses the command-line flags, such as filters, after all benchmarks are registered.
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    // The custom reporter prints the console table and then the summary lines.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
