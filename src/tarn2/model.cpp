#include "tarn2/model.hpp"

#include "tarn2/translation.hpp"
#include "tarn2/validation.hpp"

#include <iostream>
#include <sstream>
#include <stdexcept>

namespace tarn2 {

Tarn2Model::Tarn2Model(std::unique_ptr<Tarn2DeviceAPIInterface> deviceApi) : deviceApi(std::move(deviceApi)) {
    if (!this->deviceApi) throw std::invalid_argument("tarn2::Tarn2Model needs a device API.");
    thread = std::thread(&Tarn2Model::writeFromSinkReadToSource, this);
}

Tarn2Model::~Tarn2Model() {
    running = false;
    if (thread.joinable()) thread.join();
}

std::vector<event::OutputEvent> Tarn2Model::read() { return deviceApi->read(); }

void Tarn2Model::write(const std::vector<event::InputEvent>& events) { deviceApi->write(events); }

void Tarn2Model::applyConfiguration(const configuration::TarnConfiguration& configuration) {
    std::ostringstream report;
    if (!configuration::validate(configuration, report)) throw std::runtime_error(report.str());
    deviceApi->write(event::tarnConfigurationToEvent(configuration));
}

// Each pass waits at most 10 ms for input. A failing pass is reported and the loop goes
// on, so that one bad batch neither ends the process nor stops the chip's output.
void Tarn2Model::writeFromSinkReadToSource() {
    while (running) {
        try {
            deviceApi->write(sinkNode.getEventBuf());
            sourceNode.write(deviceApi->read());
        } catch (const std::exception& error) {
            std::cerr << "tarn2::Tarn2Model: " << error.what() << std::endl;
        }
    }
}

}  // namespace tarn2
