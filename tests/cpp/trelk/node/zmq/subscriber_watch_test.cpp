#include "support/wait.hpp"
#include "trelk/node/zmq/subscriber_watch.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <optional>
#include <string>
#include <thread>

using namespace trelk;
using namespace std::chrono_literals;
using Clock = SubscriberWatch::Clock;

namespace {

constexpr std::size_t megabyte = 1 << 20;

// A subscriber to everything over tcp that connects once and tells when it was cut; it
// reads only when asked.
struct Peer {
    Peer(zmq::context_t& context, const std::string& endpoint, int receiveBuffer)
        : socket(context, zmq::socket_type::sub), monitor(context, zmq::socket_type::pair) {
        static std::atomic<int> peers{0};
        const std::string address = "inproc://peer-" + std::to_string(peers.fetch_add(1));
        if (zmq_socket_monitor(socket.handle(), address.c_str(), ZMQ_EVENT_DISCONNECTED) != 0) throw zmq::error_t();
        monitor.connect(address);
        socket.set(zmq::sockopt::rcvhwm, 2);
        if (receiveBuffer > 0) socket.set(zmq::sockopt::rcvbuf, receiveBuffer);
        socket.set(zmq::sockopt::reconnect_ivl, -1);
        socket.set(zmq::sockopt::linger, 0);
        socket.connect(endpoint);
        socket.set(zmq::sockopt::subscribe, "");
    }
    bool take(std::chrono::milliseconds wait) {
        zmq::pollitem_t item{static_cast<void*>(socket), 0, ZMQ_POLLIN, 0};
        zmq::message_t message;
        return zmq::poll(&item, 1, wait) > 0 && socket.recv(message, zmq::recv_flags::dontwait);
    }
    // Whether its connection ends within `wait`: ZeroMQ sees the end once what the system
    // holds for it was read.
    bool cut(std::chrono::milliseconds wait) {
        const auto until = Clock::now() + wait;
        do {
            zmq::pollitem_t item{static_cast<void*>(monitor), 0, ZMQ_POLLIN, 0};
            if (zmq::poll(&item, 1, 0ms) > 0) return true;
            take(10ms);
        } while (Clock::now() < until);
        return false;
    }
    zmq::socket_t socket;
    zmq::socket_t monitor;
};

// A publisher on loopback (or on an ipc endpoint in a private directory) with its watch,
// looked at after each message it sends.
struct Hub {
    explicit Hub(bool tcp = true) : publisher(context, zmq::socket_type::pub) {
        publisher.set(zmq::sockopt::linger, 0);
        publisher.set(zmq::sockopt::sndhwm, 1000);
        watch.emplace(context, publisher);
        if (!tcp) {
            std::string pattern = ::testing::TempDir() + "/velto-watch-XXXXXX";
            if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
            directory = pattern;
        }
        publisher.bind(tcp ? "tcp://127.0.0.1:*" : "ipc://" + directory + "/publish");
        endpoint = publisher.get(zmq::sockopt::last_endpoint);
    }
    ~Hub() {
        if (directory.empty()) return;
        publisher.close();
        std::remove((directory + "/publish").c_str());
        ::rmdir(directory.c_str());
    }
    void send(std::size_t size) {
        publisher.send(zmq::message_t(size), zmq::send_flags::none);
        watch->look(Clock::now(), true);
    }
    // Probes until each of `peers` took one: their subscriptions are in.
    template <class... Peers>
    bool subscribed(Peers&... peers) {
        bool took[] = {(static_cast<void>(peers), false)...};
        return testutil::waitUntil([&] {
            send(1);
            std::size_t i = 0;
            bool all = true;
            for (Peer* peer : {&peers...}) {
                took[i] = took[i] || peer->take(10ms);
                all = all && took[i++];
            }
            return all;
        });
    }
    // Sends 24 messages of a megabyte that `reader` takes as they come, then 16 that nobody
    // takes: more than a subscriber takes without reading. False when the reader missed one.
    bool readBy(Peer& reader) {
        for (int i = 0; i < 24; ++i) {
            send(megabyte);
            if (!reader.take(10s)) return false;
        }
        for (int i = 0; i < 16; ++i) send(megabyte);
        return true;
    }
    // Looks until the system's queues of every connection stood still for a while, as of
    // `at` when one is given.
    void settle(std::optional<Clock::time_point> at = std::nullopt) {
        for (int i = 0; i < 50; ++i) {
            std::this_thread::sleep_for(10ms);
            watch->look(at.value_or(Clock::now()), true);
        }
    }
    zmq::context_t context;
    zmq::socket_t publisher;
    std::optional<SubscriberWatch> watch;
    std::string directory;
    std::string endpoint;
};

// A subscriber seen to read, which took its last bytes at `from`: it is quiet only once it has
// taken nothing for three seconds, and is not waited for meanwhile; then it is cut.
void expectJudgedAsAReader(Hub& hub, Peer& peer, Clock::time_point from) {
    for (const auto pause : {200ms, 1500ms, 2900ms}) {
        hub.watch->look(from + pause, true);
        EXPECT_FALSE(hub.watch->soonQuiet(from + pause, 100ms, megabyte)) << pause.count() << " ms";
        EXPECT_FALSE(hub.watch->cutQuietest(from + pause, 100ms, megabyte)) << pause.count() << " ms";
    }
    hub.watch->look(from + 3100ms, true);
    EXPECT_TRUE(hub.watch->cutQuietest(from + 3100ms, 100ms, megabyte));
    EXPECT_TRUE(peer.cut(10s));
}

}  // namespace

// Both lag and both have read nothing for two seconds: the one that took 24 MB before is
// kept, the one that took only what fills its own queue is cut.
TEST(SubscriberWatch, OfTwoQuietOnesTheOneThatTookLeastIsCut) {
    Hub hub;
    zmq::context_t peers;
    Peer reader(peers, hub.endpoint, 0), silent(peers, hub.endpoint, 4096);
    ASSERT_TRUE(hub.subscribed(reader, silent));
    ASSERT_TRUE(hub.readBy(reader));
    hub.settle();
    const auto later = Clock::now() + 2s;
    hub.watch->look(later, true);
    ASSERT_TRUE(hub.watch->cutQuietest(later, 100ms));
    EXPECT_TRUE(silent.cut(10s)) << "the silent subscriber was not cut";
    EXPECT_FALSE(reader.cut(500ms)) << "the reader was cut";
}

// Of two quiet readers, the one that took least in its last run is cut first, also when
// the other has been quiet for longer. The big one reads 24 MB and stops; two seconds
// later the small one takes 8 MB and stops; three and a half seconds after that both are
// quiet readers.
TEST(SubscriberWatch, OfTwoQuietReadersTheOneWhoseLastRunTookLeastIsCut) {
    Hub hub;
    zmq::context_t peers;
    Peer big(peers, hub.endpoint, 0), small(peers, hub.endpoint, 4096);
    ASSERT_TRUE(hub.subscribed(big, small));
    ASSERT_TRUE(hub.readBy(big));
    const auto start = Clock::now();
    hub.settle(start);
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(small.take(10s));
    hub.settle(start + 2s);
    const auto later = start + 5500ms;
    hub.watch->look(later, true);
    ASSERT_TRUE(hub.watch->cutQuietest(later, 100ms));
    EXPECT_TRUE(small.cut(10s)) << "the reader whose last run took least was not cut";
    EXPECT_FALSE(big.cut(500ms)) << "the reader whose last run took most was cut";
}

// A subscriber that took much lately is quiet only once it has read nothing for three
// seconds: a reader may pause between bursts, and its library takes bytes off its
// connection a couple of messages at a time.
TEST(SubscriberWatch, AReaderThatPausesIsQuietOnlyAfterThreeSeconds) {
    Hub hub;
    zmq::context_t peers;
    Peer reader(peers, hub.endpoint, 0);
    ASSERT_TRUE(hub.subscribed(reader));
    ASSERT_TRUE(hub.readBy(reader));
    const auto start = Clock::now();  // its last bytes were taken since
    hub.settle();
    for (const auto pause : {300ms, 900ms, 1500ms, 2500ms}) {
        hub.watch->look(start + pause, true);
        EXPECT_FALSE(hub.watch->cutQuietest(start + pause, 100ms)) << pause.count() << " ms";
        EXPECT_FALSE(hub.watch->soonQuiet(start + pause, 100ms)) << "a reader is waited for";
    }
    hub.watch->look(start + 3500ms, true);
    EXPECT_TRUE(hub.watch->cutQuietest(start + 3500ms, 100ms));
    EXPECT_TRUE(reader.cut(10s));
}

// A subscriber with a small receive buffer that took a couple of messages and stopped may
// still be filling its own queue (slowly, on a loaded machine): it is one to wait for from
// its last bytes on, until it has been quiet long enough to be cut; one that took all is
// not. Every look is as of one time, so that neither has been quiet for any time at all.
TEST(SubscriberWatch, OneStillFillingItsQueueIsWaitedForAndOneCaughtUpIsNot) {
    Hub hub;
    zmq::context_t peers;
    Peer filling(peers, hub.endpoint, 4096), caughtUp(peers, hub.endpoint, 0);
    ASSERT_TRUE(hub.subscribed(filling, caughtUp));
    constexpr int sent = 8;
    for (int i = 0; i < sent; ++i) hub.publisher.send(zmq::message_t(megabyte), zmq::send_flags::none);
    for (int i = 0; i < sent; ++i) ASSERT_TRUE(caughtUp.take(10s));
    const auto at = Clock::now();
    hub.settle(at);
    const std::optional<Clock::time_point> soon = hub.watch->soonQuiet(at + 1ms, 100ms, megabyte);
    ASSERT_TRUE(soon) << "the subscriber filling its queue is not waited for";
    EXPECT_EQ(*soon, at + 100ms);
    EXPECT_FALSE(hub.watch->cutQuietest(at + 1ms, 100ms, megabyte));
    // Caught up, the other is not waited for: once the first is cut, none is.
    hub.watch->look(at + 200ms, true);
    ASSERT_TRUE(hub.watch->cutQuietest(at + 200ms, 100ms, megabyte));
    EXPECT_TRUE(filling.cut(10s));
    hub.watch->look(at + 201ms, true);
    EXPECT_FALSE(hub.watch->soonQuiet(at + 201ms, 100ms, megabyte)) << "the subscriber that took all is waited for";
    EXPECT_FALSE(caughtUp.cut(500ms));
}

// Whether a subscriber reads is seen from its pauses: one that took bytes again after a
// pause of its own (its library takes them a couple of messages at a time) is quiet only
// once it has taken nothing for three seconds, and is not waited for meanwhile; one not
// seen to read is quiet after a tenth of a second over tcp, two seconds over ipc.
TEST(SubscriberWatch, OneThatTookBytesAgainAfterAPauseIsJudgedOverSeconds) {
    for (const bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "ipc");
        Hub hub(tcp);
        zmq::context_t peers;
        Peer peer(peers, hub.endpoint, 4096);
        ASSERT_TRUE(hub.subscribed(peer));
        for (int i = 0; i < 8; ++i) hub.publisher.send(zmq::message_t(megabyte), zmq::send_flags::none);
        const auto filled = Clock::now();
        hub.settle(filled);
        hub.watch->look(filled + 400ms, true);
        const std::optional<Clock::time_point> soon = hub.watch->soonQuiet(filled + 400ms, 100ms, megabyte);
        if (tcp)
            EXPECT_FALSE(soon) << "quiet already";
        else
            EXPECT_EQ(soon, filled + 2s);
        // It takes two: its socket reads on.
        ASSERT_TRUE(peer.take(10s));
        ASSERT_TRUE(peer.take(10s));
        const auto resumed = filled + 500ms;
        hub.settle(resumed);
        expectJudgedAsAReader(hub, peer, resumed);
    }
}

// Over ipc, a subscriber seen to take small messages a step of kilobytes at a time is not
// cut for a large message: its cut would give back a few kilobytes. Once it stops and large
// messages fill what the system holds for it, it holds those, whatever it took before, and
// is cut.
TEST(SubscriberWatch, OverIpcOneThatTookSmallMessagesIsCutOnceLargeOnesFillItsConnection) {
    Hub hub(false);
    zmq::context_t peers;
    Peer peer(peers, hub.endpoint, 0);
    ASSERT_TRUE(hub.subscribed(peer));
    // Written one at a time, as a trickle of small messages is.
    for (int i = 0; i < 400; ++i) {
        hub.publisher.send(zmq::message_t(16), zmq::send_flags::none);
        std::this_thread::sleep_for(1ms);
    }
    hub.settle();
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(peer.take(10s));
    hub.settle();
    const auto small = Clock::now() + 5s;
    hub.watch->look(small, true);
    EXPECT_FALSE(hub.watch->cutQuietest(small, 100ms, 2 * megabyte)) << "cut while it holds small messages";
    while (peer.take(200ms)) {
    }
    hub.settle();
    for (int i = 0; i < 40; ++i) hub.publisher.send(zmq::message_t(64 * 1024), zmq::send_flags::none);
    hub.settle();
    const auto large = Clock::now() + 5s;
    hub.watch->look(large, true);
    EXPECT_TRUE(hub.watch->cutQuietest(large, 100ms, 2 * megabyte)) << "not cut while it holds large messages";
    EXPECT_TRUE(peer.cut(10s));
}

// Over ipc, a subscriber sent far more 1 MB messages than it takes, which takes two of them
// `steps` times, each 200 ms after the last on the watch's clock and held before it (so that
// its connection's level falls): when it took its last.
Clock::time_point takeInSteps(Hub& hub, Peer& peer, int steps) {
    for (int i = 0; i < 64; ++i) hub.publisher.send(zmq::message_t(megabyte), zmq::send_flags::none);
    auto at = Clock::now();
    hub.settle(at);
    hub.watch->look(at + 150ms, true);
    EXPECT_EQ(hub.watch->soonQuiet(at + 150ms, 100ms, megabyte), at + 2s) << "filling its queue, it reads";
    for (int step = 0; step < steps; ++step) {
        EXPECT_TRUE(peer.take(10s));
        EXPECT_TRUE(peer.take(10s));
        at += 200ms;
        hub.settle(at);
        hub.watch->look(at + 150ms, true);
    }
    return at;
}

// Over ipc, a subscriber that keeps taking bytes for seconds reads, though no pause of its
// own was seen: a steady reader's socket takes a couple of messages at a time, a tenth of a
// second or two apart, while one that never reads takes what fills its queue in one go.
// After 2.4 s of steps it is quiet only once it has taken nothing for three seconds, and is
// not waited for meanwhile. One that took bytes for only 1.2 s, as one that never reads may
// while it fills its queue on a loaded machine, is quiet after two.
TEST(SubscriberWatch, OverIpcOneThatKeepsTakingBytesForSecondsReads) {
    {
        Hub hub(false);
        zmq::context_t peers;
        Peer peer(peers, hub.endpoint, 0);
        ASSERT_TRUE(hub.subscribed(peer));
        expectJudgedAsAReader(hub, peer, takeInSteps(hub, peer, 12));
    }
    Hub hub(false);
    zmq::context_t peers;
    Peer peer(peers, hub.endpoint, 0);
    ASSERT_TRUE(hub.subscribed(peer));
    const Clock::time_point from = takeInSteps(hub, peer, 6);
    hub.watch->look(from + 1s, true);
    EXPECT_FALSE(hub.watch->cutQuietest(from + 1900ms, 100ms, megabyte)) << "cut before it was quiet for 2 s";
    hub.watch->look(from + 2100ms, true);
    EXPECT_TRUE(hub.watch->cutQuietest(from + 2100ms, 100ms, megabyte)) << "taken for one seen to read";
    EXPECT_TRUE(peer.cut(10s));
}

// Over ipc, a subscriber sent 4 KB messages one at a time until its connection is full, which
// takes them in steps 200 ms apart on the watch's clock: the publisher writes to its
// connection again only once it was read down to a quarter of its send buffer, so that its
// level only falls, step after step, for 2.2 s. It reads:
// after its last step it is quiet only once it has taken nothing for three seconds, and is
// not waited for meanwhile. In each step it takes messages until the watch, looking as of
// the step's time, saw the level fall.
TEST(SubscriberWatch, OverIpcOneWhoseConnectionOnlyFallsForSecondsReads) {
    Hub hub(false);
    zmq::context_t peers;
    Peer peer(peers, hub.endpoint, 0);
    ASSERT_TRUE(hub.subscribed(peer));
    while (peer.take(200ms)) {
    }
    // Written one at a time, each a block of the system's of its own: 600 KB, far more than
    // the connection's send buffer and the peer's socket's queue hold together, so that the
    // connection is full (the rest waits in the publisher's queue).
    constexpr int sent = 150;
    for (int i = 0; i < sent; ++i) {
        hub.publisher.send(zmq::message_t(4096), zmq::send_flags::none);
        std::this_thread::sleep_for(1ms);
    }
    auto at = Clock::now();
    const auto level = [&] {
        const std::vector<int> unread = hub.watch->unread();
        return unread.size() == 1 ? unread[0] : -1;
    };
    // The level the peer's socket leaves once its queue is full: it stands still, high enough
    // for twelve steps above a quarter of the send buffer (a publisher held up on a loaded
    // machine may leave it still for a moment at a lower level, half written).
    int last = -1;
    // The system does not always let the connection hold that much (it counts its blocks, not
    // their bytes): then the steps cannot be laid out, which is no finding of the watch's.
    if (!testutil::waitUntil(
            [&] {
                hub.settle(at);
                const int now = level();
                const bool still = now >= 160 * 1024 && now == last;
                last = now;
                return still;
            },
            10s))
        GTEST_SKIP() << "the connection's level never stood still above 160 KB, last at " << last;
    int taken = 0;
    for (int step = 0; step < 12; ++step) {
        at += 200ms;
        hub.watch->look(at, true);
        // What the peer's socket read since the last step's fall is seen as of this step.
        ASSERT_LE(level(), last) << "step " << step << ": the connection was refilled";
        last = level();
        // Its socket reads on once its program took half its queue: two messages at once,
        // then one at a time until the fall is seen.
        bool fell = false;
        for (int i = 0; !fell && taken < sent; ++i) {
            ASSERT_TRUE(peer.take(10s)) << "step " << step;
            ++taken;
            if (i == 0) continue;
            fell = testutil::waitUntil(
                [&] {
                    hub.watch->look(at, true);
                    return level() < last;
                },
                2s);
        }
        ASSERT_TRUE(fell) << "step " << step << ": the level never fell";
        last = level();
        // Above a quarter of its send buffer: the publisher would write to it only below.
        ASSERT_GT(last, 64 * 1024) << "step " << step << ": the connection was nearly emptied";
    }
    for (const auto pause : {200ms, 1500ms, 2900ms}) {
        hub.watch->look(at + pause, true);
        EXPECT_FALSE(hub.watch->soonQuiet(at + pause, 100ms)) << pause.count() << " ms";
        EXPECT_FALSE(hub.watch->cutQuietest(at + pause, 100ms)) << pause.count() << " ms";
    }
    hub.watch->look(at + 3100ms, true);
    EXPECT_TRUE(hub.watch->cutQuietest(at + 3100ms, 100ms));
    EXPECT_TRUE(peer.cut(10s));
}
