/*
 * Flattens a configuration into write events by appending to one EventList that is handed from
 * step to step, so the order of the calls is the order of the writes. Register writes take their
 * value from the generators in registers.hpp and are addressed by block, type and index. Tensor
 * writes carry a packed memory address, a value and a kill bit. tarnConfigurationToEvent reserves
 * the space and then runs the CNN layers, the readout, the input interface and the DVS core. If a
 * tensor read throws, events already appended to a caller's list stay there.
 */
#include "tarn2/translation.hpp"

#include "tarn2/registers.hpp"

#include <stdexcept>

namespace tarn2::event {

using namespace configuration;

namespace {

// These block numbers go into the same field as the CNN layer numbers 0 to 8, so they must stay
// clear of that range.
constexpr std::uint8_t readoutBlock = 12;
constexpr std::uint8_t inputInterfaceBlock = 13;
constexpr std::uint8_t dvsBlock = 15;
// The type selects the register group within a CNN layer. The other blocks have one group and pass
// a literal 0.
constexpr std::uint8_t neuronType = 0;
constexpr std::uint8_t kernelType = 2;
constexpr std::uint8_t biasType = 3;

// The layer is narrowed to 8 bits, so callers must pass a number below 256.
void writeRegister(EventList& events, unsigned long layer, std::uint8_t type, std::uint8_t index, RegisterByte value) {
    events.emplace_back(WriteRegisterValue{static_cast<std::uint8_t>(layer), type, index, value});
}

// v << shift, 0 where the shift leaves 64 bits.
constexpr std::uint64_t shiftLeft(std::uint64_t v, unsigned shift) { return shift >= 64 ? 0 : v << shift; }

// Element at `index` read through the array's own offsets; outside the storage throws.
template <class T, std::size_t N>
T element(const util::tensor::Array<T, N>& array, const std::array<std::uint64_t, N>& index) {
    // The offsets act as strides. A row-major array of 2 x 3 x 4 x 5 has strides 60, 20, 5 and 1,
    // so index {1, 2, 3, 4} gives 60 + 40 + 15 + 4 = 119, the last of its 120 values.
    std::uint64_t offset = 0;
    for (std::size_t k = 0; k < N; ++k) offset += index[k] * array.offsets[k];
    // Only the summed position is checked, not each index against its own dimension. The loops
    // below stay inside the value array's dimensions, and the kill array relies on having the same
    // shape.
    if (offset >= array.values.size())
        throw std::out_of_range("Tensor element " + std::to_string(offset) + " is outside the array's " +
                                std::to_string(array.values.size()) + " values");
    return array.values[offset];
}

using LayerGenerator = RegisterByte (*)(const CnnLayerConfig&, const CnnLayerFactoryConfig&, const CnnLayerDebugConfig&);

// N is deduced from the table, so the loop covers exactly the generators listed. The position in
// the table becomes the register index.
template <std::size_t N>
void layerBlock(const std::array<LayerGenerator, N>& generators, std::uint8_t type, const CnnLayerConfig& c,
                const CnnLayerFactoryConfig& f, const CnnLayerDebugConfig& g, unsigned long layer, EventList& events) {
    for (std::size_t i = 0; i < N; ++i)
        writeRegister(events, layer, type, static_cast<std::uint8_t>(i), generators[i](c, f, g));
}

}  // namespace

// Counts the shifts until v is 0: 5 is binary 101 and takes three. Callers pass a size minus one,
// the highest index, so 16 features need bitlen(15) = 4 address bits and a single feature needs
// none.
unsigned bitlen(unsigned long long v) {
    unsigned n = 0;
    while (v != 0) {
        ++n;
        v >>= 1;
    }
    return n;
}

void cnnLayerConfigToKernelEvent(const CnnLayerConfig& c, const CnnLayerFactoryConfig& f, const CnnLayerDebugConfig& g,
                                 unsigned long layer, EventList& events) {
    // The order is the register index, so entries must not be moved or left out.
    static constexpr std::array<LayerGenerator, 9> generators{
        generateLCRegisterKernel0, generateLCRegisterKernel1, generateLCRegisterKernel2,
        generateLCRegisterKernel3, generateLCRegisterKernel4, generateLCRegisterKernel5,
        generateLCRegisterKernel6, generateLCRegisterKernel7, generateLCRegisterKernel8};
    layerBlock(generators, kernelType, c, f, g, layer, events);
}

void cnnLayerConfigToBiasEvent(const CnnLayerConfig& c, const CnnLayerFactoryConfig& f, const CnnLayerDebugConfig& g,
                               unsigned long layer, EventList& events) {
    static constexpr std::array<LayerGenerator, 6> generators{generateLCRegisterBias0, generateLCRegisterBias1,
                                                              generateLCRegisterBias2, generateLCRegisterBias3,
                                                              generateLCRegisterBias4, generateLCRegisterBias5};
    layerBlock(generators, biasType, c, f, g, layer, events);
}

void cnnLayerConfigToNeuronEvent(const CnnLayerConfig& c, const CnnLayerFactoryConfig& f, const CnnLayerDebugConfig& g,
                                 unsigned long layer, EventList& events) {
    // Evaluated directly because Neuron4 takes the layer number as well. The position in the array
    // is again the register index.
    const RegisterByte values[14] = {
        generateLCRegisterNeuron0(c, f, g),        generateLCRegisterNeuron1(c, f, g),
        generateLCRegisterNeuron2(c, f, g),        generateLCRegisterNeuron3(c, f, g),
        generateLCRegisterNeuron4(c, f, g, layer), generateLCRegisterNeuron5(c, f, g),
        generateLCRegisterNeuron6(c, f, g),        generateLCRegisterNeuron7(c, f, g),
        generateLCRegisterNeuron8(c, f, g),        generateLCRegisterNeuron9(c, f, g),
        generateLCRegisterNeuron10(c, f, g),       generateLCRegisterNeuron11(c, f, g),
        generateLCRegisterNeuron12(c, f, g),       generateLCRegisterNeuron13(c, f, g)};
    for (std::uint8_t i = 0; i < 14; ++i) writeRegister(events, layer, neuronType, i, values[i]);
}

void weightsArrayToEvents(unsigned long layer, const util::tensor::Array<signed char, 4>& weights,
                          const util::tensor::Array<bool, 4>& kill, EventList& events) {
    const auto& d = weights.dimensions;
    // An empty dimension means there is nothing to write. Leaving first also keeps the
    // subtractions below from wrapping 0 - 1 to the largest 64-bit value, which would give a field
    // width of 64.
    if (d[0] == 0 || d[1] == 0 || d[2] == 0 || d[3] == 0) return;
    // The address fields are as wide as the highest index needs. With 3 input features the field
    // has 2 bits, and the addresses for a fourth feature stay unused.
    const unsigned bIn = bitlen(d[1] - 1);
    const unsigned bOut = bitlen(d[0] - 1);
    std::uint64_t visited = 0;
    for (std::uint64_t o = 0; o < d[0]; ++o)
        for (std::uint64_t i = 0; i < d[1]; ++i)
            for (std::uint64_t k = 0; k < d[3]; ++k)
                for (std::uint64_t j = 0; j < d[2]; ++j) {
                    // The count rises by one per element in loop order. It is separate from the
                    // storage position and from the chip address.
                    util::tensor::checkVisit(visited++, weights);
                    const std::array<std::uint64_t, 4> at{o, i, j, k};
                    // From the low bits up: input feature, output feature, kernel position. For
                    // dimensions {4, 3, 3, 3} both feature fields have 2 bits. With o = 2, i = 1,
                    // k = 1 and j = 2 the kernel position is 1 * 3 + 2 = 5, and the address is 1 +
                    // (2 << 2) + (5 << 4) = 89.
                    const auto address = i | shiftLeft(o, bIn) | shiftLeft(k * d[2] + j, bIn + bOut);
                    const auto weight = element(weights, at);
                    // The kill bit is read at the same index as the weight, so a kill array with
                    // too little storage throws here.
                    events.emplace_back(WriteWeightValue{static_cast<std::uint8_t>(layer),
                                                         static_cast<std::uint32_t>(address), element(kill, at),
                                                         static_cast<std::int8_t>(weight)});
                }
}

void biasArrayToEvents(unsigned long layer, const util::tensor::Array<short, 1>& biases,
                       const util::tensor::Array<bool, 1>& kill, EventList& events) {
    // A bias is addressed by its output feature number alone. No early return is needed, because
    // an empty array just skips the loop and nothing is subtracted from the size.
    for (std::uint64_t n = 0; n < biases.dimensions[0]; ++n) {
        util::tensor::checkVisit(n, biases);
        const std::array<std::uint64_t, 1> at{n};
        const auto bias = element(biases, at);
        events.emplace_back(WriteBiasValue{static_cast<std::uint8_t>(layer), static_cast<std::uint32_t>(n),
                                           element(kill, at), static_cast<std::int16_t>(bias)});
    }
}

void neuronStatesArrayToEvents(unsigned long layer, const util::tensor::Array<short, 3>& states,
                               const util::tensor::Array<bool, 3>& kill, EventList& events) {
    const auto& d = states.dimensions;
    // Same guard as for the weights: a size of 0 must not reach the subtractions below.
    if (d[0] == 0 || d[1] == 0 || d[2] == 0) return;
    const unsigned bF = bitlen(d[0] - 1);
    const unsigned bX = bitlen(d[1] - 1);
    std::uint64_t visited = 0;
    for (std::uint64_t f = 0; f < d[0]; ++f)
        for (std::uint64_t y = 0; y < d[2]; ++y)
            for (std::uint64_t x = 0; x < d[1]; ++x) {
                util::tensor::checkVisit(visited++, states);
                const std::array<std::uint64_t, 3> at{f, x, y};
                // From the low bits up: feature, x, y. For dimensions {16, 10, 8} the feature and
                // x fields have 4 bits each, so f = 3, x = 9, y = 2 gives 3 + (9 << 4) + (2 << 8)
                // = 659.
                const auto address = f | shiftLeft(x, bF) | shiftLeft(y, bF + bX);
                const auto state = element(states, at);
                events.emplace_back(WriteNeuronValue{static_cast<std::uint8_t>(layer),
                                                     static_cast<std::uint32_t>(address), element(kill, at),
                                                     static_cast<std::int16_t>(state)});
            }
}

void cnnLayerConfigToEvent(const CnnLayerConfig& c, const CnnLayerFactoryConfig& f, const CnnLayerDebugConfig& g,
                           unsigned long layer, EventList& events) {
    // Registers come before the layer's memories, the order promised in the header.
    cnnLayerConfigToKernelEvent(c, f, g, layer, events);
    cnnLayerConfigToBiasEvent(c, f, g, layer, events);
    cnnLayerConfigToNeuronEvent(c, f, g, layer, events);
    weightsArrayToEvents(layer, c.weights, c.weights_kill_bit, events);
    biasArrayToEvents(layer, c.biases, c.biases_kill_bit, events);
    neuronStatesArrayToEvents(layer, c.neurons_initial_value, c.neurons_value_kill_bit, events);
}

void readoutConfigToEvent(const ReadoutConfig& r, const FactoryConfig& f, const ReadoutDebugConfig& g,
                          EventList& events) {
    // Position equals register index: twelve timing bytes, two thresholds, then RoConf at 14 and
    // ReqDelay at 15.
    const RegisterByte values[16] = {
        generateRORegisterReadout0(f),  generateRORegisterReadout1(f),   generateRORegisterReadout2(f),
        generateRORegisterReadout3(f),  generateRORegisterReadout4(f),   generateRORegisterReadout5(f),
        generateRORegisterReadout6(f),  generateRORegisterReadout7(f),   generateRORegisterReadout8(f),
        generateRORegisterReadout9(f),  generateRORegisterReadout10(f),  generateRORegisterReadout11(f),
        generateRORegisterThreshold0(r), generateRORegisterThreshold1(r), generateRORegisterRoConf(r, g),
        generateRORegisterReqDelay(f)};
    for (std::uint8_t i = 0; i < 16; ++i) writeRegister(events, readoutBlock, 0, i, values[i]);
}

void inputInterfaceConfigToEvent(const IIDebugConfig& g, const FactoryConfig& f, EventList& events) {
    writeRegister(events, inputInterfaceBlock, 0, 0, generateIIRegisterIiConf0(f));
    writeRegister(events, inputInterfaceBlock, 0, 1, generateIIRegisterIiConf1(g, f));
}

void dvsLayerConfigToEvent(const DvsLayerConfig& d, const DvsCoreFactoryConfig& c, const DvsDebugConfig& g,
                           EventList& events) {
    // The index is stored with each value because the numbering has a gap at 10. A plain array
    // with a running index would shift the registers after it down by one.
    const std::pair<std::uint8_t, RegisterByte> registers[] = {
        {0, generateDvsRegisterDvsConf0(d)},  {1, generateDvsRegisterSampConf0(d)},
        {2, generateDvsRegisterSampConf1(d)}, {3, generateDvsRegisterSampConf2(d)},
        {4, generateDvsRegisterSampConf3(d)}, {5, generateDvsRegisterDvsConf1(d)},
        {6, generateDvsRegisterDvsConf2(d)},  {7, generateDvsRegisterDvsDelay(c)},
        {8, generateDvsRegisterSnsConf0(c)},  {9, generateDvsRegisterSnsConf1(d, c)},
        {11, generateDvsRegisterSnsConf3(c)}, {12, generateDvsRegisterSnsConf4(c, g)},
        {13, generateDvsRegisterSnsConf5(c, g)}, {14, generateDvsRegisterSnsConf6(c)},
        {15, generateDvsRegisterSnsConf7(c, g)}};
    for (const auto& [index, value] : registers) writeRegister(events, dvsBlock, 0, index, value);
}

EventList tarnConfigurationToEvent(const TarnConfiguration& config) {
    // Sized once: the registers, and a write per stored weight, bias and neuron state.
    std::size_t total = 16 + 2 + 15;
    // A CNN layer has 9 + 6 + 14 = 29 registers besides its tensors. The total is only a
    // reservation: if it is too low, the vector grows and the result is the same.
    for (const auto& layer : config.cnn_layers)
        total += 9 + 6 + 14 + layer.weights.values.size() + layer.biases.values.size() +
                 layer.neurons_initial_value.values.size();
    EventList events;
    events.reserve(total);
    // One index selects the user, factory and debug settings of a layer, so the three arrays must
    // describe the same layers in the same order.
    for (unsigned long layer = 0; layer < config.cnn_layers.size(); ++layer)
        cnnLayerConfigToEvent(config.cnn_layers[layer], config.factory_config.cnn_layers[layer],
                              config.debug_config.cnn_layers_config[layer], layer, events);
    readoutConfigToEvent(config.readout, config.factory_config, config.debug_config.readout, events);
    inputInterfaceConfigToEvent(config.debug_config.input_interface, config.factory_config, events);
    dvsLayerConfigToEvent(config.dvs_layer, config.factory_config.dvs, config.debug_config.dvs, events);
    return events;
}

}  // namespace tarn2::event
