// A benchmark main that, after the usual console report, prints the ratio of each
// benchmark's time to its reference: pairs are declared as {"ours", "reference"} names.
// CPU time by default; real time for benchmarks whose work runs on other threads.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace benchsupport {

enum class Clock { cpu, real };

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    explicit RecordingReporter(Clock clock = Clock::cpu) : clock(clock) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration) times[run.run_name.function_name] =
                    clock == Clock::cpu ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
    Clock clock;
};

inline int runWithRatios(int argc, char** argv, const std::vector<std::pair<std::string, std::string>>& pairs,
                         Clock clock = Clock::cpu) {
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter(clock);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const auto& [ours, reference] : pairs) {
        const auto a = reporter.times.find(ours), b = reporter.times.find(reference);
        if (a != reporter.times.end() && b != reporter.times.end() && b->second > 0)
            std::printf("ratio %s / %s = %.3f\n", ours.c_str(), reference.c_str(), a->second / b->second);
    }
    benchmark::Shutdown();
    return 0;
}

}  // namespace benchsupport
