// How rewriting nodes treat the batches they take: in place when they hold the only
// reference, a copy otherwise, and a backlog in bounded batches over several passes.
#include "helpers.hpp"

#include "graph/nodes/dvs_nodes.hpp"

#include <gtest/gtest.h>

using camera::event::DvsEvent;
using graphtest::Batch;
using graphtest::Relay;

namespace {

Batch<DvsEvent> eventsFrom(std::size_t first, std::size_t count) {
    auto batch = std::make_shared<std::vector<DvsEvent>>();
    for (std::size_t i = first; i < first + count; ++i)
        batch->push_back({static_cast<std::uint16_t>(i % 100), 1, true, static_cast<std::int64_t>(i)});
    return batch;
}

struct Chain {
    Relay<DvsEvent> upstream, downstream;
    graph::nodes::EventCropNode<DvsEvent> crop;
    Chain() {
        EXPECT_TRUE(upstream.connectTo(crop));
        EXPECT_TRUE(crop.connectTo(downstream));
        crop.setROI(0, 0, 49, 10);  // keeps x < 50, moves nothing
    }
};

TEST(RewritingNodes, RewriteInPlaceOnlyWhenTheBatchIsTheirsAlone) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "Under the thread sanitizer every batch counts as shared, so it is copied.";
#endif
    Chain chain;
    const DvsEvent* storage = nullptr;
    {
        auto batch = eventsFrom(0, 100);
        storage = batch->data();
        chain.upstream.forward(batch);
    }
    chain.crop.apply();
    auto out = chain.downstream.drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->data(), storage);  // the same vector, rewritten
    EXPECT_EQ(out[0]->size(), 50u);

    // A batch someone else still holds is left as it was.
    const auto kept = eventsFrom(0, 100);
    chain.upstream.forward(kept);
    chain.crop.apply();
    out = chain.downstream.drain();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NE(out[0].get(), kept.get());
    EXPECT_EQ(out[0]->size(), 50u);
    EXPECT_EQ(kept->size(), 100u);
    EXPECT_EQ(kept->back().x, 99);
}

TEST(RewritingNodes, BacklogLeavesInBoundedBatchesInOrder) {
    Chain chain;
    chain.crop.reset();  // every event passes: the batches are merged, not rewritten
    constexpr std::size_t batchSize = 4096, batches = 40;
    for (std::size_t b = 0; b < batches; ++b) chain.upstream.forward(eventsFrom(b * batchSize, batchSize));
    std::vector<std::size_t> sizes;
    std::int64_t next = 0;
    for (int pass = 0; pass < 4; ++pass) {
        chain.crop.apply();
        auto out = chain.downstream.drain();
        ASSERT_EQ(out.size(), 1u);  // one batch per pass
        sizes.push_back(out[0]->size());
        for (const auto& e : *out[0]) ASSERT_EQ(e.timestamp, next++);
    }
    const auto most = graph::nodes::maxEventsPerPass;
    EXPECT_EQ(sizes, (std::vector<std::size_t>{most, most, batches * batchSize - 2 * most, 0}));
}

TEST(RewritingNodes, EmptyPassesForwardOneSharedEmptyBatch) {
    Chain chain;
    chain.crop.apply();
    chain.crop.apply();
    const auto out = chain.downstream.drain();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0]->empty());
    EXPECT_EQ(out[0], out[1]);
}

}  // namespace
