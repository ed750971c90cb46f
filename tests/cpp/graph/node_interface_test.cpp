#include "helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <numeric>
#include <thread>
#include <utility>
#include <vector>

using graphtest::Batch;
using graphtest::Relay;

namespace {

struct IntSource : wendle::SourceInterface<Batch<int>> {
    void forward(const Batch<int>& b) { this->forwardResult(b); }
};
struct IntSink : wendle::SinkInterface<Batch<int>> {};

// A reader waiting on a channel wakes for each item another thread enqueues: two threads
// bounce an item back and forth, each waiting up to 30 s, and a lost wake-up would cost
// one of those 30 s. With nothing enqueued the wait ends after its time-out.
TEST(Channel, WaitingReaderWakesForEachItem) {
    using Clock = std::chrono::steady_clock;
    wendle::Channel<int> there, back;
    constexpr int rounds = 2000;
    std::thread echo([&] {
        int item = 0;
        for (int i = 0; i < rounds; ++i) {
            if (!there.wait_dequeue_timed(item, std::chrono::seconds(30))) return;
            back.enqueue(item + 1);
        }
    });
    const auto start = Clock::now();
    int item = 0;
    for (int i = 0; i < rounds; ++i) {
        there.enqueue(i);
        ASSERT_TRUE(back.wait_dequeue_timed(item, std::chrono::seconds(30))) << "round " << i;
        ASSERT_EQ(item, i + 1);
    }
    echo.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(25));

    const auto waitFrom = Clock::now();
    EXPECT_FALSE(there.wait_dequeue_timed(item, std::chrono::milliseconds(20)));
    EXPECT_GE(Clock::now() - waitFrom, std::chrono::milliseconds(20));
}

// The reader takes items from the queue in runs: what it holds of a run still counts as
// queued, leaves before anything queued later, and goes when the channel closes.
TEST(Channel, ItemsTakenInRunsKeepTheirOrderAndCount) {
    wendle::Channel<std::shared_ptr<int>> channel;
    for (int i = 0; i < 40; ++i) channel.enqueue(std::make_shared<int>(i));
    std::shared_ptr<int> item;
    ASSERT_TRUE(channel.try_dequeue(item));
    EXPECT_EQ(*item, 0);
    EXPECT_EQ(channel.size_approx(), 39u);

    channel.enqueue(std::make_shared<int>(40));
    std::vector<int> taken;
    channel.takeQueued([&](std::shared_ptr<int> next) { taken.push_back(*next); });
    std::vector<int> expected(40);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(taken, expected);
    EXPECT_EQ(channel.size_approx(), 0u);

    // Closing drops the items of the run not handed out with those still queued.
    std::vector<std::weak_ptr<int>> left;
    for (int i = 0; i < 20; ++i) {
        auto next = std::make_shared<int>(100 + i);
        left.push_back(next);
        channel.enqueue(std::move(next));
    }
    ASSERT_TRUE(channel.try_dequeue(item));
    EXPECT_EQ(*item, 100);
    left.erase(left.begin());
    channel.close();
    EXPECT_EQ(channel.size_approx(), 0u);
    EXPECT_FALSE(channel.try_dequeue(item));
    for (const auto& gone : left) EXPECT_TRUE(gone.expired());
}

// Several producers and one reader at once: each producer's items leave in its order,
// none is lost or doubled, and size_approx read by a third thread meanwhile stays sane.
TEST(Channel, ProducersKeepTheirOrderThroughOneReader) {
    constexpr int producers = 3, each = 20000;
    wendle::Channel<std::pair<int, int>> channel;
    std::atomic<bool> done{false};
    std::thread watcher([&] {
        while (!done.load()) EXPECT_LE(channel.size_approx(), std::size_t{producers * each});
    });
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p)
        threads.emplace_back([&channel, p] {
            for (int i = 0; i < each; ++i) channel.enqueue(std::make_pair(p, i));
        });
    std::vector<int> next(producers, 0);
    for (int received = 0; received < producers * each;) {
        std::pair<int, int> item;
        if (!channel.wait_dequeue_timed(item, std::chrono::seconds(30))) FAIL() << "lost after " << received;
        ASSERT_EQ(item.second, next[static_cast<std::size_t>(item.first)]++) << "producer " << item.first;
        ++received;
    }
    for (auto& t : threads) t.join();
    done.store(true);
    watcher.join();
    std::pair<int, int> item;
    EXPECT_FALSE(channel.try_dequeue(item));
}

// A producer adds to the item it left open while the reader takes items on another
// thread: every number leaves once, in order, whether it was added before the take or
// went into a new item because the take came first; no item grows past its room, and an
// add to an item already taken (and freed) never touches it.
TEST(Channel, AddsToTheOpenItemRaceItsTakeWithoutLossOrReorder) {
    using Item = std::shared_ptr<std::vector<int>>;
    constexpr int total = 200000;
    constexpr std::size_t room = 37;
    wendle::Channel<Item> channel;
    channel.acceptOpenItems();
    std::thread producer([&] {
        std::uint64_t ticket = 0;
        std::vector<int>* open = nullptr;
        for (int i = 0; i < total; ++i) {
            const bool added = channel.addToOpen(ticket, [&] {
                if (open->size() == room) return false;
                open->push_back(i);
                return true;
            });
            if (added) continue;
            auto item = std::make_shared<std::vector<int>>();
            item->reserve(room);
            item->push_back(i);
            open = item.get();
            ticket = channel.enqueueOpen(std::move(item));
            ASSERT_NE(ticket, 0u);
        }
    });
    int next = 0;
    std::size_t items = 0;
    while (next < total) {
        Item item;
        ASSERT_TRUE(channel.wait_dequeue_timed(item, std::chrono::seconds(30))) << "lost after " << next;
        ASSERT_LE(item->size(), room);
        for (int n : *item) ASSERT_EQ(n, next++);
        ++items;
    }
    producer.join();
    Item item;
    EXPECT_FALSE(channel.try_dequeue(item));
    std::printf("%d numbers in %zu items\n", total, items);
}

// The open item takes adds only from its own ticket, until the reader takes it or its
// thread enqueues anything else there, in or out of a pass; another thread's enqueue
// leaves it open. A channel that accepts no open items takes every item closed.
TEST(Channel, AnOpenItemClosesOnItsTakeAndOnItsThreadsNextItem) {
    using Item = std::shared_ptr<std::vector<int>>;
    const auto add = [](wendle::Channel<Item>& channel, std::uint64_t ticket, std::vector<int>* to, int n) {
        return channel.addToOpen(ticket, [&] {
            to->push_back(n);
            return true;
        });
    };
    const auto contents = [](wendle::Channel<Item>& channel) {
        std::vector<std::vector<int>> out;
        Item item;
        while (channel.try_dequeue(item)) out.push_back(*item);
        return out;
    };
    using Contents = std::vector<std::vector<int>>;
    {
        wendle::Channel<Item> channel;
        EXPECT_EQ(channel.enqueueOpen(std::make_shared<std::vector<int>>(1, 1)), 0u);
        EXPECT_EQ(contents(channel), (Contents{{1}}));
    }
    {
        wendle::Channel<Item> channel;
        channel.acceptOpenItems();
        auto first = std::make_shared<std::vector<int>>(1, 1);
        std::vector<int>* open = first.get();
        const std::uint64_t ticket = channel.enqueueOpen(std::move(first));
        EXPECT_FALSE(add(channel, ticket + 1, open, 9));  // another ticket
        EXPECT_TRUE(add(channel, ticket, open, 2));
        std::thread([&] { channel.enqueue(std::make_shared<std::vector<int>>(1, 7)); }).join();
        EXPECT_TRUE(add(channel, ticket, open, 3));  // still open: another thread enqueued
        channel.enqueue(std::make_shared<std::vector<int>>(1, 4));
        EXPECT_FALSE(add(channel, ticket, open, 9));  // closed by this thread's next item
        auto got = contents(channel);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, (Contents{{1, 2, 3}, {4}, {7}}));
    }
    {
        wendle::Channel<Item> channel;
        channel.acceptOpenItems();
        auto first = std::make_shared<std::vector<int>>(1, 1);
        std::vector<int>* open = first.get();
        const std::uint64_t ticket = channel.enqueueOpen(std::move(first));
        Item taken;
        ASSERT_TRUE(channel.try_dequeue(taken));
        EXPECT_FALSE(add(channel, ticket, open, 9));  // taken
        EXPECT_EQ(*taken, (std::vector<int>{1}));
    }
    {
        // Within a pass of the channel's graph an item goes into the lane closed, after
        // closing what the thread opened before.
        wendle::Channel<Item> channel;
        channel.acceptOpenItems();
        const char graph = 0;
        std::vector<wendle::PassLane*> lanes;
        channel.claim(&graph);
        auto first = std::make_shared<std::vector<int>>(1, 1);
        std::vector<int>* open = first.get();
        const std::uint64_t ticket = channel.enqueueOpen(std::move(first));
        {
            wendle::PassScope pass(&graph, lanes);
            EXPECT_EQ(channel.enqueueOpen(std::make_shared<std::vector<int>>(1, 2)), 0u);
            EXPECT_FALSE(add(channel, ticket, open, 9));
        }
        EXPECT_EQ(contents(channel), (Contents{{1}, {2}}));
    }
}

TEST(NodeInterface, ForgedStaleOrMistypedHandlesAreRefused) {
    Relay<int> node;
    Relay<long> otherType;
    IntSource source;
    IntSink sink;
    std::any forged = std::weak_ptr<wendle::Channel<Batch<int>>>(std::make_shared<wendle::Channel<Batch<int>>>());
    auto stale = std::make_unique<Relay<int>>();
    const std::any* staleHandle = stale->getInputChannel();
    stale.reset();

    const std::any* refused[] = {nullptr, source.getInputChannel(), otherType.getInputChannel(), &forged, staleHandle};
    for (const std::any* handle : refused) {
        EXPECT_FALSE(node.addDestination(handle));
        EXPECT_FALSE(node.removeDestination(handle));
    }
    EXPECT_EQ(node.destinationCount(), 0u);
    EXPECT_FALSE(node.connectTo(source));
    EXPECT_FALSE(node.connectTo(otherType));

    // A sink has no destinations at all.
    Relay<int> target;
    EXPECT_FALSE(sink.addDestination(target.getInputChannel()));
    EXPECT_FALSE(sink.removeDestination(target.getInputChannel()));
    EXPECT_FALSE(sink.connectTo(target));
    EXPECT_FALSE(sink.disconnectFrom(target));
    EXPECT_TRUE(source.connectTo(sink));
    EXPECT_EQ(node.getInputChannel(), node.getInputChannel());
}

TEST(NodeInterface, DuplicateDestinationReceivesTwiceAndIsRemovedOnce) {
    Relay<int> from, to, other;
    EXPECT_TRUE(from.connectTo(to));
    EXPECT_TRUE(from.addDestination(to.getInputChannel()));
    EXPECT_TRUE(from.connectTo(other));
    from.forward(std::make_shared<std::vector<int>>(std::vector<int>{1}));
    EXPECT_EQ(to.drain().size(), 2u);
    EXPECT_FALSE(from.removeDestination(from.getInputChannel()));  // never added
    EXPECT_TRUE(from.disconnectFrom(to));
    EXPECT_FALSE(from.disconnectFrom(to));
    EXPECT_EQ(from.destinationCount(), 1u);
    from.forward(std::make_shared<std::vector<int>>(std::vector<int>{2}));
    EXPECT_TRUE(to.drain().empty());
    EXPECT_EQ(other.drain().size(), 2u);
}

TEST(NodeInterface, ForwardSharesOneBatchAndPrunesExpired) {
    Relay<int> from, a, c;
    auto b = std::make_unique<Relay<int>>();
    ASSERT_TRUE(from.connectTo(a));
    ASSERT_TRUE(from.connectTo(*b));
    ASSERT_TRUE(from.connectTo(c));
    b.reset();
    auto batch = std::make_shared<std::vector<int>>(std::vector<int>{1, 2, 3});
    from.forward(batch);
    EXPECT_EQ(from.destinationCount(), 2u);
    EXPECT_EQ(batch.use_count(), 3);  // the caller plus one per queued copy
    auto gotA = a.drain(), gotC = c.drain();
    ASSERT_EQ(gotA.size(), 1u);
    ASSERT_EQ(gotC.size(), 1u);
    EXPECT_EQ(gotA[0].get(), batch.get());
    EXPECT_EQ(gotC[0].get(), batch.get());

    // Order of batches from one thread is kept; forwarding to none does nothing.
    for (int i = 0; i < 3; ++i) from.forward(std::make_shared<std::vector<int>>(1, i));
    auto ordered = a.drain();
    ASSERT_EQ(ordered.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ((*ordered[i])[0], i);
    Relay<int> lonely;
    lonely.forward(batch);
    EXPECT_EQ(lonely.destinationCount(), 0u);
}

// One thread forwards while another keeps adding and removing destinations.
TEST(NodeInterface, ConcurrentForwardAndEdits) {
    Relay<int> from, steady;
    ASSERT_TRUE(from.connectTo(steady));
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < 5000; ++i) from.forward(std::make_shared<std::vector<int>>(1, i));
        done = true;
    });
    std::thread editor([&] {
        while (!done) {
            auto transient = std::make_unique<Relay<int>>();
            from.connectTo(*transient);
            from.addDestination(transient->getInputChannel());
            from.disconnectFrom(*transient);
            from.connectTo(*transient);
            transient.reset();  // expires while listed
        }
    });
    producer.join();
    editor.join();
    const auto got = graphtest::flatten(steady.drain());
    ASSERT_EQ(got.size(), 5000u);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(got[i], i);
}

}  // namespace
