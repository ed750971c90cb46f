// The simulated tarn2 chip behind the chip-interface module (module 2) of a daughter board,
// and the simulated mother board that carries it (chip-set id 4, the I2C master with the
// DAC7678 at 0x48 and the ADS1119 at 0x4E and 0x4F).
//
// The chip keeps every input word it receives, decodes them into input events, keeps the
// register and memory writes, and answers as the chip does: reads of registers and
// memories, and register writes while request matching is on (twice while it stays on,
// once when the write switches it), each with a context-sensitive output word of the data.
// Output events for the host are sent by emit(). Action and configuration packets are kept.
// DVS input events come out again as DVS output events while the DVS layer passes sensor
// events on (the chip's pooling, cut and mirroring are not simulated).
#pragma once

#include "fx_board.hpp"
#include "fx_tree_firmware.hpp"
#include "i2c_chips.hpp"
#include "tarn2/events.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

namespace sim {

class Tarn2Chip : public BoardModule {
public:
    static constexpr std::uint8_t moduleId = 2;

    explicit Tarn2Chip(std::weak_ptr<FxBoard> board);

    void onPacket(FxBoard& board, const Packet& packet) override;

    // Sends output words to the host, 32 to an event-word packet.
    void emit(const std::vector<std::uint64_t>& words);
    static std::uint64_t spikeWord(std::uint8_t layer, std::uint16_t feature, std::uint8_t y, std::uint8_t x,
                                   std::uint32_t timestamp);
    static std::uint64_t dvsWord(bool p, std::uint8_t y, std::uint8_t x, std::uint32_t timestamp);
    static std::uint64_t contextSensitiveWord(std::uint32_t value, std::uint32_t timestamp);

    // Every 20-bit input word received, in order.
    std::vector<std::uint64_t> words() const;
    // The input events decoded so far (runs that a register or memory run has followed).
    std::vector<tarn2::event::InputEvent> events() const;
    // How many of them there are, and how many of those are DVS events (a stream's, where a
    // configuration's register writes may reach the chip after the stream began).
    std::size_t eventCount() const;
    std::size_t dvsEventCount() const;
    std::vector<std::uint16_t> actions() const;
    // (register, value) of every configuration packet, in order.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> configWrites() const;
    // Route words received.
    std::vector<std::uint16_t> routes() const;
    // The last data written to a register; -1 when never written.
    int registerValue(std::uint8_t layer, std::uint8_t type, std::uint8_t index) const;
    std::uint64_t malformedRuns() const;
    void clear();

private:
    void decodePending(FxBoard& board);
    void answer(const tarn2::event::InputEvent& event, std::vector<std::uint64_t>& answers);
    bool passesSensorEvents() const;

    std::weak_ptr<FxBoard> board;
    mutable std::mutex mutex;
    std::vector<std::uint64_t> received;
    std::size_t decodedUpTo = 0;
    std::vector<tarn2::event::InputEvent> decoded;
    std::vector<std::uint16_t> actionCodes;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> configs;
    std::vector<std::uint16_t> routeWords;
    std::map<std::tuple<int, int, int>, std::uint16_t> registers;
    std::map<std::tuple<int, int, int, int, int>, std::uint16_t> memories;
    bool requestMatching = false;
    std::uint64_t malformed = 0;
    std::size_t dvsEvents = 0;
    std::atomic<std::uint32_t> clock{0};
};

struct Tarn2KitIds {
    static constexpr std::uint8_t chipSetId = 4, i2cMaster = 1;
    static constexpr std::uint32_t dac7678 = 0x48, ioAdc = 0x4E, coreAdc = 0x4F;
};

// The simulated tarn2 dev kit: an FX-tree mother board with the daughter board's parts.
struct Tarn2KitFirmware {
    std::shared_ptr<FxBoard> board;
    std::shared_ptr<FxTreeFirmware> fxTree;
    std::shared_ptr<I2cMasterModule> i2c = std::make_shared<I2cMasterModule>();
    std::shared_ptr<Dac7678Chip> dac7678 = std::make_shared<Dac7678Chip>();
    std::shared_ptr<Ads1119Chip> ioAdc = std::make_shared<Ads1119Chip>();
    std::shared_ptr<Ads1119Chip> coreAdc = std::make_shared<Ads1119Chip>();
    std::shared_ptr<Tarn2Chip> chip;

    explicit Tarn2KitFirmware(const std::string& serial, std::uint8_t chipSetId = Tarn2KitIds::chipSetId);
};

}  // namespace sim
