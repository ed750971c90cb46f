// Whole configuration of an oskel2 chip, and of a board's chips.
#pragma once

#include "oskel2/bioamps.hpp"
#include "oskel2/core.hpp"
#include "oskel2/dvs_interface.hpp"
#include "oskel2/enums.hpp"
#include "oskel2/parameter.hpp"
#include "trelk/reflect/reflection.hpp"

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace oskel2 {

inline constexpr std::uint32_t MaxChips = 4;

// "Chip <index>": the label of every validation line of that chip.
std::string chipStr(std::uint32_t chipIndex);

class Oskel2Chip {
public:
    // Enabled chip-level SADC channels (true = enabled).
    struct ConfigSadcEnables {
        bool NccfExtinViGroup0Pg1 = true;
        bool NccfCalRefbiasVGroup1Pg1 = true;
        bool NccfCalRefbiasVGroup2Pg1 = true;
        bool NccfExtinViGroup2Pg1 = true;
        bool NccfExtinViGroup0Pg0 = true;
        bool NccfCalRefbiasVGroup1Pg0 = true;
        bool NccfCalRefbiasVGroup2Pg0 = true;
        bool NccfExtinViGroup2Pg0 = true;

        std::string toString() const;

        bool operator==(const ConfigSadcEnables& other) const;
        bool operator!=(const ConfigSadcEnables& other) const { return !(*this == other); }
    };

    std::array<Oskel2Core, NumCores> cores;
    ParameterMap globalParameters;
    ParameterMap sharedParameters01;
    ParameterMap sharedParameters23;
    std::array<ParameterMap, 3> sadcGroupParameters01;
    std::array<ParameterMap, 3> sadcGroupParameters23;
    ConfigSadcEnables sadcEnables{};
    Oskel2DvsInterface dvsIf{};
    Oskel2Bioamps bioamps{};
    bool enablePg0ReferenceMonitor = false;
    bool enablePg1ReferenceMonitor = false;
    bool paramGen0Powerdown = false;
    bool paramGen1Powerdown = false;

    // The default chip: cores 0 to 3 initialised, every parameter map filled.
    Oskel2Chip();

    static void initParameterMap(ParameterMap& map, const std::vector<ParameterInfo>& table, ParamGen generator,
                                 const IdTransform& mapId = identityId);
    // Group g of the three SADC group maps, with the id transform id - g.
    static void initSadcParameterMap(std::array<ParameterMap, 3>& maps, ParamGen generator);

    // Appends one line per violation, labelled "Chip <index>..."; true when valid.
    bool validate(std::uint32_t chipIndex, std::ostream& out) const;

    // Content of AER control register 0 to 7; others throw std::invalid_argument.
    std::uint32_t getAercRegisterContent(AercRegister reg) const;

    std::string toString() const;

    bool operator==(const Oskel2Chip& other) const;
    bool operator!=(const Oskel2Chip& other) const { return !(*this == other); }
};
TRELK_REFLECT_HERE(Oskel2Chip::ConfigSadcEnables) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    static std::string name() { return "oskel2::Oskel2Chip_ConfigSadcEnables"; }
    TRELK_MEMBERS(NccfExtinViGroup0Pg1, NccfCalRefbiasVGroup1Pg1, NccfCalRefbiasVGroup2Pg1, NccfExtinViGroup2Pg1,
                  NccfExtinViGroup0Pg0, NccfCalRefbiasVGroup1Pg0, NccfCalRefbiasVGroup2Pg0, NccfExtinViGroup2Pg0);
    static constexpr auto methods() { return trelk::entries(trelk::method("__str__", &T::toString)); }
};

TRELK_REFLECT_HERE(Oskel2Chip) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    static constexpr auto members() {
        return trelk::entries(
            trelk::member("cores", &T::cores),
            trelk::member("globalParameters", &T::globalParameters).checkedBy(&checkGlobalParameterNames),
            trelk::member("sharedParameters01", &T::sharedParameters01).checkedBy(&checkPairParameterNames),
            trelk::member("sharedParameters23", &T::sharedParameters23).checkedBy(&checkPairParameterNames),
            trelk::member("sadcGroupParameters01", &T::sadcGroupParameters01).checkedBy(&checkSadcGroupParameterNames),
            trelk::member("sadcGroupParameters23", &T::sadcGroupParameters23).checkedBy(&checkSadcGroupParameterNames),
            trelk::member("sadcEnables", &T::sadcEnables), trelk::member("dvsIf", &T::dvsIf),
            trelk::member("bioamps", &T::bioamps), trelk::member("enablePg0ReferenceMonitor", &T::enablePg0ReferenceMonitor),
            trelk::member("enablePg1ReferenceMonitor", &T::enablePg1ReferenceMonitor),
            trelk::member("paramGen0Powerdown", &T::paramGen0Powerdown),
            trelk::member("paramGen1Powerdown", &T::paramGen1Powerdown));
    }
    static constexpr auto methods() { return trelk::entries(trelk::method("__str__", &T::toString)); }
};

class Oskel2Configuration {
public:
    std::vector<Oskel2Chip> chips;

    // Validates every chip under its index; an empty list is valid.
    bool validate(std::ostream& out) const;

    // Appends default chips up to min(count, 4); never removes chips.
    void setNumberOfChips(std::uint32_t count);

    bool operator==(const Oskel2Configuration& other) const { return chips == other.chips; }
    bool operator!=(const Oskel2Configuration& other) const { return !(*this == other); }
};
TRELK_REFLECT_HERE(Oskel2Configuration) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(chips);
};

// Reads a chip list one chip at a time, so that a forged count cannot make the
// reader allocate chips the input does not hold. Instanced for the portable binary
// and the JSON input archives.
template <class Archive>
void load(Archive& archive, std::vector<Oskel2Chip>& chips);

}  // namespace oskel2
