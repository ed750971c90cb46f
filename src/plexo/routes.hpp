// Routes of received packets to a board's modules: handlers that queue a packet or pass it
// behind an I2C master, and the set of dispatcher entries a board owns.
#pragma once

#include "plexo/packet_dispatcher.hpp"
#include "plexo/packet_queue.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace plexo {

// Queues each packet on `queue`, which must outlive every dispatch through the handler.
pktfunc enqueueInto(PacketQueue& queue);
// Hands each packet to the link dispatcher of an I2C master, which must outlive every
// dispatch through the handler.
pktfunc routeThroughI2c(LinkPacketDispatcher& links);

// The dispatcher entries one owner set: each goes back to the default when this goes, in
// the order it was set. The dispatcher waits for a running handler before an entry
// changes, so once this is gone no packet reaches what the routes led to. Declare it after
// every queue and module it routes to (it goes first).
class ScopedRoutes {
public:
    explicit ScopedRoutes(std::shared_ptr<PacketDispatcher> dispatcher);
    ~ScopedRoutes();
    ScopedRoutes(const ScopedRoutes&) = delete;
    ScopedRoutes& operator=(const ScopedRoutes&) = delete;

    ScopedRoutes& raw(std::uint8_t moduleId, pktfunc f);
    ScopedRoutes& ev32(std::uint8_t moduleId, pktfunc f);

private:
    struct Entry {
        std::uint8_t moduleId;
        bool ev32;
    };
    std::shared_ptr<PacketDispatcher> dispatcher_;
    std::vector<Entry> set_;
};

}  // namespace plexo
