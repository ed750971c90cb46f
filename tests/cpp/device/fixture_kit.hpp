// A device type of the tests: "FixtureKit", listed by a discoverer whose devices the test
// sets and built as a small served class that records its opening and closing.
#pragma once

#include "device/device_info.hpp"
#include "device/discoverer.hpp"
#include "trelk/node/store_holder.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace devtest {

inline constexpr const char* fixtureKitName = "FixtureKit";

// What the fixture devices did ("open <serial>", "close <serial>"), oldest first.
std::vector<std::string> takeEvents();
int liveKits();

// The devices "attached" for the FixtureKit discoverer.
void setAttached(std::vector<device::DeviceInfo> devices);

class FixtureKit {
public:
    // A serial number starting with "broken" cannot be opened.
    explicit FixtureKit(const device::DeviceInfo& info);
    ~FixtureKit();
    FixtureKit(const FixtureKit&) = delete;
    FixtureKit& operator=(const FixtureKit&) = delete;

    std::string getSerialNumber() const { return info_.serial_number; }
    std::uint32_t blink(std::uint32_t times) { return times * 2; }

    device::DeviceInfo info_;
};

class FixtureDiscoverer : public device::DeviceDiscovererInterface {
public:
    std::vector<device::DeviceInfo> getDevices() const override;
};

// A record of the FixtureKit type.
device::DeviceInfo kitInfo(std::uint32_t bus, std::uint32_t address, const std::string& serial = "K");

}  // namespace devtest

TRELK_REFLECT(devtest::FixtureKit) {
    static constexpr auto methods() {
        return trelk::entries(trelk::method("get_serial_number", &T::getSerialNumber),
                              trelk::method("blink", &T::blink));
    }
};

TRELK_SERVED_ELSEWHERE(devtest::FixtureKit);
