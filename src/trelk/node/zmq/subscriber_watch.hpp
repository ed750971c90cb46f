// The subscribers' connections of a bound publisher, and how long each has read nothing.
#pragma once

#include "trelk/node/zmq/peer_queue.hpp"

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
// its receive queue tighter); for ipc, since the bytes it has not taken last changed, which
// the publisher may refill to the same level between two looks, so that one quiet for a
// tenth of a second is held to what it holds (its send buffer made the least) until it
// takes bytes again. Of the quiet ones, one that never read, then the one that took least
// before it went quiet, then the one quiet for longest, can be cut, which gives back what
// its queue holds. A subscriber's ZeroMQ socket connects again by itself once it reads
// again, and gets the messages published from then on.
//
// A ZeroMQ subscriber takes bytes off its connection in steps: its socket reads on once
// its program has taken half of what its queue holds, so that one whose queue holds 4
// messages and which takes one every 0.7 s takes nothing for 1.4 s at a time. One seen to
// take bytes again after a pause of its own reads, and so does one seen taking bytes for
// seconds over ipc: it is judged over a few seconds. Its socket reads small messages a few
// kilobytes at a time (hundreds of them, which may last it minutes), a large one whole. An
// ipc connection whose peer took little in its last step, or whose unread bytes were
// written a small message at a time, is sent small messages: cutting it would give back a
// few of those, no room for a larger message. Its connection does not show what waits for
// it in the publisher's own queue: the publisher tells when large messages stand still
// there (see cutQuietest).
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

    // Of the connections that are quiet, cuts one that never read, then the one whose last
    // run of taking took least (a subscriber that does not read takes no more than its own
    // queue holds, a reader that pauses took much before), then the one quiet for longest;
    // returns how long it had been quiet. Quiet: a tcp connection that has read nothing for
    // `quietFor`, an ipc one for 2 s and held for half a second of it, one that reads (it
    // took bytes again after a pause, over ipc it took bytes again 2 s after it first took
    // some, over tcp its last run passed 4 MB and three messages of `bodySize`) for 3 s. An
    // ipc connection that is sent small messages is not cut for a body of more than
    // TransportLimits::smallMessage while `spareSmall`; without it (large messages wait in
    // ZeroMQ's queues that nobody takes) it can be, after every other quiet one.
    std::optional<Clock::duration> cutQuietest(Clock::time_point now, Clock::duration quietFor,
                                               std::size_t bodySize = 0, bool spareSmall = true);
    // Cuts every connection that is quiet and has not been seen to read (see cutQuietest),
    // all at once: such subscribers may hold the same messages, and none of them would take
    // any. With `spareSmall`, an ipc connection that is sent small messages is spared,
    // whatever `bodySize`. Returns how long each had been quiet.
    std::vector<Clock::duration> cutSilent(Clock::time_point now, Clock::duration quietFor, std::size_t bodySize,
                                           bool spareSmall);
    // Counts a message published, for queuedEntries.
    void published() { ++published_; }
    // The entries of ZeroMQ's subscribers' queues at most, of `queuedBodies` queued: for each
    // connection, the messages published since it was last seen taking bytes, or all of them
    // (its queue holds no more than were queued).
    std::size_t queuedEntries(std::size_t queuedBodies) const;
    // Connections watched.
    std::size_t connections() const { return connections_.size(); }
    // What each connection's peer had not taken at the last look (ipc and tcp), in the order
    // they were accepted.
    std::vector<int> unread() const;
    // Whether a connection is quiet but spared a cut for a body of `bodySize` because it is
    // sent small messages (see cutQuietest).
    bool sparesQuiet(Clock::time_point now, Clock::duration quietFor, std::size_t bodySize) const;
    // When the first connection that does not read and has taken nothing for at least a
    // tenth of `quietFor`, but is not quiet yet (see cutQuietest), will be, if there is one;
    // a tcp connection still filling its own queue (taking bytes, not beyond a few messages)
    // counts too, at the time it would be quiet had it stopped now. One that reads is not
    // waited for: it may take bytes again only seconds later.
    std::optional<Clock::time_point> soonQuiet(Clock::time_point now, Clock::duration quietFor,
                                               std::size_t bodySize = 0) const;
    // Lets every held connection have its send buffer again: the watch no longer looks.
    void release();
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
        std::uint64_t seenAcked = 0;  // and at the last look
        Clock::time_point quietSince;
        std::uint64_t publishedThen = 0;  // the messages published by then
        // The last look that found it taking nothing since quietSince.
        std::optional<Clock::time_point> seenQuiet;
        // It was seen to read: it took bytes again after a pause that was seen, or over ipc
        // its level was seen to fall again steadyFor after fallsFrom, when it first fell.
        bool readSeen = false;
        std::optional<Clock::time_point> fallsFrom;
        // What the peer had acknowledged when its last run of taking began: a run ends with
        // as long a pause as a reader may take (tcp).
        std::uint64_t runFrom = 0;
        std::uint64_t run() const { return acked - runFrom; }
        // Since when its send buffer is the least, and what it was (ipc).
        std::optional<Clock::time_point> heldSince;
        int sendBuffer = 0;
        // The inode of its peer's socket, what the peer had not read at the last look while
        // held, and what it took in its last step seen while held (ipc; 0 when not known).
        std::uint32_t peer = 0;
        std::optional<std::uint32_t> peerUnread;
        std::uint32_t lastStep = 0;
    };

    // Whether a connection reads (see cutQuietest), and whether its queue holds small
    // messages only (ipc).
    static bool reads(const Connection& connection, std::size_t bodySize);
    static bool holdsSmall(const Connection& connection);
    // Notes what the peer of a held ipc connection has not read, and what it took.
    void measurePeer(Connection& connection);
    // How long `connection` must have read nothing to be quiet.
    static Clock::duration quietNeeded(const Connection& connection, Clock::duration quietFor, std::size_t bodySize);
    // When `connection`, taking nothing from now on, will be quiet.
    static Clock::time_point quietAt(const Connection& connection, Clock::duration quietFor, std::size_t bodySize);
    // Makes the send buffer of an ipc connection the least (see look), or gives it back.
    void hold(Connection& connection, Clock::time_point now);
    void unhold(Connection& connection);
    void listening(int fd);
    void accepted(int fd, Clock::time_point now);
    void disconnected(int fd);
    // The socket of `connection` when its descriptor still names it: a descriptor of ours
    // for it (to be closed), else -1.
    int claim(const Connection& connection) const;
    bool onListener(int fd) const;
    // Cuts `connection` (at `it`), erased; true when its socket was still the one named.
    bool cut(std::vector<Connection>::iterator it);

    zmq::socket_t& publisher_;
    zmq::socket_t monitor_;
    sockaddr_storage listener_{};
    socklen_t listenerSize_ = 0;
    std::vector<Connection> connections_;
    std::size_t held_ = 0;  // connections held
    std::vector<int> cutEnding_;  // descriptors of cut connections whose end is not told yet
    std::uint64_t published_ = 0;
    PeerQueues peerQueues_;
};

}  // namespace trelk
