// A simulated oskel1 board: the camera protocol of the camera-access layer under the
// board's USB identity, keeping what the host writes chip by chip (bias words, CAM and
// SRAM entries with the batches that carried them, clears), the FPGA memory and Poisson
// rates, and sending spike packets: those a test emits, and one spike per stimulus event
// when the FPGA spike generator is started.
#pragma once

#include "camera/access/oskel1.hpp"
#include "event_camera.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class Oskel1Board : public EventCamera {
public:
    explicit Oskel1Board(std::string serialNumber, std::int16_t logicVersion = 1);

    struct SpikeOut {
        std::uint8_t chip = 0;
        std::uint8_t core = 0;
        std::uint16_t neuron = 0;
        std::int64_t timestamp = 0;  // microseconds; the packet carries its overflow
    };
    // One container of spike packets (one packet per overflow period), in order.
    void emitSpikes(const std::vector<SpikeOut>& spikes);
    // A timestamp-wrap event at that time.
    void emitWrap(std::int64_t timestamp);

    struct Batch {
        int chip;  // -1: no chip was selected
        std::vector<std::uint32_t> words;
    };
    // Chip-content requests in arrival order, with the chip selected at the time.
    std::vector<Batch> batches() const;
    // The entries the board holds: CAM (neuron address, CAM id) and SRAM (neuron
    // address, SRAM id) of a chip.
    std::optional<camera::access::oskel1::CamEntry> cam(int chip, std::uint16_t neuron, std::uint8_t camId) const;
    std::optional<camera::access::oskel1::SramEntry> sram(int chip, std::uint16_t neuron, std::uint8_t sramId) const;
    std::size_t camEntries(int chip) const;
    std::size_t sramEntries(int chip) const;
    // Bias words of a chip by address, in arrival order.
    std::vector<std::pair<int, std::uint32_t>> biasWrites() const;
    std::optional<std::uint16_t> fpgaWord(std::uint32_t address) const;
    std::optional<float> poissonRate(std::uint16_t neuron) const;
    std::vector<std::pair<std::uint16_t, float>> poissonRateWrites() const;

protected:
    void configured(std::int8_t module, std::uint8_t parameter, std::uint32_t value) override;
    void wordsWritten(std::int8_t module, std::uint8_t parameter, const std::vector<std::uint32_t>& words) override;

private:
    void stimulate();

    struct Chip {
        std::map<std::pair<std::uint16_t, std::uint8_t>, camera::access::oskel1::CamEntry> cam;
        std::map<std::pair<std::uint16_t, std::uint8_t>, camera::access::oskel1::SramEntry> sram;
    };

    mutable std::mutex boardMutex_;
    int selected_ = -1;
    std::array<Chip, 4> chips_;
    std::vector<Batch> batches_;
    std::vector<std::pair<int, std::uint32_t>> biasWrites_;
    std::map<std::uint32_t, std::uint16_t> fpgaMemory_;
    std::map<std::uint16_t, float> poissonRates_;
    std::vector<std::pair<std::uint16_t, float>> poissonRateWrites_;
};

}  // namespace sim
