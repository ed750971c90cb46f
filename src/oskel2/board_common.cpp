#include "oskel2/board_common.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace oskel2 {

bool Oskel2ErrorQueue::getErrorEvents(std::vector<std::uint64_t>& events) {
    auto packet = queue.dequeue();
    if (!packet) return false;
    const std::size_t bytes = static_cast<std::uint32_t>((*packet)->byteCount);
    const std::size_t n = bytesPerEvent == 0 ? 0 : std::min<std::size_t>(bytes, plexo::maxPayloadBytes) / bytesPerEvent;
    events.clear();
    for (std::size_t k = 0; k < n; ++k) {
        std::uint64_t value = 0;
        for (std::size_t b = 0; b < bytesPerEvent; ++b)
            value |= std::uint64_t((*packet)->payload[k * bytesPerEvent + b]) << (8 * b);
        events.push_back(value);
    }
    plexo::Plexo::putPacketBuffer(std::move(*packet));
    return true;
}

void sendResetCommon(plexo::Plexo& plexo, ResetType type, std::uint8_t chipMask) {
    auto packet = plexo::Plexo::getRawPacketBuffer(boardModuleId, static_cast<plexo::HdrExtFmt>(ExtReset), plexo::Raw);
    packet->push_back(std::uint32_t(chipMask) << 2 | static_cast<std::uint32_t>(type), 4);
    plexo.sendPacket(std::move(packet));
}

void sendModuleConfigPacketCommon(plexo::Plexo& plexo, Oskel2ModuleConfigGroup group, Oskel2ModuleConfigName name,
                                  std::uint16_t value) {
    auto packet = plexo::Plexo::getRawPacketBuffer(boardModuleId, plexo::ExtAction, plexo::Config);
    packet->push_back(static_cast<std::uint16_t>(static_cast<std::uint32_t>(group) << 12 |
                                                 static_cast<std::uint32_t>(name)),
                      2);
    packet->push_back(value, 2);
    plexo.sendPacket(std::move(packet));
}

double setSadcSamplePeriodCommon_ms(plexo::Plexo& plexo, double period) {
    const double ticks = period * sadcTicksPerMs;
    // The board counts the period in 32 bits of ticks: a period below one tick (0 ticks)
    // or beyond 2^32 - 1 ticks (whose count would wrap) is refused, NaN too.
    if (!(ticks >= 1 && ticks < 4294967296.0)) {
        std::ostringstream text;
        text << std::setprecision(10) << "SADC sample period must be from " << 1 / sadcTicksPerMs << " ms to "
             << 4294967295.0 / sadcTicksPerMs << " ms (1 to 4294967295 ticks of 1/" << sadcTicksPerMs
             << " ms). Actual: " << period;
        throw std::invalid_argument(text.str());
    }
    const auto low = static_cast<std::uint32_t>(ticks);
    sendModuleConfigPacketCommon(plexo, Oskel2ModuleConfigGroup::SadcRateCalc, static_cast<Oskel2ModuleConfigName>(0),
                                 static_cast<std::uint16_t>(low >> 16));
    sendModuleConfigPacketCommon(plexo, Oskel2ModuleConfigGroup::SadcRateCalc, static_cast<Oskel2ModuleConfigName>(1),
                                 static_cast<std::uint16_t>(low & 0xFFFF));
    return low / sadcTicksPerMs;
}

std::vector<std::uint32_t> outputReadCommon(plexo::Plexo& plexo) {
    auto packet = plexo.rxQueue.dequeue();
    if (!packet) return {};
    const std::size_t count = (std::min<std::uint64_t>((*packet)->byteCount, plexo::maxPayloadBytes) + 3) / 4;
    std::vector<std::uint32_t> words(count);
    std::memcpy(words.data(), (*packet)->payload, count * 4);
    plexo::Plexo::putPacketBuffer(std::move(*packet));
    return words;
}

std::vector<std::uint64_t> getErrorEventsCommon(Oskel2ErrorQueue& queue) {
    std::vector<std::uint64_t> events;
    queue.getErrorEvents(events);
    return events;
}

namespace {

bool pulseLogicReset(opalkelly::OpalKellyDevice& device) {
    device.wireInWrite(0, 0);
    if (!device.updateWireIns()) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(1));
    device.wireInWrite(0, 1);
    return device.updateWireIns();
}

}  // namespace

bool configureOpalKellyCommon(opalkelly::OpalKellyDevice& device, OkReaderWriter& readerWriter,
                              const std::string& bitFile) {
    readerWriter.stop();
    if (!device.configure(bitFile)) return false;
    // The pulse is retried while the module refuses the wire-ins, for a bounded time.
    const auto until = std::chrono::steady_clock::now() + resetPulseRetryLimit;
    while (!pulseLogicReset(device)) {
        if (std::chrono::steady_clock::now() >= until) {
            std::fprintf(stderr, "oskel2: the FPGA logic reset on wire-in 0 failed for %lld ms; the board is not started\n",
                         static_cast<long long>(resetPulseRetryLimit.count()));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    readerWriter.start();
    return true;
}

bool resetFpgaCommon(opalkelly::OpalKellyDevice& device, OkReaderWriter& readerWriter) {
    const bool wasRunning = readerWriter.isRunning();
    readerWriter.stop();
    device.wireInWrite(0, 0);
    bool ok = device.updateWireIns();
    if (ok) {
        std::this_thread::sleep_for(std::chrono::microseconds(1));
        device.wireInWrite(0, 1);
        ok = device.updateWireIns();
    }
    if (wasRunning) readerWriter.start();
    return ok;
}

void sendConfigurationWords(plexo::Plexo& plexo, const std::vector<std::uint64_t>& words, std::size_t bytesPerWord,
                            std::size_t wordsPerPacket) {
    for (std::size_t at = 0; at < words.size();) {
        auto packet =
            plexo::Plexo::getRawPacketBuffer(boardModuleId, static_cast<plexo::HdrExtFmt>(ExtConfigWords), plexo::Raw);
        for (std::size_t n = 0; n < wordsPerPacket && at < words.size(); ++n, ++at)
            packet->push_back(words[at], bytesPerWord);
        plexo.sendPacket(std::move(packet));
    }
}

void requireEventPairs(const std::vector<std::uint32_t>& events) {
    if (events.size() % 2 != 0)
        throw std::invalid_argument("Event words go in pairs; got " + std::to_string(events.size()) + " words.");
}

}  // namespace oskel2
