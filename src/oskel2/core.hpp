// Configuration of one of the four cores of an oskel2 chip.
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

// A default-constructed core has id 0, cookie 0 and an empty parameter map; init must run before
// it can be expected to validate. The fields are public and can be edited freely afterwards,
// except that id and cookie belong together and should be changed through init alone.
class Oskel2Core {
public:
    // Enabled SADC channels of the core (true = enabled).
    struct CoreSadcEnables {
        // Each flag owns one bit in getSadcEnableBits, and clearing the flag sets that bit. A new
        // channel also needs an entry there, in operator==, in toString and in the reflected
        // member list.
        bool SoifMem = true;
        bool SoifRefectory = true;
        bool SoadDpi = true;
        bool SocaDpi = true;
        bool DeamEdpi = true;
        bool DeamIdpi = true;
        bool DenmEdpi = true;
        bool DenmIdpi = true;
        bool DegaIdpi = true;
        bool DescIdpi = true;
        bool SyW42 = true;
        bool SyW21 = true;
        bool SohoSogain = true;
        bool SohoDegain = true;

        std::string toString() const;

        bool operator==(const CoreSadcEnables& other) const;
        bool operator!=(const CoreSadcEnables& other) const { return !(*this == other); }
    };

    std::array<Oskel2Neuron, NeuronsPerCore> neurons{};
    // This flag and the three enable flags further down reach register 7 through getMbeContrib.
    bool neuronMonitoringOn = false;
    std::uint8_t monitoredNeuron = 0;
    // Filled by init from CoreSpecificParameterInfo and validated against that same table.
    ParameterMap parameters;
    CoreSadcEnables sadcEnables{};
    bool enableSyawStdbufAn = false;
    bool enablePulseExtenderMonitor1 = false;
    bool enablePulseExtenderMonitor2 = false;
    // Position on the chip: id / 2 selects the parameter generator, and the lowest bit selects
    // which core of the pair's register bits is used.
    std::uint32_t id = 0;
    // Copy of the coreCookieMap entry for id. Validation fails when the two differ, for example
    // after id alone was changed to a position with another cookie.
    std::uint64_t cookie = 0;

    // Makes this core position n (0 to 3): id, cookie and the core's 52 biases on
    // generator n / 2. Throws std::out_of_range (after storing n) for n above 3.
    void init(std::uint32_t n);

    // Appends a line for each problem found, prefixed with the context text, instead of stopping
    // at the first; true means nothing was reported.
    bool validate(util::ValidationContext context, std::ostream& out) const;

    // The disable bits of the core's SADC channels in register 5 or 6.
    std::uint32_t getSadcEnableBits() const;

    // The core's monitor flags placed at the given bit positions of register 7.
    std::uint32_t getMbeContrib(MonitorBufferEnableBits syawStdbufAn, MonitorBufferEnableBits neuronMonitoring,
                                MonitorBufferEnableBits pulseExtender1, MonitorBufferEnableBits pulseExtender2) const;

    std::uint32_t getId() const noexcept { return id; }

    std::string toString() const;

    bool operator==(const Oskel2Core& other) const;
    bool operator!=(const Oskel2Core& other) const { return !(*this == other); }
};
TRELK_REFLECT_HERE(Oskel2Core::CoreSadcEnables) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    // Flattens the nested type's name, with an underscore in place of the inner scope operator.
    static std::string name() { return "oskel2::Oskel2Core_CoreSadcEnables"; }
    TRELK_MEMBERS(SoifMem, SoifRefectory, SoadDpi, SocaDpi, DeamEdpi, DeamIdpi, DenmEdpi, DenmIdpi, DegaIdpi, DescIdpi,
                  SyW42, SyW21, SohoSogain, SohoDegain);
    static constexpr auto methods() { return trelk::entries(trelk::method("__str__", &T::toString)); }
};

// Member names are given as explicit strings here, so renaming a C++ field leaves the reflected
// name as it was. The id and cookie are exposed with a leading underscore, and getId offers the id
// as a method.
TRELK_REFLECT_HERE(Oskel2Core) {
    static constexpr auto members() {
        return trelk::entries(trelk::member("neurons", &T::neurons),
                              trelk::member("neuronMonitoringOn", &T::neuronMonitoringOn),
                              trelk::member("monitoredNeuron", &T::monitoredNeuron),
                              trelk::member("parameters", &T::parameters).checkedBy(&checkCoreParameterNames),
                              trelk::member("sadcEnables", &T::sadcEnables),
                              trelk::member("enableSyawStdbufAn", &T::enableSyawStdbufAn),
                              trelk::member("enablePulseExtenderMonitor1", &T::enablePulseExtenderMonitor1),
                              trelk::member("enablePulseExtenderMonitor2", &T::enablePulseExtenderMonitor2),
                              trelk::member("_id", &T::id), trelk::member("_cookie", &T::cookie));
    }
    static constexpr auto methods() {
        return trelk::entries(trelk::method("getId", &T::getId), trelk::method("__str__", &T::toString));
    }
};

}  // namespace oskel2
