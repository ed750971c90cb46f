/*
 * Checks, compares and prints neurons with their synapses and destinations. Validation runs from
 * the neuron down to each tag and hop, and every level extends the context text, giving messages
 * such as "..., synapse 3: Tag". Results are gathered with &=, which does not short-circuit, so
 * one pass reports all problems found. getLatch maps a latch id to its flag, so that the latch
 * writers can loop over ids instead of naming fields.
 */
#include "oskel2/neuron.hpp"

#include <sstream>

namespace oskel2 {

namespace {

// The allowed dendrite values, as numbers, from the enumerator table.
std::array<std::uint32_t, 5> dendriteValues() {
    std::array<std::uint32_t, 5> values{};
    const auto& entries = trelk::enumEntries<Dendrite>();
    // Ties the array size to the enumerator table: adding a dendrite stops the build here until
    // the size is adapted.
    static_assert(std::tuple_size<std::remove_reference_t<decltype(entries)>>::value == 5, "dendrite table");
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint32_t>(entries[i].value);
    return values;
}

}  // namespace

std::ostream& Oskel2Destination::toStream(std::ostream& out) const {
    out << "{";
    // Core 3 comes first, with a dash for each core not addressed. Cores 0 and 2, hops 1 and -2
    // and tag 5 print as {-2-0(+1,-2)5}.
    for (int i = 3; i >= 0; --i) {
        if (core[static_cast<std::size_t>(i)])
            out << i;
        else
            out << "-";
    }
    // The sign flag stays set on a stream until it is cleared, so it is switched off again before
    // the tag and for whatever the caller prints next.
    out << "(" << std::showpos << xHop << "," << yHop << ")" << std::noshowpos << tag << "}";
    return out;
}

std::string Oskel2Destination::toString() const {
    std::ostringstream out;
    toStream(out);
    return out.str();
}

bool validateTag(std::uint32_t tag, const util::ValidationContext& context, std::ostream& out,
                 std::uint32_t tagWidth) {
    // A width of 11 gives 2047 as the maximum. Widths from 32 up are handled apart, since shifting
    // a 32-bit value that far is undefined.
    const std::uint32_t max = tagWidth >= 32 ? 0xFFFFFFFFu : (1u << tagWidth) - 1u;
    return util::reportIfNotInRange<std::uint32_t, std::uint32_t>(
        tag, 0, max, [&context] { return context() + ": Tag"; }, out);
}

bool Oskel2Destination::validate(util::ValidationContext context, std::ostream& out, std::uint32_t tagWidth) const {
    bool valid = util::reportIfNotInRange<std::int32_t, std::int32_t>(
        xHop, -MaxHop, MaxHop, [&context] { return context() + ": xHop"; }, out);
    // Each check is evaluated even if an earlier one failed, so a destination wrong in both hops
    // and tag gives three reports.
    valid &= util::reportIfNotInRange<std::int32_t, std::int32_t>(
        yHop, -MaxHop, MaxHop, [&context] { return context() + ": yHop"; }, out);
    valid &= validateTag(tag, context, out, tagWidth);
    return valid;
}

std::string Oskel2Synapse::toString() const {
    const char* word = "None";
    switch (dendrite) {
        case Dendrite::shunt: word = "Shunt"; break;
        case Dendrite::nmda: word = "NMDA"; break;
        case Dendrite::gaba: word = "GABA"; break;
        case Dendrite::ampa: word = "AMPA"; break;
        // Covers none as well as a value outside the enumeration, so both print as "None".
        default: break;
    }
    std::ostringstream out;
    out << "dendrite = " << word << "\nstp = " << flag(stp) << "\nweight = ";
    // Highest bit first: with weight[0] and weight[2] set the text is 0101b.
    for (int i = 3; i >= 0; --i) out << (weight[static_cast<std::size_t>(i)] ? '1' : '0');
    out << "b\npreciseDelay = " << flag(preciseDelay) << "\nmismatchedDelay = " << flag(mismatchedDelay)
        << "\ntag = " << tag << "\n";
    return out.str();
}

bool Oskel2Neuron::validate(util::ValidationContext context, std::ostream& out) const {
    // Built on the first call and shared by all neurons, as the table does not change.
    static const auto allowedDendrites = dendriteValues();
    bool valid = true;
    for (std::size_t i = 0; i < synapses.size(); ++i) {
        // Captures the loop index and the outer context by reference or value for this round only;
        // it must not be kept beyond it.
        const util::ValidationContext synapseContext = [&context, i] {
            return context() + ", synapse " + std::to_string(i);
        };
        valid &= validateTag(synapses[i].tag, synapseContext, out, TagWidthBits);
        // A dendrite value outside the enumeration would spill out of the 11-bit
        // synapse configuration.
        const auto dendrite = static_cast<std::uint32_t>(synapses[i].dendrite);
        // The list of allowed values is consulted only for a value that is no enumerator, which
        // keeps the usual case short.
        if (!trelk::isEnumerator(synapses[i].dendrite))
            valid &= util::reportIfNotInArray(
                dendrite, allowedDendrites, [&synapseContext] { return synapseContext() + ": dendrite"; }, out);
    }
    for (std::size_t i = 0; i < destinations.size(); ++i)
        valid &= destinations[i].validate([&context, i] { return context() + ", destination " + std::to_string(i); },
                                          out, TagWidthBits);
    return valid;
}

// Each neuron latch id needs a case here. One without a case would read as off, and the latch
// writers would then never set it.
bool Oskel2Neuron::getLatch(Latch latch) const {
    switch (latch) {
        case Latch::SoDc: return latchSoDc;
        case Latch::SoAdaptation: return latchSoAdaptation;
        case Latch::SoifKill: return latchSoifKill;
        case Latch::CohoCaMem: return latchCohoCaMem;
        case Latch::HoEnable: return latchHoEnable;
        case Latch::HoSoDe: return latchHoSoDe;
        case Latch::DeamAmpa: return latchDeamAmpa;
        case Latch::DenmNmda: return latchDenmNmda;
        case Latch::DeConductance: return latchDeConductance;
        case Latch::DeamAlpha: return latchDeamAlpha;
        case Latch::DenmAlpha: return latchDenmAlpha;
        case Latch::DeMux: return latchDeMux;
        case Latch::SoifType: return latchSoifType;
        case Latch::HoActive: return latchHoActive;
        // Latch::NeuronMonitor ends here too, because monitoring is stored in the core and not in
        // the neuron.
        default: return false;
    }
}

// Compares both arrays and all fourteen latch flags; a new flag has to be added here, or neurons
// differing only in it would count as equal.
bool Oskel2Neuron::operator==(const Oskel2Neuron& other) const {
    return synapses == other.synapses && destinations == other.destinations && latchSoDc == other.latchSoDc &&
           latchSoAdaptation == other.latchSoAdaptation && latchSoifKill == other.latchSoifKill &&
           latchCohoCaMem == other.latchCohoCaMem && latchHoEnable == other.latchHoEnable &&
           latchHoSoDe == other.latchHoSoDe && latchDeamAmpa == other.latchDeamAmpa &&
           latchDenmNmda == other.latchDenmNmda && latchDeConductance == other.latchDeConductance &&
           latchDeamAlpha == other.latchDeamAlpha && latchDenmAlpha == other.latchDenmAlpha &&
           latchDeMux == other.latchDeMux && latchSoifType == other.latchSoifType &&
           latchHoActive == other.latchHoActive;
}

std::string Oskel2Neuron::toString() const {
    std::ostringstream out;
    out << "destinations = [";
    // Destinations follow one another without a separator, as each brings its own braces. Synapses
    // are not part of this text; they have their own toString.
    for (const auto& destination : destinations) destination.toStream(out);
    out << "]\nSO_DC = " << flag(latchSoDc) << "\nSO_ADAPTATION = " << flag(latchSoAdaptation)
        << "\nSOIF_KILL = " << flag(latchSoifKill) << "\nCOHO_CA_MEM = " << flag(latchCohoCaMem)
        << "\nHO_ENABLE = " << flag(latchHoEnable) << "\nHO_SO_DE = " << flag(latchHoSoDe)
        << "\nDEAM_AMPA = " << flag(latchDeamAmpa) << "\nDENM_NMDA = " << flag(latchDenmNmda)
        << "\nDE_CONDUCTANCE = " << flag(latchDeConductance) << "\nDEAM_ALPHA = " << flag(latchDeamAlpha)
        << "\nDENM_ALPHA = " << flag(latchDenmAlpha) << "\nDE_MUX = " << flag(latchDeMux)
        << "\nSOIF_TYPE = " << flag(latchSoifType) << "\nHO_ACTIVE = " << flag(latchHoActive) << "\n";
    return out.str();
}

}  // namespace oskel2
