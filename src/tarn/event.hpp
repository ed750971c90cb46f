// Event records of the tarn chip, the input and output event variants and the 64-bit
// word codec (encodeInputInterfaceEvent, decodeOutputEvent, decodeInputEvent and the
// read-back decoders); the records' bodies and tables are the CNN chip families'
// (cnn/event_records.hpp), the codec theirs (cnn/codec.hpp).
#pragma once

// Declaration lists and their backslashes are aligned by hand.
// clang-format off

#include "cnn/codec.hpp"
#include "cnn/event_records.hpp"
#include "trelk/reflect/reflection.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tarn::event {

// ---- input records (written to the chip) ----

struct Spike { CNN_SPIKE_BODY };
TRELK_REFLECT_HERE(Spike) { CNN_SPIKE_TABLE };

struct RouterEvent { CNN_ROUTER_EVENT_BODY };
TRELK_REFLECT_HERE(RouterEvent) { CNN_ROUTER_EVENT_TABLE };

struct KillSensorPixel { CNN_KILL_SENSOR_PIXEL_BODY };
TRELK_REFLECT_HERE(KillSensorPixel) { CNN_KILL_SENSOR_PIXEL_TABLE };

struct ResetSensorPixel { CNN_RESET_SENSOR_PIXEL_BODY };
TRELK_REFLECT_HERE(ResetSensorPixel) { CNN_RESET_SENSOR_PIXEL_TABLE };

struct WriteNeuronValue { CNN_WRITE_NEURON_VALUE_BODY };
TRELK_REFLECT_HERE(WriteNeuronValue) { CNN_WRITE_NEURON_VALUE_TABLE };

struct ReadNeuronValue { CNN_READ_NEURON_VALUE_BODY };
TRELK_REFLECT_HERE(ReadNeuronValue) { CNN_READ_NEURON_VALUE_TABLE };

struct WriteWeightValue { CNN_WRITE_WEIGHT_VALUE_BODY };
TRELK_REFLECT_HERE(WriteWeightValue) { CNN_WRITE_WEIGHT_VALUE_TABLE };

struct ReadWeightValue { CNN_READ_WEIGHT_VALUE_BODY };
TRELK_REFLECT_HERE(ReadWeightValue) { CNN_READ_WEIGHT_VALUE_TABLE };

struct WriteBiasValue { CNN_WRITE_BIAS_VALUE_BODY };
TRELK_REFLECT_HERE(WriteBiasValue) { CNN_WRITE_BIAS_VALUE_TABLE };

struct ReadBiasValue { CNN_READ_BIAS_VALUE_BODY };
TRELK_REFLECT_HERE(ReadBiasValue) { CNN_READ_BIAS_VALUE_TABLE };

struct WriteRegisterValue { CNN_WRITE_REGISTER_VALUE_BODY };
TRELK_REFLECT_HERE(WriteRegisterValue) { CNN_WRITE_REGISTER_VALUE_TABLE };

struct ReadRegisterValue { CNN_READ_REGISTER_VALUE_BODY };
TRELK_REFLECT_HERE(ReadRegisterValue) { CNN_READ_REGISTER_VALUE_TABLE };

struct WriteMemoryValue { CNN_WRITE_MEMORY_VALUE_BODY };
TRELK_REFLECT_HERE(WriteMemoryValue) { CNN_WRITE_MEMORY_VALUE_TABLE };

struct ReadMemoryValue { CNN_READ_MEMORY_VALUE_BODY };
TRELK_REFLECT_HERE(ReadMemoryValue) { CNN_READ_MEMORY_VALUE_TABLE };

struct ReadProbe { CNN_READ_PROBE_BODY };
TRELK_REFLECT_HERE(ReadProbe) { CNN_READ_PROBE_TABLE };

// ---- output records (read from the chip) ----

struct DvsEvent { CNN_DVS_EVENT_BODY };
TRELK_REFLECT_HERE(DvsEvent) { CNN_DVS_EVENT_TABLE };

struct InputInterfaceEvent { CNN_INPUT_INTERFACE_EVENT_BODY };
TRELK_REFLECT_HERE(InputInterfaceEvent) { CNN_INPUT_INTERFACE_EVENT_TABLE };

struct NeuronValue { CNN_NEURON_VALUE_BODY };
TRELK_REFLECT_HERE(NeuronValue) { CNN_NEURON_VALUE_TABLE };

struct BiasValue { CNN_BIAS_VALUE_BODY };
TRELK_REFLECT_HERE(BiasValue) { CNN_BIAS_VALUE_TABLE };

struct WeightValue { CNN_WEIGHT_VALUE_BODY };
TRELK_REFLECT_HERE(WeightValue) { CNN_WEIGHT_VALUE_TABLE };

struct RegisterValue { CNN_REGISTER_VALUE_BODY };
TRELK_REFLECT_HERE(RegisterValue) { CNN_REGISTER_VALUE_TABLE };

struct MemoryValue { CNN_MEMORY_VALUE_BODY };
TRELK_REFLECT_HERE(MemoryValue) { CNN_MEMORY_VALUE_TABLE };

struct BistValue { CNN_BIST_VALUE_BODY };
TRELK_REFLECT_HERE(BistValue) { CNN_BIST_VALUE_TABLE };

struct ProbeValue { CNN_PROBE_VALUE_BODY };
TRELK_REFLECT_HERE(ProbeValue) { CNN_PROBE_VALUE_TABLE };

struct ReadoutValue { CNN_READOUT_VALUE_BODY };
TRELK_REFLECT_HERE(ReadoutValue) { CNN_READOUT_VALUE_TABLE };

using InputEvent = std::variant<CNN_INPUT_EVENT_ALTERNATIVES>;
using OutputEvent = std::variant<CNN_OUTPUT_EVENT_ALTERNATIVES>;

// ---- word codec (cnn/codec.hpp), instanced in codec.cpp ----

using WordCodec = cnn::WordCodec<InputEvent, OutputEvent>;

inline std::uint64_t encodeInputInterfaceEvent(const InputEvent& event) {
    return WordCodec::encodeInputInterfaceEvent(event);
}
inline OutputEvent decodeOutputEvent(std::uint64_t word) { return WordCodec::decodeOutputEvent(word); }
inline void decodeOutputEvents(const std::uint64_t* words, std::size_t count, std::vector<OutputEvent>& events) {
    WordCodec::decodeOutputEvents(words, count, events);
}
inline OutputEvent decodeRegisterValueEvent(std::uint64_t word) { return WordCodec::decodeRegisterValueEvent(word); }
inline OutputEvent decodeMemoryValueEvent(std::uint64_t word) { return WordCodec::decodeMemoryValueEvent(word); }
inline OutputEvent decodeBistValueEvent(std::uint64_t word) { return WordCodec::decodeBistValueEvent(word); }
inline OutputEvent decodeProbeValueEvent(std::uint64_t word) { return WordCodec::decodeProbeValueEvent(word); }
inline OutputEvent decodeReadoutValueEvent(std::uint64_t word) { return WordCodec::decodeReadoutValueEvent(word); }
inline InputEvent decodeInputEvent(std::uint64_t word, bool asSpike) {
    return WordCodec::decodeInputEvent(word, asSpike);
}

}  // namespace tarn::event

// The two variants are known across the system by their family-qualified names.
TRELK_REFLECT(tarn::event::InputEvent) {
    static std::string name() { return "tarn::event::InputEvent"; }
};
TRELK_REFLECT(tarn::event::OutputEvent) {
    static std::string name() { return "tarn::event::OutputEvent"; }
};

extern template struct cnn::WordCodec<tarn::event::InputEvent, tarn::event::OutputEvent>;
// clang-format on
