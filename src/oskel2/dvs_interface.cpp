/*
 * Checks the settings of the DVS input interface and packs them into the words of AER control
 * registers 0 to 2. Validation is more than a check: it also translates the handshake delay into
 * the code that register 0 carries, so it must run after the delay changes and before that
 * register is built. Packing itself reports nothing and masks the multi-bit fields to their width,
 * which means an out-of-range setting shows up in validate alone.
 */
#include "oskel2/dvs_interface.hpp"

#include <algorithm>
#include <sstream>
#include <stdexcept>

namespace oskel2 {

namespace {
// Packs x into bits 0 to 8 and y into bits 9 to 17; corner (511, 3) becomes 511 + 1536 = 2047. The
// masks keep an oversized x from spilling into y.
std::uint32_t windowCorner(const util::Vec2<unsigned int>& corner) {
    return (corner.x & 0x1FFu) | ((corner.y & 0x1FFu) << 9);
}
}  // namespace

// Both coordinates are checked even when x already failed, so a bad pair can produce two lines.
template <class T>
bool validateXYPair(const util::Vec2<T>& pair, T low, T high, const util::ValidationContext& context,
                    const util::ValidationContext& name, std::ostream& out) {
    bool valid = util::reportIfNotInRange<T, T>(
        pair.x, low, high, [&] { return context() + " DVS Interface: " + name() + ".x"; }, out);
    valid &= util::reportIfNotInRange<T, T>(
        pair.y, low, high, [&] { return context() + " DVS Interface: " + name() + ".y"; }, out);
    return valid;
}

// The template body is visible in this source file alone, so these instantiations supply the code
// that the header's extern declarations promise. Using another coordinate type elsewhere needs a
// matching pair of lines, or linking fails.
template bool validateXYPair<std::uint32_t>(const util::Vec2<std::uint32_t>&, std::uint32_t, std::uint32_t,
                                            const util::ValidationContext&, const util::ValidationContext&,
                                            std::ostream&);
template bool validateXYPair<std::int32_t>(const util::Vec2<std::int32_t>&, std::int32_t, std::int32_t,
                                           const util::ValidationContext&, const util::ValidationContext&,
                                           std::ostream&);

bool Oskel2DvsInterface::validate(util::ValidationContext context, std::ostream& out) const {
    // The limits follow the register layout: a shift up to 3 fits its two bits, and a hop of -1 to
    // 1 is stored as a nonzero bit plus a sign bit.
    bool valid = validateXYPair<std::uint32_t>(poolingShift, 0, 3, context, [] { return "poolingShift"; }, out);
    valid &= validateXYPair<std::int32_t>(copyHop, -1, 1, context, [] { return "copyHop"; }, out);

    const bool delayValid = util::reportIfNotInArray(
        davisReqAckBugfixDelay_ns, allowedDavisReqAckBugfixDelays_ns,
        [&context] { return context() + " DVS Interface: davisReqAckBugfixDelay_ns"; }, out);
    // The code is the delay's index in the allowed list, placed at bit 14: 16 ns has index 2 and
    // gives 0x8000. An invalid delay leaves the previously derived code in place. The member is
    // mutable, so this const method does write to the object.
    if (delayValid) {
        for (std::uint32_t code = 0; code < allowedDavisReqAckBugfixDelays_ns.size(); ++code)
            if (allowedDavisReqAckBugfixDelays_ns[code] == davisReqAckBugfixDelay_ns) delayCode_ = code << 14;
    }
    valid &= delayValid;

    // A mode outside the enumeration would corrupt register 0.
    if (!trelk::isEnumerator(dvsMode))
        valid &= util::reportIfNotInArray<std::int32_t, 3>(
            static_cast<std::int32_t>(dvsMode), {0, 2, 4}, [&context] { return context() + " DVS Interface: dvsMode"; },
            out);

    // 511 is the largest value the 9-bit corner fields can hold.
    valid &= validateXYPair<std::uint32_t>(origin, 0, 511, context, [] { return "origin"; }, out);
    valid &= validateXYPair<std::uint32_t>(max, 0, 511, context, [] { return "max"; }, out);

    for (std::size_t i = 0; i < pixelDestinations.size(); ++i)
        valid &= pixelDestinations[i].validate(
            [&context, i] { return context() + " DVS Interface: pixelDestinations[" + std::to_string(i) + "]"; }, out,
            TagWidthBits);

    valid &= util::reportIfNotInRange<std::uint64_t, std::uint64_t>(
        filter.size(), 0, DvsFilterSize, [&context] { return context() + " DVS Interface: filter size"; }, out);
    // Runs in the set's row-major order, whatever the insertion order was. The 511 limit also
    // keeps the set's keys distinct: (512, 0) and (0, 1) would both map to key 512, and the set
    // would keep just the one inserted first.
    for (const auto& element : filter)
        valid &= validateXYPair<std::uint32_t>(
            element, 0, 511, context,
            [&element] {
                return "filter element (" + std::to_string(element.x) + "," + std::to_string(element.y) + ")";
            },
            out);
    return valid;
}

std::uint32_t Oskel2DvsInterface::getAercRegisterContent(AercRegister reg) const {
    switch (reg) {
        case AercRegister::DvsControl: {
            std::uint32_t value = dropEvents ? 1u : 0u;
            // Valid modes are 0, 2 and 4, so they occupy bits 1 and 2 and leave bit 0 to
            // dropEvents. An odd value would switch event dropping on.
            value |= static_cast<std::uint32_t>(dvsMode) & 0x7u;
            if (onEvents) value |= 1u << 3;
            if (offEvents) value |= 1u << 4;
            value |= (poolingShift.x & 0x3u) << 5;
            value |= (poolingShift.y & 0x3u) << 7;
            if (copyEvents) value |= 1u << 9;
            // Each hop axis takes two bits, nonzero first and negative second: x = 1 sets 0x400, x
            // = -1 sets 0xC00, and y uses the next two bits the same way.
            if (copyHop.x != 0) value |= 1u << 10;
            if (copyHop.x < 0) value |= 1u << 11;
            if (copyHop.y != 0) value |= 1u << 12;
            if (copyHop.y < 0) value |= 1u << 13;
            // Uses the code stored by validate, not davisReqAckBugfixDelay_ns directly; before any
            // successful derivation it is 0, the code for 4 ns.
            value |= delayCode_ & 0xC000u;
            return value;
        }
        case AercRegister::DvsOrigin:
            return windowCorner(origin);
        case AercRegister::DvsMax:
            return windowCorner(max);
        default:
            throw std::invalid_argument("Bad reg argument (" + std::to_string(static_cast<int>(reg)) + ") to " +
                                        "getAercRegisterContent");
    }
}

bool Oskel2DvsInterface::operator==(const Oskel2DvsInterface& o) const {
    // The size comparison has to precede std::equal, which takes no end for the second range and
    // would read past a shorter filter.
    return dropEvents == o.dropEvents && dvsMode == o.dvsMode && offEvents == o.offEvents && onEvents == o.onEvents &&
           poolingShift == o.poolingShift && copyEvents == o.copyEvents && copyHop == o.copyHop &&
           davisReqAckBugfixDelay_ns == o.davisReqAckBugfixDelay_ns && origin == o.origin && max == o.max &&
           pixelDestinations == o.pixelDestinations && filter.size() == o.filter.size() &&
           std::equal(filter.begin(), filter.end(), o.filter.begin());
}

std::string Oskel2DvsInterface::toString() const {
    // Stays in place for a mode value outside the enumeration, so an invalid configuration can
    // still be printed.
    const char* mode = "unknown";
    switch (dvsMode) {
        case DvsMode::Dvs128: mode = "Dvs128"; break;
        case DvsMode::Davis240c: mode = "Davis240c"; break;
        case DvsMode::Davis346: mode = "Davis346"; break;
        default: break;
    }
    std::ostringstream out;
    // Hops are printed with an explicit sign, such as (+1,-1), and zero appears as +0. The pixel
    // destinations and the filter are not part of the text.
    out << "dropEvents = " << flag(dropEvents) << "\ndvsMode = " << mode << "\noffEvents = " << flag(offEvents)
        << "\nonEvents = " << flag(onEvents) << "\npoolingShift = (" << poolingShift.x << "," << poolingShift.y
        << ")\ncopyEvents = " << flag(copyEvents) << "\ncopyHop = (" << std::showpos << copyHop.x << ","
        << copyHop.y << std::noshowpos << ")\ndavisReqAckBugfixDelay = " << davisReqAckBugfixDelay_ns
        << "ns\norigin = (" << origin.x << "," << origin.y << ")\nmax = (" << max.x << "," << max.y << ")\n";
    return out.str();
}

}  // namespace oskel2
