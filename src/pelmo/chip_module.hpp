// The pelmo chip on a board that speaks board packets: input events become spike and SPI
// command packets on the board's transmit queue, and the packets routed to the module's
// receive queue become output spikes, readouts and register or memory values.
//
// Every SPI command packet is answered by the board with one reply that repeats the
// command's frame. Replies are matched to the commands still pending by that frame, so a
// reply that answers none is counted and dropped instead of being taken for another
// command's; a command whose reply never comes is given up when a later reply is matched
// past it, or when the pending list is full.
#pragma once

#include "pelmo/event.hpp"
#include "pelmo/spi.hpp"
#include "plexo/plexo.hpp"
#include "trelk/reflect/reflection.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#define PELMO_DEVICE_API_METHODS_                                                                           \
    static constexpr auto methods() {                                                                        \
        return trelk::entries(trelk::method("read", &T::read), trelk::method("write", &T::write),            \
                              trelk::method("writeSpiRaw", &T::writeSpiRaw),                                 \
                              trelk::method("getRxQueue", &T::getRxQueue),                                   \
                              trelk::method("assertReset", &T::assertReset),                                 \
                              trelk::method("deassertReset", &T::deassertReset),                             \
                              trelk::method("doReadout", &T::doReadout),                                     \
                              trelk::method("writeConfig", &T::writeConfig));                                \
    }

namespace pelmo {

class PelmoDeviceAPIInterface {
public:
    virtual ~PelmoDeviceAPIInterface() = default;
    virtual std::vector<event::OutputEvent> read() = 0;
    virtual void write(const std::vector<event::InputEvent>& events) = 0;
    virtual void writeSpiRaw(const std::vector<std::uint8_t>& bytes) = 0;
    virtual plexo::PacketQueue& getRxQueue() = 0;
    virtual void assertReset() = 0;
    virtual void deassertReset() = 0;
    virtual void doReadout() = 0;
    virtual void writeConfig(std::uint16_t address, std::uint16_t value) = 0;
};
TRELK_REFLECT_HERE(PelmoDeviceAPIInterface) { PELMO_DEVICE_API_METHODS_ };

// Big-endian SPI words into a board packet's payload (at most 256 bytes).
class SpiPacketBufferAdapter {
public:
    explicit SpiPacketBufferAdapter(plexo::PacketBuffer& packet) : packet_(packet) {}
    void writeInstruction(std::uint16_t instruction);
    void writeData(std::uint32_t data);

private:
    plexo::PacketBuffer& packet_;
};

// Big-endian SPI words of a received packet's payload; reads past its byte count throw
// std::out_of_range.
class ConstSpiPacketBufferAdapter : public ConstSpiByteReader {
public:
    explicit ConstSpiPacketBufferAdapter(const plexo::PacketBuffer& packet)
        : ConstSpiByteReader(packet.payload, static_cast<std::size_t>(std::min<std::uint64_t>(
                                                 packet.byteCount, plexo::maxPayloadBytes))) {}
};

class PlexoModule : public PelmoDeviceAPIInterface {
public:
    enum class EventType { Empty = 0, Spikes = 1, Spi = 2 };

    static constexpr std::uint8_t SPI_EXTENDED_FORMAT = 14;
    static constexpr std::size_t MAX_SPIKES_PER_PACKET = 32;
    static constexpr std::size_t MAX_RAW_SPI_BYTES = 252;
    // Commands awaiting their reply; beyond it the oldest is given up. The largest valid
    // configuration takes a few thousand commands.
    static constexpr std::size_t MAX_PENDING_COMMANDS = 65536;

    // Queues the setup, module configuration and reset packets.
    PlexoModule(std::uint8_t moduleId, plexo::PacketQueue& txQueue, std::size_t maxPending = MAX_PENDING_COMMANDS);
    ~PlexoModule() override = default;
    PlexoModule(const PlexoModule&) = delete;
    PlexoModule& operator=(const PlexoModule&) = delete;

    // Decodes every packet received so far. Malformed packets are counted and dropped.
    std::vector<event::OutputEvent> read() override;
    // Packs the events in order: spikes 32 to a packet, consecutive register or memory
    // accesses merged into SPI commands of up to 60 words. The whole list is checked
    // first (std::invalid_argument): nothing is queued for a list that holds a bad event.
    void write(const std::vector<event::InputEvent>& events) override;
    void writeSpiRaw(const std::vector<std::uint8_t>& bytes) override;
    plexo::PacketQueue& getRxQueue() override { return rxQueue_; }
    void assertReset() override;
    void deassertReset() override;
    void doReadout() override;
    void writeConfig(std::uint16_t address, std::uint16_t value) override;

    std::uint8_t getModuleId() const { return moduleId_; }
    std::size_t getPendingCommandCount() const;
    // Replies that matched no pending command.
    std::uint64_t getUnmatchedReplyCount() const { return unmatchedReplies_.load(); }
    // Commands given up without a reply.
    std::uint64_t getUnansweredCommandCount() const { return unansweredCommands_.load(); }
    // Received packets that were too short or of an unknown kind.
    std::uint64_t getDroppedPacketCount() const { return droppedPackets_.load(); }

    // Refuses (std::invalid_argument) an event the chip cannot take: a memory access
    // below address 256, or one whose address does not fit the memory command's words.
    static void checkEvent(const event::InputEvent& event);

private:
    void flushPackets(EventType group, std::vector<std::uint64_t>& spikes, SpiAccumulator& accumulator);
    void sendSpiCommand(const SpiCommand& command);
    void decodePacket(const plexo::PacketBuffer& packet, std::vector<event::OutputEvent>& out);
    void handleSpiReply(const plexo::PacketBuffer& packet, std::vector<event::OutputEvent>& out);
    void enqueue(std::unique_ptr<plexo::PacketBuffer> packet);

    std::uint8_t moduleId_;
    plexo::PacketQueue rxQueue_;
    std::deque<SpiCommand> pending_;
    mutable std::mutex pendingMutex_;
    plexo::PacketQueue& txQueue_;
    std::size_t maxPending_;
    // One writer at a time keeps the pending order equal to the packet order; one reader
    // at a time keeps replies in order.
    std::mutex writeMutex_;
    std::mutex readMutex_;
    std::atomic<std::uint64_t> unmatchedReplies_{0};
    std::atomic<std::uint64_t> unansweredCommands_{0};
    std::atomic<std::uint64_t> droppedPackets_{0};
};
TRELK_REFLECT_HERE(PlexoModule) { PELMO_DEVICE_API_METHODS_ };

// The frame a command takes on the bus, as the board repeats it in its reply.
bool replyMatches(const SpiCommand& command, const ConstSpiByteReader& payload);

}  // namespace pelmo

#undef PELMO_DEVICE_API_METHODS_
