/*
 * Routes each received packet to a handler that is looked up under a shared lock and run on the
 * calling thread while that lock is still held. One table is indexed by module id and format, the
 * other is a map keyed by the link id in the payload; packets that match nothing reach a default
 * handler or go straight back to the pool. Both dispatchers share a per-thread list of the tables
 * being dispatched: a nested read or dispatch on a listed table skips the lock, and a change to it
 * throws. Setters lock exclusively and so wait for handlers on other threads.
 */
#include "plexo/packet_dispatcher.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <vector>

// Checked in every build type: a bad module id would index past the table.
#define PLEXO_ASSERT(cond, text)                                                                      \
    do {                                                                                              \
        if (!(cond)) {                                                                                \
            std::fprintf(stderr, "%s:%d: %s: Assertion `%s && \"%s\"' failed.\n", __FILE__, __LINE__, \
                         __func__, #cond, text);                                                      \
            std::abort();                                                                             \
        }                                                                                             \
    } while (0)

namespace plexo {

namespace {
// Dispatchers whose lock this thread holds shared while a handler runs: a handler that reads
// the table again must not take the lock a second time (a writer waiting in between would
// block both), and one that changes it would wait for itself.
thread_local std::vector<const void*> heldByThisThread;

// Searches the whole list, not just its end, because dispatches nest: a handler of table A may
// dispatch through table B, whose handler then reads A again.
bool heldHere(const void* dispatcher) {
    for (const void* d : heldByThisThread)
        if (d == dispatcher) return true;
    return false;
}

// Lists a dispatcher for as long as its handler runs. The destructor also runs when the handler
// throws, and popping the back is enough because nested dispatches end in reverse order.
struct HeldMark {
    explicit HeldMark(const void* d) { heldByThisThread.push_back(d); }
    ~HeldMark() { heldByThisThread.pop_back(); }
};

void refuseChangeFromHandler(const void* dispatcher) {
    if (heldHere(dispatcher))
        throw std::logic_error("A handler cannot change the table of the dispatcher that called it.");
}
}  // namespace

const pktfunc PacketDispatcher::defaultPktFunc = [](std::unique_ptr<PacketBuffer> buffer) {
    Plexo::putPacketBuffer(std::move(buffer));
};
const pktfunc LinkPacketDispatcher::defaultPktFunc = [](std::unique_ptr<PacketBuffer> buffer) {
    Plexo::putPacketBuffer(std::move(buffer));
};

PacketDispatcher::PacketDispatcher() {
    // Fills every slot, and the setters refuse empty functions, so dispatch can call an entry
    // without testing it.
    for (auto& entry : entries) entry = {defaultPktFunc, defaultPktFunc};
}

void PacketDispatcher::setDispatchEntryEv32(std::uint8_t moduleId, pktfunc f) {
    PLEXO_ASSERT(moduleId < MaxModules, "moduleId is out of range.");
    PLEXO_ASSERT(static_cast<bool>(f), "Argument f must be a valid function.");
    refuseChangeFromHandler(this);
    // Granted only when no other thread is inside a handler of this table, so once the setter
    // returns the replaced function gets no further packet through this entry.
    std::unique_lock<std::shared_mutex> lock(mutex);
    entries[moduleId].ev32 = std::move(f);
}

void PacketDispatcher::setDispatchEntryRaw(std::uint8_t moduleId, pktfunc f) {
    PLEXO_ASSERT(moduleId < MaxModules, "moduleId is out of range.");
    PLEXO_ASSERT(static_cast<bool>(f), "Argument f must be a valid function.");
    refuseChangeFromHandler(this);
    std::unique_lock<std::shared_mutex> lock(mutex);
    entries[moduleId].raw = std::move(f);
}

pktfunc PacketDispatcher::getDispatchEntryEv32(std::uint8_t moduleId) const {
    PLEXO_ASSERT(moduleId < MaxModules, "moduleId is out of range.");
    if (heldHere(this)) return entries[moduleId].ev32;
    std::shared_lock<std::shared_mutex> lock(mutex);
    return entries[moduleId].ev32;
}

pktfunc PacketDispatcher::getDispatchEntryRaw(std::uint8_t moduleId) const {
    PLEXO_ASSERT(moduleId < MaxModules, "moduleId is out of range.");
    if (heldHere(this)) return entries[moduleId].raw;
    std::shared_lock<std::shared_mutex> lock(mutex);
    return entries[moduleId].raw;
}

void PacketDispatcher::dispatch(std::unique_ptr<PacketBuffer> buffer) const {
    if (!buffer) return;
    const std::uint8_t id = buffer->moduleId();
    const std::uint32_t format = buffer->format();
    // The id is a six-bit header field, so 49 to 63 can arrive and would index past the table.
    if (id >= MaxModules || (format != PktFmt::Ev32 && format != PktFmt::Raw)) {
        Plexo::putPacketBuffer(std::move(buffer));
        return;
    }
    std::shared_lock<std::shared_mutex> lock(mutex, std::defer_lock);
    if (!heldHere(this)) lock.lock();
    const pktfunc handler = format == PktFmt::Ev32 ? entries[id].ev32 : entries[id].raw;
    // Declared after the lock and therefore removed before it is released: the list never names a
    // table this thread no longer holds.
    HeldMark mark(this);
    handler(std::move(buffer));
}

void LinkPacketDispatcher::setDispatchEntry(std::uint32_t linkId, pktfunc f) {
    if (!f) throw std::runtime_error("Argument f must be a valid function!");
    refuseChangeFromHandler(this);
    std::unique_lock<std::shared_mutex> lock(mutex);
    entries[linkId] = std::move(f);
}

// The caller must hold the lock, or be inside a handler of this table. The result refers into the
// map or to the default, so callers copy it before the lock goes.
const pktfunc& LinkPacketDispatcher::lookupLocked(std::uint32_t linkId) const {
    const auto it = entries.find(linkId);
    return it == entries.end() ? defaultPktFunc : it->second;
}

pktfunc LinkPacketDispatcher::getDispatchEntry(std::uint32_t linkId) const {
    if (heldHere(this)) return lookupLocked(linkId);
    std::shared_lock<std::shared_mutex> lock(mutex);
    return lookupLocked(linkId);
}

void LinkPacketDispatcher::dispatch(std::unique_ptr<PacketBuffer> buffer) const {
    if (!buffer) return;
    // The lock is taken once: a second shared acquisition on this thread could wait behind a
    // writer that in turn waits for the first.
    std::shared_lock<std::shared_mutex> lock(mutex, std::defer_lock);
    if (!heldHere(this)) lock.lock();
    pktfunc handler = defaultPktFunc;
    // A pooled buffer keeps its old payload bytes, so with fewer than 4 valid bytes the link id
    // would come from an earlier packet. Payload 2A 00 00 00 selects link 42.
    if (buffer->format() == PktFmt::Raw && buffer->extendedFormat() == ExtI2cTransfer && buffer->byteCount >= 4) {
        std::uint32_t linkId;
        std::memcpy(&linkId, buffer->payload, 4);
        handler = lookupLocked(linkId);
    }
    HeldMark mark(this);
    handler(std::move(buffer));
}

}  // namespace plexo
