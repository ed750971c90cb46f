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
// connections through its monitor and notes, for each, since when it has taken nothing
// off its connection: for tcp, since its peer last acknowledged a few dozen kilobytes
// more (a peer that does not read still takes a trickle now and then, as its system packs
// its receive queue tighter); for ipc, since the bytes it has not taken last changed, which the publisher
// may refill to the same level between two looks, so that a quiet one is first held to
// what it holds for a while (see cutQuietest). Of the quiet ones, the one that took least
// before it went quiet, then the one quiet for longest, can be cut, which gives back what
// its queue holds. A subscriber's ZeroMQ socket connects again by itself once it reads again, and
// gets the messages published from then on.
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

    // Takes the monitor's news; with `measure`, also each connection's progress. The
    // monitor's queue has no bound (ZeroMQ's I/O thread would wait while it is full): to
    // be called often, so that it holds little.
    void look(Clock::time_point now, bool measure);

    // Of the connections that have read nothing for at least `quietFor` (a tcp one that
    // reads, whose last run of taking passed 8 MB and a few messages of `bodySize`: for a
    // second), cuts the one whose last run took least (a
    // subscriber that does not read takes no more than its own queue holds, a reader that
    // pauses took much before), then the one quiet for longest; returns how long it had
    // been quiet. An ipc connection that looks quiet is first held to what it holds (its
    // send buffer made the least) for up to half a second: one whose unread bytes fall
    // meanwhile reads, and keeps its connection.
    std::optional<Clock::duration> cutQuietest(Clock::time_point now, Clock::duration quietFor,
                                               std::size_t bodySize = 0);
    // When the first connection that has taken nothing for at least a tenth of the time it
    // needs to be quiet (see cutQuietest), but not yet for all of it, will have, if there is
    // one; a tcp connection still filling its own queue (taking bytes, not beyond a few
    // messages) counts too, at the time it would be quiet had it stopped now.
    std::optional<Clock::time_point> soonQuiet(Clock::time_point now, Clock::duration quietFor,
                                               std::size_t bodySize = 0) const;
    // True once the monitor told the end of every connection cut so far: ZeroMQ then lets
    // their queues go as soon as the publisher acts on it.
    bool cutsEnded() const { return cutEnding_.empty(); }

private:
    struct Connection {
        int fd;
        std::uint64_t inode;
        bool tcp;
        int unread;
        std::uint64_t acked;  // bytes the peer had acknowledged when it was last seen to read (tcp)
        Clock::time_point quietSince;
        // What the peer had acknowledged when its last run of taking began: a run ends with a
        // second of taking nothing (tcp).
        std::uint64_t runFrom = 0;
        std::uint64_t run() const { return acked - runFrom; }
        // When it last read nothing while held (ipc); cleared when it takes bytes.
        std::optional<Clock::time_point> heldQuiet;
    };

    // Whether a tcp connection's last run of taking was a reader's (see cutQuietest).
    static bool reads(const Connection& connection, std::size_t bodySize);
    // How long `connection` must have read nothing to be quiet.
    static Clock::duration quietNeeded(const Connection& connection, Clock::duration quietFor, std::size_t bodySize);
    // Whether `connection` is quiet enough to be cut: for ipc, held and found quiet lately.
    bool proven(const Connection& connection, Clock::time_point now) const;
    // Holds each ipc connection of `candidates` that is not proven quiet for up to
    // `holdFor`, and notes which read nothing meanwhile.
    void hold(const std::vector<Connection*>& candidates, Clock::duration holdFor);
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
    std::vector<int> cutEnding_;  // descriptors of cut connections whose end is not told yet
};

}  // namespace trelk
