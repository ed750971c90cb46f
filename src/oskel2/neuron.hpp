// Routing and synapse configuration of one oskel2 neuron.
#pragma once

#include "oskel2/enums.hpp"
#include "oskel2/report.hpp"
#include "trelk/reflect/reflection.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

namespace oskel2 {

inline constexpr std::uint32_t TagWidthBits = 11;  // tags of neurons and DVS pixels
inline constexpr std::int32_t MaxHop = 7;
inline constexpr std::size_t NumCores = 4;
inline constexpr std::size_t NeuronsPerCore = 256;

// Where an event goes: target cores, sign-magnitude hops across the chip grid, tag.
struct Oskel2Destination {
    std::array<bool, 4> core{};
    std::int32_t xHop = 0;
    std::int32_t yHop = 0;
    std::uint32_t tag = 0;

    // Cores in bits 0-3, |xHop| in 4-6 and its sign in 7, |yHop| in 8-10 and its sign
    // in 11, tag from bit 12. Values outside the validated ranges spill into the
    // neighbouring fields.
    std::uint64_t toBits() const {
        std::uint64_t bits = 0;
        for (unsigned i = 0; i < 4; ++i)
            if (core[i]) bits |= 1ull << i;
        bits |= magnitude(xHop) << 4;
        if (xHop < 0) bits |= 1ull << 7;
        bits |= magnitude(yHop) << 8;
        if (yHop < 0) bits |= 1ull << 11;
        bits |= static_cast<std::uint64_t>(tag) << 12;
        return bits;
    }

    // True when the hops are within [-7, 7] and the tag fits tagWidth bits.
    bool fits(std::uint32_t tagWidth) const {
        const bool tagFits = tagWidth >= 32 || tag < (1u << tagWidth);
        return xHop >= -MaxHop && xHop <= MaxHop && yHop >= -MaxHop && yHop <= MaxHop && tagFits;
    }

    bool operator==(const Oskel2Destination& other) const {
        return core == other.core && xHop == other.xHop && yHop == other.yHop && tag == other.tag;
    }
    bool operator!=(const Oskel2Destination& other) const { return !(*this == other); }

    // "{3-1-(+1,-2)300}": cores 3 down to 0, signed hops, tag. Leaves showpos cleared.
    std::ostream& toStream(std::ostream& out) const;
    std::string toString() const;

    bool validate(util::ValidationContext context, std::ostream& out, std::uint32_t tagWidth) const;

private:
    static std::uint64_t magnitude(std::int32_t hop) {
        return hop < 0 ? 0ull - static_cast<std::uint64_t>(static_cast<std::int64_t>(hop))
                       : static_cast<std::uint64_t>(hop);
    }
};
TRELK_REFLECT_HERE(Oskel2Destination) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(core, xHop, yHop, tag);
    static constexpr auto methods() { return trelk::entries(trelk::method("__str__", &T::toString)); }
};

// Reports "<context>: Tag must be in [0,2^width-1]. Actual: <tag>".
bool validateTag(std::uint32_t tag, const util::ValidationContext& context, std::ostream& out,
                 std::uint32_t tagWidth);

// One entry of a neuron's content-addressable synapse memory.
struct Oskel2Synapse {
    Dendrite dendrite = Dendrite::none;
    bool stp = false;
    std::array<bool, 4> weight{};  // element 0 least significant
    bool preciseDelay = false;
    bool mismatchedDelay = false;
    std::uint32_t tag = 0;

    // 11 bits: precise delay, mismatched delay, weight bits 2-5, stp bit 6, the
    // dendrite value in bits 7-10.
    std::uint32_t getConf() const {
        std::uint32_t conf = (preciseDelay ? 1u : 0u) | (mismatchedDelay ? 2u : 0u) | (stp ? 1u << 6 : 0u);
        for (unsigned i = 0; i < 4; ++i)
            if (weight[i]) conf |= 1u << (2 + i);
        return conf | static_cast<std::uint32_t>(dendrite);
    }

    bool operator==(const Oskel2Synapse& other) const {
        return dendrite == other.dendrite && stp == other.stp && weight == other.weight &&
               preciseDelay == other.preciseDelay && mismatchedDelay == other.mismatchedDelay && tag == other.tag;
    }
    bool operator!=(const Oskel2Synapse& other) const { return !(*this == other); }

    std::string toString() const;
};
TRELK_REFLECT_HERE(Oskel2Synapse) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(dendrite, stp, weight, preciseDelay, mismatchedDelay, tag);
    static constexpr auto methods() { return trelk::entries(trelk::method("__str__", &T::toString)); }
};

inline constexpr std::size_t SynapsesPerNeuron = 64;
inline constexpr std::size_t TagsPerNeuron = 4;

struct Oskel2Neuron {
    std::array<Oskel2Synapse, SynapsesPerNeuron> synapses{};
    std::array<Oskel2Destination, TagsPerNeuron> destinations{};
    bool latchSoDc = false;
    bool latchSoAdaptation = false;
    bool latchSoifKill = false;
    bool latchCohoCaMem = false;
    bool latchHoEnable = false;
    bool latchHoSoDe = false;
    bool latchDeamAmpa = false;
    bool latchDenmNmda = false;
    bool latchDeConductance = false;
    bool latchDeamAlpha = false;
    bool latchDenmAlpha = false;
    bool latchDeMux = false;
    bool latchSoifType = false;
    bool latchHoActive = false;

    // Synapse tags, synapse dendrites and destinations.
    bool validate(util::ValidationContext context, std::ostream& out) const;

    // The latch member of that id; false for the monitor latch and unknown ids.
    bool getLatch(Latch latch) const;

    bool operator==(const Oskel2Neuron& other) const;
    bool operator!=(const Oskel2Neuron& other) const { return !(*this == other); }

    std::string toString() const;
};
TRELK_REFLECT_HERE(Oskel2Neuron) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(synapses, destinations, latchSoDc, latchSoAdaptation, latchSoifKill, latchCohoCaMem, latchHoEnable,
                  latchHoSoDe, latchDeamAmpa, latchDenmNmda, latchDeConductance, latchDeamAlpha, latchDenmAlpha,
                  latchDeMux, latchSoifType, latchHoActive);
    static constexpr auto methods() { return trelk::entries(trelk::method("__str__", &T::toString)); }
};

}  // namespace oskel2
