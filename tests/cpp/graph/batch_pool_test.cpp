// Pooled batches: a vector comes back only when its last holder lets go, is never handed
// out while someone still reads it, and the pool keeps no more than its bound.
#include "helpers.hpp"

#include "camera/graph_nodes.hpp"
#include "graph/nodes/batch_pool.hpp"
#include "graph/nodes/event_copy.hpp"
#include "trelk/node/sanitizers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <set>
#include <thread>

using camera::event::DvsEvent;
using graph::nodes::BatchPool;
using graphtest::Batch;
using graphtest::Relay;

namespace {

TEST(BatchPool, VectorComesBackWhenTheLastHolderLetsGo) {
    BatchPool<int> pool(2);
    auto batch = pool.take();
    batch->assign(1000, 7);
    const int* storage = batch->data();
    auto reader = batch;  // a second holder
    batch.reset();
    EXPECT_EQ(pool.kept(), 0u);
    std::vector<Batch<int>> others;
    for (int i = 0; i < 4; ++i) {
        others.push_back(pool.take());
        EXPECT_NE(others.back().get(), reader.get());
    }
    others.clear();  // five slots alive: all but the bound's are freed as they come back
    EXPECT_EQ(pool.kept(), 1u);
    EXPECT_EQ(*reader, std::vector<int>(1000, 7));
    reader.reset();  // the last holder: back to the pool
    EXPECT_EQ(pool.kept(), 2u);
    std::set<const int*> storages;
    for (int i = 0; i < 2; ++i) {
        others.push_back(pool.take());
        storages.insert(others.back()->data());
    }
    EXPECT_EQ(storages.count(storage), 1u);  // reused, with its capacity
    EXPECT_GE(others.front()->capacity() + others.back()->capacity(), 1000u);
}

// Beyond its first few, the pool keeps free vectors only while their capacity stays
// within its bound in bytes: a drained backlog of large batches leaves little behind.
TEST(BatchPool, KeptCapacityStaysWithinTheBoundInBytes) {
    constexpr std::size_t batchBytes = 1000 * sizeof(int);
    struct Case {
        std::size_t keepBytes, kept;
    };
    for (const Case c : {Case{10 * batchBytes, 10}, Case{10 * batchBytes + batchBytes / 2, 10},
                         Case{0, BatchPool<int>::alwaysKept}, Case{1000 * batchBytes, 16}}) {
        BatchPool<int> pool(16, c.keepBytes);
        std::vector<Batch<int>> out;
        for (int i = 0; i < 20; ++i) {
            out.push_back(pool.take());
            out.back()->assign(1000, i);
            out.back()->shrink_to_fit();
        }
        out.clear();
        EXPECT_EQ(pool.kept(), c.kept) << c.keepBytes;
        EXPECT_EQ(pool.keptBytes(), c.kept * batchBytes) << c.keepBytes;
        for (std::size_t i = 0; i < c.kept; ++i) out.push_back(pool.take());  // each one kept, then new ones
        EXPECT_EQ(pool.keptBytes(), 0u);
        EXPECT_EQ(out.front()->capacity(), 1000u);
    }
}

// tryTake makes no slot the pool would not keep: beyond its count, or beyond its bytes
// once past the first few; a slot given back is handed out again.
TEST(BatchPool, TryTakeMakesNoSlotBeyondTheBounds) {
    constexpr std::size_t batchBytes = 1000 * sizeof(int);
    struct Case {
        std::size_t keep, keepBytes, made;
    };
    for (const Case c : {Case{16, 10 * batchBytes, 10}, Case{6, 1000 * batchBytes, 6},
                         Case{16, 0, BatchPool<int>::alwaysKept}}) {
        BatchPool<int> pool(c.keep, c.keepBytes);
        std::vector<Batch<int>> out;
        while (auto batch = pool.tryTake(1000)) {
            EXPECT_GE(batch->capacity(), 1000u);
            out.push_back(std::move(batch));
            ASSERT_LE(out.size(), 100u);
        }
        EXPECT_EQ(out.size(), c.made) << c.keep << " " << c.keepBytes;
        const int* storage = out.back()->data();
        out.pop_back();
        auto again = pool.tryTake(1000);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->data(), storage);
    }
}

// Batches given back from another thread while the pool goes are freed, each once: every
// element their vectors held is destroyed once the last batch is given back.
struct Counted {
    static inline std::atomic<long> alive{0};
    Counted() { alive.fetch_add(1); }
    Counted(const Counted&) { alive.fetch_add(1); }
    ~Counted() { alive.fetch_sub(1); }
};

TEST(BatchPool, PoolGoesWhileAnotherThreadGivesBack) {
    for (int round = 0; round < 200; ++round) {
        auto pool = std::make_unique<BatchPool<Counted>>(64);
        std::vector<Batch<Counted>> mine, theirs;
        for (int i = 0; i < 64; ++i) {
            (i % 2 ? mine : theirs).push_back(pool->take(16));
            (i % 2 ? mine : theirs).back()->resize(3);
        }
        if (round % 2) mine.front().reset();  // a slot given back before the pool goes
        std::atomic<bool> go{false};
        std::thread other([&] {
            while (!go.load()) {
            }
            theirs.clear();
        });
        go.store(true);
        pool.reset();
        mine.clear();
        other.join();
        ASSERT_EQ(Counted::alive.load(), 0) << "round " << round;
    }
}

TEST(BatchPool, BatchesMayOutliveThePool) {
    Batch<int> batch;
    {
        BatchPool<int> pool;
        batch = pool.take();
        batch->assign(10, 1);
    }
    EXPECT_EQ(batch->size(), 10u);
    batch.reset();  // comes back to a shelf no one else holds, which goes with it
}

// A producer fills pooled batches with one value each while another thread reads and
// drops them: a batch still read is never handed out again (or its values would mix).
TEST(BatchPool, NoVectorIsWrittenWhileAnotherThreadReadsIt) {
    BatchPool<int> pool(4);
    Relay<int> producer, consumer;
    ASSERT_TRUE(producer.connectTo(consumer));
    constexpr int batches = 20000;
    std::atomic<int> mixed{0}, read{0};
    std::thread reader([&] {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        Batch<int> batch;
        while (read.load() < batches && std::chrono::steady_clock::now() < limit) {
            if (!consumer.channel().try_dequeue(batch)) {
                std::this_thread::yield();
                continue;
            }
            const int first = batch->front();
            int differing = 0;
            for (int v : *batch) differing += v != first;
            mixed.fetch_add(differing);
            batch.reset();
            read.fetch_add(1);
        }
    });
    for (int i = 0; i < batches; ++i) {
        auto batch = pool.take();
        batch->assign(64 + i % 64, i);
        producer.forward(batch);
    }
    reader.join();
    EXPECT_EQ(read.load(), batches);
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_LE(pool.kept(), 4u);
}

// A rewriting node holds nothing of what it forwards: the next node rewrites a merged
// batch in place, and its vector comes back to the first node after.
TEST(BatchPool, MergedBatchIsRewrittenInPlaceDownstream) {
#if defined(VELTO_TSAN)
    GTEST_SKIP() << "Under the thread sanitizer every batch counts as shared, so it is copied.";
#endif
    Relay<DvsEvent> upstream, downstream;
    graph::nodes::EventCropNode<DvsEvent> crop;
    graph::nodes::EventDecimateNode<DvsEvent> decimate;
    ASSERT_TRUE(upstream.connectTo(crop) && crop.connectTo(decimate) && decimate.connectTo(downstream));
    crop.setROI(0, 0, 99, 99);
    decimate.setDecimationFraction(2, 1);
    const DvsEvent* storage = nullptr;
    for (int pass = 0; pass < 3; ++pass) {
        for (int b = 0; b < 3; ++b)
            upstream.forward(std::make_shared<std::vector<DvsEvent>>(100, DvsEvent{1, 2, true, 0}));
        crop.apply();  // merges three batches into a pooled vector
        decimate.apply();
        auto out = downstream.drain();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]->size(), 150u);
        if (pass == 0) storage = out[0]->data();
        EXPECT_EQ(out[0]->data(), storage) << pass;  // the same vector each pass
    }
}

// Copies, appends and assignments of every length around the pieces a stalling copy is
// cut into, between places at every distance within a page (in steps of 8 bytes, so that
// every distance that stalls is met), and within one run towards its start: every
// element arrives, in order, and nothing beyond the copy is written.
TEST(EventCopy, EveryElementArrivesAtEveryDistanceWithinAPage) {
    using graph::nodes::detail::appendEvents;
    using graph::nodes::detail::assignEvents;
    using graph::nodes::detail::copyEvents;
    using Word = std::uint64_t;
    const std::size_t piece = graph::nodes::detail::copyPiece / sizeof(Word);
    const std::size_t page = 4096 / sizeof(Word);
    std::vector<Word> source(4 * page);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = i + 1;
    std::vector<Word> target(6 * page);
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, piece - 1, piece, piece + 1, 3 * piece + 5, 2 * page}) {
        for (std::size_t distance = 0; distance < page; ++distance) {
            SCOPED_TRACE(testing::Message() << count << " words, " << distance * sizeof(Word) << " bytes apart");
            const Word* from = source.data() + 3;
            // The target's place at `distance` words past the source's, modulo the page.
            const auto gap = (reinterpret_cast<std::uintptr_t>(target.data()) - reinterpret_cast<std::uintptr_t>(from)) /
                             sizeof(Word) % page;
            Word* const to = target.data() + page + (distance + page - gap) % page;
            std::fill(target.begin(), target.end(), Word{0});
            ASSERT_EQ(copyEvents(from, count, to), to + count);
            ASSERT_TRUE(std::equal(from, from + count, to));
            ASSERT_EQ(std::count(target.begin(), target.end(), Word{0}), std::ptrdiff_t(target.size() - count));

            std::vector<Word> appended;
            appended.reserve(count + 1 + distance % 3);  // with and without room to spare
            appended.push_back(0);
            appendEvents(appended, from, count);
            ASSERT_EQ(appended.size(), count + 1);
            ASSERT_TRUE(std::equal(from, from + count, appended.begin() + 1));
            std::vector<Word> assigned(distance % 5 * piece, Word{0});  // longer, shorter, empty
            assignEvents(assigned, from, count);
            ASSERT_TRUE(std::equal(assigned.begin(), assigned.end(), from, from + count));
        }
    }
    for (std::size_t back : {std::size_t{1}, std::size_t{2}, std::size_t{7}, piece, page + 2}) {
        std::vector<Word> run(source.begin(), source.begin() + std::ptrdiff_t(3 * page));
        copyEvents(run.data() + back, run.size() - back, run.data());
        ASSERT_TRUE(std::equal(run.begin(), run.end() - std::ptrdiff_t(back), source.begin() + std::ptrdiff_t(back)))
            << back;
    }
}

}  // namespace
