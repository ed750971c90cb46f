// ZeroMQ calls that a signal interrupted, made again.
#pragma once

#include "trelk/node/zmq/transport_limits.hpp"

#include <zmq.hpp>

#include <cerrno>
#include <chrono>

namespace trelk {

// A call that a signal interrupted (a send, a receive, or a step of a socket's set-up: an
// option, a bind, a connect, a monitor) is made again, within the send's time limit (a
// signal at every try must not make it endless). ZeroMQ fails such a call before it acts,
// so that making it again is safe. The signal's own handler ran already; the
// interpreter's runs at the waiting caller's next check, never here, where the node's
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

template <class Option, class Value>
void setUninterrupted(zmq::socket_t& socket, Option option, const Value& value) {
    uninterrupted([&] { socket.set(option, value); });
}

template <class Option>
auto getUninterrupted(const zmq::socket_t& socket, Option option) {
    return uninterrupted([&] { return socket.get(option); });
}

// Starts the monitor of `socket` at `address`; throws zmq::error_t.
inline void monitorUninterrupted(zmq::socket_t& socket, const char* address, int events) {
    uninterrupted([&] {
        if (zmq_socket_monitor(socket.handle(), address, events) != 0) throw zmq::error_t();
    });
}

}  // namespace trelk
