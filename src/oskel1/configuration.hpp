// The state of an oskel1 board as plain values: 4 chips of 4 cores, each core 256
// neurons (64 synapse entries, the chip's CAM, and 4 destination entries, its SRAM) and a
// group of 25 named biases. The records never check their contents; whoever sends them
// to the board does (checkCore and the others below).
#pragma once

#include "oskel1/param_names.hpp"
#include "trelk/reflect/enum.hpp"
#include "trelk/reflect/reflection.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace oskel1 {

inline constexpr std::size_t numChips = 4;
inline constexpr std::size_t numCores = 4;
inline constexpr std::size_t numNeurons = 256;
inline constexpr std::size_t numSynapses = 64;
inline constexpr std::size_t numDestinations = 4;

enum class Oskel1SynType : std::int32_t { GABA_B = 0, GABA_A = 1, NMDA = 2, AMPA = 3 };

struct Oskel1Synapse {
    Oskel1SynType synType = Oskel1SynType::NMDA;
    std::uint16_t listenNeuronId = 0;
    std::uint8_t listenCoreId = 0;
};
TRELK_REFLECT_HERE(Oskel1Synapse) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(synType, listenNeuronId, listenCoreId);
};

struct Oskel1Destination {
    std::uint8_t targetChipId = 0;
    bool inUse = false;
    std::uint8_t virtualCoreId = 0;
    std::uint8_t coreMask = 0;  // cores of the target chip that receive the spikes
    std::uint8_t sx = 0;        // route direction flags, non-zero = set
    std::uint8_t sy = 0;
    std::uint8_t dx = 0;  // route hop counts
    std::uint8_t dy = 0;
};
TRELK_REFLECT_HERE(Oskel1Destination) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(targetChipId, inUse, virtualCoreId, coreMask, sx, sy, dx, dy);
};

struct Oskel1Neuron {
    std::uint8_t chipId = 0;
    std::uint8_t coreId = 0;
    std::uint16_t neuronId = 0;
    std::array<Oskel1Synapse, numSynapses> synapses{};
    std::array<Oskel1Destination, numDestinations> destinations{};

    Oskel1Neuron() : Oskel1Neuron(0, 0, 0) {}
    // Every synapse NMDA listening to neuron 0 of core 0; destination 0 in use, routed to
    // chip 16 with the chip's default direction, the others empty.
    Oskel1Neuron(std::uint8_t chipId, std::uint8_t coreId, std::uint16_t neuronId);
};
TRELK_REFLECT_HERE(Oskel1Neuron) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(chipId, coreId, neuronId, synapses, destinations);
};

struct Oskel1Parameter {
    std::string paramName = "PULSE_PWLK_P";
    std::uint8_t coarseValue = 0;  // 0-7
    std::uint8_t fineValue = 0;
    std::string type = "P";  // written as an N-type bias exactly when "N"

    Oskel1Parameter() = default;
    // Names outside the 25 bias names throw std::runtime_error "Invalid parameter name！".
    // The type is the name's last letter.
    Oskel1Parameter(std::string paramName, std::uint8_t coarseValue, std::uint8_t fineValue);
    Oskel1Parameter(std::string paramName, std::uint8_t coarseValue, std::uint8_t fineValue, std::string type);
};
TRELK_REFLECT_HERE(Oskel1Parameter) {
    using constructors = trelk::Constructors<trelk::Args<>, trelk::Args<std::string, std::uint8_t, std::uint8_t>>;
    TRELK_MEMBERS(paramName, coarseValue, fineValue, type);
};

struct Oskel1ParameterGroup {
    std::map<std::string, Oskel1Parameter> paramMap;
    std::uint8_t coreId = 0;
    std::uint8_t chipId = 0;

    Oskel1ParameterGroup() : Oskel1ParameterGroup(0, 0) {}
    // The 25 biases with their defaults.
    Oskel1ParameterGroup(std::uint8_t chipId, std::uint8_t coreId);

    // A copy of the named entry; std::invalid_argument for a name the group lacks.
    Oskel1Parameter getParameterByName(std::string name) const;
    std::uint8_t getCoreId() const { return coreId; }
    std::uint8_t getChipId() const { return chipId; }
    // The bias current of the named entry in units of 10 fA; std::invalid_argument for
    // a name the group lacks, std::out_of_range for a coarse value above 7.
    float getLinearParameter(std::string name) const;
};
TRELK_REFLECT_HERE(Oskel1ParameterGroup) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(paramMap, coreId, chipId);
    TRELK_METHODS(getParameterByName, getCoreId, getChipId, getLinearParameter);
};

struct Oskel1Core {
    std::uint8_t chipId = 0;
    std::uint8_t coreId = 0;
    std::array<Oskel1Neuron, numNeurons> neurons;
    Oskel1ParameterGroup parameterGroup;

    Oskel1Core() : Oskel1Core(0, 0) {}
    Oskel1Core(std::uint8_t chipId, std::uint8_t coreId);
};
TRELK_REFLECT_HERE(Oskel1Core) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(chipId, coreId, neurons, parameterGroup);
};

struct Oskel1Chip {
    std::array<Oskel1Core, numCores> cores;
    std::uint8_t chipId = 0;

    Oskel1Chip() : Oskel1Chip(0) {}
    explicit Oskel1Chip(std::uint8_t chipId);
};
TRELK_REFLECT_HERE(Oskel1Chip) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(cores, chipId);
};

struct Oskel1Configuration {
    std::vector<Oskel1Chip> chips;

    // Chips 0 to 3 with their defaults.
    Oskel1Configuration();
};
TRELK_REFLECT_HERE(Oskel1Configuration) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(chips);
};

// Twice the bias id of a name (0 for "PULSE_PWLK_P" ... 48 for "R2R_P");
// std::invalid_argument for any other name.
int paramNameToId(std::string name);

// The chip id itself for 0 to 3; std::invalid_argument "Bad chipId argument (<id>) to
// getCmdChipId" for any other.
std::uint8_t getCmdChipId(std::uint8_t chipId);

// What the board can hold, checked by whoever sends a record to it before anything is
// sent or recorded (std::invalid_argument naming the entry and the value): a bias's coarse
// value 0-7 (its fine value fills its 8 bits); a synapse's type one of the four, its
// listened core 0-3 and neuron 0-255; a destination's virtual core, dx and dy 0-3 and its
// core mask 0-15 (sx and sy are flags, non-zero set); a neuron's coreId and neuronId those
// of its position (chip, core, position), since its entries are addressed by them.
void checkBias(const std::string& name, const Oskel1Parameter& parameter);
void checkNeuron(const Oskel1Neuron& neuron, std::size_t chip, std::size_t core, std::size_t position);
// Every neuron of a core at (chip, core), and every bias of its group, whose names must be
// among the 25.
void checkCore(const Oskel1Core& core, std::size_t chip, std::size_t position);

// Chip-local neuron address: core * 256 + neuron, modulo 65536.
inline std::uint16_t neuronAddress(const Oskel1Neuron& neuron) {
    return static_cast<std::uint16_t>(neuron.coreId * 256u + neuron.neuronId);
}

inline bool sameSynapse(const Oskel1Synapse& a, const Oskel1Synapse& b) {
    return a.synType == b.synType && a.listenNeuronId == b.listenNeuronId && a.listenCoreId == b.listenCoreId;
}

inline bool sameDestination(const Oskel1Destination& a, const Oskel1Destination& b) {
    return a.targetChipId == b.targetChipId && a.inUse == b.inUse && a.virtualCoreId == b.virtualCoreId &&
           a.coreMask == b.coreMask && a.sx == b.sx && a.sy == b.sy && a.dx == b.dx && a.dy == b.dy;
}

}  // namespace oskel1

TRELK_ENUM(oskel1::Oskel1SynType, GABA_B, GABA_A, NMDA, AMPA);
