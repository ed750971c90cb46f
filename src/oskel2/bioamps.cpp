#include "oskel2/bioamps.hpp"

#include <sstream>
#include <stdexcept>

namespace oskel2 {

Oskel2Bioamps::Oskel2Bioamps() {
    initParameterMap(commonParameters, BioampCommonParameterInfo, ParamGen::PG2);
    const auto stride = static_cast<std::uint8_t>(BioampChannelParameterInfo.size());
    for (std::size_t c = 0; c < channelParameters.size(); ++c) {
        const auto offset = static_cast<std::uint8_t>(stride * c);
        initParameterMap(channelParameters[c], BioampChannelParameterInfo, ParamGen::PG2,
                         [offset](std::uint8_t id) { return static_cast<std::uint8_t>(id + offset); });
    }
}

void checkBioampChannelParameterNames(const std::array<ParameterMap, BioampChannels>& maps) {
    for (std::size_t c = 0; c < maps.size(); ++c)
        requireParameterNames(maps[c], BioampChannelParameterInfo,
                              "Oskel2Bioamps channelParameters[" + std::to_string(c) + "]");
}

bool Oskel2Bioamps::validate(util::ValidationContext context, std::ostream& out) const {
    bool valid = validateParameters(commonParameters, BioampCommonParameterInfo,
                                    [&context] { return context() + " bioamps common parameters"; }, out);
    for (std::size_t c = 0; c < channelParameters.size(); ++c)
        valid &= validateParameters(
            channelParameters[c], BioampChannelParameterInfo,
            [&context, c] { return context() + " bioamps channel [" + std::to_string(c) + "]"; }, out);
    valid &= util::reportIfNotInRange<std::uint32_t, std::uint32_t>(
        gain, 0, MaxBacAmpCoreGain, [&context] { return context() + " Bioamps: gain"; }, out);
    valid &= route[0].validate([&context] { return context() + " Bioamps route[0]"; }, out, BioampRouteTagWidthBits);
    valid &= route[1].validate([&context] { return context() + " Bioamps route[1]"; }, out, BioampRouteTagWidthBits);
    return valid;
}

std::uint32_t Oskel2Bioamps::getAercRegisterContent(AercRegister reg) const {
    switch (reg) {
        case AercRegister::BioampControl: {
            std::uint32_t value = paramGen2Powerdown ? 1u : 0u;
            value |= (gain & 0x3u) << 1;
            if (separateParameters) value |= 1u << 3;
            if (monitorChannelThuc) value |= 1u << 10;
            if (monitorChannelThdc) value |= 1u << 11;
            if (monitorChannelQfruc) value |= 1u << 12;
            if (monitorChannelOruc) value |= 1u << 13;
            if (monitorChannelOsuc) value |= 1u << 14;
            if (monitorChannelOauc) value |= 1u << 15;
            return value;
        }
        case AercRegister::BioampRoutes:
            return static_cast<std::uint32_t>((route[0].toBits() & 0x7FFFu) | ((route[1].toBits() & 0x7FFFu) << 15));
        default:
            throw std::invalid_argument("Bad reg argument (" + std::to_string(static_cast<int>(reg)) + ") to " +
                                        "getAercRegisterContent");
    }
}

bool Oskel2Bioamps::operator==(const Oskel2Bioamps& o) const {
    return commonParameters == o.commonParameters && channelParameters == o.channelParameters &&
           paramGen2Powerdown == o.paramGen2Powerdown && gain == o.gain && separateParameters == o.separateParameters &&
           monitorChannelThuc == o.monitorChannelThuc && monitorChannelThdc == o.monitorChannelThdc &&
           monitorChannelQfruc == o.monitorChannelQfruc && monitorChannelOruc == o.monitorChannelOruc &&
           monitorChannelOsuc == o.monitorChannelOsuc && monitorChannelOauc == o.monitorChannelOauc && route == o.route;
}

std::string Oskel2Bioamps::toString() const {
    std::ostringstream out;
    out << parameterMapToString(commonParameters, "");
    for (std::size_t c = 0; c < channelParameters.size(); ++c)
        out << parameterMapToString(channelParameters[c], "Channel " + std::to_string(c) + " ");
    out << "paramGen2Powerdown = " << flag(paramGen2Powerdown) << "\ngain = " << gain
        << "\nseparateParameters = " << flag(separateParameters) << "\nmonitorChannelTHUC = " << flag(monitorChannelThuc)
        << "\nmonitorChannelTHDC = " << flag(monitorChannelThdc) << "\nmonitorChannelQFRUC = "
        << flag(monitorChannelQfruc) << "\nmonitorChannelORUC = " << flag(monitorChannelOruc)
        << "\nmonitorChannelOSUC = " << flag(monitorChannelOsuc) << "\nmonitorChannelOAUC = "
        << flag(monitorChannelOauc) << "\nroute[0] = ";
    route[0].toStream(out);
    out << "\nroute[1] = ";
    route[1].toStream(out);
    out << "\n";
    return out.str();
}

}  // namespace oskel2
