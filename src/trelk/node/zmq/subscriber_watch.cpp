#include "trelk/node/zmq/subscriber_watch.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace trelk {

namespace {

// Enough for every connection a peer can open between two looks; the monitor's own queue
// holds a few thousand.
constexpr int eventsPerLook = 4096;

std::uint64_t inodeOf(int fd) {
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return 0;
    return std::uint64_t(status.st_ino);
}

}  // namespace

SubscriberWatch::SubscriberWatch(zmq::context_t& context, zmq::socket_t& publisher)
    : publisher_(publisher), monitor_(context, ZMQ_PAIR) {
    static std::atomic<std::uint64_t> watches{0};
    const std::string address = "inproc://velto-subscribers-" + std::to_string(watches.fetch_add(1));
    if (zmq_socket_monitor(publisher_.handle(), address.c_str(),
                           ZMQ_EVENT_LISTENING | ZMQ_EVENT_ACCEPTED | ZMQ_EVENT_DISCONNECTED) != 0)
        throw zmq::error_t();
    monitor_.set(zmq::sockopt::linger, 0);
    monitor_.connect(address);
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
        int unread = 0;
        // A descriptor that names another socket now: its connection went, and the monitor
        // has told it or will.
        if (inodeOf(it->fd) != it->inode || ioctl(it->fd, SIOCOUTQ, &unread) != 0) {
            it = connections_.erase(it);
            continue;
        }
        if (unread == 0 || unread != it->unread) {
            it->unread = unread;
            it->quietSince = now;
        }
        ++it;
    }
}

std::optional<SubscriberWatch::Clock::duration> SubscriberWatch::cutQuietest(Clock::time_point now,
                                                                             Clock::duration quietFor) {
    for (;;) {
        auto quietest = connections_.end();
        for (auto it = connections_.begin(); it != connections_.end(); ++it)
            if (it->unread > 0 && (quietest == connections_.end() || it->quietSince < quietest->quietSince))
                quietest = it;
        if (quietest == connections_.end() || now - quietest->quietSince < quietFor) return std::nullopt;
        const Clock::duration quiet = now - quietest->quietSince;
        const int mine = claim(*quietest);
        connections_.erase(quietest);
        if (mine < 0) continue;
        // The publisher's I/O thread sees the connection end and drops its queue; the
        // descriptor stays ZeroMQ's to close.
        shutdown(mine, SHUT_RDWR);
        close(mine);
        return quiet;
    }
}

void SubscriberWatch::listening(int fd) {
    listenerSize_ = sizeof listener_;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&listener_), &listenerSize_) != 0) listenerSize_ = 0;
}

void SubscriberWatch::accepted(int fd, Clock::time_point now) {
    disconnected(fd);  // a descriptor whose end was not told
    const std::uint64_t inode = inodeOf(fd);
    if (inode == 0 || !onListener(fd)) return;
    connections_.push_back({fd, inode, -1, now});
}

void SubscriberWatch::disconnected(int fd) {
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                      [fd](const Connection& c) { return c.fd == fd; }),
                       connections_.end());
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
