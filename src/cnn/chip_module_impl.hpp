// The member definitions of cnn::ChipModule, for the family unit that instances it
// (template class cnn::ChipModule<fam::CnnTraits>;).
#pragma once

#include "cnn/chip_module.hpp"
#include "cnn/codec.hpp"

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

namespace cnn {

// The word of an event and the kind of packet it travels in (alternative indices of
// the family's InputEvent). Members are not masked: a value wider than its field reaches the
// fields above it.
template <class Traits>
std::uint64_t ChipModule<Traits>::wordOf(const InputEvent& e, Kind& kind) {
    switch (e.index()) {
        case 0: {
            const auto& s = *std::get_if<0>(&e);
            kind = spikeKind;
            return std::uint64_t(s.x) | std::uint64_t(s.y) << 7 | std::uint64_t(s.feature) << 14 |
                   std::uint64_t(s.layer) << 24 | std::uint64_t(s.timestamp) << 32;
        }
        case 10: {
            const auto& w = *std::get_if<10>(&e);
            kind = registerWriteKind;
            return std::uint64_t(w.data) | std::uint64_t(w.index) << 16 | std::uint64_t(w.layer) << 22;
        }
        case 11: {
            const auto& r = *std::get_if<11>(&e);
            kind = registerReadKind;
            return std::uint64_t(r.index) | std::uint64_t(r.layer) << 6;
        }
        case 12: {
            const auto& w = *std::get_if<12>(&e);
            kind = memoryWriteKind;
            return std::uint64_t(w.data) | std::uint64_t(w.address) << 9 | std::uint64_t(w.layer) << 22;
        }
        case 13: {
            const auto& r = *std::get_if<13>(&e);
            kind = memoryReadKind;
            return std::uint64_t(r.address) | std::uint64_t(r.layer) << 13;
        }
        case 14:
            kind = probeReadKind;
            return std::get_if<14>(&e)->core;
        default:
            kind = inputInterfaceKind;
            return WordCodec<InputEvent, OutputEvent>::encodeInputInterfaceEvent(e);
    }
}

// Each word goes straight into the open packet of its kind; the packets are queued once
// the batch is sorted, kind by kind in flush order.
template <class Traits>
void ChipModule<Traits>::write(const std::vector<InputEvent>& events) {
    if (events.empty()) return;
    OpenPackets packets;
    Kind kind = inputInterfaceKind;
    for (const auto& e : events) {
        const std::uint64_t word = wordOf(e, kind);
        pack(packets, word, kind);
    }
    flush(packets);
}

template <class Traits>
auto ChipModule<Traits>::read() -> std::vector<OutputEvent> {
    using Codec = WordCodec<InputEvent, OutputEvent>;
    std::vector<OutputEvent> result;
    while (auto next = rxQueue.dequeue()) {
        std::unique_ptr<plexo::PacketBuffer> packet = std::move(*next);
        if (!packet) continue;
        const std::size_t bytes = std::min<std::size_t>(packet->byteCount, plexo::maxPayloadBytes);
        if (packet->format() == plexo::Ev32) {
            // A last half word decodes with its upper half zero.
            for (std::size_t at = 0; at + 4 <= bytes; at += 8)
                result.push_back(Codec::decodeOutputEvent(payloadBytes(*packet, bytes, at, 8)));
        } else if (packet->format() == plexo::Raw) {
            switch (packet->extendedFormat()) {
                case 8:
                    for (std::size_t at = 0; at + 4 <= bytes; at += 4)
                        result.push_back(Codec::decodeRegisterValueEvent(payloadBytes(*packet, bytes, at, 4)));
                    break;
                case 9:
                    for (std::size_t at = 0; at + 4 <= bytes; at += 4)
                        result.push_back(Codec::decodeMemoryValueEvent(payloadBytes(*packet, bytes, at, 4)));
                    break;
                case 11:
                    for (std::size_t at = 0; at + 4 <= bytes; at += 4)
                        result.push_back(Codec::decodeProbeValueEvent(payloadBytes(*packet, bytes, at, 4)));
                    break;
                case 12:
                    // A last partial group decodes with its missing bytes zero.
                    for (std::size_t at = 0; at < bytes; at += 6)
                        result.push_back(Codec::decodeBistValueEvent(payloadBytes(*packet, bytes, at, 6) &
                                                                     ((std::uint64_t{1} << 45) - 1)));
                    break;
                case 13:
                    for (std::size_t at = 0; at < bytes; at += 4)
                        result.push_back(Codec::decodeReadoutValueEvent(payloadBytes(*packet, bytes, at, 4)));
                    break;
                default: break;
            }
        }
        plexo::Plexo::putPacketBuffer(std::move(packet));
    }
    return result;
}

}  // namespace cnn
