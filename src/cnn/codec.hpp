// The 64-bit word codec of a CNN chip family, over its two event variants (the family's
// event.hpp names the alternatives; their indices are fixed here): pure, total functions,
// every 64-bit word decodes to some event. Instanced in the family's codec.cpp, the bodies
// in codec_impl.hpp; decodeOutputEvent is inline, run once per word of the output stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

namespace cnn {

// Bits low..high (inclusive) of a word.
constexpr std::uint64_t wordBits(std::uint64_t word, unsigned low, unsigned high) {
    return (word >> low) & ((std::uint64_t{1} << (high - low + 1)) - 1);
}

constexpr std::uint64_t wordBit(unsigned position) { return std::uint64_t{1} << position; }

// Spike is the first alternative of both variants.
template <class InputEvent, class OutputEvent>
struct WordCodec {
    using Spike = std::variant_alternative_t<0, InputEvent>;
    using RouterEvent = std::variant_alternative_t<1, InputEvent>;
    using KillSensorPixel = std::variant_alternative_t<2, InputEvent>;
    using ResetSensorPixel = std::variant_alternative_t<3, InputEvent>;
    using WriteNeuronValue = std::variant_alternative_t<4, InputEvent>;
    using ReadNeuronValue = std::variant_alternative_t<5, InputEvent>;
    using WriteWeightValue = std::variant_alternative_t<6, InputEvent>;
    using ReadWeightValue = std::variant_alternative_t<7, InputEvent>;
    using WriteBiasValue = std::variant_alternative_t<8, InputEvent>;
    using ReadBiasValue = std::variant_alternative_t<9, InputEvent>;
    using WriteRegisterValue = std::variant_alternative_t<10, InputEvent>;
    using ReadRegisterValue = std::variant_alternative_t<11, InputEvent>;
    using WriteMemoryValue = std::variant_alternative_t<12, InputEvent>;
    using ReadMemoryValue = std::variant_alternative_t<13, InputEvent>;
    using ReadProbe = std::variant_alternative_t<14, InputEvent>;
    using DvsEvent = std::variant_alternative_t<1, OutputEvent>;
    using InputInterfaceEvent = std::variant_alternative_t<2, OutputEvent>;
    using NeuronValue = std::variant_alternative_t<3, OutputEvent>;
    using BiasValue = std::variant_alternative_t<4, OutputEvent>;
    using WeightValue = std::variant_alternative_t<5, OutputEvent>;
    using RegisterValue = std::variant_alternative_t<6, OutputEvent>;
    using MemoryValue = std::variant_alternative_t<7, OutputEvent>;
    using BistValue = std::variant_alternative_t<8, OutputEvent>;
    using ProbeValue = std::variant_alternative_t<9, OutputEvent>;
    using ReadoutValue = std::variant_alternative_t<10, OutputEvent>;

    // The chip's input word of an event; read, memory and probe requests have none (0).
    // Members are not masked: a value wider than its field reaches the bits above it.
    static std::uint64_t encodeInputInterfaceEvent(const InputEvent& event);

    // A chip output word: spikes, DVS, input-interface, neuron, bias and weight values.
    static OutputEvent decodeOutputEvent(std::uint64_t word) {
        const auto selector = static_cast<std::uint8_t>(wordBits(word, 24, 27));
        const auto timestamp = static_cast<std::uint32_t>(word >> 32);
        const auto low8 = static_cast<std::int8_t>(wordBits(word, 0, 7));
        const auto low16 = static_cast<std::int16_t>(wordBits(word, 0, 15));
        const bool bit16 = wordBits(word, 16, 16) != 0;
        switch (selector) {
            case 9:
            case 10: {
                DvsEvent e;
                e.p = wordBits(word, 14, 14) != 0;
                e.y = static_cast<std::uint8_t>(wordBits(word, 7, 13));
                e.x = static_cast<std::uint8_t>(wordBits(word, 0, 6));
                e.layer = selector;
                e.timestamp = timestamp;
                return OutputEvent(std::in_place_index<1>, e);
            }
            case 11:
                return OutputEvent(
                    std::in_place_index<2>,
                    InputInterfaceEvent{static_cast<std::uint32_t>(wordBits(word, 0, 20)), false, timestamp});
            case 12:
                return OutputEvent(
                    std::in_place_index<2>,
                    InputInterfaceEvent{static_cast<std::uint32_t>(wordBits(word, 0, 19)), true, timestamp});
            case 13:
                return OutputEvent(
                    std::in_place_index<3>,
                    NeuronValue{static_cast<std::uint8_t>(wordBits(word, 17, 21)), bit16, low16, timestamp});
            case 14:
                return OutputEvent(std::in_place_index<4>, BiasValue{static_cast<std::uint8_t>(wordBits(word, 17, 21)),
                                                                     bit16, low16, timestamp});
            case 15:
                return OutputEvent(std::in_place_index<5>, WeightValue{static_cast<std::uint8_t>(wordBits(word, 9, 16)),
                                                                       wordBits(word, 8, 8) != 0, low8, timestamp});
            default:
                return OutputEvent(std::in_place_index<0>,
                                   Spike{selector, static_cast<std::uint16_t>(wordBits(word, 14, 23)),
                                         static_cast<std::uint8_t>(wordBits(word, 7, 12)),
                                         static_cast<std::uint8_t>(wordBits(word, 0, 5)), timestamp});
        }
    }

    // Appends the events of `count` chip output words (decodeOutputEvent of each) to `events`.
    static void decodeOutputEvents(const std::uint64_t* words, std::size_t count, std::vector<OutputEvent>& events);

    static OutputEvent decodeRegisterValueEvent(std::uint64_t word);
    static OutputEvent decodeMemoryValueEvent(std::uint64_t word);
    static OutputEvent decodeBistValueEvent(std::uint64_t word);
    static OutputEvent decodeProbeValueEvent(std::uint64_t word);
    static OutputEvent decodeReadoutValueEvent(std::uint64_t word);

    // An input word as the chip would read it; `asSpike` selects Spike over RouterEvent.
    static InputEvent decodeInputEvent(std::uint64_t word, bool asSpike);

private:
    struct InputEncoder;
};

}  // namespace cnn
