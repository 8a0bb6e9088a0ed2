// Creating, saving and opening databases of 1,000, 10,000 and 100,000 records laid out like the
// "Web accounts" template, five values each, behind the default cascade of eight ciphers. Each
// run also reports the process's peak resident memory during that run (VmHWM, reset before the
// run through /proc/self/clear_refs). The aim is an open and a save of 100,000 records each under
// one second. There is no peer for a whole database file.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "bench/BenchFolder.h"
#include "bench/WebAccounts.h"
#include "database/PwdBase.h"

namespace {

using namespace qv;
using bench::Word;

constexpr char kPassword[] = "benchmark";

/// Peak resident memory of the process so far, in MB.
double PeakMegabytes() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return 0;
    char line[256];
    double kb = 0;
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::strtod(line + 6, nullptr);
    std::fclose(status);
    return kb / 1024;
}

/// Starts a new peak at the current resident size.
void ResetPeak() {
    FILE* refs = std::fopen("/proc/self/clear_refs", "w");
    if (refs == nullptr) return;
    std::fputs("5", refs);
    std::fclose(refs);
}

/// A new database with one "Web accounts" folder of count records.
std::unique_ptr<TPwdBase> Create(int count) {
    RegisterStandardCiphers();
    auto base = std::make_unique<TPwdBase>();
    base->SetPassword(kPassword);
    base->SetCipherList(DefaultCipherList());
    bench::AddWebAccounts(*base, count);
    return base;
}

const std::string& Folder() {
    return bench::PrivateFolder();
}

/// The file of a database of count records, saved once.
const std::string& SavedFile(int count) {
    static std::map<int, std::string> files;
    std::string& path = files[count];
    if (path.empty()) {
        path = Folder() + "/records-" + std::to_string(count) + ".dat";
        Create(count)->SaveToFile(path);
    }
    return path;
}

void Report(benchmark::State& state, const std::string& file) {
    state.SetItemsProcessed(state.iterations() * state.range(0));
    if (!file.empty()) {
        state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(file)));
    }
    state.counters["peak_MB"] = PeakMegabytes();
}

void BM_Create(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    ResetPeak();
    for (auto _ : state) {
        std::unique_ptr<TPwdBase> base = Create(count);
        benchmark::DoNotOptimize(base.get());
        state.PauseTiming();
        base.reset();
        state.ResumeTiming();
    }
    Report(state, std::string());
}

void BM_Save(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    std::unique_ptr<TPwdBase> base = Create(count);
    const std::string path = Folder() + "/save-" + std::to_string(count) + ".dat";
    ResetPeak();
    for (auto _ : state) base->SaveToFile(path);
    Report(state, path);
}

void BM_Open(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::string& path = SavedFile(count);
    ResetPeak();
    for (auto _ : state) {
        TPwdBase base;
        base.SetFileName(path);
        base.OpenWithPassword(kPassword);
        if (static_cast<TPwdFolder*>(base.GetItems().GetItem(0))->GetItems().Count() != count) {
            state.SkipWithError("records lost");
            break;
        }
        state.PauseTiming();
        base.Close();
        state.ResumeTiming();
    }
    Report(state, path);
}

BENCHMARK(BM_Create)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Save)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Open)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
