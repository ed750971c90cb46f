// Routing of received packets: by module id and format, and behind an I2C master by link id.
#pragma once

#include "plexo/plexo.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>

namespace plexo {

using pktfunc = std::function<void(std::unique_ptr<PacketBuffer>)>;

class PacketDispatcher {
public:
    static constexpr std::uint8_t MaxModules = 49;
    static const pktfunc defaultPktFunc;  // returns the packet to the pool

    PacketDispatcher();
    PacketDispatcher(const PacketDispatcher&) = delete;
    PacketDispatcher& operator=(const PacketDispatcher&) = delete;

    // A module id of 49 or more, or an empty handler, is a programming error: the process
    // stops with an assertion.
    void setDispatchEntryEv32(std::uint8_t moduleId, pktfunc f);
    void setDispatchEntryRaw(std::uint8_t moduleId, pktfunc f);
    pktfunc getDispatchEntryEv32(std::uint8_t moduleId) const;
    pktfunc getDispatchEntryRaw(std::uint8_t moduleId) const;

    // Hands the packet to the handler its module id and format select. The handler runs on
    // the calling thread with the table locked shared: it may read this table, and changing
    // it from the handler throws std::logic_error. Packets no handler can claim (module id 49
    // or more, Route or Config format) go back to the pool.
    void dispatch(std::unique_ptr<PacketBuffer> buffer) const;

private:
    struct Entry {
        pktfunc ev32;
        pktfunc raw;
    };
    mutable std::shared_mutex mutex;
    std::array<Entry, MaxModules> entries;
};

class LinkPacketDispatcher {
public:
    static const pktfunc defaultPktFunc;  // returns the packet to the pool

    LinkPacketDispatcher() = default;
    LinkPacketDispatcher(const LinkPacketDispatcher&) = delete;
    LinkPacketDispatcher& operator=(const LinkPacketDispatcher&) = delete;

    // Throws std::runtime_error for an empty handler, std::logic_error from a handler of
    // this dispatcher.
    void setDispatchEntry(std::uint32_t linkId, pktfunc f);
    pktfunc getDispatchEntry(std::uint32_t linkId) const;
    // An I2C transfer packet (Raw, extended format 14) goes to the handler of the link id in
    // its first payload word; every other packet, and a link without handler, to the pool.
    void dispatch(std::unique_ptr<PacketBuffer> buffer) const;

private:
    const pktfunc& lookupLocked(std::uint32_t linkId) const;

    mutable std::shared_mutex mutex;
    std::map<std::uint32_t, pktfunc> entries;
};

}  // namespace plexo
