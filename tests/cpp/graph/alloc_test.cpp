// A compute pass over an unchanged graph allocates nothing: it walks the cached order.
#include "graph/nodes/source_sink.hpp"
#include "wendle/graph.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::uint64_t> allocations{0};
}

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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
