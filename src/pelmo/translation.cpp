/*
 * Translates a configuration into the ordered list of register and memory writes that loads it.
 * Every step appends to one shared event list, so the order of the calls in
 * pelmoConfigurationToEvent is the order of the writes. That function first checks the neuron
 * counts, then emits opening values for registers 1 and 4 to 7, the memory contents, and last the
 * final register values. The memory steps write matrices in storage order, except the reservoir
 * weights, which become a packed list of nonzero connections. Shapes and indices that do not fit
 * the stored data end in std::out_of_range.
 */
#include "pelmo/event.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace pelmo::event {

namespace {

using configuration::getInputExpansionNeuronCount;
using configuration::getInputNeuronCount;
using configuration::getOutputNeuronCount;
using configuration::getReservoirNeuronCount;
using configuration::WeightMatrix;

void writeRegister(std::vector<InputEvent>& events, std::uint8_t address, std::uint32_t data) {
    events.emplace_back(WriteRegisterValue{address, data});
}

// Callers add 64-bit indices to a region base; the event keeps the low 32 bits of the sum.
void writeMemory(std::vector<InputEvent>& events, std::uint64_t address, std::uint32_t data) {
    events.emplace_back(WriteMemoryValue{static_cast<std::uint32_t>(address), data});
}

// Narrower signed values are widened with their sign before the cast, so a weight of -3 becomes
// 0xFFFFFFFD.
std::uint32_t signExtended(std::int32_t value) { return static_cast<std::uint32_t>(value); }

// The product, or the largest 64-bit value where it would overflow. bankMask turns that value into
// a full mask, whereas a wrapped product could look like a small table.
std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b) {
    // The division detects the overflow before it happens; the test for zero keeps it from
    // dividing by 0.
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

// One bit per started block of 2000 entries, cut to the 16 bits of a register half.
std::uint32_t bankMask(std::uint64_t entries) {
    // Rounds up without adding 1999 first, which could wrap for a saturated count: 0 entries give
    // 0 banks, 2000 give 1 and 2001 give 2.
    const std::uint64_t banks = entries / 2000 + (entries % 2000 != 0);
    // Returning here also keeps the shift below in range, since shifting a 32-bit value by 32 or
    // more is undefined. With 4500 entries there are 3 banks and the mask is 7.
    if (banks >= 16) return 0xFFFF;
    return (1u << banks) - 1;
}

// Position of element [row][column] through the matrix offsets; false when the
// arithmetic overflows or the position lies outside the storage.
bool positionOf(const WeightMatrix& matrix, std::uint64_t row, std::uint64_t column, std::uint64_t& position) {
    // With offsets {10, 1}, element [2][3] is at 2 * 10 + 3 * 1 = 23. After a false result the
    // position must not be used: it may be unset or outside the storage.
    std::uint64_t rowStart = 0, columnStep = 0;
    return !__builtin_mul_overflow(row, matrix.offsets[0], &rowStart) &&
           !__builtin_mul_overflow(column, matrix.offsets[1], &columnStep) &&
           !__builtin_add_overflow(rowStart, columnStep, &position) && position < matrix.values.size();
}

// Element [row][column] of a matrix, inside its storage.
std::int8_t element(const WeightMatrix& matrix, std::uint64_t row, std::uint64_t column, const char* what) {
    std::uint64_t position = 0;
    if (!positionOf(matrix, row, column, position))
        throw std::out_of_range(std::string(what) + " element [" + std::to_string(row) + "][" + std::to_string(column) +
                                "] lies outside its " + std::to_string(matrix.values.size()) + " values.");
    return matrix.values[position];
}

// The weight matrix decides how many neurons are translated, and later loops index the neuron list
// up to that count without a check. Surplus configured neurons are accepted and ignored.
void requireReservoirNeurons(const configuration::ReservoirConfig& reservoir) {
    const auto n = getReservoirNeuronCount(reservoir);
    if (reservoir.neurons.size() < n)
        throw std::out_of_range("Reservoir weights have " + std::to_string(n) + " rows but only " +
                                std::to_string(reservoir.neurons.size()) + " reservoir neurons are configured.");
}

void requireOutputNeurons(const configuration::ReadoutConfig& readout) {
    const auto m = getOutputNeuronCount(readout);
    if (readout.neurons.size() < m)
        throw std::out_of_range("Output weights have " + std::to_string(m) + " columns but only " +
                                std::to_string(readout.neurons.size()) + " output neurons are configured.");
}

// Counts over the stored values, independent of dimensions and offsets. The result sizes the
// connection lists and the connection bank masks.
std::uint64_t nonZeroCount(const WeightMatrix& matrix) {
    return static_cast<std::uint64_t>(
        std::count_if(matrix.values.begin(), matrix.values.end(), [](std::int8_t w) { return w != 0; }));
}

}  // namespace

namespace detail {

// The address follows the position in storage, zeros included, so the matrix offsets play no part
// here.
void configureInputRamEvents(const Config& configuration, std::vector<InputEvent>& events) {
    const auto& input = configuration.input;
    for (std::size_t p = 0; p < input.weights.values.size(); ++p)
        writeMemory(events, memory::INPUT_WEIGHTS + p, signExtended(input.weights.values[p]));
    if (configuration.synapse2_enable)
        for (std::size_t p = 0; p < input.syn2_weights.values.size(); ++p)
            writeMemory(events, memory::INPUT_SYN2_WEIGHTS + p, signExtended(input.syn2_weights.values[p]));
}

// Packs the nonzero weights row by row and writes the number of them per row. The rows {0, 5}, {0,
// 0}, {-1, 2} give fan-outs 1, 0, 2, targets 1, 0, 1 and weights 5, -1, 2. A connection has no row
// number of its own: its row follows from the fan-outs before it, so the lists must keep the same
// order.
void configureReservoirRamEvents(const Config& configuration, std::vector<InputEvent>& events) {
    const auto& reservoir = configuration.reservoir;
    requireReservoirNeurons(reservoir);
    const auto n = getReservoirNeuronCount(reservoir);
    const auto columns = reservoir.weights.dimensions[1];
    // The walk visits rows x columns elements: the shape must name exactly the stored
    // values, so that the walk is bounded by the storage.
    if (util::tensor::elementCount(reservoir.weights.dimensions) != reservoir.weights.values.size())
        throw std::out_of_range("Reservoir weights hold " + std::to_string(reservoir.weights.values.size()) +
                                " values but their dimensions [" + std::to_string(n) + "][" + std::to_string(columns) +
                                "] need " + std::to_string(n * columns) + ".");
    const auto connections = nonZeroCount(reservoir.weights);
    // The loop finds a count, target and weight at different regions in turn. Separate lists keep
    // the addresses of each region consecutive, which SpiAccumulator needs to merge them, as it
    // never reorders.
    std::vector<InputEvent> counts, targets, weights, weights2;
    counts.reserve(n);
    targets.reserve(connections);
    weights.reserve(connections);
    if (configuration.synapse2_enable) weights2.reserve(connections);
    const auto& matrix = reservoir.weights;
    std::uint64_t k = 0;
    for (std::uint64_t r = 0; r < n; ++r) {
        // k runs on over the whole matrix, while the fan-out starts again with every row.
        std::uint32_t fanout = 0;
        // A row whose last element lies inside the storage is read without a check per
        // element: the positions of the row grow from its first to its last.
        std::uint64_t rowStart = 0, rowLast = 0;
        // The test for zero columns comes first because columns - 1 would wrap. Such a row still
        // gets a fan-out of 0.
        const bool inside =
            columns != 0 && positionOf(matrix, r, 0, rowStart) && positionOf(matrix, r, columns - 1, rowLast);
        for (std::uint64_t t = 0; t < columns; ++t) {
            // When the row test fails, its first or last element lies outside the storage, so this
            // slower path ends in an exception that names the first such element.
            const auto w =
                inside ? matrix.values[rowStart + t * matrix.offsets[1]] : element(matrix, r, t, "Reservoir weights");
            // The nonzero first weights alone decide which connections exist. A second weight is
            // written for each of them, even when it is 0, and is skipped wherever the first
            // weight is 0.
            if (w == 0) continue;
            writeMemory(targets, memory::CONNECTION_TARGET + k, static_cast<std::uint32_t>(t));
            writeMemory(weights, memory::CONNECTION_WEIGHT + k, signExtended(w));
            // The second matrix has its own offsets and its shape has not been compared with the
            // first, so every access is checked.
            if (configuration.synapse2_enable)
                writeMemory(weights2, memory::CONNECTION_SYN2_WEIGHT + k,
                            signExtended(element(reservoir.syn2_weights, r, t, "Reservoir weights 2")));
            ++k;
            ++fanout;
        }
        writeMemory(counts, memory::FANOUT_COUNT + r, fanout);
    }
    events.reserve(events.size() + counts.size() + targets.size() + weights.size() + weights2.size());
    // The second weights come last; their list is empty when the second synapse is disabled.
    for (auto* list : {&counts, &targets, &weights, &weights2}) events.insert(events.end(), list->begin(), list->end());
}

// Reservoir and output neurons share the regions: output neuron j follows the n reservoir neurons
// at offset n + j, so with n = 100 output neuron 2 is at 102. The second synapse decay is written
// for reservoir neurons only.
void configureNeuronRamEvents(const Config& configuration, std::vector<InputEvent>& events) {
    const auto& reservoir = configuration.reservoir;
    const auto& readout = configuration.readout;
    requireReservoirNeurons(reservoir);
    requireOutputNeurons(readout);
    const auto n = getReservoirNeuronCount(reservoir);
    const auto m = getOutputNeuronCount(readout);

    for (std::uint64_t r = 0; r < n; ++r)
        writeMemory(events, memory::SYNAPSE_DECAY + r, reservoir.neurons[r].i_syn_decay);
    for (std::uint64_t j = 0; j < m; ++j)
        writeMemory(events, memory::SYNAPSE_DECAY + n + j, readout.neurons[j].i_syn_decay);
    if (configuration.synapse2_enable)
        for (std::uint64_t r = 0; r < n; ++r)
            writeMemory(events, memory::SYNAPSE2_DECAY + r, reservoir.neurons[r].i_syn2_decay);
    for (std::uint64_t r = 0; r < n; ++r)
        writeMemory(events, memory::MEMBRANE_DECAY + r, reservoir.neurons[r].v_mem_decay);
    for (std::uint64_t j = 0; j < m; ++j)
        writeMemory(events, memory::MEMBRANE_DECAY + n + j, readout.neurons[j].v_mem_decay);
    for (std::uint64_t r = 0; r < n; ++r)
        writeMemory(events, memory::THRESHOLD + r, signExtended(reservoir.neurons[r].threshold));
    for (std::uint64_t j = 0; j < m; ++j)
        writeMemory(events, memory::THRESHOLD + n + j, signExtended(readout.neurons[j].threshold));
}

// Writes nothing when aliasing is off. Otherwise both tables get an entry for every reservoir
// neuron, and the flags are complete before the first write because a later neuron can still mark
// an earlier one.
void configureAliasRamEvents(const Config& configuration, std::vector<InputEvent>& events) {
    const auto& reservoir = configuration.reservoir;
    if (!reservoir.aliasing) return;
    requireReservoirNeurons(reservoir);
    const auto n = getReservoirNeuronCount(reservoir);
    std::vector<std::uint32_t> flags(n, 0);
    for (std::uint64_t r = 0; r < n; ++r) {
        const auto& target = reservoir.neurons[r].alias_target;
        if (!target) continue;
        // Checked before the target indexes the flags. As no write has been appended yet, a bad
        // target leaves the event list unchanged.
        if (*target >= n)
            throw std::out_of_range("Reservoir neuron " + std::to_string(r) + " alias target " +
                                    std::to_string(*target) + " lies outside the reservoir of " + std::to_string(n) +
                                    " neurons.");
        // Bit 1 marks a neuron that has a target, bit 0 one that is a target. If 3 points to 5 and
        // 5 to 7, the flags of 3, 5 and 7 are 2, 3 and 1.
        flags[r] |= 2;
        flags[*target] |= 1;
    }
    for (std::uint64_t r = 0; r < n; ++r) writeMemory(events, memory::ALIAS_FLAGS + r, flags[r]);
    // A missing target is written as 0, the same word as a target of neuron 0; bit 1 of the flags
    // tells the two apart.
    for (std::uint64_t r = 0; r < n; ++r)
        writeMemory(events, memory::ALIAS_TARGET + r, reservoir.neurons[r].alias_target.value_or(0));
}

void configureReadoutRamEvents(const Config& configuration, std::vector<InputEvent>& events) {
    const auto& values = configuration.readout.weights.values;
    for (std::size_t p = 0; p < values.size(); ++p)
        writeMemory(events, memory::READOUT_WEIGHTS + p, signExtended(values[p]));
}

void configureControlRegisters(const Config& c, std::vector<InputEvent>& events) {
    // Shifts bind tighter than the or, so the three bit shifts land in bits 4-6, 8-10 and 12-14,
    // cut to three bits each. Second synapse on, with shifts of 1, 2 and 3, gives 0x3212.
    const std::uint32_t control = (c.manual_mode ? 1u : 0u) | (c.synapse2_enable ? 2u : 0u) |
                                  (c.reservoir.aliasing ? 4u : 0u) | (c.input.weight_bit_shift & 7u) << 4 |
                                  (c.reservoir.weight_bit_shift & 7u) << 8 | (c.readout.weight_bit_shift & 7u) << 12;
    // Counts minus one, each cut to its field (a count of 0 wraps to all ones).
    const auto field = [](std::uint64_t count, std::uint32_t mask, unsigned shift) {
        return static_cast<std::uint32_t>((count - 1) & mask) << shift;
    };
    // For 16 inputs, an expansion of 256, 512 reservoir neurons and 2 outputs the fields are 15,
    // 255, 511 and 1, which makes 0x11FF0FFF.
    const std::uint32_t sizes =
        field(getInputNeuronCount(c.input), 0xF, 0) | field(getInputExpansionNeuronCount(c.input), 0x3FF, 4) |
        field(getReservoirNeuronCount(c.reservoir), 0x3FF, 16) | field(getOutputNeuronCount(c.readout), 0x7, 28);
    // Replaces the opening value of register 1; its bit 16 is never set here.
    writeRegister(events, 1, control);
    writeRegister(events, 2, sizes);
    writeRegister(events, 3, c.time_resolution_wrap);
}

// Replaces the all-ones opening values of registers 4 to 7 by masks that fit the table sizes, so
// it has to follow the memory writes.
void configurePowerRegisters(const Config& c, std::vector<InputEvent>& events) {
    const auto inputEntries = saturatingProduct(getInputNeuronCount(c.input), getInputExpansionNeuronCount(c.input));
    const auto readoutEntries =
        saturatingProduct(getReservoirNeuronCount(c.reservoir), getOutputNeuronCount(c.readout));
    const auto connections = nonZeroCount(c.reservoir.weights);

    std::uint32_t power = 0x7F;
    // The second synapse adds bits 16 and 17, aliasing adds bits 20 and 21.
    if (c.synapse2_enable) power |= 0x30000;
    if (c.reservoir.aliasing) power |= 0x300000;
    writeRegister(events, 4, power);
    // With 16 x 256 = 4096 input entries (3 banks) and 512 x 2 = 1024 readout entries (1 bank)
    // this writes 0x00010007.
    writeRegister(events, 5, bankMask(inputEntries) | bankMask(readoutEntries) << 16);
    writeRegister(events, 6, bankMask(connections) | bankMask(connections) << 16);
    writeRegister(events, 7, c.synapse2_enable ? bankMask(inputEntries) | bankMask(connections) << 16 : 0);
}

// Outputs from 16 on are left out, since their bit would collide with the done interrupt or lie
// above it. Done plus outputs 0 and 2 gives 0x10005.
void configureInterruptRegister(const Config& c, std::vector<InputEvent>& events) {
    requireOutputNeurons(c.readout);
    // Bits 0-15 belong to output neurons; bit 16 is the done interrupt.
    const auto m = std::min<std::uint64_t>(getOutputNeuronCount(c.readout), 16);
    std::uint32_t value = c.done_interrupt_enable ? 1u << 16 : 0u;
    for (std::uint64_t j = 0; j < m; ++j)
        if (c.readout.neurons[j].interrupt_enable) value |= 1u << j;
    writeRegister(events, 8, value);
}

void configureDebugRegisters(const Config& c, std::vector<InputEvent>& events) {
    const auto& d = c.debug;
    const std::uint32_t control = (d.clock_enable ? 1u : 0u) | (d.ram_power_enable ? 2u : 0u) |
                                  (d.input_write_select & 1u) << 16 | (d.input_read_select & 1u) << 17 |
                                  (d.input_select_enable ? 1u << 31 : 0u);
    // Packs two 12-bit values into the register halves, dropping higher bits: 0x123 and 0x456
    // become 0x04560123.
    const auto pair = [](std::uint16_t low, std::uint16_t high) {
        return static_cast<std::uint32_t>(low & 0xFFFu) | static_cast<std::uint32_t>(high & 0xFFFu) << 16;
    };
    writeRegister(events, 24, control);
    writeRegister(events, 22, pair(d.monitors[0], d.monitors[1]));
    writeRegister(events, 23, pair(d.monitors[2], d.monitors[3]));
}

}  // namespace detail

// Builds the complete list or throws. Later steps can still refuse a weight shape or an alias
// target, but the list is local, so the caller never receives part of it.
std::vector<InputEvent> pelmoConfigurationToEvent(const configuration::PelmoConfiguration& configuration) {
    // Checked first, so that no partial list is built for a configuration that cannot
    // be translated.
    requireReservoirNeurons(configuration.reservoir);
    requireOutputNeurons(configuration.readout);

    const auto& c = configuration;
    const auto n = getReservoirNeuronCount(c.reservoir);
    const auto m = getOutputNeuronCount(c.readout);
    const auto connections = nonZeroCount(c.reservoir.weights);
    const bool synapse2 = c.synapse2_enable;
    std::vector<InputEvent> events;
    // Mirrors what the steps append: n fan-outs, two or three words per connection, three words
    // per neuron, the optional tables, and 16 register writes (5 here, 3 control, 4 power, 1
    // interrupt, 3 debug). It affects allocation, not the result.
    events.reserve(c.input.weights.values.size() + (synapse2 ? c.input.syn2_weights.values.size() : 0) + n +
                   connections * (synapse2 ? 3 : 2) + (n + m) * 3 + (synapse2 ? n : 0) +
                   (c.reservoir.aliasing ? 2 * n : 0) + c.readout.weights.values.size() + 16);
    writeRegister(events, 1, 0x00010000);
    // These all-ones values stand while the memories are written, until configurePowerRegisters
    // narrows them.
    for (std::uint8_t address = 4; address <= 7; ++address) writeRegister(events, address, 0xFFFFFFFF);
    detail::configureInputRamEvents(configuration, events);
    detail::configureReservoirRamEvents(configuration, events);
    detail::configureNeuronRamEvents(configuration, events);
    detail::configureAliasRamEvents(configuration, events);
    detail::configureReadoutRamEvents(configuration, events);
    detail::configureControlRegisters(configuration, events);
    detail::configurePowerRegisters(configuration, events);
    detail::configureInterruptRegister(configuration, events);
    detail::configureDebugRegisters(configuration, events);
    return events;
}

}  // namespace pelmo::event
