#include "tarn2/plexo_module.hpp"

#include "plexo/modules/module_support.hpp"
#include "tarn2/codec.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace tarn2 {

namespace {

// Register blocks of the chip interface: count bits 16-31, count bits 0-15, enable; the
// block's pulse action has the base number as its code.
constexpr std::uint16_t averageClock = 16, biasClock = 32, inOutInterfaceClock = 48, timeStamper = 80;
constexpr std::uint16_t powerRegister = 1, powerOnValue = 31;
enum Action : std::uint16_t { resetAllAction = 0, resetLogicAction = 1, disableDvsAction = 2, enableDvsAction = 3,
                              resetRegistersAction = 4 };

std::uint32_t checkedCount(double count, const char* what, double given) {
    if (!(count <= double(UINT32_MAX))) {
        std::ostringstream text;
        text << what << " " << given << " needs " << count << " reference cycles; the chip counts at most " << UINT32_MAX
             << ".";
        throw std::invalid_argument(text.str());
    }
    return count <= 0 ? 0u : static_cast<std::uint32_t>(count);
}

// Output word i of an event-word packet; a last word of 4 bytes has its upper half zero.
inline std::size_t outputWords(const plexo::PacketBuffer& packet, std::uint64_t* words) {
    const std::size_t bytes = std::min<std::size_t>(packet.byteCount, plexo::maxPayloadBytes);
    const std::size_t count = (bytes + 4) / 8;
    const std::size_t whole = bytes / 8;
    std::memcpy(words, packet.payload, whole * 8);
    if (count > whole) words[whole] = plexo::modules::payloadWord(packet, 2 * whole);
    return count;
}

}  // namespace

PlexoModule::PlexoModule(std::uint8_t moduleId, plexo::PacketQueue& txQueue, std::size_t pendingLimit)
    : moduleId(moduleId), txQueue(txQueue), pendingLimit(pendingLimit) {
    plexo::modules::sendRoute(txQueue, moduleId, {0x0040});
}

void PlexoModule::trimPending() {
    if (pendingRequests.size() <= pendingLimit) return;
    const std::size_t excess = pendingRequests.size() - pendingLimit;
    pendingRequests.erase(pendingRequests.begin(), pendingRequests.begin() + std::ptrdiff_t(excess));
    droppedRequests += excess;
    std::cerr << "tarn2::PlexoModule: " << excess << " register and memory requests dropped unanswered ("
              << droppedRequests << " in all); more than " << pendingLimit << " were waiting." << std::endl;
}

void PlexoModule::write(const std::vector<event::InputEvent>& events) {
    std::lock_guard<std::mutex> lock(mutex);
    requestMatching = event::assembleRequestToMatchEventsImpl(pendingRequests, requestMatching, events);
    trimPending();
    if (events.empty()) return;
    sendEventPackets(event::encodeInputInterfaceEvents(events));
}

void PlexoModule::sendEventPackets(const std::vector<std::uint64_t>& words) {
    for (std::size_t first = 0; first < words.size(); first += wordsPerPacket) {
        const std::size_t last = std::min(words.size(), first + wordsPerPacket);
        auto packet = plexo::Plexo::getRawPacketBuffer(moduleId, plexo::HdrExtFmt(eventPacketFormat), plexo::Raw);
        std::uint8_t* out = packet->payload;
        for (std::size_t i = first; i < last; ++i, out += 3) {
            const std::uint64_t word = words[i];
            out[0] = std::uint8_t(word);
            out[1] = std::uint8_t(word >> 8);
            out[2] = std::uint8_t(word >> 16);
        }
        packet->byteCount = 3 * (last - first);
        packet->prepToSend();
        txQueue.enqueue(std::move(packet));
    }
}

std::vector<event::OutputEvent> PlexoModule::read() {
    std::vector<event::OutputEvent> result;
    std::uint64_t words[plexo::maxPayloadBytes / 8 + 1];
    std::lock_guard<std::mutex> lock(mutex);
    result.reserve(rxQueue.size() * (plexo::maxPayloadBytes / 8));
    while (auto next = rxQueue.dequeue()) {
        std::unique_ptr<plexo::PacketBuffer> packet = std::move(*next);
        if (!packet) continue;
        if (packet->format() == plexo::Ev32) {
            const std::size_t first = result.size();
            event::decodeOutputEvents(words, outputWords(*packet, words), result);
            for (std::size_t i = first; i < result.size(); ++i) {
                const auto* answer = std::get_if<event::ContextSensitiveEvent>(&result[i]);
                if (!answer) continue;
                if (pendingRequests.empty()) {
                    result[i] = event::decodeContextSensitiveEventAsReadoutEvent(*answer);
                } else {
                    result[i] = event::decodeContextSensitiveEvent(*answer, pendingRequests.front());
                    pendingRequests.pop_front();
                }
            }
        }
        plexo::Plexo::putPacketBuffer(std::move(packet));
    }
    return result;
}

void PlexoModule::resetContextSensitiveEventState() {
    std::lock_guard<std::mutex> lock(mutex);
    requestMatching = false;
    pendingRequests.clear();
}

std::size_t PlexoModule::pendingRequestCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return pendingRequests.size();
}

std::uint64_t PlexoModule::droppedRequestCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return droppedRequests;
}

void PlexoModule::action(std::uint16_t code) { txQueue.enqueue(plexo::Plexo::getActionPacketBuffer(moduleId, code)); }

void PlexoModule::writeConfig(std::uint16_t address, std::uint16_t value) {
    plexo::modules::sendConfig(txQueue, moduleId, {{address, value}});
}

void PlexoModule::writeCount(std::uint16_t firstRegister, std::uint32_t count) {
    plexo::modules::sendConfig(txQueue, moduleId,
                               {{firstRegister, std::uint16_t(count >> 16)},
                                {std::uint16_t(firstRegister + 1), std::uint16_t(count & 0xFFFF)}});
}

std::uint32_t PlexoModule::clockCount(std::int64_t rateHz) {
    // Beyond the fastest rate the count would go below 0 and be sent as 0: refused like
    // the rates below 1 Hz.
    if (rateHz < minClockRateHz || rateHz > maxClockRateHz)
        throw std::invalid_argument("Clock rate must be above 0 Hz and at most " + std::to_string(maxClockRateHz) +
                                    " Hz. Actual: " + std::to_string(rateHz));
    return checkedCount(std::ceil(referenceClockHz / double(rateHz) * 0.5 - 1), "Clock rate", double(rateHz));
}

std::uint32_t PlexoModule::tickCount(double seconds) {
    if (!(seconds >= minTimeUnitSeconds && seconds <= maxTimeUnitSeconds)) {
        std::ostringstream text;
        text << std::setprecision(10) << "Time-stamper time unit must be a finite number of seconds from "
             << minTimeUnitSeconds << " to " << maxTimeUnitSeconds << ". Actual: " << seconds;
        throw std::invalid_argument(text.str());
    }
    return checkedCount(std::ceil(seconds * referenceClockHz - 1), "Time-stamper time unit", seconds);
}

void PlexoModule::resetAll() {
    resetContextSensitiveEventState();
    action(resetAllAction);
}
void PlexoModule::resetLogic() { action(resetLogicAction); }
void PlexoModule::disableDvs() { action(disableDvsAction); }
void PlexoModule::enableDvs() { action(enableDvsAction); }
void PlexoModule::resetRegisters() {
    resetContextSensitiveEventState();
    action(resetRegistersAction);
}
void PlexoModule::powerOn() { writeConfig(powerRegister, powerOnValue); }

void PlexoModule::setAverageClkRate(std::int64_t rateHz) { writeCount(averageClock, clockCount(rateHz)); }
void PlexoModule::pulseAverageClk() { action(averageClock); }
void PlexoModule::setAverageClk(bool enable) { writeConfig(averageClock + 2, enable); }
void PlexoModule::setBiasClkRate(std::int64_t rateHz) { writeCount(biasClock, clockCount(rateHz)); }
void PlexoModule::pulseBiasClk() { action(biasClock); }
void PlexoModule::setBiasClk(bool enable) { writeConfig(biasClock + 2, enable); }
void PlexoModule::setInOutInterfaceClkRate(std::int64_t rateHz) { writeCount(inOutInterfaceClock, clockCount(rateHz)); }
void PlexoModule::pulseInOutInterfaceClk() { action(inOutInterfaceClock); }
void PlexoModule::setInOutInterfaceClk(bool enable) { writeConfig(inOutInterfaceClock + 2, enable); }
void PlexoModule::setTimestamperTimeUnit(double seconds) { writeCount(timeStamper, tickCount(seconds)); }
void PlexoModule::setTimestamperEnable(bool enable) { writeConfig(timeStamper + 2, enable); }

}  // namespace tarn2
