// Outside bytes through every tarn2 decoder: input-interface words, output words and
// the binary forms of event vectors and of a whole configuration. Each either decodes
// or throws a std::exception; nothing else may happen.
#include "tarn2/codec.hpp"
#include "tarn2/serialization.hpp"
#include "tarn2/translation.hpp"
#include "tarn2/validation.hpp"

#include <cstring>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tarn2::event;
    tarn2::event::Words words(size / 8);
    if (!words.empty()) std::memcpy(words.data(), data, words.size() * 8);
    try {
        decodeInputInterfaceEvents(words);
    } catch (const std::runtime_error&) {
    }
    std::vector<OutputEvent> out;
    decodeOutputEvents(words.data(), words.size(), out);

    const trelk::Buffer bytes(data, data + size);
    try {
        const auto events = trelk::deserializeBuffer<std::vector<InputEvent>>(bytes);
        decodeInputInterfaceEvents(encodeInputInterfaceEvents(events));
    } catch (const std::exception&) {
    }
    try {
        trelk::deserializeBuffer<std::vector<OutputEvent>>(bytes);
    } catch (const std::exception&) {
    }
    try {
        const auto config = trelk::deserializeBuffer<tarn2::configuration::TarnConfiguration>(bytes);
        std::ostringstream report;
        if (tarn2::configuration::validate(config, report)) tarnConfigurationToEvent(config);
    } catch (const std::exception&) {
    }
    return 0;
}
