// One named bias of an oskel2 chip and the maps that hold them.
#pragma once

#include "oskel2/enums.hpp"
#include "oskel2/parameter_tables.hpp"
#include "oskel2/report.hpp"
#include "trelk/reflect/reflection.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace oskel2 {

inline constexpr std::uint32_t MaxParamGenMasterSrcSel = 5;  // largest coarse value
inline constexpr std::uint32_t MaxParamGenIDivFine = 255;    // largest fine value
inline constexpr std::uint64_t ParamGenBranchMask = 0x7F000;  // bits 12 to 18
inline constexpr std::uint64_t ParamGenPGMask = 0x180000;     // bits 19 and 20

// Maps a table id to the branch used on the chip.
using IdTransform = std::function<std::uint8_t(std::uint8_t)>;

inline std::uint8_t identityId(std::uint8_t id) { return id; }

// A bias: type letter, coarse and fine current, and its address (generator in bits
// 19-20, branch in bits 12-18) stamped with the process's cookie for that address.
class Oskel2Parameter {
public:
    char type = 0;
    std::uint32_t coarseValue = 0;
    std::uint32_t fineValue = 0;
    std::uint64_t address = 0;
    std::uint64_t cookie = 0;
    ParameterType initialType = ParameterType::p;
    bool switchableType = false;

    Oskel2Parameter() = default;

    // Builds the bias of a table row on a generator. Throws std::out_of_range for an
    // id of 128 or more or an address past the cookie table, std::logic_error for a
    // type letter other than P, N or V.
    Oskel2Parameter(const ParameterInfo& row, ParamGen generator, const IdTransform& mapId = identityId);

    // Appends "<context>: Parameter <name>: ..." lines; true when valid.
    bool validate(util::ValidationContext context, const std::string& name, std::ostream& out) const;

    // "PG<g> branch <b>: (<coarse>,<fine>,<type>)".
    std::string toString() const;
    std::pair<std::uint32_t, std::uint32_t> getPGAndBranchPair() const;
    char getInitialType() const { return initialType == ParameterType::n ? 'N' : 'P'; }
    bool isTypeSwitchable() const { return switchableType; }
    std::uint64_t getAddress() const { return address; }

    bool operator==(const Oskel2Parameter& other) const {
        return type == other.type && coarseValue == other.coarseValue && fineValue == other.fineValue &&
               address == other.address && cookie == other.cookie && initialType == other.initialType &&
               switchableType == other.switchableType;
    }
    bool operator!=(const Oskel2Parameter& other) const { return !(*this == other); }
};
TRELK_REFLECT_HERE(Oskel2Parameter) {
    using constructors = trelk::Constructors<trelk::Args<>>;
    static constexpr auto members() {
        return trelk::entries(trelk::member("type", &T::type), trelk::member("coarseValue", &T::coarseValue),
                              trelk::member("fineValue", &T::fineValue), trelk::member("_address", &T::address),
                              trelk::member("_cookie", &T::cookie), trelk::member("_initialType", &T::initialType),
                              trelk::member("_switchableType", &T::switchableType));
    }
    static constexpr auto methods() {
        return trelk::entries(trelk::method("__str__", &T::toString),
                              trelk::method("getPgAndBranchPair", &T::getPGAndBranchPair),
                              trelk::method("getInitialType", &T::getInitialType),
                              trelk::method("isTypeSwitchable", &T::isTypeSwitchable));
    }
};

// Bias name to bias; iteration follows the container.
using ParameterMap = std::unordered_map<std::string, Oskel2Parameter>;

// One line per entry: prefix, name, a space, the entry's text.
std::string parameterMapToString(const ParameterMap& map, const std::string& prefix);

// Validates every entry (all of them, even after a failure).
bool validateParameters(const ParameterMap& map, util::ValidationContext context, std::ostream& out);
// The same, and a line for every name of the table the map lacks and every name it holds
// beyond the table: the whole map of a table.
bool validateParameters(const ParameterMap& map, const std::vector<ParameterInfo>& table,
                        util::ValidationContext context, std::ostream& out);

// The rules of the maps of fixed names (their member rules): each throws
// std::invalid_argument naming the missing and unknown names when a map holds some but
// not exactly the names of its table. An empty map (that of a record not made yet, as a
// default Oskel2Core's) is taken; validation refuses it.
void requireParameterNames(const ParameterMap& map, const std::vector<ParameterInfo>& table, const std::string& what);
void checkCoreParameterNames(const ParameterMap& map);
void checkGlobalParameterNames(const ParameterMap& map);
void checkPairParameterNames(const ParameterMap& map);
void checkSadcGroupParameterNames(const std::array<ParameterMap, 3>& maps);
void checkBioampCommonParameterNames(const ParameterMap& map);

// Adds one parameter per table row (a name already present keeps its entry).
void initParameterMap(ParameterMap& map, const std::vector<ParameterInfo>& table, ParamGen generator,
                      const IdTransform& mapId = identityId);

}  // namespace oskel2
