/*
 * Checks a configuration against the chip's limits and compares configurations for equality. The
 * top-level validate() takes the reservoir size from its weight matrix and hands it to the checks
 * of the input, reservoir and readout layers, whose matrices must agree with it. A failed check
 * writes a line to the stream and clears the verdict but does not stop the later checks, so one
 * run gathers the problems of the whole configuration. Later steps therefore have to cope with
 * matrices already reported as wrong. validateConfiguration() wraps this and returns the verdict
 * with the collected text.
 */
#include "pelmo/configuration.hpp"

#include "util/report.hpp"
#include "util/tensor_report.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <ostream>
#include <sstream>

namespace pelmo::configuration {

namespace {

// Compares the declared dimensions only; whether the stored values fill them is left to
// reportStorage().
bool sameShape(const WeightMatrix& matrix, std::size_t rows, std::size_t columns) {
    return matrix.dimensions[0] == rows && matrix.dimensions[1] == columns;
}

// Offsets take no part in equality; shape and stored values decide.
bool sameMatrix(const WeightMatrix& a, const WeightMatrix& b) {
    return a.dimensions == b.dimensions && a.values == b.values;
}

// The line written when a matrix has the wrong shape.
void reportShape(std::ostream& out, const char* what, std::size_t rows, std::size_t columns) {
    out << what << " dimensions must be: [" << rows << "][" << columns << "]\n";
}

// Matrices built in C++ may hold other than rows x columns values; later stages walk
// them by shape, so such storage is reported like a wrong shape.
bool reportStorage(std::ostream& out, const char* what, const WeightMatrix& matrix) {
    // Dividing first avoids trusting a wrapped product. With 2^32 rows and columns the product
    // wraps to 0 and would seem to fit an empty matrix, but 2^32 <= 0 / 2^32 is false, so it is
    // reported. Zero columns are handled apart, as they cannot be divided by.
    const auto rows = matrix.dimensions[0];
    const auto columns = matrix.dimensions[1];
    const bool fits = columns == 0 ? matrix.values.empty()
                                   : rows <= matrix.values.size() / columns && rows * columns == matrix.values.size();
    if (fits) return true;
    out << what << " hold " << matrix.values.size() << " values but their dimensions [" << rows << "][" << columns
        << "] need ";
    // The same guard for the message: a product beyond 64 bits is printed as "more than" the
    // largest value instead of a wrapped number.
    if (columns != 0 && rows > UINT64_MAX / columns)
        out << "more than " << UINT64_MAX;
    else
        out << rows * columns;
    out << "\n";
    return false;
}

// The reservoir matrices are read through their offsets; offsets other than the
// row-major strides are reported.
bool reportOffsets(std::ostream& out, const char* what, const WeightMatrix& matrix) {
    return util::tensor::reportIfNotRowMajor(matrix, what, out);
}

}  // namespace

// Layer sizes are not stored but read from the weight shapes: input weights of [16][100] mean 16
// input and 100 expansion neurons. The readout's size is its column count, since its rows belong
// to the reservoir.
std::size_t getInputNeuronCount(const InputConfig& input) { return input.weights.dimensions[0]; }
std::size_t getInputExpansionNeuronCount(const InputConfig& input) { return input.weights.dimensions[1]; }
std::size_t getReservoirNeuronCount(const ReservoirConfig& reservoir) { return reservoir.weights.dimensions[0]; }
std::size_t getOutputNeuronCount(const ReadoutConfig& readout) { return readout.weights.dimensions[1]; }

bool validate(const PelmoConfiguration& configuration, std::ostream& out) {
    // The reservoir's row count is the reference for the other layers. If it is wrong, the input
    // and readout checks may report follow-up errors too.
    const auto n = getReservoirNeuronCount(configuration.reservoir);
    // Each result gets its own variable because chaining the calls with && would skip the
    // remaining layers after the first failure.
    const bool input = validate(configuration.input, n, configuration.synapse2_enable, out);
    const bool reservoir = validate(configuration.reservoir, configuration.synapse2_enable, out);
    const bool readout = validate(configuration.readout, n, out);
    const bool debug = validate(configuration.debug, out);
    return input && reservoir && readout && debug;
}

// n is the number of reservoir neurons, which caps the expansion neurons. The matrix shape needs
// no check of its own, because k and e are taken from it; only the second matrix has to match
// them.
bool validate(const InputConfig& input, std::size_t n, bool synapse2Enable, std::ostream& out) {
    bool ok = util::reportIfNotInRange<std::uint8_t>(input.weight_bit_shift, 0, 7, "Input weight bit shift", out);
    const auto k = getInputNeuronCount(input);
    const auto e = getInputExpansionNeuronCount(input);
    // The results are joined with &=, which evaluates its right side even when ok is already
    // false, so the remaining lines are still written.
    ok &= util::reportIfNotInRange<std::size_t>(k, 1, 16, "Active input neurons", out);
    ok &= util::reportIfNotInRange<std::size_t>(e, 1, n, "Active input expansion neurons", out);
    ok &= reportStorage(out, "Input layer weights", input.weights);
    // The second synapse's weights are looked at only while it is enabled; a leftover matrix of
    // another shape is accepted otherwise.
    if (synapse2Enable && !sameShape(input.syn2_weights, k, e)) {
        reportShape(out, "Input layer weights 2", k, e);
        ok = false;
    }
    if (synapse2Enable) ok &= reportStorage(out, "Input layer weights 2", input.syn2_weights);
    return ok;
}

bool validate(const ReservoirConfig& reservoir, bool synapse2Enable, std::ostream& out) {
    const auto n = getReservoirNeuronCount(reservoir);
    bool ok = util::reportIfNotInRange(reservoir.weight_bit_shift, MIN_WEIGHT_BIT_SHIFT, MAX_WEIGHT_BIT_SHIFT,
                                       "Reservoir weight bit shift", out);
    // The neuron list is compared only with a size that is itself valid. Otherwise the range error
    // below is reported alone, without a demand for an impossible number of neurons.
    if (n >= 1 && n <= 1000) {
        if (reservoir.neurons.size() != n) {
            out << "Reservoir neurons configured"
                << " must be " << n << ". Actual: " << reservoir.neurons.size() << "\n";
            ok = false;
        }
    } else {
        ok &= util::reportIfNotInRange<std::size_t>(n, 1, 1000, "Active reservoir neurons", out);
    }
    // n is the matrix's own row count, so this fails exactly when the column count differs from
    // it.
    if (!sameShape(reservoir.weights, n, n)) {
        reportShape(out, "Reservoir weights", n, n);
        ok = false;
    }
    ok &= reportStorage(out, "Reservoir weights", reservoir.weights);
    ok &= reportOffsets(out, "Reservoir weights", reservoir.weights);
    if (synapse2Enable && !sameShape(reservoir.syn2_weights, n, n)) {
        reportShape(out, "Reservoir weights 2", n, n);
        ok = false;
    }
    if (synapse2Enable) {
        ok &= reportStorage(out, "Reservoir weights 2", reservoir.syn2_weights);
        ok &= reportOffsets(out, "Reservoir weights 2", reservoir.syn2_weights);
    }

    // Fan-out of the first 1000 rows over the first 1000 columns. Only elements that
    // lie inside the matrix and its storage are counted: a matrix of the wrong shape
    // has been reported above and must not make the check fail another way.
    const auto& w = reservoir.weights;
    // The cap bounds the work when a faulty matrix claims a huge size.
    const std::size_t rows = std::min<std::size_t>(n, 1000);
    // Including the matrix's own column count keeps a row from running into the next one when the
    // matrix is not square: with n = 10 and 4 columns, only 4 elements of each row are visited.
    const std::size_t columns = std::min<std::uint64_t>({n, 1000, w.dimensions[1]});
    std::int64_t connections = 0;
    for (std::size_t i = 0; i < rows; ++i) {
        std::int32_t fanout = 0;
        for (std::size_t j = 0; j < columns; ++j) {
            // With the row-major offsets of a 3 x 3 matrix, 3 and 1, element (1, 2) lies at 1 * 3
            // + 2 * 1 = 5. The position is tested against the storage before it is used, since
            // offsets and storage may have been reported as wrong above.
            const std::uint64_t position = i * w.offsets[0] + j * w.offsets[1];
            if (position >= w.values.size()) break;
            // A weight of zero is no connection, so a row 0, 4, 0, -2 has a fanout of 2.
            if (w.values[position] != 0) ++fanout;
        }
        ok &= util::reportIfNotInRange(fanout, MIN_FANOUT, MAX_FANOUT, util::label("Reservoir neuron ", i, " fanout"),
                                       out);
        // Rows with a bad fanout are added as well, so the total covers all the elements counted.
        connections += fanout;
    }
    ok &= util::reportIfNotInRange<std::int64_t>(connections, MIN_RESERVOIR_CONNECTIONS, MAX_RESERVOIR_CONNECTIONS,
                                                 "Reservoir connections count", out);

    // Walks the neurons present, not n, so a list of the wrong length is still checked entry by
    // entry without reading past its end.
    for (std::size_t i = 0; i < reservoir.neurons.size(); ++i) {
        const auto& neuron = reservoir.neurons[i];
        ok &= util::reportIfNotInRange(neuron.v_mem_decay, MIN_DECAY, MAX_DECAY,
                                       util::label("Reservoir neuron ", i, " membrane potential decay"), out);
        ok &= util::reportIfNotInRange(neuron.i_syn_decay, MIN_DECAY, MAX_DECAY,
                                       util::label("Reservoir neuron ", i, " synapse current decay"), out);
        // Follows synapse2_enable like the second weight matrix: an unused decay may hold any
        // value.
        if (synapse2Enable)
            ok &= util::reportIfNotInRange(neuron.i_syn2_decay, MIN_DECAY, MAX_DECAY,
                                           util::label("Reservoir neuron ", i, " synapse current 2 decay"), out);
    }

    // Alias targets are ignored while aliasing is off. When it is on, a target must be another
    // existing neuron, and no two neurons may share one.
    if (reservoir.aliasing) {
        // Counted per target named, so the check needs no storage per reservoir neuron.
        std::map<std::size_t, std::size_t> targeted;
        for (std::size_t i = 0; i < reservoir.neurons.size(); ++i) {
            const auto& target = reservoir.neurons[i].alias_target;
            // A neuron without a target is allowed.
            if (!target) continue;
            const std::size_t t = *target;
            const auto name = util::label("Reservoir neuron ", i, " alias target");
            // Tested before the range, so a neuron naming itself gets this message alone and is
            // not counted as a target.
            if (t == i) {
                out << name << " must not be itself.\n";
                ok = false;
            } else if (t < n) {
                // Only valid targets are counted, which leaves at most one map entry for each
                // neuron in the list, however large n is.
                ++targeted[t];
            } else {
                // The signed cast makes the upper bound read -1 for an empty reservoir, where
                // unsigned arithmetic would wrap to a huge number.
                out << name << " must be in [0," << static_cast<long long>(n) - 1 << "]. Actual: " << t << "\n";
                ok = false;
            }
        }
        // Runs after the loop because a count is final only then. If neurons 3 and 5 both name 7,
        // its count is 2 and one line is written for 7. The map yields the targets in ascending
        // order.
        for (const auto& [j, count] : targeted) {
            if (count > 1) {
                out << "Reservoir neuron " << j << " must be a unique alias target.\n";
                ok = false;
            }
        }
    }
    return ok;
}

// n comes from the reservoir and fixes the rows of the weights, while the column count m is the
// readout's own size. As in the reservoir, the neuron list is compared with m only when m lies in
// 1 to 8.
bool validate(const ReadoutConfig& readout, std::size_t n, std::ostream& out) {
    const auto m = getOutputNeuronCount(readout);
    bool ok = util::reportIfNotInRange(readout.weight_bit_shift, MIN_WEIGHT_BIT_SHIFT, MAX_WEIGHT_BIT_SHIFT,
                                       "Output weight bit shift", out);
    if (m >= 1 && m <= 8) {
        if (readout.neurons.size() != m) {
            out << "Output neurons configured"
                << " must be " << m << ". Actual: " << readout.neurons.size() << "\n";
            ok = false;
        }
    } else {
        ok &= util::reportIfNotInRange<std::size_t>(m, 1, 8, "Active output neurons", out);
    }
    // The columns match by definition, so what can fail here is the row count: a reservoir of 200
    // neurons with 3 outputs needs [200][3].
    if (!sameShape(readout.weights, n, m)) {
        reportShape(out, "Output weights", n, m);
        ok = false;
    }
    ok &= reportStorage(out, "Output weights", readout.weights);
    for (std::size_t i = 0; i < readout.neurons.size(); ++i) {
        const auto& neuron = readout.neurons[i];
        ok &= util::reportIfNotInRange(neuron.v_mem_decay, MIN_DECAY, MAX_DECAY,
                                       util::label("Output neuron ", i, " membrane potential decay"), out);
        ok &= util::reportIfNotInRange(neuron.i_syn_decay, MIN_DECAY, MAX_DECAY,
                                       util::label("Output neuron ", i, " synapse current decay"), out);
    }
    return ok;
}

bool validate(const DebugConfig& debug, std::ostream& out) {
    bool ok = true;
    for (std::size_t i = 0; i < debug.monitors.size(); ++i)
        ok &= util::reportIfNotInRange<std::uint16_t>(debug.monitors[i], 0, 4095, util::label("Monitor ", i), out);
    // The two selects matter only while the selection is enabled; otherwise their values are not
    // checked.
    if (debug.input_select_enable) {
        ok &= util::reportIfNotInArray(debug.input_write_select, INPUT_SELECT_VALUES, "Input write select", out);
        ok &= util::reportIfNotInArray(debug.input_read_select, INPUT_SELECT_VALUES, "Input read select", out);
    }
    return ok;
}

// Compares the second weights as well, whether or not the second synapse is enabled, as that flag
// belongs to the enclosing configuration.
bool operator==(const InputConfig& a, const InputConfig& b) {
    return a.weight_bit_shift == b.weight_bit_shift && sameMatrix(a.weights, b.weights) &&
           sameMatrix(a.syn2_weights, b.syn2_weights);
}

// Two neurons without an alias target agree in that field, while one with a target differs from
// one without.
bool operator==(const ReservoirNeuron& a, const ReservoirNeuron& b) {
    return a.threshold == b.threshold && a.v_mem_decay == b.v_mem_decay && a.i_syn_decay == b.i_syn_decay &&
           a.i_syn2_decay == b.i_syn2_decay && a.alias_target == b.alias_target;
}

// The neuron lists must agree in length and order, entry by entry through the operator above.
bool operator==(const ReservoirConfig& a, const ReservoirConfig& b) {
    return a.weight_bit_shift == b.weight_bit_shift && sameMatrix(a.weights, b.weights) &&
           sameMatrix(a.syn2_weights, b.syn2_weights) && a.neurons == b.neurons && a.aliasing == b.aliasing;
}

bool operator==(const OutputNeuron& a, const OutputNeuron& b) {
    return a.threshold == b.threshold && a.v_mem_decay == b.v_mem_decay && a.i_syn_decay == b.i_syn_decay &&
           a.interrupt_enable == b.interrupt_enable;
}

bool operator==(const ReadoutConfig& a, const ReadoutConfig& b) {
    return a.weight_bit_shift == b.weight_bit_shift && sameMatrix(a.weights, b.weights) && a.neurons == b.neurons;
}

// Selects are compared even when input_select_enable is off, so two configurations that both pass
// validate() can still differ here.
bool operator==(const DebugConfig& a, const DebugConfig& b) {
    return a.clock_enable == b.clock_enable && a.ram_power_enable == b.ram_power_enable && a.monitors == b.monitors &&
           a.input_write_select == b.input_write_select && a.input_read_select == b.input_read_select &&
           a.input_select_enable == b.input_select_enable;
}

// Compares the plain flags before the layers, so a differing flag ends the comparison without
// walking the weight matrices.
bool operator==(const PelmoConfiguration& a, const PelmoConfiguration& b) {
    return a.manual_mode == b.manual_mode && a.synapse2_enable == b.synapse2_enable &&
           a.time_resolution_wrap == b.time_resolution_wrap && a.done_interrupt_enable == b.done_interrupt_enable &&
           a.input == b.input && a.reservoir == b.reservoir && a.readout == b.readout && a.debug == b.debug;
}

}  // namespace pelmo::configuration

namespace pelmo {

// The stream is read only after the check has filled it. A bad configuration shows up as false
// with its report, not as an exception raised here.
std::tuple<bool, std::string> validateConfiguration(const configuration::PelmoConfiguration& configuration) {
    std::ostringstream out;
    const bool verdict = configuration::validate(configuration, out);
    return {verdict, out.str()};
}

}  // namespace pelmo
