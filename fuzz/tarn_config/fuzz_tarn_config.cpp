// Outside bytes reaching the tarn family: chip words through every decoder, binary and
// JSON configurations through validation and translation, and binary event lists.
// The first byte selects the path; failures must be exceptions, never crashes.
#include "tarn/translation.hpp"
#include "tarn/validation.hpp"
#include "trelk/archive/json.hpp"
#include "tarn/serialization.hpp"

#include <cstdint>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Uses whole 8-byte words: 20 bytes give two words and the last 4 are dropped. memcpy copes with
// data at any alignment, and the empty check keeps a null chunk pointer away from it.
void words(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint64_t> chunk(size / 8);
    if (!chunk.empty()) std::memcpy(chunk.data(), data, chunk.size() * 8);
    std::vector<tarn::event::OutputEvent> batch;
    tarn::event::decodeOutputEvents(chunk.data(), chunk.size(), batch);
    for (auto word : chunk) {
        tarn::event::decodeRegisterValueEvent(word);
        tarn::event::decodeMemoryValueEvent(word);
        tarn::event::decodeBistValueEvent(word);
        tarn::event::decodeProbeValueEvent(word);
        tarn::event::decodeReadoutValueEvent(word);
        for (bool asSpike : {false, true})
            tarn::event::encodeInputInterfaceEvent(tarn::event::decodeInputEvent(word, asSpike));
    }
}

// The verdict of validate is ignored, so configurations it refuses still reach translation.
void configure(const tarn::configuration::TarnConfiguration& config) {
    std::ostringstream report;
    tarn::configuration::validate(config, report);
    // Declared outside the try so that events stored before an out_of_range are still encoded
    // below. Other exceptions leave this function and end in the caller's catch.
    std::vector<tarn::event::InputEvent> events;
    try {
        tarn::event::tarnConfigurationToEvent(config, events);
    } catch (const std::out_of_range&) {
        // strides that point outside the stored values
    }
    for (const auto& e : events) tarn::event::encodeInputInterfaceEvent(e);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The selector byte must exist before data[0] is read, and size must not wrap below zero at
    // the decrement.
    if (size == 0) return 0;
    // A first byte of 6 gives 6 % 4 = 2, the JSON path.
    const auto mode = data[0] % 4;
    ++data;
    --size;
    try {
        switch (mode) {
            case 0:
                words(data, size);
                break;
            case 1: {
                trelk::ByteInputStream stream(data, size);
                configure(trelk::deserializeElement<tarn::configuration::TarnConfiguration>(stream));
                break;
            }
            case 2: {
                tarn::configuration::TarnConfiguration config;
                // Built from pointer and length, so zero bytes inside the input stay in the text
                // instead of ending it.
                trelk::loadStateFromJSON(config, std::string(reinterpret_cast<const char*>(data), size));
                configure(config);
                break;
            }
            // Both lists come from one stream, so the outputs start where the inputs ended.
            default: {
                trelk::ByteInputStream stream(data, size);
                const auto inputs = trelk::deserializeElement<std::vector<tarn::event::InputEvent>>(stream);
                const auto outputs = trelk::deserializeElement<std::vector<tarn::event::OutputEvent>>(stream);
                trelk::serializeToBuffer(inputs, outputs);
                break;
            }
        }
    } catch (const std::exception&) {
        // refused input
    }
    return 0;
}
