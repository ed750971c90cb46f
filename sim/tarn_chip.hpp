// The simulated chip of the tarn family behind the chip-interface module (module 2) of an
// FX3 dev kit, and the simulated dev kit that carries it (USB 0x04B4:0x5BC1, an I2C master
// as module 1).
//
// The chip keeps every word it receives, by packet kind, keeps what register and memory
// writes store, and answers register, memory and probe reads from that. It computes no
// network: its output events are the words a test hands to emit(). Action, configuration
// and route packets are kept.
#pragma once

#include "fx_board.hpp"
#include "fx_tree_firmware.hpp"
#include "i2c_chips.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class TarnChip : public BoardModule {
public:
    static constexpr std::uint8_t moduleId = 2;
    // Packet kinds the chip interface receives (the extended format of their raw packets);
    // spike packets are event-word packets.
    enum Kind : std::uint8_t { inputInterface = 1, registerWrite = 3, registerRead = 4, memoryWrite = 5,
                               memoryRead = 6, probeRead = 10, spike = 0xFF };

    explicit TarnChip(std::weak_ptr<FxBoard> board);

    void onPacket(FxBoard& board, const Packet& packet) override;

    // Sends output words to the host, 32 to an event-word packet.
    void emit(const std::vector<std::uint64_t>& words);

    // Every word received in packets of this kind, in order.
    std::vector<std::uint64_t> words(Kind kind) const;
    std::vector<std::uint16_t> actions() const;
    // (address, value) of every configuration packet, in order.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> configWrites() const;
    std::vector<std::uint16_t> routes() const;
    // The last data written; -1 when never written.
    int registerValue(std::uint8_t layer, std::uint8_t index) const;
    int memoryValue(std::uint8_t layer, std::uint16_t address) const;
    // What a probe read of the core answers (0 until set).
    void setProbeValue(std::uint8_t core, std::uint8_t value);

private:
    std::weak_ptr<FxBoard> board;
    mutable std::mutex mutex;
    std::map<Kind, std::vector<std::uint64_t>> received;
    std::vector<std::uint16_t> actionCodes;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> configs;
    std::vector<std::uint16_t> routeWords;
    std::map<std::pair<int, int>, std::uint16_t> registers;
    std::map<std::pair<int, int>, std::uint16_t> memories;
    std::map<int, std::uint8_t> probes;
};

struct TarnKitIds {
    static constexpr std::uint8_t i2cMaster = 1;
};

// The simulated dev kit of the tarn family: an FX-tree board with the chip interface and
// an I2C master, with INA226 monitors at the given I2C addresses (the mirel kit has them at
// 0x40, 0x41 and 0x44; an address left out is a monitor that never answers).
struct TarnKitFirmware {
    std::shared_ptr<FxBoard> board;
    std::shared_ptr<FxTreeFirmware> fxTree;
    std::shared_ptr<I2cMasterModule> i2c = std::make_shared<I2cMasterModule>();
    std::shared_ptr<TarnChip> chip;
    std::map<std::uint32_t, std::shared_ptr<Ina226Chip>> monitors;

    explicit TarnKitFirmware(const std::string& serial, const std::vector<std::uint32_t>& monitorAddresses = {});
    // The monitor at an address; std::out_of_range when there is none.
    Ina226Chip& monitor(std::uint32_t address) const;
};

}  // namespace sim
