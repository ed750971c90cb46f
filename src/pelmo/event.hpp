// pelmo event records: what the chip module accepts (InputEvent) and produces
// (OutputEvent), the power measurements, and the translation of a configuration into
// the register and memory writes that program the chip.
#pragma once

#include "pelmo/configuration.hpp"
#include "device/channel_measurement.hpp"
#include "trelk/reflect/reflection.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

// Python compares the records that have an equality with __eq__.
#define PELMO_EVENT_EQUALITY_ \
    static constexpr auto methods() { return trelk::entries(trelk::method("__eq__", &T::operator==)); }

namespace pelmo::event {

// Spike, access, readout and value records compare member by member; the measurements
// have no equality (their Python classes offer no comparison).
struct Spike {
    std::uint8_t neuron = 0;
    std::uint32_t timestamp = 0;

    bool operator==(const Spike& o) const { return neuron == o.neuron && timestamp == o.timestamp; }
    bool operator!=(const Spike& o) const { return !(*this == o); }
};
TRELK_REFLECT_HERE(Spike) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(neuron, timestamp);
    PELMO_EVENT_EQUALITY_
};

struct WriteRegisterValue {
    std::uint8_t address = 0;
    std::uint32_t data = 0;

    bool operator==(const WriteRegisterValue& o) const { return address == o.address && data == o.data; }
    bool operator!=(const WriteRegisterValue& o) const { return !(*this == o); }
};
TRELK_REFLECT_HERE(WriteRegisterValue) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(address, data);
    PELMO_EVENT_EQUALITY_
};

struct ReadRegisterValue {
    std::uint8_t address = 0;

    bool operator==(const ReadRegisterValue& o) const { return address == o.address; }
    bool operator!=(const ReadRegisterValue& o) const { return !(*this == o); }
};
TRELK_REFLECT_HERE(ReadRegisterValue) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(address);
    PELMO_EVENT_EQUALITY_
};

struct WriteMemoryValue {
    std::uint32_t address = 0;
    std::uint32_t data = 0;

    bool operator==(const WriteMemoryValue& o) const { return address == o.address && data == o.data; }
    bool operator!=(const WriteMemoryValue& o) const { return !(*this == o); }
};
TRELK_REFLECT_HERE(WriteMemoryValue) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(address, data);
    PELMO_EVENT_EQUALITY_
};

struct ReadMemoryValue {
    std::uint32_t address = 0;

    bool operator==(const ReadMemoryValue& o) const { return address == o.address; }
    bool operator!=(const ReadMemoryValue& o) const { return !(*this == o); }
};
TRELK_REFLECT_HERE(ReadMemoryValue) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(address);
    PELMO_EVENT_EQUALITY_
};

struct Readout {
    std::vector<std::int16_t> neuron_values;
    std::uint32_t timestamp = 0;

    bool operator==(const Readout& o) const { return neuron_values == o.neuron_values && timestamp == o.timestamp; }
    bool operator!=(const Readout& o) const { return !(*this == o); }
};
TRELK_REFLECT_HERE(Readout) {
    TRELK_MEMBERS(neuron_values, timestamp);
    PELMO_EVENT_EQUALITY_
};

struct RegisterValue {
    std::uint8_t address = 0;
    std::uint32_t data = 0;

    bool operator==(const RegisterValue& o) const { return address == o.address && data == o.data; }
    bool operator!=(const RegisterValue& o) const { return !(*this == o); }
};
TRELK_REFLECT_HERE(RegisterValue) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(address, data);
    PELMO_EVENT_EQUALITY_
};

struct MemoryValue {
    std::uint32_t address = 0;
    std::uint32_t data = 0;

    bool operator==(const MemoryValue& o) const { return address == o.address && data == o.data; }
    bool operator!=(const MemoryValue& o) const { return !(*this == o); }
};
TRELK_REFLECT_HERE(MemoryValue) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(address, data);
    PELMO_EVENT_EQUALITY_
};

struct CurrentMeasurement : ::device::ChannelMeasurement {};
TRELK_REFLECT_HERE(CurrentMeasurement) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(channel, value);
};

struct PowerMeasurement : ::device::ChannelMeasurement {};
TRELK_REFLECT_HERE(PowerMeasurement) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(channel, value);
};

// Alternative order is the variant index on the wire and in Python.
using InputEvent = std::variant<Spike, WriteRegisterValue, ReadRegisterValue, WriteMemoryValue, ReadMemoryValue>;
TRELK_REFLECT_HERE(InputEvent) {
    static std::string name() { return "pelmo::event::InputEvent"; }
};

using OutputEvent = std::variant<Spike, Readout, RegisterValue, MemoryValue>;
TRELK_REFLECT_HERE(OutputEvent) {
    static std::string name() { return "pelmo::event::OutputEvent"; }
};

using Measurement = std::variant<CurrentMeasurement, PowerMeasurement>;
TRELK_REFLECT_HERE(Measurement) {
    static std::string name() { return "pelmo::event::Measurement"; }
};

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

namespace pelmo {
// The name the Python binding gives it, as a C++ name too.
using event::pelmoConfigurationToEvent;
}  // namespace pelmo

#undef PELMO_EVENT_EQUALITY_
