// The member definitions of cnn::Model, for the family unit that instances it
// (template class cnn::Model<fam::CnnTraits>;).
#pragma once

#include "cnn/model.hpp"

#include <sstream>
#include <stdexcept>
#include <utility>

namespace cnn {

template <class Traits>
log4cpp::Category& Model<Traits>::modelLog = log4cpp::Category::getInstance(Traits::modelLog);

template <class Traits>
Model<Traits>::Model(std::unique_ptr<DeviceAPI> deviceAPI) : loop(std::move(deviceAPI), modelLog.getName()) {}

template <class Traits>
void Model<Traits>::applyConfiguration(const Configuration& configuration) {
    std::ostringstream report;
    if (!Traits::validate(configuration, report)) throw std::runtime_error(report.str());
    std::vector<InputEvent> events;
    Traits::toEvents(configuration, events);
    loop.api().write(events);
}

}  // namespace cnn
