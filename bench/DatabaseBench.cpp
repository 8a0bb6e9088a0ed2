// Creating, saving and opening databases of 1,000, 10,000 and 100,000 records laid out like the
// "Web accounts" template, five values each, behind the default cascade of eight ciphers. Every
// save and open runs twice in the same run: on the container's single-threaded path (today's,
// "/single") and on its parallel path with the cores this process may use ("/parallel"); the
// table at the end sets them side by side (see bench/ContainerPaths.h), with each run's peak
// resident memory. The aim: an open of 100,000 records under 0.25 s and a save under 0.4 s.
// There is no peer for a whole database file.
//
// A save also reports where its time goes, through the save's step hook: write_ms from the start
// of writing the new file to its flush (the records serialised, compressed, enciphered and
// written), sync_ms the flush to disk; the rest is creating, renaming and reopening the file.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "bench/BenchFolder.h"
#include "bench/ContainerPaths.h"
#include "bench/WebAccounts.h"
#include "database/PwdBase.h"
#include "database/PwdFile.h"

namespace {

using namespace qv;
using bench::Word;

constexpr char kPassword[] = "benchmark";
constexpr int kCounts[] = {1000, 10000, 100000};
// The aim at the largest count, in milliseconds.
constexpr double kOpenGoalMs = 250;
constexpr double kSaveGoalMs = 400;

std::unique_ptr<TPwdBase> Create(int count) {
    return bench::CreateWebAccountsBase(count, kPassword);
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

void Report(benchmark::State& state, int count, const std::string& file, double startMegabytes) {
    state.SetItemsProcessed(state.iterations() * count);
    if (!file.empty()) {
        state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(file)));
    }
    bench::ReportPeak(state, startMegabytes);
}

void BM_Create(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const double start = bench::ResetPeak();
    for (auto _ : state) {
        std::unique_ptr<TPwdBase> base = Create(count);
        benchmark::DoNotOptimize(base.get());
        state.PauseTiming();
        base.reset();
        state.ResumeTiming();
    }
    Report(state, count, std::string(), start);
}

/// Times the steps of each save through the save's hook, for as long as it lives.
class SaveSteps final {
public:
    SaveSteps() {
        PwdSaveStepHook = [this](TPwdSaveStep step) {
            const Clock::time_point now = Clock::now();
            if (step == TPwdSaveStep::Sync) m_writeSeconds += Seconds(now - m_at);
            if (step == TPwdSaveStep::Rename) m_syncSeconds += Seconds(now - m_at);
            m_at = now;
        };
    }
    ~SaveSteps() { PwdSaveStepHook = nullptr; }
    SaveSteps(const SaveSteps&) = delete;
    SaveSteps& operator=(const SaveSteps&) = delete;

    void Report(benchmark::State& state) const {
        const double runs = state.iterations() > 0 ? static_cast<double>(state.iterations()) : 1.0;
        state.counters["write_ms"] = 1000 * m_writeSeconds / runs;
        state.counters["sync_ms"] = 1000 * m_syncSeconds / runs;
    }

private:
    using Clock = std::chrono::steady_clock;
    static double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

    Clock::time_point m_at;
    double m_writeSeconds = 0;
    double m_syncSeconds = 0;
};

void BM_Save(benchmark::State& state, int count, int threads) {
    std::unique_ptr<TPwdBase> base = Create(count);
    const std::string path = Folder() + "/save-" + std::to_string(count) + ".dat";
    bench::ForcedContainerThreads forced(state, threads);
    SaveSteps steps;
    const double start = bench::ResetPeak();
    for (auto _ : state) base->SaveToFile(path);
    Report(state, count, path, start);
    steps.Report(state);
}

void BM_Open(benchmark::State& state, int count, int threads) {
    const std::string& path = SavedFile(count);
    bench::ForcedContainerThreads forced(state, threads);
    const double start = bench::ResetPeak();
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
    Report(state, count, path, start);
}

/// Each save and open of a count on both paths, one right after the other.
void Register() {
    benchmark::RegisterBenchmark("BM_Create", BM_Create)
        ->Arg(1000)
        ->Arg(10000)
        ->Arg(100000)
        ->Unit(benchmark::kMillisecond);
    for (const auto& [name, run] : {std::pair{"BM_Save", &BM_Save}, std::pair{"BM_Open", &BM_Open}}) {
        for (const int count : kCounts) {
            for (const bench::ContainerPath& path : bench::kContainerPaths) {
                const std::string full = std::string(name) + "/" + std::to_string(count) + "/" + path.name;
                // Real time: the parallel path's work is on threads the main thread's CPU time
                // leaves out, and the rates follow the time measured.
                benchmark::RegisterBenchmark(full.c_str(), run, count, path.threads)
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
            }
        }
    }
}

/// Where the largest count stands against the aim, on either path.
void PrintGoals(const bench::ContainerPathsReporter& reporter) {
    const std::string largest = std::to_string(kCounts[std::size(kCounts) - 1]);
    bool heading = false;
    for (const auto& [what, goal] : {std::pair{"BM_Open", kOpenGoalMs}, std::pair{"BM_Save", kSaveGoalMs}}) {
        for (const bench::ContainerPath& path : bench::kContainerPaths) {
            const auto* figures = reporter.Find(std::string(what) + "/" + largest, path.name);
            if (figures == nullptr) continue;
            if (!heading) std::printf("\nAim at %s records:\n", largest.c_str());
            heading = true;
            std::printf("  %s %-8s %8.1f ms   aim %4.0f ms   time/aim %5.2f  %s\n", what + 3, path.name,
                        figures->ms, goal, figures->ms / goal, figures->ms <= goal ? "met" : "missed");
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    Register();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench::ContainerPathsReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintPaths("Saves and opens of \"Web accounts\" records behind the default cascade");
    PrintGoals(reporter);
    benchmark::Shutdown();
    return 0;
}
