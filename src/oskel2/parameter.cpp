#include "oskel2/parameter.hpp"

#include <cctype>
#include <sstream>
#include <stdexcept>

namespace oskel2 {

Oskel2Parameter::Oskel2Parameter(const ParameterInfo& row, ParamGen generator, const IdTransform& mapId) {
    if (row.id > 127) throw std::out_of_range("ID for bias name " + row.name + " is too large.");
    const std::uint8_t branch = mapId(row.id);  // an empty transform throws std::bad_function_call
    const auto generatorBits = static_cast<std::uint64_t>(static_cast<std::uint32_t>(generator));
    const std::uint64_t newAddress = (generatorBits << 19) | (static_cast<std::uint64_t>(branch) << 12);
    const std::uint64_t newCookie = parameterCookieMap.at(static_cast<std::size_t>(newAddress >> 12));

    const char letter = row.typeLetter != 0 ? row.typeLetter : (row.name.empty() ? '\0' : row.name.back());
    switch (std::toupper(static_cast<unsigned char>(letter))) {
        case 'P':
            initialType = ParameterType::p;
            type = 'P';
            break;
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

bool Oskel2Parameter::validate(util::ValidationContext context, const std::string& name, std::ostream& out) const {
    const auto label = [&context, &name] { return context() + ": Parameter " + name; };
    bool valid = true;

    const bool badForm = (address & ~(ParamGenPGMask | ParamGenBranchMask)) != 0 || ((address >> 19) & 0x3) == 3;
    if (badForm) {
        out << label() << ": address " << address << " is invalid." << std::endl;
        valid = false;
    }
    const auto index = static_cast<std::uint32_t>(address >> 12);
    if (index > 383 || cookie != parameterCookieMap.at(index)) {
        out << label() << ": address " << address << " is invalid.\n";
        valid = false;
    }

    const util::ValidationContext typeLabel = [&label] { return label() + ": type"; };
    if (switchableType)
        valid &= util::reportIfNotInArray<char, 2>(type, {'P', 'N'}, typeLabel, out);
    else
        valid &= util::reportIfNotEqual<char>(type, initialType == ParameterType::p ? 'P' : 'N', typeLabel, out);

    if (!trelk::isEnumerator(initialType))
        valid &= util::reportIfNotInArray<std::int32_t, 2>(
            static_cast<std::int32_t>(initialType), {0, 1}, [&label] { return label() + ": _initialType"; }, out);

    valid &= util::reportIfNotInRange<std::uint32_t, std::uint32_t>(
        coarseValue, 0, MaxParamGenMasterSrcSel, [&label] { return label() + ": coarseValue"; }, out);
    valid &= util::reportIfNotInRange<std::uint32_t, std::uint32_t>(
        fineValue, 0, MaxParamGenIDivFine, [&label] { return label() + ": fineValue"; }, out);
    return valid;
}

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

void initParameterMap(ParameterMap& map, const std::vector<ParameterInfo>& table, ParamGen generator,
                      const IdTransform& mapId) {
    for (const auto& row : table) {
        Oskel2Parameter parameter(row, generator, mapId);
        map.emplace(row.name, std::move(parameter));
    }
}

}  // namespace oskel2
