/*
 * Builds the error text for a value that names no enumerator: both public overloads turn their
 * number into digits and share one helper.
 */
#include "trelk/reflect/enum.hpp"

namespace trelk::detail {

namespace {
// A null member drops the middle part, so 7 gives "Value 7 names no enumerator of T" for a type T.
std::string enumeratorlessText(const std::string& number, const char* member, std::string_view type) {
    return "Value " + number + (member ? std::string(" of member ") + member : std::string()) +
           " names no enumerator of " + std::string(type);
}
}  // namespace

std::string enumeratorlessText(long long value, const char* member, std::string_view type) {
    return enumeratorlessText(std::to_string(value), member, type);
}

std::string enumeratorlessText(unsigned long long value, const char* member, std::string_view type) {
    return enumeratorlessText(std::to_string(value), member, type);
}

}  // namespace trelk::detail
