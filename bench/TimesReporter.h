#pragma once

// The console table of a benchmark program that prints ratios at its end, with the real time of
// each benchmark kept for them.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace qv::bench {

/// The console table, and the real time of each benchmark for the ratio: with
/// --benchmark_repetitions=N the median of the N, which one disturbed repetition cannot move.
class TimesReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) continue;
            const std::string name = run.run_name.function_name;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[name] = run.GetAdjustedRealTime();
            else if (run.run_type == Run::RT_Iteration)
                times[name] = run.GetAdjustedRealTime();
        }
    }
    double Time(const std::string& name) const {
        if (const auto median = medians.find(name); median != medians.end()) return median->second;
        const auto time = times.find(name);
        return time != times.end() ? time->second : 0;
    }
    /// Prints "what: ours/peer" when both ran.
    void PrintRatio(const std::string& ours, const std::string& peer, const char* what) const {
        const double a = Time(ours), b = Time(peer);
        if (a > 0 && b > 0) std::printf("%s: %.2f\n", what, a / b);
    }
    std::map<std::string, double> times;
    std::map<std::string, double> medians;
};

}  // namespace qv::bench
