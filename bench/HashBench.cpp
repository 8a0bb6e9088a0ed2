// Our five digests beside OpenSSL's EVP digests of the same algorithms over a 1 MiB buffer;
// after the runs, prints our throughput as a fraction of OpenSSL's for each algorithm.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "crypto/CryptoMd5.h"
#include "crypto/CryptoSha1.h"
#include "crypto/CryptoSha256.h"
#include "crypto/CryptoSha512.h"

namespace {

constexpr std::size_t kBufferSize = std::size_t{1} << 20;

struct Algorithm {
    qv::TCrypto_hashref ours;
    const char* name;  // ours and OpenSSL's
};

const Algorithm kAlgorithms[] = {
    {&qv::TCrypto_md5::Class, "MD5"},       {&qv::TCrypto_sha1::Class, "SHA1"},
    {&qv::TCrypto_sha256::Class, "SHA256"}, {&qv::TCrypto_sha384::Class, "SHA384"},
    {&qv::TCrypto_sha512::Class, "SHA512"},
};

const std::vector<std::uint8_t>& Buffer() {
    static const std::vector<std::uint8_t> buffer = [] {
        std::vector<std::uint8_t> b(kBufferSize);
        std::mt19937 rng(1);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    }();
    return buffer;
}

void Ours(benchmark::State& state, qv::TCrypto_hashref hashClass) {
    const auto& buffer = Buffer();
    const auto hash = hashClass->Create();
    std::uint8_t digest[64];
    for (auto _ : state) {
        hash->BeginDigest();
        hash->AddBytes(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
        hash->EndDigest(digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

void OpenSsl(benchmark::State& state, const char* name) {
    const auto& buffer = Buffer();
    const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, name, nullptr), &EVP_MD_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!md || !ctx) {
        state.SkipWithError("OpenSSL digest unavailable");
        return;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex(ctx.get(), md.get(), nullptr);
        EVP_DigestUpdate(ctx.get(), buffer.data(), buffer.size());
        EVP_DigestFinal_ex(ctx.get(), digest, &size);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buffer.size()));
}

/// The console report, plus each run's throughput kept for the ratios at the end.
class RatioReporter final : public benchmark::ConsoleReporter {
public:
    // Colour codes only for a terminal: scripts keep the output in files.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        // With --benchmark_repetitions the mean comes after the single runs and replaces them.
        for (const Run& run : runs) {
            const auto it = run.counters.find("bytes_per_second");
            const bool usable = run.run_type == Run::RT_Iteration || run.aggregate_name == "mean";
            if (usable && !run.error_occurred && it != run.counters.end())
                m_throughput[run.run_name.str()] = it->second.value;
        }
    }

    void PrintRatios() const {
        std::printf("\n%-8s %14s %14s %10s\n", "digest", "ours MiB/s", "OpenSSL MiB/s", "ours/them");
        for (const Algorithm& a : kAlgorithms) {
            const auto ours = m_throughput.find(std::string(a.name) + "/ours");
            const auto theirs = m_throughput.find(std::string(a.name) + "/openssl");
            if (ours == m_throughput.end() || theirs == m_throughput.end()) continue;
            std::printf("%-8s %14.1f %14.1f %10.2f\n", a.name, ours->second / (1 << 20), theirs->second / (1 << 20),
                        ours->second / theirs->second);
        }
    }

private:
    std::map<std::string, double> m_throughput;
};

}  // namespace

int main(int argc, char** argv) {
    for (const Algorithm& a : kAlgorithms) {
        benchmark::RegisterBenchmark((std::string(a.name) + "/ours").c_str(), Ours, a.ours);
        benchmark::RegisterBenchmark((std::string(a.name) + "/openssl").c_str(), OpenSsl, a.name);
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
