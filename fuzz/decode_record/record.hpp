// A nested record that exercises every kind of value the decoders handle.
#pragma once

#include "device/device_info.hpp"
#include "trelk/reflect/reflection.hpp"
#include "util/tensor.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace fuzzing {

struct Spike {
    std::uint8_t layer = 0;
    std::uint16_t x = 0;
    std::uint64_t timestamp = 0;
};
struct Readout {
    std::int32_t value = 0;
    bool valid = false;
};
using Event = std::variant<Spike, Readout, std::string>;

struct Layer {
    std::array<std::int16_t, 3> thresholds{};
    util::tensor::Array<std::int8_t, 4> weights;
    util::tensor::Array<bool, 1> kill;
    std::optional<double> leak;
};

struct Record {
    device::DeviceInfo info;
    std::vector<Layer> layers;
    // A default-constructed Event is a Spike, the variant's first alternative.
    std::vector<Event> events;
    std::map<std::string, std::vector<std::uint32_t>> tables;
    // vector<bool> packs its elements and hands out proxies instead of bool references, so code
    // that fills a vector through a reference to each element cannot handle this one.
    std::vector<bool> flags;
    float gain = 0;
};

}  // namespace fuzzing

TRELK_REFLECT(fuzzing::Spike) {
    TRELK_MEMBERS(layer, x, timestamp);
};
TRELK_REFLECT(fuzzing::Readout) {
    TRELK_MEMBERS(value, valid);
};
TRELK_REFLECT(fuzzing::Layer) {
    TRELK_MEMBERS(thresholds, weights, kill, leak);
};
// Reflection works from this list rather than from the struct, so a field added to Record has to
// be named here as well.
TRELK_REFLECT(fuzzing::Record) {
    TRELK_MEMBERS(info, layers, events, tables, flags, gain);
};

namespace fuzzing {
inline Record sampleRecord() {
    Record r;
    r.info = {"A0001", 2, 7, 1, "Tarn2DevKit", 0};
    Layer layer;
    layer.thresholds = {1, -2, 3};
    layer.weights = util::tensor::Array<std::int8_t, 4>(std::int8_t(3), 2, 1, 2, 2);
    layer.kill = util::tensor::Array<bool, 1>(true, 4);
    layer.leak = 0.5;
    // The second layer stays at its defaults, so the sample has one layer with leak set and one
    // without.
    r.layers = {layer, Layer{}};
    // One event for each alternative of the variant, in the order of its indices 0, 1 and 2.
    r.events = {Spike{1, 2, 3}, Readout{-4, true}, std::string("x")};
    r.tables = {{"a", {1, 2}}, {"b", {}}};
    r.flags = {true, false, true};
    r.gain = 1.5f;
    return r;
}
}  // namespace fuzzing
