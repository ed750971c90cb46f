/*
 * Builds, checks and prints chip biases and guards the maps that hold them by name. The
 * constructor turns a table row into an address and stamps it with the cookie found for that
 * address; validate repeats the lookup, so address and cookie have to change together. Checks on
 * whole maps come in two kinds: validateParameters writes a line per problem and returns a bool,
 * while requireParameterNames and its wrappers look at names alone and throw. The overload that
 * takes a table and requireParameterNames share nameDifferences.
 */
#include "oskel2/parameter.hpp"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace oskel2 {

Oskel2Parameter::Oskel2Parameter(const ParameterInfo& row, ParamGen generator, const IdTransform& mapId) {
    // Checks the id before mapping only. mapId must itself return at most 127, since a branch of
    // 128 would set bit 19, which belongs to the generator.
    if (row.id > 127) throw std::out_of_range("ID for bias name " + row.name + " is too large.");
    const std::uint8_t branch = mapId(row.id);  // an empty transform throws std::bad_function_call
    const auto generatorBits = static_cast<std::uint64_t>(static_cast<std::uint32_t>(generator));
    // Generator value 1 and branch 9 give (1 << 19) | (9 << 12) = 561152; shifted right by 12 that
    // is 137 = 1 * 128 + 9, the cookie index.
    const std::uint64_t newAddress = (generatorBits << 19) | (static_cast<std::uint64_t>(branch) << 12);
    const std::uint64_t newCookie = parameterCookieMap.at(static_cast<std::size_t>(newAddress >> 12));

    // An explicit letter wins over the name: NCCF_REF_L_V carries 'n' and becomes a fixed N, while
    // NCCF_CAL_REFBIAS_V carries 0, so its final V makes it switchable. An empty name without a
    // letter ends in the default case and throws.
    const char letter = row.typeLetter != 0 ? row.typeLetter : (row.name.empty() ? '\0' : row.name.back());
    switch (std::toupper(static_cast<unsigned char>(letter))) {
        case 'P':
            initialType = ParameterType::p;
            type = 'P';
            break;
        // V is no type of its own: the bias starts as N, and validate then accepts either P or N.
        case 'V':
            initialType = ParameterType::n;
            switchableType = true;
            type = 'N';
            break;
        case 'N':
            initialType = ParameterType::n;
            type = 'N';
            break;
        default:
            throw std::logic_error("Cannot determine P or N type for parameter name " + row.name);
    }
    address = newAddress;
    cookie = newCookie;
}

// Runs every check even after a failure, because &= on bools still evaluates its right side; one
// call therefore lists all problems of the bias.
bool Oskel2Parameter::validate(util::ValidationContext context, const std::string& name, std::ostream& out) const {
    const auto label = [&context, &name] { return context() + ": Parameter " + name; };
    bool valid = true;

    // The mask refuses bits 0-11 and anything above bit 20. Generator 3 lies inside the mask and
    // needs the second test.
    const bool badForm = (address & ~(ParamGenPGMask | ParamGenBranchMask)) != 0 || ((address >> 19) & 0x3) == 3;
    if (badForm) {
        out << label() << ": address " << address << " is invalid." << std::endl;
        valid = false;
    }
    // The range test must stay first, as it keeps the cookie lookup within its 384 entries (2 *
    // 128 + 127 = 383). The shift drops bits 0-11, so 0x1001 finds the same cookie as 0x1000 and
    // only the test above refuses it.
    const auto index = static_cast<std::uint32_t>(address >> 12);
    if (index > 383 || cookie != parameterCookieMap.at(index)) {
        out << label() << ": address " << address << " is invalid.\n";
        valid = false;
    }

    // A switchable bias may hold either letter; a fixed one must still hold the letter of its
    // initial type.
    const util::ValidationContext typeLabel = [&label] { return label() + ": type"; };
    if (switchableType)
        valid &= util::reportIfNotInArray<char, 2>(type, {'P', 'N'}, typeLabel, out);
    else
        valid &= util::reportIfNotEqual<char>(type, initialType == ParameterType::p ? 'P' : 'N', typeLabel, out);

    // Covers a value that is no enumerator, for instance one cast from an integer; the cast makes
    // the message show it as a number.
    if (!trelk::isEnumerator(initialType))
        valid &= util::reportIfNotInArray<std::int32_t, 2>(
            static_cast<std::int32_t>(initialType), {0, 1}, [&label] { return label() + ": _initialType"; }, out);

    valid &= util::reportIfNotInRange<std::uint32_t, std::uint32_t>(
        coarseValue, 0, MaxParamGenMasterSrcSel, [&label] { return label() + ": coarseValue"; }, out);
    valid &= util::reportIfNotInRange<std::uint32_t, std::uint32_t>(
        fineValue, 0, MaxParamGenIDivFine, [&label] { return label() + ": fineValue"; }, out);
    return valid;
}

// Reverses the packing of the constructor: 561152 gives {1, 9}. Bits outside the two fields are
// dropped without notice.
std::pair<std::uint32_t, std::uint32_t> Oskel2Parameter::getPGAndBranchPair() const {
    return {static_cast<std::uint32_t>((address >> 19) & 0x3), static_cast<std::uint32_t>((address >> 12) & 0x7F)};
}

std::string Oskel2Parameter::toString() const {
    const auto [generator, branch] = getPGAndBranchPair();
    std::ostringstream out;
    out << "PG" << generator << " branch " << branch << ": (" << coarseValue << "," << fineValue << "," << type
        << ")";
    return out.str();
}

// Line order is unspecified because the map is unordered, so two equal maps may print differently.
// An empty map gives an empty string.
std::string parameterMapToString(const ParameterMap& map, const std::string& prefix) {
    std::string text;
    for (const auto& [name, parameter] : map) text += prefix + name + " " + parameter.toString() + "\n";
    return text;
}

bool validateParameters(const ParameterMap& map, util::ValidationContext context, std::ostream& out) {
    bool valid = true;
    for (const auto& [name, parameter] : map) valid &= parameter.validate(context, name, out);
    return valid;
}

namespace {
// The names of the table the map lacks, and the map's names the table does not hold.
std::pair<std::vector<std::string>, std::vector<std::string>> nameDifferences(const ParameterMap& map,
                                                                                const std::vector<ParameterInfo>& table) {
    std::vector<std::string> missing, unknown;
    // Counts table names found in the map. As long as names are unique in the table, a count equal
    // to the map's size proves that the map holds no other name, and the slower scan below is
    // skipped.
    std::size_t present = 0;
    for (const auto& row : table) {
        if (map.count(row.name) != 0)
            ++present;
        else
            missing.push_back(row.name);
    }
    if (present != map.size()) {
        for (const auto& entry : map) {
            const std::string& name = entry.first;
            const bool known = std::any_of(table.begin(), table.end(), [&name](const auto& row) { return row.name == name; });
            if (!known) unknown.push_back(name);
        }
        // Hash order would make messages vary; sorting fixes it. The missing names already follow
        // the table's order.
        std::sort(unknown.begin(), unknown.end());
    }
    return {std::move(missing), std::move(unknown)};
}

// At most eight names, then how many more.
std::string nameList(const std::vector<std::string>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < 8; ++i) text += (i == 0 ? "" : ", ") + names[i];
    // Ten names give the first eight and " and 2 more".
    if (names.size() > 8) text += " and " + std::to_string(names.size() - 8) + " more";
    return text;
}
}  // namespace

bool validateParameters(const ParameterMap& map, const std::vector<ParameterInfo>& table,
                        util::ValidationContext context, std::ostream& out) {
    // Entry problems are written first, then missing names, then unknown ones. An empty map fails
    // here unless the table is empty too, whereas requireParameterNames accepts it.
    bool valid = validateParameters(map, context, out);
    const auto [missing, unknown] = nameDifferences(map, table);
    for (const auto& name : missing) out << context() << ": Parameter " << name << " is missing.\n";
    for (const auto& name : unknown) out << context() << ": Parameter " << name << " is not a parameter of this map.\n";
    return valid && missing.empty() && unknown.empty();
}

// Compares names only; values, addresses and cookies are left to validate. The text lists both
// kinds of difference, so one exception describes the whole mismatch.
void requireParameterNames(const ParameterMap& map, const std::vector<ParameterInfo>& table, const std::string& what) {
    if (map.empty()) return;
    const auto [missing, unknown] = nameDifferences(map, table);
    if (missing.empty() && unknown.empty()) return;
    std::string text = what + " must hold no parameters or exactly the " + std::to_string(table.size()) +
                       " parameters of its table";
    if (!missing.empty()) text += "; missing: " + nameList(missing);
    if (!unknown.empty()) text += "; unknown: " + nameList(unknown);
    throw std::invalid_argument(text);
}

void checkCoreParameterNames(const ParameterMap& map) {
    requireParameterNames(map, CoreSpecificParameterInfo, "Oskel2Core parameters");
}
void checkGlobalParameterNames(const ParameterMap& map) {
    requireParameterNames(map, GlobalParameterInfo, "Oskel2Chip globalParameters");
}
void checkPairParameterNames(const ParameterMap& map) {
    requireParameterNames(map, PairSpecificParameterInfo, "Oskel2Chip shared parameters");
}
// Stops at the first group that fails, and the message carries its index 0 to 2; later groups are
// then not looked at.
void checkSadcGroupParameterNames(const std::array<ParameterMap, 3>& maps) {
    for (std::size_t g = 0; g < maps.size(); ++g)
        requireParameterNames(maps[g], SadcGroupParameterInfo, "Oskel2Chip SADC group " + std::to_string(g) + " parameters");
}
void checkBioampCommonParameterNames(const ParameterMap& map) {
    requireParameterNames(map, BioampCommonParameterInfo, "Oskel2Bioamps commonParameters");
}

void initParameterMap(ParameterMap& map, const std::vector<ParameterInfo>& table, ParamGen generator,
                      const IdTransform& mapId) {
    for (const auto& row : table) {
        // Built before the insertion, so a bad row throws even if its name is already present.
        // Rows added before the throw stay in the map.
        Oskel2Parameter parameter(row, generator, mapId);
        map.emplace(row.name, std::move(parameter));
    }
}

}  // namespace oskel2
