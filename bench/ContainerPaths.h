#pragma once

// What the benchmarks of whole database files share to set the container's single-threaded path
// (today's, one thread, forced) beside its parallel path (the cores this process may use) in one
// run: the forced thread count, the process's peak memory, and a table of the two paths.
//
// A case runs as "<case>/single" and then at once "<case>/parallel", so that a change in the
// machine's load between them skews their ratio as little as it can. With
// --benchmark_repetitions=N the table takes the median of the N, which one disturbed repetition
// cannot move; without it, the single run.
//
// Memory: peak_MB is the process's peak resident size during the run (VmHWM, reset when the run
// starts through /proc/self/clear_refs), rise_MB how far it rose over the resident size at the
// start. The peak includes what the process holds before the run (the database being saved), so
// the rise is the part the save or open itself adds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/PeakMemory.h"
#include "database/ContainerThreads.h"

namespace qv::bench {

/// Sets peak_MB and rise_MB of a run whose peak was reset at a resident size of startMegabytes.
inline void ReportPeak(benchmark::State& state, double startMegabytes) {
    const double peak = StatusMegabytes("VmHWM:");
    state.counters["peak_MB"] = peak;
    state.counters["rise_MB"] = peak - startMegabytes;
}

/// The two paths of a case: the thread count forced for each (1: today's single-threaded path;
/// 0: the cores this process may use) and the suffix of its benchmark's name.
struct ContainerPath {
    int threads;
    const char* name;
};
inline constexpr ContainerPath kContainerPaths[] = {{1, "single"}, {0, "parallel"}};

/// Forces the container's thread count for one run; the machine's count again afterwards.
class ForcedContainerThreads final {
public:
    explicit ForcedContainerThreads(benchmark::State& state, int count) : m_state(state) {
        SetContainerThreads(count);
    }
    ~ForcedContainerThreads() {
        m_state.counters["threads"] = ContainerThreads();
        SetContainerThreads(0);
    }
    ForcedContainerThreads(const ForcedContainerThreads&) = delete;
    ForcedContainerThreads& operator=(const ForcedContainerThreads&) = delete;

private:
    benchmark::State& m_state;
};

/// The console report, then one line a case: each path's time, their ratio (single / parallel:
/// how many times faster the parallel path is), rate (MiB/s, as the console report counts
/// bytes) and peak memory.
class ContainerPathsReporter final : public benchmark::ConsoleReporter {
public:
    struct Figures {
        double ms = 0, bytesPerSecond = 0, peak = 0, rise = 0, threads = 0;
        bool median = false;
    };

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            const std::string& name = run.run_name.function_name;
            if (m_order.empty() || std::find(m_order.begin(), m_order.end(), name) == m_order.end())
                m_order.push_back(name);
            Figures& figures = m_figures[name];
            // The median is reported after the repetitions it summarises; nothing replaces it.
            if (figures.median) continue;
            const auto counter = [&](const char* key) {
                const auto found = run.counters.find(key);
                return found != run.counters.end() ? found->second.value : 0.0;
            };
            figures = {ToMilliseconds(run), counter("bytes_per_second"), counter("peak_MB"), counter("rise_MB"),
                       counter("threads"), median};
        }
    }

    /// The figures of "<kase>/<path>", or nullptr where that did not run.
    const Figures* Find(const std::string& kase, const char* path) const {
        const auto found = m_figures.find(kase + "/" + path);
        return found != m_figures.end() ? &found->second : nullptr;
    }

    /// what says what the cases do, for the table's heading.
    void PrintPaths(const std::string& what) const {
        std::vector<std::string> cases;
        for (const std::string& name : m_order) {
            const std::size_t slash = name.rfind('/');
            if (slash == std::string::npos || name.compare(slash + 1, std::string::npos, "single") != 0) continue;
            if (Find(name.substr(0, slash), "parallel") != nullptr) cases.push_back(name.substr(0, slash));
        }
        if (cases.empty()) return;
        const Figures& any = *Find(cases.front(), "parallel");
        constexpr double kMiB = 1 << 20;
        std::printf("\n%s: single-threaded path beside the parallel path (%d threads), %s\n", what.c_str(),
                    static_cast<int>(any.threads), any.median ? "median of the repetitions" : "single runs");
        int width = 4;
        for (const std::string& kase : cases) width = std::max(width, static_cast<int>(kase.size()));
        std::printf("%-*s  %-18s  %5s  %-18s  %-17s  %s\n", width, "case", "time ms", "ratio", "MiB/s", "peak MB",
                    "rise MB");
        std::printf("%-*s  %8s  %8s  %5s  %8s  %8s  %7s  %8s  %7s  %8s\n", width, "", "single", "parallel", "s/p",
                    "single", "parallel", "single", "parallel", "single", "parallel");
        for (const std::string& kase : cases) {
            const Figures& single = *Find(kase, "single");
            const Figures& parallel = *Find(kase, "parallel");
            std::printf("%-*s  %8.1f  %8.1f  %5.2f  %8.1f  %8.1f  %7.0f  %8.0f  %7.0f  %8.0f\n", width, kase.c_str(),
                        single.ms, parallel.ms, parallel.ms > 0 ? single.ms / parallel.ms : 0.0,
                        single.bytesPerSecond / kMiB, parallel.bytesPerSecond / kMiB, single.peak, parallel.peak,
                        single.rise, parallel.rise);
        }
    }

private:
    static double ToMilliseconds(const Run& run) {
        const double time = run.GetAdjustedRealTime();
        switch (run.time_unit) {
            case benchmark::kNanosecond: return time / 1e6;
            case benchmark::kMicrosecond: return time / 1e3;
            case benchmark::kMillisecond: return time;
            case benchmark::kSecond: return time * 1e3;
        }
        return time;
    }

    std::vector<std::string> m_order;
    std::map<std::string, Figures> m_figures;
};

}  // namespace qv::bench
