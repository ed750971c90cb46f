// The board side of a pelmo dev kit: the chip module (module 2) that takes SPI commands,
// keeps the registers and memory words written, answers every command with its frame
// (reads filled from what was written), turns input spikes into output spikes and the
// readout action into a readout; and the kit around it (FX-tree requests with chip-set
// id 5, the I2C master with the supply-measurement ADS1119 at address 64).
#pragma once

#include "fx_board.hpp"
#include "fx_tree_firmware.hpp"
#include "i2c_chips.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

struct PelmoSpiCommand {
    bool write = false;
    bool memory = false;
    std::uint32_t address = 0;
    std::vector<std::uint32_t> data;  // the words sent (placeholders for a read)
};

struct PelmoInputSpike {
    std::uint8_t neuron = 0;
    std::uint32_t timestamp = 0;
};

class PelmoChipModule : public BoardModule {
public:
    static constexpr std::uint8_t moduleId = 2;

    void onPacket(FxBoard& board, const Packet& packet) override;

    // Every SPI command received, in order.
    std::vector<PelmoSpiCommand> commands() const;
    std::vector<PelmoInputSpike> inputSpikes() const;
    // Payloads of raw SPI packets, module configuration writes (address, value) and actions.
    std::vector<std::vector<std::uint8_t>> rawSpi() const;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> configWrites() const;
    std::vector<std::uint16_t> actions() const;
    // Packets that fit no command, counted.
    std::uint64_t malformedPackets() const;

    std::uint32_t registerValue(std::uint8_t address) const;
    std::uint32_t memoryValue(std::uint32_t address) const;

    // Each input spike (n, t) comes back as the output spike (n, t + delay).
    void setSpikeDelay(std::uint32_t delay);
    // The eight neuron values of every readout (readouts are numbered from 0).
    void setReadoutValues(const std::vector<std::int16_t>& values);
    // False: SPI commands are taken but not answered.
    void setAnswering(bool answer);
    // Waits (bounded) until at least `count` SPI commands arrived.
    bool waitForCommands(std::size_t count, std::chrono::milliseconds limit) const;

private:
    void onSpiCommand(FxBoard& board, const Packet& packet);

    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::map<std::uint8_t, std::uint32_t> registers;
    std::map<std::uint32_t, std::uint32_t> memory;
    std::vector<PelmoSpiCommand> received;
    std::vector<PelmoInputSpike> spikes;
    std::vector<std::vector<std::uint8_t>> raw;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> configs;
    std::vector<std::uint16_t> actionCodes;
    std::uint64_t malformed = 0;
    std::uint32_t spikeDelay = 1;
    std::vector<std::int16_t> readoutValues = std::vector<std::int16_t>(8, 0);
    std::uint32_t readouts = 0;
    bool answering = true;
};

// A pelmo dev kit on the simulated bus: plug `board`.
struct PelmoKitFirmware {
    static constexpr std::uint8_t chipSetId = 5;
    static constexpr std::uint8_t i2cMasterId = 1;
    static constexpr std::uint32_t ads1119Address = 64;

    std::shared_ptr<FxBoard> board;
    std::shared_ptr<FxTreeFirmware> fxTree;
    std::shared_ptr<I2cMasterModule> i2c = std::make_shared<I2cMasterModule>();
    std::shared_ptr<Ads1119Chip> ads1119 = std::make_shared<Ads1119Chip>();
    std::shared_ptr<PelmoChipModule> chip = std::make_shared<PelmoChipModule>();

    explicit PelmoKitFirmware(const std::string& serial)
        : board(std::make_shared<FxBoard>(FxBoard::motherBoardProductId, serial)),
          fxTree(FxTreeFirmware::install(*board)) {
        fxTree->setChipSetId(chipSetId);
        i2c->addChip(ads1119Address, ads1119);
        board->addModule(i2cMasterId, i2c);
        board->addModule(PelmoChipModule::moduleId, chip);
    }
};

}  // namespace sim
