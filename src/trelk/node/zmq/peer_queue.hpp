// What the peer of a unix stream socket has not read yet, as its system tells it.
#pragma once

#include <cstdint>
#include <optional>

namespace trelk {

// Asks the system's socket diagnostics (netlink) about unix sockets by inode. Where they
// cannot be asked, every answer is nothing.
class PeerQueues {
public:
    PeerQueues() = default;
    ~PeerQueues();
    PeerQueues(const PeerQueues&) = delete;
    PeerQueues& operator=(const PeerQueues&) = delete;

    // The inode of the peer of the connected unix socket `inode`.
    std::optional<std::uint32_t> peerOf(std::uint32_t inode);
    // The bytes of data waiting in the receive queue of the unix socket `inode`: for the
    // peer of a connection, what was written to it that it has not read (the sender's
    // SIOCOUTQ counts the system's memory for it instead, many times more for small writes).
    std::optional<std::uint32_t> unread(std::uint32_t inode);

private:
    struct Answer {
        std::optional<std::uint32_t> peer;
        std::optional<std::uint32_t> unread;
    };
    std::optional<Answer> ask(std::uint32_t inode, std::uint32_t show);

    int socket_ = -1;
    bool failed_ = false;  // the diagnostics cannot be asked here
};

}  // namespace trelk
