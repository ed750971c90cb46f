// The hub's publishing endpoint as its peers see it: ZeroMQ subscribers of libzmq and
// pyzmq, and peers that speak ZMTP 3.0 or 3.1 byte by byte, over tcp and ipc, connect,
// subscribe and unsubscribe, get multi-part and 64 MB messages, are cut and come back;
// a peer that breaks the protocol loses its connection and no other peer anything.
#include "support/raw_zmtp.hpp"
#include "support/scoped_transport_limits.hpp"
#include "support/wait.hpp"
#include "trelk/node/sanitizers.hpp"
#include "trelk/node/zmq/transport.hpp"
#include "trelk/node/zmq/subscriber_connection.hpp"
#include "trelk/node/zmq/transport_limits.hpp"
#include "trelk/node/zmq/zmtp.hpp"

#include <gtest/gtest.h>

#if defined(VELTO_ASAN) || defined(VELTO_TSAN)
#include <sanitizer/allocator_interface.h>
#endif

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <random>
#include <thread>
#include <vector>

using namespace trelk;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t megabyte = std::size_t(1) << 20;

struct TempDir {
    TempDir() {
        char pattern[] = "/tmp/velto-publisher-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        path = pattern;
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    std::string path;
};

// A message of two frames as a ZeroMQ publisher writes it.
std::string wire(const std::string& topic, const std::string& body) {
    std::string out;
    zmtp::appendFrameHeader(out, topic.size(), true);
    out += topic;
    zmtp::appendFrameHeader(out, body.size(), false);
    return out + body;
}

// The body of a call of `size` bytes as a node makes it, counted against the bound.
zmq::message_t callBody(std::size_t size) {
    messages::Call call;
    call.payload = Buffer(size, 1);
    return messageBody(std::move(call));
}

// A listening socket of an endpoint of the kind of `endpoint` (ipc: in `dir`); `listening`
// gets its endpoint.
int listenBeside(const std::string& endpoint, const std::string& dir, std::string& listening) {
    if (endpoint.rfind("tcp://", 0) == 0) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("listen");
        listening = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
        return fd;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir + "/relayed";
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("listen");
    listening = "ipc://" + path;
    return fd;
}

// Between ZeroMQ subscribers and the publisher, over the publisher's transport: it passes
// every byte both ways, but for the minor version of each side's greeting, which it makes
// 0, so that the publisher reads a ZMTP 3.0 greeting and the subscriber's library speaks
// 3.0 (its subscriptions are messages). It reads from one side only what the other took,
// with small buffers of its own, so that a subscriber that stops reading stops taking bytes
// off the publisher's connection too; when either side ends a connection, it ends the other.
class ThreeZeroRelay {
public:
    ThreeZeroRelay(const std::string& publisher, const std::string& dir) : publisher_(publisher) {
        listener_ = listenBeside(publisher, dir, endpoint_);
        thread_ = std::thread([this] { run(); });
    }
    ~ThreeZeroRelay() {
        stop_ = true;
        thread_.join();
        for (auto& pair : pairs_) pair.close();
        ::close(listener_);
    }
    const std::string& endpoint() const { return endpoint_; }
    // What subscribers sent, parsed: their subscriptions and cancels as 3.0 messages, and as
    // 3.1 commands.
    struct Sent {
        int messages = 0, commands = 0, cancelMessages = 0;
    };
    Sent sent() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }

private:
    struct Direction {
        int from, to;
        std::string pending;
        std::size_t passed = 0;  // bytes, the greeting's among them
        std::string frames;      // from a subscriber: what came past its greeting, not parsed yet
    };
    struct Pair {
        Direction up, down;  // to the publisher, to the subscriber
        void close() {
            if (up.from >= 0) ::close(up.from);
            if (up.to >= 0) ::close(up.to);
            up.from = up.to = -1;
        }
    };
    // The subscriber's frames that came whole, counted.
    void parse(Direction& d) {
        std::size_t at = 0;
        for (;;) {
            if (d.frames.size() - at < 2) break;
            const auto flags = std::uint8_t(d.frames[at]);
            const std::size_t header = flags & 0x02 ? 9 : 2;
            if (d.frames.size() - at < header) break;
            std::uint64_t length = 0;
            for (std::size_t k = 1; k < header; ++k) length = length << 8 | std::uint8_t(d.frames[at + k]);
            if (d.frames.size() - at - header < length) break;
            const std::string body = d.frames.substr(at + header, length);
            at += header + length;
            std::lock_guard<std::mutex> lock(mutex_);
            if (flags & 0x04) {
                if (body.rfind("\x09SUBSCRIBE", 0) == 0 || body.rfind("\x06" "CANCEL", 0) == 0) ++sent_.commands;
            } else if (!body.empty() && body[0] == '\x01') {
                ++sent_.messages;
            } else if (!body.empty() && body[0] == '\x00') {
                ++sent_.cancelMessages;
            }
        }
        d.frames.erase(0, at);
    }
    // False once the connection ended.
    bool pass(Direction& d, bool fromSubscriber) {
        if (d.pending.empty()) {
            char buffer[4096];
            const ssize_t n = ::recv(d.from, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
            if (n < 0) return true;
            d.pending.assign(buffer, std::size_t(n));
            if (d.passed <= 11 && 11 < d.passed + d.pending.size()) d.pending[11 - d.passed] = 0;
            if (fromSubscriber && d.passed + d.pending.size() > zmtp::greetingSize) {
                d.frames += d.pending.substr(std::max(zmtp::greetingSize, d.passed) - d.passed);
                parse(d);
            }
            d.passed += d.pending.size();
        }
        const ssize_t n = ::send(d.to, d.pending.data(), d.pending.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
        if (n > 0) d.pending.erase(0, std::size_t(n));
        return true;
    }
    void run() {
        while (!stop_) {
            std::vector<pollfd> items{{listener_, POLLIN, 0}};
            for (const Pair& p : pairs_)
                for (const Direction* d : {&p.up, &p.down}) {
                    items.push_back({d->from, short(d->pending.empty() ? POLLIN : 0), 0});
                    items.push_back({d->to, short(d->pending.empty() ? 0 : POLLOUT), 0});
                }
            if (::poll(items.data(), items.size(), 10) <= 0) continue;
            std::size_t at = 1;
            for (auto it = pairs_.begin(); it != pairs_.end(); at += 4) {
                // A connection reset or hung up ends its pair, whatever waits to be passed on.
                const bool ended = (items[at].revents | items[at + 2].revents) & (POLLERR | POLLHUP);
                if (!ended && pass(it->up, true) && pass(it->down, false)) {
                    ++it;
                    continue;
                }
                it->close();
                it = pairs_.erase(it);
            }
            if (items[0].revents & POLLIN) {
                const int subscriber = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (subscriber >= 0) {
                    // A publisher that refuses it refuses the subscriber.
                    int publisher = -1;
                    try {
                        publisher = testutil::connectTo(publisher_, 4096);
                    } catch (const std::exception&) {
                        ::close(subscriber);
                        continue;
                    }
                    pairs_.push_back(Pair{{subscriber, publisher, {}, 0, {}}, {publisher, subscriber, {}, 0, {}}});
                }
            }
        }
    }
    const std::string publisher_;
    std::string endpoint_;
    int listener_ = -1;
    std::vector<Pair> pairs_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    Sent sent_;
    std::thread thread_;
};

// A publisher over tcp (on a port of the system's choice) or ipc (in a private directory),
// and where its ZeroMQ subscribers connect: to it, or with a greeting of `minor` 0 through
// a ThreeZeroRelay.
struct Endpoint {
    explicit Endpoint(bool tcp, int minor = 1)
        : publisher(context, tcp ? "tcp://127.0.0.1:*" : "ipc://" + dir.path + "/publish"),
          relay(minor == 0 ? std::make_unique<ThreeZeroRelay>(publisher.lastEndpoint(), dir.path) : nullptr) {}
    void publish(const std::string& topic, const std::string& body) {
        publisher.sendMultipart(zmq::message_t(topic.data(), topic.size()), zmq::message_t(body.data(), body.size()));
    }
    std::string forSubscribers() const { return relay ? relay->endpoint() : publisher.lastEndpoint(); }
    // Through the relay, the subscriptions came as 3.0 messages, cancels among them where
    // `cancelled`.
    void expectThreeZeroSubscriptions(bool cancelled) const {
        if (!relay) return;
        const ThreeZeroRelay::Sent sent = relay->sent();
        EXPECT_GT(sent.messages, 0);
        EXPECT_EQ(sent.commands, 0);
        if (cancelled) EXPECT_GT(sent.cancelMessages, 0);
    }
    TempDir dir;
    zmq::context_t context;
    Publisher publisher;
    std::unique_ptr<ThreeZeroRelay> relay;
};

// A libzmq subscriber of `topic` at the endpoint, whose subscription reached it.
struct LibzmqSubscriber {
    LibzmqSubscriber(Endpoint& endpoint, const std::string& topic, int queue = 1000, int receiveBuffer = 0);
    zmq::context_t context;
    zmq::socket_t socket{context, zmq::socket_type::sub};
};

// A whole message of a ZeroMQ subscriber: its frames.
std::optional<std::vector<std::string>> receive(zmq::socket_t& socket, std::chrono::milliseconds within) {
    zmq::pollitem_t item{static_cast<void*>(socket), 0, ZMQ_POLLIN, 0};
    if (zmq::poll(&item, 1, within) == 0) return std::nullopt;
    std::vector<std::string> frames;
    for (zmq::message_t part;;) {
        if (!socket.recv(part, zmq::recv_flags::none)) return std::nullopt;
        frames.emplace_back(part.data<char>(), part.size());
        if (!part.more()) return frames;
    }
}

// Publishes `probe` on `topic` until the subscriber gets one, and takes every message until
// then: its subscription reached the publisher.
void awaitSubscription(Endpoint& endpoint, zmq::socket_t& socket, const std::string& topic) {
    ASSERT_TRUE(testutil::waitUntil([&] {
        endpoint.publish(topic, "probe");
        for (std::optional<std::vector<std::string>> got; (got = receive(socket, 10ms));)
            if (got->size() == 2 && (*got)[0] == topic) return true;
        return false;
    }, 20s)) << "the subscription to " << topic << " never came";
    while (receive(socket, 100ms)) {
    }
}

// Publishes a message of `size` bytes on "5", one byte of it marked, which the subscriber
// gets whole.
void expectLargeMessageWhole(Endpoint& endpoint, zmq::socket_t& socket, std::size_t size) {
    std::string large(size, 'x');
    large[size / 5] = 'y';
    endpoint.publish("5", large);
    const auto got = receive(socket, 20s);
    ASSERT_TRUE(got && got->size() == 2);
    EXPECT_TRUE((*got)[1] == large) << "a message of " << (*got)[1].size() << " bytes came";
}

LibzmqSubscriber::LibzmqSubscriber(Endpoint& endpoint, const std::string& topic, int queue, int receiveBuffer) {
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::rcvhwm, queue);
    if (receiveBuffer > 0) socket.set(zmq::sockopt::rcvbuf, receiveBuffer);
    socket.connect(endpoint.forSubscribers());
    socket.set(zmq::sockopt::subscribe, topic);
    awaitSubscription(endpoint, socket, topic.empty() ? "5" : topic);
}

// A peer that speaks ZMTP itself over a plain socket, as a subscriber of 3.0 or 3.1 does.
class RawPeer {
public:
    RawPeer(const std::string& endpoint, int minor, int receiveBuffer = 0)
        : fd_(testutil::connectTo(endpoint, receiveBuffer)), minor_(minor) {}
    ~RawPeer() { ::close(fd_); }

    void write(const std::string& bytes) { ASSERT_TRUE(tryWrite(bytes)); }
    // Whether its connection took `bytes`.
    bool tryWrite(const std::string& bytes) { return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }
    // `size` bytes, or what came before the connection ended or `within` passed; once its
    // handshake is done, without the publisher's PINGs (pings counts them).
    std::string read(std::size_t size, std::chrono::milliseconds within = 10s) {
        std::string bytes;
        const auto until = std::chrono::steady_clock::now() + within;
        while (bytes.size() < size && !ended_ && std::chrono::steady_clock::now() < until) {
            const std::string more = testutil::receiveUpTo(fd_, size - bytes.size(), 10ms, ended_);
            bytes += handshaken_ ? withoutPings(more) : more;
        }
        return bytes;
    }
    std::size_t pings() const { return pings_; }
    // Whether a read found its connection ended.
    bool ended() const { return ended_; }
    // Whether it answers the PINGs it reads with their PONGs.
    bool answers = false;
    // Whether the publisher closed the connection within `within` (what it sent meanwhile is
    // let go).
    bool closed(std::chrono::milliseconds within = 10s) {
        const auto until = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < until) {
            pollfd item{fd_, POLLIN, 0};
            if (::poll(&item, 1, 100) <= 0) continue;
            char buffer[4096];
            if (::recv(fd_, buffer, sizeof buffer, 0) <= 0) return true;
        }
        return false;
    }

    static std::string greeting(int minor) { return testutil::zmtpGreeting(minor); }
    // A READY command of a socket of that type.
    static std::string ready(const std::string& type) {
        return frame("\x05READY\x0bSocket-Type" + std::string("\0\0\0", 3) + char(type.size()) + type, true);
    }

    // Its greeting and READY, after reading the publisher's.
    void handshake() {
        write(greeting(minor_));
        theirs = read(64 + 27);
        write(ready("SUB"));
        handshaken_ = true;
    }
    // A subscription as its version sends it: a message (3.0) or a command (3.1).
    void subscribe(const std::string& topic, bool on = true) {
        if (minor_ == 0)
            write(frame(std::string(1, on ? '\x01' : '\x00') + topic, false));
        else
            write(frame((on ? std::string("\x09SUBSCRIBE") : std::string("\x06" "CANCEL")) + topic, true));
    }
    // What comes until nothing came for `quiet`.
    std::string readAll(std::chrono::milliseconds quiet) {
        std::string bytes;
        for (std::string more; !(more = read(65536, quiet)).empty();) bytes += more;
        return bytes;
    }

    // What its system tells of its tcp connection.
    tcp_info tcpInfo() const {
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) throw std::runtime_error("TCP_INFO");
        return info;
    }
    // The segments of data its tcp connection took.
    unsigned segmentsIn() const { return tcpInfo().tcpi_data_segs_in; }

    static std::string frame(const std::string& body, bool command, bool more = false) {
        std::string out;
        zmtp::appendFrameHeader(out, body.size(), more);
        if (command) out[0] = char(out[0] | 0x04);
        return out + body;
    }

    // The largest segment its system measured of what came (tcp).
    std::uint32_t segmentMeasured() const { return tcpInfo().tcpi_rcv_mss; }
    // What its connection holds that it did not read.
    std::size_t unread() const {
        int n = 0;
        return ::ioctl(fd_, FIONREAD, &n) == 0 ? std::size_t(n) : 0;
    }

    std::string theirs;  // the publisher's greeting and READY

private:
    // The frames of `in`, the stream going on from the last, less the PINGs.
    std::string withoutPings(std::string_view in) {
        std::string out;
        for (std::size_t at = 0; at < in.size();) {
            if (left_ > 0) {
                const std::size_t take = std::size_t(std::min<std::uint64_t>(left_, in.size() - at));
                (command_ ? commandBody_ : out).append(in.substr(at, take));
                at += take;
                left_ -= take;
                if (left_ == 0 && command_) commandDone(out);
                continue;
            }
            header_ += in[at++];
            const std::size_t need = std::uint8_t(header_[0]) & 0x02 ? 9 : 2;
            if (header_.size() < need) continue;
            for (std::size_t k = 1; k < need; ++k) left_ = left_ << 8 | std::uint8_t(header_[k]);
            command_ = std::uint8_t(header_[0]) & 0x04;
            if (command_) {
                commandHeader_ = header_;
                commandBody_.clear();
            } else {
                out += header_;
            }
            header_.clear();
            if (left_ == 0 && command_) commandDone(out);
        }
        return out;
    }
    void commandDone(std::string& out) {
        command_ = false;
        if (commandBody_.compare(0, 5, "\x04PING") != 0) {
            out += commandHeader_ + commandBody_;
            return;
        }
        ++pings_;
        if (answers) write(frame("\x04PONG" + commandBody_.substr(std::min<std::size_t>(7, commandBody_.size())), true));
    }

    int fd_ = -1;
    const int minor_;
    bool handshaken_ = false;
    bool ended_ = false;
    std::string header_, commandHeader_, commandBody_;  // of the frame under way
    std::uint64_t left_ = 0;
    bool command_ = false;
    std::size_t pings_ = 0;
};

// Its handshake and subscription to `topic`, once they reached the publisher, and every
// message until then taken.
void awaitSubscription(Endpoint& endpoint, RawPeer& peer, const std::string& topic) {
    peer.handshake();
    peer.subscribe(topic);
    ASSERT_TRUE(testutil::waitUntil([&] {
        endpoint.publish(topic, "probe");
        return !peer.read(1, 20ms).empty();
    }));
    peer.readAll(300ms);
}

// What this process's allocator holds for its callers.
std::size_t allocatedBytes() {
#if defined(VELTO_ASAN) || defined(VELTO_TSAN)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

}  // namespace

// The greetings a ZeroMQ subscriber's connection starts with: its library's own (3.1), and
// 3.0 through a ThreeZeroRelay.
constexpr int greetings[] = {1, 0};
std::string transportAndGreeting(bool tcp, int minor) {
    return std::string(tcp ? "tcp" : "ipc") + ", ZMTP 3." + std::to_string(minor);
}

// A libzmq subscriber, greeting with 3.1 or 3.0, gets what matches its subscriptions by
// prefix, as two frames; once it unsubscribed, nothing more of that topic; a 64 MB message
// whole.
// A PONG counts once for a PING written and not answered yet, its contexts counted from a
// random start through their wrap; the PINGs go further apart while they are answered fast and
// closer while slowly, and furthest only behind a flood.
TEST(PublisherPeers, APongCountsOnlyForAPingWrittenAndNotAnswered) {
    using Clock = SubscriberConnection::Clock;
    SubscriberConnection c;
    c.startPings(0xfffffffe);
    c.pingsSent += 3;  // PINGs of 0xffffffff, 0 and 1 written
    const Clock::time_point start = Clock::now();
    const std::size_t least = c.pingEvery;
    EXPECT_FALSE(c.pong(0xfffffffe, start)) << "one answered before";
    EXPECT_FALSE(c.pong(2, start)) << "one not written";
    EXPECT_FALSE(c.pong(0x80000000, start));
    EXPECT_TRUE(c.pong(0, start));
    EXPECT_FALSE(c.pong(0, start)) << "the same again";
    EXPECT_FALSE(c.pong(0xffffffff, start)) << "one passed";
    EXPECT_TRUE(c.pong(1, start + std::chrono::milliseconds(100)));
    EXPECT_EQ(c.pingEvery, 2 * least) << "a PONG 0.1 s after the last";
    c.pingsSent += 2;
    EXPECT_TRUE(c.pong(3, start + std::chrono::seconds(3)));
    EXPECT_EQ(c.pingEvery, least) << "a PONG 2.9 s after the last";
    c.pingsSent += 1;
    EXPECT_TRUE(c.pong(4, start + std::chrono::seconds(8)));
    EXPECT_EQ(c.pingEvery, least) << "never closer than the least";
    for (std::uint32_t context = 5; context < 20; ++context) {
        ++c.pingsSent;
        EXPECT_TRUE(c.pong(context, start + std::chrono::seconds(8) + context * std::chrono::milliseconds(10)));
    }
    EXPECT_EQ(c.pingEvery, std::size_t(16384)) << "never further apart than 16 KB to a reader that keeps up";
    // A reader's pace is that of each PING it answered since the last PONG heard: a read
    // may find many, which came while the publisher's thread wrote to others.
    Clock::time_point last = start + std::chrono::seconds(8) + 19 * std::chrono::milliseconds(10);
    c.pingEvery = least;
    c.pingsSent += 1;
    EXPECT_TRUE(c.pong(20, last += std::chrono::milliseconds(600)));
    EXPECT_EQ(c.pingEvery, least) << "one answered in 0.6 s";
    c.pingsSent += 12;
    EXPECT_TRUE(c.pong(32, last += std::chrono::milliseconds(600)));
    EXPECT_EQ(c.pingEvery, 2 * least) << "twelve answered in 0.6 s";
    c.pingsSent += 2;
    EXPECT_TRUE(c.pong(34, last + std::chrono::milliseconds(2400)));
    EXPECT_EQ(c.pingEvery, least) << "two answered in 2.4 s";
    // Behind a flood (a write left bytes behind), PINGs answered within 20 ms each go up to
    // 256 KB apart, and stay there while answered within a second; answered slower, or once
    // the reader keeps up, they are 16 KB apart or closer again.
    struct Step {
        bool behind;
        int ms;  // after the last PONG
        std::size_t every;
    };
    const std::vector<Step> steps{{true, 10, 32768},     {true, 19, 65536},   {true, 5, 131072},
                                  {true, 5, 262144},     {true, 5, 262144},   {true, 40, 262144},
                                  {true, 900, 262144},   {false, 5, 16384},   {true, 5, 32768},
                                  {true, 40, 32768},     {true, 1100, 8192},  {true, 30, 16384},
                                  {true, 300, 16384}};
    Clock::time_point at = last + std::chrono::milliseconds(2400);
    c.pingEvery = 16384;
    for (const Step& step : steps) {
        c.leftBehind = step.behind;
        ++c.pingsSent;
        ASSERT_TRUE(c.pong(c.pingsSent, at += std::chrono::milliseconds(step.ms)));
        EXPECT_EQ(c.pingEvery, step.every) << (step.behind ? "behind" : "keeping up") << ", " << step.ms << " ms";
    }
}

// To a tcp peer of 3.1 that answers no PING, a write holds what its queue has up to the
// next PING, 2 KB of the stream on, and ends with a whole message, so that the next write
// begins with the PING: no write of its own for a message's rest. Where the system takes
// only part of a write, the stream stays whole: a PING cut short is finished first, and one
// it took none of goes later under the same context.
// The rules' endpoint for a connection written by a test itself: it holds nothing.
struct BareIo final : QueueRules::Io {
    std::size_t held() const override { return 0; }
    void entriesChanged(std::ptrdiff_t) override {}
    void queued(SubscriberQueue&) override {}
    void look(SubscriberQueue&, QueueRules::Clock::time_point) override {}
    void cut(SubscriberQueue&) override {}
    std::optional<SharedOutgoing> notice(const Outgoing&, QueueRules::Drop) override { return std::nullopt; }
    void release(SharedOutgoing) override {}
};

// A message of topic "5" with `body`.
SharedOutgoing topicFive(const std::string& body) {
    auto m = std::make_shared<Outgoing>();
    m->topic = "5";
    zmtp::appendFrameHeader(m->head, 1, true);
    m->head += m->topic;
    zmtp::appendFrameHeader(m->head, body.size(), false);
    m->body = zmq::message_t(body.data(), body.size());
    m->bodyBytes = body.size();
    return m;
}

// A message of topic "5" with a body of 99 bytes, its number.
SharedOutgoing numbered(int i) {
    char body[100];
    std::snprintf(body, sizeof body, "%099d", i);
    return topicFive(std::string(body, 99));
}

// `c` greeted by a SUB of ZMTP 3.1 and a member of `rules`.
void greetAsSubscriber(SubscriberConnection& c, QueueRules& rules) {
    const std::string hello = zmtp::greeting() + zmtp::readyCommand("SUB");
    c.reader.take(reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size());
    ASSERT_TRUE(c.reader.ready());
    rules.join(c);
}

// A connection with rules of its own over a unix socket pair of `type`, greeted by a SUB of
// ZMTP 3.1, its PINGs from `context` + 1; `peer` is the subscriber's end. It leaves its rules
// and both ends are closed at the end.
struct PairedConnection {
    PairedConnection(int type, std::uint32_t context) : rules(io, QueueRules::current()) {
        int fds[2];
        if (::socketpair(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) {
            ADD_FAILURE() << "socketpair: " << std::strerror(errno);
            return;
        }
        c.fd = fds[0];
        peer = fds[1];
        c.startPings(context);
        greetAsSubscriber(c, rules);
    }
    ~PairedConnection() {
        if (c.fd < 0) return;
        rules.leave(c);
        ::close(std::exchange(c.fd, -1));
        ::close(peer);
    }
    BareIo io;
    QueueRules rules;
    SubscriberConnection c;
    int peer = -1;
};

TEST(PublisherPeers, AWritesPingsGoBetweenItsMessages) {
    using Io = BareIo;
    constexpr std::uint32_t firstContext = 41;
    for (const bool inPart : {false, true}) {
        // Enough, in part, for the system to stop within some of the PINGs.
        const int count = inPart ? 20000 : 2000;
        // Each write a record of its own; or a tcp connection with small buffers, read 700
        // bytes at a time, whose system takes writes in part anywhere.
        SCOPED_TRACE(inPart ? "writes taken in part" : "each write a record");
        int fds[2];
        if (!inPart) {
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        } else {
            const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            ASSERT_EQ(::listen(listener, 1), 0);
            ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
            fds[1] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int small = 4096;
            ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            ASSERT_EQ(::connect(fds[1], reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            fds[0] = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            ASSERT_GE(fds[0], 0);
            ::close(listener);
            ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
            const int on = 1;
            ::setsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
        }
        Io io;
        QueueRules rules(io, QueueRules::current());
        SubscriberConnection c;
        c.fd = fds[0];
        c.startPings(firstContext);
        ASSERT_NO_FATAL_FAILURE(greetAsSubscriber(c, rules));
        const auto now = SubscriberConnection::Clock::now();
        for (int i = 0; i < count; ++i) rules.offer(numbered(i), {&c}, now);
        std::string stream;
        std::vector<std::size_t> records;
        const auto until = std::chrono::steady_clock::now() + 20s;
        int partly = 0;  // writes the system took in part
        while (!(c.empty() && c.control.empty()) && std::chrono::steady_clock::now() < until) {
            const auto wrote = c.write(rules, true, now);
            ASSERT_NE(wrote, SubscriberConnection::Wrote::failed);
            partly += wrote == SubscriberConnection::Wrote::blocked;
            char block[65536];
            for (ssize_t n; (n = ::recv(fds[1], block, inPart ? 700 : sizeof block, 0)) > 0;) {
                stream.append(block, std::size_t(n));
                records.push_back(std::size_t(n));
                if (inPart) break;
            }
            if (inPart && wrote == SubscriberConnection::Wrote::blocked) {
                pollfd readable{fds[1], POLLIN, 0};
                ::poll(&readable, 1, 10);
            }
        }
        ASSERT_TRUE(c.empty() && c.control.empty());
        ::shutdown(fds[0], SHUT_WR);
        if (inPart) {
            EXPECT_GT(partly, 1000);
            char block[65536];
            for (ssize_t n; (n = ::recv(fds[1], block, sizeof block, 0)) != 0;) {
                if (n > 0) stream.append(block, std::size_t(n));
                else if (errno == EAGAIN) {
                    pollfd readable{fds[1], POLLIN, 0};
                    ASSERT_GT(::poll(&readable, 1, 10000), 0);
                } else {
                    FAIL() << std::strerror(errno);
                }
            }
        }
        // The stream: each message whole and in order, and PINGs between them.
        std::vector<std::size_t> pingsAt;
        int next = 0;
        std::uint32_t context = firstContext;
        for (std::size_t at = 0; at < stream.size();) {
            ASSERT_LE(at + 2, stream.size());
            const auto flags = std::uint8_t(stream[at]);
            const std::size_t size = std::uint8_t(stream[at + 1]);
            ASSERT_LE(at + 2 + size, stream.size());
            const std::string body = stream.substr(at + 2, size);
            if (flags == 0x04) {
                ASSERT_EQ(body.substr(0, 7), std::string("\x04PING\0\0", 7));
                ++context;
                EXPECT_EQ(body.substr(7), zmtp::pingCommand(context).substr(9)) << "a context skipped or repeated";
                pingsAt.push_back(at);
                at += 2 + size;
                continue;
            }
            ASSERT_EQ(flags, 0x01) << "at " << at;
            ASSERT_EQ(body, "5");
            at += 2 + size;
            ASSERT_LE(at + 2 + 99, stream.size());
            char expected[100];
            std::snprintf(expected, sizeof expected, "%099d", next++);
            ASSERT_EQ(stream.substr(at, 2 + 99), std::string("\x00\x63", 2) + expected);
            at += 2 + 99;
        }
        EXPECT_EQ(next, count);
        EXPECT_EQ(c.pingsSent, context) << "PINGs counted as sent that were not";
        // A PING every 2 KB of the stream or a message more.
        const std::size_t message = 2 + 1 + 2 + 99;
        ASSERT_FALSE(pingsAt.empty());
        for (std::size_t i = 1; i < pingsAt.size(); ++i) {
            EXPECT_GE(pingsAt[i] - pingsAt[i - 1], std::size_t(2048));
            EXPECT_LE(pingsAt[i] - pingsAt[i - 1], 2048 + message + 13);
        }
        if (!inPart) {
            // Each write but the last reaches the next PING with whole messages.
            for (std::size_t i = 0; i + 1 < records.size(); ++i) {
                EXPECT_GE(records[i], std::size_t(2048)) << "write " << i;
                EXPECT_LE(records[i], 2048 + message + 13) << "write " << i;
            }
        }
        ::close(fds[1]);
        rules.leave(c);
        ::close(std::exchange(c.fd, -1));
    }
}

// A PING unanswered for over a second brings the next closer only where the stream since
// the last PING was taken slowly: behind a flood a reader answers late but takes its stream
// fast, and its PINGs stay apart.
TEST(PublisherPeers, PingsGoCloserOnlyWhereTheStreamIsTakenSlowly) {
    using Clock = SubscriberConnection::Clock;
    PairedConnection pair(SOCK_SEQPACKET, 7);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(pair.peer, 0);
    QueueRules& rules = pair.rules;
    SubscriberConnection& c = pair.c;
    const Clock::time_point start = Clock::now();
    // Answered fast until `start`: the PINGs went as far apart as they go.
    c.pingEvery = 16384;
    c.lastPong = start;
    int next = 0;
    // `count` messages queued and written at `now`, its peer reading all at once.
    const auto stream = [&](int count, Clock::time_point now) {
        for (int i = 0; i < count; ++i) rules.offer(numbered(next++), {&c}, now);
        while (!c.empty()) {
            ASSERT_NE(c.write(rules, true, now), SubscriberConnection::Wrote::failed);
            char block[65536];
            while (::recv(pair.peer, block, sizeof block, 0) > 0) {
            }
        }
    };
    // 64 KB in 1.5 s after the last PONG, all at once: four PINGs, the later three unanswered.
    stream(620, start + 1500ms);
    EXPECT_GE(c.pingsSent - 7, 3u);
    EXPECT_EQ(c.pingEvery, 16384u) << "a flood taken fast";
    // The next 16 KB taken half a second later, the PINGs still unanswered.
    const std::uint32_t before = c.pingsSent;
    stream(160, start + 2000ms);
    EXPECT_GT(c.pingsSent, before);
    EXPECT_EQ(c.pingEvery, 8192u) << "a stream taken slowly";
    // From the spacing of a flood it fell behind, the next PING is 8 KB on too.
    c.pingEvery = c.sincePing = 256 * 1024;
    stream(160, start + 3000ms);
    EXPECT_EQ(c.pingEvery, 8192u) << "a stream taken slowly after 256 KB between PINGs";
}

// A connection is behind once a write left bytes behind, and no longer once it took 256 KB
// written whole since: only then do its PINGs go further apart than 16 KB.
TEST(PublisherPeers, AConnectionIsBehindFromAWriteLeftShortUntilItTakes256KBWhole) {
    // A write the system takes in part, or one it takes none of.
    for (const bool inPart : {true, false}) {
        SCOPED_TRACE(inPart ? "a write taken in part" : "a write taken not at all");
        PairedConnection pair(SOCK_STREAM, 3);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_GE(pair.peer, 0);
        QueueRules& rules = pair.rules;
        SubscriberConnection& c = pair.c;
        const int small = 4096, large = 8 << 20;
        ::setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        const auto now = SubscriberConnection::Clock::now();
        EXPECT_FALSE(c.leftBehind) << "just accepted";
        char block[65536];
        if (!inPart) {
            // Its buffer filled first, the next write finds no room.
            while (::send(c.fd, block, sizeof block, MSG_DONTWAIT) > 0) {
            }
        }
        int next = 0;
        if (inPart) rules.offer(topicFive(std::string(30000, 'x')), {&c}, now);
        else rules.offer(numbered(next++), {&c}, now);
        EXPECT_EQ(c.write(rules, true, now), SubscriberConnection::Wrote::blocked);
        EXPECT_TRUE(c.leftBehind);
        ::setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
        // Drained between writes of 40 messages each: every write is taken whole.
        for (int turn = 0; turn < 100; ++turn) {
            while (::recv(pair.peer, block, sizeof block, 0) > 0) {
            }
            for (const int end = next + 40; next < end; ++next) rules.offer(numbered(next), {&c}, now);
            ASSERT_EQ(c.write(rules, true, now), SubscriberConnection::Wrote::all);
            EXPECT_EQ(c.leftBehind, c.keptUp < 256 * 1024) << "after " << c.keptUp << " bytes whole";
        }
        EXPECT_EQ(c.keptUp, std::size_t(256 * 1024));
        EXPECT_FALSE(c.leftBehind);
    }
}

// Over ipc, messages go several to a write only to a connection that took 256 KB written to
// it whole since it was accepted or since a write last left bytes behind. Each write is a
// record here, so the records read show how a queue of 100 small messages was written: in
// records of whole messages of 2 KB at most, or a few of up to 8 KB.
TEST(PublisherPeers, AQueueIsGatheredOnlyWhileItsPeerKeepsUp) {
    using Clock = SubscriberConnection::Clock;
    PairedConnection pair(SOCK_SEQPACKET, 0);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(pair.peer, 0);
    QueueRules& rules = pair.rules;
    SubscriberConnection& c = pair.c;
    const Clock::time_point now = Clock::now();
    const auto sized = [](std::size_t size) { return topicFive(std::string(size, 'b')); };
    char block[65536];
    std::string stream;
    std::vector<std::size_t> sizes;  // of the records read
    const auto drain = [&] {
        int records = 0;
        for (ssize_t n; (n = ::recv(pair.peer, block, sizeof block, 0)) > 0; ++records) {
            stream.append(block, std::size_t(n));
            sizes.push_back(std::size_t(n));
        }
        return records;
    };
    std::string fault;
    // Written and read by turns until the queue is empty (a system holds 10 records); the
    // stream read is the messages' whole, in their order.
    const auto records = [&](int count) {
        std::string want;
        for (int i = 0; i < count; ++i) {
            const SharedOutgoing m = numbered(i);
            want += m->head + std::string(static_cast<const char*>(m->body.data()), m->body.size());
            rules.offer(m, {&c}, now);
        }
        stream.clear();
        sizes.clear();
        int read = 0;
        for (int turn = 0; !c.empty() && turn < 1000; ++turn) {
            if (c.write(rules, false, now) == SubscriberConnection::Wrote::failed) fault = "a write failed";
            read += drain();
        }
        if (!c.empty()) fault = "the queue was left";
        if (stream != want) fault = "the stream is not the messages'";
        return read;
    };
    // 128 KB in messages of 8 KB, each read before the next is written. (A stream written a
    // message a write fills the system's 10 records and leaves bytes behind.)
    const auto keepUp = [&] {
        for (int i = 0; i < 16; ++i) {
            rules.offer(sized(8192), {&c}, now);
            if (c.write(rules, false, now) != SubscriberConnection::Wrote::all) fault = "an 8 KB write was not taken";
            drain();
        }
    };
    struct Step {
        const char* name;
        std::function<void()> before;
        bool gathered;
    };
    const std::vector<Step> steps{
        {"just connected", [] {}, false},
        {"128 KB kept up", keepUp, false},
        {"256 KB kept up", [&] { keepUp(); keepUp(); }, true},
        {"fell behind",
         [&] {
             // Unread until a write leaves bytes behind.
             for (int i = 0; i < 64 && c.write(rules, false, now) != SubscriberConnection::Wrote::blocked; ++i)
                 rules.offer(sized(16384), {&c}, now);
             while (!c.empty()) {
                 if (c.write(rules, false, now) == SubscriberConnection::Wrote::failed) fault = "a write failed";
                 drain();
             }
         },
         false},
        {"caught up again", [&] { keepUp(); keepUp(); }, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.before();
        const int read = records(100);
        ASSERT_EQ(fault, "");
        if (step.gathered) {
            EXPECT_LE(read, 3);
        } else {
            // Whole messages, 2 KB at most a record, however many records go in one call.
            const std::size_t each = wire("5", std::string(99, '0')).size();
            // As few as fit (a record a message cost both systems a buffer for each).
            EXPECT_GE(std::size_t(read), (100 * each + 2047) / 2048);
            EXPECT_LE(std::size_t(read), (100 * each + 2047) / 2048 + 1);
            for (const std::size_t size : sizes) {
                EXPECT_LE(size, std::size_t(2048));
                EXPECT_EQ(size % each, 0u);
            }
        }
    }
}

// To a connection that does not keep up, messages that fill 2 KB exactly share its record.
TEST(PublisherPeers, MessagesThatFillTwoKilobytesGoInOneRecord) {
    PairedConnection pair(SOCK_SEQPACKET, 0);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(pair.peer, 0);
    const auto now = SubscriberConnection::Clock::now();
    const std::string body(500, 'b');
    ASSERT_EQ(wire("5", body).size(), 512u);
    for (int i = 0; i < 16; ++i) pair.rules.offer(topicFive(body), {&pair.c}, now);
    ASSERT_EQ(pair.c.write(pair.rules, false, now), SubscriberConnection::Wrote::all);
    char block[65536];
    std::vector<std::size_t> sizes;
    for (ssize_t n; (n = ::recv(pair.peer, block, sizeof block, 0)) > 0;) sizes.push_back(std::size_t(n));
    EXPECT_EQ(sizes, std::vector<std::size_t>(4, 2048));
}

TEST(PublisherPeers, ALibzmqSubscriberSubscribesUnsubscribesAndTakesLargeMessages) {
    for (const bool tcp : {true, false})
        for (const int minor : greetings) {
            SCOPED_TRACE(transportAndGreeting(tcp, minor));
            Endpoint endpoint(tcp, minor);
            LibzmqSubscriber subscriber(endpoint, "5");
            zmq::socket_t& socket = subscriber.socket;
            for (const char* topic : {"6", "55", "5"}) endpoint.publish(topic, std::string("to ") + topic);
            EXPECT_EQ(receive(socket, 10s), (std::vector<std::string>{"55", "to 55"}));
            EXPECT_EQ(receive(socket, 10s), (std::vector<std::string>{"5", "to 5"}));
            ASSERT_NO_FATAL_FAILURE(expectLargeMessageWhole(endpoint, socket, 64 * megabyte));
            socket.set(zmq::sockopt::unsubscribe, "5");
            socket.set(zmq::sockopt::subscribe, "z");
            ASSERT_NO_FATAL_FAILURE(awaitSubscription(endpoint, socket, "z"));
            endpoint.publish("5", "not subscribed");
            endpoint.publish("z", "last");
            EXPECT_EQ(receive(socket, 10s), (std::vector<std::string>{"z", "last"}));
            endpoint.expectThreeZeroSubscriptions(true);
        }
}

// A body given in two parts goes as one frame, its parts in order, between whole messages
// given in one: alone, behind small ones a write gathers, and large enough to be written in
// several.
TEST(PublisherPeers, ABodyInTwoPartsGoesAsOneFrame) {
    for (const bool tcp : {true, false})
        for (const int minor : greetings) {
            SCOPED_TRACE(transportAndGreeting(tcp, minor));
            Endpoint endpoint(tcp, minor);
            LibzmqSubscriber subscriber(endpoint, "5");
            std::vector<std::string> sent;
            const auto publishSplit = [&](std::size_t front, std::size_t rest, char tag) {
                std::string a(front, tag), b(rest, char(tag + 1));
                b.back() = 'z';
                endpoint.publisher.sendMultipart(zmq::message_t("5", 1), zmq::message_t(a.data(), a.size()),
                                                 zmq::message_t(b.data(), b.size()));
                sent.push_back(a + b);
            };
            for (const auto& [front, rest] : {std::pair<std::size_t, std::size_t>{70, 64 * 1024}, {1, megabyte},
                                              {3000, 3 * megabyte}, {100, 100}}) {
                for (int i = 0; i < 3; ++i) {
                    sent.push_back(std::string(100, char('a' + i)));
                    endpoint.publish("5", sent.back());
                }
                publishSplit(front, rest, char('A' + sent.size() % 20));
            }
            for (const std::string& body : sent) {
                const auto got = receive(subscriber.socket, 20s);
                ASSERT_TRUE(got && got->size() == 2);
                ASSERT_EQ((*got)[0], "5");
                EXPECT_TRUE((*got)[1] == body) << "a body of " << (*got)[1].size() << " bytes came for one of "
                                               << body.size();
            }
            EXPECT_FALSE(receive(subscriber.socket, 100ms));
        }
}

// A write behind a PING holds as many messages as it gathers, each in three parts (its head,
// its body and the rest of its body): tiny bodies given in two parts, more than a write
// gathers, come whole and in order, the first write the PING and a full gather of them.
TEST(PublisherPeers, AWriteBehindAPingGathersBodiesInTwoPartsWhole) {
    PairedConnection pair(SOCK_SEQPACKET, 7);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_GE(pair.peer, 0);
    QueueRules& rules = pair.rules;
    SubscriberConnection& c = pair.c;
    const auto now = SubscriberConnection::Clock::now();
    constexpr int count = 300;
    for (int i = 0; i < count; ++i) {
        auto m = std::make_shared<Outgoing>();
        m->topic = "5";
        zmtp::appendFrameHeader(m->head, 1, true);
        m->head += m->topic;
        zmtp::appendFrameHeader(m->head, 2, false);
        const char body = char('a' + i % 26), rest = char('A' + i % 26);
        m->body = zmq::message_t(&body, 1);
        m->rest = std::make_unique<zmq::message_t>(&rest, 1);
        m->bodyBytes = 2;
        rules.offer(m, {&c}, now);
    }
    c.sincePing = c.pingEvery;  // a PING is due: the first write begins with it
    std::string stream;
    std::vector<std::size_t> records;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!(c.empty() && c.control.empty()) && std::chrono::steady_clock::now() < until) {
        ASSERT_NE(c.write(rules, true, now), SubscriberConnection::Wrote::failed);
        char block[65536];
        for (ssize_t n; (n = ::recv(pair.peer, block, sizeof block, 0)) > 0;) {
            stream.append(block, std::size_t(n));
            records.push_back(std::size_t(n));
        }
    }
    ASSERT_TRUE(c.empty() && c.control.empty());
    const std::size_t message = 2 + 1 + 2 + 2, ping = zmtp::pingCommand(8).size();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.front(), ping + 128 * message);
    int next = 0;
    for (std::size_t at = 0; at < stream.size();) {
        ASSERT_LE(at + 2, stream.size());
        const std::size_t size = std::uint8_t(stream[at + 1]);
        if (std::uint8_t(stream[at]) == 0x04) {
            ASSERT_EQ(stream.substr(at + 2, 5), std::string("\x04PING", 5));
            at += 2 + size;
            continue;
        }
        ASSERT_LE(at + message, stream.size());
        const std::string expected = std::string("\x01\x01" "5" "\x00\x02", 5) + char('a' + next % 26) + char('A' + next % 26);
        ASSERT_EQ(stream.substr(at, message), expected) << "message " << next;
        at += message;
        ++next;
    }
    EXPECT_EQ(next, count);
}

// Peers of ZMTP 3.0 and 3.1: the publisher's greeting (3.1, NULL) and READY (Socket-Type
// PUB), then each message's frames byte for byte as a ZeroMQ publisher writes them, short
// and long. 3.0 peers subscribe with messages, 3.1 peers with commands, which are read in
// their order; a PING is answered with its context.
TEST(PublisherPeers, PeersOfZmtpThreeZeroAndThreeOneGetTheSameBytes) {
    for (const bool tcp : {true, false})
        for (const int minor : {0, 1}) {
            SCOPED_TRACE(std::string(tcp ? "tcp" : "ipc") + ", ZMTP 3." + std::to_string(minor));
            Endpoint endpoint(tcp);
            RawPeer peer(endpoint.publisher.lastEndpoint(), minor);
            peer.handshake();
            EXPECT_EQ(peer.theirs, zmtp::greeting() + zmtp::readyCommand("PUB"));
            peer.subscribe("7");
            std::string first;
            ASSERT_TRUE(testutil::waitUntil([&] {
                endpoint.publish("7", "a");
                return !(first = peer.read(6, 20ms)).empty();
            }));
            EXPECT_EQ(first, std::string("\x01\x01" "7\x00\x01" "a", 6));
            peer.readAll(200ms);
            peer.subscribe("8");
            peer.subscribe("7", false);
            if (minor == 1) peer.write(RawPeer::frame(std::string("\x04PING\x00\x0a" "hello", 12), true));
            const std::string large(300, 'b');
            std::string got;
            ASSERT_TRUE(testutil::waitUntil([&] {
                endpoint.publish("7", "x");
                endpoint.publish("8", large);
                got += peer.readAll(20ms);
                return got.find(wire("8", large)) != std::string::npos;
            }));
            if (minor == 1) EXPECT_NE(got.find(RawPeer::frame("\x04PONGhello", true)), std::string::npos);
            // Once 8 came, 7 was cancelled.
            endpoint.publish("7", "cancelled");
            endpoint.publish("8", "c");
            std::string rest;
            ASSERT_TRUE(testutil::waitUntil([&] {
                rest += peer.readAll(20ms);
                return rest.find(wire("8", "c")) != std::string::npos;
            }));
            EXPECT_EQ(rest.find("cancelled"), std::string::npos);
            EXPECT_EQ(rest.substr(rest.size() - 6), wire("8", "c"));
        }
}

// A peer of ZMTP 3.0 or 3.1 is sent, before any message, the bytes a libzmq PUB socket
// sends it: its greeting and READY.
TEST(PublisherPeers, TheGreetingAndReadyAreALibzmqPublishersByteForByte) {
    for (const bool tcp : {true, false})
        for (const int minor : {0, 1}) {
            SCOPED_TRACE(std::string(tcp ? "tcp" : "ipc") + ", ZMTP 3." + std::to_string(minor));
            Endpoint endpoint(tcp);
            zmq::socket_t bare(endpoint.context, zmq::socket_type::pub);
            bare.set(zmq::sockopt::linger, 0);
            bare.bind(tcp ? "tcp://127.0.0.1:*" : "ipc://" + endpoint.dir.path + "/bare");
            RawPeer ours(endpoint.publisher.lastEndpoint(), minor);
            RawPeer libzmqs(bare.get(zmq::sockopt::last_endpoint), minor);
            std::string sent[2];
            for (RawPeer* peer : {&ours, &libzmqs}) {
                peer->handshake();
                sent[peer == &libzmqs] = peer->theirs + peer->readAll(100ms);
            }
            ASSERT_GE(sent[1].size(), zmtp::greetingSize) << "libzmq's greeting did not come";
            const auto differs = std::mismatch(sent[0].begin(), sent[0].end(), sent[1].begin(), sent[1].end());
            EXPECT_EQ(sent[0], sent[1]) << "byte " << differs.first - sent[0].begin() << " differs";
        }
}

// Two threads publish at once, small and large messages as fast as they come, to libzmq
// readers and to a ZMTP 3.1 peer that PINGs all along: each gets every message whole, each
// thread's in their order, and the peer its PONGs between messages only. So does the peer
// alone, to which the threads pause before their large messages: one that finds the
// publisher's thread waiting is written by its publish.
TEST(PublisherPeers, StreamsOfTwoThreadsComeWholeInOrderWithPongsBetweenMessages) {
    constexpr int perThread = 2000;
    const auto size = [](int seq) -> std::size_t { return seq % 50 == 0 ? 256 * 1024 : seq % 7 == 0 ? 20000 : 8 + seq % 200; };
    const auto body = [&](int thread, int seq) {
        std::string text = std::to_string(thread) + ":" + std::to_string(seq) + ":";
        text.resize(size(seq), char('a' + seq % 26));
        return text;
    };
    // Each thread's next message, from the bodies a reader gets; false at the first wrong one.
    struct Order {
        bool take(const std::string& got) {
            const auto colon = got.find(':');
            const int thread = colon == 1 ? got[0] - '0' : -1;
            if (thread != 0 && thread != 1) return false;
            const int seq = next[thread]++;
            return got == want(thread, seq);
        }
        int count() const { return next[0] + next[1]; }
        std::function<std::string(int, int)> want;
        int next[2] = {0, 0};
    };
    for (const bool tcp : {true, false})
        for (const bool alone : {false, true}) {
            SCOPED_TRACE(std::string(tcp ? "tcp" : "ipc") + (alone ? ", the peer alone" : ""));
            Endpoint endpoint(tcp);
            std::vector<std::unique_ptr<LibzmqSubscriber>> subscribers;
            for (int i = 0; i < (alone ? 0 : 2); ++i) subscribers.push_back(std::make_unique<LibzmqSubscriber>(endpoint, "s", 0));
            const std::size_t last = subscribers.size();  // the peer's
            RawPeer peer(endpoint.publisher.lastEndpoint(), 1);
            ASSERT_NO_FATAL_FAILURE(awaitSubscription(endpoint, peer, "s"));
            for (auto& s : subscribers)
                while (receive(s->socket, 100ms)) {
                }
            const auto until = std::chrono::steady_clock::now() + 120s;
            std::vector<std::thread> threads;
            std::vector<Order> orders(last + 1, Order{body});
            std::vector<std::string> faults(last + 1);
            for (std::size_t i = 0; i < subscribers.size(); ++i)
                threads.emplace_back([&, i] {
                    while (orders[i].count() < 2 * perThread && std::chrono::steady_clock::now() < until) {
                        const std::optional<std::vector<std::string>> got = receive(subscribers[i]->socket, 10ms);
                        if (got && (got->size() != 2 || (*got)[0] != "s" || !orders[i].take((*got)[1]))) {
                            faults[i] = "message " + std::to_string(orders[i].count()) + " is wrong";
                            return;
                        }
                    }
                });
            // The peer parses the frames as they come, a PING after every read.
            int pongs = 0;
            threads.emplace_back([&] {
                std::string bytes;
                bool inMessage = false;
                const std::string ping = RawPeer::frame(std::string("\x04PING\x00\x0a" "hello", 12), true);
                while (orders[last].count() < 2 * perThread && std::chrono::steady_clock::now() < until) {
                    const std::string more = peer.read(65536, 10ms);
                    if (more.empty()) continue;
                    bytes += more;
                    peer.write(ping);
                    std::size_t at = 0;
                    for (;;) {
                        if (bytes.size() - at < 2) break;
                        const auto flags = std::uint8_t(bytes[at]);
                        const std::size_t header = flags & 0x02 ? 9 : 2;
                        if (bytes.size() - at < header) break;
                        std::uint64_t length = 0;
                        for (std::size_t k = 1; k < header; ++k) length = length << 8 | std::uint8_t(bytes[at + k]);
                        if (bytes.size() - at - header < length) break;
                        const std::string frame = bytes.substr(at + header, length);
                        at += header + length;
                        if (flags & 0x04) {
                            if (inMessage || frame != "\x04PONGhello") {
                                faults[last] = "a command within a message or not a PONG";
                                return;
                            }
                            ++pongs;
                        } else if (!inMessage) {
                            if (frame != "s" || !(flags & 0x01)) {
                                faults[last] = "a topic frame is wrong";
                                return;
                            }
                            inMessage = true;
                        } else {
                            inMessage = false;
                            if ((flags & 0x01) || !orders[last].take(frame)) {
                                faults[last] = "message " + std::to_string(orders[last].count()) + " is wrong";
                                return;
                            }
                        }
                    }
                    bytes.erase(0, at);
                }
            });
            std::vector<std::thread> publishers;
            for (int thread = 0; thread < 2; ++thread)
                publishers.emplace_back([&, thread] {
                    for (int seq = 0; seq < perThread; ++seq) {
                        // Before its large ones, so that the thread may have written all.
                        if (alone && size(seq) >= 256 * 1024) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                        endpoint.publish("s", body(thread, seq));
                    }
                });
            for (auto& t : publishers) t.join();
            for (auto& t : threads) t.join();
            for (std::size_t i = 0; i < orders.size(); ++i) {
                EXPECT_EQ(faults[i], "") << "reader " << i;
                EXPECT_EQ(orders[i].count(), 2 * perThread) << "reader " << i;
            }
            EXPECT_GT(pongs, 0);
            EXPECT_EQ(endpoint.publisher.dropped(), 0u);
        }
}

#if defined(VELTO_ASAN) || defined(VELTO_TSAN)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// Small messages published one right after another reach a peer that reads all along, and
// took 512 KB as they came before, in writes of several (over tcp, in far fewer segments
// than messages, in a window that takes each message as a segment of its own); over ipc, to
// a peer just connected they are written at once, as to one that fell behind, and over tcp,
// where a peer's PONGs show what it read, gathered too. Either way the last ones come with
// nothing published after them, all of them in their order.
TEST(PublisherPeers, AStreamOfSmallMessagesGoesInBlocksToAPeerThatKeptUp) {
    constexpr int count = 300;
    const auto body = [](int seq) {
        std::string text = std::to_string(seq) + ":";
        text.resize(60 + seq % 80, char('a' + seq % 26));
        return text;
    };
    for (const bool tcp : {true, false})
        for (const bool keptUp : {true, false}) {
            SCOPED_TRACE(std::string(tcp ? "tcp" : "ipc") + (keptUp ? ", kept up" : ", just connected"));
            Endpoint endpoint(tcp);
            RawPeer peer(endpoint.publisher.lastEndpoint(), 1);
            ASSERT_NO_FATAL_FAILURE(awaitSubscription(endpoint, peer, "s"));
            // Messages of 8 KB, each taken before the next, open the window of a tcp
            // connection's system (then it is not what gathers the stream), and show the
            // peer keeping up.
            const std::string block(8192, 'w');
            for (int i = 0; keptUp && i < 64; ++i) {
                endpoint.publish("s", block);
                ASSERT_EQ(peer.read(wire("s", block).size()).size(), wire("s", block).size());
            }
            std::vector<std::string> bodies;
            std::string want;
            for (int seq = 0; seq < count; ++seq) {
                bodies.push_back(body(seq));
                want += wire("s", bodies.back());
            }
            // Gathered only where the publishes come faster than the publisher's thread writes
            // them, which a busy machine may not give at once: over tcp, streamed again until
            // one goes in few segments, within a generous time.
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            for (int attempt = 0;; ++attempt) {
                SCOPED_TRACE("stream " + std::to_string(attempt));
                const unsigned segmentsBefore = tcp ? peer.segmentsIn() : 0;
                std::string got;
                std::thread reading([&] { got = peer.read(want.size(), 20s); });
                for (const std::string& each : bodies) endpoint.publish("s", each);
                reading.join();
                ASSERT_EQ(got.size(), want.size());
                ASSERT_TRUE(got == want) << "the first " << std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin()
                                         << " bytes are right";
                const unsigned segments = tcp ? peer.segmentsIn() - segmentsBefore : 0;
                // Written at once, they took 120 segments here (58 just connected, in a window
                // yet small); gathered, 20, and 21 to 23 beside 14 busy processors. Built with a
                // sanitizer, publishing is so slow that a gather reaches its time before 8 KB,
                // the more so the busier the machine (26 to 83).
                if (!tcp || sanitized || segments < unsigned(count / 8)) break;
                ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the last stream took " << segments << " segments";
            }
            EXPECT_EQ(peer.readAll(100ms), "");
        }
}

// The publisher's end of its one connection at an ipc endpoint (it runs in this process).
int publishersEnd(const std::string& endpoint) {
    const std::string path = endpoint.substr(6);
    int found = -1;
    DIR* fds = ::opendir("/proc/self/fd");
    if (fds == nullptr) throw std::runtime_error("/proc/self/fd");
    while (const dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        int domain = 0, listening = 1;
        socklen_t size = sizeof domain;
        if (entry->d_name[0] == '.' || ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &size) != 0 || domain != AF_UNIX)
            continue;
        size = sizeof listening;
        sockaddr_un address{};
        socklen_t length = sizeof address;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 && listening == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sun_path == path)
            found = fd;
    }
    ::closedir(fds);
    return found;
}

// A stream that one thread publishes as fast as it can, to a tcp peer that takes all it is
// sent: the publisher's thread writes it many messages at a time, not a write each (each
// write of a connection without delay is a segment of its own where the peer keeps up).
TEST(PublisherPeers, AStreamFromOneThreadGoesInWritesOfMany) {
    constexpr int count = 20000;
    Endpoint endpoint(true);
    RawPeer peer(endpoint.publisher.lastEndpoint(), 1);
    ASSERT_NO_FATAL_FAILURE(awaitSubscription(endpoint, peer, "s"));
    const std::string body(100, 'b');
    const std::size_t total = count * wire("s", body).size();
    const unsigned before = peer.segmentsIn();
    std::string got;
    std::thread reading([&] { got = peer.read(total, 60s); });
    for (int i = 0; i < count; ++i) endpoint.publish("s", body);
    reading.join();
    ASSERT_EQ(got.size(), total);
    const unsigned segments = peer.segmentsIn() - before;
    std::printf("%d messages of 100 bytes in %u segments\n", count, segments);
    // Here 79 to 439 segments, with 12 runs at once beside a build too; a write each took
    // 1,968 to 4,141 alone (fewer on a busy machine, where the peer's system gathers what
    // waits). Built with a sanitizer, a gather reaches its time before it is large.
    if (!sanitized) EXPECT_LT(segments, unsigned(count / 16)) << "messages of 100 bytes went in " << segments << " segments";
}

// The publisher's thread of this process (one publisher at a time): its id, and how often it
// went to wait (each wait that blocked, and each wait for a lock).
struct PublishingThread {
    PublishingThread() {
        DIR* tasks = ::opendir("/proc/self/task");
        if (tasks == nullptr) throw std::runtime_error("/proc/self/task");
        while (const dirent* entry = ::readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name) && name == "velto-publish") {
                id = entry->d_name;
                ++found;
            }
        }
        ::closedir(tasks);
    }
    std::uint64_t switches() const {
        std::ifstream status("/proc/self/task/" + id + "/status");
        const std::string field = "voluntary_ctxt_switches:";
        for (std::string line; std::getline(status, line);)
            if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size()));
        return 0;
    }
    // Whether it waits for its events (epoll_pwait2, or epoll_wait).
    bool waiting() const {
        std::ifstream syscall("/proc/self/task/" + id + "/syscall");
        std::string number;
        return syscall >> number && (number == "441" || number == "232");
    }
    std::string id;
    int found = 0;  // threads of that name
};

// A raw subscriber of "s" and the publisher's thread, for counting how often the thread
// wakes for small messages published while it waits.
struct ThreadWakes {
    explicit ThreadWakes(bool tcp) : endpoint(tcp), peer(endpoint.publisher.lastEndpoint(), 1) {}
    void subscribe() {
        ASSERT_NO_FATAL_FAILURE(awaitSubscription(endpoint, peer, "s"));
        thread = PublishingThread();  // it runs once a subscriber came
        ASSERT_EQ(thread.found, 1) << "publishers' threads in this process";
    }
    // Publishes `count` at once and reads them.
    void publishAndRead(int count) {
        for (int k = 0; k < count; ++k) endpoint.publish("s", body);
        ASSERT_EQ(peer.read(each * count, 20s).size(), each * count);
    }
    // Publishes one once the thread waits, and reads it.
    void publishOneWhileItWaits() {
        ASSERT_TRUE(testutil::waitUntil([&] { return thread.waiting(); }, 20s));
        ASSERT_NO_FATAL_FAILURE(publishAndRead(1));
    }
    Endpoint endpoint;
    RawPeer peer;
    PublishingThread thread;
    const std::string body = std::string(100, 's');
    const std::size_t each = wire("s", body).size();
};

// Small messages to one subscriber, each published once the last was read and the
// publisher's thread waits again, as a node's replies to one caller go: the first since
// the thread began to wait is written by its publish, the next wakes the thread, which
// writes it and waits again. So the thread wakes for about every second one, not each.
TEST(PublisherPeers, OneSmallMessageAWaitIsWrittenByItsPublish) {
    constexpr int count = 400;
    for (const bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "ipc");
        ThreadWakes wakes(tcp);
        ASSERT_NO_FATAL_FAILURE(wakes.subscribe());
        const std::uint64_t before = wakes.thread.switches();
        for (int i = 0; i < count; ++i) ASSERT_NO_FATAL_FAILURE(wakes.publishOneWhileItWaits());
        const std::uint64_t woke = wakes.thread.switches() - before;
        std::printf("%s: %d messages, the publisher's thread went to wait %llu times\n", tcp ? "tcp" : "ipc",
                    count, static_cast<unsigned long long>(woke));
        // Here about 200 (its look every 100 ms adds a few); each one woke it where the first
        // of a wait is not written by its publish, where that is not cleared as it waits again.
        EXPECT_LT(woke, std::uint64_t(count * 3 / 4));
        EXPECT_GT(woke, std::uint64_t(count / 4)) << "none of the messages went through the thread: a stream would "
                                                      "go in a write each";
    }
}

// After a stream (many messages published between two of the thread's waits) the first
// small message goes through the thread as the stream's did, not in a write of its own that
// wakes its reader for it alone; once the thread waited again with only that one published,
// the next is written by its publish.
TEST(PublisherPeers, TheFirstSmallMessageAfterAStreamGoesThroughTheThread) {
    constexpr int rounds = 40, stream = 256;
    for (const bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "ipc");
        ThreadWakes wakes(tcp);
        ASSERT_NO_FATAL_FAILURE(wakes.subscribe());
        // Whether the thread went to wait again for one message (its look every 100 ms may
        // add one).
        const auto wokeForOne = [&]() -> int {
            const std::uint64_t before = wakes.thread.switches();
            wakes.publishOneWhileItWaits();
            EXPECT_TRUE(testutil::waitUntil([&] { return wakes.thread.waiting(); }, 20s));
            return wakes.thread.switches() > before ? 1 : 0;
        };
        int afterStream = 0, afterOne = 0;
        for (int i = 0; i < rounds; ++i) {
            ASSERT_NO_FATAL_FAILURE(wakes.publishAndRead(stream));
            afterStream += wokeForOne();
            afterOne += wokeForOne();
            ASSERT_FALSE(HasFatalFailure());
        }
        std::printf("%s: the thread woke for %d of %d messages after a stream, for %d after one\n", tcp ? "tcp" : "ipc",
                    afterStream, rounds, afterOne);
        EXPECT_GT(afterStream, rounds * 3 / 4) << "the first message after a stream went in a write of its own";
        EXPECT_LT(afterOne, rounds / 4) << "a message after a wait with one published went through the thread";
    }
}

// A stream of small messages is gathered for a peer only once it took 256 KB written to it
// whole since it connected or last fell behind (a write to it left bytes behind, whether the
// write's buffer took none of it or a part): until then messages are written as they come,
// in writes of 2 KB at most. With the peer holding still, what its ipc connection holds
// unread shows how: each write costs its system a buffer with an overhead of its own, about
// as much again as 2 KB of small messages (gathered in writes of 8 KB, under 1.6 times
// their bytes in all, 2.1 times written as they come).
TEST(PublisherPeers, AStreamIsGatheredOnlyForAPeerThatKeptUpSinceItConnectedOrFellBehind) {
    constexpr int count = 100;
    struct Fill {
        const char* name;
        std::size_t size;  // of the messages that fill its connection until one waits
    };
    // A write of 16 KB goes in one buffer, taken whole or not at all; one of 128 KB in several,
    // taken in part.
    for (const Fill& fill : {Fill{"fallen behind on 16 KB messages", 16384}, Fill{"fallen behind on 128 KB messages", 131072}}) {
        SCOPED_TRACE(fill.name);
        Endpoint endpoint(false);
        RawPeer peer(endpoint.publisher.lastEndpoint(), 1);
        ASSERT_NO_FATAL_FAILURE(awaitSubscription(endpoint, peer, "s"));
        const int end = publishersEnd(endpoint.publisher.lastEndpoint());
        ASSERT_GE(end, 0);
        // Whether a stream published while the peer holds still is written as it comes, in
        // buffers of 2 KB at most; it is read whole afterwards.
        std::vector<std::string> texts;
        std::string want;
        for (int seq = 0; seq < count; ++seq) {
            std::string text = std::to_string(seq) + ":";
            text.resize(60 + seq % 80, char('a' + seq % 26));
            want += wire("s", text);
            texts.push_back(std::move(text));
        }
        const auto streamGoesAtOnce = [&]() -> std::optional<bool> {
            for (const std::string& text : texts) endpoint.publish("s", text);
            if (!testutil::waitUntil([] { return queuedCost() == 0; }, 20s)) return std::nullopt;
            int unread = 0;
            if (::ioctl(end, SIOCOUTQ, &unread) != 0) return std::nullopt;
            if (peer.read(want.size(), 20s) != want) return std::nullopt;
            return 5 * std::size_t(unread) > 9 * want.size();
        };
        const auto keepUp = [&] {
            const std::string block(8192, 'w');
            for (int i = 0; i < 64; ++i) {
                endpoint.publish("s", block);
                ASSERT_EQ(peer.read(wire("s", block).size()).size(), wire("s", block).size());
            }
        };
        ASSERT_TRUE(testutil::waitUntil([] { return queuedCost() == 0; }, 20s));
        EXPECT_EQ(streamGoesAtOnce(), true) << "just connected";
        ASSERT_NO_FATAL_FAILURE(keepUp());
        // Gathered only where the publishes come faster than the publisher's thread writes
        // them, which a busy machine may not give at once: streamed again until one is
        // gathered, within a generous time (each is read whole, so the peer still keeps up).
        const auto gathersOnceKeptUp = [&]() -> std::optional<bool> {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            std::optional<bool> goes;
            while ((goes = streamGoesAtOnce()) == true && std::chrono::steady_clock::now() < deadline) {
            }
            return goes;
        };
        EXPECT_EQ(gathersOnceKeptUp(), false) << "kept up";
        // Held still, it is sent messages too large to gather until one waits in its queue:
        // the publisher's thread does not write it within a second.
        const std::string large(fill.size, 'f');
        std::size_t sent = 0;
        ASSERT_TRUE(testutil::waitUntil([&] {
            endpoint.publish("s", large);
            sent += wire("s", large).size();
            return !testutil::waitUntil([] { return queuedCost() == 0; }, 1s);
        }, 60s)) << sent << " bytes were written whole";
        ASSERT_EQ(peer.read(sent, 20s).size(), sent);
        ASSERT_TRUE(testutil::waitUntil([] { return queuedCost() == 0; }, 20s));
        EXPECT_EQ(streamGoesAtOnce(), true) << "caught up";
        ASSERT_NO_FATAL_FAILURE(keepUp());
        EXPECT_EQ(gathersOnceKeptUp(), false) << "kept up again";
    }
}

// A peer that breaks the protocol (another protocol's request, a frame past the limit, a
// publisher's READY) loses its connection; a subscriber beside it gets every message.
TEST(PublisherPeers, APeerThatBreaksTheProtocolIsClosedAndOthersGoOn) {
    for (const bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "ipc");
        Endpoint endpoint(tcp);
        LibzmqSubscriber subscriber(endpoint, "");
        zmq::socket_t& socket = subscriber.socket;
        const std::string greeting = RawPeer::greeting(0);
        const std::vector<std::string> breaks{
            "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
            greeting + RawPeer::ready("PUB"),
            greeting + RawPeer::ready("SUB") +
                std::string("\x02\x00\x00\x00\x01\x00\x00\x00\x00", 9),
        };
        for (const std::string& bytes : breaks) {
            RawPeer peer(endpoint.publisher.lastEndpoint(), 1);
            peer.write(bytes);
            EXPECT_TRUE(peer.closed()) << testing::PrintToString(bytes.substr(0, 16));
        }
        endpoint.publish("5", "after");
        EXPECT_EQ(receive(socket, 10s), (std::vector<std::string>{"5", "after"}));
        // Those closed before their handshake was done were never counted.
        EXPECT_EQ(endpoint.publisher.subscribers(), 1u);
    }
}

// A peer that does not finish its handshake within 10 s is closed, whether it sent nothing, a
// part of its greeting or its greeting without READY; one whose greeting and READY come a
// piece a second, within the 10 s, keeps its connection and gets what is published.
TEST(PublisherPeers, APeerThatDoesNotFinishItsHandshakeWithinTenSecondsIsClosed) {
    struct Run {
        explicit Run(bool tcp) : endpoint(tcp) {}
        Endpoint endpoint;
        std::vector<std::unique_ptr<RawPeer>> stalled;
        std::unique_ptr<RawPeer> slow;
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (const bool tcp : {true, false}) runs.push_back(std::make_unique<Run>(tcp));
    const auto start = std::chrono::steady_clock::now();
    const std::string greeting = RawPeer::greeting(1);
    for (auto& run : runs) {
        for (const std::string& sent : {std::string(), greeting.substr(0, 10), greeting}) {
            run->stalled.push_back(std::make_unique<RawPeer>(run->endpoint.publisher.lastEndpoint(), 1));
            if (!sent.empty()) run->stalled.back()->write(sent);
        }
        run->slow = std::make_unique<RawPeer>(run->endpoint.publisher.lastEndpoint(), 1);
    }
    const std::string slowBytes = greeting + RawPeer::ready("SUB") + RawPeer::frame("\x09SUBSCRIBE", true);
    const std::size_t pieces = 6;
    for (std::size_t i = 0; i < pieces; ++i) {
        const std::size_t from = slowBytes.size() * i / pieces, to = slowBytes.size() * (i + 1) / pieces;
        for (auto& run : runs) run->slow->write(slowBytes.substr(from, to - from));
        std::this_thread::sleep_for(1s);
    }
    for (auto& run : runs) {
        SCOPED_TRACE(run->endpoint.publisher.lastEndpoint());
        ASSERT_TRUE(testutil::waitUntil([&] { return run->endpoint.publisher.subscribers() == 1; }, 20s));
        // The stalled ones are still open: not closed before their time.
        const bool early = std::chrono::steady_clock::now() - start < 9s;
        for (auto& peer : run->stalled)
            if (early) EXPECT_FALSE(peer->closed(200ms));
    }
    // All within 40 s of their start.
    const auto left = [closedBy = start + 40s] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(closedBy - std::chrono::steady_clock::now());
    };
    for (auto& run : runs)
        for (auto& peer : run->stalled) EXPECT_TRUE(peer->closed(std::max(left(), 0ms)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
    for (auto& run : runs) {
        SCOPED_TRACE(run->endpoint.publisher.lastEndpoint());
        RawPeer& slow = *run->slow;
        EXPECT_EQ(slow.read(64 + 27).size(), 64u + 27u) << "the publisher's greeting and READY";
        ASSERT_TRUE(testutil::waitUntil([&] {
            run->endpoint.publish("7", "probe");
            return !slow.read(1, 20ms).empty();
        }));
        slow.readAll(300ms);
        run->endpoint.publish("7", "after");
        const std::string expected = RawPeer::frame("7", false, true) + RawPeer::frame("after", false);
        EXPECT_EQ(slow.read(expected.size()), expected);
        EXPECT_EQ(run->endpoint.publisher.subscribers(), 1u);
    }
}

// Above half the bound, what a subscriber's share counts is what waits behind the message it
// is being written, and a message that would take that past its share is dropped for it
// unless its queue is empty: a reader of one larger than its share still gets a small one
// that comes meanwhile (a call's answer), and so does one behind a stream of large ones,
// which leave room for it, while what passes the share is dropped. A subscriber of
// everything that reads nothing holds the same beside it.
TEST(PublisherPeers, ASharesCountIsWhatWaitsBehindTheMessageUnderWay) {
    const testutil::ScopedTransportLimits limits(TransportLimits::defaultMaxMessageSize, 32 * megabyte);
    struct Case {
        // Published in turn, the first while the queues are empty, and whether each comes.
        std::vector<std::pair<std::size_t, bool>> sizes;
    };
    // Shares of 8 MB each (half the bound over two subscribers); a small answer last.
    constexpr std::size_t small = 16;
    const std::vector<Case> cases{
        {{{20 * megabyte, true}, {small, true}}},
        {{{20 * megabyte, true}, {9 * megabyte, false}, {small, true}}},
        {{{20 * megabyte, true}, {5 * megabyte, true}, {5 * megabyte, false}, {small, true}}},
        {{{20 * megabyte, true}, {5 * megabyte, true}, {2 * megabyte + megabyte / 2, true}, {megabyte, false}, {small, true}}},
    };
    for (const bool tcp : {true, false})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(tcp ? "tcp" : "ipc") + ", " + std::to_string(c.sizes.size()) + " messages");
            Endpoint endpoint(tcp);
            const std::string topic = messageHeader(5).to_string();
            RawPeer silent(endpoint.publisher.lastEndpoint(), 1), reader(endpoint.publisher.lastEndpoint(), 1);
            for (const auto& each : {std::pair{&silent, std::string()}, std::pair{&reader, topic}}) {
                RawPeer* peer = each.first;
                const std::string& subscription = each.second;
                peer->handshake();
                peer->subscribe(subscription);
                ASSERT_TRUE(testutil::waitUntil([&] {
                    endpoint.publish(topic, "probe");
                    return !peer->read(1, 20ms).empty();
                }));
            }
            silent.readAll(200ms);
            reader.readAll(200ms);
            std::string expected;
            std::uint64_t drops = 0;
            const std::uint64_t droppedBefore = endpoint.publisher.dropped();
            // Bodies as a node makes them, counted against the bound.
            for (const auto& [size, comes] : c.sizes) {
                zmq::message_t body = callBody(size);
                if (comes) expected += wire(topic, body.to_string());
                drops += comes ? 0 : 2;
                endpoint.publisher.sendMultipart(messageHeader(5), std::move(body));
            }
            const std::string got = reader.read(expected.size(), 20s) + reader.readAll(300ms);
            EXPECT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected) << "the reader got " << got.size() << " bytes";
            // The silent one's drops are counted too. Counted once the last message came: one
            // published while the thread writes past half the bound is offered, and dropped,
            // by the thread, after its publish returned.
            EXPECT_EQ(endpoint.publisher.dropped() - droppedBefore, drops);
        }
}

// A stream published past half the bound, to a reader that takes nothing until it ends: the
// first messages are offered by the publisher's thread, the later ones by the publishes
// themselves, and those past the reader's share are dropped. What the reader then gets is the
// stream in its order with some left out, and each one left out is counted.
TEST(PublisherPeers, AStreamAcrossHalfTheBoundKeepsItsOrderAndCountsEachLoss) {
    const testutil::ScopedTransportLimits limits(TransportLimits::defaultMaxMessageSize, 4 * megabyte);
    constexpr int count = 2000;  // more than the reader's system buffers hold
    constexpr std::size_t size = 8192;
    for (const bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "ipc");
        Endpoint endpoint(tcp);
        const std::string topic = messageHeader(5).to_string();
        RawPeer reader(endpoint.publisher.lastEndpoint(), 1);
        ASSERT_NO_FATAL_FAILURE(awaitSubscription(endpoint, reader, topic));
        reader.readAll(200ms);
        ASSERT_TRUE(testutil::waitUntil([] { return queuedCost() == 0; }, 20s));
        const std::uint64_t droppedBefore = endpoint.publisher.dropped();
        std::vector<std::string> wires;
        for (int seq = 0; seq < count; ++seq) {
            Buffer payload(size, std::uint8_t(seq));
            std::memcpy(payload.data(), &seq, sizeof seq);
            messages::Call call;
            call.payload = std::move(payload);
            zmq::message_t body = messageBody(std::move(call));
            wires.push_back(wire(topic, body.to_string()));
            endpoint.publisher.sendMultipart(messageHeader(5), std::move(body));
        }
        ASSERT_TRUE(testutil::waitUntil([&] { return endpoint.publisher.dropped() > droppedBefore; }, 20s))
            << "the stream stayed within the reader's share";
        std::string got;
        for (std::string more; !(more = reader.readAll(500ms)).empty();) got += more;
        const std::uint64_t dropped = endpoint.publisher.dropped() - droppedBefore;
        // Greedily, as each message is unique: every byte the reader got is a message of the
        // stream, after those before it.
        std::size_t at = 0, came = 0;
        for (const std::string& w : wires)
            if (got.compare(at, w.size(), w) == 0) {
                at += w.size();
                ++came;
            }
        EXPECT_EQ(at, got.size()) << "after " << came << " messages the reader got bytes out of order";
        EXPECT_EQ(came + dropped, std::size_t(count));
    }
}

// Small messages for a reader find room behind large ones it was given earlier. A reader
// alone has half the bound for its share, and a large message fits behind the one under way;
// once another subscriber comes its share is halved, and a small message that finds it past
// its share takes the place of the large ones waiting (the newest first, as few as make
// room), which are dropped for it instead; a large message does not. Where large bodies in
// flight take the bound (one made and not yet published, as a hub's other threads hold), a
// small message takes the quarter above it, and a large one is dropped.
TEST(PublisherPeers, SmallMessagesFindRoomBehindLargeOnesGivenEarlier) {
    const testutil::ScopedTransportLimits limits(TransportLimits::defaultMaxMessageSize, 32 * megabyte);
    constexpr std::size_t small = 16;
    struct Case {
        // Published before and after the second subscriber came, and whether each comes.
        std::vector<std::pair<std::size_t, bool>> before, after;
        std::size_t inFlight = 0;  // bytes of a body made before those after, never published
    };
    const std::vector<Case> cases{
        {{{20 * megabyte, true}, {9 * megabyte, false}}, {{small, true}}},
        {{{20 * megabyte, true}, {5 * megabyte, true}, {5 * megabyte, false}}, {{small, true}, {small, true}}},
        {{{16 * megabyte, true}, {5 * megabyte, true}, {5 * megabyte, false}, {5 * megabyte, false}}, {{small, true}}},
        {{{20 * megabyte, true}, {9 * megabyte, false}}, {{megabyte, false}, {small, true}}},
        {{{20 * megabyte, true}}, {{small, true}, {megabyte, false}, {small, true}}, 12 * megabyte},
    };
    for (const bool tcp : {true, false})
        for (std::size_t n = 0; n < cases.size(); ++n) {
            SCOPED_TRACE(std::string(tcp ? "tcp" : "ipc") + ", case " + std::to_string(n));
            const Case& c = cases[n];
            Endpoint endpoint(tcp);
            const std::string topic = messageHeader(5).to_string();
            RawPeer reader(endpoint.publisher.lastEndpoint(), 1);
            awaitSubscription(endpoint, reader, topic);
            std::string expected;
            std::uint64_t drops = 0;
            const std::uint64_t droppedBefore = endpoint.publisher.dropped();
            const auto publish = [&](const std::vector<std::pair<std::size_t, bool>>& sizes) {
                for (const auto& [size, comes] : sizes) {
                    zmq::message_t body = callBody(size);
                    if (comes) expected += wire(topic, body.to_string());
                    drops += comes ? 0 : 1;
                    endpoint.publisher.sendMultipart(messageHeader(5), std::move(body));
                }
            };
            publish(c.before);
            RawPeer other(endpoint.publisher.lastEndpoint(), 1);
            awaitSubscription(endpoint, other, messageHeader(6).to_string());
            ASSERT_EQ(endpoint.publisher.subscribers(), 2u);
            const zmq::message_t inFlight = callBody(c.inFlight);
            publish(c.after);
            EXPECT_EQ(endpoint.publisher.dropped() - droppedBefore, drops);
            const std::string got = reader.read(expected.size(), 20s) + reader.readAll(300ms);
            EXPECT_EQ(got.size(), expected.size());
            EXPECT_TRUE(got == expected) << "the reader got " << got.size() << " bytes";
            EXPECT_EQ(endpoint.publisher.subscribersCut(), 0u);
        }
}

// What no queue holds is not counted against the bound for long: a message too large for the
// bound, published while the publisher's thread writes to others, leaves room for the next
// publish. A subscriber busy with a stream of 16 KB keeps the thread writing; another is
// published, again and again, a message the bound cannot hold and then one of 512 KB, which
// fits and comes every time. (Messages of the stream may be dropped while a large body is
// made: bodies in flight count.)
TEST(PublisherPeers, WhatNoQueueHoldsLeavesRoomForTheNextPublish) {
    constexpr std::size_t bound = 4 * megabyte, follows = 512 * 1024, streamed = 16 * 1024;
    const testutil::ScopedTransportLimits limits(TransportLimits::defaultMaxMessageSize, bound);
    constexpr int rounds = 200;
    for (const bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "ipc");
        Endpoint endpoint(tcp);
        const std::string topic = messageHeader(5).to_string();
        RawPeer reader(endpoint.publisher.lastEndpoint(), 1);
        ASSERT_NO_FATAL_FAILURE(awaitSubscription(endpoint, reader, topic));
        LibzmqSubscriber busy(endpoint, messageHeader(6).to_string());
        std::atomic<bool> running{true};
        std::atomic<std::size_t> taken{0};
        std::thread taking([&] {
            while (running.load())
                if (receive(busy.socket, 10ms)) taken.fetch_add(1);
        });
        std::thread streaming([&] {
            // At most 32 messages ahead of the subscriber (a few hundred kilobytes, no share
            // passed); one dropped meanwhile holds the stream up for 5 ms at most.
            std::size_t sent = 0, lost = 0;
            const auto ahead = [&] { return sent - std::min(sent, taken.load() + lost); };
            while (running.load()) {
                endpoint.publisher.sendMultipart(messageHeader(6), callBody(streamed));
                ++sent;
                const auto until = std::chrono::steady_clock::now() + 5ms;
                while (ahead() > 32 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
                if (ahead() > 32) lost += ahead();
            }
        });
        std::size_t came = 0;
        for (int round = 0; round < rounds; ++round) {
            endpoint.publisher.sendMultipart(messageHeader(5), callBody(bound + 1));
            zmq::message_t body = callBody(follows);
            const std::string expected = wire(topic, body.to_string());
            endpoint.publisher.sendMultipart(messageHeader(5), std::move(body));
            const std::string got = reader.read(expected.size(), 20s);
            if (got != expected) break;
            ++came;
        }
        running = false;
        streaming.join();
        taking.join();
        EXPECT_EQ(came, std::size_t(rounds)) << "a message that fits was dropped after " << came << " rounds";
        EXPECT_EQ(endpoint.publisher.subscribersCut(), 0u);
    }
}

// Over tcp, a reader of ZMTP 3.0 that fell behind on small messages is sent segments of 2 KB
// at most, so that the blocks its library takes open its window; one of 3.1, whose PONGs
// show what it read, gets its stream in full writes, and so does one of large messages that
// keeps up: the system's full-size segments.
TEST(PublisherPeers, ATcpReadersSegmentsAreSmallBehindSmallMessagesAndFullSizeForLargeOnes) {
    struct Case {
        const char* name;
        std::size_t size, count;
        bool behind;  // reads nothing until all was published
        int minor;    // of its greeting
    };
    const std::string topic = "5";
    for (const Case& c : {Case{"3.0, behind on 100-byte messages", 100, 40000, true, 0},
                          Case{"3.0, behind on messages of 128 bytes whole", 123, 40000, true, 0},
                          Case{"3.1, behind on 100-byte messages", 100, 40000, true, 1},
                          Case{"keeping up with 1 MB messages", megabyte, 64, false, 1}}) {
        SCOPED_TRACE(c.name);
        Endpoint endpoint(true);
        RawPeer reader(endpoint.publisher.lastEndpoint(), c.minor);
        ASSERT_NO_FATAL_FAILURE(awaitSubscription(endpoint, reader, topic));
        const std::string body(c.size, 'x');
        const std::size_t expected = c.count * wire(topic, body).size();
        std::string got;
        std::thread publishing([&] {
            for (std::size_t i = 0; i < c.count; ++i) endpoint.publish(topic, body);
        });
        if (c.behind) {
            publishing.join();
            // Until its connection holds what it takes: the publisher's thread may still be
            // writing what the publishes handed it, in writes that its reads would let go
            // out as they come.
            std::size_t held = SIZE_MAX;
            auto since = std::chrono::steady_clock::now();
            testutil::waitUntil(
                [&] {
                    const auto now = std::chrono::steady_clock::now();
                    if (const std::size_t n = reader.unread(); n != held) {
                        held = n;
                        since = now;
                    }
                    return now - since >= 500ms;
                },
                20s);
        }
        // In blocks of 8 KB, as a subscriber's library reads.
        for (std::string block; got.size() < expected && !(block = reader.read(std::min<std::size_t>(8192, expected - got.size()), 20s)).empty();)
            got += block;
        if (!c.behind) publishing.join();
        ASSERT_EQ(got.size(), expected);
        const std::uint32_t segment = reader.segmentMeasured();
        // To a peer of 3.1, which is sent PINGs, the stream goes in writes as full as they come.
        if (c.behind && c.minor == 0)
            EXPECT_LE(segment, 2048u);
        else
            EXPECT_GE(segment, 8192u);
        // None to a peer of 3.0 nor ahead of large messages; to one that answers none, one
        // every 2 KB or a message more.
        if (c.minor == 0 || c.size >= 16384) {
            EXPECT_EQ(reader.pings(), 0u);
        } else {
            EXPECT_LE(reader.pings(), expected / 2000 + 1);
            EXPECT_GE(reader.pings(), expected / 4096);
        }
    }
}

// Over tcp, a reader of 3.1 that takes a kilobyte of small messages every half second,
// too little for its system to show its reads for many seconds, is seen to take them by its
// PONGs and keeps its connection, while beside it a subscriber that never reads but sends
// PONGs all along, of contexts counted up and made up, is cut as one that takes nothing.
TEST(PublisherPeers, PongsShowAReaderOnlyForPingsItReadAndAnswered) {
    const testutil::ScopedTransportLimits limits(TransportLimits::defaultMaxMessageSize, 8 * megabyte);
    Endpoint endpoint(true);
    RawPeer reader(endpoint.publisher.lastEndpoint(), 1);
    reader.answers = true;
    ASSERT_NO_FATAL_FAILURE(awaitSubscription(endpoint, reader, "5"));
    RawPeer blind(endpoint.publisher.lastEndpoint(), 1);
    ASSERT_NO_FATAL_FAILURE(awaitSubscription(endpoint, blind, "5"));
    std::atomic<bool> stop{false};
    std::size_t read = 0;
    std::thread reading([&] {
        while (!stop.load() && !reader.ended()) {
            read += reader.read(1024, 50ms).size();
            std::this_thread::sleep_for(500ms);
        }
    });
    std::thread ponging([&] {
        std::minstd_rand random(7);
        // Until it is cut.
        for (std::uint32_t context = 1; !stop.load(); ++context) {
            for (const std::uint32_t each : {context, std::uint32_t(random())}) {
                std::string pong = "\x04PONG";
                for (int shift = 24; shift >= 0; shift -= 8) pong += char((each >> shift) & 0xFF);
                if (!blind.tryWrite(RawPeer::frame(pong, true))) return;
            }
            std::this_thread::sleep_for(50ms);
        }
    });
    std::thread publishing([&] {
        const std::string body(100, 'x');
        while (!stop.load()) {
            for (int i = 0; i < 100; ++i) endpoint.publish("5", body);
            std::this_thread::sleep_for(10ms);
        }
    });
    const bool cut = testutil::waitUntil([&] { return endpoint.publisher.subscribersCut() > 0; }, 60s);
    // The reader's pace goes on a while after.
    std::this_thread::sleep_for(8s);
    stop = true;
    publishing.join();
    ponging.join();
    reading.join();
    EXPECT_TRUE(cut) << "the blind one was never cut";
    EXPECT_EQ(endpoint.publisher.subscribersCut(), 1u);
    EXPECT_FALSE(reader.ended()) << "the reader was cut";
    EXPECT_EQ(endpoint.publisher.subscribers(), 1u);
    EXPECT_GT(reader.pings(), 0u);
    EXPECT_GT(read, 0u);
}

// A libzmq subscriber, greeting with 3.1 or 3.0, that takes nothing while far more than the
// byte bound is published to it is cut, and once it reads again, connected anew by its
// library, gets what comes.
TEST(PublisherPeers, ASilentLibzmqSubscriberIsCutAndComesBack) {
    const testutil::ScopedTransportLimits limits(TransportLimits::defaultMaxMessageSize, 8 * megabyte);
    for (const bool tcp : {true, false})
        for (const int minor : greetings) {
            SCOPED_TRACE(transportAndGreeting(tcp, minor));
            Endpoint endpoint(tcp, minor);
            LibzmqSubscriber subscriber(endpoint, "5", 1, 4096);
            zmq::socket_t& socket = subscriber.socket;
            ASSERT_TRUE(testutil::waitUntil([&] {
                messages::Call call;
                call.payload = Buffer(megabyte, 1);
                endpoint.publisher.sendMultipart(messageHeader(5), messageBody(std::move(call)));
                std::this_thread::sleep_for(10ms);
                return endpoint.publisher.subscribersCut() == 1;
            }, 30s)) << endpoint.publisher.dropped() << " dropped";
            EXPECT_LT(queuedCost(), 8 * megabyte);
            // What reached it before the cut, then what comes once it is back.
            ASSERT_TRUE(testutil::waitUntil([&] {
                endpoint.publish("5", "back");
                for (std::optional<std::vector<std::string>> got; (got = receive(socket, 10ms));)
                    if ((*got)[1] == "back") return true;
                return false;
            }, 20s)) << "it never came back";
            EXPECT_EQ(endpoint.publisher.subscribers(), 1u);
            endpoint.expectThreeZeroSubscriptions(false);
        }
}

// A forked child that lets go of the publisher it inherited leaves its parent's connections
// to the parent, which goes on reading their subscriptions, writing what their queues hold
// and seeing them end.
TEST(PublisherPeers, AForkedChildThatLetsGoOfThePublisherLeavesItsParentsConnectionsAsTheyWere) {
    for (const bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "ipc");
        Endpoint endpoint(tcp);
        auto subscriber = std::make_unique<LibzmqSubscriber>(endpoint, "5");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // As a child's own node replacing the one it inherited would; the child ends
            // at once, and nothing destroys it again.
            endpoint.publisher.~Publisher();
            ::_exit(0);
        }
        int status = 1;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        zmq::socket_t& socket = subscriber->socket;
        socket.set(zmq::sockopt::subscribe, "z");
        ASSERT_NO_FATAL_FAILURE(awaitSubscription(endpoint, socket, "z"));
        // Large enough that the publisher's thread writes it.
        ASSERT_NO_FATAL_FAILURE(expectLargeMessageWhole(endpoint, socket, 8 * megabyte));
        subscriber.reset();
        EXPECT_TRUE(testutil::waitUntil([&] { return endpoint.publisher.subscribers() == 0; }, 20s))
            << endpoint.publisher.subscribers() << " subscribers";
    }
}

// Peers greet while another thread publishes as fast as its reader takes, below half the
// bound: the publisher's thread writes their handshakes without the lock the publishes take,
// and once the reader took every message, what the process holds is what it held before.
TEST(PublisherPeers, PeersGreetingWhilePublishesGoOnLeaveWhatIsHeldAsItWas) {
    for (const bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "ipc");
        const std::size_t before = queuedCost();
        Endpoint endpoint(tcp);
        LibzmqSubscriber reader(endpoint, "5", 0);
        std::atomic<std::uint64_t> published{0}, received{0};
        std::atomic<bool> stop{false}, done{false};
        std::thread reading([&] {
            while (!done.load())
                if (receive(reader.socket, 100ms)) ++received;
        });
        std::thread publishing([&] {
            const std::string body(100, 'x');
            while (!stop.load()) {
                if (published.load() - received.load() >= 10000) {
                    std::this_thread::yield();
                    continue;
                }
                endpoint.publish("5", body);
                ++published;
            }
        });
        for (int i = 0; i < 200; ++i) {
            RawPeer peer(endpoint.publisher.lastEndpoint(), 1);
            peer.handshake();
            EXPECT_EQ(peer.theirs.size(), 64u + 27u) << "peer " << i << " got no handshake";
        }
        stop = true;
        publishing.join();
        const bool all = testutil::waitUntil([&] { return received.load() >= published.load(); }, 30s);
        done = true;
        reading.join();
        EXPECT_TRUE(all) << received.load() << " of " << published.load() << " came";
        EXPECT_EQ(endpoint.publisher.dropped(), 0u);
        EXPECT_TRUE(testutil::waitUntil([&] { return queuedCost() == before; }, 20s))
            << queuedCost() << " held, " << before << " before";
    }
}

// Twenty subscribers to everything that never read cost the publisher what one does: each
// message is held once, whatever the queues that hold it, so that what the process holds
// grows by what one subscriber is sent, and never past the bound. Once room is needed they
// are cut together, in one step (a message held by all of them is given back only with the
// last), and all they held is let go.
TEST(PublisherPeers, TwentySilentSubscribersCostWhatOneDoesAndAreCutTogether) {
    constexpr std::size_t bound = 32 * megabyte, size = megabyte / 2;
    const testutil::ScopedTransportLimits limits(TransportLimits::defaultMaxMessageSize, bound);
    const auto publishOne = [](Endpoint& endpoint) {
        messages::Call call;
        call.payload = Buffer(size, 1);
        endpoint.publisher.sendMultipart(messageHeader(5), messageBody(std::move(call)));
    };
    for (const bool tcp : {true, false}) {
        // What the process held more a little below half the bound published, and at its peak.
        std::map<std::size_t, std::pair<std::size_t, std::size_t>> grown;
        for (const std::size_t count : {1, 20}) {
            const std::string name = std::string(tcp ? "tcp" : "ipc") + ", " + std::to_string(count) + " silent";
            SCOPED_TRACE(name);
            Endpoint endpoint(tcp);
            std::vector<std::unique_ptr<RawPeer>> silent;
            for (std::size_t i = 0; i < count; ++i) {
                silent.push_back(std::make_unique<RawPeer>(endpoint.publisher.lastEndpoint(), 1, 4096));
                ASSERT_NO_FATAL_FAILURE(awaitSubscription(endpoint, *silent.back(), ""));
            }
            const std::size_t before = allocatedBytes();
            std::size_t peak = 0;
            const auto look = [&] {
                const std::size_t now = allocatedBytes();
                peak = std::max(peak, now - std::min(before, now));
                return now - std::min(before, now);
            };
            for (std::size_t i = 0; i < (bound / 2 - 2 * megabyte) / size; ++i) publishOne(endpoint);
            EXPECT_EQ(endpoint.publisher.dropped(), 0u);
            // The publisher's thread writes what their connections take: what is held once it
            // has written all it can stays the same.
            std::size_t last = look();
            testutil::waitUntil([&] {
                std::this_thread::sleep_for(50ms);
                const std::size_t held = look();
                return std::exchange(last, held) == held;
            }, 10s);
            grown[count].first = look();
            // Published on until they are cut: those quiet for their time go at once, when
            // their leaving gives the others' shares room if not before, and the rest within
            // the look that finds them quiet too.
            std::uint64_t cut = 0;
            testutil::waitUntil([&] {
                publishOne(endpoint);
                look();
                std::this_thread::sleep_for(5ms);
                return (cut = endpoint.publisher.subscribersCut()) > 0;
            }, 60s);
            const auto firstCut = std::chrono::steady_clock::now();
            testutil::waitUntil([&] {
                publishOne(endpoint);
                look();
                std::this_thread::sleep_for(5ms);
                return (cut = endpoint.publisher.subscribersCut()) >= count;
            }, 60s);
            EXPECT_EQ(cut, count) << "they were not all cut";
            EXPECT_LT(std::chrono::steady_clock::now() - firstCut, 10s) << "they were not cut within a quiet time";
            grown[count].second = peak;
            EXPECT_LE(peak, bound + bound / 8) << "the process held more than the bound";
            for (auto& peer : silent) EXPECT_TRUE(peer->closed());
            EXPECT_EQ(endpoint.publisher.subscribers(), 0u);
            EXPECT_TRUE(testutil::waitUntil([] { return queuedCost() < 2 * size; }, 20s)) << queuedCost() << " still held";
            std::printf("%s: %.1f MB held more a little below half the bound published, %.1f MB at most; %llu dropped\n",
                        name.c_str(), double(grown[count].first) / 1e6, double(peak) / 1e6,
                        static_cast<unsigned long long>(endpoint.publisher.dropped()));
        }
        SCOPED_TRACE(tcp ? "tcp" : "ipc");
        EXPECT_GE(grown[1].first, bound / 4) << "what one silent subscriber holds is not seen";
        // How many of the messages the connections' systems took differs by up to three from
        // one run to the next (11.2 to 12.8 MB held over tcp, with one silent or twenty):
        // twenty may hold three more than one, and little besides. Twenty copies would be
        // ten times as much.
        const std::size_t spread = 3 * size + megabyte / 2;
        EXPECT_LE(grown[20].first, grown[1].first + spread) << "twenty held more than one";
        EXPECT_LE(grown[20].second, grown[1].second + spread) << "twenty held more than one at their peak";
    }
}

// pyzmq's subscriber, in a process of its own, greeting with 3.1 or 3.0: it takes a
// multi-part message of 64 MB, unsubscribes, stops reading until it is cut, and comes back.
TEST(PublisherPeers, APyzmqSubscriberTakesLargeMessagesUnsubscribesIsCutAndComesBack) {
    if (std::system("/usr/bin/python3 -c 'import zmq' 2>/dev/null") != 0)
        GTEST_SKIP() << "pyzmq is not installed (scripts/install-deps installs it)";
    const testutil::ScopedTransportLimits limits(TransportLimits::defaultMaxMessageSize, 96 * megabyte);
    // It tells each step on a line; "cut" is told once it held still for 8 s.
    const char* script = R"(
import sys, time, zmq
socket = zmq.Context().socket(zmq.SUB)
socket.setsockopt(zmq.RCVHWM, 1)
socket.setsockopt(zmq.RCVBUF, 4096)
socket.setsockopt(zmq.RCVTIMEO, 30000)
socket.connect(sys.argv[1])
socket.setsockopt(zmq.SUBSCRIBE, b"5")
def until(topic, body):
    while True:
        frames = socket.recv_multipart()
        if frames[0] == topic and (frames[-1] == body or (body is None and len(frames[-1]) > 1000)):
            return frames
def tell(*words):
    print(*words, flush=True)
until(b"5", b"probe")
tell("subscribed")
frames = until(b"5", None)
tell("large", len(frames), frames[0].decode(), len(frames[1]), frames[1].count(b"y"))
socket.setsockopt(zmq.UNSUBSCRIBE, b"5")
socket.setsockopt(zmq.SUBSCRIBE, b"z")
until(b"z", b"probe")
tell("switched")
topics = set()
while True:
    frames = socket.recv_multipart()
    topics.add(frames[0].decode())
    if frames[-1] == b"after":
        break
tell("topics", *sorted(topics))
time.sleep(8)
tell("cut")
until(b"z", b"back")
tell("back")
)";
    for (const bool tcp : {true, false})
        for (const int minor : greetings) {
            SCOPED_TRACE(transportAndGreeting(tcp, minor));
            Endpoint endpoint(tcp, minor);
            const std::string command = "/usr/bin/python3 -c '" + std::string(script) + "' " + endpoint.forSubscribers();
            FILE* peer = ::popen(command.c_str(), "r");
            ASSERT_NE(peer, nullptr);
            std::atomic<int> step{0};
            std::vector<std::string> lines;
            std::thread reading([&] {
                char line[256];
                while (std::fgets(line, sizeof line, peer) != nullptr) {
                    lines.push_back(line);
                    ++step;
                }
                step = 100;
            });
            const auto publishUntil = [&](const char* topic, const std::string& body, int reached) {
                return testutil::waitUntil([&] {
                    endpoint.publish(topic, body);
                    std::this_thread::sleep_for(10ms);
                    return step.load() >= reached;
                }, 30s);
            };
            ASSERT_TRUE(publishUntil("5", "probe", 1));
            std::string large(64 * megabyte, 'x');
            large[777] = 'y';
            endpoint.publish("5", large);
            if (publishUntil("z", "probe", 3)) {
                endpoint.publish("5", "not subscribed");
                endpoint.publish("z", "after");
                // Held still, it is sent far more than the bound and cut.
                testutil::waitUntil([&] {
                    messages::Call call;
                    call.payload = Buffer(megabyte, 1);
                    endpoint.publisher.sendMultipart(zmq::message_t("z", 1), messageBody(std::move(call)));
                    std::this_thread::sleep_for(5ms);
                    return endpoint.publisher.subscribersCut() == 1 || step.load() >= 5;
                }, 30s);
                publishUntil("z", "back", 6);
            }
            reading.join();
            ::pclose(peer);
            EXPECT_EQ(endpoint.publisher.subscribersCut(), 1u);
            EXPECT_EQ(lines, (std::vector<std::string>{"subscribed\n", "large 2 5 67108864 1\n", "switched\n", "topics z\n",
                                                       "cut\n", "back\n"}));
            endpoint.expectThreeZeroSubscriptions(true);
        }
}
