/*
 * Simulates a sampling module: onPacket() turns configuration words and actions from the host into
 * atomics, which a thread running stream() reads to send batches of numbered samples. The counter
 * sent serves single samples and the stream alike, so numbering runs on across both and across
 * stops and resets. stop() joins the thread and does nothing more when called again.
 */
#include "adc_module.hpp"

#include <chrono>
#include <vector>

namespace sim {

AdcModule::AdcModule(FxBoard& board, std::uint8_t moduleId, std::uint64_t streamLimit, std::size_t backlogWords)
    : board(board), id(moduleId), limit(streamLimit), backlog(backlogWords),
      thread(&AdcModule::stream, this) {}

AdcModule::~AdcModule() { stop(); }

void AdcModule::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    wake.notify_all();
    if (thread.joinable()) thread.join();
}

Packet AdcModule::samplePacket(std::uint8_t moduleId, std::uint32_t s) {
    std::vector<std::uint8_t> payload{std::uint8_t(s), std::uint8_t(s >> 8), std::uint8_t(s >> 16), std::uint8_t(s >> 24)};
    for (std::uint32_t i = 0; i < 8; ++i) {
        // Wraps at 65536: sample 3 reads 24 to 31, and sample 8192 starts at 0 again.
        const std::uint16_t value = std::uint16_t(8 * s + i);
        payload.push_back(std::uint8_t(value));
        payload.push_back(std::uint8_t(value >> 8));
    }
    return Packet::make(moduleId, 0x4000, 7, std::move(payload));
}

void AdcModule::onPacket(FxBoard& target, const Packet& packet) {
    if (packet.format() == 0xC000) {
        for (std::size_t i = 0; i < packet.payload.size() / 4; ++i) {
            const std::uint32_t w = packet.payloadWord(i);
            const std::uint16_t value = std::uint16_t(w), address = std::uint16_t(w >> 16);
            if (address == 0x2001) clockDivider = value;
            if (address == 0x2000) {
                // Set before started, so a stream that sees started turn true also sees the new
                // end; with a limit of 100 and 40 samples already sent, the run ends at 140.
                if (value == 1) runEnd = sent + limit;
                started = value == 1;
                wake.notify_all();
            }
        }
    } else if (packet.format() == 0x4000 && packet.extendedFormat() == 0 && packet.payload.size() >= 2) {
        const std::uint16_t action = std::uint16_t(packet.payload[0] | packet.payload[1] << 8);
        if (action == 0x2000) target.sendToHost(samplePacket(id, std::uint32_t(sent++)));
        if (action == 0x1000) {
            started = false;
            clockDivider = 10000;
        }
    }
}

void AdcModule::stream() {
    constexpr std::size_t batch = 64;
    constexpr std::size_t sampleWords = 6;
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        const bool more = started && (limit == 0 || sent < runEnd);
        // A batch counts as 64 * 6 = 384 words, so with the default backlog of 16384 one is sent
        // while at most 16000 words wait. The timeout rechecks the backlog, whose shrinking does
        // not notify wake.
        if (!more || board.pendingWordsToHost() + batch * sampleWords > backlog) {
            wake.wait_for(lock, std::chrono::microseconds(more ? 200 : 5000));
            continue;
        }
        lock.unlock();
        std::vector<Packet> packets;
        for (std::size_t i = 0; i < batch && (limit == 0 || sent < runEnd); ++i)
            packets.push_back(samplePacket(id, std::uint32_t(sent++)));
        board.sendToHost(packets);
        lock.lock();
    }
}

}  // namespace sim
