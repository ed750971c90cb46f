// No peer can stall or bloat a node: a subscriber that never reads loses only its own
// messages, queued bytes stay bounded, oversized messages are refused, bad ports too.
#include "node_support.hpp"
#include "support/bytes.hpp"
#include "support/wait.hpp"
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

TEST(PeerLimits, SilentSubscriberLosesOnlyItsOwnMessages) {
    auto hub = makeHub(0);
    hub->store.insert("controller", std::make_unique<fixture::Controller>(hub->store));
    auto client = makeClient(*hub, 5);
    HostilePeer peer(*hub);
    // Far more than the silent peer's queue holds.
    peer.relay(TransportLimits::highWaterMark + 50000, 16);
    ASSERT_TRUE(testutil::waitUntil([&] { return hub->forwarder.sender().fullQueues() > 0; }));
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

// A publisher over ipc at a byte bound of 8 MB, a subscriber to node 999 that took its first
// message and then nothing, and a reader of node 5. What is queued beside the megabyte or
// so the publisher holds for the silent one (a body of `filler` bytes the fixture holds)
// keeps the bound reached for larger messages once that is given back; small messages for a
// node nobody follows fit beside them, and let the publisher watch it fall quiet (for 2 s,
// or 3 s once seen to read). The next large message that does not fit cuts it, and waits
// for room.
struct WaitingRoom {
    explicit WaitingRoom(std::size_t filler, ZMQSender::DropNotice notice = nullptr)
        : limits(TransportLimits::defaultMaxMessageSize, 8 * megabyte), publisher(context, "ipc://" + dir.path + "/publish") {
        if (notice) publisher.setDropNotice(std::move(notice));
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
        connected = testutil::waitUntil([&] {
            publish(5, 16, 0);
            publish(999, 16, 0);
            zmq::message_t part;
            while (!silentGot && silent.recv(part, zmq::recv_flags::dontwait)) silentGot = !part.more();
            while (reader.recv(part, zmq::recv_flags::dontwait)) readerGot = readerGot || !part.more();
            std::this_thread::sleep_for(10ms);
            return silentGot && readerGot;
        }, 20s);
        if (!connected) return;
        for (int i = 0; i < 3; ++i) publish(999, megabyte / 2, 1);
        messages::Call call;
        call.payload = Buffer(filler, 1);
        held = messageBody(std::move(call));
        for (const auto quiet = std::chrono::steady_clock::now() + 4500ms; std::chrono::steady_clock::now() < quiet;) {
            publish(998, 16, 1);
            for (zmq::message_t part; reader.recv(part, zmq::recv_flags::dontwait);) {
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    void publish(std::uint64_t node, std::size_t size, std::uint8_t tag) {
        messages::Call call;
        call.header = {0, node, 0, StoreCommand::call, 0};
        call.payload = Buffer(size, tag);
        publisher.sendMultipart(messageHeader(node), messageBody(std::move(call)));
    }
    // Size and tag of each message the reader got but the probes, until `enough` says so
    // (within 20 s).
    template <class Enough>
    std::vector<std::pair<std::size_t, std::uint8_t>> read(Enough enough) {
        std::vector<std::pair<std::size_t, std::uint8_t>> got;
        testutil::waitUntil([&] {
            publisher.takeCommands();
            for (zmq::message_t part; reader.recv(part, zmq::recv_flags::dontwait);)
                if (!part.more()) {
                    const Message message = deserializeZMQMessage(std::move(part));
                    const Payload& payload = std::get<messages::Call>(message).payload;
                    const std::uint8_t tag = payload.size() > 0 ? *payload.begin() : 0;
                    if (tag != 0) got.emplace_back(payload.size(), tag);
                }
            return enough(got);
        }, 20s);
        return got;
    }

    static constexpr std::size_t megabyte = 1 << 20;
    Limits limits;
    TempDir dir;
    zmq::context_t context;
    Publisher publisher;
    zmq::socket_t silent{context, zmq::socket_type::sub};
    zmq::socket_t reader{context, zmq::socket_type::sub};
    bool connected = false;
    std::optional<zmq::message_t> held;
};

// A message that waits for room (a silent subscriber was just cut, and the bound is still
// reached meanwhile) holds the later ones for its node behind it: those of up to a
// sixteenth of the byte bound behind a first of 1.5 MB wait with it, and go out in their
// order once there is room. None is dropped.
TEST(PeerLimits, MessagesBehindOneThatWaitsForRoomWaitWithIt) {
    constexpr std::size_t megabyte = WaitingRoom::megabyte;
    WaitingRoom room(8 * megabyte + megabyte / 8);
    ASSERT_TRUE(room.connected);
    Publisher& publisher = room.publisher;
    const auto dropped = publisher.dropped();
    room.publish(5, 3 * megabyte / 2, 100);
    ASSERT_EQ(publisher.subscribersCut(), 1u);
    for (std::uint8_t i = 1; i <= 20; ++i) room.publish(5, 16, i);
    EXPECT_EQ(publisher.dropped(), dropped);
    room.held.reset();
    const auto got = room.read([](const auto& got) { return got.size() >= 21; });
    ASSERT_EQ(got.size(), 21u) << publisher.dropped() - dropped << " dropped";
    EXPECT_EQ(got.front(), std::make_pair(std::size_t(3 * megabyte / 2), std::uint8_t(100)));
    for (std::uint8_t i = 1; i <= 20 && i < got.size(); ++i) EXPECT_EQ(got[i], std::make_pair(std::size_t(16), i));
    EXPECT_EQ(publisher.dropped(), dropped);
}

// A message dropped behind one that waits for room (too large to wait with it) leaves a
// notice in its place, which waits in its turn and goes out whatever the bound: here the
// bound stays passed for every message, the first waits in vain and is dropped, and the
// notice still comes.
TEST(PeerLimits, ANoticeThatWaitsForRoomIsNeverDropped) {
    constexpr std::size_t megabyte = WaitingRoom::megabyte;
    const auto notice = [](const zmq::message_t& body) -> std::optional<Message> {
        if (body.size() < 700 * 1024 || body.size() > 900 * 1024) return std::nullopt;
        messages::Call call;
        call.header = {0, 5, 0, StoreCommand::call, 0};
        call.payload = Buffer(8, 200);
        return Message(std::move(call));
    };
    WaitingRoom room(8 * megabyte + megabyte / 8, notice);
    ASSERT_TRUE(room.connected);
    Publisher& publisher = room.publisher;
    // From now on more than the bound and the quarter above it for small messages.
    messages::Call filler;
    filler.payload = Buffer(3 * megabyte, 1);
    const zmq::message_t more = messageBody(std::move(filler));
    const auto dropped = publisher.dropped();
    room.publish(5, 3 * megabyte / 2, 100);
    ASSERT_EQ(publisher.subscribersCut(), 1u);
    room.publish(5, 768 * 1024, 101);
    EXPECT_EQ(publisher.dropped(), dropped + 1);
    const auto got = room.read([](const auto& got) { return !got.empty(); });
    EXPECT_EQ(got, (std::vector<std::pair<std::size_t, std::uint8_t>>{{8, 200}}));
    EXPECT_EQ(publisher.dropped(), dropped + 2);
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
