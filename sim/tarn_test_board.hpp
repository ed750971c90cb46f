// The simulated tarn test board: an Opal Kelly module whose FPGA carries the board packet
// stream to the ADC (module 1), the tarn chip interface (2), a DAC (3) and the BIST
// module (5).
//
// The chip interface keeps every word it receives with the kind of packet it came in, and
// every action, route and configuration write; output words for the host are sent by
// emit(). It computes no network. The BIST module keeps what it receives and answers its
// start action (240) with the records a test set.
#pragma once

#include "adc_module.hpp"
#include "fx_board.hpp"
#include "opal_kelly_module.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// Keeps the control packets of a module (actions, routes, configuration writes).
class ModuleControlLog {
public:
    // True when the packet was a control packet.
    bool take(const Packet& packet);
    std::vector<std::uint16_t> actions() const;
    std::vector<std::vector<std::uint16_t>> routes() const;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> configWrites() const;

protected:
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;

private:
    std::vector<std::uint16_t> actionCodes;
    std::vector<std::vector<std::uint16_t>> routeWords;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> configs;
};

struct TarnChipWord {
    int kind;              // extended format of the raw packet, or spikeWords for event words
    std::uint64_t value;

    static constexpr int spikeWords = -1;
    bool operator==(const TarnChipWord& o) const { return kind == o.kind && value == o.value; }
};

class TarnChipInterface : public BoardModule, public ModuleControlLog {
public:
    static constexpr std::uint8_t moduleId = 2;

    explicit TarnChipInterface(FxBoard& board) : board(board) {}
    void onPacket(FxBoard& board, const Packet& packet) override;

    // Every word received, in order.
    std::vector<TarnChipWord> words() const;
    // Waits (bounded) until at least `count` words arrived.
    bool waitForWords(std::size_t count, std::chrono::milliseconds limit) const;
    // Packets of no known kind.
    std::uint64_t malformedPackets() const;

    // Sends 64-bit output words to the host, 32 to an event-word packet.
    void emit(const std::vector<std::uint64_t>& words);
    // Sends 32-bit words in raw packets of this extended format (register, memory, probe values).
    void emitValues(std::uint8_t extendedFormat, const std::vector<std::uint32_t>& words);

private:
    FxBoard& board;
    std::vector<TarnChipWord> received;
    std::uint64_t malformed = 0;
};

class TarnBistModule : public BoardModule, public ModuleControlLog {
public:
    static constexpr std::uint8_t moduleId = 5;
    static constexpr std::uint16_t startAction = 240;

    void onPacket(FxBoard& board, const Packet& packet) override;
    // 48-bit records sent, as one packet, after each start action.
    void setResults(std::vector<std::uint64_t> records);

private:
    std::vector<std::uint64_t> results;
};

// Keeps every packet (the DAC's channel-set words).
class TarnDacModule : public BoardModule, public ModuleControlLog {
public:
    static constexpr std::uint8_t moduleId = 3;

    void onPacket(FxBoard& board, const Packet& packet) override;
    std::vector<Packet> packets() const;

private:
    std::vector<Packet> kept;
};

struct TarnTestBoard {
    explicit TarnTestBoard(const std::string& serial);

    std::shared_ptr<OkPacketImage> image;
    std::shared_ptr<TarnChipInterface> chip;
    std::shared_ptr<TarnBistModule> bist;
    std::shared_ptr<TarnDacModule> dac;
    std::shared_ptr<AdcModule> adc;
    std::shared_ptr<OpalKellyModule> module;
};

}  // namespace sim
