#include "trelk/reflect/type_info.hpp"

namespace trelk::traits {

TypeInfo describeType(const std::type_info& type, std::uint32_t meta, std::string_view name) {
    TypeInfo info;
    info.meta = meta;
    info.rtti = &type;
    info.name = std::string(name);
    return info;
}

}  // namespace trelk::traits
