/*
 * Answers a board's vendor control requests from in-memory state: sparse flash sectors, the
 * received FPGA bitstream and a few counters. One handler serves all registered requests; it first
 * checks the rejection list, then acts by direction and request number, and logs what it accepted.
 * Flash writes, flash reads and FPGA loading take two stages: a command sets a length, and later
 * data requests use it up. Tests or other callers inspect the results through accessors that copy
 * under the same mutex.
 */
#include "fx_tree_firmware.hpp"

#include <algorithm>

namespace sim {

namespace {
// Low byte first and without a bounds check, so callers verify that the data is 8 bytes long
// before reading offsets 0 and 4.
std::uint32_t word(const std::vector<std::uint8_t>& d, std::size_t at) {
    return std::uint32_t(d[at]) | std::uint32_t(d[at + 1]) << 8 | std::uint32_t(d[at + 2]) << 16 |
           std::uint32_t(d[at + 3]) << 24;
}
}  // namespace

std::shared_ptr<FxTreeFirmware> FxTreeFirmware::install(UsbFunction& function) {
    auto firmware = std::shared_ptr<FxTreeFirmware>(new FxTreeFirmware());
    // The handler holds the shared pointer, so the state lives as long as a copy of the handler
    // does, even if the caller drops the result.
    auto handler = [firmware](const SetupPacket& setup, const std::vector<std::uint8_t>& data) {
        return firmware->handle(setup, data);
    };
    // 0x40 marks vendor requests to the device and 0xC0 those from it. 0xB2 is in both lists: its
    // command goes out, its data comes back in.
    for (std::uint8_t request : {0xB0, 0xB1, 0xB2, 0xC0, 0xC1, 0xC3}) function.addControlRequest(0x40, request, handler);
    for (std::uint8_t request : {0xB2, 0xC2, 0xA0}) function.addControlRequest(0xC0, request, handler);
    return firmware;
}

void FxTreeFirmware::setChipSetId(std::optional<std::uint8_t> id) {
    std::lock_guard<std::mutex> lock(mutex);
    chipSetId = id;
}

void FxTreeFirmware::rejectRequest(std::uint8_t bRequest, int wValue) {
    std::lock_guard<std::mutex> lock(mutex);
    rejected.emplace_back(bRequest, wValue);
}

// The caller holds the mutex. Address 0x12345 is offset 0x2345 of sector 1; a sector missing from
// the map reads as erased.
std::uint8_t FxTreeFirmware::flashByte(std::uint32_t address) const {
    const auto it = sectors.find(address / sectorBytes);
    return it == sectors.end() ? 0xFF : it->second[address % sectorBytes];
}

std::vector<std::uint8_t> FxTreeFirmware::flash(std::uint32_t address, std::uint32_t size) const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::uint8_t> bytes(size);
    // Addresses wrap at the flash size, so a range running past the end continues at 0.
    for (std::uint32_t i = 0; i < size; ++i) bytes[i] = flashByte((address + i) % flashBytes);
    return bytes;
}

std::vector<std::uint8_t> FxTreeFirmware::fpgaBitstream() const {
    std::lock_guard<std::mutex> lock(mutex);
    return bitstream;
}

int FxTreeFirmware::fpgaResets() const {
    std::lock_guard<std::mutex> lock(mutex);
    return resets;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> FxTreeFirmware::fpgaFlashConfigurations() const {
    std::lock_guard<std::mutex> lock(mutex);
    return flashConfigurations;
}

std::vector<ControlRecord> FxTreeFirmware::requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
}

void FxTreeFirmware::clearRequests() {
    std::lock_guard<std::mutex> lock(mutex);
    log.clear();
}

ControlReply FxTreeFirmware::handle(const SetupPacket& setup, const std::vector<std::uint8_t>& data) {
    std::lock_guard<std::mutex> lock(mutex);
    // Checked before anything else, so a rejected request changes no state and is not logged. A
    // negative value matches any wValue.
    for (const auto& [request, value] : rejected)
        if (request == setup.bRequest && (value < 0 || value == setup.wValue)) return std::nullopt;
    std::vector<std::uint8_t> reply;
    const bool command = setup.wValue == 1;
    if (!setup.isIn()) {
        switch (setup.bRequest) {
        case 0xB0: {  // erase one sector
            // wIndex is a sector number, not an address: 3 erases 0x30000 to 0x3FFFF. Removing the
            // entry is enough, since absence means 0xFF.
            sectors.erase(setup.wIndex);
            break;
        }
        case 0xB1:  // flash write: command (length, address), then data
            if (command) {
                if (data.size() != 8) return std::nullopt;
                writeLeft = word(data, 0);
                writeAddress = word(data, 4);
            } else {
                // Address and remaining length carry over between data requests. Bytes beyond the
                // announced length are ignored.
                for (std::size_t i = 0; i < data.size() && writeLeft > 0; ++i, --writeLeft, ++writeAddress) {
                    const std::uint32_t a = writeAddress % flashBytes;
                    auto& sector = sectors[a / sectorBytes];
                    // The lookup above creates an empty vector for a new sector; it must be filled
                    // before it is indexed.
                    if (sector.empty()) sector.assign(sectorBytes, 0xFF);
                    // Writing 0xF0 over 0x3C leaves 0x30; an erase is needed to set bits again.
                    sector[a % sectorBytes] &= data[i];  // programming only clears bits
                }
            }
            break;
        case 0xB2:  // flash read command
            if (data.size() != 8) return std::nullopt;
            readLeft = word(data, 0);
            readAddress = word(data, 4);
            break;
        case 0xC0:  // FPGA program from host: command (length, length), then data
            if (command) {
                if (data.size() != 8) return std::nullopt;
                fpgaLeft = word(data, 0);
                // A new command discards the earlier bitstream, so fpgaBitstream() shows the
                // latest load, possibly still partial.
                bitstream.clear();
            } else {
                const std::size_t n = std::min<std::size_t>(data.size(), fpgaLeft);
                bitstream.insert(bitstream.end(), data.begin(), data.begin() + std::ptrdiff_t(n));
                fpgaLeft -= std::uint32_t(n);
            }
            break;
        case 0xC1:
            if (data.size() != 8) return std::nullopt;
            flashConfigurations.emplace_back(word(data, 0), word(data, 4));
            break;
        case 0xC3:
            ++resets;
            break;
        default:
            return std::nullopt;
        }
    } else {
        switch (setup.bRequest) {
        case 0xB2: {  // flash read data
            // After a command for 100 bytes, reads of 64 return 64, then 36, then an empty reply.
            const std::uint32_t n = std::min<std::uint32_t>(setup.wLength, readLeft);
            for (std::uint32_t i = 0; i < n; ++i) reply.push_back(flashByte((readAddress + i) % flashBytes));
            readAddress += n;
            readLeft -= n;
            break;
        }
        case 0xC2:  // FPGA configure status: done
            reply = {1, 0, 0, 0, 0, 0, 0, 0};
            break;
        case 0xA0:
            if (!chipSetId) return std::nullopt;
            reply = {*chipSetId};
            break;
        default:
            return std::nullopt;
        }
    }
    // Requests that returned nullopt above do not reach this point, so the log holds accepted
    // ones.
    log.push_back({setup, setup.isIn() ? reply : data});
    return reply;
}

}  // namespace sim
