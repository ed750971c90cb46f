#include "helpers.hpp"

#include "camera/dvs_event.hpp"
#include "vor/event.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <any>
#include <cstring>
#include <memory>
#include <thread>

using camera::event::DvsEvent;
using graph::nodes::BasicSinkNode;
using graph::nodes::BasicSourceNode;
using graph::nodes::BufferSinkNode;
using graph::nodes::EventCounterSink;
using graphtest::Relay;

namespace {

TEST(VorEvent, LayoutAndName) {
    static_assert(sizeof(vor::Event) == 40);
    vor::Event e(1, 2, 3, 4, 5, 6);
    unsigned char raw[40];
    std::memcpy(raw, &e, sizeof raw);
    const unsigned char expected[40] = {1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0,
                                        0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0};
    EXPECT_EQ(std::memcmp(raw, expected, sizeof raw), 0);
    EXPECT_EQ(trelk::RegisterImplementation<vor::Event>::registerName(), "vor::Event");
    EXPECT_EQ(trelk::RegisterImplementation<viz::Event>::registerName(), "vor::Event");
    EXPECT_EQ(trelk::getNumMembers<vor::Event>(), 6u);
    EXPECT_EQ(trelk::RegisterImplementation<DvsEvent>::registerName(), "camera::event::DvsEvent");
}

TEST(SourceNode, WriteSharesOneBatchAndSkipsEmpty) {
    BasicSourceNode<DvsEvent> source;
    Relay<DvsEvent> a, b;
    auto gone = std::make_unique<Relay<DvsEvent>>();
    ASSERT_TRUE(source.connectTo(a));
    ASSERT_TRUE(source.connectTo(*gone));
    ASSERT_TRUE(source.connectTo(b));
    gone.reset();

    source.write({});
    EXPECT_TRUE(a.drain().empty());
    EXPECT_EQ(source.destinationCount(), 3u);  // empty writes do not prune

    const std::vector<DvsEvent> events = {{1, 2, true, 3}, {4, 5, false, 6}, {7, 8, true, 9}};
    source.write(events);
    auto gotA = a.drain(), gotB = b.drain();
    ASSERT_EQ(gotA.size(), 1u);
    ASSERT_EQ(gotB.size(), 1u);
    EXPECT_EQ(gotA[0].get(), gotB[0].get());
    EXPECT_EQ(*gotA[0], events);
    EXPECT_EQ(source.destinationCount(), 2u);
}

TEST(SourceNode, WriteOwnedSendsTheVectorItself) {
    BasicSourceNode<DvsEvent> source;
    Relay<DvsEvent> sink;
    ASSERT_TRUE(source.connectTo(sink));
    source.writeOwned({});
    EXPECT_TRUE(sink.drain().empty());

    std::vector<DvsEvent> events(2048, DvsEvent{1, 2, true, 3});  // past the pooled size
    const DvsEvent* storage = events.data();
    source.writeOwned(std::move(events));
    const auto got = sink.drain();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->data(), storage);
    EXPECT_EQ(got[0]->size(), 2048u);
}

// Writes join the batch sent last while its one destination, a reader of events as one
// stream, has not taken it, up to the room of a batch and only from the thread that sent
// it; anything else goes as a batch of its own, after it.
TEST(SourceNode, WritesJoinTheBatchNotTakenYet) {
    using graph::nodes::openBatchRoom;
    const auto numbered = [](int from, std::size_t count) {
        std::vector<int> out(count);
        for (std::size_t i = 0; i < count; ++i) out[i] = from + static_cast<int>(i);
        return out;
    };
    const auto sizes = [](const std::vector<Batch<int>>& batches) {
        std::vector<std::size_t> out;
        for (const auto& b : batches) out.push_back(b->size());
        return out;
    };
    using Sizes = std::vector<std::size_t>;
    {
        BasicSourceNode<int> source;
        Relay<int> sink;
        ASSERT_TRUE(source.connectTo(sink));
        source.write({1});
        source.write({2});  // each batch on its own: the reader takes no open batches
        EXPECT_EQ(sizes(sink.drain()), (Sizes{1, 1}));
        sink.channel().acceptOpenItems();
        source.write(numbered(0, 3));
        source.writeOwned(numbered(3, 2));  // small enough to join
        source.write(numbered(5, 1));
        auto got = sink.drain();
        EXPECT_EQ(sizes(got), (Sizes{6}));
        EXPECT_EQ(graphtest::flatten(got), numbered(0, 6));
        source.write(numbered(6, 1));  // the last one was taken
        source.write(numbered(7, openBatchRoom - 1));
        source.write(numbered(7 + int(openBatchRoom) - 1, 2));  // past the room
        std::vector<int> big = numbered(7 + int(openBatchRoom) + 1, openBatchRoom);
        const int* storage = big.data();
        source.writeOwned(std::move(big));  // as large as the room: sent as it is
        source.write(numbered(7 + 2 * int(openBatchRoom) + 1, 1));
        got = sink.drain();
        EXPECT_EQ(sizes(got), (Sizes{openBatchRoom, 2, openBatchRoom, 1}));
        EXPECT_EQ(got[2]->data(), storage);
        EXPECT_EQ(graphtest::flatten(got), numbered(6, 2 * openBatchRoom + 3));
    }
    {
        // Another item this thread sends into the same channel comes after the batch.
        BasicSourceNode<int> source;
        Relay<int> relay, sink;
        sink.channel().acceptOpenItems();
        ASSERT_TRUE(source.connectTo(sink));
        ASSERT_TRUE(relay.connectTo(sink));
        source.write({1});
        relay.forward(std::make_shared<std::vector<int>>(1, 2));
        source.write({3});
        EXPECT_EQ(graphtest::flatten(sink.drain()), (std::vector<int>{1, 2, 3}));
    }
    {
        // Another thread's write goes as a batch of its own; and with two destinations
        // every write is one batch shared by both.
        BasicSourceNode<int> source;
        Relay<int> a, b;
        a.channel().acceptOpenItems();
        b.channel().acceptOpenItems();
        ASSERT_TRUE(source.connectTo(a));
        source.write({1});
        std::thread([&] { source.write({2}); }).join();
        EXPECT_EQ(sizes(a.drain()), (Sizes{1, 1}));
        ASSERT_TRUE(source.connectTo(b));
        source.write({3});
        source.write({4});
        const auto gotA = a.drain(), gotB = b.drain();
        EXPECT_EQ(sizes(gotA), (Sizes{1, 1}));
        ASSERT_EQ(gotB.size(), 2u);
        EXPECT_EQ(gotA[1].get(), gotB[1].get());
        EXPECT_EQ(graphtest::flatten(gotB), (std::vector<int>{3, 4}));
    }
}

TEST(SourceNode, ConnectsOnlyThroughBoxedHandlesOfItsType) {
    BasicSourceNode<DvsEvent> source;
    BufferSinkNode<DvsEvent> sink;
    BufferSinkNode<vor::Event> otherType;
    const trelk::BoxedPtr good = sink.getInput();
    EXPECT_EQ(good.type, "const std::any*");
    EXPECT_EQ(good.pid, trelk::detail::currentPid());

    trelk::BoxedPtr foreign = good, wrongType = good, null = good;
    foreign.pid += 1;
    wrongType.type = "int*";
    null.address = 0;
    for (const auto& box : {foreign, wrongType, null, otherType.getInput()}) {
        EXPECT_FALSE(source.addDestination(box));
        EXPECT_FALSE(source.removeDestination(box));
    }
    EXPECT_EQ(source.destinationCount(), 0u);

    auto gone = std::make_unique<BufferSinkNode<DvsEvent>>();
    const trelk::BoxedPtr stale = gone->getInput();
    gone.reset();
    EXPECT_FALSE(source.addDestination(stale));

    EXPECT_TRUE(source.addDestination(good));
    source.write({{1, 1, true, 1}});
    EXPECT_EQ(sink.getEvents().size(), 1u);
    EXPECT_TRUE(source.removeDestination(good));
    EXPECT_FALSE(source.removeDestination(good));
}

TEST(BufferSink, GetOperationsReturnAndClearTheEvents) {
    BasicSourceNode<int> source;
    BufferSinkNode<int> sink;
    ASSERT_TRUE(source.connectTo(sink));
    EXPECT_TRUE(sink.getEvents().empty());

    source.write({1, 2});
    source.write({3, 4, 5});
    EXPECT_TRUE(sink.isEmpty());  // queued batches do not count
    EXPECT_EQ(sink.getNEvents(3, std::nullopt, {}), (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(sink.isEmpty());
    source.write({6});
    EXPECT_EQ(sink.getEvents(), (std::vector<int>{4, 5, 6}));

    source.write({7});
    EXPECT_TRUE(sink.getNEvents(0, std::nullopt, {}).empty());
    EXPECT_FALSE(sink.isEmpty());  // drained into the buffer, kept there
    EXPECT_EQ(sink.getEventsBlocking(std::chrono::milliseconds(0), {}), (std::vector<int>{7}));
    EXPECT_TRUE(sink.getEventsBlocking(std::chrono::milliseconds(0), {}).empty());

    // One event per batch: the batches past the n taken are drained too, into the buffer.
    for (int event = 1; event <= 5; ++event) source.write({event});
    EXPECT_EQ(sink.getNEvents(3, std::nullopt, {}), (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(sink.isEmpty());
    EXPECT_EQ(sink.getNEvents(2, std::chrono::milliseconds(0), {}), (std::vector<int>{4, 5}));
    EXPECT_TRUE(sink.isEmpty());
}

// Large batches are held as they came, without a copy, and let go once read; small ones
// are copied together. Reads hand out runs in order across batch boundaries.
TEST(BufferSink, HoldsLargeBatchesUntilReadAndCopiesSmallOnes) {
    BufferSinkNode<int> sink;
    using Queue = wendle::Channel<graph::nodes::Batch<int>>;
    const auto queue = std::any_cast<std::weak_ptr<Queue>>(*sink.getInputChannel()).lock();
    ASSERT_TRUE(queue);
    std::vector<int> expected;
    std::vector<std::weak_ptr<std::vector<int>>> large;
    for (const std::size_t size : {1000u, 1u, 2u, 300u, 255u, 5000u, 3u}) {
        auto batch = std::make_shared<std::vector<int>>(size);
        for (int& event : *batch) expected.push_back(event = static_cast<int>(expected.size()));
        if (size >= 256) large.push_back(batch);
        queue->enqueue(std::move(batch));
    }
    queue->enqueue(nullptr);
    queue->enqueue(std::make_shared<std::vector<int>>());
    sink.waitForNEvents(0, std::nullopt, {});
    ASSERT_EQ(sink.bufferedEvents(), expected.size());
    for (const auto& batch : large) EXPECT_FALSE(batch.expired());  // held, not copied

    std::vector<int> read;
    std::vector<std::size_t> runs;
    const auto take = [&](std::size_t n) {
        sink.takeEvents(n, [&](const int* first, std::size_t count) {
            read.insert(read.end(), first, first + count);
            runs.push_back(count);
        });
    };
    take(999);
    EXPECT_EQ(runs, (std::vector<std::size_t>{999}));
    EXPECT_EQ(sink.bufferedEvents(), expected.size() - 999);
    EXPECT_FALSE(large[0].expired());
    take(2);  // the first batch's last event, then the first of the copied 1 + 2
    EXPECT_TRUE(large[0].expired());
    EXPECT_EQ(runs, (std::vector<std::size_t>{999, 1, 1}));
    take(10000);
    EXPECT_EQ(runs, (std::vector<std::size_t>{999, 1, 1, 2, 300, 255, 5000, 3}));
    EXPECT_EQ(read, expected);
    EXPECT_TRUE(sink.isEmpty());
    for (const auto& batch : large) EXPECT_TRUE(batch.expired());

    // Emptied, the sink takes small batches again, read whole or in part.
    queue->enqueue(std::make_shared<std::vector<int>>(std::vector<int>{1, 2}));
    queue->enqueue(std::make_shared<std::vector<int>>(std::vector<int>{3}));
    EXPECT_EQ(sink.getNEvents(1, std::nullopt, {}), (std::vector<int>{1}));
    queue->enqueue(std::make_shared<std::vector<int>>(std::vector<int>{4}));
    EXPECT_EQ(sink.getEvents(), (std::vector<int>{2, 3, 4}));
}

TEST(BufferSink, TimeOutAndInterrupt) {
    BasicSourceNode<int> source;
    BufferSinkNode<int> sink;
    ASSERT_TRUE(source.connectTo(sink));
    source.write({1, 2, 3, 4});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sink.getNEvents(10, std::chrono::milliseconds(50), {}).size(), 4u);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(50));
    EXPECT_LT(took, std::chrono::milliseconds(1000));

    int calls = 0;
    EXPECT_TRUE(sink.getEventsBlocking(std::nullopt, [&] { return ++calls == 3; }).empty());
    EXPECT_EQ(calls, 3);

    // An event arriving from another thread ends a wait without time-out.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        source.write({9});
    });
    EXPECT_EQ(sink.getEventsBlocking(std::nullopt, {}), (std::vector<int>{9}));
    late.join();

    source.write({5});
    EXPECT_THROW(sink.getNEvents(2, std::nullopt, [] () -> bool { throw std::runtime_error("interrupted"); }),
                 std::runtime_error);
    EXPECT_EQ(sink.getEvents(), (std::vector<int>{5}));  // what was drained stays
}

// A producer far faster than the reader: reads take what was queued and return, they do
// not chase the producer (and grow their buffer) for as long as it runs.
TEST(BufferSink, ReadsReturnWhileAFasterProducerRuns) {
    BufferSinkNode<int> sink;
    EventCounterSink<int> counter;
    using Queue = wendle::Channel<graph::nodes::Batch<int>>;
    const auto queueOf = [](const std::any* handle) { return std::any_cast<std::weak_ptr<Queue>>(*handle).lock(); };
    const auto batch = std::make_shared<std::vector<int>>(1024, 7);
    std::atomic<bool> stop{false};
    std::thread producer([&, sinkQueue = queueOf(sink.getInputChannel()), counterQueue = queueOf(counter.getInputChannel())] {
        for (int i = 0; i < 100000 && !stop.load(); ++i) {
            sinkQueue->enqueue(batch);
            counterQueue->enqueue(batch);
        }
    });
    const auto events = sink.getNEvents(50000, std::chrono::milliseconds(20000), {});
    const auto counted = counter.getCount();
    stop.store(true);
    producer.join();
    EXPECT_EQ(events.size(), 50000u);
    EXPECT_EQ(counted % 1024, 0u);
}

TEST(CounterSink, CountsEventsAndResets) {
    BasicSourceNode<vor::Event> source;
    EventCounterSink<vor::Event> counter;
    ASSERT_TRUE(source.connectTo(counter));
    source.write(std::vector<vor::Event>(3));
    source.write(std::vector<vor::Event>(4));
    counter.apply();  // takes one batch
    EXPECT_EQ(counter.getCount(), 7u);
    EXPECT_EQ(counter.getCount(), 0u);
    const auto start = std::chrono::steady_clock::now();
    counter.apply();  // nothing queued: waits about 10 ms
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9));
}

TEST(BasicSink, GetEventBufTakesOneBatchPerApply) {
    BasicSourceNode<int> source;
    BasicSinkNode<int> sink;
    ASSERT_TRUE(source.connectTo(sink));
    source.write({1, 2});
    source.write({3});
    sink.apply();
    EXPECT_EQ(sink.getEventBuf(), (std::vector<int>{1, 2, 3}));  // its own apply takes the second
    EXPECT_TRUE(sink.getEventBuf().empty());
    EXPECT_EQ(sink.getInput().type, "const std::any*");
}

// A producer writes while remote-call threads connect and disconnect sinks.
TEST(SourceNode, ConcurrentWriteAndBoxedEdits) {
    BasicSourceNode<int> source;
    BufferSinkNode<int> steady;
    ASSERT_TRUE(source.addDestination(steady.getInput()));
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < 3000; ++i) source.write({i});
        done = true;
    });
    std::thread editor([&] {
        while (!done) {
            BufferSinkNode<int> transient;
            source.addDestination(transient.getInput());
            source.removeDestination(transient.getInput());
            source.addDestination(transient.getInput());
        }
    });
    producer.join();
    editor.join();
    const auto got = steady.getEvents();
    ASSERT_EQ(got.size(), 3000u);
    for (int i = 0; i < 3000; ++i) ASSERT_EQ(got[i], i);
}

}  // namespace
