/*
 * Turns input events into board packets and received packets back into output events. write()
 * checks the events, groups neighbours of one kind and sends them through flushPackets(), while
 * read() drains the receive queue through decodePacket(). The two directions meet in pending_:
 * sendSpiCommand() appends each command there and handleSpiReply() removes it when a matching
 * reply arrives. pendingMutex_ guards that list, so one thread may write while another reads. Raw
 * SPI bytes, configuration writes and actions leave no entry in it.
 */
#include "pelmo/chip_module.hpp"

#include "device/log.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace pelmo {

namespace {

constexpr std::uint16_t SETUP_ROUTE = 64;
// Module configuration writes (address, value) sent when the module starts.
constexpr std::pair<std::uint16_t, std::uint16_t> MODULE_CONFIGURATION[] = {{1, 0},  {2, 9},  {3, 1}, {16, 0},
                                                                            {17, 9}, {18, 1}, {82, 3}};
// The codes do not follow the usual order of use: 1 puts the chip in reset and 0 releases it.
constexpr std::uint16_t ACTION_DEASSERT_RESET = 0, ACTION_ASSERT_RESET = 1, ACTION_READOUT = 2;
// Kind of a raw SPI packet, held in payload bytes 2 and 3 after two zero bytes. Outgoing packets
// and decodePacket() share these values.
constexpr std::uint16_t SPI_COMMAND = 0, SPI_RAW = 1, SPI_READOUT = 2;
// Ten leading bytes plus four 32-bit words of two values each: 10 + 4 * 4 = 26.
constexpr std::size_t READOUT_BYTES = 26;

log4cpp::Category& moduleLog() { return device::logCategory("pelmo::PlexoModule"); }

const auto spiFormat = static_cast<plexo::HdrExtFmt>(PlexoModule::SPI_EXTENDED_FORMAT);

// Little-endian bytes of a received payload; bytes past its count read as 0.
std::uint64_t littleEndian(const std::uint8_t* bytes, std::size_t at, std::size_t width, std::size_t count) {
    // Bytes 0x34, 0x12 give 0x1234. The result has 64 bits, so width must not exceed 8.
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width && at + i < count; ++i) value |= std::uint64_t{bytes[at + i]} << (8 * i);
    return value;
}

}  // namespace

void SpiPacketBufferAdapter::writeInstruction(std::uint16_t instruction) {
    // The check comes first because the bytes are then stored straight through byteCount. The high
    // byte leads: 0xC20A is stored as 0xC2, 0x0A.
    packet_.pushBackSizeCheck(2);
    packet_.payload[packet_.byteCount++] = static_cast<std::uint8_t>(instruction >> 8);
    packet_.payload[packet_.byteCount++] = static_cast<std::uint8_t>(instruction);
}

void SpiPacketBufferAdapter::writeData(std::uint32_t data) {
    packet_.pushBackSizeCheck(4);
    for (int shift = 24; shift >= 0; shift -= 8) packet_.payload[packet_.byteCount++] = static_cast<std::uint8_t>(data >> shift);
}

bool replyMatches(const SpiCommand& command, const ConstSpiByteReader& payload) {
    // The frame starts at byte 4, behind the zero bytes and the kind. Testing the size first turns
    // a short reply into a mismatch, where the reads below would throw.
    if (payload.size() < 4 + spiFrameSize(command)) return false;
    const std::uint16_t instruction = spiInstruction(command);
    if (!command.isMemory()) return payload.readInstruction(4) == instruction;
    // A memory frame opens with 0xC20A, the address and the word count, and only then carries the
    // command's own instruction, at byte 14. All four must agree, so accesses of the same kind to
    // different addresses or of different lengths are told apart.
    return payload.readInstruction(4) == 0xC20A && payload.readData(6) == command.address &&
           payload.readData(10) == command.data.size() && payload.readInstruction(14) == instruction;
}

// A maxPending of 0 is raised to 1, since sendSpiCommand() pops the front of a full list and would
// otherwise do so on an empty one. The packets are queued in a fixed order: route, configuration,
// then a reset pulse, so the chip leaves reset after the configuration writes.
PlexoModule::PlexoModule(std::uint8_t moduleId, plexo::PacketQueue& txQueue, std::size_t maxPending)
    : moduleId_(moduleId), txQueue_(txQueue), maxPending_(std::max<std::size_t>(maxPending, 1)) {
    auto setup = plexo::Plexo::getRawPacketBuffer(moduleId_, plexo::ExtAction, plexo::Route);
    setup->push_back(SETUP_ROUTE, 2);
    enqueue(std::move(setup));
    for (const auto& [address, value] : MODULE_CONFIGURATION) writeConfig(address, value);
    assertReset();
    deassertReset();
}

// Takes ownership. The packet must be complete by now, as prepToSend() runs here and the queue
// receives it right after.
void PlexoModule::enqueue(std::unique_ptr<plexo::PacketBuffer> packet) {
    packet->prepToSend();
    txQueue_.enqueue(std::move(packet));
}

void PlexoModule::checkEvent(const event::InputEvent& event) {
    std::visit(
        [](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            // The address test is compiled for the two memory events only, so the other event
            // types need no address member.
            if constexpr (std::is_same<E, event::WriteMemoryValue>::value ||
                          std::is_same<E, event::ReadMemoryValue>::value) {
                if (e.address < SPI_FIRST_MEMORY_ADDRESS)
                    throw std::invalid_argument("Memory address " + std::to_string(e.address) +
                                                " lies in the register space (below " +
                                                std::to_string(SPI_FIRST_MEMORY_ADDRESS) + ").");
            }
        },
        event);
}

void PlexoModule::write(const std::vector<event::InputEvent>& events) {
    for (const auto& event : events) checkEvent(event);
    std::lock_guard<std::mutex> lock(writeMutex_);
    // Both collectors live for one call and hold at most one group at a time. A change of kind
    // flushes the earlier group, which keeps the order between spikes and SPI accesses: spike,
    // spike, read, spike becomes a spike packet, a command and another spike packet.
    SpiAccumulator accumulator(SPI_MAX_WORDS);
    std::vector<std::uint64_t> spikes;
    EventType group = EventType::Empty;
    for (const auto& event : events) {
        if (const auto* spike = std::get_if<event::Spike>(&event)) {
            if (group != EventType::Spikes) flushPackets(group, spikes, accumulator);
            group = EventType::Spikes;
            // Timestamp in the upper half, neuron in the lower: neuron 5 at time 2 is
            // 0x0000000200000005. decodePacket() splits received words the same way.
            spikes.push_back(std::uint64_t{spike->timestamp} << 32 | spike->neuron);
        } else {
            if (group != EventType::Spi) flushPackets(group, spikes, accumulator);
            group = EventType::Spi;
            accumulator.add(event);
        }
    }
    // The loop flushes only on a change of kind, so the last group is still waiting here. For an
    // empty list the group is Empty and nothing is sent.
    flushPackets(group, spikes, accumulator);
}

void PlexoModule::flushPackets(EventType group, std::vector<std::uint64_t>& spikes, SpiAccumulator& accumulator) {
    switch (group) {
        case EventType::Empty:
            break;
        case EventType::Spikes:
            // 70 spikes leave as packets of 32, 32 and 6.
            for (std::size_t first = 0; first < spikes.size(); first += MAX_SPIKES_PER_PACKET) {
                auto packet = plexo::Plexo::getRawPacketBuffer(moduleId_, plexo::ExtAction, plexo::Ev32);
                const std::size_t last = std::min(spikes.size(), first + MAX_SPIKES_PER_PACKET);
                for (std::size_t i = first; i < last; ++i) packet->push_back(spikes[i], 8);
                enqueue(std::move(packet));
            }
            // write() reuses this vector for its next spike group; spikes left in it would be sent
            // twice.
            spikes.clear();
            break;
        case EventType::Spi:
            for (const auto& command : accumulator.takeCommands()) sendSpiCommand(command);
            break;
    }
}

void PlexoModule::sendSpiCommand(const SpiCommand& command) {
    auto packet = plexo::Plexo::getRawPacketBuffer(moduleId_, spiFormat, plexo::Raw);
    // These two fields fill the four bytes that replyMatches() skips to reach the frame.
    packet->push_back(0, 2);
    packet->push_back(SPI_COMMAND, 2);
    SpiPacketBufferAdapter adapter(*packet);
    writeSpiFrame(command, adapter);
    {
        // The command is listed before its packet is queued, so that even an immediate reply finds
        // it. The lock ends before enqueue().
        std::lock_guard<std::mutex> lock(pendingMutex_);
        // Making room before the push keeps the list within maxPending_. A late reply to the
        // command given up here can no longer match that entry.
        if (pending_.size() >= maxPending_) {
            pending_.pop_front();
            ++unansweredCommands_;
        }
        pending_.push_back(command);
    }
    enqueue(std::move(packet));
}

std::size_t PlexoModule::getPendingCommandCount() const {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    return pending_.size();
}

std::vector<event::OutputEvent> PlexoModule::read() {
    std::lock_guard<std::mutex> lock(readMutex_);
    std::vector<event::OutputEvent> out;
    while (auto packet = rxQueue_.dequeue()) {
        decodePacket(**packet, out);
        // The buffer goes back only after decoding, because decodePacket() reads the payload in
        // place.
        plexo::Plexo::putPacketBuffer(std::move(*packet));
    }
    return out;
}

void PlexoModule::decodePacket(const plexo::PacketBuffer& packet, std::vector<event::OutputEvent>& out) {
    // The count comes from the received packet and is capped so that reads stay within the payload
    // array.
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(packet.byteCount, plexo::maxPayloadBytes));
    if (packet.format() == plexo::Ev32 && count >= 4) {
        // Rounds so that a last word with at least its four neuron bytes still counts: 12 bytes
        // give two spikes, the second with timestamp 0, while 11 bytes give one.
        for (std::size_t at = 0; at < (count + 4) / 8 * 8; at += 8) {
            const std::uint64_t word = littleEndian(packet.payload, at, 8, count);
            out.emplace_back(event::Spike{static_cast<std::uint8_t>(word), static_cast<std::uint32_t>(word >> 32)});
        }
        return;
    }
    if (packet.format() == plexo::Raw && packet.extendedFormat() == SPI_EXTENDED_FORMAT && count >= 4) {
        const auto kind = littleEndian(packet.payload, 2, 2, count);
        if (kind == SPI_COMMAND) return handleSpiReply(packet, out);
        if (kind == SPI_READOUT && count >= READOUT_BYTES) {
            const ConstSpiPacketBufferAdapter reader(packet);
            event::Readout readout;
            readout.timestamp = reader.readData(4);
            readout.neuron_values.reserve(8);
            // The words at 10, 14, 18 and 22 yield eight signed values, the upper half of each
            // word first.
            for (std::size_t at = 10; at < READOUT_BYTES; at += 4) {
                const std::uint32_t word = reader.readData(at);
                readout.neuron_values.push_back(static_cast<std::int16_t>(word >> 16));
                readout.neuron_values.push_back(static_cast<std::int16_t>(word & 0xFFFF));
            }
            out.emplace_back(std::move(readout));
            return;
        }
    }
    // Reached by other formats, unknown kinds and packets too short for their kind.
    ++droppedPackets_;
}

void PlexoModule::handleSpiReply(const plexo::PacketBuffer& packet, std::vector<event::OutputEvent>& out) {
    const ConstSpiPacketBufferAdapter reader(packet);
    SpiCommand command;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        // Searching from the oldest entry gives identical commands their replies in the order they
        // were sent.
        const auto match = std::find_if(pending_.begin(), pending_.end(),
                                        [&](const SpiCommand& c) { return replyMatches(c, reader); });
        if (match == pending_.end()) {
            ++unmatchedReplies_;
            moduleLog().warn("SPI reply that answers no pending command dropped");
            return;
        }
        // Entries ahead of the match are given up with it. With A, B and C pending, a reply to C
        // adds 2 to the unanswered count and empties the list.
        const auto skipped = static_cast<std::size_t>(match - pending_.begin());
        if (skipped > 0) {
            unansweredCommands_ += skipped;
            moduleLog().warn(std::to_string(skipped) + " SPI command(s) given up without reply");
        }
        // Moved out before the erase destroys the entry. Decoding then works on this copy outside
        // the lock, so a writer is not held up by it.
        command = std::move(*match);
        pending_.erase(pending_.begin(), match + 1);
    }
    auto values = pelmo::decodeSpiReply(command, packet.payload, reader.size());
    out.insert(out.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
}

void PlexoModule::writeSpiRaw(const std::vector<std::uint8_t>& bytes) {
    // 252 bytes plus the four leading ones fill a 256-byte payload; 600 bytes are split into 252,
    // 252 and 96.
    for (std::size_t first = 0; first < bytes.size(); first += MAX_RAW_SPI_BYTES) {
        auto packet = plexo::Plexo::getRawPacketBuffer(moduleId_, spiFormat, plexo::Raw);
        packet->push_back(0, 2);
        packet->push_back(SPI_RAW, 2);
        const std::size_t last = std::min(bytes.size(), first + MAX_RAW_SPI_BYTES);
        std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(first), bytes.begin() + static_cast<std::ptrdiff_t>(last),
                  packet->payload + packet->byteCount);
        // The copy bypassed push_back(), so the count has to be advanced by hand.
        packet->byteCount += last - first;
        enqueue(std::move(packet));
    }
}

void PlexoModule::writeConfig(std::uint16_t address, std::uint16_t value) {
    auto packet = plexo::Plexo::getRawPacketBuffer(moduleId_, plexo::ExtAction, plexo::Config);
    packet->push_back(address, 2);
    packet->push_back(value, 2);
    enqueue(std::move(packet));
}

// Action packets come ready from Plexo and go to the queue directly, without enqueue() and its
// prepToSend().
void PlexoModule::assertReset() { txQueue_.enqueue(plexo::Plexo::getActionPacketBuffer(moduleId_, ACTION_ASSERT_RESET)); }
void PlexoModule::deassertReset() {
    txQueue_.enqueue(plexo::Plexo::getActionPacketBuffer(moduleId_, ACTION_DEASSERT_RESET));
}
void PlexoModule::doReadout() { txQueue_.enqueue(plexo::Plexo::getActionPacketBuffer(moduleId_, ACTION_READOUT)); }

}  // namespace pelmo
