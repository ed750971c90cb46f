#include "pelmo/model.hpp"

#include <log4cpp/Category.hh>

#include <sstream>
#include <stdexcept>

namespace pelmo {

PelmoModel::PelmoModel(std::unique_ptr<PelmoDeviceAPIInterface> deviceApi) : deviceApi_(std::move(deviceApi)) {
    if (!deviceApi_) throw std::invalid_argument("PelmoModel needs a chip module.");
    thread_ = std::thread([this] { run(); });
}

PelmoModel::~PelmoModel() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
}

void PelmoModel::run() {
    while (running_.load()) {
        try {
            sinkNode_.apply();
            deviceApi_->write(sinkNode_.takeEventBuf());
            auto out = deviceApi_->read();
            if (!out.empty()) sourceNode_.write(std::move(out));
        } catch (const std::exception& error) {
            // One bad batch from the graph must not end the thread: it is dropped.
            ++failedPasses_;
            log4cpp::Category::getInstance("pelmo::PelmoModel").error(std::string("model pass failed: ") + error.what());
        }
    }
}

void PelmoModel::applyConfiguration(const configuration::PelmoConfiguration& configuration) {
    std::ostringstream findings;
    if (!configuration::validate(configuration, findings)) throw std::runtime_error(findings.str());
    deviceApi_->write(event::pelmoConfigurationToEvent(configuration));
    configuration_ = configuration;
}

}  // namespace pelmo
