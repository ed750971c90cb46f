#include "trelk/node/zmq/subscriber_watch.hpp"

#include "trelk/node/zmq/transport_limits.hpp"
#include "trelk/node/zmq/uninterrupted.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>

namespace trelk {

namespace {

// Far more than a flood of connections brings between two looks, which come at least
// every tenth of a second; what is left waits for the next.
constexpr int eventsPerLook = 65536;

// An ipc connection that has taken nothing for holdFrom is held until it takes bytes again;
// one that does not read is quiet once it has taken nothing for ipcQuietFor, held for
// holdFor of it at least. A reader whose socket's queue holds 4 messages, taking one every
// 0.7 s, takes its first bytes 1.4 s after it was given its first messages.
constexpr std::chrono::milliseconds holdFrom{100};
constexpr std::chrono::milliseconds holdFor{500};
constexpr std::chrono::seconds ipcQuietFor{2};
// What a tcp peer takes beyond what it had when last seen to read, to be seen reading again;
// one that does not read may still take a few kilobytes now and then.
constexpr std::uint64_t readingBytes = 64 * 1024;
// A peer that takes bytes again after it was seen to take nothing for readerPause reads: one
// that does not read takes what fills its system's buffers and its own queue in one go. So
// does an ipc peer whose connection's level is seen to fall again steadyFor after it was
// first seen to fall: a steady reader's socket takes a couple of messages every tenth of a
// second or so, with no pause of readerPause to be seen, while one that does not read fills
// its queue a moment after its first messages came (its level is seen to rise meanwhile,
// seldom to fall) and takes nothing after.
constexpr std::chrono::milliseconds readerPause{300};
constexpr std::chrono::seconds steadyFor{2};
// So does a tcp peer whose last run of taking (with no pause of readerQuietFor) passed
// readerBytes and readerMessages of the message to be sent (a ZeroMQ subscriber whose queue
// holds 4 messages takes about 4 before it stops). One that does not read takes what fills
// its system's receive buffer and its own queue, a message or two: until then it is waited
// for. One that reads is quiet once it has taken nothing for readerQuietFor: a
// ZeroMQ subscriber whose queue holds 4 messages takes bytes every other message it takes,
// which leaves twice the margin to one taking a message every 0.7 s.
constexpr std::uint64_t readerBytes = 4 << 20;
constexpr std::uint64_t readerMessages = 3;
constexpr std::chrono::seconds readerQuietFor{3};
// A ZeroMQ socket takes up to 8 KB off its connection at a time while it decodes messages
// smaller than that, and a larger message whole: a held ipc peer that took no more than
// this in its last step is sent small messages (the publisher may refill its connection by
// a few kilobytes meanwhile).
constexpr std::uint32_t smallStep = 16 * 1024;
constexpr std::uint32_t smallUnreadMost = 4 * smallStep;
// What the system's memory for a connection's unread bytes is at least, over their count,
// when they were written a small message at a time (a large message, or many small ones
// written at once, take little more than their size).
constexpr std::int64_t smallWrites = 4;

std::uint64_t inodeOf(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return 0;
    return std::uint64_t(status.st_ino);
}

bool isTcp(int fd) {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    return getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
           (local.ss_family == AF_INET || local.ss_family == AF_INET6);
}

// The bytes the peer of a tcp connection has acknowledged so far, or nothing.
std::optional<std::uint64_t> ackedBytes(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
        size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
        return std::nullopt;
    return std::uint64_t(info.tcpi_bytes_acked);
}

int unreadBytes(int fd) {
    int unread = 0;
    return ioctl(fd, SIOCOUTQ, &unread) == 0 ? unread : -1;
}

}  // namespace

SubscriberWatch::SubscriberWatch(zmq::context_t& context, zmq::socket_t& publisher)
    : publisher_(publisher), monitor_(context, ZMQ_PAIR) {
    static std::atomic<std::uint64_t> watches{0};
    const std::string address = "inproc://velto-subscribers-" + std::to_string(watches.fetch_add(1));
    monitorUninterrupted(publisher_, address.c_str(), ZMQ_EVENT_LISTENING | ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED);
    setUninterrupted(monitor_, zmq::sockopt::linger, 0);
    // No bound on the queue: while it is full, ZeroMQ's I/O thread waits, for every socket
    // of the context, and a flood of connections would stall them all.
    setUninterrupted(monitor_, zmq::sockopt::rcvhwm, 0);
    uninterrupted([&] { monitor_.connect(address); });
}

SubscriberWatch::~SubscriberWatch() { zmq_socket_monitor(publisher_.handle(), nullptr, 0); }

// A monitor event is two frames: the event number (u16) and a value (u32), then the
// endpoint.
std::optional<MonitorEvent> takeMonitorEvent(zmq::socket_t& monitor) {
    for (;;) {
        zmq::message_t event;
        if (!monitor.recv(event, zmq::recv_flags::dontwait)) return std::nullopt;
        zmq::message_t endpoint;
        if (event.more() && !monitor.recv(endpoint, zmq::recv_flags::none)) return std::nullopt;
        if (event.size() < sizeof(MonitorEvent::number)) continue;
        MonitorEvent taken;
        std::memcpy(&taken.number, event.data(), sizeof taken.number);
        if (event.size() >= sizeof taken.number + sizeof taken.value)
            std::memcpy(&taken.value, static_cast<const char*>(event.data()) + sizeof taken.number,
                        sizeof taken.value);
        return taken;
    }
}

void SubscriberWatch::look(Clock::time_point now, bool measure) {
    for (int i = 0; i < eventsPerLook; ++i) {
        const std::optional<MonitorEvent> event = takeMonitorEvent(monitor_);
        if (!event) break;
        const int fd = int(event->value);
        if (event->number == ZMQ_EVENT_LISTENING) listening(fd);
        if (event->number == ZMQ_EVENT_ACCEPTED) accepted(fd, now);
        if (event->number == ZMQ_EVENT_DISCONNECTED) disconnected(fd);
    }
    if (!measure) return;
    for (auto it = connections_.begin(); it != connections_.end();) {
        // A descriptor that names another socket now: its connection went, and the monitor
        // has told it or will.
        const int unread = inodeOf(it->fd) == it->inode ? unreadBytes(it->fd) : -1;
        if (unread < 0) {
            if (it->heldSince) --held_;
            it = connections_.erase(it);
            continue;
        }
        // Bytes that leave an ipc connection lower its level; the publisher refills it only
        // after they did. A tcp connection's level also rises as the publisher writes; one
        // whose peer acknowledged all that was unread at the last look keeps up (a peer may
        // acknowledge a small message only a few dozen milliseconds after it came).
        bool took = unread == 0;
        if (it->tcp) {
            const std::optional<std::uint64_t> acked = ackedBytes(it->fd);
            took = took || !acked || *acked >= it->acked + readingBytes ||
                   (it->unread > 0 && *acked >= it->seenAcked + std::uint64_t(it->unread));
            if (acked) it->seenAcked = *acked;
            if (took && acked) {
                if (now - it->quietSince >= readerQuietFor) it->runFrom = it->acked;
                it->acked = *acked;
            }
        } else {
            took = took || unread != it->unread;
            // Its level falls only as its peer takes bytes: the publisher adds to what waits.
            if (it->unread > 0 && unread < it->unread) {
                if (!it->fallsFrom) it->fallsFrom = now;
                if (now - *it->fallsFrom >= steadyFor) it->readSeen = true;
            }
            if (it->heldSince) measurePeer(*it);
        }
        it->unread = unread;
        if (took) {
            if (it->seenQuiet && *it->seenQuiet - it->quietSince >= readerPause) it->readSeen = true;
            it->quietSince = now;
            it->publishedThen = published_;
            it->seenQuiet.reset();
            if (it->heldSince) unhold(*it);
        } else {
            it->seenQuiet = now;
            if (!it->tcp && !it->heldSince && unread > 0 && now - it->quietSince >= holdFrom) hold(*it, now);
        }
        ++it;
    }
}

std::optional<SubscriberWatch::Clock::duration> SubscriberWatch::cutQuietest(Clock::time_point now,
                                                                             Clock::duration quietFor,
                                                                             std::size_t bodySize, bool spareSmall) {
    const bool spared = spareSmall && bodySize > TransportLimits::smallMessage;
    const auto quiet = [&](const Connection& c) {
        return c.unread > 0 && (c.tcp || c.heldSince) && now >= quietAt(c, quietFor, bodySize) &&
               (!spared || !holdsSmall(c));
    };
    const auto before = [&](const Connection& a, const Connection& b) {
        if (!spareSmall && holdsSmall(a) != holdsSmall(b)) return !holdsSmall(a);
        if (reads(a, bodySize) != reads(b, bodySize)) return !reads(a, bodySize);
        if (a.run() != b.run()) return a.run() < b.run();
        return a.quietSince < b.quietSince;
    };
    for (;;) {
        auto quietest = connections_.end();
        for (auto it = connections_.begin(); it != connections_.end(); ++it)
            if (quiet(*it) && (quietest == connections_.end() || before(*it, *quietest))) quietest = it;
        if (quietest == connections_.end()) return std::nullopt;
        const Clock::duration quietTime = now - quietest->quietSince;
        if (cut(quietest)) return quietTime;
    }
}

std::vector<SubscriberWatch::Clock::duration> SubscriberWatch::cutSilent(Clock::time_point now,
                                                                        Clock::duration quietFor, std::size_t bodySize,
                                                                        bool spareSmall) {
    std::vector<Clock::duration> quietTimes;
    for (auto it = connections_.begin(); it != connections_.end();) {
        const Connection& c = *it;
        if (c.unread > 0 && (c.tcp || c.heldSince) && !reads(c, bodySize) && now >= quietAt(c, quietFor, bodySize) &&
            (!spareSmall || !holdsSmall(c))) {
            const Clock::duration quietTime = now - c.quietSince;
            const auto at = it - connections_.begin();
            if (cut(it)) quietTimes.push_back(quietTime);
            it = connections_.begin() + at;
            continue;
        }
        ++it;
    }
    return quietTimes;
}

bool SubscriberWatch::cut(std::vector<Connection>::iterator it) {
    const int cutFd = it->fd;
    const int mine = claim(*it);
    if (it->heldSince) --held_;
    connections_.erase(it);
    if (mine < 0) return false;
    // The publisher's I/O thread sees the connection end and drops its queue; the
    // descriptor stays ZeroMQ's to close.
    cutEnding_.push_back(cutFd);
    shutdown(mine, SHUT_RDWR);
    close(mine);
    return true;
}

std::size_t SubscriberWatch::queuedEntries(std::size_t queuedBodies) const {
    std::size_t entries = 0;
    for (const Connection& c : connections_)
        entries += std::size_t(std::min<std::uint64_t>(queuedBodies, published_ - c.publishedThen));
    return entries;
}

std::vector<int> SubscriberWatch::unread() const {
    std::vector<int> levels;
    for (const Connection& c : connections_) levels.push_back(c.unread);
    return levels;
}

bool SubscriberWatch::sparesQuiet(Clock::time_point now, Clock::duration quietFor, std::size_t bodySize) const {
    return bodySize > TransportLimits::smallMessage &&
           std::any_of(connections_.begin(), connections_.end(), [&](const Connection& c) {
               return c.unread > 0 && c.heldSince && now >= quietAt(c, quietFor, bodySize) && holdsSmall(c);
           });
}

std::optional<SubscriberWatch::Clock::time_point> SubscriberWatch::soonQuiet(Clock::time_point now,
                                                                            Clock::duration quietFor,
                                                                            std::size_t bodySize) const {
    std::optional<Clock::time_point> soon;
    for (const Connection& c : connections_) {
        if (c.unread <= 0 || reads(c, bodySize)) continue;
        const Clock::time_point at = quietAt(c, quietFor, bodySize);
        const bool filling = c.tcp && c.run() > 0;
        if ((now - c.quietSince >= quietFor / 10 || filling) && now < at && (!soon || at < *soon)) soon = at;
    }
    return soon;
}

void SubscriberWatch::release() {
    if (held_ == 0) return;
    for (Connection& c : connections_)
        if (c.heldSince) unhold(c);
}

bool SubscriberWatch::reads(const Connection& connection, std::size_t bodySize) {
    return connection.readSeen ||
           (connection.tcp && connection.run() >= std::max<std::uint64_t>(readerBytes, readerMessages * bodySize));
}

// By what its peer took in its last step while held, or until it took one, by how its
// unread bytes were written: a message at a time, small ones take the system many times
// their size. A peer that has more unread than a few such steps is sent large messages
// now, whatever it took before (a client stopped after it read small ones).
bool SubscriberWatch::holdsSmall(const Connection& connection) {
    if (connection.tcp) return false;
    if (connection.peerUnread && *connection.peerUnread > smallUnreadMost) return false;
    if (connection.lastStep > 0) return connection.lastStep <= smallStep;
    return connection.peerUnread && std::int64_t(*connection.peerUnread) * smallWrites < connection.unread;
}

// While its connection is held, the publisher writes to it only once the peer has taken
// nearly all: what the peer has not read falls by what it takes.
void SubscriberWatch::measurePeer(Connection& connection) {
    if (connection.peer == 0) connection.peer = peerQueues_.peerOf(std::uint32_t(connection.inode)).value_or(0);
    const std::optional<std::uint32_t> unread =
        connection.peer != 0 ? peerQueues_.unread(connection.peer) : std::nullopt;
    if (unread && connection.peerUnread && *unread < *connection.peerUnread)
        connection.lastStep = *connection.peerUnread - *unread;
    connection.peerUnread = unread;
}

SubscriberWatch::Clock::duration SubscriberWatch::quietNeeded(const Connection& connection, Clock::duration quietFor,
                                                               std::size_t bodySize) {
    if (reads(connection, bodySize)) return std::max<Clock::duration>(quietFor, readerQuietFor);
    return connection.tcp ? quietFor : std::max<Clock::duration>(quietFor, ipcQuietFor);
}

SubscriberWatch::Clock::time_point SubscriberWatch::quietAt(const Connection& connection, Clock::duration quietFor,
                                                            std::size_t bodySize) {
    const Clock::time_point at = connection.quietSince + quietNeeded(connection, quietFor, bodySize);
    return connection.heldSince ? std::max(at, *connection.heldSince + holdFor) : at;
}

// A held connection's send buffer is the least the system allows: the publisher writes to
// it again only once its peer has taken nearly all, so that its unread bytes fall as soon
// as the peer reads and cannot come back to the same level.
void SubscriberWatch::hold(Connection& connection, Clock::time_point now) {
    const int mine = claim(connection);
    if (mine < 0) return;
    int sendBuffer = 0;
    socklen_t size = sizeof sendBuffer;
    const int least = 1;
    if (getsockopt(mine, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &size) == 0 &&
        setsockopt(mine, SOL_SOCKET, SO_SNDBUF, &least, sizeof least) == 0) {
        connection.heldSince = now;
        connection.sendBuffer = sendBuffer;
        ++held_;
    }
    close(mine);
}

void SubscriberWatch::unhold(Connection& connection) {
    connection.peerUnread.reset();
    const int mine = claim(connection);
    if (mine >= 0) {
        // The system doubles what it is given.
        const int restored = connection.sendBuffer / 2;
        setsockopt(mine, SOL_SOCKET, SO_SNDBUF, &restored, sizeof restored);
        close(mine);
    }
    connection.heldSince.reset();
    --held_;
}

void SubscriberWatch::listening(int fd) {
    listenerSize_ = sizeof listener_;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&listener_), &listenerSize_) != 0) listenerSize_ = 0;
}

void SubscriberWatch::accepted(int fd, Clock::time_point now) {
    disconnected(fd);  // a descriptor whose end was not told
    const std::uint64_t inode = inodeOf(fd);
    if (inode == 0 || !onListener(fd)) return;
    Connection connection{};
    connection.fd = fd;
    connection.inode = inode;
    connection.tcp = isTcp(fd);
    connection.unread = -1;
    connection.quietSince = now;
    connection.publishedThen = published_;
    connections_.push_back(connection);
}

void SubscriberWatch::disconnected(int fd) {
    cutEnding_.erase(std::remove(cutEnding_.begin(), cutEnding_.end(), fd), cutEnding_.end());
    const auto gone = std::find_if(connections_.begin(), connections_.end(),
                                   [fd](const Connection& c) { return c.fd == fd; });
    if (gone == connections_.end()) return;
    if (gone->heldSince) --held_;
    connections_.erase(gone);
}

// The descriptor is ZeroMQ's, which may close it at any time and the number be reused: a
// copy of it names one socket for as long as it is open, checked to be the connection's.
int SubscriberWatch::claim(const Connection& connection) const {
    const int mine = fcntl(connection.fd, F_DUPFD_CLOEXEC, 0);
    if (mine < 0) return -1;
    if (inodeOf(mine) == connection.inode && onListener(mine)) return mine;
    close(mine);
    return -1;
}

// A connection accepted by the publisher's listening socket: its local address is the
// listener's (for tcp, its port: a listener on every interface is one address).
bool SubscriberWatch::onListener(int fd) const {
    if (listenerSize_ == 0) return false;
    int listens = 1;
    socklen_t size = sizeof listens;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listens, &size) != 0 || listens != 0) return false;
    sockaddr_storage local{};
    socklen_t localSize = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0) return false;
    if (local.ss_family != listener_.ss_family) return false;
    switch (local.ss_family) {
    case AF_UNIX:
        return localSize == listenerSize_ && std::memcmp(&local, &listener_, localSize) == 0;
    case AF_INET:
        return reinterpret_cast<const sockaddr_in&>(local).sin_port ==
               reinterpret_cast<const sockaddr_in&>(listener_).sin_port;
    case AF_INET6:
        return reinterpret_cast<const sockaddr_in6&>(local).sin6_port ==
               reinterpret_cast<const sockaddr_in6&>(listener_).sin6_port;
    default:
        return false;
    }
}

}  // namespace trelk
