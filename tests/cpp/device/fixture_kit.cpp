#include "fixture_kit.hpp"

#include "device/registration.hpp"
#include "trelk/node/invoker.hpp"

#include <mutex>
#include <stdexcept>
#include <utility>

TRELK_SERVE(devtest::FixtureKit);

// The whole type in one place, as a board registers itself.
VELTO_REGISTER_DEVICE_TYPE(fixtureKit, devtest::fixtureKitName, devtest::FixtureDiscoverer, devtest::FixtureKit);

namespace devtest {

namespace {
std::mutex mutex;
std::vector<std::string> events;
std::vector<device::DeviceInfo> attached;
int live = 0;

void record(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
}
}  // namespace

std::vector<std::string> takeEvents() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(events, {});
}

int liveKits() {
    std::lock_guard<std::mutex> lock(mutex);
    return live;
}

void setAttached(std::vector<device::DeviceInfo> devices) {
    std::lock_guard<std::mutex> lock(mutex);
    attached = std::move(devices);
}

FixtureKit::FixtureKit(const device::DeviceInfo& info) : info_(info) {
    if (info.serial_number.rfind("broken", 0) == 0) throw std::runtime_error("cannot open " + info.serial_number);
    record("open " + info.serial_number);
    std::lock_guard<std::mutex> lock(mutex);
    ++live;
}

FixtureKit::~FixtureKit() {
    record("close " + info_.serial_number);
    std::lock_guard<std::mutex> lock(mutex);
    --live;
}

std::vector<device::DeviceInfo> FixtureDiscoverer::getDevices() const {
    std::lock_guard<std::mutex> lock(mutex);
    return attached;
}

device::DeviceInfo kitInfo(std::uint32_t bus, std::uint32_t address, const std::string& serial) {
    return device::DeviceInfo(serial, bus, address, 0, fixtureKitName, 0);
}

}  // namespace devtest
