/*
 * Turns the state of one core into validation lines, register bits and readable text. A core has
 * to go through init first: its position decides the parameter generator, the id mapping and the
 * SADC bit offset, and the cookie stored there is what validate later looks up again. The two
 * register helpers build partial words from the current fields without validating them, so the
 * results of several cores can be ORed into one register.
 */
#include "oskel2/core.hpp"

#include <sstream>

namespace oskel2 {

namespace {
// Gives 0 for a cleared flag and also for a position of 32 or more, since shifting a 32-bit value
// that far is undefined.
std::uint32_t bitAt(bool value, MonitorBufferEnableBits position) {
    const auto shift = static_cast<std::uint32_t>(position);
    return value && shift < 32 ? 1u << shift : 0u;
}
}  // namespace

void Oskel2Core::init(std::uint32_t n) {
    id = n;
    // When this lookup throws, the id has already changed but the cookie and the parameters have
    // not.
    cookie = coreCookieMap.at(n);
    // Cores 0 and 1 use generator 0, cores 2 and 3 generator 1. Within a pair the odd core flips
    // bit 0 of each table id: on core 3, id 6 becomes 7 and 7 becomes 6, while core 2 keeps both.
    const auto generator = static_cast<ParamGen>(n / 2);
    const auto flip = static_cast<std::uint8_t>(n & 1u);
    initParameterMap(parameters, CoreSpecificParameterInfo, generator,
                     [flip](std::uint8_t tableId) { return static_cast<std::uint8_t>(tableId ^ flip); });
}

bool Oskel2Core::validate(util::ValidationContext context, std::ostream& out) const {
    bool valid = true;
    // The range test must come first, because the cookie lookup throws for an id above 3 instead
    // of letting it be reported.
    if (id > 3 || coreCookieMap.at(id) != cookie) {
        out << context() << " core id " << id << " is invalid.\n";
        valid = false;
    }
    const std::string coreLabel = " core " + std::to_string(id);
    // Holds references to locals of this call, so it must not be kept after validate returns.
    const util::ValidationContext coreContext = [&context, &coreLabel] { return context() + coreLabel; };
    // The &= does not short-circuit, so one bad neuron does not hide later ones or the parameter
    // errors.
    for (std::size_t n = 0; n < neurons.size(); ++n)
        valid &= neurons[n].validate([&coreContext, n] { return coreContext() + ", neuron " + std::to_string(n); }, out);
    valid &= validateParameters(parameters, CoreSpecificParameterInfo, coreContext, out);
    return valid;
}

std::uint32_t Oskel2Core::getSadcEnableBits() const {
    std::uint32_t bits = 0;
    // Bit positions for an even core. The bit above each one is left free for the odd core of the
    // pair.
    const std::array<std::pair<bool, unsigned>, 14> channels = {{
        {sadcEnables.SoifMem, 1},    {sadcEnables.SoifRefectory, 3}, {sadcEnables.SoadDpi, 6},
        {sadcEnables.SocaDpi, 8},    {sadcEnables.DeamEdpi, 10},     {sadcEnables.DeamIdpi, 12},
        {sadcEnables.DenmEdpi, 14},  {sadcEnables.DenmIdpi, 16},     {sadcEnables.DegaIdpi, 18},
        {sadcEnables.DescIdpi, 20},  {sadcEnables.SyW42, 23},        {sadcEnables.SyW21, 25},
        {sadcEnables.SohoSogain, 27}, {sadcEnables.SohoDegain, 29},
    }};
    // The register logic is inverted: all channels enabled gives 0. With just SoifMem off, core 0
    // yields 2 and core 1 yields 4.
    for (const auto& [enabled, bit] : channels)
        if (!enabled) bits |= 1u << bit;
    // The highest position, 29, moves to 30 at most, so no bit is shifted out.
    return bits << (id & 1u);
}

std::uint32_t Oskel2Core::getMbeContrib(MonitorBufferEnableBits syawStdbufAn, MonitorBufferEnableBits neuronMonitoring,
                                        MonitorBufferEnableBits pulseExtender1,
                                        MonitorBufferEnableBits pulseExtender2) const {
    return bitAt(enableSyawStdbufAn, syawStdbufAn) | bitAt(neuronMonitoringOn, neuronMonitoring) |
           bitAt(enablePulseExtenderMonitor1, pulseExtender1) | bitAt(enablePulseExtenderMonitor2, pulseExtender2);
}

bool Oskel2Core::CoreSadcEnables::operator==(const CoreSadcEnables& o) const {
    return SoifMem == o.SoifMem && SoifRefectory == o.SoifRefectory && SoadDpi == o.SoadDpi && SocaDpi == o.SocaDpi &&
           DeamEdpi == o.DeamEdpi && DeamIdpi == o.DeamIdpi && DenmEdpi == o.DenmEdpi && DenmIdpi == o.DenmIdpi &&
           DegaIdpi == o.DegaIdpi && DescIdpi == o.DescIdpi && SyW42 == o.SyW42 && SyW21 == o.SyW21 &&
           SohoSogain == o.SohoSogain && SohoDegain == o.SohoDegain;
}

// Position and cookie count too, so cores 0 and 1 with the same settings still compare unequal.
bool Oskel2Core::operator==(const Oskel2Core& o) const {
    return neurons == o.neurons && neuronMonitoringOn == o.neuronMonitoringOn && monitoredNeuron == o.monitoredNeuron &&
           parameters == o.parameters && sadcEnables == o.sadcEnables && enableSyawStdbufAn == o.enableSyawStdbufAn &&
           enablePulseExtenderMonitor1 == o.enablePulseExtenderMonitor1 &&
           enablePulseExtenderMonitor2 == o.enablePulseExtenderMonitor2 && id == o.id && cookie == o.cookie;
}

std::string Oskel2Core::CoreSadcEnables::toString() const {
    std::ostringstream out;
    out << "SOIF_MEM = " << flag(SoifMem) << "\nSOIF_REFRACTORY = " << flag(SoifRefectory)
        << "\nSOAD_DPI = " << flag(SoadDpi) << "\nSOCA_DPI = " << flag(SocaDpi) << "\nDEAM_EDPI = " << flag(DeamEdpi)
        << "\nDEAM_IDPI = " << flag(DeamIdpi) << "\nDENM_EDPI = " << flag(DenmEdpi)
        << "\nDENM_IDPI = " << flag(DenmIdpi) << "\nDEGA_IDPI = " << flag(DegaIdpi)
        << "\nDESC_IDPI = " << flag(DescIdpi) << "\nSY_W42 = " << flag(SyW42) << "\nSY_W21 = " << flag(SyW21)
        << "\nSOHO_SOGAIN = " << flag(SohoSogain) << "\nSOHO_DEGAIN = " << flag(SohoDegain) << "\n";
    return out.str();
}

std::string Oskel2Core::toString() const {
    std::ostringstream out;
    // The cast makes the 8-bit index print as a number; streamed directly it would come out as a
    // character.
    out << "Core " << id << ":\nneuronMonitoringOn = " << flag(neuronMonitoringOn)
        << "\nmonitoredNeuron = " << static_cast<unsigned>(monitoredNeuron) << "\n";
    out << parameterMapToString(parameters, "");
    out << sadcEnables.toString();
    out << "enableSYAW_STDBUF_AN = " << flag(enableSyawStdbufAn)
        << "\nenablePulseExtenderMonitor1 = " << flag(enablePulseExtenderMonitor1)
        << "\nenablePulseExtenderMonitor2 = " << flag(enablePulseExtenderMonitor2) << "\n";
    return out.str();
}

}  // namespace oskel2
