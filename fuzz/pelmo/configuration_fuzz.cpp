// A pelmo configuration decoded from outside bytes (binary, then the same bytes as
// JSON) is validated, translated and packed: every stage either succeeds or throws.
#include "pelmo/configuration.hpp"
#include "pelmo/event.hpp"
#include "pelmo/spi.hpp"
#include "trelk/archive/json.hpp"
#include "pelmo/serialization.hpp"

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <string>

namespace {

void exercise(const pelmo::configuration::PelmoConfiguration& configuration) {
    std::ostringstream report;
    const bool valid = pelmo::configuration::validate(configuration, report);
    try {
        const auto events = pelmo::event::pelmoConfigurationToEvent(configuration);
        for (const auto& command : pelmo::toSpiCommands(events)) (void)pelmo::spiCommandPayload(command);
    } catch (const std::exception&) {
        // A configuration that passed validation must always translate and pack.
        if (valid) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        trelk::ByteInputStream stream(data, size);
        exercise(trelk::deserializeElement<pelmo::configuration::PelmoConfiguration>(stream));
    } catch (const std::exception&) {
    }
    try {
        pelmo::configuration::PelmoConfiguration configuration;
        trelk::loadStateFromJSON(configuration, std::string(reinterpret_cast<const char*>(data), size));
        exercise(configuration);
    } catch (const std::exception&) {
    }
    return 0;
}
