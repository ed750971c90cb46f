/*
 * Validates a configuration, translates it into chip writes and hands them to the loop that owns
 * the chip module.
 */
#include "pelmo/model.hpp"

#include <sstream>
#include <stdexcept>

namespace pelmo {

PelmoModel::PelmoModel(std::unique_ptr<PelmoDeviceAPIInterface> deviceAPI)
    : loop_(std::move(deviceAPI), "pelmo::PelmoModel") {}

void PelmoModel::applyConfiguration(const configuration::PelmoConfiguration& configuration) {
    std::ostringstream findings;
    if (!configuration::validate(configuration, findings)) throw std::runtime_error(findings.str());
    loop_.api().write(event::pelmoConfigurationToEvent(configuration));
    // Stored last: if translation or write throws, the previous configuration stays.
    configuration_ = configuration;
}

}  // namespace pelmo
