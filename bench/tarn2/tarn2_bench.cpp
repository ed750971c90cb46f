// tarn2 codec and configuration throughput. After the Google Benchmark runs, a summary
// prints each codec path next to a bare loop over the same words, as a ratio, and the
// largest configuration's JSON state read back and written, next to a bare parse and a
// bare write of the same text.
#include "sim/tarn2_largest_configuration.hpp"
#include "tarn/event.hpp"
#include "tarn2/codec.hpp"
#include "tarn2/serialization.hpp"
#include "tarn2/translation.hpp"
#include "tarn2/validation.hpp"

#include <benchmark/benchmark.h>
#include <rapidjson/stringbuffer.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <sstream>
#include <stdexcept>

namespace {

using namespace tarn2::event;
using namespace tarn2::configuration;

// Times the tarn2 codec and configuration path twice: as registered Google Benchmark functions,
// then in printSummary, which measures with bestSeconds and prints each path next to a baseline.
// The generators use fixed seeds, so every run of the program works on equal data, and each
// benchmark builds its input before its timed loop. The benchmarks hand nothing to the summary,
// which therefore covers the same ground whatever benchmark filter is given. Results go through
// DoNotOptimize, which keeps the compiler from dropping work whose outcome is not otherwise read.
constexpr std::size_t wordCount = 1 << 20;

// Arbitrary 64-bit words: every kind equally often.
Words randomOutputWords() {
    std::mt19937_64 random(1);
    Words words(wordCount);
    for (auto& w : words) w = random();
    return words;
}

// A chip's stream: spikes of every layer, some DVS events and monitor words.
Words outputWords() {
    std::mt19937_64 random(3);
    Words words(wordCount);
    for (auto& w : words) {
        const auto r = random();
        // One draw decides both things: its low four bits pick the group, the bits from 8 up the
        // kind within it. About one word in 16 gets a kind from 10 to 12, the others 0 to 8; kind
        // 9 is not produced. With r >> 8 equal to 20, the kind is 2 if r % 16 is 5, and 12 if it
        // is 0.
        const std::uint64_t kind = (r % 16 == 0) ? 10 + (r >> 8) % 3 : (r >> 8) % 9;
        // The mask clears bits 18 to 31 so that fields can be ORed in: the kind lands in bits 22
        // to 25, where even 12 fits, and bits 40 to 43 of the draw in bits 18 to 21. Bits 26 to 31
        // stay zero.
        w = (r & 0xFFFFFFFF0003FFFFull) | (kind << 22) | ((r >> 40) & 0xF) << 18;
    }
    return words;
}

// Router runs, DVS events, neuron writes and register writes, as a chip module sends them.
std::vector<InputEvent> inputEvents() {
    std::mt19937 random(2);
    std::vector<InputEvent> events;
    events.reserve(wordCount / 2);
    // The size is checked only between groups of 33 events (16 + 8 + 8 + 1), so the list
    // overshoots: 15888 groups give 524304 events, 16 more than wordCount / 2.
    while (events.size() < wordCount / 2) {
        const auto layer = static_cast<std::uint8_t>(random() % 9);
        const auto feature = static_cast<std::uint16_t>(random() % 1024);
        // Layer and feature stay the same for the whole run. The draws sit in braces, which
        // evaluate left to right; as function arguments their order would be up to the compiler,
        // and so would the generated events.
        for (int i = 0; i < 16; ++i)
            events.emplace_back(RouterEvent{layer, feature, static_cast<std::uint8_t>(random() & 0x7F),
                                            static_cast<std::uint8_t>(random() & 0x7F)});
        for (int i = 0; i < 8; ++i)
            events.emplace_back(DvsEvent{bool(random() & 1), static_cast<std::uint8_t>(random()),
                                         static_cast<std::uint8_t>(random()), 0});
        for (int i = 0; i < 8; ++i)
            events.emplace_back(WriteNeuronValue{layer, static_cast<std::uint32_t>(random() & 0xFFFF), false,
                                                 static_cast<std::int16_t>(random())});
        events.emplace_back(WriteRegisterValue{layer, 0, 3, static_cast<std::uint16_t>(random() & 0xFF)});
    }
    return events;
}

// The cheapest loop that still reads every word. The sum may wrap, which is well defined for
// unsigned values; callers must consume it, or the loop could be removed.
std::uint64_t bareSum(const Words& words) {
    std::uint64_t sum = 0;
    for (auto w : words) sum += w;
    return sum;
}

// Decodes in batches of the size a model thread hands on, into one reused vector.
constexpr std::size_t batchWords = 4096;

// clear() keeps the capacity, so later batches reuse the memory of earlier ones. On return, out
// holds the last batch alone, not the events of all words. The min cuts a short last batch; with 1
// << 20 words there are exactly 256 full ones.
void decodeAll(const Words& words, std::vector<OutputEvent>& out) {
    for (std::size_t at = 0; at < words.size(); at += batchWords) {
        out.clear();
        decodeOutputEvents(words.data() + at, std::min(batchWords, words.size() - at), out);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_OutputDecodeRandomWords(benchmark::State& state) {
    const auto words = randomOutputWords();
    // Sized only to have the memory allocated and written before timing starts; decodeAll clears
    // these elements at its first batch.
    std::vector<OutputEvent> out(words.size());
    for (auto _ : state) {
        decodeAll(words, out);
        benchmark::DoNotOptimize(out.data());
    }
    // Items are input words, not events, so that the rate can be set against BM_OutputBareLoop.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(words.size()));
}
BENCHMARK(BM_OutputDecodeRandomWords)->Unit(benchmark::kMillisecond);

void BM_OutputDecode(benchmark::State& state) {
    const auto words = outputWords();
    std::vector<OutputEvent> out(words.size());
    for (auto _ : state) {
        decodeAll(words, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(words.size()));
}
BENCHMARK(BM_OutputDecode)->Unit(benchmark::kMillisecond);

void BM_OutputBareLoop(benchmark::State& state) {
    const auto words = outputWords();
    for (auto _ : state) benchmark::DoNotOptimize(bareSum(words));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(words.size()));
}
BENCHMARK(BM_OutputBareLoop)->Unit(benchmark::kMillisecond);

void BM_InputEncode(benchmark::State& state) {
    const auto events = inputEvents();
    std::size_t words = 0;
    for (auto _ : state) {
        // The encoded list is created and freed in each iteration, so its allocation is part of
        // the measured time. Its length gives the items: words produced, not events consumed.
        const auto encoded = encodeInputInterfaceEvents(events);
        words = encoded.size();
        benchmark::DoNotOptimize(encoded.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(words));
}
BENCHMARK(BM_InputEncode)->Unit(benchmark::kMillisecond);

void BM_InputDecode(benchmark::State& state) {
    const auto words = encodeInputInterfaceEvents(inputEvents());
    // The temporary event list lives until the end of the full expression, so the pointer is valid
    // while DoNotOptimize looks at it. Building and freeing the list are both timed.
    for (auto _ : state) benchmark::DoNotOptimize(decodeInputInterfaceEvents(words).data());
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(words.size()));
}
BENCHMARK(BM_InputDecode)->Unit(benchmark::kMillisecond);

void BM_TranslateValidateEncodeLargest(benchmark::State& state) {
    const auto config = sim::largestTarn2Configuration();
    for (auto _ : state) {
        std::ostringstream report;
        benchmark::DoNotOptimize(validate(config, report));
        const auto events = tarnConfigurationToEvent(config);
        benchmark::DoNotOptimize(encodeInputInterfaceEvents(events).data());
    }
}
BENCHMARK(BM_TranslateValidateEncodeLargest)->Unit(benchmark::kMillisecond);

// Returns the shortest of the rounds, since interference from the rest of the system only adds
// time. f runs once per round and must be repeatable; whatever it stores outside comes from the
// last round, not from the fastest.
template <class F>
double bestSeconds(F&& f, int rounds = 7) {
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    return best;
}

void printSummary() {
    const auto words = outputWords();
    std::vector<OutputEvent> out(words.size());
    const double decode = bestSeconds([&] {
        decodeAll(words, out);
        benchmark::DoNotOptimize(out.data());
    });
    const double bareOut = bestSeconds([&] { benchmark::DoNotOptimize(bareSum(words)); });
    const auto noise = randomOutputWords();
    const double decodeNoise = bestSeconds([&] {
        decodeAll(noise, out);
        benchmark::DoNotOptimize(out.data());
    });

    const auto events = inputEvents();
    // Lives outside the lambda because the bare loop below sums these words and the printed rates
    // divide by their number; the encode rounds must therefore come first.
    Words encoded;
    const double encode = bestSeconds([&] {
        encoded = encodeInputInterfaceEvents(events);
        benchmark::DoNotOptimize(encoded.data());
    });
    const double bareIn = bestSeconds([&] { benchmark::DoNotOptimize(bareSum(encoded)); });

    // The same random words through the tarn family's decoder, in the same batches.
    std::vector<tarn::event::OutputEvent> tarnOut;
    // Room for one event per word of a batch, taken before the clock starts.
    tarnOut.reserve(batchWords);
    const double decodeTarn = bestSeconds([&] {
        for (std::size_t at = 0; at < noise.size(); at += batchWords) {
            tarnOut.clear();
            tarn::event::decodeOutputEvents(noise.data() + at, std::min(batchWords, noise.size() - at), tarnOut);
            benchmark::DoNotOptimize(tarnOut.data());
        }
    });

    const auto config = sim::largestTarn2Configuration();
    // Keeps the last round's list as the source for the copying baseline.
    EventList translated;
    const double validateTranslate = bestSeconds([&] {
        std::ostringstream report;
        benchmark::DoNotOptimize(validate(config, report));
        translated = tarnConfigurationToEvent(config);
        benchmark::DoNotOptimize(translated.data());
    });
    // Baseline: copying a list of as many events.
    const double copyList = bestSeconds([&] {
        EventList copy(translated);
        benchmark::DoNotOptimize(copy.data());
    });
    std::size_t eventCount = 0, wordTotal = 0;
    const double whole = bestSeconds(
        [&] {
            std::ostringstream report;
            benchmark::DoNotOptimize(validate(config, report));
            const auto list = tarnConfigurationToEvent(config);
            eventCount = list.size();
            wordTotal = encodeInputInterfaceEvents(list).size();
        },
        3);

    // The JSON state read into a record, next to the bare parse of the same text into a
    // document, as the reader parses it: from the text's bytes, with the flags it takes for
    // a shallow text of integers alone.
    const std::string jsonText = trelk::saveStateToJSON(config);
    // One record serves all five rounds, so from the second on the reader loads over a filled one.
    // The comparison after the timing sees the state left by the last.
    TarnConfiguration loaded;
    const double fromJson = bestSeconds([&] { trelk::loadStateFromJSON(loaded, jsonText); }, 5);
    const double bareParse = bestSeconds(
        [&] {
            rapidjson::Document document;
            document.Parse<rapidjson::kParseNanAndInfFlag>(jsonText.data(), jsonText.size());
            benchmark::DoNotOptimize(document.IsObject());
        },
        5);
    // Checked before anything is printed: timings of a reader that loses data would mean nothing.
    // main catches no exception, so a difference ends the program.
    if (!(loaded == config)) throw std::logic_error("the JSON state read back differs");
    // Written, next to the bare writer of the same document with the same indentation.
    const double toJson = bestSeconds([&] { benchmark::DoNotOptimize(trelk::saveStateToJSON(config).size()); }, 5);
    // Parsed once outside the clock, so that the baseline measures writing alone.
    rapidjson::Document parsed;
    parsed.Parse<rapidjson::kParseNanAndInfFlag>(jsonText.data(), jsonText.size());
    const double bareWrite = bestSeconds(
        [&] {
            rapidjson::StringBuffer text;
            rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(text);
            writer.SetIndent(' ', 4);
            parsed.Accept(writer);
            // Compares lengths only, which is enough to notice another layout: an indentation of
            // two instead of four would give a shorter text.
            if (text.GetSize() != jsonText.size()) throw std::logic_error("the bare writer's text differs");
        },
        5);

    // Millions of items per second: 1048576 words in 8 ms give 131.1.
    const auto rate = [](std::size_t n, double s) { return double(n) / s / 1e6; };
    std::printf("\ntarn2 summary (best of several rounds, one core)\n");
    std::printf("  output decode (spike stream): %8.1f M words/s   bare loop %8.1f M words/s   ratio %.1fx\n",
                rate(words.size(), decode), rate(words.size(), bareOut), decode / bareOut);
    // The bare time of the spike stream serves here too: both streams have wordCount words, and
    // the cost of summing does not depend on their values.
    std::printf("  output decode (random words): %8.1f M words/s   bare loop %8.1f M words/s   ratio %.1fx\n",
                rate(noise.size(), decodeNoise), rate(words.size(), bareOut), decodeNoise / bareOut);
    std::printf("  input encode:                 %8.1f M words/s   bare loop %8.1f M words/s   ratio %.1fx\n",
                rate(encoded.size(), encode), rate(encoded.size(), bareIn), encode / bareIn);
    // This quotient is the other way up from the rows above: tarn's time over tarn2's. If tarn
    // takes 12 ms and tarn2 8 ms, it prints 1.50, so higher is better for tarn2, while above a
    // lower ratio is better.
    std::printf("  output decode (random words), tarn decoder: %8.1f M words/s   ratio tarn2 / tarn %.2f\n",
                rate(noise.size(), decodeTarn), decodeTarn / decodeNoise);
    // The bound applies to validation and translation without encoding, and to the best round;
    // exactly 10 ms counts as not met.
    std::printf("  largest configuration: validate + translate %.2f ms   copying the list %.2f ms   ratio %.1fx   "
                "(10 ms bound: %s)\n",
                validateTranslate * 1e3, copyList * 1e3, validateTranslate / copyList,
                validateTranslate < 0.010 ? "met" : "NOT met");
    std::printf("  largest configuration: validate + translate + encode %.1f ms (%zu events, %zu words)\n",
                whole * 1e3, eventCount, wordTotal);
    std::printf("  largest configuration's JSON state (%.1f MB): read %.1f ms   bare parse %.1f ms   ratio %.2fx\n",
                double(jsonText.size()) / 1e6, fromJson * 1e3, bareParse * 1e3, fromJson / bareParse);
    std::printf("  largest configuration's JSON state: write %.1f ms   bare write %.1f ms   ratio %.2fx\n", toJson * 1e3,
                bareWrite * 1e3, toJson / bareWrite);
    // For 1048576 words this means at most about 10.49 ms. Like the bound above, it is only
    // printed: the exit code stays 0.
    std::printf("  output decode target (>= 100 M words/s): %s\n", rate(words.size(), decode) >= 100 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Must follow Initialize, which takes the flags it knows out of argv; anything left over ends
    // the program before a benchmark runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary();
    return 0;
}
