// Opening and saving a database of 100,000 records laid out like the "Web accounts" template (five
// values each, the default cascade of eight ciphers), with the heap wiping and without it. Each
// open is followed by its close, since most of a database's blocks are released there.
//
// The program links the wiping hook as the desktop program does. The runs without wiping put the
// saved heap table, glibc's own entries, in force for their duration, so both sides run the same
// program and differ only in what free and realloc do. The table is switched only between runs,
// while no other thread runs. After the runs the ratio of each pair of times is printed.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "bench/BenchFolder.h"
#include "bench/TimesReporter.h"
#include "bench/WebAccounts.h"
#include "crypto/MemWipe.h"
#include "database/PwdBase.h"

namespace {

using namespace qv;

constexpr char kPassword[] = "benchmark";
constexpr int kRecords = 100000;

/// The wiping table, as the hook installed it before main.
const THeapEntryTable g_wiping = GetHeapEntryTable();

bool WipingInstalled() {
    return SavedHeapEntryTable().allocate != nullptr && g_wiping.free == &WipingFreeMem;
}

/// Puts glibc's entries in force for its lifetime when wiping is false.
class HeapEntries final {
public:
    explicit HeapEntries(bool wiping) { SetHeapEntryTable(wiping ? g_wiping : SavedHeapEntryTable()); }
    ~HeapEntries() { SetHeapEntryTable(g_wiping); }
    HeapEntries(const HeapEntries&) = delete;
    HeapEntries& operator=(const HeapEntries&) = delete;
};

std::unique_ptr<TPwdBase> Create() {
    return bench::CreateWebAccountsBase(kRecords, kPassword);
}

const std::string& SavedFile() {
    static const std::string path = [] {
        const std::string file = bench::PrivateFolder() + "/open.dat";
        Create()->SaveToFile(file);
        return file;
    }();
    return path;
}

void Save(benchmark::State& state, bool wiping) {
    if (!WipingInstalled()) {
        state.SkipWithError("the heap wiping is not installed");
        return;
    }
    const std::unique_ptr<TPwdBase> base = Create();
    const std::string path = bench::PrivateFolder() + "/save.dat";
    const HeapEntries entries(wiping);
    for (auto _ : state) base->SaveToFile(path);
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void OpenAndClose(benchmark::State& state, bool wiping) {
    if (!WipingInstalled()) {
        state.SkipWithError("the heap wiping is not installed");
        return;
    }
    const std::string& path = SavedFile();
    const HeapEntries entries(wiping);
    for (auto _ : state) {
        TPwdBase base;
        base.SetFileName(path);
        base.OpenWithPassword(kPassword);
        if (static_cast<TPwdFolder*>(base.GetItems().GetItem(0))->GetItems().Count() != kRecords) {
            state.SkipWithError("records lost");
            break;
        }
        base.Close();
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

// Each pair one after the other, so that a change in the machine's load between them skews their
// ratio as little as it can.
BENCHMARK_CAPTURE(Save, wiping, true)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(Save, plain, false)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(OpenAndClose, wiping, true)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK_CAPTURE(OpenAndClose, plain, false)->Unit(benchmark::kMillisecond)->MinTime(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    qv::bench::TimesReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    std::printf("\nWith wiping / without (times, %s):\n",
                reporter.medians.empty() ? "single runs" : "median of the repetitions");
    reporter.PrintRatio("Save/wiping", "Save/plain", "save of 100,000 records");
    reporter.PrintRatio("OpenAndClose/wiping", "OpenAndClose/plain", "open and close of 100,000 records");
    return 0;
}
