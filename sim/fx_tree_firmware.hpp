// The vendor requests of an FX-tree board's firmware: SPI flash (64 KiB sectors, erase to
// 0xFF, programming clears bits, read-back), FPGA programming from the host or from flash,
// FPGA reset, and the daughter board's chip-set id.
#pragma once

#include "usb_function.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace sim {

struct ControlRecord {
    SetupPacket setup;
    std::vector<std::uint8_t> data;  // OUT data, or the IN data answered
};

class FxTreeFirmware {
public:
    static constexpr std::uint32_t sectorBytes = 0x10000;
    static constexpr std::uint32_t flashBytes = 16u << 20;

    // Installs the requests on `function`; they keep the returned state alive.
    static std::shared_ptr<FxTreeFirmware> install(UsbFunction& function);

    // None: the chip-set id request stalls.
    void setChipSetId(std::optional<std::uint8_t> id);
    // Requests of this bRequest (and wValue, unless -1) stall from now on.
    void rejectRequest(std::uint8_t bRequest, int wValue = -1);

    std::vector<std::uint8_t> flash(std::uint32_t address, std::uint32_t size) const;
    std::vector<std::uint8_t> fpgaBitstream() const;
    int fpgaResets() const;
    // (first, second) of each configure-from-flash command, as received.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> fpgaFlashConfigurations() const;
    std::vector<ControlRecord> requests() const;
    void clearRequests();

private:
    ControlReply handle(const SetupPacket& setup, const std::vector<std::uint8_t>& data);
    std::uint8_t flashByte(std::uint32_t address) const;

    mutable std::mutex mutex;
    std::map<std::uint32_t, std::vector<std::uint8_t>> sectors;  // absent: erased
    std::optional<std::uint8_t> chipSetId = std::uint8_t(0);
    std::vector<std::pair<std::uint8_t, int>> rejected;
    std::uint32_t writeAddress = 0, writeLeft = 0;
    std::uint32_t readAddress = 0, readLeft = 0;
    std::uint32_t fpgaLeft = 0;
    std::vector<std::uint8_t> bitstream;
    int resets = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> flashConfigurations;
    std::vector<ControlRecord> log;
};

}  // namespace sim
