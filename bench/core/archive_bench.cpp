// Encodes and decodes a large nested record with the composable portable binary archives
// and, on the same data and stream type, with cereal's own binary archives.
#include "../../fuzz/decode_record/record.hpp"
#include "../support/ratio_main.hpp"
#include "trelk/archive/serialization.hpp"

#include <cereal/archives/binary.hpp>

#include <sstream>

namespace {

// Enlarges the sample record, which must have at least one layer. Each layer gets 64 * 16 * 3 * 3
// = 9216 weights, so the nine hold 82944; fields not set here keep the sample's values.
fuzzing::Record bigRecord() {
    auto record = fuzzing::sampleRecord();
    // A copy, since assign() below replaces the element that front() refers to.
    fuzzing::Layer layer = record.layers.front();
    layer.weights = util::tensor::Array<std::int8_t, 4>(std::int8_t(1), 64, 16, 3, 3);
    layer.kill = util::tensor::Array<bool, 1>(false, 64);
    record.layers.assign(9, layer);
    record.events.clear();
    for (std::uint64_t i = 0; i < 20000; ++i) {
        // Both kinds of event are mixed: i = 3 gives a Readout, i = 4 a Spike{4, 4, 40}. Of the
        // 20000, 6667 are Readouts.
        if (i % 3 == 0)
            record.events.emplace_back(fuzzing::Readout{static_cast<std::int32_t>(i), true});
        else
            record.events.emplace_back(fuzzing::Spike{std::uint8_t(i % 9), std::uint16_t(i), i * 10});
    }
    for (int t = 0; t < 64; ++t) record.tables["table" + std::to_string(t)] = std::vector<std::uint32_t>(512, t);
    record.flags.assign(4096, true);
    return record;
}

// Built on the first call and then kept, so both archives work on the same data.
const fuzzing::Record& record() {
    static const auto r = bigRecord();
    return r;
}

template <class Out>
void encode(benchmark::State& state) {
    std::string bytes;
    for (auto _ : state) {
        std::ostringstream stream;
        {
            // The inner scope ends the archive before the stream is read, so anything it writes on
            // destruction is in bytes.
            Out archive(stream);
            archive(record());
        }
        bytes = stream.str();
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Out must write the format that In reads. The encoding is done once, before the timed loop; each
// pass then reads from a new stream into a new record.
template <class Out, class In>
void decode(benchmark::State& state) {
    std::ostringstream encoded;
    {
        Out archive(encoded);
        archive(record());
    }
    const std::string bytes = encoded.str();
    for (auto _ : state) {
        std::istringstream stream(bytes);
        fuzzing::Record r;
        In archive(stream);
        archive(r);
        benchmark::DoNotOptimize(r.events.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void EncodeOurs(benchmark::State& s) { encode<cereal::ComposablePortableBinaryOutputArchive>(s); }
void EncodeCereal(benchmark::State& s) { encode<cereal::BinaryOutputArchive>(s); }
void DecodeOurs(benchmark::State& s) {
    decode<cereal::ComposablePortableBinaryOutputArchive, cereal::ComposablePortableBinaryInputArchive>(s);
}
void DecodeCereal(benchmark::State& s) { decode<cereal::BinaryOutputArchive, cereal::BinaryInputArchive>(s); }

BENCHMARK(EncodeOurs);
BENCHMARK(EncodeCereal);
BENCHMARK(DecodeOurs);
BENCHMARK(DecodeCereal);

}  // namespace

int main(int argc, char** argv) {
    // These names must match the functions registered with BENCHMARK above.
    return benchsupport::runWithRatios(argc, argv, {{"EncodeOurs", "EncodeCereal"}, {"DecodeOurs", "DecodeCereal"}});
}
