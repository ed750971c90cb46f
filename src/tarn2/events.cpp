#include "tarn2/events.hpp"

#include <tuple>

namespace tarn2::event {

namespace {
// Decimal text of a field: 8-bit fields and flags as numbers, never as characters.
template <class T>
std::string n(T value) {
    return std::to_string(+value);
}
}  // namespace

bool RouterEvent::operator==(const RouterEvent& o) const {
    return std::tie(layer, feature, y, x) == std::tie(o.layer, o.feature, o.y, o.x);
}
std::string RouterEvent::getDescription() const {
    return "Router event layer " + n(layer) + ", feature " + n(feature) + ", x " + n(x) + ", y " + n(y);
}

bool DvsEvent::operator==(const DvsEvent& o) const {
    return std::tie(p, y, x, timestamp) == std::tie(o.p, o.y, o.x, o.timestamp);
}
std::string DvsEvent::getDescription() const {
    return "DvsEvent event p " + n(p) + ", x " + n(x) + ", y " + n(y) + ", timestamp " + n(timestamp);
}

bool KillSensorPixel::operator==(const KillSensorPixel& o) const { return y == o.y && x == o.x; }
std::string KillSensorPixel::getDescription() const { return "KillSensorPixel event x " + n(x) + ", y " + n(y); }

bool ResetSensorPixel::operator==(const ResetSensorPixel& o) const { return y == o.y && x == o.x; }
std::string ResetSensorPixel::getDescription() const { return "ResetSensorPixel event x " + n(x) + ", y " + n(y); }

bool WriteNeuronValue::operator==(const WriteNeuronValue& o) const {
    return std::tie(layer, address, kill, neuron_state) == std::tie(o.layer, o.address, o.kill, o.neuron_state);
}
std::string WriteNeuronValue::getDescription() const {
    return "WriteNeuronValue event layer " + n(layer) + ", address " + n(address) + ", kill " + n(kill) +
           ", neuronState " + n(neuron_state);
}

bool ReadNeuronValue::operator==(const ReadNeuronValue& o) const {
    return std::tie(layer, address, monitor_tag) == std::tie(o.layer, o.address, o.monitor_tag);
}
std::string ReadNeuronValue::getDescription() const {
    return "ReadNeuronValue event layer " + n(layer) + ", address " + n(address) + ", monitorTag " + n(monitor_tag);
}

bool WriteWeightValue::operator==(const WriteWeightValue& o) const {
    return std::tie(layer, address, kill, weight) == std::tie(o.layer, o.address, o.kill, o.weight);
}
std::string WriteWeightValue::getDescription() const {
    return "WriteWeightValue event layer " + n(layer) + ", address " + n(address) + ", kill " + n(kill) +
           ", weight " + n(weight);
}

bool ReadWeightValue::operator==(const ReadWeightValue& o) const {
    return std::tie(layer, address, monitor_tag) == std::tie(o.layer, o.address, o.monitor_tag);
}
std::string ReadWeightValue::getDescription() const {
    return "ReadWeightValue event layer " + n(layer) + ", address " + n(address) + ", monitorTag " + n(monitor_tag);
}

bool WriteBiasValue::operator==(const WriteBiasValue& o) const {
    return std::tie(layer, address, kill, bias) == std::tie(o.layer, o.address, o.kill, o.bias);
}
std::string WriteBiasValue::getDescription() const {
    return "WriteBiasValue event layer " + n(layer) + ", address " + n(address) + ", kill " + n(kill) + ", bias " +
           n(bias);
}

bool ReadBiasValue::operator==(const ReadBiasValue& o) const {
    return std::tie(layer, address, monitor_tag) == std::tie(o.layer, o.address, o.monitor_tag);
}
std::string ReadBiasValue::getDescription() const {
    return "ReadBiasValue event layer " + n(layer) + ", address " + n(address) + ", monitorTag " + n(monitor_tag);
}

bool WriteRegisterValue::operator==(const WriteRegisterValue& o) const {
    return std::tie(layer, type, index, data) == std::tie(o.layer, o.type, o.index, o.data);
}
std::string WriteRegisterValue::getDescription() const {
    return "WriteRegisterValue event layer " + n(layer) + ", type " + n(type) + ", index " + n(index) + ", data " +
           n(data);
}

bool ReadRegisterValue::operator==(const ReadRegisterValue& o) const {
    return std::tie(layer, type, index) == std::tie(o.layer, o.type, o.index);
}
std::string ReadRegisterValue::getDescription() const {
    return "ReadRegisterValue event layer " + n(layer) + ", type " + n(type) + ", index " + n(index);
}

bool WriteMemoryValue::operator==(const WriteMemoryValue& o) const {
    return std::tie(dataSel, id, layer, type, address, data) ==
           std::tie(o.dataSel, o.id, o.layer, o.type, o.address, o.data);
}
std::string WriteMemoryValue::getDescription() const {
    return "WriteMemoryValue event dataSel " + n(dataSel) + ",id " + n(id) + ",layer " + n(layer) + ", type " +
           n(type) + ", address " + n(address) + ", data " + n(data);
}

bool ReadMemoryValue::operator==(const ReadMemoryValue& o) const {
    return std::tie(dataSel, id, layer, type, address) == std::tie(o.dataSel, o.id, o.layer, o.type, o.address);
}
std::string ReadMemoryValue::getDescription() const {
    return "ReadMemoryValue event dataSel " + n(dataSel) + ", id " + n(id) + ", layer " + n(layer) + ", type " +
           n(type) + ", address " + n(address);
}

bool Spike::operator==(const Spike& o) const {
    return std::tie(layer, feature, y, x, timestamp) == std::tie(o.layer, o.feature, o.y, o.x, o.timestamp);
}
std::string Spike::getDescription() const {
    return "Spike event layer " + n(layer) + ", feature " + n(feature) + ", x " + n(x) + ", y " + n(y) +
           ", timestamp " + n(timestamp);
}

bool InputInterfaceEvent::operator==(const InputInterfaceEvent& o) const { return value == o.value && msp == o.msp; }
std::string InputInterfaceEvent::getDescription() const {
    return "InputInterfaceEvent event value" + n(value) + ", msp " + n(msp);
}

bool S2PMonitorEvent::operator==(const S2PMonitorEvent& o) const { return value == o.value; }
std::string S2PMonitorEvent::getDescription() const { return "S2PMonitorEvent event value " + n(value); }

bool NeuronValue::operator==(const NeuronValue& o) const {
    return std::tie(monitor_tag, kill, neuron_state) == std::tie(o.monitor_tag, o.kill, o.neuron_state);
}
std::string NeuronValue::getDescription() const {
    return "NeuronValue event monitorTag " + n(monitor_tag) + ", kill " + n(kill) + ", neuronState " + n(neuron_state);
}

bool BiasValue::operator==(const BiasValue& o) const {
    return std::tie(monitor_tag, kill, bias) == std::tie(o.monitor_tag, o.kill, o.bias);
}
std::string BiasValue::getDescription() const {
    return "BiasValue event monitorTag " + n(monitor_tag) + ", kill " + n(kill) + ", bias " + n(bias);
}

bool WeightValue::operator==(const WeightValue& o) const {
    return std::tie(monitor_tag, kill, weight) == std::tie(o.monitor_tag, o.kill, o.weight);
}
std::string WeightValue::getDescription() const {
    return "WeightValue event monitorTag " + n(monitor_tag) + ", kill " + n(kill) + ", weight " + n(weight);
}

bool RegisterValue::operator==(const RegisterValue& o) const {
    return std::tie(layer, type, index, data) == std::tie(o.layer, o.type, o.index, o.data);
}
std::string RegisterValue::getDescription() const {
    return "RegisterValue event layer" + n(layer) + ", type " + n(type) + ", index " + n(index) + ", data " + n(data);
}

bool MemoryValue::operator==(const MemoryValue& o) const {
    return std::tie(dataSel, id, layer, address, data) == std::tie(o.dataSel, o.id, o.layer, o.address, o.data);
}
std::string MemoryValue::getDescription() const {
    return "MemoryValue event dataSel " + n(dataSel) + ", id " + n(id) + ", layer " + n(layer) + ", address " +
           n(address) + ", data " + n(data);
}

bool ReadoutValue::operator==(const ReadoutValue& o) const { return value == o.value; }
std::string ReadoutValue::getDescription() const { return "ReadoutValue event value " + n(value); }

bool ContextSensitiveEvent::operator==(const ContextSensitiveEvent& o) const { return value == o.value; }
std::string ContextSensitiveEvent::getDescription() const { return "ContextSensitiveEvent event value " + n(value); }

}  // namespace tarn2::event
