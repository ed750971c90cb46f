// The subscribers' connections of a bound publisher, and how long each has read nothing.
#pragma once

#include <zmq.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace trelk {

// One event of a socket monitor: its number and its value (a descriptor for connection
// events), from its first frame; the endpoint frame is read and let go.
struct MonitorEvent {
    std::uint16_t number = 0;
    std::uint32_t value = 0;
};
// The next event waiting on `monitor`, or nothing; an event too short to hold a number is
// skipped.
std::optional<MonitorEvent> takeMonitorEvent(zmq::socket_t& monitor);

// A publisher keeps each subscriber's messages until that subscriber reads them, up to a
// count of messages whatever their size. The watch follows the publisher's ipc and tcp
// connections through its monitor and notes, for each, since when the bytes it has not
// taken off its connection have stayed the same; the one quiet for longest can then be
// cut, which gives back what its queue holds. A subscriber's ZeroMQ socket connects again
// by itself once it reads again, and gets the messages published from then on.
//
// Used by the publisher's sending thread only (under the forwarder's lock).
class SubscriberWatch {
public:
    using Clock = std::chrono::steady_clock;

    // Watches `publisher`, which is not bound yet.
    SubscriberWatch(zmq::context_t& context, zmq::socket_t& publisher);
    ~SubscriberWatch();
    SubscriberWatch(const SubscriberWatch&) = delete;
    SubscriberWatch& operator=(const SubscriberWatch&) = delete;

    // Takes the monitor's news; with `measure`, also each connection's unread bytes. To be
    // called often (the monitor's queue holds the news of about a thousand connections,
    // and ZeroMQ's I/O thread waits while it is full).
    void look(Clock::time_point now, bool measure);

    // Cuts the connection that has read nothing for longest, when that is at least
    // `quietFor`; returns how long it had been quiet.
    std::optional<Clock::duration> cutQuietest(Clock::time_point now, Clock::duration quietFor);

private:
    struct Connection {
        int fd;
        std::uint64_t inode;
        int unread;
        Clock::time_point quietSince;
    };

    void listening(int fd);
    void accepted(int fd, Clock::time_point now);
    void disconnected(int fd);
    // The socket of `connection` when its descriptor still names it: a descriptor of ours
    // for it (to be closed), else -1.
    int claim(const Connection& connection) const;
    bool onListener(int fd) const;

    zmq::socket_t& publisher_;
    zmq::socket_t monitor_;
    sockaddr_storage listener_{};
    socklen_t listenerSize_ = 0;
    std::vector<Connection> connections_;
};

}  // namespace trelk
