/*
 * Sends event records over local ZeroMQ publish/subscribe connections and checks what arrives,
 * both through the receiving node and through raw sockets that expose the frames. Records pass
 * from a source node into the streamer's queue, go out on apply(), and reach the receiver's
 * destinations from its own receive thread. Delivery is asynchronous and a publisher drops
 * messages for subscribers it does not know yet, so the tests resend and poll rather than expect
 * the first message to arrive. An endpoint has to be bound before boundEndpoint() can be handed to
 * a receiver.
 */
#include "helpers.hpp"

#include "graph/nodes/zmq_stream.hpp"
#include "vor/event.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

using graph::nodes::BasicSourceNode;
using graph::nodes::ZMQReceivingNode;
using graph::nodes::ZMQStreamingNode;
using testutil::waitUntil;
using graphtest::Relay;

namespace {

// Feeds the streamer until the receiver's destination sees something: a subscription
// reaches the publisher only some milliseconds after connect.
std::vector<graphtest::Batch<vor::Event>> pump(BasicSourceNode<vor::Event>& source,
                                               ZMQStreamingNode<vor::Event>& streamer, Relay<vor::Event>& out,
                                               const std::vector<vor::Event>& records) {
    // Returns the batches of the first drain that finds something, which may be several copies of
    // the same records. If waiting gives up first, the result is empty, so callers check for that
    // before they index it.
    std::vector<graphtest::Batch<vor::Event>> got;
    waitUntil([&] {
        source.write(records);
        streamer.apply();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        got = out.drain();
        return !got.empty();
    });
    return got;
}

TEST(ZMQStream, LoopbackTcpCarriesRecordsByteExact) {
    BasicSourceNode<vor::Event> source;
    ZMQStreamingNode<vor::Event> streamer;
    ASSERT_TRUE(source.connectTo(streamer));
    // The asterisk lets ZeroMQ pick a free port, so the real address is known only from
    // boundEndpoint() after this call.
    streamer.setStreamerEndpoint("tcp://127.0.0.1:*");
    streamer.setStreamerHeader(7);

    // A raw subscriber sees the wire form.
    zmq::context_t context;
    zmq::socket_t raw(context, zmq::socket_type::sub);
    raw.set(zmq::sockopt::subscribe, "");
    // With a receive timeout of 5 ms, recv() returns an empty result instead of blocking, which
    // lets the polling loops below send again or retry.
    raw.set(zmq::sockopt::rcvtimeo, 5);
    raw.connect(streamer.boundEndpoint());

    ZMQReceivingNode<vor::Event> receiver;
    Relay<vor::Event> out;
    ASSERT_TRUE(receiver.connectTo(out));
    receiver.setReceiverEndpoint(streamer.boundEndpoint());

    // The all-ones values in the first and fifth fields would reveal a field that is narrowed or
    // sign-changed on the way.
    const std::vector<vor::Event> records = {vor::Event(1, 2, 3, 4, 5, 6), vor::Event(~0ull, 0, 7, 8, 9, 10),
                                             vor::Event(11, 12, 13, 14, 0xFFFFFFFFu, 16)};
    const auto got = pump(source, streamer, out, records);
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got[0]->size(), 3u);
    // Three records of 40 bytes each make the 120 bytes compared here.
    EXPECT_EQ(std::memcmp(got[0]->data(), records.data(), 120), 0);

    // The raw subscriber may join later than the receiver: keep the stream going until it hears.
    zmq::message_t first, second;
    ASSERT_TRUE(waitUntil([&] {
        if (raw.recv(first)) return true;
        source.write(records);
        streamer.apply();
        return false;
    }));
    ASSERT_TRUE(first.more());
    ASSERT_TRUE(raw.recv(second));
    // The header value 7 travels as eight bytes, lowest byte first. The explicit length is needed
    // because the string would otherwise end at its first zero byte.
    EXPECT_EQ(graph::nodes::detail::frameBytes(first), std::string("\x07\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(graph::nodes::detail::frameBytes(second),
              std::string(reinterpret_cast<const char*>(records.data()), 120));

    // An empty batch travels as an empty second frame and arrives as an empty batch.
    // Batches of records sent above may still be on their way: each must be whole.
    Relay<vor::Event> upstream;
    ASSERT_TRUE(upstream.connectTo(streamer));
    bool emptyArrived = false;
    // The empty batch is sent anew on each turn until one arrives. Batches that come before it
    // must still hold the three records, byte for byte.
    ASSERT_TRUE(waitUntil([&] {
        upstream.forward(std::make_shared<std::vector<vor::Event>>());
        streamer.apply();
        for (const auto& batch : out.drain()) {
            if (batch->empty()) {
                emptyArrived = true;
                continue;
            }
            EXPECT_EQ(batch->size(), 3u);
            EXPECT_EQ(std::memcmp(batch->data(), records.data(), 120), 0);
        }
        return emptyArrived;
    }));
    // Messages with records may be queued ahead of the empty one, so this reads pair by pair until
    // a second frame of size zero turns up. A timeout on either frame just starts another turn.
    ASSERT_TRUE(waitUntil([&] {
        if (!raw.recv(first)) return false;
        EXPECT_TRUE(first.more());
        if (!raw.recv(second)) return false;
        if (second.size() != 0)
            EXPECT_EQ(graph::nodes::detail::frameBytes(second),
                      std::string(reinterpret_cast<const char*>(records.data()), 120));
        return second.size() == 0;
    }));
}

TEST(ZMQStream, WithoutEndpointKeepsBatchesQueued) {
    BasicSourceNode<vor::Event> source;
    ZMQStreamingNode<vor::Event> streamer;
    ASSERT_TRUE(source.connectTo(streamer));
    // This batch waits in the streamer's input, because the apply() that follows has no endpoint
    // to send it to.
    source.write({vor::Event()});
    streamer.apply();
    EXPECT_EQ(streamer.boundEndpoint(), "");
    streamer.setStreamerEndpoint("tcp://127.0.0.1:*");
    // The queued batch is still there: the bound node now takes it.
    const auto start = std::chrono::steady_clock::now();
    // No subscriber is connected, so the contents cannot be observed; the test checks only that
    // apply() returns within 500 ms when a batch is already waiting.
    streamer.apply();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST(ZMQStream, MalformedFramesAreDroppedNotOverRead) {
    zmq::context_t context;
    // A plain publisher stands in for the streaming node, since it can send frames of any length.
    zmq::socket_t pub(context, zmq::socket_type::pub);
    pub.bind("tcp://127.0.0.1:*");
    const std::string endpoint = pub.get(zmq::sockopt::last_endpoint);

    ZMQReceivingNode<vor::Event> receiver;
    Relay<vor::Event> out;
    ASSERT_TRUE(receiver.connectTo(out));
    receiver.setReceiverEndpoint(endpoint);

    const vor::Event good(1, 2, 3, 4, 5, 6);
    auto send = [&](const std::string& header, const std::string& body) {
        pub.send(zmq::buffer(header), zmq::send_flags::sndmore);
        pub.send(zmq::buffer(body), zmq::send_flags::none);
    };
    const std::string header8(8, '\0');
    const std::string goodBody(reinterpret_cast<const char*>(&good), sizeof good);
    // Wait until the subscription is live.
    std::vector<graphtest::Batch<vor::Event>> got;
    ASSERT_TRUE(waitUntil([&] {
        send(header8, goodBody);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        got = out.drain();
        return !got.empty();
    }));
    // Probes sent before the subscription was noticed may still be arriving. They are given time
    // and thrown away before the drop counter is read as a baseline.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out.drain();
    const auto droppedBefore = receiver.droppedMessages();

    struct Case {
        std::string header, body;
    };
    // A valid message has a header of exactly 8 bytes and a body that is a multiple of 40. The
    // last two cases miss by one byte on either side, with 41 and 39.
    const Case bad[] = {{std::string(3, '\0'), goodBody},  // header too short
                        {std::string(9, '\0'), goodBody},  // header too long
                        {header8, goodBody + "x"},         // not whole records
                        {header8, std::string(39, 'y')}};
    for (const auto& c : bad) send(c.header, c.body);
    // One connection delivers messages in order, so once this 80-byte message has come through as
    // two records, the four bad ones before it have been handled and the counter can be compared.
    send(header8, goodBody + goodBody);
    // The two-event message comes after the bad ones (late probes carry one event each).
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& batch : out.drain())
            if (batch && batch->size() == 2) return true;
        return false;
    }));
    EXPECT_EQ(receiver.droppedMessages() - droppedBefore, 4u);
}

TEST(ZMQStream, SecondReceiverEndpointSwitchesStream) {
    ZMQStreamingNode<vor::Event> first, second;
    BasicSourceNode<vor::Event> source1, source2;
    ASSERT_TRUE(source1.connectTo(first));
    ASSERT_TRUE(source2.connectTo(second));
    first.setStreamerEndpoint("tcp://127.0.0.1:*");
    second.setStreamerEndpoint("tcp://127.0.0.1:*");
    ZMQReceivingNode<vor::Event> receiver;
    Relay<vor::Event> out;
    ASSERT_TRUE(receiver.connectTo(out));

    receiver.setReceiverEndpoint(first.boundEndpoint());
    auto got = pump(source1, first, out, {vor::Event(1, 0, 0, 0, 0, 0)});
    ASSERT_FALSE(got.empty());
    EXPECT_EQ((*got[0])[0].a, 1u);

    receiver.setReceiverEndpoint(second.boundEndpoint());
    // Discards what the first stream delivered before the switch; a leftover record with a = 1
    // would fail the check for 2 below.
    out.drain();
    got = pump(source2, second, out, {vor::Event(2, 0, 0, 0, 0, 0)});
    ASSERT_FALSE(got.empty());
    for (const auto& b : got) EXPECT_EQ((*b)[0].a, 2u);
    // The first stream no longer reaches the receiver.
    source1.write({vor::Event(1, 0, 0, 0, 0, 0)});
    first.apply();
    // Gives a stray message time to arrive. An empty drain passes the loop, and so do late copies
    // from the second stream.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    for (const auto& b : out.drain()) EXPECT_EQ((*b)[0].a, 2u);
}

// The receive thread forwards while other threads add and remove destinations.
TEST(ZMQStream, ReceiverForwardsWhileDestinationsChange) {
    ZMQStreamingNode<vor::Event> streamer;
    BasicSourceNode<vor::Event> source;
    ASSERT_TRUE(source.connectTo(streamer));
    streamer.setStreamerEndpoint("tcp://127.0.0.1:*");
    ZMQReceivingNode<vor::Event> receiver;
    graph::nodes::BufferSinkNode<vor::Event> steady;
    ASSERT_TRUE(receiver.addDestination(steady.getInput()));
    receiver.setReceiverEndpoint(streamer.boundEndpoint());
    // Repeats until the subscription is live, so that the numbered records are not sent before
    // anyone listens.
    ASSERT_TRUE(waitUntil([&] {
        source.write({vor::Event()});
        streamer.apply();
        return !steady.getEvents().empty();
    }));
    std::atomic<bool> done{false};
    std::thread editor([&] {
        while (!done) {
            graph::nodes::BufferSinkNode<vor::Event> transient;
            receiver.addDestination(transient.getInput());
            receiver.removeDestination(transient.getInput());
            // The second registration is left in place on purpose: the sink is destroyed at the
            // end of the pass while the receiver may still list it, so forwarding also meets
            // destinations whose node has gone.
            receiver.addDestination(transient.getInput());
        }
    });
    // Numbered from 1: warm-up records (a = 0) still in flight are told apart and dropped.
    for (int i = 1; i <= 300; ++i) {
        source.write({vor::Event(static_cast<std::uint64_t>(i), 0, 0, 0, 0, 0)});
        streamer.apply();
    }
    std::vector<vor::Event> got;
    // Each getEvents() call hands over only what came since the last one, so the pieces are
    // appended. Waiting ends at record 300, the last one sent; if it never comes, the check on the
    // last record fails.
    waitUntil([&] {
        auto more = steady.getEvents();
        got.insert(got.end(), more.begin(), more.end());
        return !got.empty() && got.back().a == 300;
    });
    done = true;
    editor.join();
    got.erase(std::remove_if(got.begin(), got.end(), [](const vor::Event& e) { return e.a == 0; }), got.end());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().a, 300u);
    // The strict comparison rejects repeated as well as reordered records. Gaps in the numbering
    // are accepted.
    for (std::size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1].a, got[i].a);  // in order
}

TEST(ZMQStream, IpcEndpointTakesNothingInUse) {
    // mkdtemp() writes the unique suffix over the X characters, so this must be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/velto-graph-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/data.txt";
    std::ofstream(file) << "keep me";
    ZMQStreamingNode<vor::Event> streamer;
    // An ordinary file already stands at this path. Binding has to fail and leave both the file's
    // contents and the node's empty endpoint as they were.
    EXPECT_THROW(streamer.setStreamerEndpoint("ipc://" + file), zmq::error_t);
    EXPECT_EQ(streamer.boundEndpoint(), "");
    std::ifstream kept(file);
    std::string text;
    std::getline(kept, text);
    EXPECT_EQ(text, "keep me");

    const std::string socketPath = std::string(dir) + "/stream.sock";
    // The earlier failure does not spoil the node: the same streamer can still bind to a free
    // path.
    streamer.setStreamerEndpoint("ipc://" + socketPath);
    EXPECT_EQ(streamer.boundEndpoint(), "ipc://" + socketPath);
    // Another streamer cannot take the live socket from it.
    ZMQStreamingNode<vor::Event> thief;
    EXPECT_THROW(thief.setStreamerEndpoint("ipc://" + socketPath), zmq::error_t);
    EXPECT_EQ(thief.boundEndpoint(), "");
    // A tcp address already in use fails and the bound socket stays.
    ZMQStreamingNode<vor::Event> other;
    other.setStreamerEndpoint("tcp://127.0.0.1:*");
    // The old socket must outlive the failed change, so the reported endpoint is still the ipc
    // one.
    EXPECT_THROW(streamer.setStreamerEndpoint(other.boundEndpoint()), zmq::error_t);
    EXPECT_EQ(streamer.boundEndpoint(), "ipc://" + socketPath);
    // rmdir() removes only an empty directory, so the socket and the data file go first.
    std::remove(socketPath.c_str());
    std::remove(file.c_str());
    ::rmdir(dir);
}

}  // namespace
