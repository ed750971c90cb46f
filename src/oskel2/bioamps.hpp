// Configuration of an oskel2 chip's bioamplifier block.
#pragma once

#include "oskel2/enums.hpp"
#include "oskel2/neuron.hpp"
#include "oskel2/parameter.hpp"
#include "oskel2/report.hpp"
#include "trelk/reflect/reflection.hpp"

#include <array>
#include <cstdint>
#include <ostream>
#include <string>

namespace oskel2 {

inline constexpr std::uint32_t MaxBacAmpCoreGain = 3;
inline constexpr std::uint32_t BioampRouteTagWidthBits = 3;
inline constexpr std::size_t BioampChannels = 8;

struct Oskel2Bioamps {
    ParameterMap commonParameters;
    std::array<ParameterMap, BioampChannels> channelParameters;
    bool paramGen2Powerdown = false;
    std::uint32_t gain = 0;
    bool separateParameters = false;
    bool monitorChannelThuc = false;
    bool monitorChannelThdc = false;
    bool monitorChannelQfruc = false;
    bool monitorChannelOruc = false;
    bool monitorChannelOsuc = false;
    bool monitorChannelOauc = false;
    std::array<Oskel2Destination, 2> route{};

    // Fills the common map and the eight channel maps on PG2.
    Oskel2Bioamps();

    bool validate(util::ValidationContext context, std::ostream& out) const;

    // Registers 3 (control) and 4 (routes); any other throws std::invalid_argument.
    std::uint32_t getAercRegisterContent(AercRegister reg) const;

    std::string toString() const;

    bool operator==(const Oskel2Bioamps& other) const;
    bool operator!=(const Oskel2Bioamps& other) const { return !(*this == other); }
};
// The rule of the channel maps: each holds exactly the names of its table.
void checkBioampChannelParameterNames(const std::array<ParameterMap, BioampChannels>& maps);

TRELK_REFLECT_HERE(Oskel2Bioamps) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    static constexpr auto members() {
        return trelk::entries(
            trelk::member("commonParameters", &T::commonParameters).checkedBy(&checkBioampCommonParameterNames),
            trelk::member("channelParameters", &T::channelParameters).checkedBy(&checkBioampChannelParameterNames),
            trelk::member("paramGen2Powerdown", &T::paramGen2Powerdown), trelk::member("gain", &T::gain),
            trelk::member("separateParameters", &T::separateParameters),
            trelk::member("monitorChannelThuc", &T::monitorChannelThuc),
            trelk::member("monitorChannelThdc", &T::monitorChannelThdc),
            trelk::member("monitorChannelQfruc", &T::monitorChannelQfruc),
            trelk::member("monitorChannelOruc", &T::monitorChannelOruc),
            trelk::member("monitorChannelOsuc", &T::monitorChannelOsuc),
            trelk::member("monitorChannelOauc", &T::monitorChannelOauc), trelk::member("route", &T::route));
    }
    static constexpr auto methods() { return trelk::entries(trelk::method("__str__", &T::toString)); }
};

}  // namespace oskel2
