// What every benchmark program shares, so that ours and each peer meet the same bytes, the same
// call size and the same bookkeeping, and their ratio measures the code alone.
//
// A benchmark is named "<case>/<who>": <who> starts with "ours" for our code and names the peer
// otherwise. After the runs the table pairs each of ours with every peer of its case.
//
// Rates in the table: with --benchmark_repetitions=N, the median of the N repetitions, which a
// repetition disturbed by a busy machine cannot drag and a lucky one cannot lift; without it, the
// single run. The mean is left alone because one disturbed repetition moves it.

#pragma once

#include <benchmark/benchmark.h>
#include <nettle/cbc.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "crypto/CryptoBase.h"

namespace qv::bench {

// The cipher stream enciphers a database in calls of this size.
inline constexpr std::size_t kCallSize = 8192;
// A thousand calls an iteration, so that the cost of starting an iteration vanishes in the rate.
inline constexpr std::size_t kBufferSize = std::size_t{8} << 20;

struct Material {
    std::vector<std::uint8_t> key;  // long enough for every cipher here; each takes its first bytes
    std::vector<std::uint8_t> iv;
    std::vector<std::uint8_t> data;
};

// Random rather than patterned, so that no cipher or digest meets a friendlier input than its peer;
// seeded, so that runs meet the same bytes.
inline const Material& Inputs() {
    static const Material material = [] {
        std::mt19937 rng(1);
        const auto random = [&](std::size_t n) {
            std::vector<std::uint8_t> bytes(n);
            for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
            return bytes;
        };
        return Material{random(64), random(16), random(kBufferSize)};
    }();
    return material;
}

/// Runs call(in, out) over the first `bytes` of the input, kCallSize bytes a call.
template <typename Call>
void Throughput(benchmark::State& state, std::size_t bytes, Call&& call) {
    assert(bytes % kCallSize == 0 && bytes <= kBufferSize);
    const std::uint8_t* in = Inputs().data.data();
    std::vector<std::uint8_t> out(bytes);
    for (auto _ : state) {
        for (std::size_t at = 0; at < bytes; at += kCallSize) call(in + at, out.data() + at);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}

/// One side of a cipher comparison: who it is ("ours…" or the peer) and how it runs one direction.
struct Contender {
    std::string who;
    std::function<void(benchmark::State&, bool encrypt)> run;
};

/// One of our ciphers, keyed with the first keyBits of the key.
inline void Ours(benchmark::State& state, TCrypto_cipherref cipherClass, std::uint32_t keyBits, bool encrypt,
                 std::size_t bytes = kBufferSize) {
    const auto cipher = cipherClass->Create();
    // The peers run CBC; a block cipher's default mode is only a default.
    if (auto* block = dynamic_cast<TCrypto_blockcipher*>(cipher.get())) block->SetCipherMode(cmCBC);
    cipher->LoadKey(Inputs().key.data(), keyBits, Inputs().iv.data());
    Throughput(state, bytes, [&](const std::uint8_t* in, std::uint8_t* out) {
        if (encrypt)
            cipher->EncryptBuffer(in, out, kCallSize);
        else
            cipher->DecryptBuffer(in, out, kCallSize);
    });
}

// cbc_encrypt takes a function of an untyped context; Nettle's block functions take their own.
template <typename Ctx, void (*Block)(const Ctx*, std::size_t, std::uint8_t*, const std::uint8_t*)>
void NettleBlocks(const void* ctx, std::size_t n, std::uint8_t* dst, const std::uint8_t* src) {
    Block(static_cast<const Ctx*>(ctx), n, dst, src);
}

/// A Nettle block cipher, already keyed in ctx, through Nettle's own CBC.
template <auto Encipher, auto Decipher, typename Ctx>
void NettleCbc(benchmark::State& state, const Ctx& ctx, std::size_t blockSize, bool encrypt,
               std::size_t bytes = kBufferSize) {
    std::vector<std::uint8_t> iv(Inputs().iv.begin(), Inputs().iv.begin() + static_cast<std::ptrdiff_t>(blockSize));
    Throughput(state, bytes, [&](const std::uint8_t* in, std::uint8_t* out) {
        if (encrypt)
            cbc_encrypt(&ctx, &NettleBlocks<Ctx, Encipher>, blockSize, iv.data(), kCallSize, out, in);
        else
            cbc_decrypt(&ctx, &NettleBlocks<Ctx, Decipher>, blockSize, iv.data(), kCallSize, out, in);
    });
}

/// Nettle's CBC over a Nettle block cipher that SetKey(ctx, length, key) keys with the first
/// keyBytes of the key. Where SetKey returns a result, 0 marks a weak key Nettle will not take.
template <typename Ctx, auto SetKey, auto Encipher, auto Decipher>
Contender NettleContender(std::size_t keyBytes, std::size_t blockSize, std::size_t bytes = kBufferSize) {
    return {"nettle", [=](benchmark::State& state, bool encrypt) {
                Ctx ctx;
                const std::uint8_t* key = Inputs().key.data();
                if constexpr (std::is_void_v<decltype(SetKey(&ctx, keyBytes, key))>) {
                    SetKey(&ctx, keyBytes, key);
                } else if (SetKey(&ctx, keyBytes, key) == 0) {
                    state.SkipWithError("Nettle rejects the key as weak");
                    return;
                }
                NettleCbc<Encipher, Decipher>(state, ctx, blockSize, encrypt, bytes);
            }};
}

/// An OpenSSL EVP cipher by name (such as "AES-256-CBC"), keyed with the first keyBits of the
/// key; without padding, since every call is whole blocks.
inline void OpenSslCipher(benchmark::State& state, const char* name, std::uint32_t keyBits, bool encrypt,
                          std::size_t bytes = kBufferSize) {
    const std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(EVP_CIPHER_fetch(nullptr, name, nullptr),
                                                                         &EVP_CIPHER_free);
    const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                              &EVP_CIPHER_CTX_free);
    // The key length goes in between the two initialisations because Blowfish's is variable.
    if (!cipher || !ctx || EVP_CipherInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, encrypt, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(keyBits / 8)) != 1 ||
        EVP_CipherInit_ex2(ctx.get(), nullptr, Inputs().key.data(), Inputs().iv.data(), encrypt, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
        state.SkipWithError((std::string("OpenSSL ") + name + " unavailable").c_str());
        return;
    }
    int written = 0;
    Throughput(state, bytes, [&](const std::uint8_t* in, std::uint8_t* out) {
        EVP_CipherUpdate(ctx.get(), out, &written, in, static_cast<int>(kCallSize));
    });
}

inline Contender OursContender(TCrypto_cipherref cipherClass, std::uint32_t keyBits, std::size_t bytes = kBufferSize) {
    return {"ours", [=](benchmark::State& state, bool encrypt) { Ours(state, cipherClass, keyBits, encrypt, bytes); }};
}

inline Contender OpenSslContender(const char* name, std::uint32_t keyBits, std::size_t bytes = kBufferSize) {
    return {"openssl",
            [=](benchmark::State& state, bool encrypt) { OpenSslCipher(state, name, keyBits, encrypt, bytes); }};
}

/// Registers "<name>/encipher/<who>" and "<name>/decipher/<who>" for every contender. The
/// contenders of one direction run one after another, so that a change in the machine's load
/// between them skews their ratio as little as it can.
inline void RegisterCipher(const std::string& name, const std::vector<Contender>& contenders) {
    for (const bool encrypt : {true, false}) {
        for (const Contender& contender : contenders) {
            const std::string full = name + (encrypt ? "/encipher/" : "/decipher/") + contender.who;
            benchmark::RegisterBenchmark(full.c_str(), [run = contender.run, encrypt](benchmark::State& state) {
                run(state, encrypt);
            })->Unit(benchmark::kMillisecond);
        }
    }
}

/// The console report, plus each benchmark's rate (see the top of this file) for the table of
/// ratios at the end.
class RatioReporter final : public benchmark::ConsoleReporter {
public:
    // Colour codes only for a terminal: scripts keep the output in files.
    RatioReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto counter = run.counters.find("bytes_per_second");
            if (run.error_occurred || counter == run.counters.end()) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            Rate& rate = Find(run.run_name.str());
            // The median is reported after the repetitions it summarises; nothing replaces it.
            if (rate.median) continue;
            rate.value = counter->second.value;
            rate.median = median;
        }
    }

    /// what says what one run of a benchmark does, for the table's heading.
    void PrintRatios(const std::string& what) const {
        struct Row {
            std::string name, ours, peer;
            double oursRate, peerRate;  // peerRate 0 where no peer ran
        };
        std::vector<Row> rows;
        for (const Rate& ours : m_rates) {
            const auto [name, who] = Split(ours.name);
            if (!IsOurs(who)) continue;
            const std::size_t before = rows.size();
            for (const Rate& peer : m_rates) {
                const auto [peerName, peerWho] = Split(peer.name);
                if (peerName == name && !IsOurs(peerWho)) rows.push_back({name, who, peerWho, ours.value, peer.value});
            }
            if (rows.size() == before) rows.push_back({name, who, "-", ours.value, 0});
        }
        if (rows.empty()) return;

        const bool anyMedian = std::any_of(m_rates.begin(), m_rates.end(), [](const Rate& r) { return r.median; });
        int nameWidth = 4, oursWidth = 4, peerWidth = 4;
        for (const Row& row : rows) {
            nameWidth = std::max(nameWidth, static_cast<int>(row.name.size()));
            oursWidth = std::max(oursWidth, static_cast<int>(row.ours.size()));
            peerWidth = std::max(peerWidth, static_cast<int>(row.peer.size()));
        }
        std::printf("\nOurs beside each peer, %s (%s):\n", what.c_str(),
                    anyMedian ? "median of the repetitions" : "single runs");
        std::printf("%-*s  %-*s  %-*s  %12s  %12s  %9s\n", nameWidth, "case", oursWidth, "ours", peerWidth, "peer",
                    "ours MiB/s", "peer MiB/s", "ours/peer");
        constexpr double kMiB = 1 << 20;
        for (const Row& row : rows) {
            std::printf("%-*s  %-*s  %-*s  %12.1f  ", nameWidth, row.name.c_str(), oursWidth, row.ours.c_str(),
                        peerWidth, row.peer.c_str(), row.oursRate / kMiB);
            if (row.peerRate > 0)
                std::printf("%12.1f  %9.2f\n", row.peerRate / kMiB, row.oursRate / row.peerRate);
            else
                std::printf("%12s  %9s\n", "no peer run", "-");
        }
    }

private:
    struct Rate {
        std::string name;
        double value = 0;
        bool median = false;
    };

    static std::pair<std::string, std::string> Split(const std::string& name) {
        const std::size_t slash = name.rfind('/');
        if (slash == std::string::npos) return {name, ""};
        return {name.substr(0, slash), name.substr(slash + 1)};
    }

    static bool IsOurs(const std::string& who) { return who.rfind("ours", 0) == 0; }

    // In the order first reported, which is the order of registration, so the table reads as the
    // console report above it.
    Rate& Find(const std::string& name) {
        for (Rate& rate : m_rates)
            if (rate.name == name) return rate;
        m_rates.push_back({name});
        return m_rates.back();
    }

    std::vector<Rate> m_rates;
};

/// How a cipher benchmark runs, for the heading of the table.
inline std::string InCalls(std::size_t bytes = kBufferSize) {
    return std::to_string(bytes >> 20) + " MiB in " + std::to_string(kCallSize) + "-byte calls";
}

/// The body of every program's main, once its benchmarks are registered.
inline int RunWithRatios(int argc, char** argv, const std::string& what = InCalls()) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios(what);
    benchmark::Shutdown();
    return 0;
}

}  // namespace qv::bench
