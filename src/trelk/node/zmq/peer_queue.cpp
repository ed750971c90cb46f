/*
 * Sends the kernel one netlink request per question about a unix socket, named by its inode, and
 * picks the wanted attribute out of the reply. Both questions share one request routine, one
 * netlink socket opened at the first request and kept until destruction, and a flag that, once
 * set, ends further asking. An empty answer means unknown, not zero.
 */
#include "trelk/node/zmq/peer_queue.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trelk {

PeerQueues::~PeerQueues() {
    if (socket_ >= 0) close(socket_);
}

std::optional<std::uint32_t> PeerQueues::peerOf(std::uint32_t inode) {
    const std::optional<Answer> answer = ask(inode, UDIAG_SHOW_PEER);
    return answer ? answer->peer : std::nullopt;
}

std::optional<std::uint32_t> PeerQueues::unread(std::uint32_t inode) {
    const std::optional<Answer> answer = ask(inode, UDIAG_SHOW_RQLEN);
    return answer ? answer->unread : std::nullopt;
}

// One request for one socket; the system answers it before the request returns.
std::optional<PeerQueues::Answer> PeerQueues::ask(std::uint32_t inode, std::uint32_t show) {
    if (failed_) return std::nullopt;
    if (socket_ < 0) socket_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (socket_ < 0) {
        failed_ = true;
        return std::nullopt;
    }
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag this asks for a single socket, so one recv takes the whole answer.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_UNIX;
    message.request.udiag_states = ~0u;
    message.request.udiag_ino = inode;
    message.request.udiag_show = show;
    message.request.udiag_cookie[0] = message.request.udiag_cookie[1] = ~0u;  // any socket of that inode
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(socket_, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::nullopt;
    alignas(nlmsghdr) char buffer[512];
    // Does not wait: with no reply queued it fails at once, and the caller gets nothing.
    const ssize_t size = recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (size <= 0) return std::nullopt;
    const auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
    if (!NLMSG_OK(header, std::size_t(size))) return std::nullopt;
    if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) {
        // An error for every socket (not one that has gone) says that they cannot be asked.
        if (header->nlmsg_type == NLMSG_ERROR && header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
            // Netlink carries the error as a negative errno, so -2 becomes 2, ENOENT.
            const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
            if (error != ENOENT) failed_ = true;
        }
        return std::nullopt;
    }
    const auto* reply = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
    if (header->nlmsg_len < NLMSG_LENGTH(sizeof *reply)) return std::nullopt;
    Answer answer;
    // The bytes of attributes behind the fixed part: a 40-byte reply less 16 of header and 16 of
    // unix_diag_msg leaves 8, one peer attribute. RTA_NEXT lowers it at each step.
    int left = int(header->nlmsg_len - NLMSG_LENGTH(sizeof *reply));
    for (auto* attribute = reinterpret_cast<const rtattr*>(reply + 1); RTA_OK(attribute, left);
         attribute = RTA_NEXT(attribute, left)) {
        if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(std::uint32_t)) {
            std::uint32_t peer = 0;
            std::memcpy(&peer, RTA_DATA(attribute), sizeof peer);
            answer.peer = peer;
        }
        if (attribute->rta_type == UNIX_DIAG_RQLEN && RTA_PAYLOAD(attribute) >= sizeof(unix_diag_rqlen)) {
            unix_diag_rqlen queues{};
            std::memcpy(&queues, RTA_DATA(attribute), sizeof queues);
            // For a listening socket the kernel puts its count of waiting connections here, not
            // bytes.
            answer.unread = queues.udiag_rqueue;
        }
    }
    // Returned even where no attribute was found, as for a socket without a peer; its empty fields
    // then become the caller's empty result.
    return answer;
}

}  // namespace trelk
