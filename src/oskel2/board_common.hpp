// What both oskel2 boards share: guarded sample arrays, the error queue, the packets they
// send and the Opal Kelly start-up and reset sequences.
#pragma once

#include "opalkelly/opal_kelly_device.hpp"
#include "oskel2/board_interface.hpp"
#include "plexo/plexo.hpp"
#include "plexo/ok_reader_writer.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace oskel2 {

using OkReaderWriter = plexo::OkReaderWriter<opalkelly::OpalKellyDevice>;

constexpr std::uint8_t boardModuleId = 1;
constexpr std::uint8_t calibrationDacModuleId = 2;
// Extended formats of the raw packets of module 1.
constexpr std::uint8_t ExtConfigWords = 1;
constexpr std::uint8_t ExtReset = 0;
constexpr std::uint8_t ExtCalibrationDac = 3;
constexpr std::uint8_t ExtSadcSamples = 7;
constexpr std::uint8_t ExtErrorEvents = 0x20;
constexpr std::uint8_t ExtFiringRates = 0xAA;
constexpr double sadcTicksPerMs = 100800.0;
// How long the FPGA reset pulse is retried while the wire-in updates fail.
constexpr std::chrono::milliseconds resetPulseRetryLimit{2000};

// Values written by the transfer thread and read by callers, under one mutex.
template <std::size_t N>
struct RateArray {
    mutable std::mutex mutex;
    std::array<std::uint32_t, N> values{};

    RateArray() = default;
    RateArray(const RateArray& other) : values(other.copy()) {}
    RateArray& operator=(const RateArray& other) {
        const auto v = other.copy();
        std::lock_guard<std::mutex> lock(mutex);
        values = v;
        return *this;
    }
    std::array<std::uint32_t, N> copy() const {
        std::lock_guard<std::mutex> lock(mutex);
        return values;
    }
    std::uint32_t at(std::size_t i) const {
        if (i >= N) throw std::out_of_range("Index " + std::to_string(i) + " is beyond " + std::to_string(N) + " values.");
        std::lock_guard<std::mutex> lock(mutex);
        return values[i];
    }
};

// Received error packets, oldest first; each packet holds whole events of bytesPerEvent bytes.
struct Oskel2ErrorQueue {
    plexo::PacketQueue queue;
    std::size_t bytesPerEvent;

    explicit Oskel2ErrorQueue(std::size_t bytesPerEvent) : bytesPerEvent(bytesPerEvent) {}
    // The events of the oldest packet (bytes after the last whole event are ignored); false
    // and `events` untouched when no packet is queued.
    bool getErrorEvents(std::vector<std::uint64_t>& events);
};

void sendResetCommon(plexo::Plexo& plexo, ResetType type, std::uint8_t chipMask);
void sendModuleConfigPacketCommon(plexo::Plexo& plexo, Oskel2ModuleConfigGroup group, Oskel2ModuleConfigName name,
                                  std::uint16_t value);
// Sends the period in 1/100800 ms ticks (32 bits) and returns the period in force.
double setSadcSamplePeriodCommon_ms(plexo::Plexo& plexo, double period);
// The payload words of the oldest received event-word packet; empty when there is none.
std::vector<std::uint32_t> outputReadCommon(plexo::Plexo& plexo);
std::vector<std::uint64_t> getErrorEventsCommon(Oskel2ErrorQueue& queue);
// Loads the bit file, pulses the logic reset on wire-in 0 and starts the transfer thread.
bool configureOpalKellyCommon(opalkelly::OpalKellyDevice& device, OkReaderWriter& readerWriter,
                              const std::string& bitFile);
bool resetFpgaCommon(opalkelly::OpalKellyDevice& device, OkReaderWriter& readerWriter);

// Packs words of `bytesPerWord` bytes into raw configuration packets of at most
// `wordsPerPacket` words and queues them in order.
void sendConfigurationWords(plexo::Plexo& plexo, const std::vector<std::uint64_t>& words, std::size_t bytesPerWord,
                            std::size_t wordsPerPacket);
// Packs (first, second) pairs into event-word packets of at most 32 pairs; `first` is applied
// to each pair's first word. Throws std::invalid_argument for an odd number of words.
template <class F>
void sendEventPairs(plexo::Plexo& plexo, const std::vector<std::uint32_t>& events, F first);
void requireEventPairs(const std::vector<std::uint32_t>& events);

// Received packets that named a chip, core or channel the board does not have.
struct DroppedPackets {
    std::atomic<std::uint64_t> count{0};
};

template <class F>
void sendEventPairs(plexo::Plexo& plexo, const std::vector<std::uint32_t>& events, F first) {
    requireEventPairs(events);
    constexpr std::size_t pairsPerPacket = 32;
    for (std::size_t at = 0; at < events.size();) {
        auto packet = plexo::Plexo::getRawPacketBuffer(boardModuleId, plexo::ExtAction, plexo::Ev32);
        for (std::size_t n = 0; n < pairsPerPacket && at < events.size(); ++n, at += 2) {
            packet->push_back(first(events[at]), 4);
            packet->push_back(events[at + 1], 4);
        }
        plexo.sendPacket(std::move(packet));
    }
}

}  // namespace oskel2
