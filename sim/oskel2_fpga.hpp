// The oskel2 FPGA image of a simulated Opal Kelly module (dev board or stack): it keeps
// the configuration words each chip receives, answers with the SADC samples and firing
// rates a test sets, and turns event words into output or error events on request.
//
// Test requests: event pairs on the input interface bus (II) come back as output events
// unchanged; pairs on any other bus (W on a stack) come back as one error event each, made
// of the pair (5 bytes on the dev board, 8 on the stack). Enabling the sADC output sends the
// samples and rates of every chip, and so does setting them while it is enabled.
#pragma once

#include "fx_board.hpp"
#include "opal_kelly_module.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace sim {

class Oskel2Fpga : public BoardModule {
public:
    struct Reset {
        std::uint32_t type;
        std::uint32_t chips;
    };
    struct EventPair {
        std::uint32_t chip, bus, first, second;
    };

    Oskel2Fpga(FxBoard& board, bool stack, std::uint32_t chips);

    void onPacket(FxBoard& board, const Packet& packet) override;

    // Configuration words each chip received since its last power cycle, in order.
    std::vector<std::uint64_t> words(std::uint32_t chip) const;
    std::size_t wordCount(std::uint32_t chip) const;
    std::vector<Reset> resets() const;
    std::vector<EventPair> events() const;
    // (group << 12 | name, value) of every module configuration packet.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> moduleConfigs() const;
    std::vector<std::vector<std::uint8_t>> calibrationDacWrites() const;
    std::uint32_t sadcPeriodTicks() const;

    void recordDac(const std::vector<std::uint8_t>& payload) {
        std::lock_guard<std::mutex> lock(mutex);
        dacLog.push_back(payload);
    }

    void setSadcValues(std::uint32_t chip, const std::array<std::uint32_t, 64>& values);
    void setFiringRates(std::uint32_t chip, std::uint32_t core, const std::array<std::uint32_t, 256>& rates);

private:
    void sendSamplesLocked(std::vector<Packet>& out) const;

    FxBoard& board;
    const bool stack;
    const std::uint32_t chipCount;
    mutable std::mutex mutex;
    std::vector<std::vector<std::uint64_t>> chipWords;
    std::vector<Reset> resetLog;
    std::vector<EventPair> eventLog;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> configLog;
    std::vector<std::vector<std::uint8_t>> dacLog;
    std::vector<std::array<std::uint32_t, 64>> sadc;
    std::vector<std::array<std::array<std::uint32_t, 256>, 4>> rates;
    bool sadcEnabled = false;
    std::uint32_t periodTicks = 0;
};

// A module of the given kind carrying the oskel2 image.
struct Oskel2Module {
    std::shared_ptr<OkPacketImage> image;
    std::shared_ptr<Oskel2Fpga> fpga;
    std::shared_ptr<OpalKellyModule> module;
};
Oskel2Module makeOskel2Module(bool stack, std::uint32_t chips, const std::string& serial);

}  // namespace sim
