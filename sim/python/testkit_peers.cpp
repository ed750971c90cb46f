// velto_sim.testkit hooks that make a process a raw ZeroMQ peer of a hub, for the tests of
// a hub at its byte bound: one that pushes large calls for a node (by default one nobody
// serves), which the hub relays to the subscribers of that topic, a subscriber that reads
// them at a rhythm of its own, and one to everything that never reads. Each runs until its
// stop descriptor reads its end (its input closed).
#include "sim/python/testkit.hpp"
#include "trelk/node/zmq/frames.hpp"
#include "trelk/node/zmq/receiver.hpp"
#include "trelk/python/bind.hpp"
#include "trelk/python/released_lock.hpp"

#include <zmq.hpp>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace testkit {

namespace {

// The node the relayed calls are read from: no node serves it.
constexpr std::uint64_t relayedTopic = 999;

// True once `fd` reads its end; what else it reads is let go.
bool ended(int fd) {
    pollfd item{fd, POLLIN, 0};
    while (poll(&item, 1, 0) == 1) {
        char bytes[64];
        if (read(fd, bytes, sizeof bytes) <= 0) return true;
    }
    return false;
}

std::chrono::microseconds period(double milliseconds) {
    return std::chrono::microseconds(static_cast<std::int64_t>(milliseconds * 1000));
}

}  // namespace

// Pushes a call of `size` bytes for node `to` to the hub at `pull`, each followed by `small`
// calls of 16 bytes, every `every_ms` until `stop_fd` ends; the large calls the hub took.
std::uint64_t relay_calls(const std::string& pull, std::uint64_t to, std::size_t size, std::size_t small,
                          double every_ms, int stop_fd) {
    trelk::python::ReleasedLock release;
    zmq::context_t context;
    zmq::socket_t pusher(context, zmq::socket_type::push);
    pusher.set(zmq::sockopt::sndhwm, 4);
    pusher.set(zmq::sockopt::sndtimeo, 100);
    pusher.set(zmq::sockopt::linger, 0);
    pusher.connect(pull);
    const auto send = [&](std::size_t bytes) {
        trelk::messages::Call call;
        call.header = {0, to, 0, trelk::StoreCommand::call, 0};
        call.payload = trelk::Buffer(bytes, 0x5A);
        if (!pusher.send(trelk::messageHeader(to), zmq::send_flags::sndmore)) return false;
        pusher.send(trelk::messageBody(std::move(call)), zmq::send_flags::none);
        return true;
    };
    std::uint64_t sent = 0;
    while (!ended(stop_fd)) {
        if (send(size)) {
            ++sent;
            for (std::size_t i = 0; i < small; ++i) send(16);
        }
        std::this_thread::sleep_for(period(every_ms));
    }
    return sent;
}

// A subscriber to `topic` at `publish` whose socket's queue holds `queue` messages, and the
// ends of its connection its monitor told.
class WatchedSubscriber {
public:
    WatchedSubscriber(const std::string& publish, const std::string& topic, int queue, int receiveBuffer = 0)
        : socket_(context_, zmq::socket_type::sub), monitor_(context_, zmq::socket_type::pair) {
        if (zmq_socket_monitor(socket_.handle(), "inproc://ends", ZMQ_EVENT_DISCONNECTED) != 0) throw zmq::error_t();
        monitor_.connect("inproc://ends");
        socket_.set(zmq::sockopt::rcvhwm, queue);
        if (receiveBuffer > 0) socket_.set(zmq::sockopt::rcvbuf, receiveBuffer);
        socket_.set(zmq::sockopt::linger, 0);
        socket_.connect(publish);
        socket_.set(zmq::sockopt::subscribe, topic);
    }
    ~WatchedSubscriber() { zmq_socket_monitor(socket_.handle(), nullptr, 0); }
    zmq::socket_t& socket() { return socket_; }
    zmq::socket_t& monitor() { return monitor_; }
    std::uint64_t ends() {
        while (trelk::takeMonitorEvent(monitor_)) ++ends_;
        return ends_;
    }

private:
    zmq::context_t context_;
    zmq::socket_t socket_;
    zmq::socket_t monitor_;
    std::uint64_t ends_ = 0;
};

// Subscribes to everything at `publish` with a receive queue of one message and takes
// nothing until `stop_fd` ends: the ends of its connection.
std::uint64_t subscribe_silently(const std::string& publish, int stop_fd) {
    trelk::python::ReleasedLock release;
    WatchedSubscriber silent(publish, "", 1, 4096);
    while (!ended(stop_fd)) {
        zmq::pollitem_t item{static_cast<void*>(silent.monitor()), 0, ZMQ_POLLIN, 0};
        zmq::poll(&item, 1, std::chrono::milliseconds(20));
        silent.ends();
    }
    return silent.ends();
}

// Subscribes to the relayed calls at `publish` with a receive queue of two messages and takes
// one every `every_ms` until `stop_fd` ends: (messages taken, ends of its connection).
pybind11::tuple read_relayed(const std::string& publish, double every_ms, int stop_fd) {
    std::uint64_t taken = 0, ends = 0;
    {
        trelk::python::ReleasedLock release;
        WatchedSubscriber reader(publish, std::to_string(relayedTopic), 2);
        zmq::socket_t& socket = reader.socket();
        while (!ended(stop_fd)) {
            zmq::pollitem_t item{static_cast<void*>(socket), 0, ZMQ_POLLIN, 0};
            if (zmq::poll(&item, 1, std::chrono::milliseconds(10)) == 1) {
                zmq::message_t part;
                while (socket.recv(part, zmq::recv_flags::dontwait) && part.more()) {
                }
                ++taken;
                std::this_thread::sleep_for(period(every_ms));
            }
        }
        ends = reader.ends();
    }
    return pybind11::make_tuple(taken, ends);
}

}  // namespace testkit

TRELK_PYTHON_FUNCTION(testkit::relay_calls);
TRELK_PYTHON_FUNCTION(testkit::subscribe_silently);
TRELK_PYTHON_FUNCTION(testkit::read_relayed);
