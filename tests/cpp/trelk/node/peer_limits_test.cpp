// No peer can stall or bloat a node: a subscriber that never reads loses only its own
// messages, queued bytes stay bounded, oversized messages are refused, bad ports too.
#include "node_support.hpp"
#include "support/bytes.hpp"
#include "support/raw_zmtp.hpp"
#include "support/scoped_transport_limits.hpp"
#include "support/wait.hpp"
#include "trelk/node/node.hpp"
#include "trelk/node/sanitizers.hpp"
#include "trelk/node/zmq/transport.hpp"

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <poll.h>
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
#include <stdexcept>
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

using Limits = testutil::ScopedTransportLimits;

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
        [&] { return sender.dropped() > 0 || sender.subscribersCut() > 0; }));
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
    // Their bodies alone hold less than the bound, with what each costs beside it more. They
    // come until the silent peer, quiet while room is needed, is cut.
    const auto& sender = hub->forwarder.sender();
    ASSERT_TRUE(testutil::waitUntil([&] {
        peer.relay(10000, 16);
        return sender.subscribersCut() > 0;
    }, 60s));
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
    // Each message waits for the reader, so that only the silent subscriber holds any (what
    // passes its share is dropped for it alone).
    const auto relayRead = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            const auto read = reader.large.load();
            peer.relay(1, megabyte);
            if (!testutil::waitUntil([&] { return reader.large.load() > read; }, 20s)) return false;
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

// A publisher over ipc at a byte bound of 8 MB with one subscriber, of node 5's messages,
// that reads only when told: its share of the bound is half of it.
struct OneSubscriber {
    static constexpr std::size_t megabyte = 1 << 20;
    OneSubscriber() {
        publisher.setDropNotice(dropNoticeFor);
        reader.set(zmq::sockopt::rcvhwm, 1);
        reader.set(zmq::sockopt::rcvbuf, 4096);
        reader.set(zmq::sockopt::linger, 0);
        reader.set(zmq::sockopt::reconnect_ivl, -1);
        reader.connect(publisher.lastEndpoint());
        reader.set(zmq::sockopt::subscribe, "5");
    }
    void call(std::size_t size, std::uint8_t tag) {
        messages::Call call;
        call.header = {0, 5, 0, StoreCommand::call, 0};
        call.payload = Buffer(size, tag);
        publisher.sendMultipart(messageHeader(5), messageBody(std::move(call)));
    }
    void update(std::uint64_t store) {
        const std::vector<ElementDescription> elements{
            ElementDescription(StoreRef{store, 1}, "Sample", std::string(16 << 10, 'e'), ElementStatus::inserted)};
        publisher.sendMultipart(messageHeader(5), messageBody(messages::Response{
                                                      5, StoreCommand::contentUpdate,
                                                      serializeToBuffer(std::string(), elements)}));
    }
    // Probes until one reached the reader, then nothing is left for it.
    void connect() {
        ASSERT_TRUE(testutil::waitUntil([&] {
            call(16, 0);
            std::this_thread::sleep_for(10ms);
            zmq::message_t part;
            return reader.recv(part, zmq::recv_flags::dontwait).has_value();
        }, 20s)) << "the reader never connected";
        read(200ms);
    }
    // Calls of 32 KB, then of 4 KB, each until one is dropped for the reader, which reads none
    // meanwhile: what is left of its share holds no larger message, and none of them is large
    // enough to give its place to a small one. The publisher's thread may still be writing
    // what the reader's system takes when the first drop comes, which gives room back: more
    // of 4 KB until, after each of four pauses in a row, the first one made is dropped.
    void fill(std::uint8_t tag) {
        for (const std::size_t size : {std::size_t(32) << 10, std::size_t(4) << 10}) {
            const auto dropped = publisher.dropped();
            for (int i = 0; i < 1024 && publisher.dropped() == dropped; ++i) call(size, tag);
            ASSERT_GT(publisher.dropped(), dropped);
        }
        for (int still = 0, rounds = 0; still < 4; ++rounds) {
            ASSERT_LT(rounds, 200) << "room for the reader kept coming back";
            std::this_thread::sleep_for(50ms);
            const auto dropped = publisher.dropped();
            int made = 0;
            while (made < 1024 && publisher.dropped() == dropped) {
                call(std::size_t(4) << 10, tag);
                ++made;
            }
            ASSERT_GT(publisher.dropped(), dropped);
            still = made == 1 ? still + 1 : 0;
        }
    }
    // What the reader gets until nothing came for `quiet`, but the probes: "call <tag>" or
    // "<command> <store>" of each, a run of calls with one tag told once.
    std::vector<std::string> read(std::chrono::milliseconds quiet = 1s) {
        std::vector<std::string> got;
        for (auto last = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - last < quiet;) {
            zmq::message_t part;
            if (!reader.recv(part, zmq::recv_flags::dontwait)) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            last = std::chrono::steady_clock::now();
            if (part.more()) continue;
            const Message message = deserializeZMQMessage(std::move(part));
            std::string seen;
            if (const auto* c = std::get_if<messages::Call>(&message)) {
                if (c->payload.size() == 16) continue;
                seen = "call " + std::to_string(*c->payload.begin());
            } else {
                const auto& notice = std::get<messages::Response>(message);
                ByteInputStream stream(notice.payload);
                deserializeElement<std::string>(stream);
                seen = commandName(notice.command) + " " + std::to_string(deserializeElement<std::uint64_t>(stream));
            }
            if (got.empty() || got.back() != seen || seen.rfind("call", 0) != 0) got.push_back(seen);
        }
        return got;
    }

    Limits limits{TransportLimits::defaultMaxMessageSize, 8 * megabyte};
    TempDir dir;
    zmq::context_t context;
    Publisher publisher{context, "ipc://" + dir.path + "/publish"};
    zmq::socket_t reader{context, zmq::socket_type::sub};
};

// A content update dropped for a subscriber past its share leaves a notice that its store
// closed in its place; drops of updates of one store in a row leave one notice, of another
// store one more. A notice is not merged into an equal one with newer messages between
// them: once the subscriber took what it held, its next drop leaves a notice of its own.
TEST(PeerLimits, DroppedUpdatesLeaveOneNoticeForEachRunOfDrops) {
    OneSubscriber one;
    ASSERT_NO_FATAL_FAILURE(one.connect());
    ASSERT_NO_FATAL_FAILURE(one.fill(1));
    for (const std::uint64_t store : {7, 7, 8, 7}) one.update(store);
    EXPECT_EQ(one.read(), (std::vector<std::string>{"call 1", "storeClosed 7", "storeClosed 8"}));
    ASSERT_NO_FATAL_FAILURE(one.fill(2));
    one.update(7);
    EXPECT_EQ(one.read(), (std::vector<std::string>{"call 2", "storeClosed 7"}));
    EXPECT_EQ(one.publisher.subscribersCut(), 0u);
}

// A reply whose result went in a frame of its own (ResponseMessage of a byte vector given
// up) comes whole; dropped, its notice tells the size of the whole reply, not of its front.
TEST(PeerLimits, AReplyInTwoPartsComesWholeAndItsNoticeTellsItsWholeSize) {
    OneSubscriber one;
    ASSERT_NO_FATAL_FAILURE(one.connect());
    const std::string id = "00000000-0000-0000-0000-000000000009";
    const auto send = [&](std::size_t size) {
        auto [body, rest] = messageBodyParts(ResponseMessage(5, id, Buffer(size, 3)));
        EXPECT_GT(rest.size(), 0u);
        one.publisher.sendMultipart(messageHeader(5), std::move(body), std::move(rest));
    };
    const auto next = [&] {
        std::optional<Message> message;
        EXPECT_TRUE(testutil::waitUntil([&] {
            zmq::message_t part;
            while (one.reader.recv(part, zmq::recv_flags::dontwait))
                if (!part.more()) message = deserializeZMQMessage(std::move(part));
            return message.has_value();
        }, 20s));
        return message ? std::get<messages::Response>(*message) : messages::Response{};
    };
    send(OneSubscriber::megabyte);
    EXPECT_EQ(next().payload, ResponseMessage(5, id, Buffer(OneSubscriber::megabyte, 3)).payload);
    const std::size_t large = 9 * OneSubscriber::megabyte;
    send(large);
    const messages::Response notice = next();
    EXPECT_EQ(notice.command, StoreCommand::error);
    ByteInputStream stream(notice.payload);
    EXPECT_EQ(deserializeElement<std::string>(stream), "");
    EXPECT_EQ(deserializeElement<std::string>(stream), id);
    EXPECT_EQ(deserializeElement<std::string>(stream),
              "The reply of " + std::to_string(bodySize(ResponseMessage(5, id, Buffer(large)))) +
                  " bytes was dropped by the hub at " + one.publisher.lastEndpoint() +
                  ": it is larger than the byte bound (8388608 bytes) on its own");
}

// A notice never passes the byte bound and the quarter above it that small messages may
// take: where something else holds all of that, a dropped update's notice finds no room,
// and the subscriber it was for is cut instead (a velto client learns so that its openings
// ended).
TEST(PeerLimits, ANoticeWithoutRoomCutsItsSubscriber) {
    OneSubscriber one;
    ASSERT_NO_FATAL_FAILURE(one.connect());
    messages::Call filler;
    filler.payload = Buffer(10 * OneSubscriber::megabyte, 1);
    std::optional<zmq::message_t> held = messageBody(std::move(filler));
    one.update(7);
    EXPECT_EQ(one.publisher.dropped(), 1u);
    EXPECT_EQ(one.publisher.subscribersCut(), 1u);
    EXPECT_TRUE(testutil::waitUntil([&] { return one.publisher.subscribers() == 0; }));
    held.reset();
    EXPECT_TRUE(one.read().empty());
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

// A reply to a call, its result or its failure, is answered in its place with an error of
// the same call saying why it was dropped; the notice reads the front of the body alone, and
// a body that holds no reply address of a call has none.
TEST(PeerLimits, ADroppedReplyIsAnsweredWithItsCallsError) {
    const std::string id = "00000000-0000-0000-0000-000000000007";
    const Publisher::DropCause tooLarge{Publisher::DropCause::Reason::tooLarge, 4096, "ipc://hub"};
    const auto noticeOf = [&](const Message& message, const Publisher::DropCause& cause) {
        return dropNoticeFor(messageBody(message), cause);
    };
    const struct {
        Message reply;
        Publisher::DropCause cause;
        std::string words;
    } replies[] = {
        {messages::Response{5, StoreCommand::response, serializeToBuffer(id, std::vector<std::uint8_t>(9000, 1))},
         tooLarge, "it is larger than the byte bound (4096 bytes) on its own"},
        {ResponseMessage(5, id), {Publisher::DropCause::Reason::noRoom, 4096, "ipc://hub"},
         "the byte bound (4096 bytes) had no room for it beside what the hub held"},
        {ErrorMessage(5, id, std::string(9000, 'e')), {Publisher::DropCause::Reason::pastShare, 4096, "ipc://hub"},
         "the caller's connection held its share of the byte bound (4096 bytes) already"},
    };
    for (const auto& c : replies) {
        const auto notice = noticeOf(c.reply, c.cause);
        ASSERT_TRUE(notice);
        const auto& error = std::get<messages::Response>(*notice);
        EXPECT_EQ(std::make_pair(error.destination, error.command), std::make_pair(std::uint64_t(5), StoreCommand::error));
        ByteInputStream stream(error.payload);
        EXPECT_EQ(deserializeElement<std::string>(stream), "");
        EXPECT_EQ(deserializeElement<std::string>(stream), id);
        const auto text = deserializeElement<std::string>(stream);
        EXPECT_EQ(text, "The reply of " + std::to_string(messageBody(c.reply).size()) +
                            " bytes was dropped by the hub at ipc://hub: " + c.words);
        EXPECT_EQ(deserializeElement<std::uint8_t>(stream), std::uint8_t(ErrorKind::undelivered));
        EXPECT_LT(bodySize(*notice), TransportLimits::smallMessage);
    }
    // Updates and closings keep their notices; replies without a call's id have none.
    const std::vector<ElementDescription> elements{ElementDescription(StoreRef{7, 1}, "Sample", "s", ElementStatus::inserted)};
    EXPECT_TRUE(noticeOf(messages::Response{5, StoreCommand::contentUpdate, serializeToBuffer(std::string(), elements)},
                         tooLarge));
    Buffer badId = serializeToBuffer(id);
    badId[8] = '!';
    for (const Message& none : {Message(messages::Response{5, StoreCommand::response, serializeToBuffer(std::string())}),
                                Message(messages::Response{5, StoreCommand::response, badId}),
                                Message(messages::Response{5, StoreCommand::error, serializeToBuffer(id, id)}),
                                Message(messages::Response{5, StoreCommand::response, Buffer()})})
        EXPECT_FALSE(noticeOf(none, tooLarge));
    // Cut short anywhere, a reply's body gives no notice and reads nothing beyond its end.
    const Buffer whole = encodeMessage(ResponseMessage(5, id, std::uint64_t(3)));
    for (std::size_t size = 0; size < whole.size(); ++size) {
        zmq::message_t body(whole.data(), size);
        const auto notice = dropNoticeFor(body, tooLarge);
        EXPECT_EQ(notice.has_value(), size >= 4 + 8 + 4 + 8 + 8 + 36) << size;
    }
}

// A subscriber of ZMTP 3.1 over a plain ipc socket with a small receive buffer, that reads
// only when asked: what the publisher writes it beyond what its system takes waits in the
// publisher's queue meanwhile, however busy the machine.
class StillSubscriber {
public:
    StillSubscriber(const std::string& endpoint, const std::string& topic) : fd_(testutil::connectTo(endpoint, 4096)) {
        const std::string ready = "\x05READY\x0bSocket-Type" + std::string("\0\0\0\x03", 4) + "SUB";
        write(testutil::zmtpGreeting(1) + command(ready) + command("\x09SUBSCRIBE" + topic));
        if (bytes(64 + 27, 10s).size() != 64 + 27) throw std::runtime_error("no greeting from " + endpoint);
    }
    ~StillSubscriber() { ::close(fd_); }

    // The last frames of the messages that come until nothing came for `quiet`.
    std::vector<std::string> bodies(std::chrono::milliseconds quiet) {
        std::vector<std::string> out;
        for (std::string more; !(more = bytes(1 << 20, quiet)).empty();) {
            stream_ += more;
            for (;;) {
                if (stream_.size() < 2) break;
                const auto flags = std::uint8_t(stream_[0]);
                const std::size_t header = flags & 0x02 ? 9 : 2;
                if (stream_.size() < header) break;
                std::uint64_t size = 0;
                for (std::size_t k = 1; k < header; ++k) size = size << 8 | std::uint8_t(stream_[k]);
                if (stream_.size() - header < size) break;
                if (!(flags & 0x05)) out.push_back(stream_.substr(header, size));  // a last frame of a message
                stream_.erase(0, header + size);
            }
        }
        return out;
    }

private:
    static std::string command(const std::string& body) { return std::string{char(0x04), char(body.size())} + body; }
    void write(const std::string& out) {
        if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != ssize_t(out.size())) throw std::runtime_error("send");
    }
    std::string bytes(std::size_t most, std::chrono::milliseconds within) {
        bool ended = false;
        return testutil::receiveUpTo(fd_, most, within, ended);
    }
    int fd_;
    std::string stream_;  // of frames not yet whole
};

// A small message that finds its reader past its share, which shrank as a subscriber came,
// takes the place of a large reply waiting behind the one under way: the reply's caller is
// sent its error instead, and the content update comes. The reader reads nothing until then.
TEST(PeerLimits, ASmallMessageTakesTheLargeReplysPlaceAndItsErrorGoesInstead) {
    OneSubscriber one;
    one.reader.close();
    StillSubscriber reader(one.publisher.lastEndpoint(), "5");
    ASSERT_TRUE(testutil::waitUntil([&] { return one.publisher.subscribers() == 1; }, 20s));
    const auto reply = [&](std::uint64_t counter, std::size_t size) {
        std::string id(correlationIdSize, '0');
        writeCorrelationId(counter, id.data());
        one.publisher.sendMultipart(messageHeader(5), messageBody(messages::Response{
                                                          5, StoreCommand::response, serializeToBuffer(id, Buffer(size, 1))}));
    };
    reply(1, 5 * OneSubscriber::megabyte);
    reply(2, 5 * OneSubscriber::megabyte / 2);
    EXPECT_EQ(one.publisher.dropped(), 0u);
    zmq::socket_t other(one.context, zmq::socket_type::sub);
    other.set(zmq::sockopt::linger, 0);
    other.connect(one.publisher.lastEndpoint());
    other.set(zmq::sockopt::subscribe, "6");
    ASSERT_TRUE(testutil::waitUntil([&] { return one.publisher.subscribers() == 2; }, 20s));
    // Both bodies are held while the second waits (the first until it was written whole).
    EXPECT_GE(queuedBodyBytes(), 5 * OneSubscriber::megabyte + 5 * OneSubscriber::megabyte / 2);
    one.update(7);
    EXPECT_EQ(one.publisher.dropped(), 1u);
    std::vector<std::string> got;
    for (const std::string& body : reader.bodies(1s)) {
        const Message message = deserializeZMQMessage(zmq::message_t(body.data(), body.size()));
        const auto& response = std::get<messages::Response>(message);
        ByteInputStream stream(response.payload);
        std::string id = deserializeElement<std::string>(stream);
        if (response.command == StoreCommand::error) id = deserializeElement<std::string>(stream);
        got.push_back(commandName(response.command) + " " +
                      (response.command == StoreCommand::contentUpdate ? "" : id.substr(30)));
    }
    EXPECT_EQ(got, (std::vector<std::string>{"response 000001", "error 000002", "contentUpdate "}));
    EXPECT_EQ(one.publisher.subscribersCut(), 0u);
}

// A call whose reply the hub's byte bound cannot hold fails at once with an error that says
// so, where it would wait out its time; the hub logs the drop as such, and cuts nobody for
// it. Calls beside it, and replies that fit, are answered.
TEST(PeerLimits, ACallWhoseReplyPassesTheBoundFailsAtOnce) {
    constexpr std::size_t megabyte = 1 << 20, bound = 4 * megabyte;
    Limits limits(TransportLimits::defaultMaxMessageSize, bound);
    auto hub = makeHub(0);
    hub->store.insert("controller", std::make_unique<fixture::Controller>(hub->store));
    auto client = makeClient(*hub, 5);
    testing::internal::CaptureStderr();
    for (const std::size_t size : {bound + 1, 3 * bound}) {
        const auto start = std::chrono::steady_clock::now();
        auto large = call<std::vector<std::uint8_t>>(*client, 0, 0, 4, serializeToBuffer(std::uint64_t(size)),
                                                     StoreCommand::call, 120s);
        auto small = call<std::uint64_t>(*client, 0, 0, 2, serializeToBuffer(std::uint64_t(size)));
        auto fits = call<std::vector<std::uint8_t>>(*client, 0, 0, 4, serializeToBuffer(std::uint64_t(megabyte)));
        // Its handlers are kept two minutes: only an answer makes it ready sooner.
        ASSERT_EQ(large.wait_for(60s), std::future_status::ready) << size;
        const auto took = std::chrono::steady_clock::now() - start;
        try {
            large.get();
            ADD_FAILURE() << "a reply of " << size << " bytes passed a bound of " << bound;
        } catch (const std::runtime_error& error) {
            const std::string text = error.what();
            EXPECT_NE(text.find(" bytes was dropped by the hub at " + publishEndpoint(*hub) +
                                ": it is larger than the byte bound (" + std::to_string(bound) + " bytes) on its own"),
                      std::string::npos)
                << text;
        }
        EXPECT_LT(took, 20s);
        ASSERT_EQ(small.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(small.get(), std::uint64_t(size) * 3 + 1);
        ASSERT_EQ(fits.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(fits.get().size(), megabyte);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("velto: dropping a message of "), std::string::npos) << log;
    EXPECT_NE(log.find(": it is larger than the byte bound (" + std::to_string(bound) + " bytes) on its own"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("past their share"), std::string::npos) << log;
    EXPECT_EQ(hub->forwarder.sender().subscribersCut(), 0u);
    EXPECT_EQ(hub->forwarder.sender().dropped(), 2u);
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
