#include "tarn2/model.hpp"

#include "tarn2/translation.hpp"
#include "tarn2/validation.hpp"

#include <sstream>
#include <stdexcept>

namespace tarn2 {

Tarn2Model::Tarn2Model(std::unique_ptr<Tarn2DeviceAPIInterface> deviceAPI)
    : loop(std::move(deviceAPI), "tarn2::Tarn2Model") {}

void Tarn2Model::applyConfiguration(const configuration::TarnConfiguration& configuration) {
    std::ostringstream report;
    if (!configuration::validate(configuration, report)) throw std::runtime_error(report.str());
    loop.api().write(event::tarnConfigurationToEvent(configuration));
}

}  // namespace tarn2
