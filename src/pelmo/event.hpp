// pelmo event records: what the chip module accepts (InputEvent) and produces
// (OutputEvent), the power measurements, and the translation of a configuration into
// the register and memory writes that program the chip.
#pragma once

#include "pelmo/configuration.hpp"
#include "trelk/reflection.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace pelmo::event {

struct Spike {
    std::uint8_t neuron = 0;
    std::uint32_t timestamp = 0;
};

struct WriteRegisterValue {
    std::uint8_t address = 0;
    std::uint32_t data = 0;
};

struct ReadRegisterValue {
    std::uint8_t address = 0;
};

struct WriteMemoryValue {
    std::uint32_t address = 0;
    std::uint32_t data = 0;
};

struct ReadMemoryValue {
    std::uint32_t address = 0;
};

struct Readout {
    std::vector<std::int16_t> neuron_values;
    std::uint32_t timestamp = 0;
};

struct RegisterValue {
    std::uint8_t address = 0;
    std::uint32_t data = 0;
};

struct MemoryValue {
    std::uint32_t address = 0;
    std::uint32_t data = 0;
};

struct CurrentMeasurement {
    std::uint8_t channel = 0;
    double value = 0;
};

struct PowerMeasurement {
    std::uint8_t channel = 0;
    double value = 0;
};

// Alternative order is the variant index on the wire and in Python.
using InputEvent = std::variant<Spike, WriteRegisterValue, ReadRegisterValue, WriteMemoryValue, ReadMemoryValue>;
using OutputEvent = std::variant<Spike, Readout, RegisterValue, MemoryValue>;
using Measurement = std::variant<CurrentMeasurement, PowerMeasurement>;

// Equality of the spike, access, readout and value records (the measurements have
// none: their Python classes offer no comparison).
inline bool operator==(const Spike& a, const Spike& b) { return a.neuron == b.neuron && a.timestamp == b.timestamp; }
inline bool operator==(const WriteRegisterValue& a, const WriteRegisterValue& b) {
    return a.address == b.address && a.data == b.data;
}
inline bool operator==(const ReadRegisterValue& a, const ReadRegisterValue& b) { return a.address == b.address; }
inline bool operator==(const WriteMemoryValue& a, const WriteMemoryValue& b) {
    return a.address == b.address && a.data == b.data;
}
inline bool operator==(const ReadMemoryValue& a, const ReadMemoryValue& b) { return a.address == b.address; }
inline bool operator==(const Readout& a, const Readout& b) {
    return a.neuron_values == b.neuron_values && a.timestamp == b.timestamp;
}
inline bool operator==(const RegisterValue& a, const RegisterValue& b) {
    return a.address == b.address && a.data == b.data;
}
inline bool operator==(const MemoryValue& a, const MemoryValue& b) {
    return a.address == b.address && a.data == b.data;
}
inline bool operator!=(const Spike& a, const Spike& b) { return !(a == b); }
inline bool operator!=(const WriteRegisterValue& a, const WriteRegisterValue& b) { return !(a == b); }
inline bool operator!=(const ReadRegisterValue& a, const ReadRegisterValue& b) { return !(a == b); }
inline bool operator!=(const WriteMemoryValue& a, const WriteMemoryValue& b) { return !(a == b); }
inline bool operator!=(const ReadMemoryValue& a, const ReadMemoryValue& b) { return !(a == b); }
inline bool operator!=(const Readout& a, const Readout& b) { return !(a == b); }
inline bool operator!=(const RegisterValue& a, const RegisterValue& b) { return !(a == b); }
inline bool operator!=(const MemoryValue& a, const MemoryValue& b) { return !(a == b); }

// Memory map of the chip (word addresses; registers lie below 256).
namespace memory {
inline constexpr std::uint32_t INPUT_WEIGHTS = 256;
inline constexpr std::uint32_t INPUT_SYN2_WEIGHTS = 16256;
inline constexpr std::uint32_t SYNAPSE_DECAY = 35272;
inline constexpr std::uint32_t SYNAPSE2_DECAY = 36280;
inline constexpr std::uint32_t MEMBRANE_DECAY = 37280;
inline constexpr std::uint32_t THRESHOLD = 38288;
inline constexpr std::uint32_t ALIAS_FLAGS = 39296;
inline constexpr std::uint32_t ALIAS_TARGET = 40296;
inline constexpr std::uint32_t FANOUT_COUNT = 42296;
inline constexpr std::uint32_t CONNECTION_TARGET = 43296;
inline constexpr std::uint32_t CONNECTION_WEIGHT = 75296;
inline constexpr std::uint32_t CONNECTION_SYN2_WEIGHT = 107296;
inline constexpr std::uint32_t READOUT_WEIGHTS = 139296;
}  // namespace memory

// The register and memory writes that program the chip with `configuration`, in
// order. The configuration is not validated here; a configuration whose neuron lists
// are shorter than its matrices, whose alias targets lie outside the reservoir or
// whose weights do not fill their shape throws std::out_of_range.
std::vector<InputEvent> pelmoConfigurationToEvent(const configuration::PelmoConfiguration& configuration);

namespace detail {
using Config = configuration::PelmoConfiguration;
void configureInputRamEvents(const Config& configuration, std::vector<InputEvent>& events);
void configureReservoirRamEvents(const Config& configuration, std::vector<InputEvent>& events);
void configureNeuronRamEvents(const Config& configuration, std::vector<InputEvent>& events);
void configureAliasRamEvents(const Config& configuration, std::vector<InputEvent>& events);
void configureReadoutRamEvents(const Config& configuration, std::vector<InputEvent>& events);
void configureControlRegisters(const Config& configuration, std::vector<InputEvent>& events);
void configurePowerRegisters(const Config& configuration, std::vector<InputEvent>& events);
void configureInterruptRegister(const Config& configuration, std::vector<InputEvent>& events);
void configureDebugRegisters(const Config& configuration, std::vector<InputEvent>& events);
}  // namespace detail

}  // namespace pelmo::event

TRELK_REFLECT(pelmo::event::Spike) { TRELK_MEMBERS(neuron, timestamp); };
TRELK_REFLECT(pelmo::event::WriteRegisterValue) { TRELK_MEMBERS(address, data); };
TRELK_REFLECT(pelmo::event::ReadRegisterValue) { TRELK_MEMBERS(address); };
TRELK_REFLECT(pelmo::event::WriteMemoryValue) { TRELK_MEMBERS(address, data); };
TRELK_REFLECT(pelmo::event::ReadMemoryValue) { TRELK_MEMBERS(address); };
TRELK_REFLECT(pelmo::event::Readout) { TRELK_MEMBERS(neuron_values, timestamp); };
TRELK_REFLECT(pelmo::event::RegisterValue) { TRELK_MEMBERS(address, data); };
TRELK_REFLECT(pelmo::event::MemoryValue) { TRELK_MEMBERS(address, data); };
TRELK_REFLECT(pelmo::event::CurrentMeasurement) { TRELK_MEMBERS(channel, value); };
TRELK_REFLECT(pelmo::event::PowerMeasurement) { TRELK_MEMBERS(channel, value); };

TRELK_REFLECT(pelmo::event::InputEvent) {
    static std::string name() { return "pelmo::event::InputEvent"; }
};
TRELK_REFLECT(pelmo::event::OutputEvent) {
    static std::string name() { return "pelmo::event::OutputEvent"; }
};
TRELK_REFLECT(pelmo::event::Measurement) {
    static std::string name() { return "pelmo::event::Measurement"; }
};
