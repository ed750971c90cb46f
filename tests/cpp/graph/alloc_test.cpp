// A compute pass over an unchanged graph allocates nothing: it walks the cached order.
#include "graph/nodes/source_sink.hpp"
#include "trelk/node/sanitizers.hpp"
#include "wendle/graph.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::uint64_t> allocations{0};
}

#if defined(VELTO_TSAN) && defined(__clang__)
// clang's ThreadSanitizer runtime defines operator new itself: count through its hook.
#include <sanitizer/allocator_interface.h>

namespace {
const int hooked = __sanitizer_install_malloc_and_free_hooks(
    [](const volatile void*, std::size_t) { allocations.fetch_add(1, std::memory_order_relaxed); },
    [](const volatile void*) {});
}
#else
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#endif

namespace {

TEST(NodeGraph, PassOverUnchangedGraphAllocatesNothing) {
    wendle::Graph g;
    auto source = std::make_shared<graph::nodes::BasicSourceNode<int>>();
    ASSERT_TRUE(g.add(0, source));
    for (unsigned long id = 1; id < 6; ++id) {
        ASSERT_TRUE(g.add(id, std::make_shared<graph::nodes::BufferSinkNode<int>>()));
        ASSERT_TRUE(g.connect(0, id));
    }
    g.compute();  // the order is cached from here on
    const auto before = allocations.load();
    for (int i = 0; i < 1000; ++i) g.compute();
    EXPECT_EQ(allocations.load() - before, 0u);

    // A change makes the next pass sort again, and then it allocates nothing again.
    ASSERT_TRUE(g.remove(3));
    g.compute();
    const auto after = allocations.load();
    for (int i = 0; i < 1000; ++i) g.compute();
    EXPECT_EQ(allocations.load() - after, 0u);
}

}  // namespace

#include "camera/graph_nodes.hpp"

namespace {

using camera::event::DvsEvent;
using graph::nodes::Batch;

struct Feed : wendle::SourceInterface<Batch<DvsEvent>> {
    void send(Batch<DvsEvent> batch) { this->forwardResult(std::move(batch)); }
};

struct Drop : wendle::SinkInterface<Batch<DvsEvent>> {
    void apply() override {
        Batch<DvsEvent> batch;
        while (this->inputChannel->try_dequeue(batch)) events += batch->size();
    }
    std::size_t events = 0;
};

// crop -> decimate -> rescale -> drop, every node rewriting every event.
TEST(NodeGraph, WarmRewritingPassesAllocateNothing) {
#if defined(VELTO_TSAN)
    GTEST_SKIP() << "Under the thread sanitizer every batch counts as shared, so it is copied.";
#endif
    wendle::Graph g;
    auto source = std::make_shared<Feed>();
    auto crop = std::make_shared<graph::nodes::EventCropNode<DvsEvent>>();
    auto decimate = std::make_shared<graph::nodes::EventDecimateNode<DvsEvent>>();
    auto rescale = std::make_shared<graph::nodes::EventRescaleNode<DvsEvent>>();
    auto drop = std::make_shared<Drop>();
    crop->setROI(0, 0, 299, 199);
    decimate->setDecimationFraction(2, 1);
    rescale->setRescalingCoefficients(0.5, 0.5);
    ASSERT_TRUE(g.add(0, source) && g.add(1, crop) && g.add(2, decimate) && g.add(3, rescale) && g.add(4, drop));
    ASSERT_TRUE(g.connect(0, 1) && g.connect(1, 2) && g.connect(2, 3) && g.connect(3, 4));
    std::vector<Batch<DvsEvent>> inputs;
    for (int i = 0; i < 64; ++i) inputs.push_back(std::make_shared<std::vector<DvsEvent>>(4096, DvsEvent{10, 10, true, 0}));
    const auto feed = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) {
            source->send(std::move(inputs.back()));
            inputs.pop_back();
        }
    };
    // Warm: one batch a pass (rewritten in place), a backlog (merged), empty passes.
    feed(1);
    g.compute();
    feed(8);
    g.compute();
    for (int i = 0; i < 4; ++i) g.compute();

    const auto before = allocations.load();
    feed(1);
    g.compute();
    feed(8);
    g.compute();
    for (int i = 0; i < 100; ++i) g.compute();
    EXPECT_EQ(allocations.load() - before, 0u);
    EXPECT_EQ(drop->events, 18u * 2048);
}

}  // namespace

namespace {

// A warm source copies what is written into vectors that came back to it.
TEST(NodeGraph, WarmSourceWritesAllocateNothing) {
    graph::nodes::BasicSourceNode<DvsEvent> source;
    Drop drop;
    ASSERT_TRUE(source.connectTo(drop));
    const std::vector<DvsEvent> events(4096, DvsEvent{1, 2, true, 3});
    const auto round = [&] {
        source.write(events);
        source.write(events);
        drop.apply();
    };
    for (int i = 0; i < 100; ++i) round();
    const auto before = allocations.load();
    for (int i = 0; i < 100; ++i) round();
    EXPECT_EQ(allocations.load() - before, 0u);
    EXPECT_EQ(drop.events, 400u * 4096);
}

}  // namespace
