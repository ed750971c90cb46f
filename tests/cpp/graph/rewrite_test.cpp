// How rewriting nodes treat the batches they take: in place when they hold the only
// reference, a copy otherwise, and a backlog in bounded batches over several passes.
#include "helpers.hpp"

#include "camera/graph_nodes.hpp"
#include "trelk/node/sanitizers.hpp"
#include "wendle/graph.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <random>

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
#if defined(VELTO_TSAN)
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
    const auto most = graph::nodes::maxEventsPerPass;
    // A batch larger than a pass takes is taken whole, on its own; the smaller ones
    // after it are merged up to the bound.
    chain.upstream.forward(eventsFrom(0, 3 * most));
    const std::size_t batchSize = most / 4, batches = 10;
    for (std::size_t b = 0; b < batches; ++b) chain.upstream.forward(eventsFrom(3 * most + b * batchSize, batchSize));
    std::vector<std::size_t> sizes;
    std::int64_t next = 0;
    for (int pass = 0; pass < 5; ++pass) {
        chain.crop.apply();
        auto out = chain.downstream.drain();
        ASSERT_EQ(out.size(), 1u);  // one batch per pass
        sizes.push_back(out[0]->size());
        for (const auto& e : *out[0]) ASSERT_EQ(e.timestamp, next++);
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{3 * most, most, most, most / 2, 0}));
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

namespace {

using Events = std::vector<DvsEvent>;

Events randomEvents(std::size_t count, std::uint32_t seed) {
    std::mt19937 random(seed);
    Events events(count);
    for (std::size_t i = 0; i < count; ++i) {
        const bool edge = random() % 16 == 0;  // now and then the largest coordinates
        events[i] = {static_cast<std::uint16_t>(edge ? 65535 - random() % 2 : random() % 400),
                     static_cast<std::uint16_t>(edge ? 65535 - random() % 2 : random() % 300), random() % 2 == 0,
                     static_cast<std::int64_t>(i)};
    }
    return events;
}

// What a node does to each event, on its own: the rewritten event, or nothing.
using Rule = std::function<std::optional<DvsEvent>(DvsEvent)>;

Rule cropRule(int xtl, int ytl, int xbr, int ybr) {
    return [=](DvsEvent e) -> std::optional<DvsEvent> {
        if (e.x < xtl || e.x > xbr || e.y < ytl || e.y > ybr) return std::nullopt;
        e.x = static_cast<std::uint16_t>(std::int64_t{e.x} - xtl);
        e.y = static_cast<std::uint16_t>(std::int64_t{e.y} - ytl);
        return e;
    };
}

Rule decimateRule(std::uint64_t ratio) {
    auto count = std::make_shared<std::uint64_t>(0);
    return [=](DvsEvent e) -> std::optional<DvsEvent> {
        if ((*count)++ % ratio != 0) return std::nullopt;
        return e;
    };
}

Rule rescaleRule(double first, double second) {
    const auto divide = [](std::uint16_t v, double by, std::uint16_t& out) {
        const double q = std::trunc(v / by);
        if (!std::isfinite(q) || q < 0 || q > 65535) return false;  // a coordinate that does not fit
        out = static_cast<std::uint16_t>(q);
        return true;
    };
    return [=](DvsEvent e) -> std::optional<DvsEvent> {
        if (!divide(e.x, second, e.x) || !divide(e.y, first, e.y)) return std::nullopt;
        return e;
    };
}

// How the batches of a pass reach the node: one batch it alone holds (rewritten in
// place), several (merged), or batches the sender still holds (copied).
enum class Feed { alone, several, held };

// Runs `node` over the same events fed in each way, several passes each, and compares
// everything it forwards with `rule` applied to one event after the other.
template <class Node>
void expectRule(const char* what, const std::function<void(Node&)>& set, const std::function<Rule()>& rule) {
    const Events events = randomEvents(3000, 7);
    for (Feed feed : {Feed::alone, Feed::several, Feed::held}) {
        Node node;
        set(node);
        Relay<DvsEvent> upstream, downstream;
        ASSERT_TRUE(upstream.connectTo(node));
        ASSERT_TRUE(node.connectTo(downstream));
        std::vector<Batch<DvsEvent>> held;
        Events got;
        for (std::size_t at = 0; at < events.size();) {
            const std::vector<std::size_t> sizes = feed == Feed::alone     ? std::vector<std::size_t>{1000}
                                                   : feed == Feed::several ? std::vector<std::size_t>{211, 0, 389}
                                                                           : std::vector<std::size_t>{600};
            for (std::size_t size : sizes) {
                size = std::min(size, events.size() - at);
                auto batch = std::make_shared<Events>(events.begin() + at, events.begin() + at + size);
                at += size;
                if (feed == Feed::held) held.push_back(batch);
                upstream.forward(batch);
            }
            node.apply();
            const auto out = downstream.drain();
            ASSERT_EQ(out.size(), 1u) << what;
            got.insert(got.end(), out[0]->begin(), out[0]->end());
        }
        Events expected;
        const Rule apply = rule();
        for (const auto& e : events)
            if (auto kept = apply(e)) expected.push_back(*kept);
        EXPECT_EQ(got, expected) << what << ", fed " << static_cast<int>(feed);
        for (std::size_t b = 0, at = 0; b < held.size(); at += held[b]->size(), ++b)  // left as they were
            ASSERT_TRUE(std::equal(held[b]->begin(), held[b]->end(), events.begin() + at)) << what;
    }
}

TEST(RewritingNodes, EveryNodeFollowsItsRuleEventByEvent) {
    using graph::nodes::EventCropNode;
    using graph::nodes::EventDecimateNode;
    using graph::nodes::EventRescaleNode;
    struct Region {
        int xtl, ytl, xbr, ybr;
    };
    for (const Region r : {Region{0, 0, 299, 199}, Region{10, 20, 30, 40}, Region{-5, -7, 65535, 65535},
                           Region{100, 0, 65534, 1},
                           Region{INT_MIN, INT_MIN + 1, INT_MAX, INT_MAX}}) {
        expectRule<EventCropNode<DvsEvent>>(
            "crop", [&](auto& node) { node.setROI(r.xtl, r.ytl, r.xbr, r.ybr); },
            [&] { return cropRule(r.xtl, r.ytl, r.xbr, r.ybr); });
    }
    struct Fraction {
        unsigned long m, l;
    };
    for (const Fraction f : {Fraction{2, 1}, Fraction{3, 1}, Fraction{7, 2}, Fraction{1000, 1},
                             Fraction{std::numeric_limits<unsigned long>::max(), 1}}) {
        expectRule<EventDecimateNode<DvsEvent>>(
            "decimate", [&](auto& node) { node.setDecimationFraction(f.m, f.l); },
            [&] { return decimateRule(f.m / f.l); });
    }
    struct Coefficients {
        double first, second;
    };
    // Powers of two, other divisors, and divisors some or every quotient of which does not
    // fit (coefficients that are not finite and positive are refused: the rescale tests).
    for (const Coefficients c : {Coefficients{0.5, 0.5}, Coefficients{2, 4}, Coefficients{3, 0.25},
                                 Coefficients{0.1, 7}, Coefficients{1e-5, 1}, Coefficients{1, std::ldexp(1.0, -20)},
                                 Coefficients{1e300, 1e-300}, Coefficients{5e-324, 1},
                                 Coefficients{std::ldexp(1.0, 16), std::ldexp(1.0, 17)},
                                 Coefficients{std::ldexp(1.0, -15), std::ldexp(1.0, 15)},
                                 Coefficients{std::ldexp(1.0, -16), 1}}) {
        expectRule<EventRescaleNode<DvsEvent>>(
            "rescale", [&](auto& node) { node.setRescalingCoefficients(c.first, c.second); },
            [&] { return rescaleRule(c.first, c.second); });
    }
}

// How the chain's nodes run: applied one after the other; in a graph's pass, where the
// three run as one pass of the first; there with a second destination on decimate, so
// that crop and decimate run as one and rescale on its own.
enum class Runs { oneByOne, inAGraph, withATap };

// crop -> decimate -> rescale on batches of every size around the blocks the nodes
// rewrite at once (the blocks' edges, a batch of one, 4096), with events dropped at the
// start, the middle and the end of blocks and whole blocks kept: what leaves is the
// three rules applied one event after the other, in order, one batch per pass.
TEST(RewritingNodes, AChainFollowsItsRulesAtEveryBatchSize) {
    using graph::nodes::EventCropNode;
    using graph::nodes::EventDecimateNode;
    using graph::nodes::EventRescaleNode;
    struct Case {
        int xtl, ytl, xbr, ybr;  // the crop's region
        unsigned long ratio;
        double first, second;  // the rescale's divisors
    };
    const Case cases[] = {
        {0, 0, 299, 199, 2, 0.5, 0.5},         // moves nothing; doubles
        {10, 20, 380, 280, 3, 4, 2},           // moves; halves and quarters
        {0, 0, 65535, 65535, 1, 1.0 / 256, 1},  // keeps all; drops what grows too large
        {-3, 0, 390, 65535, 1, 1, 1},          // passes unchanged but for the crop
        {5, 5, 200, 200, 2, 3, 0.1},           // divisors that are no power of two
    };
    std::vector<std::size_t> sizes{0, 1, 2, 4095, 4096};
    for (std::size_t edge : {8, 16, 32, 48, 64, 256})
        for (std::size_t size : {edge - 1, edge, edge + 1}) sizes.push_back(size);
    // Mostly inside every region, so that whole blocks are kept; now and then an event
    // outside, or one whose coordinates grow too large when doubled.
    Events events = randomEvents(20000, 11);
    for (std::size_t i = 0; i < events.size(); ++i) {
        events[i].x = static_cast<std::uint16_t>(20 + i * 7 % 180);
        events[i].y = static_cast<std::uint16_t>(20 + i * 13 % 180);
        if (i % 97 == 0 || i % 113 == 15 || i % 61 == 16) events[i].x = static_cast<std::uint16_t>(i % 2 ? 65535 : 3);
        if (i % 89 == 31) events[i].y = 40000;
    }
    for (const Case& c : cases)
        for (const Runs runs : {Runs::oneByOne, Runs::inAGraph, Runs::withATap})
        for (bool held : {false, true}) {
            SCOPED_TRACE(testing::Message() << "crop " << c.xtl << "," << c.ytl << " ratio " << c.ratio << " rescale "
                                            << c.first << "," << c.second << (held ? ", held" : "") << ", runs "
                                            << static_cast<int>(runs));
            const auto crop = std::make_shared<EventCropNode<DvsEvent>>();
            const auto decimate = std::make_shared<EventDecimateNode<DvsEvent>>();
            const auto rescale = std::make_shared<EventRescaleNode<DvsEvent>>();
            crop->setROI(c.xtl, c.ytl, c.xbr, c.ybr);
            decimate->setDecimationFraction(c.ratio, 1);
            rescale->setRescalingCoefficients(c.first, c.second);
            Relay<DvsEvent> upstream, downstream, tap;
            wendle::Graph graph;
            if (runs == Runs::oneByOne) {
                ASSERT_TRUE(crop->connectTo(*decimate) && decimate->connectTo(*rescale));
            } else {
                ASSERT_TRUE(graph.add(1, crop) && graph.add(2, decimate) && graph.add(3, rescale) &&
                            graph.connect(1, 2) && graph.connect(2, 3));
            }
            ASSERT_TRUE(upstream.connectTo(*crop) && rescale->connectTo(downstream));
            if (runs == Runs::withATap) {
                ASSERT_TRUE(decimate->connectTo(tap));
            }
            const std::vector<Rule> rules{cropRule(c.xtl, c.ytl, c.xbr, c.ybr), decimateRule(c.ratio),
                                          rescaleRule(c.first, c.second)};
            const std::vector<Rule> tapRules{cropRule(c.xtl, c.ytl, c.xbr, c.ybr), decimateRule(c.ratio)};
            Events got, expected, tapped, tapExpected;
            std::vector<Batch<DvsEvent>> kept;  // held by the test too: copied, left as they were
            std::size_t at = 0;
            for (std::size_t round = 0; round < 2; ++round)
                for (std::size_t size : sizes) {
                    const std::size_t start = at % (events.size() - 4096);
                    auto batch = std::make_shared<Events>(events.begin() + start, events.begin() + start + size);
                    at += size + 5;  // a new offset against the blocks each time
                    if (held) kept.push_back(batch);
                    upstream.forward(batch);
                    batch.reset();
                    if (runs == Runs::oneByOne) {
                        crop->apply();
                        decimate->apply();
                        rescale->apply();
                    } else {
                        graph.compute();
                    }
                    const auto out = downstream.drain();
                    ASSERT_EQ(out.size(), 1u) << size;
                    got.insert(got.end(), out[0]->begin(), out[0]->end());
                    const auto tappedNow = graphtest::flatten(tap.drain());
                    tapped.insert(tapped.end(), tappedNow.begin(), tappedNow.end());
                    for (std::size_t i = start; i < start + size; ++i) {
                        std::optional<DvsEvent> e = events[i], t = events[i];
                        for (const Rule& rule : rules)
                            if (e) e = rule(*e);
                        for (const Rule& rule : tapRules)
                            if (t) t = rule(*t);
                        if (e) expected.push_back(*e);
                        if (t && runs == Runs::withATap) tapExpected.push_back(*t);
                    }
                    ASSERT_EQ(got, expected) << "batch of " << size;
                    ASSERT_EQ(tapped, tapExpected) << "batch of " << size;
                }
            for (const auto& batch : kept) {
                const auto start = static_cast<std::size_t>(batch->empty() ? 0 : batch->front().timestamp);
                ASSERT_TRUE(std::equal(batch->begin(), batch->end(), events.begin() + static_cast<std::ptrdiff_t>(start)));
            }
        }
}

// Batches that reach decimate from outside the graph go through it before what crop hands
// on in the same pass, as when each node forwards its batch: one count of kept events
// over both, in that order.
TEST(RewritingNodes, BatchesFromElsewhereGoFirstThroughAFollowingNode) {
    using graph::nodes::EventCropNode;
    using graph::nodes::EventDecimateNode;
    const auto crop = std::make_shared<EventCropNode<DvsEvent>>();
    const auto decimate = std::make_shared<EventDecimateNode<DvsEvent>>();
    crop->setROI(0, 0, 65535, 65535);
    decimate->setDecimationFraction(3, 1);
    wendle::Graph graph;
    Relay<DvsEvent> upstream, side, downstream;
    ASSERT_TRUE(graph.add(1, crop) && graph.add(2, decimate) && graph.connect(1, 2));
    ASSERT_TRUE(upstream.connectTo(*crop) && side.connectTo(*decimate) && decimate->connectTo(downstream));
    const Rule decimated = decimateRule(3);
    Events got, expected;
    for (std::size_t pass = 0; pass < 40; ++pass) {
        const auto mine = eventsFrom(pass * 1000, 100 + pass % 7), other = eventsFrom(pass * 1000 + 500, pass % 3 * 50);
        for (const auto& e : *other)
            if (auto kept = decimated(e)) expected.push_back(*kept);
        for (const auto& e : *mine)
            if (auto kept = decimated(e)) expected.push_back(*kept);
        upstream.forward(mine);
        if (!other->empty()) side.forward(other);
        graph.compute();
        const auto out = graphtest::flatten(downstream.drain());
        got.insert(got.end(), out.begin(), out.end());
    }
    EXPECT_EQ(got, expected);
}

// A source writing batches of every kind of size (whole, joining the batch not taken yet,
// past its room) into crop -> rescale -> buffer sink, the nodes applied now and then so
// that batches pile up and are merged: what the sink reads is every event, in order, as
// the rules make it. Every write comes from a vector of its own, at a place in the heap
// that shifts from write to write.
TEST(RewritingNodes, EventsFromASourceArriveInOrderThroughMergesAndCopies) {
    using graph::nodes::EventCropNode;
    using graph::nodes::EventRescaleNode;
    const Events events = randomEvents(300000, 5);
    for (const bool cropping : {false, true}) {
        SCOPED_TRACE(cropping ? "cropping" : "crop passing every event");
        graph::nodes::BasicSourceNode<DvsEvent> source;
        EventCropNode<DvsEvent> crop;
        EventRescaleNode<DvsEvent> rescale;
        graph::nodes::BufferSinkNode<DvsEvent> sink;
        ASSERT_TRUE(source.connectTo(crop) && crop.connectTo(rescale) && rescale.connectTo(sink));
        if (cropping) crop.setROI(0, 0, 380, 65535);
        rescale.setRescalingCoefficients(3, 3);  // no power of two: copies, then divides
        const Rule cropped = cropping ? cropRule(0, 0, 380, 65535) : [](DvsEvent e) -> std::optional<DvsEvent> { return e; };
        const Rule rescaled = rescaleRule(3, 3);
        Events got, expected;
        const std::size_t sizes[] = {4096, 3000, 1500, 100, 70, 255, 1, 4095, 2000, 17};
        std::size_t at = 0;
        for (std::size_t write = 0; at < events.size(); ++write) {
            const std::size_t size = std::min(sizes[write % std::size(sizes)], events.size() - at);
            Events chunk;
            chunk.reserve(size + write % 61);
            chunk.assign(events.begin() + std::ptrdiff_t(at), events.begin() + std::ptrdiff_t(at + size));
            for (std::size_t i = at; i < at + size; ++i)
                if (auto e = cropped(events[i]); e && (e = rescaled(*e))) expected.push_back(*e);
            at += size;
            source.write(chunk);
            if (write % 3 == 2) crop.apply();
            if (write % 7 == 6) rescale.apply();
            if (write % 11 == 10) {
                const Events read = sink.getEvents();
                got.insert(got.end(), read.begin(), read.end());
            }
        }
        for (int pass = 0; pass < 400 && got.size() < expected.size(); ++pass) {
            crop.apply();
            rescale.apply();
            const Events read = sink.getEvents();
            got.insert(got.end(), read.begin(), read.end());
        }
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
}

}  // namespace
