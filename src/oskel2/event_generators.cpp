/*
 * Keeps the throw out of line, so the inline word builders carry only the test.
 */
#include "oskel2/event_generators.hpp"

#include <stdexcept>
#include <string>

namespace oskel2::detail {

void throwBoundViolated(const char* builder, const char* bound) {
    throw std::out_of_range(std::string(builder) + ": bound violated: " + bound);
}

}  // namespace oskel2::detail
