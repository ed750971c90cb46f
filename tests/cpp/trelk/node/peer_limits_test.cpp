// No peer can stall or bloat a node: a subscriber that never reads loses only its own
// messages, queued bytes stay bounded, oversized messages are refused, bad ports too.
#include "node_support.hpp"
#include "support/bytes.hpp"
#include "support/wait.hpp"
#include "trelk/node/node.hpp"
#include "trelk/node/sanitizers.hpp"
#include "trelk/node/zmq/subscriber_watch.hpp"
#include "trelk/node/zmq/transport.hpp"

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

using namespace trelk;
using namespace nodetest;
using namespace std::chrono_literals;

namespace {

// AddressSanitizer keeps freed blocks resident in its quarantine (256 MB by default).
#if defined(VELTO_ASAN)
constexpr std::size_t quarantineBytes = std::size_t(256) << 20;
#else
constexpr std::size_t quarantineBytes = 0;
#endif

// Resident memory of this process in bytes.
std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

struct Limits {
    Limits(std::size_t maxMessage, std::size_t maxQueued) { TransportLimits::set(maxMessage, maxQueued); }
    ~Limits() { TransportLimits::reset(); }
};

// A raw peer: a subscriber to everything that never reads, and a pusher of calls for a
// node that does not exist, which the hub relays to every subscriber of their topic. Its
// subscriber connects again after a cut, as ZeroMQ's do, unless told not to.
struct HostilePeer {
    explicit HostilePeer(const ServerNode& hub, bool reconnects = true) {
        if (!reconnects) silent.set(zmq::sockopt::reconnect_ivl, -1);
        silent.set(zmq::sockopt::rcvhwm, 1);
        silent.set(zmq::sockopt::rcvbuf, 4096);
        silent.connect(publishEndpoint(hub));
        silent.set(zmq::sockopt::subscribe, "");
        pusher.set(zmq::sockopt::sndhwm, 16);
        pusher.set(zmq::sockopt::linger, 0);
        pusher.connect(pullEndpoint(hub));
    }
    void relay(std::size_t count, std::size_t payloadSize) {
        messages::Call call;
        call.header = {0, 999, 0, StoreCommand::call, 0};
        call.payload = Buffer(payloadSize, 0x5A);
        for (std::size_t i = 0; i < count; ++i) {
            pusher.send(messageHeader(999), zmq::send_flags::sndmore);
            pusher.send(messageBody(call), zmq::send_flags::none);
        }
    }
    zmq::context_t context;
    zmq::socket_t silent{context, zmq::socket_type::sub};
    zmq::socket_t pusher{context, zmq::socket_type::push};
};

// What waits for a silent subscriber is held, within the byte bound, not dropped.
TEST(PeerLimits, SilentSubscriberHoldsBackNoOtherOne) {
    auto hub = makeHub(0);
    hub->store.insert("controller", std::make_unique<fixture::Controller>(hub->store));
    auto client = makeClient(*hub, 5);
    HostilePeer peer(*hub);
    // Far more than ZeroMQ's own queue of a subscriber holds by default.
    constexpr std::size_t relayed = TransportLimits::highWaterMark + 50000;
    peer.relay(relayed, 16);
    ASSERT_TRUE(testutil::waitUntil([&] { return queuedBodyBytes() > relayed * 16; }));
    EXPECT_EQ(hub->forwarder.sender().fullQueues(), 0u);
    EXPECT_EQ(hub->forwarder.sender().dropped(), 0u);
    // The client's answers go out at once although the silent peer matches them too.
    for (int i = 0; i < 20; ++i) {
        auto answer = call<std::uint64_t>(*client, 0, 0, 2, serializeToBuffer(std::uint64_t(i)));
        ASSERT_EQ(answer.wait_for(1s), std::future_status::ready) << "call " << i;
        EXPECT_EQ(answer.get(), std::uint64_t(i) * 3 + 1);
    }
}

TEST(PeerLimits, RelayedBytesStayBounded) {
    constexpr std::size_t megabyte = 1 << 20;
    Limits limits(4 * megabyte, 64 * megabyte);
    auto hub = makeHub(0);
    hub->store.insert("controller", std::make_unique<fixture::Controller>(hub->store));
    auto client = makeClient(*hub, 5);
    HostilePeer peer(*hub);
    const std::size_t before = residentBytes();
    peer.relay(1500, megabyte);
    // Beyond the bound, messages are dropped until the silent peer has been quiet long
    // enough to be cut.
    const auto& sender = hub->forwarder.sender();
    ASSERT_TRUE(testutil::waitUntil(
        [&] { return sender.dropped() > 0 || sender.fullQueues() > 0 || sender.subscribersCut() > 0; }));
    auto answer = call<std::uint64_t>(*client, 0, 0, 2, serializeToBuffer(std::uint64_t(1)));
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 4u);
    // The bound is checked before each send, so it is exceeded by at most the messages
    // that sending threads and ZeroMQ's writer have in hand.
    EXPECT_LE(queuedBodyBytes(), 64 * megabyte + 16 * megabyte);
    // 1.5 GB went through; the node kept no more than its bound and some slack.
    EXPECT_LT(residentBytes(), before + 400 * megabyte + quarantineBytes);
}

// Each tiny message costs more than its body in ZeroMQ's queues: counted so, a silent
// subscriber's queue of them meets the bound too, and is cut.
TEST(PeerLimits, TinyMessagesMeetTheBound) {
    constexpr std::size_t megabyte = 1 << 20;
    Limits limits(megabyte, 8 * megabyte);
    auto hub = makeHub(0);
    hub->store.insert("controller", std::make_unique<fixture::Controller>(hub->store));
    auto client = makeClient(*hub, 5);
    HostilePeer peer(*hub, false);
    // Their bodies alone hold less than the bound, with what each costs beside it more.
    peer.relay(200000, 16);
    const auto& sender = hub->forwarder.sender();
    ASSERT_TRUE(testutil::waitUntil([&] { return sender.subscribersCut() > 0; }, 20s));
    EXPECT_LT(queuedBodyBytes(), 8 * megabyte);
    EXPECT_LE(queuedCost(), 10 * megabyte + 16 * megabyte);
    auto answer = call<std::uint64_t>(*client, 0, 0, 2, serializeToBuffer(std::uint64_t(1)));
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 4u);
}

// A subscriber to `topic` (everything by default) that reads all it gets on a thread of
// its own, and counts its messages (those of at least a kilobyte apart) and the ends of
// its connection.
struct ReadingSubscriber {
    explicit ReadingSubscriber(const std::string& endpoint, const std::string& topic = "") {
        const std::string address = "inproc://reading-subscriber-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
        if (zmq_socket_monitor(socket.handle(), address.c_str(), ZMQ_EVENT_DISCONNECTED) != 0) throw zmq::error_t();
        monitor.connect(address);
        socket.set(zmq::sockopt::linger, 0);
        socket.connect(endpoint);
        socket.set(zmq::sockopt::subscribe, topic);
        thread = std::thread([this] {
            while (running.load()) {
                zmq::pollitem_t items[] = {{static_cast<void*>(socket), 0, ZMQ_POLLIN, 0},
                                           {static_cast<void*>(monitor), 0, ZMQ_POLLIN, 0}};
                zmq::poll(items, 2, std::chrono::milliseconds(20));
                for (zmq::message_t part; socket.recv(part, zmq::recv_flags::dontwait);) {
                    if (part.more()) continue;
                    ++messages;
                    if (part.size() >= 1024) ++large;
                }
                for (zmq::message_t event; monitor.recv(event, zmq::recv_flags::dontwait);)
                    if (!event.more()) ++disconnects;
            }
        });
    }
    ~ReadingSubscriber() {
        running = false;
        thread.join();
        zmq_socket_monitor(socket.handle(), nullptr, 0);
    }
    zmq::context_t context;
    zmq::socket_t socket{context, zmq::socket_type::sub};
    zmq::socket_t monitor{context, zmq::socket_type::pair};
    std::atomic<bool> running{true};
    std::atomic<std::uint64_t> messages{0};
    std::atomic<std::uint64_t> large{0};
    std::atomic<std::uint64_t> disconnects{0};
    std::thread thread;
};

// Messages too large for the silent subscriber's queue to reach its count before the
// byte bound: it is cut once quiet for long enough; the reading one keeps its connection
// and then gets every message, and so does one that has had nothing to read for longer.
// The cut one stays away (a ZeroMQ subscriber would be back within a tenth of a second
// and fill up again while the messages after the cut take their time on a loaded machine).
void quietSubscriberIsCut(const ServerNode& hub) {
    constexpr std::size_t megabyte = 1 << 20;
    ReadingSubscriber idle(publishEndpoint(hub), "no such topic");
    HostilePeer peer(hub, false);
    ReadingSubscriber reader(publishEndpoint(hub));
    ASSERT_TRUE(testutil::waitUntil([&] {
        peer.relay(1, 16);
        return reader.messages.load() > 0;
    }));
    const auto& sender = hub.forwarder.sender();
    // Each message waits for the reader, so that only the silent subscriber holds any.
    const auto relayRead = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const auto read = reader.large.load();
            const auto dropped = sender.dropped();
            peer.relay(1, megabyte);
            if (!testutil::waitUntil([&] { return reader.large.load() > read || sender.dropped() > dropped; }, 20s))
                return false;
        }
        return true;
    };
    const auto start = std::chrono::steady_clock::now();
    while (sender.subscribersCut() == 0 && std::chrono::steady_clock::now() - start < 60s) ASSERT_TRUE(relayRead(1));
    ASSERT_EQ(sender.subscribersCut(), 1u);
    const auto dropped = sender.dropped();
    const auto read = reader.large.load();
    ASSERT_TRUE(relayRead(200));
    EXPECT_EQ(reader.large.load(), read + 200);
    EXPECT_EQ(sender.dropped(), dropped);
    EXPECT_EQ(sender.subscribersCut(), 1u);
    EXPECT_EQ(reader.disconnects.load(), 0u);
    EXPECT_EQ(idle.disconnects.load(), 0u);
    // What the silent subscriber held was given back.
    EXPECT_TRUE(testutil::waitUntil([&] { return queuedBodyBytes() < 4 * megabyte; }));
}

TEST(PeerLimits, TheQuietSubscriberIsCutAndReadingOnesKeepTheirConnection) {
    constexpr std::size_t megabyte = 1 << 20;
    Limits limits(4 * megabyte, 32 * megabyte);
    TempDir dir;
    for (const std::string transport : {"tcp", "ipc"}) {
        SCOPED_TRACE(transport);
        const std::string publish = "ipc://" + dir.path + "/publish", pull = "ipc://" + dir.path + "/pull";
        quietSubscriberIsCut(*(transport == "tcp" ? makeHub(0) : std::make_unique<ServerNode>(publish, pull, 0, 100)));
    }
}

TEST(PeerLimits, OversizedRequestsAreRefusedAndOthersCarryOn) {
    Limits limits(1 << 20, TransportLimits::defaultMaxQueuedBytes);
    auto hub = makeHub(0);
    hub->store.insert("controller", std::make_unique<fixture::Controller>(hub->store));
    auto client = makeClient(*hub, 5);
    auto other = makeClient(*hub, 6);

    const auto start = std::chrono::steady_clock::now();
    auto big = call<std::uint64_t>(*client, 0, 0, 2, Buffer(2 << 20, 1));
    ASSERT_EQ(big.wait_for(5s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // The body: header and payload length (48 bytes), arguments, reply address (52 bytes).
    EXPECT_THROW_TEXT(big.get(), std::runtime_error,
                      "Sending to node 0 failed: A message of " + std::to_string(48 + (2 << 20) + 52) +
                          " bytes exceeds the limit of 1048576 bytes");
    // A message nobody waits for is refused before it is queued, as its forwarder sees it.
    messages::Set set{{0, 0, 0, StoreCommand::set, 1}, Buffer(2 << 20, 1)};
    EXPECT_THROW_TEXT(client->channel.checkSendable(set), std::runtime_error,
                      "Sending to node 0 failed: A message of " + std::to_string(48 + (2 << 20)) +
                          " bytes exceeds the limit of 1048576 bytes");
    EXPECT_THROW(client->forwarder.checkSize(set), std::length_error);
    set.payload = Buffer(1000, 1);
    EXPECT_NO_THROW(client->channel.checkSendable(set));

    // A peer that sends one anyway is cut off by the hub, which goes on serving.
    zmq::context_t context;
    zmq::socket_t raw(context, zmq::socket_type::push);
    raw.set(zmq::sockopt::linger, 0);
    raw.connect(pullEndpoint(*hub));
    messages::Call call;
    call.header = {0, 0, 0, StoreCommand::call, 2};
    call.payload = Buffer(3 << 20, 1);
    raw.send(messageHeader(0), zmq::send_flags::sndmore);
    raw.send(messageBody(call), zmq::send_flags::none);
    for (auto* node : {client.get(), other.get()}) {
        auto answer = nodetest::call<std::uint64_t>(*node, 0, 0, 2, serializeToBuffer(std::uint64_t(2)));
        ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(answer.get(), 7u);
    }
}

TEST(PeerLimits, PortsOutsideTheirRangeAreRefused) {
    for (const char* endpoint : {"tcp://127.0.0.1:99999", "tcp://127.0.0.1:-5", "tcp://127.0.0.1:0",
                                 "tcp://127.0.0.1:65536", "tcp://127.0.0.1:", "tcp://127.0.0.1:8o", "tcp://localhost"}) {
        SCOPED_TRACE(endpoint);
        try {
            ServerNode node("tcp://127.0.0.1:*", endpoint, 1, 100);
            ADD_FAILURE() << "bound";
        } catch (const zmq::error_t& error) {
            EXPECT_EQ(error.num(), EINVAL);
            EXPECT_EQ(std::string(error.what()), "Port not in 1 to 65535 (" + std::string(endpoint) + ")");
        }
        EXPECT_THROW(ClientNode(endpoint, "tcp://127.0.0.1:5", 1, 100), zmq::error_t);
    }
    EXPECT_NO_THROW(checkEndpoint("tcp://127.0.0.1:65535"));
    EXPECT_NO_THROW(checkEndpoint("tcp://[::1]:1"));
    EXPECT_NO_THROW(checkEndpoint("ipc:///tmp/x:99999"));
}

std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
}

// The socket file a process leaves behind when it ends without unlinking it.
void leaveStaleSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    ::close(fd);
}

void expectRefused(const std::string& publish, const std::string& pull, int number, const std::string& text) {
    try {
        ServerNode node(publish, pull, 7, 100);
        ADD_FAILURE() << "bound " << publish << " and " << pull;
    } catch (const zmq::error_t& error) {
        EXPECT_EQ(error.num(), number);
        EXPECT_EQ(std::string(error.what()), text);
    }
}

// Binding ipc takes the path over (ZeroMQ unlinks it first): a node binds only where
// nothing is in use.
TEST(PeerLimits, IpcEndpointsTakeNothingInUse) {
    TempDir dir;
    const std::string victim = dir.path + "/victim.txt";
    std::ofstream(victim) << "keep me";
    const std::string publish = "ipc://" + dir.path + "/publish", pull = "ipc://" + dir.path + "/pull";
    expectRefused("ipc://" + victim, pull, EEXIST,
                  "Refusing to bind: the path exists and is not a socket (ipc://" + victim + ")");
    expectRefused(publish, "ipc://" + victim, EEXIST,
                  "Refusing to bind: the path exists and is not a socket (ipc://" + victim + ")");
    EXPECT_EQ(readText(victim), "keep me");

    // A second node on a live node's endpoints leaves them to it.
    auto hub = std::make_unique<ServerNode>(publish, pull, 0, 100);
    hub->store.insert("controller", std::make_unique<fixture::Controller>(hub->store));
    auto client = makeClient(*hub, 5);
    for (const auto& [first, second, taken] : {std::make_tuple(publish, "ipc://" + dir.path + "/other", publish),
                                               std::make_tuple("ipc://" + dir.path + "/other", pull, pull)}) {
        expectRefused(first, second, EADDRINUSE,
                      "Address already in use (" + taken + ")");
        auto answer = call<std::uint64_t>(*client, 0, 0, 2, serializeToBuffer(std::uint64_t(2)));
        ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(answer.get(), 7u);
    }

    // Sockets nobody listens on any more are replaced: those of the node that ended, the
    // one the refused node bound before it gave up, and one a process left behind.
    client.reset();
    hub.reset();
    leaveStaleSocket(dir.path + "/left");
    hub = std::make_unique<ServerNode>(publish, pull, 0, 100);
    hub->store.insert("controller", std::make_unique<fixture::Controller>(hub->store));
    client = makeClient(*hub, 5);
    auto answer = call<std::uint64_t>(*client, 0, 0, 2, serializeToBuffer(std::uint64_t(1)));
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 4u);
    ServerNode other("ipc://" + dir.path + "/other", "ipc://" + dir.path + "/left", 8, 100);
    EXPECT_EQ(other.receiver.lastEndpoint(), "ipc://" + dir.path + "/left");
}

bool fileExists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// A node that ends removes the socket files it bound, and never a file that took the
// place of one.
TEST(PeerLimits, AnEndingNodeRemovesItsSocketFilesOnly) {
    TempDir dir;
    const std::string publish = dir.path + "/publish", pull = dir.path + "/pull";
    {
        ServerNode hub("ipc://" + publish, "ipc://" + pull, 0, 100);
        ClientNode client("ipc://" + pull, "ipc://" + publish, 5, 100);
        ASSERT_TRUE(awaitHub(client, 0));
        EXPECT_TRUE(fileExists(publish) && fileExists(pull));
    }
    EXPECT_FALSE(fileExists(publish));
    EXPECT_FALSE(fileExists(pull));
    {
        ServerNode hub("ipc://" + publish, "ipc://" + pull, 0, 100);
        ASSERT_EQ(::unlink(pull.c_str()), 0);
        leaveStaleSocket(pull);
    }
    EXPECT_FALSE(fileExists(publish));
    EXPECT_TRUE(fileExists(pull));
}

// A publisher with a byte bound of 8 MB, a subscriber of node 5's messages that reads them
// (`reader`), and a silent one that was just cut: what is queued beside what the publisher
// held for it keeps the bound reached for larger messages once that is given back, while
// `held` lives. Prepared, a message of 1.5 MB for node 5 waits for room.
struct BoundReached {
    static constexpr std::size_t megabyte = 1 << 20;
    BoundReached() { publisher.setDropNotice(closingNoticeFor); }
    void publish(std::uint64_t node, std::size_t size, std::uint8_t tag) {
        messages::Call call;
        call.header = {0, node, 0, StoreCommand::call, 0};
        call.payload = Buffer(size, tag);
        publisher.sendMultipart(messageHeader(node), messageBody(std::move(call)));
    }
    void prepare() {
        silent.set(zmq::sockopt::rcvhwm, 1);
        silent.set(zmq::sockopt::rcvbuf, 4096);
        silent.set(zmq::sockopt::reconnect_ivl, -1);
        for (zmq::socket_t* socket : {&silent, &reader}) {
            socket->set(zmq::sockopt::linger, 0);
            socket->connect(publisher.lastEndpoint());
        }
        silent.set(zmq::sockopt::subscribe, "999");
        reader.set(zmq::sockopt::subscribe, "5");
        // Both connected: the silent one takes its first message, and then nothing.
        bool silentGot = false, readerGot = false;
        ASSERT_TRUE(testutil::waitUntil([&] {
            publish(5, 16, 0);
            publish(999, 16, 0);
            zmq::message_t part;
            while (!silentGot && silent.recv(part, zmq::recv_flags::dontwait)) silentGot = !part.more();
            while (reader.recv(part, zmq::recv_flags::dontwait)) readerGot = readerGot || !part.more();
            std::this_thread::sleep_for(10ms);
            return silentGot && readerGot;
        }, 20s));
        // Small messages for a node nobody follows fit beside them, and let the publisher
        // watch it fall quiet (for 2 s, or 3 s once seen to read).
        for (int i = 0; i < 3; ++i) publish(999, megabyte / 2, 1);
        messages::Call filler;
        filler.payload = Buffer(8 * megabyte + megabyte / 8, 1);
        held = messageBody(std::move(filler));
        for (const auto quiet = std::chrono::steady_clock::now() + 4500ms; std::chrono::steady_clock::now() < quiet;) {
            publish(998, 16, 1);
            for (zmq::message_t part; reader.recv(part, zmq::recv_flags::dontwait);) {
            }
            std::this_thread::sleep_for(10ms);
        }
        // The first message for node 5 that waits for room.
        droppedBefore = publisher.dropped();
        publish(5, 3 * megabyte / 2, 100);
        ASSERT_EQ(publisher.subscribersCut(), 1u);
    }
    // Once `held` is let go: the messages the reader gets until `done` says they are
    // enough (or 20 s passed), but the probes.
    std::vector<Message> readUntil(const std::function<bool(const std::vector<Message>&)>& done) {
        held.reset();
        std::vector<Message> got;
        testutil::waitUntil([&] {
            publisher.takeCommands();
            for (zmq::message_t part; reader.recv(part, zmq::recv_flags::dontwait);)
                if (!part.more()) {
                    Message message = deserializeZMQMessage(std::move(part));
                    const auto* call = std::get_if<messages::Call>(&message);
                    if (call == nullptr || (call->payload.size() > 0 && *call->payload.begin() != 0))
                        got.push_back(std::move(message));
                }
            return done(got);
        }, 20s);
        return got;
    }

    Limits limits{TransportLimits::defaultMaxMessageSize, 8 * megabyte};
    TempDir dir;
    zmq::context_t context;
    Publisher publisher{context, "ipc://" + dir.path + "/publish"};
    zmq::socket_t silent{context, zmq::socket_type::sub};
    zmq::socket_t reader{context, zmq::socket_type::sub};
    std::optional<zmq::message_t> held;
    std::uint64_t droppedBefore = 0;
};

// A message that waits for room (a silent subscriber was just cut, and the bound is still
// reached meanwhile) holds the later ones for its node behind it: those of up to a
// sixteenth of the byte bound behind a first of 1.5 MB wait with it, and go out in their
// order once there is room. None is dropped.
TEST(PeerLimits, MessagesBehindOneThatWaitsForRoomWaitWithIt) {
    constexpr std::size_t megabyte = BoundReached::megabyte;
    BoundReached bound;
    ASSERT_NO_FATAL_FAILURE(bound.prepare());
    auto& publisher = bound.publisher;
    const auto dropped = bound.droppedBefore;
    for (std::uint8_t i = 1; i <= 20; ++i) bound.publish(5, 16, i);
    EXPECT_EQ(publisher.dropped(), dropped);
    std::vector<std::pair<std::size_t, std::uint8_t>> got;  // size and tag of each
    for (const Message& message : bound.readUntil([](const std::vector<Message>& got) { return got.size() >= 21; })) {
        const Payload& payload = std::get<messages::Call>(message).payload;
        got.emplace_back(payload.size(), *payload.begin());
    }
    ASSERT_EQ(got.size(), 21u) << publisher.dropped() - dropped << " dropped";
    EXPECT_EQ(got.front(), std::make_pair(std::size_t(3 * megabyte / 2), std::uint8_t(100)));
    for (std::uint8_t i = 1; i <= 20 && i < got.size(); ++i) EXPECT_EQ(got[i], std::make_pair(std::size_t(16), i));
    EXPECT_EQ(publisher.dropped(), dropped);
}

// Behind a message that waits for room, content updates that find no room left are dropped,
// each leaving a notice that its store closed in its place. A notice is not merged into an
// equal one with a newer message for its node between them (the reply of an opening made
// anew): the new opening learns of the loss after it too.
TEST(PeerLimits, ANoticeBehindANewerMessageIsNotMergedIntoAnOlderOne) {
    constexpr std::size_t megabyte = BoundReached::megabyte;
    BoundReached bound;
    ASSERT_NO_FATAL_FAILURE(bound.prepare());
    auto& publisher = bound.publisher;
    const auto update = [&] {
        const std::vector<ElementDescription> elements{
            ElementDescription(StoreRef{7, 1}, "Sample", std::string(100 << 10, 'e'), ElementStatus::inserted)};
        publisher.sendMultipart(messageHeader(5), messageBody(messages::Response{
                                                      5, StoreCommand::contentUpdate,
                                                      serializeToBuffer(std::string(), elements)}));
    };
    bound.publish(5, megabyte / 2 - (16 << 10), 101);  // what waits behind it leaves no room for an update
    update();
    bound.publish(5, 16, 102);
    update();
    ASSERT_EQ(publisher.dropped() - bound.droppedBefore, 2u);
    std::vector<std::string> got;
    for (const Message& message : bound.readUntil([](const std::vector<Message>& got) { return got.size() >= 5; })) {
        if (const auto* call = std::get_if<messages::Call>(&message)) {
            got.push_back("call " + std::to_string(*call->payload.begin()));
            continue;
        }
        const auto& notice = std::get<messages::Response>(message);
        ByteInputStream stream(notice.payload);
        deserializeElement<std::string>(stream);
        got.push_back(commandName(notice.command) + " " + std::to_string(deserializeElement<std::uint64_t>(stream)));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"call 100", "call 101", "storeClosed 7", "call 102", "storeClosed 7"}));
}

// A notice that waits for room goes out whatever the bound: here the bound stays passed for
// every message (something else holds more than it and the quarter above it for small
// ones), the message the notice waits behind waits in vain and is dropped, and the notice
// still comes, not counted among the messages dropped.
TEST(PeerLimits, ANoticeThatWaitsForRoomIsNeverDropped) {
    constexpr std::size_t megabyte = BoundReached::megabyte;
    BoundReached bound;
    ASSERT_NO_FATAL_FAILURE(bound.prepare());
    auto& publisher = bound.publisher;
    messages::Call filler;
    filler.payload = Buffer(11 * megabyte, 1);
    const zmq::message_t more = messageBody(std::move(filler));
    // Too large to wait behind the first: dropped, its notice waits in its place.
    const std::vector<ElementDescription> elements{
        ElementDescription(StoreRef{7, 1}, "Sample", std::string(600 << 10, 'e'), ElementStatus::inserted)};
    publisher.sendMultipart(messageHeader(5), messageBody(messages::Response{
                                                  5, StoreCommand::contentUpdate, serializeToBuffer(std::string(), elements)}));
    ASSERT_EQ(publisher.dropped() - bound.droppedBefore, 1u);
    std::vector<std::string> got;
    for (const Message& message : bound.readUntil([](const std::vector<Message>& got) { return !got.empty(); })) {
        const auto* notice = std::get_if<messages::Response>(&message);
        got.push_back(notice ? commandName(notice->command) : "call");
    }
    EXPECT_EQ(got, std::vector<std::string>{"storeClosed"});
    EXPECT_EQ(publisher.dropped() - bound.droppedBefore, 2u);
}

// Once large messages stand still, a quiet subscriber sent small messages is cut after every
// other quiet one, although it has been quiet longer: the watch of a publisher over ipc, on
// a clock of the test's own, with two subscribers that take their first message and then
// nothing, sent 16-byte messages one at a time and then, a second later, messages of a
// megabyte.
TEST(PeerLimits, OnceLargeMessagesStandStillTheQuietSubscriberSentSmallOnesIsCutLast) {
    TempDir dir;
    zmq::context_t context;
    zmq::socket_t publisher(context, zmq::socket_type::pub);
    publisher.set(zmq::sockopt::linger, 0);
    SubscriberWatch watch(context, publisher);
    publisher.bind("ipc://" + dir.path + "/publish");
    zmq::context_t theirs;
    zmq::socket_t small(theirs, zmq::socket_type::sub), large(theirs, zmq::socket_type::sub);
    for (zmq::socket_t* socket : {&small, &large}) {
        socket->set(zmq::sockopt::rcvhwm, 1);
        socket->set(zmq::sockopt::rcvbuf, 4096);
        socket->set(zmq::sockopt::linger, 0);
        socket->connect("ipc://" + dir.path + "/publish");
    }
    small.set(zmq::sockopt::subscribe, "s");
    large.set(zmq::sockopt::subscribe, "l");
    const auto send = [&](const char* topic, std::size_t size) {
        std::string bytes(size, 'x');
        bytes[0] = topic[0];
        publisher.send(zmq::buffer(bytes), zmq::send_flags::none);
    };
    auto now = SubscriberWatch::Clock::now();
    const auto after = [&](std::chrono::milliseconds step, int looks) {
        for (int i = 0; i < looks; ++i) {
            now += step;
            watch.look(now, true);
        }
    };
    bool smallGot = false, largeGot = false;
    ASSERT_TRUE(testutil::waitUntil([&] {
        send("s", 16);
        send("l", 16);
        watch.look(now, false);
        zmq::message_t part;
        smallGot = smallGot || small.recv(part, zmq::recv_flags::dontwait);
        largeGot = largeGot || large.recv(part, zmq::recv_flags::dontwait);
        std::this_thread::sleep_for(10ms);
        return smallGot && largeGot;
    }, 20s));
    // One at a time, far more than its connection holds.
    for (int i = 0; i < 400; ++i) {
        send("s", 16);
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(300ms);
    after(200ms, 5);
    for (int i = 0; i < 5; ++i) send("l", std::size_t(1) << 20);
    std::this_thread::sleep_for(300ms);
    after(200ms, 20);
    constexpr auto quietFor = std::chrono::milliseconds(TransportLimits::quietSubscriberMs);
    constexpr std::size_t body = 8 << 20;
    ASSERT_TRUE(watch.sparesQuiet(now, quietFor, body)) << "the one sent small messages is not taken for one";
    ASSERT_TRUE(watch.cutQuietest(now, quietFor, body, false));
    EXPECT_TRUE(watch.sparesQuiet(now, quietFor, body)) << "the one sent small messages was cut first";
    EXPECT_TRUE(watch.cutQuietest(now, quietFor, body, false));
    EXPECT_FALSE(watch.cutQuietest(now, quietFor, body, false));
}

// Over ipc, a reader that takes a 256 KB message every 50 ms for 4 s, all of them queued
// at once before (so nothing is published meanwhile), and then pauses: the publisher sees
// it take bytes through the looks of its idle wake, as a node's dispatcher calls it every
// tenth of a second, and gives it the 3 s of one that reads. The pause is probed with
// messages that do not fit until it is cut; none of them fits beside it.
TEST(PeerLimits, OverIpcAReaderSeenTakingWhileNothingIsPublishedHasThreeSeconds) {
    constexpr std::size_t kilobyte = 1 << 10, megabyte = 1 << 20;
    Limits limits{TransportLimits::defaultMaxMessageSize, 24 * megabyte};
    TempDir dir;
    zmq::context_t context;
    Publisher publisher{context, "ipc://" + dir.path + "/publish"};
    zmq::socket_t reader{context, zmq::socket_type::sub};
    reader.set(zmq::sockopt::rcvhwm, 1);
    reader.set(zmq::sockopt::linger, 0);
    reader.set(zmq::sockopt::reconnect_ivl, -1);
    reader.connect(publisher.lastEndpoint());
    reader.set(zmq::sockopt::subscribe, "5");
    const auto publish = [&](std::size_t size) {
        messages::Call call;
        call.header = {0, 5, 0, StoreCommand::call, 0};
        call.payload = Buffer(size, 1);
        publisher.sendMultipart(messageHeader(5), messageBody(std::move(call)));
    };
    // One whole message, if one is there.
    const auto take = [&] {
        zmq::message_t part;
        bool whole = false;
        while (!whole && reader.recv(part, zmq::recv_flags::dontwait)) whole = !part.more();
        return whole;
    };
    ASSERT_TRUE(testutil::waitUntil([&] {
        publish(16);
        std::this_thread::sleep_for(10ms);
        return take();
    }, 20s)) << "the reader never connected";
    for (int i = 0; i < 88; ++i) publish(256 * kilobyte);
    std::size_t taken = 0;
    auto lastTake = std::chrono::steady_clock::now();
    const auto steadyUntil = lastTake + 4s;
    for (int step = 0; std::chrono::steady_clock::now() < steadyUntil; ++step) {
        if (step % 2 == 0) publisher.takeCommands();
        if (take()) {
            ++taken;
            lastTake = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(taken, 20u) << "the reader did not read steadily";
    std::optional<std::chrono::milliseconds> cutAfter;
    for (const auto until = lastTake + 20s; !cutAfter && std::chrono::steady_clock::now() < until;) {
        publisher.takeCommands();
        publish(24 * megabyte - 512 * kilobyte);
        if (publisher.subscribersCut() > 0)
            cutAfter = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lastTake);
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(cutAfter) << "the paused reader was never cut";
    std::printf("taken %zu, cut %lld ms into the pause\n", taken, static_cast<long long>(cutAfter->count()));
    // Its 3 s run from the last look that saw it take, which may come a look or two (a
    // tenth of a second apart, more on a loaded machine) before its last message; one not
    // seen to read is cut after 2 s.
    EXPECT_GE(*cutAfter, 2500ms) << "cut " << cutAfter->count() << " ms into its pause, as one not seen to read";
}

// What a node sends in place of a message it drops: a content update's is that its store
// closed, a store's closing its own copy; no other has one.
TEST(PeerLimits, ADroppedClosingIsItsOwnNotice) {
    const auto noticeOf = [](Message message) { return closingNoticeFor(messageBody(std::move(message))); };
    const std::vector<ElementDescription> elements{ElementDescription(StoreRef{7, 1}, "Sample", "s", ElementStatus::inserted)};
    const Buffer closed = serializeToBuffer(std::string(), std::uint64_t(8));
    const auto fromUpdate = noticeOf(messages::Response{5, StoreCommand::contentUpdate, serializeToBuffer(std::string(), elements)});
    const auto fromClosing = noticeOf(messages::Response{5, StoreCommand::storeClosed, closed});
    ASSERT_TRUE(fromUpdate && fromClosing);
    const auto& a = std::get<messages::Response>(*fromUpdate);
    const auto& b = std::get<messages::Response>(*fromClosing);
    EXPECT_EQ(std::make_pair(a.destination, a.command), std::make_pair(std::uint64_t(5), StoreCommand::storeClosed));
    EXPECT_EQ(a.payload, serializeToBuffer(std::string(), std::uint64_t(7)));
    EXPECT_EQ(std::make_pair(b.destination, b.command), std::make_pair(std::uint64_t(5), StoreCommand::storeClosed));
    EXPECT_EQ(b.payload, closed);
    messages::Call call;
    call.header = {0, 5, 0, StoreCommand::call, 0};
    EXPECT_FALSE(noticeOf(call));
    EXPECT_FALSE(noticeOf(messages::Response{5, StoreCommand::response, closed}));
}

// Frames are written straight from the message, byte for byte as the archive writes
// them, and their memory is counted until ZeroMQ lets it go.
TEST(PeerLimits, BodyFramesMatchTheArchiveAndAreCounted) {
    const std::size_t base = queuedBodyBytes();
    messages::Call call;
    call.header = {1, 2, 3, StoreCommand::get, 4};
    call.payload = Buffer(100000, 7);
    const std::vector<Message> cases{Message(), Message(messages::Connect{{5, 6, 7, StoreCommand::connect, 8}, {1, 2}}),
                                     Message(call),
                                     Message(messages::Response{9, StoreCommand::error, Buffer(3, 1)})};
    for (const auto& message : cases) {
        zmq::message_t frame = messageBody(message);
        EXPECT_EQ(queuedBodyBytes(), base + frame.size());
        EXPECT_EQ(frame.size(), bodySize(message));
        const Buffer bytes(frame.data<std::uint8_t>(), frame.data<std::uint8_t>() + frame.size());
        EXPECT_EQ(bytes, serializeToBuffer(message));
        EXPECT_EQ(bytes, encodeMessage(message));
    }
    EXPECT_EQ(queuedBodyBytes(), base);
}

}  // namespace
