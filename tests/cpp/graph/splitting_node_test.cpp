/*
 * Feeds small numbered batches to a splitting node and checks which records reach which
 * destination. Batches enter through a relay, wait in the splitter until apply() runs, and are
 * then filtered for each destination by the predicate named when it was added. Further tests cover
 * refused registrations, destinations added without a predicate, sinks destroyed while still
 * listed, and edits made on one thread while another applies.
 */
#include "helpers.hpp"

#include "graph/nodes/splitting_node.hpp"
#include "vor/event.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using graph::nodes::BufferSinkNode;
using graph::nodes::SplittingNode;
using graphtest::Relay;

namespace {

using Split = SplittingNode<viz::Event>;

// The records differ only in their first field, which the "even" predicate tests and firsts()
// reads back, so a plain list of numbers describes both input and expected output.
std::vector<viz::Event> records(std::initializer_list<std::uint64_t> firsts) {
    std::vector<viz::Event> out;
    for (auto a : firsts) out.emplace_back(a, 0, 0, 0, 0, 0);
    return out;
}

struct Fixture {
    Fixture() {
        split.addPredicate("even", [](viz::Event e) { return e.a % 2 == 0; });
        split.addPredicate("all", [](viz::Event) { return true; });
        split.addPredicate("none", [](viz::Event) { return false; });
        // If the later registration replaced the first, "all" would reject every record and the
        // checks that expect whole batches would fail.
        split.addPredicate("all", [](viz::Event) { return false; });  // first one stays
        EXPECT_TRUE(upstream.connectTo(split));
    }
    void feed(std::initializer_list<std::uint64_t> firsts) {
        upstream.forward(std::make_shared<std::vector<viz::Event>>(records(firsts)));
    }
    // Declared before the relay that feeds it, so the relay is destroyed first, while the splitter
    // still exists.
    Split split;
    Relay<viz::Event> upstream;
};

std::vector<std::uint64_t> firsts(const std::vector<viz::Event>& events) {
    std::vector<std::uint64_t> out;
    for (const auto& e : events) out.push_back(e.a);
    return out;
}

TEST(SplittingNode, EachDestinationGetsItsPredicate) {
    Fixture f;
    BufferSinkNode<viz::Event> even, all, none;
    EXPECT_TRUE(f.split.addDestination("even", even.getInput()));
    EXPECT_TRUE(f.split.addDestination("all", all.getInput()));
    EXPECT_TRUE(f.split.addDestination("none", none.getInput()));

    f.split.apply();  // nothing queued: nothing sent
    f.feed({});
    f.split.apply();  // only empty batches: nothing sent
    EXPECT_TRUE(none.getEvents().empty());
    EXPECT_EQ(none.getInput().type, "const std::any*");

    f.feed({1, 2, 3});
    f.feed({4, 5});
    f.split.apply();
    // Both queued batches are handled by the single apply() and arrive joined in feeding order:
    // {1, 2, 3} and {4, 5} give 1 to 5, of which "even" keeps 2 and 4.
    EXPECT_EQ(firsts(all.getEvents()), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(firsts(even.getEvents()), (std::vector<std::uint64_t>{2, 4}));
    // One empty batch reached the destination that accepts nothing.
    Relay<viz::Event> probe;
    // A sink returns a flat list of events, in which an empty batch looks the same as no batch.
    // The relay returns the batches themselves, so it can show the difference. It is a second
    // destination under "none": several may share one predicate name.
    EXPECT_TRUE(f.split.addDestination("none", graph::nodes::detail::boxHandle(probe.getInputChannel())));
    f.feed({6});
    f.split.apply();
    const auto probed = probe.drain();
    ASSERT_EQ(probed.size(), 1u);
    EXPECT_TRUE(probed[0]->empty());
}

TEST(SplittingNode, UnknownForeignOrMistypedDestinationsAreRefused) {
    Fixture f;
    BufferSinkNode<viz::Event> sink;
    BufferSinkNode<int> otherType;
    trelk::BoxedPtr foreign = sink.getInput();
    // Only the process id differs from a valid box; the address and type still match, so the
    // refusal has to come from the id.
    foreign.pid += 1;
    EXPECT_FALSE(f.split.addDestination("unknown", sink.getInput()));
    EXPECT_FALSE(f.split.addDestination("all", foreign));
    EXPECT_FALSE(f.split.addDestination("all", otherType.getInput()));
    EXPECT_FALSE(f.split.addDestination("all", trelk::BoxedPtr{}));
    EXPECT_FALSE(f.split.removeDestination(sink.getInput()));  // never added
    EXPECT_EQ(f.split.destinationCount(), 0u);

    // The same input was refused above under an unknown name; that attempt must leave no entry, or
    // this first valid registration would fail as a duplicate.
    EXPECT_TRUE(f.split.addDestination("all", sink.getInput()));
    EXPECT_FALSE(f.split.addDestination("all", sink.getInput()));
    // An input is listed once, whatever the predicate name. A second name is refused and does not
    // replace the first.
    EXPECT_FALSE(f.split.addDestination("even", sink.getInput()));
    EXPECT_EQ(f.split.destinationCount(), 1u);

    EXPECT_TRUE(f.split.removeDestination(sink.getInput()));
    f.feed({1});
    f.split.apply();
    EXPECT_TRUE(sink.getEvents().empty());
    // After removal it can be registered again.
    EXPECT_TRUE(f.split.addDestination("even", sink.getInput()));
}

TEST(SplittingNode, DestinationWithoutPredicateGetsEverything) {
    Fixture f;
    BufferSinkNode<viz::Event> plain, even;
    ASSERT_TRUE(f.split.connectTo(plain));  // the one-argument base operation
    ASSERT_TRUE(f.split.addDestination("even", even.getInput()));
    f.feed({1, 2});
    EXPECT_NO_THROW(f.split.apply());
    EXPECT_EQ(firsts(plain.getEvents()), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(firsts(even.getEvents()), (std::vector<std::uint64_t>{2}));
    // Disconnecting through the base operation forgets the predicate too.
    EXPECT_TRUE(f.split.disconnectFrom(even));
    // This would be refused if the earlier entry for the same input were still listed.
    EXPECT_TRUE(f.split.addDestination("all", even.getInput()));
}

// A destination whose node has gone is let go with its predicate at the next apply, also
// one with nothing to split: its channel, and what waited in it, are freed.
TEST(SplittingNode, LetsGoOfDestinationsWhoseNodeHasGone) {
    Fixture f;
    BufferSinkNode<viz::Event> kept;
    ASSERT_TRUE(f.split.addDestination("all", kept.getInput()));
    // The first round has a new batch to split when the sink has gone, the second has none, so the
    // release cannot depend on records still coming in.
    for (const bool streaming : {true, false}) {
        SCOPED_TRACE(streaming ? "while records come" : "with nothing to split");
        std::weak_ptr<wendle::Channel<graph::nodes::Batch<viz::Event>>> channel;
        {
            auto gone = std::make_unique<BufferSinkNode<viz::Event>>();
            ASSERT_TRUE(f.split.addDestination("even", gone->getInput()));
            // The box holds a weak pointer, so keeping a copy does not prolong the channel's life
            // and expired() shows when the splitter drops its own reference.
            channel = std::any_cast<std::weak_ptr<wendle::Channel<graph::nodes::Batch<viz::Event>>>>(
                *gone->getInputChannel());
            f.feed({2, 4});
            f.split.apply();  // waits in the sink's input when it goes
        }
        ASSERT_FALSE(channel.expired());  // the splitter still lists it
        if (streaming) f.feed({6});
        f.split.apply();
        EXPECT_TRUE(channel.expired());
        EXPECT_EQ(f.split.destinationCount(), 1u);
    }
    // The first round delivers {2, 4} and then 6, the second only {2, 4}. The surviving
    // destination loses nothing when its neighbour is let go.
    EXPECT_EQ(firsts(kept.getEvents()), (std::vector<std::uint64_t>{2, 4, 6, 2, 4}));
}

// Remote calls register and remove plots while the render loop applies.
TEST(SplittingNode, ConcurrentApplyAndEdits) {
    Fixture f;
    BufferSinkNode<viz::Event> steady;
    ASSERT_TRUE(f.split.addDestination("all", steady.getInput()));
    std::atomic<bool> done{false};
    std::thread render([&] {
        for (int i = 0; i < 2000; ++i) {
            f.feed({static_cast<std::uint64_t>(i)});
            f.split.apply();
        }
        done = true;
    });
    std::thread remote([&] {
        // Each pass registers and removes a short-lived sink under two names, for as long as the
        // other thread keeps applying. The return values are not checked; the steady sink's total
        // is.
        while (!done) {
            BufferSinkNode<viz::Event> plot;
            f.split.addDestination("even", plot.getInput());
            f.split.removeDestination(plot.getInput());
            f.split.addDestination("all", plot.getInput());
            f.split.removeDestination(plot.getInput());
        }
    });
    render.join();
    remote.join();
    // Each of the 2000 turns feeds one record, and the steady sink is never edited, so a smaller
    // or larger count means a batch was lost or sent twice.
    EXPECT_EQ(steady.getEvents().size(), 2000u);
}

}  // namespace
