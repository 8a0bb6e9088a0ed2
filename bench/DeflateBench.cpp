// Deflate of a container's main part on several threads beside zlib's serial deflater, on the
// same bytes in the same run: ContainerBench's 64 MiB of text-like data and the plain main part
// of a database of 100,000 "Web accounts" records. Each run reports the compressed size; the
// summary gives every case's rate as a multiple of the serial one and its size as a share of the
// serial size (the price of cutting the stream into independently compressed chunks).

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/Stream.h"
#include "bench/WebAccounts.h"
#include "database/ContainerThreads.h"
#include "database/CryptStream.h"
#include "database/ParallelDeflate.h"
#include "database/PwdBase.h"
#include "database/PwdFile.h"
#include "database/ZlibStreams.h"

namespace {

using namespace qv;
using Bytes = std::vector<std::uint8_t>;

/// The bytes of ContainerBench: words from a small vocabulary, as database content is.
Bytes TextLike() {
    constexpr std::size_t kBytes = std::size_t{64} << 20;
    static const char* const words[] = {"user",  "password", "https://", "example", ".com",  "note", "login",
                                        "email", "bank",     "card",     "2025-",   "token", "\n",   " "};
    std::mt19937 rng(7);
    Bytes out;
    out.reserve(kBytes + 16);
    while (out.size() < kBytes) {
        const std::string w = words[rng() % std::size(words)];
        out.insert(out.end(), w.begin(), w.end());
        if (rng() % 4 == 0) out.push_back(static_cast<std::uint8_t>('0' + rng() % 10));
    }
    out.resize(kBytes);
    return out;
}

/// The plain main part of a saved database of count records: what its zlib stream compresses.
Bytes DatabaseMainPart(int count) {
    RegisterStandardCiphers();
    const SecureString password = "benchmark";
    TPwdBase base;
    base.SetPassword("benchmark");
    base.SetCipherList(DefaultCipherList());
    bench::AddWebAccounts(base, count);
    TMemoryStream file;
    base.WriteToStream(file);
    file.SetPosition(static_cast<std::int64_t>(kPwdHeaderSize));
    TCryptStream container(file, password, std::string(), true);
    container.SetUtf8(base.FormatVersion() > 23000);
    container.ReadString(true);  // reads the head, which inflates the main part
    Bytes main(static_cast<std::size_t>(container.MainLength()));
    container.ReadData(main.data(), main.size(), false, true);
    return main;
}

/// Counts what is written and keeps nothing, so the rate is the compressor's alone.
class CountingSink final : public TStream {
public:
    std::size_t Read(void*, std::size_t) override { return 0; }
    std::size_t Write(const void*, std::size_t count) override {
        bytes += count;
        return count;
    }
    std::int64_t Seek(std::int64_t, TSeekOrigin) override { return static_cast<std::int64_t>(bytes); }
    std::size_t bytes = 0;
};

// The container writes its main part in values of a few bytes to a few KiB; 64 KiB writes keep
// the feeding cost out of the comparison without handing the compressor one giant buffer.
constexpr std::size_t kWriteSize = 65536;

template <typename Feed>
std::size_t FeedAll(const Bytes& data, Feed&& write) {
    for (std::size_t at = 0; at < data.size(); at += kWriteSize) write(data.data() + at, std::min(kWriteSize, data.size() - at));
    return data.size();
}

/// threads 1 is the serial deflater; chunk 0 the stream's own chunk size.
std::size_t Compress(const Bytes& data, unsigned threads, std::size_t chunk, TStream& sink) {
    if (chunk == 0) {
        TZCompressionStream zip(sink, threads);
        FeedAll(data, [&](const std::uint8_t* p, std::size_t n) { zip.WriteBuffer(p, n); });
        zip.Finish();
    } else {
        TParallelDeflate zip(sink, threads, chunk);
        FeedAll(data, [&](const std::uint8_t* p, std::size_t n) { zip.Write(p, n); });
        zip.Finish();
    }
    return data.size();
}

bool InflatesTo(const Bytes& data, unsigned threads, std::size_t chunk) {
    TMemoryStream packed;
    Compress(data, threads, chunk, packed);
    Bytes back(data.size() + 1);
    uLongf size = static_cast<uLongf>(back.size());
    return uncompress(back.data(), &size, packed.Memory(), static_cast<uLong>(packed.Size())) == Z_OK &&
           size == data.size() && std::equal(data.begin(), data.end(), back.begin());
}

void Run(benchmark::State& state, const Bytes* data, unsigned threads, std::size_t chunk) {
    if (!InflatesTo(*data, threads, chunk)) {
        state.SkipWithError("the stream does not inflate to the input");
        return;
    }
    std::size_t packed = 0;
    for (auto _ : state) {
        CountingSink sink;
        Compress(*data, threads, chunk, sink);
        packed = sink.bytes;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data->size()));
    state.counters["packed_bytes"] = static_cast<double>(packed);
}

/// The table, then for each case its rate and size against the serial deflater's on that data.
class SummaryReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // With repetitions the median stands for the case, as a disturbed repetition cannot
            // drag it; without them the single run.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if ((run.run_type != Run::RT_Iteration && !median) || run.error_occurred) continue;
            const std::string name = run.run_name.function_name;
            if (m_figures.count(name) == 0) m_order.push_back(name);
            Figures& f = m_figures[name];
            f.rate = run.counters.at("bytes_per_second").value / 1e6;
            f.packed = run.counters.at("packed_bytes").value;
            f.ms = run.GetAdjustedRealTime();
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf("\n%-34s %10s %10s %9s %12s %10s\n", "case", "ms", "MB/s", "speed-up", "packed", "size/serial");
        for (const std::string& name : m_order) {
            const Figures& f = m_figures[name];
            const Figures& serial = m_figures[name.substr(0, name.find('/')) + "/serial"];
            std::printf("%-34s %10.1f %10.1f %9.2f %12.0f %10.4f\n", name.c_str(), f.ms, f.rate,
                        serial.rate > 0 ? f.rate / serial.rate : 0.0, f.packed,
                        serial.packed > 0 ? f.packed / serial.packed : 0.0);
        }
    }

private:
    struct Figures {
        double rate = 0;
        double packed = 0;
        double ms = 0;
    };
    std::map<std::string, Figures> m_figures;
    std::vector<std::string> m_order;
};

}  // namespace

int main(int argc, char** argv) {
    static const Bytes text = TextLike();
    static const Bytes records = DatabaseMainPart(100000);
    std::printf("text-like data %zu bytes; main part of 100,000 records %zu bytes; %u threads by default\n",
                text.size(), records.size(), static_cast<unsigned>(ContainerThreads()));
    for (const auto& [label, data] : {std::pair<const char*, const Bytes*>{"text", &text}, {"records", &records}}) {
        const std::string prefix = label;
        const auto add = [&](const std::string& name, unsigned threads, std::size_t chunk) {
            benchmark::RegisterBenchmark((prefix + "/" + name).c_str(), Run, data, threads, chunk)
                ->Unit(benchmark::kMillisecond)
                ->MinTime(1.0)
                ->UseRealTime();
        };
        add("serial", 1, 0);
        for (const unsigned threads : {2u, 4u, 8u}) add("threads:" + std::to_string(threads), threads, 0);
        for (const std::size_t kib : {64u, 128u, 256u, 512u})
            add("threads:" + std::to_string(static_cast<unsigned>(ContainerThreads())) + "/chunk:" + std::to_string(kib) + "KiB",
                static_cast<unsigned>(ContainerThreads()), kib << 10);
    }
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
