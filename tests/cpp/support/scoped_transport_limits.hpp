// The transport's limits set for a scope and put back at its end.
#pragma once

#include "trelk/node/zmq/transport_limits.hpp"

#include <cstddef>

namespace testutil {

struct ScopedTransportLimits {
    ScopedTransportLimits(std::size_t maxMessage, std::size_t maxQueued) { trelk::TransportLimits::set(maxMessage, maxQueued); }
    ~ScopedTransportLimits() { trelk::TransportLimits::reset(); }
    ScopedTransportLimits(const ScopedTransportLimits&) = delete;
    ScopedTransportLimits& operator=(const ScopedTransportLimits&) = delete;
};

}  // namespace testutil
