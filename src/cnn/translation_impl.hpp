// The bodies of the CNN chip families' register generators and translation
// (translation.hpp), for the family's translation.cpp.
#pragma once

#include "cnn/registers.hpp"
#include "cnn/translation.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace cnn {

// v - 1 in 16-bit unsigned arithmetic: 0 gives all ones.
template <class Configuration, class InputEvent>
constexpr std::uint16_t Translation<Configuration, InputEvent>::minusOne(std::uint64_t v) {
    // The subtraction runs in 64 bits and the cast then drops everything above bit 15, so 65537
    // gives 0 just as 1 does. Callers that split a count over two registers call this first and
    // cut the result afterwards; the borrow out of the low bits is then already settled when the
    // high part is taken.
    return static_cast<std::uint16_t>(v - 1u);
}

// The value goes through int and a signed 64-bit type before it becomes unsigned, so a negative
// enumerator would arrive with its upper bits set rather than as a small number. Callers that need
// part of the value mask it themselves, as the two router2 fields do.
template <class Configuration, class InputEvent>
template <class E>
constexpr std::uint64_t Translation<Configuration, InputEvent>::enumValue(E e) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<int>(e)));
}

// Going through uint16_t stops sign extension at bit 15: -2 becomes 0xFFFE, not a 64-bit value
// with all its upper bits set. The high-byte threshold registers rely on this, because they shift
// right by 8 without a mask.
template <class Configuration, class InputEvent>
constexpr std::uint64_t Translation<Configuration, InputEvent>::twosComplement(std::int16_t v) {
    return static_cast<std::uint16_t>(v);
}

// Bits [position, position + width) of the readout timing stream: 16 groups of six bits,
// the low 3 bits of clock_delay then the low 3 bits of reset_delay of each neuron.
template <class Configuration, class InputEvent>
std::uint64_t Translation<Configuration, InputEvent>::timingStreamBits(const FactorySettings& f, unsigned position,
                                                                       unsigned width) {
    // The result is built from its lowest bit upwards: stream bit position + k lands in bit k of
    // the value.
    std::uint64_t value = 0;
    for (unsigned k = 0; k < width; ++k) {
        const unsigned p = position + k;
        // The index has no bounds check, so position + width must stay within the 96 bits that 16
        // neurons of six bits give. The register builders below keep to this: the highest bit they
        // ask for is 8 * 11 + 7 = 95, which is neuron 15, bit 5 of its group.
        const auto& neuron = f.readout[p / 6];
        const unsigned r = p % 6;
        // The remainder r picks the delay and r % 3 the bit inside it. Stream bit 8, for example,
        // is neuron 1 with r = 2, so it is bit 2 of that neuron's clock_delay; stream bit 9 has r
        // = 3 and is bit 0 of its reset_delay. Delay bits above the third are not read, so a delay
        // of 9 is sent as 1.
        const unsigned delay = r < 3 ? neuron.clock_delay : neuron.reset_delay;
        value |= std::uint64_t{(delay >> (r % 3)) & 1u} << k;
    }
    return value;
}

// Registers 0, 3, 6, 9: parts of widths 3, 3, 2.
template <class Configuration, class InputEvent>
template <class Register>
std::uint16_t Translation<Configuration, InputEvent>::timingRegisterA(const FactorySettings& f, unsigned number) {
    // Each register takes eight stream bits, starting at 8 * number. The numbers used here are
    // multiples of 3, so the start is a multiple of 24 and falls on a neuron boundary. Register 3
    // starts at bit 24: clock_delay and reset_delay of neuron 4, then the low two bits of the
    // clock_delay of neuron 5.
    Register r;
    r.part0() = timingStreamBits(f, 8 * number + 0, 3);
    r.part1() = timingStreamBits(f, 8 * number + 3, 3);
    r.part2() = timingStreamBits(f, 8 * number + 6, 2);
    return r.value();
}

// Registers 1, 4, 7, 10: parts of widths 1, 3, 3, 1.
template <class Configuration, class InputEvent>
template <class Register>
std::uint16_t Translation<Configuration, InputEvent>::timingRegisterB(const FactorySettings& f, unsigned number) {
    // The start lies two bits into a neuron's group, so the first part finishes the clock_delay
    // that the preceding register began. For register 1 the parts are bit 2 of the clock_delay of
    // neuron 1, its reset_delay, the clock_delay of neuron 2, and bit 0 of the reset_delay of
    // neuron 2.
    Register r;
    r.part0() = timingStreamBits(f, 8 * number + 0, 1);
    r.part1() = timingStreamBits(f, 8 * number + 1, 3);
    r.part2() = timingStreamBits(f, 8 * number + 4, 3);
    r.part3() = timingStreamBits(f, 8 * number + 7, 1);
    return r.value();
}

// Registers 2, 5, 8, 11: parts of widths 2, 3, 3.
template <class Configuration, class InputEvent>
template <class Register>
std::uint16_t Translation<Configuration, InputEvent>::timingRegisterC(const FactorySettings& f, unsigned number) {
    // The first part holds the two upper bits of the reset_delay whose lowest bit closed the
    // preceding register. For register 2 that is neuron 2, followed by both delays of neuron 3.
    // Three registers thus carry exactly four neurons, and the next one starts on a neuron
    // boundary again.
    Register r;
    r.part0() = timingStreamBits(f, 8 * number + 0, 2);
    r.part1() = timingStreamBits(f, 8 * number + 2, 3);
    r.part2() = timingStreamBits(f, 8 * number + 5, 3);
    return r.value();
}

// Number of binary digits; 0 for 0.
template <class Configuration, class InputEvent>
unsigned Translation<Configuration, InputEvent>::bitLength(std::uint64_t n) {
    // Callers pass a dimension minus one to get the width of the address field that holds its
    // indices. A dimension of 5 gives bitLength(4) = 3 bits, and a dimension of 1 gives
    // bitLength(0) = 0 bits, so it takes no room in the address.
    unsigned length = 0;
    for (; n != 0; n >>= 1) ++length;
    return length;
}

// Bounds-checked element read through the array's own strides.
template <class Configuration, class InputEvent>
template <class T, std::size_t N>
T Translation<Configuration, InputEvent>::elementAt(const util::tensor::Array<T, N>& array,
                                                    const std::array<std::uint64_t, N>& index) {
    // The multi-dimensional index is turned into one storage position by the array's own offsets.
    // Two arrays with different memory layouts can therefore be read with the same logical index,
    // which is how a value and its kill bit are paired.
    std::uint64_t flat = 0;
    for (std::size_t k = 0; k < N; ++k) flat += index[k] * array.offsets[k];
    // The test is on the final storage position, not on the single indices. It is also what
    // reports a kill array with too little storage, since kill arrays are read with indices taken
    // from the value array's dimensions.
    if (flat >= array.values.size())
        throw std::out_of_range("Tensor array element at position " + std::to_string(flat) + " lies beyond its " +
                                std::to_string(array.values.size()) + " values");
    return array.values[flat];
}

// Events an array can give: bounded by its storage, since every element is read from it.
template <class Configuration, class InputEvent>
template <class T, std::size_t N>
std::size_t Translation<Configuration, InputEvent>::boundedCount(const util::tensor::Array<T, N>& values) {
    // This is the product of the dimensions, held down so that it cannot overflow. With 100 stored
    // values and dimensions 16 and 8, count goes from 1 to 16; then 16 > 100 / 8 = 12, so it
    // becomes 101, and the final minimum returns 100.
    std::uint64_t count = 1;
    for (auto d : values.dimensions) {
        // An empty dimension makes the whole array empty. The early return also keeps the division
        // on the next line from dividing by zero.
        if (d == 0) return 0;
        // Comparing against size / d tests for excess without forming the product. Once count is
        // size + 1 it stays there, because size + 1 is greater than size / d for every d of at
        // least 1.
        count = count > values.values.size() / d ? values.values.size() + 1 : count * d;
    }
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, values.values.size()));
}

// Makes room for further events while keeping the vector's growth geometric. A plain reserve to
// the exact need, repeated for one array after another, could reallocate and move the events each
// time. With capacity 128, 100 events present and 40 more to come, the need is 140 and the vector
// grows to 256.
template <class Configuration, class InputEvent>
void Translation<Configuration, InputEvent>::reserveMore(std::vector<InputEvent>& events, std::size_t more) {
    const auto needed = events.size() + more;
    if (needed > events.capacity()) events.reserve(std::max(needed, 2 * events.capacity()));
}

// a << n, 0 when n reaches the width (shapes no storage can hold).
template <class Configuration, class InputEvent>
constexpr std::uint64_t Translation<Configuration, InputEvent>::shiftLeft(std::uint64_t a, unsigned n) {
    // Shifting a 64-bit value by 64 or more is undefined in C++, so that case is answered here.
    // The count can get there because callers add up the bit widths of several dimensions, and
    // dimensions are plain numbers that need not match any real storage.
    return n < 64 ? a << n : 0;
}

// A value array gives at most one event per stored value (util::tensor::checkVisit).
template <class Configuration, class InputEvent>
template <class T, std::size_t N>
void Translation<Configuration, InputEvent>::checkVisit(std::uint64_t visited,
                                                        const util::tensor::Array<T, N>& values) {
    util::tensor::checkVisit(visited, values);
}

// Sizes the vector before the element loop of one array. The bound comes from the stored values,
// so a huge dimension with little data behind it does not cause a huge allocation. When the whole
// configuration is translated, toEvents has already reserved for these events.
template <class Configuration, class InputEvent>
template <class T, std::size_t N>
void Translation<Configuration, InputEvent>::reserveFor(std::vector<InputEvent>& events,
                                                        const util::tensor::Array<T, N>& values) {
    reserveMore(events, boundedCount(values));
}

// Turns a register map into write events, one per entry, in the order in which the map iterates.
// The layer number is stored with each event because the same register indices occur in several
// blocks; both the layer number and the register index are cut to eight bits.
template <class Configuration, class InputEvent>
void Translation<Configuration, InputEvent>::appendRegisters(const RegisterValueMap& map, std::uint64_t layerNumber,
                                                             std::vector<InputEvent>& events) {
    // The event alternative is chosen by its position in InputEvent, here 10, and the memory
    // writers use 4, 6 and 8 in the same way. These numbers must be kept in step with the order of
    // the alternatives in InputEvent.
    for (const auto& [index, value] : map)
        events.emplace_back(std::in_place_index<10>, WriteRegisterValue{static_cast<std::uint8_t>(layerNumber),
                                                                        static_cast<std::uint8_t>(index), value});
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::translateCNNStride(std::uint64_t stride) {
    // The table is indexed by stride - 2 and holds the base-2 logarithm for the powers of two: 2
    // gives 1, 4 gives 2 and 8 gives 3. The remaining entries are 0, so a stride of 3 gets the
    // same code as a stride of 1.
    static constexpr std::array<std::uint16_t, 7> codes{1, 0, 2, 0, 0, 0, 3};
    // The range test comes before the subtraction is used as an index, so 0 and 1 do not wrap to a
    // huge index and values above 8 do not run past the table. Both cases give code 0 without an
    // error.
    return stride >= 2 && stride <= 8 ? codes[stride - 2] : 0;
}

// Pooling factors share the stride encoding, so a change to the stride table also changes the
// destination pooling fields in layer register 32.
template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::translateCNNPooling(std::uint64_t pooling) {
    return translateCNNStride(pooling);
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::translateIODriveStrength(std::uint8_t driveStrength) {
    // The field has just two settings: a strength of 4 gives 1, and every other value falls back
    // to 0 without an error.
    return driveStrength == 4 ? 1 : 0;
}

// Here the codes stop at a factor of 4: 2 gives 1 and 4 gives 2. A factor of 8 gives 0, unlike in
// translateCNNPooling, where it gives 3.
template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::translateDVSPooling(std::uint64_t pooling) {
    return pooling == 2 ? 1 : pooling == 4 ? 2 : 0;
}

// ---- DVS core ----
template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateDVSRegister00(const DVSLayerConfig& dvs) {
    registers::dvscore::Register00 r;
    // The configuration says what is switched on, while these three register fields say what is
    // switched off, hence the negations. The remaining fields of the register have the same sense
    // as the configuration and are copied straight.
    r.offChannelDisabled() = !dvs.off_channel;
    r.onChannelDisabled() = !dvs.on_channel;
    r.mergeDisabled() = !dvs.merge;
    r.mirrorDiagonal() = dvs.mirror_diagonal;
    r.destination0Enable() = dvs.destinations[0].enable;
    r.destination1Enable() = dvs.destinations[1].enable;
    r.monitorEnable() = dvs.monitor_enable;
    r.monitorSensorEnable() = dvs.monitor_sensor_enable;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateDVSRegister01(const DVSLayerConfig& dvs) {
    registers::dvscore::Register01 r;
    // The pooling factor is spread over two registers as one flag per factor: a factor of 2 sets
    // this flag and a factor of 4 sets poolingX4 in register 9. Any other factor, 1 included,
    // leaves both clear.
    r.poolingX2() = dvs.pooling.x == 2;
    r.originX() = dvs.origin.x;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateDVSRegister02(const DVSLayerConfig& dvs) {
    registers::dvscore::Register02 r;
    // The vertical factor is handled on its own, with its second flag, poolingY4, also in register
    // 9. The two axes can therefore have different factors, for example 2 across and 4 down.
    r.poolingY2() = dvs.pooling.y == 2;
    r.originY() = dvs.origin.y;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateDVSRegister03(const DVSLayerConfig& dvs) {
    registers::dvscore::Register03 r;
    r.mirrorX() = dvs.mirror.x;
    r.cutX() = dvs.cut.x;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateDVSRegister04(const DVSLayerConfig& dvs) {
    registers::dvscore::Register04 r;
    r.mirrorY() = dvs.mirror.y;
    r.cutY() = dvs.cut.y;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateDVSRegister05(const DVSLayerConfig& dvs) {
    registers::dvscore::Register05 r;
    // The layer numbers of the two destinations are written whether or not the destinations are in
    // use. The matching enable flags are in register 0.
    r.destination0Layer() = dvs.destinations[0].layer;
    r.destination1Layer() = dvs.destinations[1].layer;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateDVSRegister06(const DVSLayerConfig&) {
    registers::dvscore::Register06 r;
    // Both fields are fixed numbers and the configuration argument is not read, so this register
    // has the same value for every configuration.
    r.constantLow() = 9;
    r.constantHigh() = 10;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateDVSRegister07(const DVSLayerConfig& dvs) {
    registers::dvscore::Register07 r;
    r.sensorTiming() = dvs.sensor_timing;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateDVSRegister08(const DVSLayerConfig& dvs) {
    registers::dvscore::Register08 r;
    // The five current control settings are spread over three registers: p3 and p4 here, p5 in
    // register 9, p6 and p7 in register 11.
    r.currentControlP3() = dvs.current_control_p3;
    r.currentControlP4() = dvs.current_control_p4;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateDVSRegister09(const DVSLayerConfig& dvs) {
    registers::dvscore::Register09 r;
    r.currentControlP5() = dvs.current_control_p5;
    r.passSensorEvents() = dvs.pass_sensor_events;
    // These are the factor 4 halves of the pooling flags whose factor 2 halves are in registers 1
    // and 2. Since one factor cannot equal both 2 and 4, at most one flag per axis is set.
    r.poolingX4() = dvs.pooling.x == 4;
    r.poolingY4() = dvs.pooling.y == 4;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateDVSRegister10(const DVSProbePoint& probe) {
    registers::dvscore::Register10 r;
    // This is the one DVS register that takes nothing from the layer configuration. Its value
    // comes from the debug configuration, which is why toDVSRegisterValues has a separate probe
    // argument.
    r.probePoint() = enumValue(probe);
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateDVSRegister11(const DVSLayerConfig& dvs) {
    registers::dvscore::Register11 r;
    r.currentControlP6() = dvs.current_control_p6;
    r.currentControlP7() = dvs.current_control_p7;
    return r.value();
}

// ---- input interface ----
template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateIIRegister00(const DebugConfig& debug,
                                                                           const FactorySettings& factory) {
    registers::inputinterface::Register00 r;
    r.monitorInputEnable() = factory.monitor_input_enable;
    // The drive strength is sent as a code, not as the configured number. This register also mixes
    // two sources, factory settings for the first two fields and debug settings for router0.
    r.ioDriveStrength() = translateIODriveStrength(factory.io_drive_strength);
    r.router0() = enumValue(debug.router0);
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateIIRegister01(const DebugConfig& debug) {
    registers::inputinterface::Register01 r;
    r.router1() = enumValue(debug.router1);
    // The router2 value is five bits wide and does not fit beside router1, so its low three bits
    // go here and the next two into register 2. A value of 21 (binary 10101) is sent as 5 here and
    // 2 there.
    r.router2Low() = enumValue(debug.router2) & 0x7;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateIIRegister02(const DebugConfig& debug) {
    registers::inputinterface::Register02 r;
    // The shift by 3 has to match the three-bit mask in register 1, or bits would be lost or sent
    // twice.
    r.router2High() = (enumValue(debug.router2) >> 3) & 0x3;
    r.router3() = enumValue(debug.router3);
    return r.value();
}

// ---- layer core ----
template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister00(const CNNLayerConfig& c) {
    registers::layercore::Register00 r;
    r.paddingX() = c.dimensions.padding.x;
    r.paddingY() = c.dimensions.padding.y;
    // Padding is sent as configured, but the stride is sent as its code, so a stride of 4 is
    // written as 2. The vertical stride is in register 1.
    r.strideX() = translateCNNStride(c.dimensions.stride.x);
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister01(const CNNLayerConfig& c) {
    registers::layercore::Register01 r;
    r.strideY() = translateCNNStride(c.dimensions.stride.y);
    // Sizes and counts are sent less one, which lets a field reach one more than its largest
    // number: a kernel size of 1 is written as 0. A size of 0 wraps to all ones and would read as
    // the largest size.
    r.kernelSizeMinusOne() = minusOne(c.dimensions.kernel_size);
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister02(const CNNLayerConfig& c) {
    registers::layercore::Register02 r;
    // The input feature count less one is ten bits wide, eight here and two in register 3. A count
    // of 300 gives 299 = 0x12B, so 0x2B goes here and 1 there; 1024 is the largest count that
    // fits.
    r.inputFeaturesLow() = minusOne(c.dimensions.input_shape.feature_count) & 0xFF;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister03(const CNNLayerConfig& c) {
    registers::layercore::Register03 r;
    r.inputFeaturesHigh() = (minusOne(c.dimensions.input_shape.feature_count) >> 8) & 0x3;
    r.outputSizeX() = minusOne(c.dimensions.output_shape.size.x);
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister04(const CNNLayerConfig& c) {
    registers::layercore::Register04 r;
    r.outputSizeY() = minusOne(c.dimensions.output_shape.size.y);
    // The output feature count is cut differently from the input one: two bits here and eight in
    // register 5. A count of 300 gives 299, sent as 3 here and 74 there, since 74 * 4 + 3 = 299.
    r.outputFeaturesLow() = minusOne(c.dimensions.output_shape.feature_count) & 0x3;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister05(const CNNLayerConfig& c) {
    registers::layercore::Register05 r;
    // The shift by 2 continues where the two-bit mask in register 4 ended.
    r.outputFeaturesHigh() = (minusOne(c.dimensions.output_shape.feature_count) >> 2) & 0xFF;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister06(const CNNLayerFactorySettings& s) {
    registers::layercore::Register06 r;
    // The kernel memory timing is split over two registers, with the clock pulse here and the
    // clock setup and macro read in register 7. Both come from the factory settings of the layer,
    // not from its network configuration.
    r.kernelSkipMemoryCell() = s.enable_kernel_skip_memory_cell;
    r.kernelClockPulse() = s.kernel.clock_pulse;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister07(const CNNLayerFactorySettings& s) {
    registers::layercore::Register07 r;
    r.kernelClockSetup() = s.kernel.clock_setup;
    r.kernelMacroRead() = s.kernel.macro_read;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister08(const CNNLayerDebugConfig& d) {
    registers::layercore::Register08 r;
    r.kernelBistMemorySubBlock() = d.kernel.memory_sub_block;
    r.kernelBistWordPart() = d.kernel.word_part;
    r.kernelBistEnable() = d.kernel.enable;
    r.kernelBistReadTiming() = d.kernel.read_timing;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister09(const CNNLayerDebugConfig& d) {
    registers::layercore::Register09 r;
    // The probe point is written even when its enable flag is off, so the two debug settings stay
    // independent of each other.
    r.kernelProbePoint() = enumValue(d.probe_points.kernel);
    r.kernelProbeEnable() = d.probe_points.kernel_enable;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister16(const CNNLayerConfig& c,
                                                                           const CNNLayerDebugConfig& d) {
    registers::layercore::Register16 r;
    // Registers 16 to 21 concern the leak part and carry their own copy of the output shape. The
    // width is also in registers 3 and 37, so a change in how it is derived has to be made in all
    // three places.
    r.outputSizeX() = minusOne(c.dimensions.output_shape.size.x);
    r.leakEnable() = c.leak_enable;
    r.leakProbeEnable() = d.probe_points.leak_enable;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister17(const CNNLayerConfig& c,
                                                                           const CNNLayerFactorySettings& s) {
    registers::layercore::Register17 r;
    // This repeats the output height of register 4 for the leak part.
    r.outputSizeY() = minusOne(c.dimensions.output_shape.size.y);
    r.leakSkipMemoryCell() = s.enable_leak_skip_memory_cell;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister18(const CNNLayerConfig& c) {
    registers::layercore::Register18 r;
    // The leak copy of the output feature count is cut as eight low bits and two high bits, not
    // two and eight as in registers 4 and 5. For 300 features, 299 = 0x12B gives 0x2B here and 1
    // in register 19.
    r.outputFeaturesLow() = minusOne(c.dimensions.output_shape.feature_count) & 0xFF;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister19(const CNNLayerConfig& c,
                                                                           const CNNLayerFactorySettings& s) {
    registers::layercore::Register19 r;
    r.outputFeaturesHigh() = (minusOne(c.dimensions.output_shape.feature_count) >> 8) & 0x3;
    r.leakClockSetup() = s.leak.clock_setup;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister20(const CNNLayerFactorySettings& s) {
    registers::layercore::Register20 r;
    // The leak timing is laid out differently from the kernel timing: macro read and clock pulse
    // share this register, while the clock setup sits in register 19 beside the feature count.
    r.leakMacroRead() = s.leak.macro_read;
    r.leakClockPulse() = s.leak.clock_pulse;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister21(const CNNLayerDebugConfig& d) {
    registers::layercore::Register21 r;
    // Just the lowest bit of the word part is kept for the leak memory, so a setting of 2 is sent
    // as 0. The kernel and neuron counterparts in registers 8 and 45 are handed over without a
    // mask.
    r.leakBistWordPart() = d.leak.word_part & 0x1;
    r.leakBistEnable() = d.leak.enable;
    r.leakBistReadTiming() = d.leak.read_timing;
    r.leakProbePoint() = enumValue(d.probe_points.leak);
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister32(const CNNLayerConfig& c) {
    registers::layercore::Register32 r;
    // The settings of the two destinations are interleaved over registers 32 to 36. Both pooling
    // codes and the first layer number are here, the feature shifts are in 33 to 35, the enable
    // flags in 35 and the second layer number in 36.
    r.destination0Pooling() = translateCNNPooling(c.destinations[0].pooling);
    r.destination1Pooling() = translateCNNPooling(c.destinations[1].pooling);
    r.destination0Layer() = c.destinations[0].layer;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister33(const CNNLayerConfig& c) {
    registers::layercore::Register33 r;
    // The first destination's ten-bit feature shift is cut as eight bits here and two in register
    // 34. A shift of 677 = 0x2A5 gives 0xA5 here and 2 there.
    r.destination0FeatureShiftLow() = c.destinations[0].feature_shift & 0xFF;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister34(const CNNLayerConfig& c) {
    registers::layercore::Register34 r;
    r.destination0FeatureShiftHigh() = (c.destinations[0].feature_shift >> 8) & 0x3;
    // The second destination's shift is cut after six bits, because this register already holds
    // the top of the first one. A shift of 677 gives 37 here and 10 in register 35, since 10 * 64
    // + 37 = 677.
    r.destination1FeatureShiftLow() = c.destinations[1].feature_shift & 0x3F;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister35(const CNNLayerConfig& c) {
    registers::layercore::Register35 r;
    // The shift by 6 follows from the six-bit mask in register 34, and four more bits complete the
    // ten-bit shift.
    r.destination1FeatureShiftHigh() = (c.destinations[1].feature_shift >> 6) & 0xF;
    r.destination0Enable() = c.destinations[0].enable;
    r.destination1Enable() = c.destinations[1].enable;
    r.monitorEnable() = c.monitor_enable;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister36(const CNNLayerConfig& c,
                                                                           std::uint64_t layer) {
    registers::layercore::Register36 r;
    r.destination1Layer() = c.destinations[1].layer;
    // The layer's own index is written into the register as well as being stored in the event that
    // carries it. Both come from the same argument of cnnLayerConfigToEvent.
    r.layerNumber() = layer;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister37(const CNNLayerConfig& c) {
    registers::layercore::Register37 r;
    r.outputSizeX() = minusOne(c.dimensions.output_shape.size.x);
    // This third copy of the output feature count is cut like the one in registers 4 and 5, two
    // bits here and eight in register 38. Together with the width it forms a set that has no
    // height field.
    r.outputFeaturesLow() = minusOne(c.dimensions.output_shape.feature_count) & 0x3;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister38(const CNNLayerConfig& c) {
    registers::layercore::Register38 r;
    r.outputFeaturesHigh() = (minusOne(c.dimensions.output_shape.feature_count) >> 2) & 0xFF;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister39(const CNNLayerConfig& c) {
    registers::layercore::Register39 r;
    // Thresholds are signed 16-bit numbers sent as two bytes of their two's complement form. A
    // threshold of 300 = 0x012C gives 0x2C here and 0x01 in register 40, and -2 gives 0xFE and
    // 0xFF.
    r.thresholdHighLow() = twosComplement(c.threshold_high) & 0xFF;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister40(const CNNLayerConfig& c) {
    registers::layercore::Register40 r;
    // No mask is needed, because twosComplement returns at most 16 significant bits and eight
    // remain after the shift, for negative thresholds too.
    r.thresholdHighHigh() = twosComplement(c.threshold_high) >> 8;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister41(const CNNLayerConfig& c) {
    registers::layercore::Register41 r;
    // The low threshold is split in the same way as the high one, with its upper byte in register
    // 42. The two are sent independently and their order is not compared here.
    r.thresholdLowLow() = twosComplement(c.threshold_low) & 0xFF;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister42(const CNNLayerConfig& c) {
    registers::layercore::Register42 r;
    r.thresholdLowHigh() = twosComplement(c.threshold_low) >> 8;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister43(const CNNLayerConfig& c,
                                                                           const CNNLayerFactorySettings& s) {
    registers::layercore::Register43 r;
    // The first field is network behaviour from the layer configuration, while the other two are
    // factory settings. The rest of the neuron timing follows in register 44.
    r.returnToZero() = c.return_to_zero;
    r.neuronSkipMemoryDefect() = s.enable_neuron_skip_memory_defect;
    r.neuronClockSetup() = s.neuron.clock_setup;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister44(const CNNLayerConfig&,
                                                                           const CNNLayerFactorySettings& s) {
    registers::layercore::Register44 r;
    r.neuronMacroRead() = s.neuron.macro_read;
    r.neuronClockPulse() = s.neuron.clock_pulse;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister45(const CNNLayerDebugConfig& d) {
    registers::layercore::Register45 r;
    // The neuron memory test settings have the same four parts as the kernel ones in register 8,
    // taken from the neuron section of the debug configuration.
    r.neuronBistMemorySubBlock() = d.neuron.memory_sub_block;
    r.neuronBistWordPart() = d.neuron.word_part;
    r.neuronBistEnable() = d.neuron.enable;
    r.neuronBistReadTiming() = d.neuron.read_timing;
    return r.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateLCRegister46(const CNNLayerDebugConfig& d) {
    registers::layercore::Register46 r;
    r.neuronProbeEnable() = d.probe_points.neuron_enable;
    r.neuronProbePoint() = enumValue(d.probe_points.neuron);
    return r.value();
}

// ---- readout core ----
template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateRORegister00(const FactorySettings& f) {
    // The register type, the letter of the helper and the number must agree. The number sets the
    // first stream bit, and its remainder on division by 3 decides which part widths line up with
    // the delays: 0 for A, 1 for B and 2 for C.
    return timingRegisterA<registers::readoutcore::Register00>(f, 0);
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateRORegister01(const FactorySettings& f) {
    return timingRegisterB<registers::readoutcore::Register01>(f, 1);
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateRORegister02(const FactorySettings& f) {
    return timingRegisterC<registers::readoutcore::Register02>(f, 2);
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateRORegister03(const FactorySettings& f) {
    return timingRegisterA<registers::readoutcore::Register03>(f, 3);
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateRORegister04(const FactorySettings& f) {
    return timingRegisterB<registers::readoutcore::Register04>(f, 4);
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateRORegister05(const FactorySettings& f) {
    return timingRegisterC<registers::readoutcore::Register05>(f, 5);
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateRORegister06(const FactorySettings& f) {
    return timingRegisterA<registers::readoutcore::Register06>(f, 6);
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateRORegister07(const FactorySettings& f) {
    // Register 7 starts at stream bit 56, which is bit 2 of the clock_delay of neuron 9. This is
    // the same offset within a group as for registers 1, 4 and 10.
    return timingRegisterB<registers::readoutcore::Register07>(f, 7);
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateRORegister08(const FactorySettings& f) {
    return timingRegisterC<registers::readoutcore::Register08>(f, 8);
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateRORegister09(const FactorySettings& f) {
    return timingRegisterA<registers::readoutcore::Register09>(f, 9);
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateRORegister10(const FactorySettings& f) {
    return timingRegisterB<registers::readoutcore::Register10>(f, 10);
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateRORegister11(const FactorySettings& f) {
    // This register covers stream bits 88 to 95 and so ends the stream with the reset_delay of
    // neuron 15.
    return timingRegisterC<registers::readoutcore::Register11>(f, 11);
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateRORegister12(const ReadoutConfig& r) {
    registers::readoutcore::Register12 reg;
    // The readout threshold is sent as a low byte here and the rest in register 13. A threshold of
    // 0x0312 gives 0x12 here and 3 there.
    reg.thresholdLow() = r.threshold & 0xFF;
    return reg.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateRORegister13(const ReadoutConfig& r) {
    registers::readoutcore::Register13 reg;
    // The shift is not followed by a mask, so everything above the low byte is handed to the
    // field.
    reg.thresholdHigh() = r.threshold >> 8;
    return reg.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateRORegister14(const ReadoutConfig& r) {
    registers::readoutcore::Register14 reg;
    // The filter has two separate flags, one that disables it and one that chooses between its two
    // lengths. The choice is written even when the filter is disabled.
    reg.lowPassFilterDisable() = r.low_pass_filter_disable;
    reg.lowPassFilter32Not16() = r.low_pass_filter_32_not_16;
    reg.inputAddressInterpretation() = r.input_address_interpretation;
    return reg.value();
}

template <class Configuration, class InputEvent>
std::uint16_t Translation<Configuration, InputEvent>::generateRORegister15(const ReadoutProbePoint& probe) {
    registers::readoutcore::Register15 reg;
    reg.probePoint() = enumValue(probe);
    return reg.value();
}

// ---- register value maps ----
template <class Configuration, class InputEvent>
RegisterValueMap Translation<Configuration, InputEvent>::toCnnRegisterValues(const CNNLayerConfig& c,
                                                                             std::uint64_t layerNumber,
                                                                             const CNNLayerFactorySettings& s,
                                                                             const CNNLayerDebugConfig& d) {
    // The keys are the register indices that the events will carry, and they must match the
    // generator beside them. The numbering has gaps between the kernel, leak and neuron groups: 0
    // to 9, 16 to 21 and 32 to 46. That makes 31 entries, a number toEvents counts on when it
    // reserves space.
    return RegisterValueMap{
        {0, generateLCRegister00(c)},     {1, generateLCRegister01(c)},     {2, generateLCRegister02(c)},
        {3, generateLCRegister03(c)},     {4, generateLCRegister04(c)},     {5, generateLCRegister05(c)},
        {6, generateLCRegister06(s)},     {7, generateLCRegister07(s)},     {8, generateLCRegister08(d)},
        {9, generateLCRegister09(d)},     {16, generateLCRegister16(c, d)}, {17, generateLCRegister17(c, s)},
        {18, generateLCRegister18(c)},    {19, generateLCRegister19(c, s)}, {20, generateLCRegister20(s)},
        {21, generateLCRegister21(d)},    {32, generateLCRegister32(c)},    {33, generateLCRegister33(c)},
        {34, generateLCRegister34(c)},    {35, generateLCRegister35(c)},    {36, generateLCRegister36(c, layerNumber)},
        {37, generateLCRegister37(c)},    {38, generateLCRegister38(c)},    {39, generateLCRegister39(c)},
        {40, generateLCRegister40(c)},    {41, generateLCRegister41(c)},    {42, generateLCRegister42(c)},
        {43, generateLCRegister43(c, s)}, {44, generateLCRegister44(c, s)}, {45, generateLCRegister45(d)},
        {46, generateLCRegister46(d)},
    };
}

template <class Configuration, class InputEvent>
RegisterValueMap Translation<Configuration, InputEvent>::toReadoutRegisterValues(const ReadoutConfig& readout,
                                                                                 const FactorySettings& f,
                                                                                 const ReadoutProbePoint& probe) {
    // The first twelve registers come from the factory delays, the next three from the readout
    // configuration and the last from the debug probe point. The 16 entries are part of the space
    // toEvents reserves.
    return RegisterValueMap{
        {0, generateRORegister00(f)},        {1, generateRORegister01(f)},        {2, generateRORegister02(f)},
        {3, generateRORegister03(f)},        {4, generateRORegister04(f)},        {5, generateRORegister05(f)},
        {6, generateRORegister06(f)},        {7, generateRORegister07(f)},        {8, generateRORegister08(f)},
        {9, generateRORegister09(f)},        {10, generateRORegister10(f)},       {11, generateRORegister11(f)},
        {12, generateRORegister12(readout)}, {13, generateRORegister13(readout)}, {14, generateRORegister14(readout)},
        {15, generateRORegister15(probe)},
    };
}

template <class Configuration, class InputEvent>
RegisterValueMap Translation<Configuration, InputEvent>::toInputInterfaceRegisterValues(
    const DebugConfig& debug, const FactorySettings& factory) {
    return RegisterValueMap{
        {0, generateIIRegister00(debug, factory)}, {1, generateIIRegister01(debug)}, {2, generateIIRegister02(debug)}};
}

template <class Configuration, class InputEvent>
RegisterValueMap Translation<Configuration, InputEvent>::toDVSRegisterValues(const DVSLayerConfig& dvs,
                                                                             const DVSProbePoint& probe) {
    // Eleven of the twelve registers are built from the DVS configuration and register 10 from the
    // probe point. A register added here should also be added to the 12 in the reservation in
    // toEvents.
    return RegisterValueMap{
        {0, generateDVSRegister00(dvs)}, {1, generateDVSRegister01(dvs)},    {2, generateDVSRegister02(dvs)},
        {3, generateDVSRegister03(dvs)}, {4, generateDVSRegister04(dvs)},    {5, generateDVSRegister05(dvs)},
        {6, generateDVSRegister06(dvs)}, {7, generateDVSRegister07(dvs)},    {8, generateDVSRegister08(dvs)},
        {9, generateDVSRegister09(dvs)}, {10, generateDVSRegister10(probe)}, {11, generateDVSRegister11(dvs)},
    };
}

// ---- memory arrays ----
template <class Configuration, class InputEvent>
void Translation<Configuration, InputEvent>::weightsArrayToEvents(std::uint64_t layerNumber,
                                                                  const util::tensor::Array<std::int8_t, 4>& weights,
                                                                  const util::tensor::Array<bool, 4>& kill,
                                                                  std::vector<InputEvent>& events) {
    const auto& d = weights.dimensions;
    // An empty dimension has to be caught before the bit widths are computed, since 0 - 1 would
    // wrap to a 64-bit value of all ones and give a width of 64. An empty array adds no events.
    if (d[0] == 0 || d[1] == 0 || d[2] == 0 || d[3] == 0) return;
    reserveFor(events, weights);
    // Each address field is as wide as its largest index needs, so a dimension that is not a power
    // of two leaves unused addresses. With d[0] = 3 the o field has two bits and its value 3 does
    // not occur.
    const unsigned bi = bitLength(d[1] - 1);
    const unsigned bo = bitLength(d[0] - 1);
    const auto layer = static_cast<std::uint8_t>(layerNumber);
    std::uint64_t visited = 0;
    for (std::uint64_t o = 0; o < d[0]; ++o)
        for (std::uint64_t i = 0; i < d[1]; ++i)
            for (std::uint64_t p = 0; p < d[2]; ++p)
                for (std::uint64_t q = 0; q < d[3]; ++q) {
                    // The running count covers all four loops together and is checked before the
                    // element is read. The bounds check in elementAt would not limit the loops
                    // alone: an array with an offset of 0 maps many indices to the same stored
                    // value and stays in range.
                    checkVisit(visited++, weights);
                    const std::array<std::uint64_t, 4> index{o, i, p, q};
                    // From the lowest bit up, the address holds i, then o, then the kernel
                    // position p + q * d[2]. With dimensions 3, 2, 4, 5 the widths are bi = 1 and
                    // bo = 2, so o = 2, i = 1, p = 3, q = 1 gives 1 + (2 << 1) + (7 << 3) = 61.
                    // Events do not come out in address order, because o is the outermost loop but
                    // not the highest field.
                    const std::uint64_t address = i + shiftLeft(o, bi) + shiftLeft(p + q * d[2], bi + bo);
                    // The kill bit and the weight are looked up with the same index but through
                    // their own offsets. The address is cut to 32 bits for the event.
                    events.emplace_back(std::in_place_index<6>,
                                        WriteWeightValue{layer, static_cast<std::uint32_t>(address),
                                                         elementAt(kill, index), elementAt(weights, index)});
                }
}

template <class Configuration, class InputEvent>
void Translation<Configuration, InputEvent>::biasArrayToEvents(std::uint64_t layerNumber,
                                                               const util::tensor::Array<std::int16_t, 1>& biases,
                                                               const util::tensor::Array<bool, 1>& kill,
                                                               std::vector<InputEvent>& events) {
    // No test for an empty array is needed here: the loop then does not run, and no bit width is
    // derived from the dimension.
    reserveFor(events, biases);
    const auto layer = static_cast<std::uint8_t>(layerNumber);
    for (std::uint64_t k = 0; k < biases.dimensions[0]; ++k) {
        // With a single dimension the index is itself the number of elements visited so far, so no
        // separate counter is kept. It also serves as the address, without any packing.
        checkVisit(k, biases);
        const std::array<std::uint64_t, 1> index{k};
        events.emplace_back(std::in_place_index<8>, WriteBiasValue{layer, static_cast<std::uint32_t>(k),
                                                                   elementAt(kill, index), elementAt(biases, index)});
    }
}

template <class Configuration, class InputEvent>
void Translation<Configuration, InputEvent>::neuronStatesArrayToEvents(
    std::uint64_t layerNumber, const util::tensor::Array<std::int16_t, 3>& states,
    const util::tensor::Array<bool, 3>& kill, std::vector<InputEvent>& events) {
    const auto& d = states.dimensions;
    // As with the weights, empty dimensions must leave before 1 is subtracted from them.
    if (d[0] == 0 || d[1] == 0 || d[2] == 0) return;
    reserveFor(events, states);
    // Widths are needed for the two lower address fields, those of dimensions 0 and 2. Dimension 1
    // forms the top field, so nothing is placed above it and its width does not matter.
    const unsigned bf = bitLength(d[0] - 1);
    const unsigned by = bitLength(d[2] - 1);
    const auto layer = static_cast<std::uint8_t>(layerNumber);
    std::uint64_t visited = 0;
    for (std::uint64_t f = 0; f < d[0]; ++f)
        for (std::uint64_t a = 0; a < d[1]; ++a)
            for (std::uint64_t b = 0; b < d[2]; ++b) {
                checkVisit(visited++, states);
                const std::array<std::uint64_t, 3> index{f, a, b};
                // The last dimension sits below the middle one in the address. With dimensions 3,
                // 4, 5 the widths are bf = 2 and by = 3, so f = 2, a = 1, b = 3 gives 2 + (3 << 2)
                // + (1 << 5) = 46. Swapping a and b would still give distinct addresses for many
                // shapes, but it would place the values at transposed positions.
                const std::uint64_t address = f + shiftLeft(b, bf) + shiftLeft(a, bf + by);
                events.emplace_back(std::in_place_index<4>,
                                    WriteNeuronValue{layer, static_cast<std::uint32_t>(address), elementAt(kill, index),
                                                     elementAt(states, index)});
            }
}

// ---- blocks and the whole configuration ----
template <class Configuration, class InputEvent>
void Translation<Configuration, InputEvent>::cnnLayerConfigToEvent(const CNNLayerConfig& layer,
                                                                   const CNNLayerFactorySettings& factory,
                                                                   const CNNLayerDebugConfig& debug,
                                                                   std::uint64_t layerNumber,
                                                                   std::vector<InputEvent>& events) {
    // A layer gives its registers first and then its weights, biases and initial neuron values. An
    // exception from one of the array steps leaves the events appended so far in the vector.
    appendRegisters(toCnnRegisterValues(layer, layerNumber, factory, debug), layerNumber, events);
    weightsArrayToEvents(layerNumber, layer.weights, layer.weights_kill_bit, events);
    biasArrayToEvents(layerNumber, layer.biases, layer.biases_kill_bit, events);
    neuronStatesArrayToEvents(layerNumber, layer.neurons_initial_value, layer.neurons_value_kill_bit, events);
}

template <class Configuration, class InputEvent>
void Translation<Configuration, InputEvent>::readoutConfigToEvent(const ReadoutConfig& readout,
                                                                  const FactorySettings& factory,
                                                                  const ReadoutProbePoint& probe,
                                                                  std::vector<InputEvent>& events) {
    // The readout has no index among the CNN layers, so its registers are addressed by a constant
    // layer number of their own. The input interface and the DVS core do the same with theirs.
    appendRegisters(toReadoutRegisterValues(readout, factory, probe), readoutCoreLayer, events);
}

template <class Configuration, class InputEvent>
void Translation<Configuration, InputEvent>::inputInterfaceConfigToEvent(const DebugConfig& debug,
                                                                         const FactorySettings& factory,
                                                                         std::vector<InputEvent>& events) {
    appendRegisters(toInputInterfaceRegisterValues(debug, factory), inputInterfaceLayer, events);
}

template <class Configuration, class InputEvent>
void Translation<Configuration, InputEvent>::dvsLayerConfigToEvent(const DVSLayerConfig& dvs,
                                                                   const DVSProbePoint& probe,
                                                                   std::vector<InputEvent>& events) {
    appendRegisters(toDVSRegisterValues(dvs, probe), dvsCoreLayer, events);
}

// Appends the whole configuration to the vector without clearing it, so events already there stay
// in front. If a step throws, the events added before it remain, and the caller has to discard
// them if a partial configuration is of no use.
template <class Configuration, class InputEvent>
void Translation<Configuration, InputEvent>::toEvents(const Configuration& config, std::vector<InputEvent>& events) {
    // This is the number of register events: 31 for each of nine layers, 16 for the readout, 3 for
    // the input interface and 12 for the DVS core, 310 in total. It is a reservation, so a wrong
    // count would cost a reallocation and not change the events.
    std::size_t total = 9 * 31 + 16 + 3 + 12;
    // The array sizes are added through boundedCount, so dimensions that claim more elements than
    // are stored do not inflate the reservation.
    for (const auto& layer : config.cnn_layers)
        total += boundedCount(layer.weights) + boundedCount(layer.biases) + boundedCount(layer.neurons_initial_value);
    reserveMore(events, total);
    // One index selects the layer, its factory settings and its debug settings, so the three
    // arrays must be in the same order and have at least nine entries. The same index becomes the
    // layer number in the events.
    for (std::uint64_t layer = 0; layer < 9; ++layer)
        cnnLayerConfigToEvent(config.cnn_layers[layer], config.factory_settings.cnn_layers_settings[layer],
                              config.debug_config.cnn_layers_config[layer], layer, events);
    // The readout, input interface and DVS registers follow after the nine layers. They take their
    // probe and router settings from the debug configuration, which is why it is passed on in
    // pieces here.
    readoutConfigToEvent(config.readout, config.factory_settings, config.debug_config.readout, events);
    inputInterfaceConfigToEvent(config.debug_config, config.factory_settings, events);
    dvsLayerConfigToEvent(config.dvs_layer, config.debug_config.dvs_probe_point, events);
}

template <class Configuration, class InputEvent>
std::vector<InputEvent> Translation<Configuration, InputEvent>::toEvents(const Configuration& config) {
    // Starting from a local vector means that an exception leaves the caller with no partial list,
    // unlike the overload that appends to a given vector.
    std::vector<InputEvent> events;
    toEvents(config, events);
    return events;
}

}  // namespace cnn
