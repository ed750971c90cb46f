/*
 * Holds the process-wide limits in two separate atomics, so a reader running beside set may see
 * one new value and one old.
 */
#include "trelk/node/zmq/transport_limits.hpp"

#include <atomic>

namespace trelk {

namespace {

std::atomic<std::size_t> maxMessageBytes{TransportLimits::defaultMaxMessageSize};
std::atomic<std::size_t> maxQueued{TransportLimits::defaultMaxQueuedBytes};

}  // namespace

std::size_t TransportLimits::maxMessageSize() { return maxMessageBytes.load(); }
std::size_t TransportLimits::maxQueuedBytes() { return maxQueued.load(); }
void TransportLimits::set(std::size_t maxMessageSize, std::size_t maxQueuedBytes) {
    maxMessageBytes = maxMessageSize;
    maxQueued = maxQueuedBytes;
}
std::size_t TransportLimits::queuedBytesFor(std::size_t size) {
    const std::size_t bound = maxQueuedBytes();
    // With the default bound of 1 GiB, a 65536-byte message may join up to 1.25 GiB, a 65537-byte
    // one only 1 GiB.
    return size > smallMessage ? bound : bound + bound / 4;
}
void TransportLimits::reset() { set(defaultMaxMessageSize, defaultMaxQueuedBytes); }

}  // namespace trelk
