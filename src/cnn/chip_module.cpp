#include "cnn/chip_module.hpp"

#include "plexo/modules/module_support.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace cnn {

namespace {

// One kind of packet the module sends: its format, payload bytes per word, words per packet.
struct PacketKind {
    plexo::PktFmt format;
    std::uint8_t extendedFormat;
    std::uint8_t wordBytes;
    std::uint16_t wordsPerPacket;
};

// In flush order: input-interface, register write, register read, memory write, memory
// read, spike, probe read.
constexpr std::array<PacketKind, 7> packetKinds{{{plexo::Raw, 1, 6, 42},
                                                 {plexo::Raw, 3, 4, 64},
                                                 {plexo::Raw, 4, 2, 128},
                                                 {plexo::Raw, 5, 4, 64},
                                                 {plexo::Raw, 6, 4, 64},
                                                 {plexo::Ev32, 0, 8, 32},
                                                 {plexo::Raw, 10, 2, 128}}};

}  // namespace

void ChipInterface::pack(OpenPackets& packets, std::uint64_t word, Kind kind) {
    const PacketKind& shape = packetKinds[kind];
    auto& list = packets[kind];
    if (list.empty() || list.back()->byteCount == std::uint64_t(shape.wordsPerPacket) * shape.wordBytes)
        list.push_back(plexo::Plexo::getRawPacketBuffer(moduleId, plexo::HdrExtFmt(shape.extendedFormat),
                                                        shape.format));
    plexo::PacketBuffer& packet = *list.back();
    // Little-endian host (plexo.hpp): the low bytes of a word are its first bytes.
    std::memcpy(packet.payload + packet.byteCount, &word, shape.wordBytes);
    packet.byteCount += shape.wordBytes;
}

void ChipInterface::flush(OpenPackets& packets) {
    for (auto& list : packets)
        for (auto& packet : list) {
            packet->prepToSend();
            txQueue.enqueue(std::move(packet));
        }
}

std::uint64_t ChipInterface::payloadBytes(const plexo::PacketBuffer& packet, std::size_t bytes, std::size_t at,
                                          std::size_t n) {
    std::uint64_t value = 0;
    std::memcpy(&value, packet.payload + at, std::min(n, bytes - at));
    return value;
}

void ChipInterface::action(std::uint16_t code) {
    txQueue.enqueue(plexo::Plexo::getActionPacketBuffer(moduleId, code));
}

void ChipInterface::writeConfig(std::uint16_t address, std::uint16_t value) {
    plexo::modules::sendConfig(txQueue, moduleId, {{address, value}});
}

}  // namespace cnn
