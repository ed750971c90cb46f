// The bodies of the CNN chip families' word codec (codec.hpp), for the family's codec.cpp.
#pragma once

#include "cnn/codec.hpp"
#include "util/chunked_append.hpp"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

namespace cnn {

// Packs input events into 64-bit words and unpacks chip words into events by fixed bit positions,
// keeping no state between calls. encodeInputInterfaceEvent dispatches on the alternative held to
// one of the overloads here, which OR shifted fields with the marker bits that decodeInputEvent
// later tests. The braces in std::uint64_t{...} reject a signed source at compile time, so signed
// members are first cast to the unsigned type of their own width. The decoders build their variant
// by index, so reordering a family's alternatives changes what they return.
template <class InputEvent, class OutputEvent>
struct WordCodec<InputEvent, OutputEvent>::InputEncoder {
    std::uint64_t operator()(const Spike& e) const {
        return std::uint64_t{e.x} | std::uint64_t{e.y} << 7 | std::uint64_t{e.feature} << 14 |
               std::uint64_t{e.layer} << 24 | std::uint64_t{e.timestamp} << 32 | wordBit(39) | wordBit(40);
    }
    // Bits 39 and 40 together mark a routed event, and bit 38 has to stay clear or
    // decodeInputEvent takes the word for a sensor-pixel event. With x 3, y 2, feature 1 and layer
    // 0 the low part is 3 + 256 + 16384 = 16643.
    std::uint64_t operator()(const RouterEvent& e) const {
        return std::uint64_t{e.x} | std::uint64_t{e.y} << 7 | std::uint64_t{e.feature} << 14 |
               std::uint64_t{e.layer} << 24 | wordBit(39) | wordBit(40);
    }
    // y has seven bits here: a y of 128 lands on bit 14, which turns the word into the reset of
    // the next overload.
    std::uint64_t operator()(const KillSensorPixel& e) const {
        return std::uint64_t{e.x} | std::uint64_t{e.y} << 7 | wordBit(38) | wordBit(39) | wordBit(40);
    }
    std::uint64_t operator()(const ResetSensorPixel&) const {
        return wordBit(14) | wordBit(38) | wordBit(39) | wordBit(40);
    }
    // The cast keeps a negative state inside bits 0 to 15: -1 becomes 0xFFFF instead of
    // sign-extending over kill, address and layer. Bits 35 and 36 both clear are what mark a
    // neuron write.
    std::uint64_t operator()(const WriteNeuronValue& e) const {
        return std::uint64_t{static_cast<std::uint16_t>(e.neuron_state)} | std::uint64_t{e.kill} << 16 |
               std::uint64_t{e.address} << 17 | std::uint64_t{e.layer} << 37;
    }
    std::uint64_t operator()(const ReadNeuronValue& e) const {
        return std::uint64_t{e.monitor_tag} | std::uint64_t{e.address} << 17 | std::uint64_t{e.layer} << 37 |
               wordBit(35);
    }
    // Layer bits 2 and 3 fall on bits 39 and 40, so a layer of 12 or more would set both and no
    // longer decode as a memory-value event. Layer 8 sets only bit 40.
    std::uint64_t operator()(const WriteWeightValue& e) const {
        return std::uint64_t{static_cast<std::uint8_t>(e.weight)} | std::uint64_t{e.kill} << 8 |
               std::uint64_t{e.address} << 9 | std::uint64_t{e.layer} << 37 | wordBit(36);
    }
    // Bit 30, just above the 21 address bits, is all that separates this read from a weight write.
    std::uint64_t operator()(const ReadWeightValue& e) const {
        return std::uint64_t{e.monitor_tag} | std::uint64_t{e.address} << 9 | std::uint64_t{e.layer} << 37 |
               wordBit(30) | wordBit(36);
    }
    std::uint64_t operator()(const WriteBiasValue& e) const {
        return std::uint64_t{static_cast<std::uint16_t>(e.bias)} | std::uint64_t{e.kill} << 16 |
               std::uint64_t{e.address} << 17 | std::uint64_t{e.layer} << 37 | wordBit(35) | wordBit(36);
    }
    // Biases have ten address bits, 17 to 26, so here the read flag sits at bit 27.
    std::uint64_t operator()(const ReadBiasValue& e) const {
        return std::uint64_t{e.monitor_tag} | std::uint64_t{e.address} << 17 | std::uint64_t{e.layer} << 37 |
               wordBit(27) | wordBit(35) | wordBit(36);
    }
    // ChipModule::wordOf builds its own register-write word, without bit 60, and does not come
    // through here.
    std::uint64_t operator()(const WriteRegisterValue& e) const {
        return std::uint64_t{e.data} | std::uint64_t{e.index} << 16 | std::uint64_t{e.layer} << 22 | wordBit(60);
    }
    // std::visit needs an overload for every alternative. The 0 is no distinct marker:
    // decodeInputEvent reads it as a neuron write of 0 to address 0 of layer 0, so callers must
    // sort these kinds out first, as ChipModule::wordOf does.
    std::uint64_t operator()(const ReadRegisterValue&) const { return 0; }
    std::uint64_t operator()(const WriteMemoryValue&) const { return 0; }
    std::uint64_t operator()(const ReadMemoryValue&) const { return 0; }
    std::uint64_t operator()(const ReadProbe&) const { return 0; }
};

template <class InputEvent, class OutputEvent>
std::uint64_t WordCodec<InputEvent, OutputEvent>::encodeInputInterfaceEvent(const InputEvent& event) {
    return std::visit(InputEncoder{}, event);
}

// The lambda holds only the pointer, so the words must stay readable until the append returns.
template <class InputEvent, class OutputEvent>
void WordCodec<InputEvent, OutputEvent>::decodeOutputEvents(const std::uint64_t* words, std::size_t count,
                                                            std::vector<OutputEvent>& events) {
    util::appendInChunks(events, count,
                         [words](std::size_t i, OutputEvent& slot) { slot = decodeOutputEvent(words[i]); });
}

template <class InputEvent, class OutputEvent>
OutputEvent WordCodec<InputEvent, OutputEvent>::decodeRegisterValueEvent(std::uint64_t word) {
    return OutputEvent(std::in_place_index<6>, RegisterValue{static_cast<std::uint8_t>(wordBits(word, 22, 25)),
                                                             static_cast<std::uint8_t>(wordBits(word, 16, 21)),
                                                             static_cast<std::uint16_t>(wordBits(word, 0, 8)), 0});
}

// Mirrors the layout of a memory write in ChipModule::wordOf. The word 0x400A05 gives layer 1,
// address 5 and data 5.
template <class InputEvent, class OutputEvent>
OutputEvent WordCodec<InputEvent, OutputEvent>::decodeMemoryValueEvent(std::uint64_t word) {
    return OutputEvent(std::in_place_index<7>, MemoryValue{static_cast<std::uint8_t>(wordBits(word, 22, 25)),
                                                           static_cast<std::uint16_t>(wordBits(word, 9, 21)),
                                                           static_cast<std::uint16_t>(wordBits(word, 0, 8)), 0});
}

// Bit 24 belongs to no field and is skipped. The top field ends at bit 44, which is why
// ChipModule::read keeps 45 bits of each six-byte group.
template <class InputEvent, class OutputEvent>
OutputEvent WordCodec<InputEvent, OutputEvent>::decodeBistValueEvent(std::uint64_t word) {
    BistValue e;
    e.layer = static_cast<std::uint8_t>(wordBits(word, 0, 3));
    e.address = static_cast<std::uint16_t>(wordBits(word, 4, 16));
    e.block = static_cast<std::uint8_t>(wordBits(word, 17, 19));
    e.wordPart = static_cast<std::uint8_t>(wordBits(word, 20, 21));
    e.type = static_cast<std::uint8_t>(wordBits(word, 22, 23));
    e.expected = static_cast<std::uint16_t>(wordBits(word, 25, 33));
    e.data = static_cast<std::uint16_t>(wordBits(word, 34, 42));
    e.errorCode = static_cast<std::uint8_t>(wordBits(word, 43, 44));
    return OutputEvent(std::in_place_index<8>, e);
}

template <class InputEvent, class OutputEvent>
OutputEvent WordCodec<InputEvent, OutputEvent>::decodeProbeValueEvent(std::uint64_t word) {
    return OutputEvent(std::in_place_index<9>, ProbeValue{static_cast<std::uint8_t>(wordBits(word, 5, 8)),
                                                          static_cast<std::uint8_t>(wordBits(word, 0, 4))});
}

template <class InputEvent, class OutputEvent>
OutputEvent WordCodec<InputEvent, OutputEvent>::decodeReadoutValueEvent(std::uint64_t word) {
    return OutputEvent(std::in_place_index<10>, ReadoutValue{static_cast<std::uint32_t>(wordBits(word, 0, 31))});
}

template <class InputEvent, class OutputEvent>
InputEvent WordCodec<InputEvent, OutputEvent>::decodeInputEvent(std::uint64_t word, bool asSpike) {
    const bool b38 = wordBits(word, 38, 38) != 0;
    const bool b39and40 = wordBits(word, 39, 40) == 3;
    // Bits 39 and 40 have to be tested before the layer is read from bits 37 to 40, because the
    // two overlap.
    if (!b38 && b39and40) {
        const auto x = static_cast<std::uint8_t>(wordBits(word, 0, 6));
        const auto y = static_cast<std::uint8_t>(wordBits(word, 7, 13));
        const auto feature = static_cast<std::uint16_t>(wordBits(word, 14, 23));
        const auto layer = static_cast<std::uint8_t>(wordBits(word, 24, 27));
        if (asSpike) {
            const auto timestamp = static_cast<std::uint32_t>(wordBits(word, 28, 37) | wordBits(word, 41, 62) << 10);
            return InputEvent(std::in_place_index<0>, Spike{layer, feature, y, x, timestamp});
        }
        return InputEvent(std::in_place_index<1>, RouterEvent{layer, feature, y, x});
    }
    // The reset flag is bit 14, right above y, and wins over whatever the coordinate bits hold.
    if (b38 && b39and40) {
        if (wordBits(word, 14, 14) != 0) return InputEvent(std::in_place_index<3>, ResetSensorPixel{});
        return InputEvent(std::in_place_index<2>, KillSensorPixel{static_cast<std::uint8_t>(wordBits(word, 7, 13)),
                                                                  static_cast<std::uint8_t>(wordBits(word, 0, 6))});
    }
    // From here at most one of bits 39 and 40 is set, so the layer is 0 to 11.
    const auto layer = static_cast<std::uint8_t>(wordBits(word, 37, 40));
    switch (wordBits(word, 35, 36)) {
        case 0:
            return InputEvent(
                std::in_place_index<4>,
                WriteNeuronValue{layer, static_cast<std::uint32_t>(wordBits(word, 17, 34)), wordBits(word, 16, 16) != 0,
                                 static_cast<std::int16_t>(wordBits(word, 0, 15))});
        case 1:
            return InputEvent(std::in_place_index<5>,
                              ReadNeuronValue{layer, static_cast<std::uint32_t>(wordBits(word, 17, 34)),
                                              static_cast<std::uint8_t>(wordBits(word, 0, 4))});
        case 2: {
            const auto address = static_cast<std::uint32_t>(wordBits(word, 9, 29));
            if (wordBits(word, 30, 30) != 0)
                return InputEvent(std::in_place_index<7>,
                                  ReadWeightValue{layer, address, static_cast<std::uint8_t>(wordBits(word, 0, 7))});
            return InputEvent(std::in_place_index<6>, WriteWeightValue{layer, address, wordBits(word, 8, 8) != 0,
                                                                       static_cast<std::int8_t>(wordBits(word, 0, 7))});
        }
        // The selector has two bits, so this is exactly the value 3; being the default, it also
        // gives every path a return.
        default: {
            const auto address = static_cast<std::uint32_t>(wordBits(word, 17, 26));
            if (wordBits(word, 27, 27) != 0)
                return InputEvent(std::in_place_index<9>,
                                  ReadBiasValue{layer, address, static_cast<std::uint8_t>(wordBits(word, 0, 4))});
            // The narrowing to std::int16_t restores the sign: 0xFFFF comes back as -1.
            return InputEvent(std::in_place_index<8>, WriteBiasValue{layer, address, wordBits(word, 16, 16) != 0,
                                                                     static_cast<std::int16_t>(wordBits(word, 0, 15))});
        }
    }
}

}  // namespace cnn
