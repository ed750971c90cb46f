#include "plexo/routes.hpp"

#include <utility>

namespace plexo {

pktfunc enqueueInto(PacketQueue& queue) {
    return [&queue](std::unique_ptr<PacketBuffer> packet) { queue.enqueue(std::move(packet)); };
}

pktfunc routeThroughI2c(LinkPacketDispatcher& links) {
    return [&links](std::unique_ptr<PacketBuffer> packet) { links.dispatch(std::move(packet)); };
}

ScopedRoutes::ScopedRoutes(std::shared_ptr<PacketDispatcher> dispatcher) : dispatcher_(std::move(dispatcher)) {}

ScopedRoutes::~ScopedRoutes() {
    for (const Entry& entry : set_) {
        if (entry.ev32)
            dispatcher_->setDispatchEntryEv32(entry.moduleId, PacketDispatcher::defaultPktFunc);
        else
            dispatcher_->setDispatchEntryRaw(entry.moduleId, PacketDispatcher::defaultPktFunc);
    }
}

ScopedRoutes& ScopedRoutes::raw(std::uint8_t moduleId, pktfunc f) {
    dispatcher_->setDispatchEntryRaw(moduleId, std::move(f));
    set_.push_back({moduleId, false});
    return *this;
}

ScopedRoutes& ScopedRoutes::ev32(std::uint8_t moduleId, pktfunc f) {
    dispatcher_->setDispatchEntryEv32(moduleId, std::move(f));
    set_.push_back({moduleId, true});
    return *this;
}

}  // namespace plexo
