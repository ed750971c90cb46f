// Event records of the tarn2 chip: what the host sends (input events), what the chip
// answers (output events) and what the daughter board measures.
#pragma once

#include "device/channel_measurement.hpp"
#include "trelk/reflect/reflection.hpp"

#include <cstdint>
#include <string>
#include <variant>

namespace tarn2::event {

// ---- input events ----

struct RouterEvent {
    std::uint8_t layer = 0;
    std::uint16_t feature = 0;
    std::uint8_t y = 0;
    std::uint8_t x = 0;
    bool operator==(const RouterEvent& o) const;
    std::string getDescription() const;
};

// Input and output alike; the time stamp is not sent to the chip.
struct DvsEvent {
    bool p = false;
    std::uint8_t y = 0;
    std::uint8_t x = 0;
    std::uint32_t timestamp = 0;
    bool operator==(const DvsEvent& o) const;
    std::string getDescription() const;
};

struct KillSensorPixel {
    std::uint8_t y = 0;
    std::uint8_t x = 0;
    bool operator==(const KillSensorPixel& o) const;
    std::string getDescription() const;
};

struct ResetSensorPixel {
    std::uint8_t y = 0;
    std::uint8_t x = 0;
    bool operator==(const ResetSensorPixel& o) const;
    std::string getDescription() const;
};

struct WriteNeuronValue {
    std::uint8_t layer = 0;
    std::uint32_t address = 0;
    bool kill = false;
    std::int16_t neuron_state = 0;
    bool operator==(const WriteNeuronValue& o) const;
    std::string getDescription() const;
};

struct ReadNeuronValue {
    std::uint8_t layer = 0;
    std::uint32_t address = 0;
    std::uint8_t monitor_tag = 0;
    bool operator==(const ReadNeuronValue& o) const;
    std::string getDescription() const;
};

struct WriteWeightValue {
    std::uint8_t layer = 0;
    std::uint32_t address = 0;
    bool kill = false;
    std::int8_t weight = 0;
    bool operator==(const WriteWeightValue& o) const;
    std::string getDescription() const;
};

struct ReadWeightValue {
    std::uint8_t layer = 0;
    std::uint32_t address = 0;
    std::uint8_t monitor_tag = 0;
    bool operator==(const ReadWeightValue& o) const;
    std::string getDescription() const;
};

struct WriteBiasValue {
    std::uint8_t layer = 0;
    std::uint32_t address = 0;
    bool kill = false;
    std::int16_t bias = 0;
    bool operator==(const WriteBiasValue& o) const;
    std::string getDescription() const;
};

struct ReadBiasValue {
    std::uint8_t layer = 0;
    std::uint32_t address = 0;
    std::uint8_t monitor_tag = 0;
    bool operator==(const ReadBiasValue& o) const;
    std::string getDescription() const;
};

struct WriteRegisterValue {
    std::uint8_t layer = 0;
    std::uint8_t type = 0;
    std::uint8_t index = 0;
    std::uint16_t data = 0;
    bool operator==(const WriteRegisterValue& o) const;
    std::string getDescription() const;
};

struct ReadRegisterValue {
    std::uint8_t layer = 0;
    std::uint8_t type = 0;
    std::uint8_t index = 0;
    bool operator==(const ReadRegisterValue& o) const;
    std::string getDescription() const;
};

struct WriteMemoryValue {
    std::uint8_t dataSel = 0;
    std::uint8_t id = 0;
    std::uint8_t layer = 0;
    std::uint8_t type = 0;
    std::uint16_t address = 0;
    std::uint16_t data = 0;
    bool operator==(const WriteMemoryValue& o) const;
    std::string getDescription() const;
};

struct ReadMemoryValue {
    std::uint8_t dataSel = 0;
    std::uint8_t id = 0;
    std::uint8_t layer = 0;
    std::uint8_t type = 0;
    std::uint16_t address = 0;
    bool operator==(const ReadMemoryValue& o) const;
    std::string getDescription() const;
};

// ---- output events ----

struct Spike {
    std::uint8_t layer = 0;
    std::uint16_t feature = 0;
    std::uint8_t y = 0;
    std::uint8_t x = 0;
    std::uint32_t timestamp = 0;
    bool operator==(const Spike& o) const;
    std::string getDescription() const;
};

struct InputInterfaceEvent {
    std::uint32_t value = 0;
    bool msp = false;
    bool operator==(const InputInterfaceEvent& o) const;
    std::string getDescription() const;
};

struct S2PMonitorEvent {
    std::uint32_t value = 0;
    bool operator==(const S2PMonitorEvent& o) const;
    std::string getDescription() const;
};

struct NeuronValue {
    std::uint8_t monitor_tag = 0;
    bool kill = false;
    std::int16_t neuron_state = 0;
    bool operator==(const NeuronValue& o) const;
    std::string getDescription() const;
};

struct BiasValue {
    std::uint8_t monitor_tag = 0;
    bool kill = false;
    std::int16_t bias = 0;
    bool operator==(const BiasValue& o) const;
    std::string getDescription() const;
};

struct WeightValue {
    std::uint8_t monitor_tag = 0;
    bool kill = false;
    std::int8_t weight = 0;
    bool operator==(const WeightValue& o) const;
    std::string getDescription() const;
};

struct RegisterValue {
    std::uint8_t layer = 0;
    std::uint8_t type = 0;
    std::uint8_t index = 0;
    std::uint16_t data = 0;
    bool operator==(const RegisterValue& o) const;
    std::string getDescription() const;
};

struct MemoryValue {
    std::uint8_t dataSel = 0;
    std::uint8_t id = 0;
    std::uint8_t layer = 0;
    std::uint16_t address = 0;
    std::uint16_t data = 0;
    bool operator==(const MemoryValue& o) const;
    std::string getDescription() const;
};

struct ReadoutValue {
    std::uint32_t value = 0;
    bool operator==(const ReadoutValue& o) const;
    std::string getDescription() const;
};

// A bare chip answer; its meaning comes from the request it answers.
struct ContextSensitiveEvent {
    std::uint32_t value = 0;
    bool operator==(const ContextSensitiveEvent& o) const;
    std::string getDescription() const;
};

// ---- daughter-board measurements ----

struct CurrentMeasurement : ::device::ChannelMeasurement {};

struct PowerMeasurement : ::device::ChannelMeasurement {};

// Alternative order is part of the data: wire index, type filters, codec runs.
using InputEvent = std::variant<RouterEvent, DvsEvent, KillSensorPixel, ResetSensorPixel, WriteNeuronValue,
                                ReadNeuronValue, WriteWeightValue, ReadWeightValue, WriteBiasValue, ReadBiasValue,
                                WriteRegisterValue, ReadRegisterValue, WriteMemoryValue, ReadMemoryValue>;

using OutputEvent = std::variant<Spike, DvsEvent, InputInterfaceEvent, S2PMonitorEvent, NeuronValue, BiasValue,
                                 WeightValue, RegisterValue, MemoryValue, ReadoutValue, ContextSensitiveEvent>;

using Measurement = std::variant<CurrentMeasurement, PowerMeasurement>;

}  // namespace tarn2::event

// Records are built empty and filled by member; Python compares them with __eq__ and
// shows their description as __str__.
#define TARN2_EVENT_SURFACE_                                                                    \
    using constructors = trelk::Constructors<trelk::Args<>>;                                    \
    static constexpr auto methods() {                                                           \
        return std::make_tuple(trelk::method("__eq__", &T::operator==),                         \
                               trelk::method("__str__", &T::getDescription));                   \
    }

TRELK_REFLECT(tarn2::event::RouterEvent) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(layer, feature, y, x);
};
TRELK_REFLECT(tarn2::event::DvsEvent) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(p, y, x, timestamp);
};
TRELK_REFLECT(tarn2::event::KillSensorPixel) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(y, x);
};
TRELK_REFLECT(tarn2::event::ResetSensorPixel) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(y, x);
};
TRELK_REFLECT(tarn2::event::WriteNeuronValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(layer, address, kill, neuron_state);
};
TRELK_REFLECT(tarn2::event::ReadNeuronValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(layer, address, monitor_tag);
};
TRELK_REFLECT(tarn2::event::WriteWeightValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(layer, address, kill, weight);
};
TRELK_REFLECT(tarn2::event::ReadWeightValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(layer, address, monitor_tag);
};
TRELK_REFLECT(tarn2::event::WriteBiasValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(layer, address, kill, bias);
};
TRELK_REFLECT(tarn2::event::ReadBiasValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(layer, address, monitor_tag);
};
TRELK_REFLECT(tarn2::event::WriteRegisterValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(layer, type, index, data);
};
TRELK_REFLECT(tarn2::event::ReadRegisterValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(layer, type, index);
};
TRELK_REFLECT(tarn2::event::WriteMemoryValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(dataSel, id, layer, type, address, data);
};
TRELK_REFLECT(tarn2::event::ReadMemoryValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(dataSel, id, layer, type, address);
};
TRELK_REFLECT(tarn2::event::Spike) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(layer, feature, y, x, timestamp);
};
TRELK_REFLECT(tarn2::event::InputInterfaceEvent) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(value, msp);
};
TRELK_REFLECT(tarn2::event::S2PMonitorEvent) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(value);
};
TRELK_REFLECT(tarn2::event::NeuronValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(monitor_tag, kill, neuron_state);
};
TRELK_REFLECT(tarn2::event::BiasValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(monitor_tag, kill, bias);
};
TRELK_REFLECT(tarn2::event::WeightValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(monitor_tag, kill, weight);
};
TRELK_REFLECT(tarn2::event::RegisterValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(layer, type, index, data);
};
TRELK_REFLECT(tarn2::event::MemoryValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(dataSel, id, layer, address, data);
};
TRELK_REFLECT(tarn2::event::ReadoutValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(value);
};
TRELK_REFLECT(tarn2::event::ContextSensitiveEvent) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(value);
};
TRELK_REFLECT(tarn2::event::CurrentMeasurement) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(channel, value);
};
TRELK_REFLECT(tarn2::event::PowerMeasurement) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(channel, value);
};

#undef TARN2_EVENT_SURFACE_

TRELK_REFLECT(tarn2::event::InputEvent) {
    static std::string name() { return "tarn2::event::InputEvent"; }
};
TRELK_REFLECT(tarn2::event::OutputEvent) {
    static std::string name() { return "tarn2::event::OutputEvent"; }
};
TRELK_REFLECT(tarn2::event::Measurement) {
    static std::string name() { return "tarn2::event::Measurement"; }
};
