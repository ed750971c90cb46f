// Output-word decoding of the tarn family, and validation and translation of the largest
// valid tarn and mirel configurations, each next to a bare reference over the same data;
// the ratios are printed after the report.
//   decode:    decodeOutputEvent over a mixed stream  vs  a loop that only reads the words
//   configure: validate + translate the largest valid configuration  vs  copying as many events
#include "largest_configuration.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace tarn;
using namespace tarnbench;

// Mostly spikes, then DVS events, input-interface events and neuron/bias/weight read-backs,
// with rising timestamps: the mix a running chip sends.
std::vector<std::uint64_t> mixedStream(std::size_t count) {
    // The fixed seed makes the stream the same in each run, so timings can be compared.
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> words;
    words.reserve(count);
    std::uint64_t time = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // Steps of 0 to 3 let neighbouring words share a timestamp. Over the 2^20 words of
        // stream() the time stays below 3145728, so it fits the 32 bits it gets below.
        time += random() % 4;
        // The roll gives 70% selectors 0 to 8, 15% 9 or 10, 5% 11 or 12 and 10% 13 to 15.
        const auto roll = random() % 100;
        std::uint64_t selector;
        if (roll < 70)
            selector = random() % 9;
        else if (roll < 85)
            selector = 9 + random() % 2;
        else if (roll < 90)
            selector = 11 + random() % 2;
        else
            selector = 13 + random() % 3;
        // Time takes the upper 32 bits, the selector starts at bit 24 and random bits fill the 24
        // below. A selector is at most 15, so bits 28 to 31 stay zero. Time 5, selector 9 and low
        // bits 0x123 give 0x0000000509000123.
        words.push_back(time << 32 | selector << 24 | (random() & 0xFFFFFF));
    }
    return words;
}

const std::vector<std::uint64_t>& stream() {
    static const auto words = mixedStream(1 << 20);
    return words;
}

void DecodeOutputWords(benchmark::State& state) {
    const auto& words = stream();
    // decoded per packet-sized batch, as the chip module hands them on
    constexpr std::size_t batchWords = 4096;
    // The batch is reused across iterations: clear() drops the events but keeps the memory, so it
    // needn't grow again while a batch yields no more than 4096 events.
    std::vector<event::OutputEvent> batch;
    batch.reserve(batchWords);
    for (auto _ : state) {
        for (std::size_t start = 0; start < words.size(); start += batchWords) {
            batch.clear();
            // The minimum guards the tail of a stream that isn't a multiple of the batch size; the
            // 1048576 words here make 256 full batches.
            event::decodeOutputEvents(words.data() + start, std::min(batchWords, words.size() - start), batch);
            benchmark::DoNotOptimize(batch.data());
            benchmark::ClobberMemory();
        }
    }
    // The counter is given the total over all iterations, and kIsRate makes the library divide it
    // by the measured time.
    state.counters["words/s"] = benchmark::Counter(double(state.iterations()) * double(words.size()),
                                                   benchmark::Counter::kIsRate);
}

void ReadWordsReference(benchmark::State& state) {
    const auto& words = stream();
    for (auto _ : state) {
        std::uint64_t sum = 0;
        for (auto word : words) {
            // Passing each word through here forces it to be loaded one by one; otherwise the
            // compiler could merge or vectorize the sum.
            benchmark::DoNotOptimize(word);
            sum += word;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.counters["words/s"] = benchmark::Counter(double(state.iterations()) * double(words.size()),
                                                   benchmark::Counter::kIsRate);
}

// One iteration covers the report stream, the validation, the translation and the release of the
// events. The configuration is built before the loop, so its cost isn't included.
template <class Family>
void ValidateAndTranslate(benchmark::State& state) {
    const auto& config = largest<Family>();
    std::size_t count = 0;
    for (auto _ : state) {
        std::ostringstream report;
        const bool valid = Family::validate(config, report);
        benchmark::DoNotOptimize(valid);
        auto events = Family::translate(config);
        count = events.size();
        benchmark::DoNotOptimize(events.data());
    }
    state.counters["events"] = double(count);
}

// Baseline: copying a list of as many events.
template <class Family>
void CopyEventsReference(benchmark::State& state) {
    // Translated once before the loop; the timed part is only the allocation, copy and release of
    // the list.
    const auto events = Family::translate(largest<Family>());
    for (auto _ : state) {
        std::vector<typename Family::InputEvent> copy(events);
        benchmark::DoNotOptimize(copy.data());
    }
    state.counters["events"] = double(events.size());
}

BENCHMARK(DecodeOutputWords)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadWordsReference)->Unit(benchmark::kMillisecond);
// The explicit names are the keys main looks up; the default ones would include the template
// argument. Both halves of a pair need the same time unit, since the ratio divides the times as
// reported.
BENCHMARK_TEMPLATE(ValidateAndTranslate, TarnFamily)->Name("ValidateAndTranslate")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(CopyEventsReference, TarnFamily)->Name("CopyEventsReference")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(ValidateAndTranslate, MirelFamily)->Name("MirelValidateAndTranslate")->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(CopyEventsReference, MirelFamily)->Name("MirelCopyEventsReference")->Unit(benchmark::kMillisecond);

class RecordingReporter : public benchmark::ConsoleReporter {
public:
    // Keyed by the bare function name, without suffixes for options such as repetitions, so main
    // can look it up as registered. Aggregates are left out, and a later repetition replaces an
    // earlier one.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration) times[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RecordingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::pair<const char*, const char*> pairs[] = {{"DecodeOutputWords", "ReadWordsReference"},
                                                         {"ValidateAndTranslate", "CopyEventsReference"},
                                                         {"MirelValidateAndTranslate", "MirelCopyEventsReference"}};
    // A pair is passed over if a filter left out either half.
    for (const auto& [ours, reference] : pairs) {
        const auto a = reporter.times.find(ours), b = reporter.times.find(reference);
        if (a != reporter.times.end() && b != reporter.times.end() && b->second > 0)
            std::printf("ratio %s / %s = %.2f\n", ours, reference, a->second / b->second);
    }
    // The recorded time is in milliseconds because DecodeOutputWords is registered with that unit;
    // changing it there would make the factor 1e-3 wrong. For example, 5 ms for the 1048576 words
    // prints 209.7. The target is only printed: the exit status is 0 at any rate.
    const auto decode = reporter.times.find("DecodeOutputWords");
    if (decode != reporter.times.end() && decode->second > 0)
        std::printf("decode rate: %.1f million words per second (target: at least 100)\n",
                    double(stream().size()) / (decode->second * 1e-3) / 1e6);
    benchmark::Shutdown();
    return 0;
}
