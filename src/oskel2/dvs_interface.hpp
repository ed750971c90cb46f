// Configuration of an oskel2 chip's DVS input interface.
#pragma once

#include "oskel2/enums.hpp"
#include "oskel2/neuron.hpp"
#include "oskel2/report.hpp"
#include "trelk/reflect/reflection.hpp"
#include "util/vec2.hpp"

#include <array>
#include <cstdint>
#include <ostream>
#include <set>
#include <string>

namespace oskel2 {

inline constexpr std::size_t DvsFilterSize = 64;
inline constexpr std::size_t DvsLutRows = 4096;
inline constexpr std::array<std::uint32_t, 4> allowedDavisReqAckBugfixDelays_ns = {4, 8, 16, 32};

// Row-major pixel order: key y * 512 + x in wrapping 32-bit arithmetic; equal keys
// are one entry.
struct Oskel2DvsFilterVec2Comparator {
    bool operator()(const util::Vec2<unsigned int>& a, const util::Vec2<unsigned int>& b) const {
        return a.y * 512u + a.x < b.y * 512u + b.x;
    }
};

using DvsFilterSet = std::set<util::Vec2<unsigned int>, Oskel2DvsFilterVec2Comparator>;

struct Oskel2DvsInterface {
    bool dropEvents = false;
    DvsMode dvsMode = DvsMode::Dvs128;
    bool offEvents = false;
    bool onEvents = false;
    util::Vec2<unsigned int> poolingShift{};
    bool copyEvents = false;
    util::Vec2<int> copyHop{};
    std::uint32_t davisReqAckBugfixDelay_ns = 4;
    util::Vec2<unsigned int> origin{};
    util::Vec2<unsigned int> max{};
    std::array<Oskel2Destination, DvsLutRows> pixelDestinations{};
    DvsFilterSet filter;

    // Appends "<context> DVS Interface: ..." lines; also derives the delay register
    // code from a valid delay.
    bool validate(util::ValidationContext context, std::ostream& out) const;

    // Registers 0 (control), 1 (window origin) and 2 (window upper corner); any
    // other register throws std::invalid_argument.
    std::uint32_t getAercRegisterContent(AercRegister reg) const;

    // The handshake delay code last derived by validation (0, 0x4000, 0x8000, 0xC000).
    std::uint32_t delayRegisterCode() const { return delayCode_; }

    std::string toString() const;

    // Compares the reflected members (not the derived delay code).
    bool operator==(const Oskel2DvsInterface& other) const;
    bool operator!=(const Oskel2DvsInterface& other) const { return !(*this == other); }

private:
    mutable std::uint32_t delayCode_ = 0;
};
TRELK_REFLECT_HERE(Oskel2DvsInterface) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    TRELK_MEMBERS(dropEvents, dvsMode, offEvents, onEvents, poolingShift, copyEvents, copyHop,
                  davisReqAckBugfixDelay_ns, origin, max, pixelDestinations, filter);
    static constexpr auto methods() { return trelk::entries(trelk::method("__str__", &T::toString)); }
};

// Checks x, then y, against [low, high] under "<context> DVS Interface: <name>.x/.y".
template <class T>
bool validateXYPair(const util::Vec2<T>& pair, T low, T high, const util::ValidationContext& context,
                    const util::ValidationContext& name, std::ostream& out);

extern template bool validateXYPair<std::uint32_t>(const util::Vec2<std::uint32_t>&, std::uint32_t, std::uint32_t,
                                                   const util::ValidationContext&, const util::ValidationContext&,
                                                   std::ostream&);
extern template bool validateXYPair<std::int32_t>(const util::Vec2<std::int32_t>&, std::int32_t, std::int32_t,
                                                  const util::ValidationContext&, const util::ValidationContext&,
                                                  std::ostream&);

}  // namespace oskel2
