// ZeroMQ calls that a signal interrupted, made again.
#pragma once

#include "trelk/node/zmq/transport_limits.hpp"

#include <zmq.hpp>

#include <cerrno>
#include <chrono>

namespace trelk {

// A send or receive that a signal interrupted is made again, within the send's time limit
// (a signal at every try must not make it endless). The signal's own handler ran already;
// the interpreter's runs at the waiting caller's next check, never here, where the node's
// locks may be held.
template <class Transfer>
auto uninterrupted(Transfer&& transfer) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(TransportLimits::sendTimeoutMs);
    for (;;) {
        try {
            return transfer();
        } catch (const zmq::error_t& error) {
            if (error.num() != EINTR || std::chrono::steady_clock::now() >= deadline) throw;
        }
    }
}

}  // namespace trelk
