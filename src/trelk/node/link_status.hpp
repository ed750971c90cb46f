// The state of a node's connection to its peer, as its receiving socket learns it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

namespace trelk {

// The connection of a connecting socket to its peer, as the socket's monitor tells it.
// Written by the receive thread, read by any thread.
class LinkStatus {
public:
    // True after the connection went away, until a peer answers on a new one: a connection
    // the peer's process takes without answering (it is being killed, or stopped) is none.
    bool down() const { return down_.load(std::memory_order_acquire); }
    // Counts the drops of a link that was up, so that a reader sees one it came too late
    // to see as down().
    std::uint64_t drops() const { return drops_.load(std::memory_order_acquire); }
    const std::string& endpoint() const { return endpoint_; }

    void setEndpoint(std::string endpoint) { endpoint_ = std::move(endpoint); }
    void changed(bool up) {
        const bool wasDown = down_.exchange(!up, std::memory_order_acq_rel);
        if (!up && !wasDown) drops_.fetch_add(1, std::memory_order_acq_rel);
    }

private:
    std::atomic<bool> down_{false};
    std::atomic<std::uint64_t> drops_{0};
    std::string endpoint_;
};

}  // namespace trelk
