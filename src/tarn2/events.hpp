// Event records of the tarn2 chip: what the host sends (input events), what the chip
// answers (output events) and what the daughter board measures.
#pragma once

#include "device/channel_measurement.hpp"
#include "trelk/reflect/reflection.hpp"

#include <cstdint>
#include <string>
#include <variant>

// Records are built empty and filled by member; Python compares them with __eq__ and
// shows their description as __str__.
#define TARN2_EVENT_SURFACE_                                                                    \
    using constructors = trelk::Constructors<trelk::Args<>>;                                    \
    static constexpr auto methods() {                                                           \
        return trelk::entries(trelk::method("__eq__", &T::operator==),                          \
                              trelk::method("__str__", &T::getDescription));                    \
    }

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
TRELK_REFLECT_HERE(RouterEvent) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(layer, feature, y, x);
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
TRELK_REFLECT_HERE(DvsEvent) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(p, y, x, timestamp);
};

struct KillSensorPixel {
    std::uint8_t y = 0;
    std::uint8_t x = 0;
    bool operator==(const KillSensorPixel& o) const;
    std::string getDescription() const;
};
TRELK_REFLECT_HERE(KillSensorPixel) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(y, x);
};

struct ResetSensorPixel {
    std::uint8_t y = 0;
    std::uint8_t x = 0;
    bool operator==(const ResetSensorPixel& o) const;
    std::string getDescription() const;
};
TRELK_REFLECT_HERE(ResetSensorPixel) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(y, x);
};

struct WriteNeuronValue {
    std::uint8_t layer = 0;
    std::uint32_t address = 0;
    bool kill = false;
    std::int16_t neuron_state = 0;
    bool operator==(const WriteNeuronValue& o) const;
    std::string getDescription() const;
};
TRELK_REFLECT_HERE(WriteNeuronValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(layer, address, kill, neuron_state);
};

struct ReadNeuronValue {
    std::uint8_t layer = 0;
    std::uint32_t address = 0;
    std::uint8_t monitor_tag = 0;
    bool operator==(const ReadNeuronValue& o) const;
    std::string getDescription() const;
};
TRELK_REFLECT_HERE(ReadNeuronValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(layer, address, monitor_tag);
};

struct WriteWeightValue {
    std::uint8_t layer = 0;
    std::uint32_t address = 0;
    bool kill = false;
    std::int8_t weight = 0;
    bool operator==(const WriteWeightValue& o) const;
    std::string getDescription() const;
};
TRELK_REFLECT_HERE(WriteWeightValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(layer, address, kill, weight);
};

struct ReadWeightValue {
    std::uint8_t layer = 0;
    std::uint32_t address = 0;
    std::uint8_t monitor_tag = 0;
    bool operator==(const ReadWeightValue& o) const;
    std::string getDescription() const;
};
TRELK_REFLECT_HERE(ReadWeightValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(layer, address, monitor_tag);
};

struct WriteBiasValue {
    std::uint8_t layer = 0;
    std::uint32_t address = 0;
    bool kill = false;
    std::int16_t bias = 0;
    bool operator==(const WriteBiasValue& o) const;
    std::string getDescription() const;
};
TRELK_REFLECT_HERE(WriteBiasValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(layer, address, kill, bias);
};

struct ReadBiasValue {
    std::uint8_t layer = 0;
    std::uint32_t address = 0;
    std::uint8_t monitor_tag = 0;
    bool operator==(const ReadBiasValue& o) const;
    std::string getDescription() const;
};
TRELK_REFLECT_HERE(ReadBiasValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(layer, address, monitor_tag);
};

struct WriteRegisterValue {
    std::uint8_t layer = 0;
    std::uint8_t type = 0;
    std::uint8_t index = 0;
    std::uint16_t data = 0;
    bool operator==(const WriteRegisterValue& o) const;
    std::string getDescription() const;
};
TRELK_REFLECT_HERE(WriteRegisterValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(layer, type, index, data);
};

struct ReadRegisterValue {
    std::uint8_t layer = 0;
    std::uint8_t type = 0;
    std::uint8_t index = 0;
    bool operator==(const ReadRegisterValue& o) const;
    std::string getDescription() const;
};
TRELK_REFLECT_HERE(ReadRegisterValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(layer, type, index);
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
TRELK_REFLECT_HERE(WriteMemoryValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(dataSel, id, layer, type, address, data);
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
TRELK_REFLECT_HERE(ReadMemoryValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(dataSel, id, layer, type, address);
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
TRELK_REFLECT_HERE(Spike) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(layer, feature, y, x, timestamp);
};

struct InputInterfaceEvent {
    std::uint32_t value = 0;
    bool msp = false;
    bool operator==(const InputInterfaceEvent& o) const;
    std::string getDescription() const;
};
TRELK_REFLECT_HERE(InputInterfaceEvent) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(value, msp);
};

struct S2PMonitorEvent {
    std::uint32_t value = 0;
    bool operator==(const S2PMonitorEvent& o) const;
    std::string getDescription() const;
};
TRELK_REFLECT_HERE(S2PMonitorEvent) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(value);
};

struct NeuronValue {
    std::uint8_t monitor_tag = 0;
    bool kill = false;
    std::int16_t neuron_state = 0;
    bool operator==(const NeuronValue& o) const;
    std::string getDescription() const;
};
TRELK_REFLECT_HERE(NeuronValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(monitor_tag, kill, neuron_state);
};

struct BiasValue {
    std::uint8_t monitor_tag = 0;
    bool kill = false;
    std::int16_t bias = 0;
    bool operator==(const BiasValue& o) const;
    std::string getDescription() const;
};
TRELK_REFLECT_HERE(BiasValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(monitor_tag, kill, bias);
};

struct WeightValue {
    std::uint8_t monitor_tag = 0;
    bool kill = false;
    std::int8_t weight = 0;
    bool operator==(const WeightValue& o) const;
    std::string getDescription() const;
};
TRELK_REFLECT_HERE(WeightValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(monitor_tag, kill, weight);
};

struct RegisterValue {
    std::uint8_t layer = 0;
    std::uint8_t type = 0;
    std::uint8_t index = 0;
    std::uint16_t data = 0;
    bool operator==(const RegisterValue& o) const;
    std::string getDescription() const;
};
TRELK_REFLECT_HERE(RegisterValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(layer, type, index, data);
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
TRELK_REFLECT_HERE(MemoryValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(dataSel, id, layer, address, data);
};

struct ReadoutValue {
    std::uint32_t value = 0;
    bool operator==(const ReadoutValue& o) const;
    std::string getDescription() const;
};
TRELK_REFLECT_HERE(ReadoutValue) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(value);
};

// A bare chip answer; its meaning comes from the request it answers.
struct ContextSensitiveEvent {
    std::uint32_t value = 0;
    bool operator==(const ContextSensitiveEvent& o) const;
    std::string getDescription() const;
};
TRELK_REFLECT_HERE(ContextSensitiveEvent) {
    TARN2_EVENT_SURFACE_
    TRELK_MEMBERS(value);
};

// ---- daughter-board measurements ----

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

// Alternative order is part of the data: wire index, type filters, codec runs.
using InputEvent = std::variant<RouterEvent, DvsEvent, KillSensorPixel, ResetSensorPixel, WriteNeuronValue,
                                ReadNeuronValue, WriteWeightValue, ReadWeightValue, WriteBiasValue, ReadBiasValue,
                                WriteRegisterValue, ReadRegisterValue, WriteMemoryValue, ReadMemoryValue>;
TRELK_REFLECT_HERE(InputEvent) {
    static std::string name() { return "tarn2::event::InputEvent"; }
};

using OutputEvent = std::variant<Spike, DvsEvent, InputInterfaceEvent, S2PMonitorEvent, NeuronValue, BiasValue,
                                 WeightValue, RegisterValue, MemoryValue, ReadoutValue, ContextSensitiveEvent>;
TRELK_REFLECT_HERE(OutputEvent) {
    static std::string name() { return "tarn2::event::OutputEvent"; }
};

using Measurement = std::variant<CurrentMeasurement, PowerMeasurement>;
TRELK_REFLECT_HERE(Measurement) {
    static std::string name() { return "tarn2::event::Measurement"; }
};

}  // namespace tarn2::event

#undef TARN2_EVENT_SURFACE_
