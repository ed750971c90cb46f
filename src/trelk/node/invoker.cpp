#include "trelk/node/invoker.hpp"

namespace trelk::detail {

std::runtime_error indexOutOfRange(const char* kind, std::uint64_t index, std::size_t size, const std::string& type) {
    return std::runtime_error(std::string(kind) + " index " + std::to_string(index) + " is out of range for " + type +
                              " (" + std::to_string(size) + (size == 1 ? " entry)" : " entries)"));
}

std::runtime_error notAGetter(const char* method, const std::string& type) {
    return std::runtime_error(std::string("Method ") + method + " of " + type + " does not lead to a sub-object");
}

}  // namespace trelk::detail
