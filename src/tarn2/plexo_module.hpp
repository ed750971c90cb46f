// The tarn2 chip's interface on the board packet protocol: input events out as event
// packets of 3-byte words, output words in and decoded, with the context-sensitive answers
// matched to the register and memory requests still waiting for them; plus the chip's
// control operations (resets, DVS, power, three clocks and the time stamper).
#pragma once

#include "device/device_api.hpp"
#include "plexo/plexo.hpp"
#include "tarn2/events.hpp"
#include "trelk/reflect/reflection.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace tarn2 {

class Tarn2DeviceAPIInterface : public device::DeviceAPI {
public:
    virtual std::vector<event::OutputEvent> read() = 0;
    virtual void write(const std::vector<event::InputEvent>& events) = 0;
};

class PlexoModule : public Tarn2DeviceAPIInterface {
public:
    // Words per event packet: 85 words of 3 bytes fill 255 of the 256 payload bytes.
    static constexpr std::size_t wordsPerPacket = 85;
    // Requests waiting for an answer beyond the limit are dropped, oldest first.
    static constexpr std::size_t defaultPendingLimit = std::size_t(1) << 20;
    static constexpr std::uint8_t eventPacketFormat = 15;
    static constexpr double referenceClockHz = 50e6;
    // Clock rates from 1 Hz to one reference cycle per half period; time-stamp ticks from
    // one reference cycle to 2^32 of them.
    static constexpr std::int64_t minClockRateHz = 1;
    static constexpr std::int64_t maxClockRateHz = 25000000;
    static constexpr double minTimeUnitSeconds = 1 / referenceClockHz;
    static constexpr double maxTimeUnitSeconds = 4294967296.0 / referenceClockHz;

    PlexoModule(std::uint8_t moduleId, plexo::PacketQueue& txQueue, std::size_t pendingLimit = defaultPendingLimit);
    ~PlexoModule() override = default;
    PlexoModule(const PlexoModule&) = delete;
    PlexoModule& operator=(const PlexoModule&) = delete;

    std::vector<event::OutputEvent> read() override;
    void write(const std::vector<event::InputEvent>& events) override;

    void writeConfig(std::uint16_t address, std::uint16_t value);
    void resetAll();
    void resetLogic();
    void disableDvs();
    void enableDvs();
    void resetRegisters();
    void powerOn();
    void setAverageClkRate(std::int64_t rateHz);
    void pulseAverageClk();
    void setAverageClk(bool enable);
    void setBiasClkRate(std::int64_t rateHz);
    void pulseBiasClk();
    void setBiasClk(bool enable);
    void setInOutInterfaceClkRate(std::int64_t rateHz);
    void pulseInOutInterfaceClk();
    void setInOutInterfaceClk(bool enable);
    void setTimestamperTimeUnit(double seconds);
    void setTimestamperEnable(bool enable);

    void resetContextSensitiveEventState();

    plexo::PacketQueue& getRxQueue() { return rxQueue; }
    std::uint8_t getModuleId() const { return moduleId; }
    std::size_t pendingRequestCount() const;
    // Requests dropped unanswered because the pending list was full, since construction.
    std::uint64_t droppedRequestCount() const;

    // Half-period count of the 50 MHz reference for a clock of `rateHz`; std::invalid_argument
    // outside [minClockRateHz, maxClockRateHz].
    static std::uint32_t clockCount(std::int64_t rateHz);
    // Reference cycles per time-stamp tick of `seconds`, less one; std::invalid_argument
    // outside [minTimeUnitSeconds, maxTimeUnitSeconds] (NaN included).
    static std::uint32_t tickCount(double seconds);

private:
    void action(std::uint16_t code);
    void writeCount(std::uint16_t firstRegister, std::uint32_t count);
    void sendEventPackets(const std::vector<std::uint64_t>& words);
    void trimPending();

    std::uint8_t moduleId;
    bool requestMatching = false;
    plexo::PacketQueue rxQueue;
    plexo::PacketQueue& txQueue;
    std::deque<event::InputEvent> pendingRequests;
    std::size_t pendingLimit;
    std::uint64_t droppedRequests = 0;
    // Serialises write (matching, then its packets in order) and read (matching answers).
    mutable std::mutex mutex;
};
TRELK_REFLECT_HERE(PlexoModule) {
    static std::string name() { return "tarn2::PlexoModule"; }
    static constexpr auto methods() {
        return trelk::entries(
            trelk::method("read", &T::read), trelk::method("write", &T::write),
            trelk::method("write_config", &T::writeConfig), trelk::method("resetAll", &T::resetAll),
            trelk::method("resetLogic", &T::resetLogic), trelk::method("disableDvs", &T::disableDvs),
            trelk::method("enableDvs", &T::enableDvs), trelk::method("resetRegisters", &T::resetRegisters),
            trelk::method("powerOn", &T::powerOn), trelk::method("setAverageClkRate", &T::setAverageClkRate),
            trelk::method("pulseAverageClk", &T::pulseAverageClk), trelk::method("setAverageClk", &T::setAverageClk),
            trelk::method("setBiasClkRate", &T::setBiasClkRate), trelk::method("pulseBiasClk", &T::pulseBiasClk),
            trelk::method("setBiasClk", &T::setBiasClk),
            trelk::method("setInOutInterfaceClkRate", &T::setInOutInterfaceClkRate),
            trelk::method("pulseInOutInterfaceClk", &T::pulseInOutInterfaceClk),
            trelk::method("setInOutInterfaceClk", &T::setInOutInterfaceClk),
            trelk::method("setTimestamperTimeUnit", &T::setTimestamperTimeUnit),
            trelk::method("setTimestamperEnable", &T::setTimestamperEnable));
    }
};

}  // namespace tarn2
