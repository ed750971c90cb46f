/*
 * Builds packets, recycles their buffers through one process-wide pool and moves them through
 * locked queues. A packet is taken from the pool, given a header, filled by push_back and finished
 * by prepToSend before it enters the transmit queue; received packets are drained from the receive
 * queue into per-module queues. Buffers are passed by unique_ptr, so each has one owner at a time,
 * and those that are refused or have no route return to the pool. The pool and each queue have
 * their own lock, while the routing table has none and relies on its callers to serialise access.
 */
#include "plexo/plexo.hpp"

#include <cstring>
#include <iomanip>
#include <mutex>
#include <ostream>
#include <stdexcept>

namespace plexo {

Plexo::BufferPool& Plexo::pool() {
    static BufferPool* const instance = new BufferPool();
    return *instance;
}

// Rebuilds the whole word and leaves the length fields zero for prepToSend. Module 5, Raw,
// ExtI2cTransfer gives 0x0E004500; for other formats ext is ignored.
void PacketBuffer::setHeader(std::uint8_t moduleId, HdrExtFmt ext, PktFmt fmt) {
    std::uint32_t h = static_cast<std::uint32_t>(fmt) & 0xC000;
    h |= (static_cast<std::uint32_t>(moduleId) & 0x3F) << 8;
    if ((h & 0xC000) == PktFmt::Raw) h |= static_cast<std::uint32_t>(ext) << 24;
    header = h;
}

void PacketBuffer::pushBackSizeCheck(std::uint64_t n) const {
    // Compares against the room left instead of adding n to byteCount, since that sum could wrap
    // for a huge n. The first test keeps the subtraction from going below zero.
    if (byteCount > maxPayloadBytes || maxPayloadBytes - byteCount < n)
        throw std::length_error("Attempt to exceed max size of Plexo packet.");
}

void PacketBuffer::push_back(std::uint64_t value, std::uint64_t n) {
    if (n > 8) throw std::invalid_argument("push_back appends at most 8 bytes at once.");
    // Checked before the loop, so a refused call leaves the packet unchanged. Appending 0x1234
    // with n = 2 stores 34 12.
    pushBackSizeCheck(n);
    for (std::uint64_t j = 0; j < n; ++j) payload[byteCount++] = static_cast<std::uint8_t>(value >> (8 * j));
}

void PacketBuffer::prepToSend() {
    // The length field holds n - 1, so a packet without payload cannot be expressed: refuse
    // it rather than writing an all-ones header.
    if (byteCount == 0) throw std::length_error("Plexo packet has no payload.");
    const std::uint32_t length = static_cast<std::uint32_t>(byteCount - 1);
    // Clears both length bytes first, so a packet may be finished twice, as happens when an action
    // packet goes through sendPacket. For module 5 with 2 payload bytes the length is 1 and the
    // Raw header becomes 0x00014501.
    std::uint32_t h = (header & 0xFF00FF00u) | length;
    if ((h & 0xC000) == PktFmt::Raw) h |= length << 16;
    header = h;
    // Whole words are sent, and a reused buffer would otherwise leak old bytes into the last one.
    // byteCount stays as it was.
    for (std::uint64_t i = byteCount; i % 4 != 0; ++i) payload[i] = 0;
}

std::ostream& operator<<(std::ostream& os, const PacketBuffer& packet) {
    const std::uint64_t count = std::min<std::uint64_t>(packet.byteCount, maxPayloadBytes) + 4;
    const std::uint8_t* bytes = packet.wordBytes();
    os << std::hex << std::setfill('0');
    for (std::uint64_t i = 0; i < count; ++i) os << std::setw(2) << static_cast<unsigned>(bytes[i]) << ' ';
    os << '\n' << std::dec;
    return os;
}

// A reused buffer has byteCount 0 but still carries its old header and payload; callers must set
// the header themselves.
std::unique_ptr<PacketBuffer> Plexo::getEmptyPacketBuffer() {
    auto& [bufferPool, bufferPoolMutex, packetsInCirculation] = pool();
    std::unique_lock<std::shared_mutex> lock(bufferPoolMutex);
    if (bufferPool.empty()) {
        ++packetsInCirculation;
        // The allocation needs no pool state, so other threads need not wait for it.
        lock.unlock();
        return std::make_unique<PacketBuffer>();
    }
    auto buffer = std::move(bufferPool.back());
    bufferPool.pop_back();
    return buffer;
}

std::unique_ptr<PacketBuffer> Plexo::getRawPacketBuffer(std::uint8_t moduleId, HdrExtFmt ext, PktFmt fmt) {
    // setHeader keeps only six bits, so id 64 would silently become module 0.
    if (moduleId >= 64) throw std::out_of_range("Bad target ID");
    auto buffer = getEmptyPacketBuffer();
    buffer->setHeader(moduleId, ext, fmt);
    return buffer;
}

std::unique_ptr<PacketBuffer> Plexo::getActionPacketBuffer(std::uint8_t moduleId, std::uint16_t action) {
    auto buffer = getRawPacketBuffer(moduleId, ExtAction, PktFmt::Raw);
    buffer->push_back(action, 2);
    buffer->prepToSend();
    return buffer;
}

void Plexo::putPacketBuffer(std::unique_ptr<PacketBuffer> buffer) {
    if (!buffer) return;
    buffer->byteCount = 0;
    auto& [bufferPool, bufferPoolMutex, packetsInCirculation] = pool();
    std::unique_lock<std::shared_mutex> lock(bufferPoolMutex);
    // The pool keeps at most maxPooledBuffers; a surplus buffer leaves the count here and is freed
    // after the lock is released.
    if (bufferPool.size() >= maxPooledBuffers) {
        --packetsInCirculation;
        lock.unlock();
        return;  // freed on return
    }
    bufferPool.push_back(std::move(buffer));
}

void Plexo::getBufferPoolStats(std::uint32_t& inCirculation, std::uint32_t& inPool) {
    auto& [bufferPool, bufferPoolMutex, packetsInCirculation] = pool();
    std::shared_lock<std::shared_mutex> lock(bufferPoolMutex);
    // Counts pooled buffers too: those handed out are inCirculation minus inPool. Reading both
    // under one lock keeps them consistent.
    inCirculation = packetsInCirculation;
    inPool = static_cast<std::uint32_t>(bufferPool.size());
}

void Plexo::sendPacket(std::unique_ptr<PacketBuffer> buffer) {
    buffer->prepToSend();
    txQueue.enqueue(std::move(buffer));
}

void Plexo::setDispatchEntry(int moduleId, PacketQueue& queue) {
    if (moduleId < 0 || moduleId >= maxModules) throw std::out_of_range("Module id out of range for dispatch.");
    // Only the address is kept, so the queue must outlive the entry or be removed before it is
    // destroyed.
    dispatchEntries[static_cast<std::size_t>(moduleId)] = {&queue, true};
}

void Plexo::removeDispatchEntry(int moduleId) {
    if (moduleId < 0 || moduleId >= maxModules) throw std::out_of_range("Module id out of range for dispatch.");
    dispatchEntries[static_cast<std::size_t>(moduleId)].valid = false;
}

// Runs until the receive queue is empty. If a module's queue is closed, its enqueue throws out of
// this loop and the packets not yet taken stay in the receive queue.
std::uint32_t Plexo::dispatchPackets() {
    std::uint32_t moved = 0;
    while (auto packet = rxQueue.dequeue()) {
        const unsigned id = (*packet)->moduleId();
        if (id < static_cast<unsigned>(maxModules) && dispatchEntries[id].valid) {
            dispatchEntries[id].queue->enqueue(std::move(*packet));
            ++moved;
        } else {
            putPacketBuffer(std::move(*packet));
        }
    }
    return moved;
}

PacketQueue::~PacketQueue() { clear(); }

void PacketQueue::enqueue(std::unique_ptr<PacketBuffer> buffer) {
    // Null is dropped here, so a null from peekUnsafe can only mean an empty queue.
    if (!buffer) return;
    std::string reason;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!closedFor) {
            queue.push_back(std::move(buffer));
            return;
        }
        reason = *closedFor;
    }
    Plexo::putPacketBuffer(std::move(buffer));
    throw std::runtime_error(reason);
}

void PacketQueue::close(const std::string& reason) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set before clearing: in the other order a producer could append between the two steps
        // and its packet would stay in a closed queue. The lock is released first because clear
        // takes it again.
        closedFor = reason;
    }
    clear();
}

std::optional<std::unique_ptr<PacketBuffer>> PacketQueue::dequeue() {
    std::lock_guard<std::mutex> lock(mutex);
    if (queue.empty()) return std::nullopt;
    auto buffer = std::move(queue.front());
    queue.pop_front();
    return buffer;
}

PacketBuffer* PacketQueue::peekUnsafe() const {
    std::lock_guard<std::mutex> lock(mutex);
    return queue.empty() ? nullptr : queue.front().get();
}

bool PacketQueue::empty() const {
    std::lock_guard<std::mutex> lock(mutex);
    return queue.empty();
}

std::size_t PacketQueue::size() const {
    std::lock_guard<std::mutex> lock(mutex);
    return queue.size();
}

// Takes the pool lock while holding the queue lock. Pool code never takes a queue lock, and must
// not start to, or the two could deadlock.
void PacketQueue::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    while (!queue.empty()) {
        Plexo::putPacketBuffer(std::move(queue.front()));
        queue.pop_front();
    }
}

}  // namespace plexo
