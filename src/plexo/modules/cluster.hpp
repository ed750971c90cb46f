// The cluster and ATIS sensor modules: configuration packets out, event packets in.
#pragma once

#include "plexo/plexo.hpp"
#include "plexo/modules/events.hpp"

#include <cstdint>
#include <vector>

namespace plexo::modules::cluster {

class Cluster {
public:
    // Sends the route word 64.
    Cluster(int moduleId, PacketQueue& txQueue, PacketQueue& rxQueue);
    Cluster(const Cluster&) = delete;
    Cluster& operator=(const Cluster&) = delete;

    // One Config packet of 12 words: for each value, its low half at address 2k, its
    // high half at 2k + 1.
    void start(std::uint32_t p0, std::uint32_t p1, std::uint32_t p2, std::uint32_t p3, std::uint32_t p4,
               std::uint32_t p5);
    void sendEvent(std::uint32_t a, std::uint32_t b);
    void sendConfig(std::uint16_t address, std::uint16_t value);
    // Every event queued since the last read.
    std::vector<events::ClusterEvent> read();

    std::uint8_t moduleId;
    PacketQueue& txQueue;
    PacketQueue& rxQueue;
};
TRELK_REFLECT_HERE(Cluster) { TRELK_METHODS(start, sendEvent, sendConfig, read); };

// The events of one packet: one per pair of payload words of an Ev32 packet (an unpaired
// last word is paired with 0); nothing from other formats.
void appendDecodedMonitorEvents(const PacketBuffer& packet, std::vector<events::ClusterEvent>& events);

}  // namespace plexo::modules::cluster

namespace plexo::modules::atismodule {

class AtisModule {
public:
    // Sends the route words 64, 257.
    AtisModule(int moduleId, PacketQueue& txQueue, PacketQueue& rxQueue);
    AtisModule(const AtisModule&) = delete;
    AtisModule& operator=(const AtisModule&) = delete;

    void sendConfig(std::uint16_t address, std::uint16_t value);
    std::vector<events::AtisEvent> read();

    std::uint8_t moduleId;
    PacketQueue& txQueue;
    PacketQueue& rxQueue;
};
TRELK_REFLECT_HERE(AtisModule) { TRELK_METHODS(sendConfig, read); };

// One event per payload word of an Ev32 packet.
void appendDecodedMonitorEvents(const PacketBuffer& packet, std::vector<events::AtisEvent>& events);

}  // namespace plexo::modules::atismodule
