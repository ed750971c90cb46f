// Helpers for the board-packet tests: packet builders and a dispatcher that records packets.
#pragma once

#include "plexo/packet_dispatcher.hpp"
#include "plexo/plexo.hpp"

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace plexo_test {

inline std::uint32_t poolSize() {
    std::uint32_t inCirculation = 0, inPool = 0;
    plexo::Plexo::getBufferPoolStats(inCirculation, inPool);
    return inPool;
}

inline std::uint32_t inCirculation() {
    std::uint32_t inCirculation = 0, inPool = 0;
    plexo::Plexo::getBufferPoolStats(inCirculation, inPool);
    return inCirculation;
}

// A finished packet with the given payload bytes.
inline std::unique_ptr<plexo::PacketBuffer> packet(std::uint8_t moduleId, plexo::PktFmt fmt,
                                                   const std::vector<std::uint8_t>& payload,
                                                   std::uint8_t ext = 0) {
    auto p = plexo::Plexo::getRawPacketBuffer(moduleId, static_cast<plexo::HdrExtFmt>(ext), fmt);
    for (auto b : payload) p->push_back(b, 1);
    p->prepToSend();
    return p;
}

inline std::vector<std::uint8_t> payloadOf(const plexo::PacketBuffer& p) {
    return std::vector<std::uint8_t>(p.payload, p.payload + p.byteCount);
}

// Words of a finished packet as they go on the wire.
inline std::vector<std::uint32_t> wireWords(const plexo::PacketBuffer& p) {
    std::vector<std::uint32_t> w(p.wordCount());
    std::memcpy(w.data(), p.wordBytes(), w.size() * 4);
    return w;
}

struct Received {
    std::uint32_t header;
    std::uint64_t byteCount;
    std::vector<std::uint8_t> payload;
};

// Collects the packets handed to it (thread-safe) and returns their buffers to the pool.
class Collector {
public:
    plexo::pktfunc handler() {
        return [this](std::unique_ptr<plexo::PacketBuffer> p) {
            std::lock_guard<std::mutex> lock(mutex);
            packets.push_back({p->header, p->byteCount, payloadOf(*p)});
            plexo::Plexo::putPacketBuffer(std::move(p));
        };
    }
    std::vector<Received> take() {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(packets);
    }
    std::size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return packets.size();
    }

private:
    std::mutex mutex;
    std::vector<Received> packets;
};

}  // namespace plexo_test
