#include "trelk/node/call_error.hpp"

namespace trelk {

ErrorKind CallError::kindOf(const std::exception& error) noexcept {
    if (dynamic_cast<const std::invalid_argument*>(&error) != nullptr) return ErrorKind::invalidArgument;
    if (dynamic_cast<const std::out_of_range*>(&error) != nullptr) return ErrorKind::outOfRange;
    if (dynamic_cast<const StaleIncarnation*>(&error) != nullptr) return ErrorKind::staleIncarnation;
    return ErrorKind::runtime;
}

std::exception_ptr CallError::exception() const {
    switch (kind) {
        case ErrorKind::invalidArgument: return std::make_exception_ptr(std::invalid_argument(text));
        case ErrorKind::outOfRange: return std::make_exception_ptr(std::out_of_range(text));
        default: return std::make_exception_ptr(std::runtime_error(text));
    }
}

}  // namespace trelk
