#include "helpers.hpp"

#include "../support/bytes.hpp"

#include "camera/dvs_event.hpp"
#include "camera/graph_nodes.hpp"
#include "graph/event_filter_graph.hpp"
#include "graph/factory.hpp"
#include "graph/nodes/converters.hpp"
#include "graph/nodes/event_type_filter.hpp"
#include "graph/nodes/zmq_stream.hpp"
#include "mirel/event.hpp"
#include "tarn/event.hpp"
#include "tarn2/graph_nodes.hpp"
#include "trelk/node/sanitizers.hpp"
#include "wendle/graph.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using graphtest::Batch;
using graphtest::Relay;

namespace {

template <class I, class O>
using FF = graph::nodes::FunctionFilter<Batch<I>, Batch<O>>;

// Records the order in which nodes are applied.
struct Recorder : Relay<int> {
    Recorder(std::vector<int>& log, int name) : log(log), name(name) {}
    void apply() override { log.push_back(name); }
    std::vector<int>& log;
    int name;
};

// A node that refuses every connection made to it.
struct Stubborn : Relay<int> {
    bool addDestination(const std::any*) override { return false; }
};

TEST(NodeGraph, ConnectionsFormADag) {
    wendle::Graph g;
    std::vector<int> log;
    g.compute();  // empty
    EXPECT_FALSE(g.hasNode(0));
    for (int id : {1, 2, 3}) EXPECT_TRUE(g.add(id, std::make_shared<Recorder>(log, id)));
    auto first = std::make_shared<Recorder>(log, 9);
    EXPECT_FALSE(g.add(1, first));
    EXPECT_EQ(&g.getNode(1) == first.get(), false);

    struct Case {
        unsigned long from, to;
        bool accepted;
    };
    const Case cases[] = {{1, 1, false}, {1, 7, false}, {2, 3, true}, {3, 2, false},  // cycle back
                          {1, 2, true},  {1, 3, true},  {3, 1, false}, {1, 2, true}};  // diamond; existing edge
    for (const auto& c : cases) EXPECT_EQ(g.connect(c.from, c.to), c.accepted) << c.from << "->" << c.to;
    EXPECT_FALSE(g.hasEdge(3, 2));
    EXPECT_TRUE(g.hasEdge(2, 3));

    // An edge made twice is one connection: one batch arrives once.
    static_cast<Relay<int>&>(g.getNode(1)).forward(std::make_shared<std::vector<int>>(1, 5));
    EXPECT_EQ(static_cast<Relay<int>&>(g.getNode(2)).drain().size(), 1u);

    g.compute();
    EXPECT_EQ(log, (std::vector<int>{1, 2, 3}));

    EXPECT_FALSE(g.disconnect(3, 1));
    EXPECT_TRUE(g.disconnect(1, 3));
    EXPECT_FALSE(g.disconnect(1, 3));
    EXPECT_FALSE(g.remove(7));
    EXPECT_TRUE(g.remove(2));
    EXPECT_TRUE(g.connect(1, 3));
    EXPECT_THROW(g.getNode(2), std::out_of_range);
    EXPECT_EQ(g.getTypeErasedNodeInputChannel(2), nullptr);
    EXPECT_NE(g.getTypeErasedNodeInputChannel(1), nullptr);
}

// A destination that is the input of a node of the same graph is a connection within it:
// recorded as an edge and refused where connect refuses, so no cycle closes through it.
TEST(NodeGraph, DestinationsWithinTheGraphAreConnections) {
    wendle::Graph g;
    for (unsigned long id : {1, 2, 3}) ASSERT_TRUE(g.add(id, std::make_shared<Relay<int>>()));
    const auto input = [&](unsigned long id) { return g.getTypeErasedNodeInputChannel(id); };
    struct Case {
        const char* what;
        unsigned long from, to;
        bool accepted;
    };
    const Case cases[] = {{"itself", 1, 1, false},       {"a chain", 1, 2, true},
                          {"back along it", 2, 1, false}, {"on", 2, 3, true},
                          {"closing the ring", 3, 1, false}, {"a shortcut", 1, 3, true},
                          {"again", 1, 2, true},          {"from an absent node", 7, 1, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(g.addDestination(c.from, input(c.to)), c.accepted) << c.what;
        EXPECT_EQ(g.hasEdge(c.from, c.to), c.accepted) << c.what;
    }
    // connect sees those edges, and the destination added twice is one.
    EXPECT_FALSE(g.connect(3, 2));
    static_cast<Relay<int>&>(g.getNode(1)).forward(std::make_shared<std::vector<int>>(1, 5));
    EXPECT_EQ(static_cast<Relay<int>&>(g.getNode(2)).drain().size(), 1u);

    // Removing the destination removes the edge: the way back is open.
    EXPECT_TRUE(g.removeDestination(1, input(2)));
    EXPECT_FALSE(g.hasEdge(1, 2));
    EXPECT_FALSE(g.removeDestination(1, input(2)));
    EXPECT_TRUE(g.connect(2, 1));
    EXPECT_FALSE(g.connect(3, 1));  // 1 -> 3 still stands

    // A node outside the graph stays an outside destination: no edge, no cycle check.
    Relay<int> outside;
    EXPECT_TRUE(g.addDestination(3, outside.getInputChannel()));
    EXPECT_TRUE(g.removeDestination(3, outside.getInputChannel()));
    EXPECT_FALSE(g.addDestination(3, nullptr));
}

// Destinations that are inputs of another graph's nodes are edges of the process's one
// graph of graphs: a cycle through several graphs is refused like one within a graph.
TEST(NodeGraph, CyclesAcrossGraphsAreRefused) {
    wendle::Graph g1, g2, g3;
    for (auto* g : {&g1, &g2, &g3})
        for (unsigned long id : {1, 2}) ASSERT_TRUE(g->add(id, std::make_shared<Relay<int>>()));
    const auto input = [](wendle::Graph& g, unsigned long id) { return g.getTypeErasedNodeInputChannel(id); };
    struct Case {
        const char* what;
        std::function<bool()> call;
        bool accepted;
    };
    const Case cases[] = {
        {"g1.1 -> g2.1", [&] { return g1.addDestination(1, input(g2, 1)); }, true},
        {"g2.1 -> g1.1 closes a ring of two", [&] { return g2.addDestination(1, input(g1, 1)); }, false},
        {"g2.2 -> g1.1: no path back", [&] { return g2.addDestination(2, input(g1, 1)); }, true},
        {"g2.1 -> g2.2 within closes it", [&] { return g2.connect(1, 2); }, false},
        {"g2.1 -> g3.1", [&] { return g2.addDestination(1, input(g3, 1)); }, true},
        {"g3.1 -> g3.2", [&] { return g3.connect(1, 2); }, true},
        {"g3.2 -> g1.1 closes a ring of three", [&] { return g3.addDestination(2, input(g1, 1)); }, false},
        {"g3.2 -> g1.2: 1.2 leads nowhere", [&] { return g3.addDestination(2, input(g1, 2)); }, true},
    };
    for (const auto& c : cases) EXPECT_EQ(c.call(), c.accepted) << c.what;
    EXPECT_FALSE(g2.closesCycleAcross(2, input(g3, 1)));
    EXPECT_TRUE(g2.closesCycleAcross(1, input(g1, 1)));
    EXPECT_TRUE(g1.closesCycleAcross(2, input(g2, 1)));  // 2.1 -> 3.1 -> 3.2 -> 1.2
    // A removed destination no longer counts.
    EXPECT_TRUE(g1.removeDestination(1, input(g2, 1)));
    EXPECT_TRUE(g2.connect(1, 2));
    EXPECT_TRUE(g2.addDestination(1, input(g1, 1)));
    EXPECT_FALSE(g1.addDestination(1, input(g2, 1)));
    // The graph that holds a node, and its id there.
    unsigned long id = 0;
    EXPECT_EQ(wendle::Graph::holding(g3.getNode(2), id), &g3);
    EXPECT_EQ(id, 2u);
    Relay<int> alone;
    EXPECT_EQ(wendle::Graph::holding(alone, id), nullptr);
}

TEST(NodeGraph, RefusedNodeConnectionLeavesNoEdge) {
    wendle::Graph g;
    ASSERT_TRUE(g.add(1, std::make_shared<Relay<int>>()));
    ASSERT_TRUE(g.add(2, std::make_shared<Relay<long>>()));
    EXPECT_FALSE(g.connect(1, 2));  // batch types differ
    EXPECT_FALSE(g.hasEdge(1, 2));
    EXPECT_FALSE(g.disconnect(1, 2));
}

TEST(NodeGraph, ComputeSkipsWhileAnEditHoldsTheLock) {
    struct Counting : Relay<int> {
        void apply() override { ++applied; }
        std::atomic<int> applied{0};
    };
    // Holds the graph lock from inside a pass, then runs a second pass from another thread.
    struct Holder : Relay<int> {
        void apply() override {
            std::thread([this] { graph->compute(); }).join();
        }
        wendle::Graph* graph = nullptr;
    };
    wendle::Graph g;
    auto counting = std::make_shared<Counting>();
    auto holder = std::make_shared<Holder>();
    holder->graph = &g;
    ASSERT_TRUE(g.add(1, holder));
    ASSERT_TRUE(g.add(2, counting));
    ASSERT_TRUE(g.connect(1, 2));
    g.compute();
    EXPECT_EQ(counting->applied.load(), 1);  // the nested pass applied nothing
}

// Forwards the batches it is handed, then takes at most `take` batches of its input.
struct Stage : Relay<int> {
    void apply() override {
        for (auto& batch : pending) this->forwardResult(std::move(batch));
        pending.clear();
        Batch<int> batch;
        for (int i = 0; i < take && this->inputChannel->try_dequeue(batch); ++i) got.push_back(batch->front());
    }
    std::vector<Batch<int>> pending;
    int take = 1;
    std::vector<int> got;
};

Batch<int> one(int value) { return std::make_shared<std::vector<int>>(1, value); }

// Read on another thread, as a sink's owner reads it: only what waits between passes.
std::vector<int> drainElsewhere(Relay<int>& node) {
    std::vector<int> out;
    std::thread([&] { out = graphtest::flatten(node.drain()); }).join();
    return out;
}

// Within a pass batches go from node to node of the graph without the queue; what the
// receiver leaves, and what goes to a node outside the graph, waits in the queue after
// the pass, in order, for any thread.
TEST(NodeGraph, BatchesWithinAPassKeepTheirOrderAndWhatIsLeftIsQueued) {
    wendle::Graph g;
    auto a = std::make_shared<Stage>(), b = std::make_shared<Stage>();
    ASSERT_TRUE(g.add(1, a));
    ASSERT_TRUE(g.add(2, b));
    ASSERT_TRUE(g.connect(1, 2));
    Relay<int> outside;
    ASSERT_TRUE(a->addDestination(outside.getInputChannel()));

    b->channel().enqueue(one(0));  // from outside the graph, before the pass
    a->pending = {one(1), one(2), one(3)};
    b->take = 2;
    g.compute();
    EXPECT_EQ(b->got, (std::vector<int>{0, 1}));
    EXPECT_EQ(drainElsewhere(*b), (std::vector<int>{2, 3}));
    EXPECT_EQ(drainElsewhere(outside), (std::vector<int>{1, 2, 3}));

    // A batch left by one pass comes before those of the next.
    b->got.clear();
    a->pending = {one(4), one(5)};
    b->take = 1;
    g.compute();
    a->pending = {one(6)};
    b->take = 5;
    g.compute();
    EXPECT_EQ(b->got, (std::vector<int>{4, 5, 6}));
    EXPECT_TRUE(drainElsewhere(*b).empty());

    // A node that is also in another graph gets its batches through the queue.
    wendle::Graph other;
    ASSERT_TRUE(other.add(7, b));
    b->got.clear();
    a->pending = {one(8), one(9)};
    g.compute();
    EXPECT_EQ(b->got, (std::vector<int>{8, 9}));
    ASSERT_TRUE(other.remove(7));

    // A pass left by an exception still leaves its batches in the queue.
    struct Throwing : Relay<int> {
        void apply() override { throw std::runtime_error("broken node"); }
    };
    wendle::Graph failing;
    auto source = std::make_shared<Stage>();
    auto thrower = std::make_shared<Throwing>();
    ASSERT_TRUE(failing.add(1, source));
    ASSERT_TRUE(failing.add(2, thrower));
    ASSERT_TRUE(failing.connect(1, 2));
    source->pending = {one(10)};
    EXPECT_THROW(failing.compute(), std::runtime_error);
    EXPECT_EQ(drainElsewhere(*thrower), (std::vector<int>{10}));
}

// A node removed from its graph, or left behind by a graph that is gone, gets its
// batches through the queue again.
TEST(NodeGraph, NodesLeavingAGraphTakeTheQueueAgain) {
    auto a = std::make_shared<Stage>(), b = std::make_shared<Stage>();
    {
        wendle::Graph g;
        ASSERT_TRUE(g.add(1, a));
        ASSERT_TRUE(g.add(2, b));
        ASSERT_TRUE(g.connect(1, 2));
        ASSERT_TRUE(g.remove(2));
        a->pending = {one(1)};
        g.compute();
        EXPECT_EQ(drainElsewhere(*b), (std::vector<int>{1}));
        ASSERT_TRUE(g.add(2, b));
    }
    wendle::Graph next;
    ASSERT_TRUE(next.add(1, a));
    a->pending = {one(2)};
    next.compute();  // b is in no graph now
    EXPECT_EQ(drainElsewhere(*b), (std::vector<int>{2}));
}

TEST(Factory, RegisteredNamesBuildTheirNodes) {
    auto& factory = graph::EventFilterNodeFactory::getInstance();
    EXPECT_EQ(&factory, &graph::EventFilterNodeFactory::getInstance());
    using graph::nodes::EventCropNode;
    using graph::nodes::EventDecimateNode;
    using graph::nodes::EventRescaleNode;
    using graph::nodes::MemberSelectNode;
    using graph::nodes::ZMQStreamingNode;
    using Dvs = camera::event::DvsEvent;
    struct Case {
        const char* name;
        bool (*isExpected)(wendle::NodeInterface*);
    };
    const Case cases[] = {
        {"CameraToRawConverter",
         [](wendle::NodeInterface* n) { return dynamic_cast<FF<Dvs, vor::Event>*>(n) != nullptr; }},
        {"Tarn2MemberSelect",
         [](wendle::NodeInterface* n) { return dynamic_cast<MemberSelectNode<tarn2::event::OutputEvent>*>(n) != nullptr; }},
        {"Tarn2DvsToRawConverter",
         [](wendle::NodeInterface* n) {
             return dynamic_cast<FF<tarn2::event::OutputEvent, vor::Event>*>(n) != nullptr;
         }},
        {"cameraToTarn2Input",
         [](wendle::NodeInterface* n) {
             return dynamic_cast<FF<Dvs, tarn2::event::InputEvent>*>(n) != nullptr;
         }},
        {"VorEventStreamer",
         [](wendle::NodeInterface* n) {
             auto* s = dynamic_cast<ZMQStreamingNode<viz::Event>*>(n);
             return s != nullptr && s->boundEndpoint().empty();
         }},
        {"DvsEventCrop", [](wendle::NodeInterface* n) { return dynamic_cast<EventCropNode<Dvs>*>(n) != nullptr; }},
        {"DvsEventDecimate", [](wendle::NodeInterface* n) { return dynamic_cast<EventDecimateNode<Dvs>*>(n) != nullptr; }},
        {"DvsEventRescale", [](wendle::NodeInterface* n) { return dynamic_cast<EventRescaleNode<Dvs>*>(n) != nullptr; }},
#define VELTO_CNN_FAMILY_CASES(ns, Name)                                                                          \
    {Name "MemberSelect",                                                                                          \
     [](wendle::NodeInterface* n) { return dynamic_cast<MemberSelectNode<ns::event::OutputEvent>*>(n) != nullptr; }}, \
        {Name "Forward",                                                                                           \
         [](wendle::NodeInterface* n) {                                                                            \
             return dynamic_cast<FF<ns::event::OutputEvent, ns::event::OutputEvent>*>(n) != nullptr;               \
         }},                                                                                                       \
        {Name "DvsToRawConverter",                                                                                 \
         [](wendle::NodeInterface* n) { return dynamic_cast<FF<ns::event::OutputEvent, vor::Event>*>(n) != nullptr; }}, \
        {"cameraTo" Name "Input",                                                                                  \
         [](wendle::NodeInterface* n) { return dynamic_cast<FF<Dvs, ns::event::InputEvent>*>(n) != nullptr; }},   \
        {"Davis346Center128To" Name "Input",                                                                       \
         [](wendle::NodeInterface* n) { return dynamic_cast<FF<Dvs, ns::event::InputEvent>*>(n) != nullptr; }},   \
        {Name "EventTypeFilter_OutputEvents", [](wendle::NodeInterface* n) {                                       \
             return dynamic_cast<graph::nodes::EventTypeFilterNode<ns::event::OutputEvent>*>(n) != nullptr;        \
         }}
        VELTO_CNN_FAMILY_CASES(tarn, "Tarn"),
        VELTO_CNN_FAMILY_CASES(mirel, "Mirel"),
#undef VELTO_CNN_FAMILY_CASES
    };
    for (const auto& c : cases) {
        auto node = factory.buildEventFilterNode(c.name);
        ASSERT_NE(node, nullptr) << c.name;
        EXPECT_TRUE(c.isExpected(node.get())) << c.name;
    }
    for (const char* unknown : {"dvsEventCrop", "DvsEventCrop ", "", "TarnForward_"})
        EXPECT_EQ(factory.buildEventFilterNode(unknown), nullptr) << unknown;

    EXPECT_TRUE(factory.registerNodeBuilder("TestOnlyBuilder", [] { return graph::nodes::forward<int>(); }));
    EXPECT_FALSE(factory.registerNodeBuilder("TestOnlyBuilder", [] { return graph::nodes::forward<long>(); }));
    auto replaced = factory.buildEventFilterNode("TestOnlyBuilder");
    EXPECT_NE((dynamic_cast<FF<long, long>*>(replaced.get())), nullptr);
    EXPECT_TRUE(factory.registerNodeBuilder("TestOnlyEmpty", nullptr));
    EXPECT_THROW(factory.buildEventFilterNode("TestOnlyEmpty"), std::bad_function_call);
}

// The README's list of the names add_filter_node takes: the first `name` of each item of
// the list that follows its marker line.
std::vector<std::string> readmeFilterNodeNames() {
    std::ifstream readme(VELTO_README);
    std::string line;
    while (std::getline(readme, line) && line.rfind("The names `add_filter_node` takes", 0) != 0) {
    }
    std::vector<std::string> names;
    bool inList = false;
    while (std::getline(readme, line)) {
        if (line.rfind("- `", 0) == 0) {
            inList = true;
            names.push_back(line.substr(3, line.find('`', 3) - 3));
        } else if (inList && line.empty()) {
            break;
        }
    }
    return names;
}

TEST(Factory, TheReadmeListsEveryRegisteredName) {
    std::vector<std::string> registered;
    for (const auto& name : graph::EventFilterNodeFactory::getInstance().names())
        if (name.rfind("TestOnly", 0) != 0) registered.push_back(name);  // those of the test above
    auto listed = readmeFilterNodeNames();
    ASSERT_FALSE(listed.empty()) << "no list of filter node names in " << VELTO_README;
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), listed.size()) << "a name listed twice";
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, registered);
    // names() is sorted and grows with a registration.
    EXPECT_TRUE(std::is_sorted(registered.begin(), registered.end()));
    auto& factory = graph::EventFilterNodeFactory::getInstance();
    factory.registerNodeBuilder("TestOnlyListed", [] { return graph::nodes::forward<int>(); });
    const auto after = factory.names();
    EXPECT_NE(std::find(after.begin(), after.end(), "TestOnlyListed"), after.end());
}

TEST(EventFilterGraph, IdsAndRefusals) {
    graph::EventFilterGraph g;
    EXPECT_FALSE(g.isRunning());
    EXPECT_FALSE(g.stop());
    EXPECT_EQ(g.addFilterNode("DvsEventCrop"), std::optional<unsigned long>(0));
    EXPECT_EQ(g.addFilterNode("NoSuchNode"), std::nullopt);
    EXPECT_EQ(g.addFilterNode("DvsEventDecimate"), std::optional<unsigned long>(1));
    EXPECT_EQ(g.addFilterNode("DvsEventRescale"), std::optional<unsigned long>(2));
    EXPECT_TRUE(g.remove(1));
    EXPECT_EQ(g.addFilterNode("DvsEventDecimate"), std::optional<unsigned long>(3));
    EXPECT_EQ(g.getNodeInput(1).address, 0u);

    graph::nodes::BufferSinkNode<camera::event::DvsEvent> out;
    trelk::BoxedPtr foreign = out.getInput();
    foreign.pid += 1;
    EXPECT_FALSE(g.addDestination(2, foreign));
    EXPECT_TRUE(g.connect(0, 3));

    ASSERT_TRUE(g.start());
    EXPECT_FALSE(g.start());
    EXPECT_TRUE(g.isRunning());
    EXPECT_EQ(g.addFilterNode("DvsEventCrop"), std::nullopt);
    EXPECT_FALSE(g.connect(3, 2));
    EXPECT_FALSE(g.disconnect(0, 3));
    EXPECT_FALSE(g.remove(0));
    EXPECT_FALSE(g.addDestination(2, out.getInput()));
    EXPECT_FALSE(g.removeDestination(2, out.getInput()));
    EXPECT_NE(g.getNodeInput(0).address, 0u);  // still answers
    EXPECT_TRUE(g.hasNode(0));
    EXPECT_TRUE(g.stop());
    EXPECT_FALSE(g.stop());
    EXPECT_TRUE(g.hasEdge(0, 3));
    EXPECT_FALSE(g.hasEdge(3, 2));
    EXPECT_EQ(g.addFilterNode("DvsEventCrop"), std::optional<unsigned long>(4));
}

TEST(EventFilterGraph, RefusalTextsForPython) {
    graph::EventFilterGraph g;
    const auto a = g.addFilterNodeOrThrow("DvsEventCrop");
    const auto b = g.addFilterNodeOrThrow("DvsEventDecimate");
    graph::nodes::BufferSinkNode<camera::event::DvsEvent> out;
    graph::nodes::BufferSinkNode<int> wrong;
    struct Case {
        const char* what;
        std::function<void()> call;
        std::string text;
    };
    const std::vector<Case> stopped = {
        {"unknown type", [&] { g.addFilterNodeOrThrow("Nope"); }, "Unknown type: Nope"},
        {"absent node input", [&] { g.getNodeInputOrThrow(42); }, "Node 42 doesn't exist!"},
        {"cycle", [&] { g.connectOrThrow(a, b), g.connectOrThrow(b, a); }, "Cannot create connection 1 -> 0"},
        {"no edge", [&] { g.disconnectOrThrow(b, a); }, "Cannot disconnect 1 -> 0"},
        {"wrong destination", [&] { g.addDestinationOrThrow(a, wrong.getInput()); }, "Cannot add destination!"},
        {"its own input", [&] { g.addDestinationOrThrow(a, g.getNodeInput(a)); },
         "Cannot add destination! It is the input of node 0 of this graph, and the connection 0 -> 0 would close "
         "a cycle."},
        {"back along a connection", [&] { g.addDestinationOrThrow(b, g.getNodeInput(a)); },
         "Cannot add destination! It is the input of node 0 of this graph, and the connection 1 -> 0 would close "
         "a cycle."},
        {"not a destination", [&] { g.removeDestinationOrThrow(a, out.getInput()); }, "Cannot remove destination!"},
        {"absent node", [&] { g.removeOrThrow(7); }, "Cannot remove node 7"},
    };
    for (const auto& c : stopped)
        EXPECT_TRUE(testutil::throwsWithText<std::invalid_argument>(c.call, c.text)) << c.what;
    EXPECT_NO_THROW(g.getNodeInputOrThrow(a));

    ASSERT_TRUE(g.start());
    const std::vector<Case> running = {
        {"add", [&] { g.addFilterNodeOrThrow("DvsEventCrop"); }, "Cannot add node while graph is running!"},
        {"connect", [&] { g.connectOrThrow(b, a); }, "Cannot connect nodes while graph is running!"},
        {"disconnect", [&] { g.disconnectOrThrow(a, b); }, "Cannot disconnect nodes while graph is running!"},
        {"add destination", [&] { g.addDestinationOrThrow(b, out.getInput()); },
         "Cannot add destination to node while graph is running!"},
        {"remove destination", [&] { g.removeDestinationOrThrow(b, out.getInput()); },
         "Cannot remove destination to node while graph is running!"},
        {"remove", [&] { g.removeOrThrow(a); }, "Cannot remove node while graph is running!"},
    };
    for (const auto& c : running)
        EXPECT_TRUE(testutil::throwsWithText<std::invalid_argument>(c.call, c.text)) << c.what;
    EXPECT_NO_THROW(g.getNodeInputOrThrow(a));
    EXPECT_TRUE(g.stop());
}

// A box of the input of a node that is gone resolves to nothing, even when new nodes take
// the memory the old one had: no input of a later node has the old one's address.
TEST(EventFilterGraph, TheHandleOfAGoneNodeNeverDesignatesALaterOne) {
    graph::EventFilterGraph g;
    const auto crop = g.addFilterNodeOrThrow("DvsEventCrop");
    using Made = std::pair<trelk::BoxedPtr, std::shared_ptr<void>>;  // the box, and what keeps its node
    const auto inGraph = [&](const char* name) {
        return [&g, name] {
            const auto id = g.addFilterNodeOrThrow(name);
            return Made{g.getNodeInputOrThrow(id), std::shared_ptr<void>(nullptr, [&g, id](void*) { g.remove(id); })};
        };
    };
    const std::pair<const char*, std::function<Made()>> kinds[] = {
        {"a filter of the graph", inGraph("DvsEventCrop")},
        {"a type filter of the graph", inGraph("TarnEventTypeFilter_OutputEvents")},
        {"a sink", [] {
             auto sink = std::make_shared<graph::nodes::BufferSinkNode<camera::event::DvsEvent>>();
             return Made{sink->getInput(), sink};
         }},
    };
    for (const auto& [what, make] : kinds) {
        const trelk::BoxedPtr stale = make().first;  // its node goes here
        std::vector<Made> later;
        for (int i = 0; i < 16; ++i) {
            later.push_back(make());
            EXPECT_NE(later.back().first.address, stale.address) << what;
        }
        EXPECT_FALSE(stale.isValid()) << what;
        EXPECT_TRUE(testutil::throwsWithText<std::invalid_argument>([&] { g.addDestinationOrThrow(crop, stale); },
                                                                    "Cannot add destination!"))
            << what;
        EXPECT_FALSE(g.removeDestination(crop, stale)) << what;
        for (unsigned long id = 0; id < 64; ++id) EXPECT_FALSE(g.hasEdge(crop, id)) << what;
    }
}

TEST(EventFilterGraph, RunsEventsAndSurvivesAThrowingNode) {
    struct Throwing : Relay<int> {
        void apply() override { throw std::runtime_error("broken node"); }
    };
    graph::EventFilterGraph g;
    ASSERT_TRUE(g.add(100, std::make_shared<Throwing>()));
    graph::nodes::BasicSourceNode<int> ints;
    ASSERT_TRUE(ints.addDestination(g.getNodeInput(100)));
    const auto crop = g.addFilterNode("DvsEventCrop");
    const auto decimate = g.addFilterNode("DvsEventDecimate");
    ASSERT_TRUE(crop && decimate);
    ASSERT_TRUE(g.connect(*crop, *decimate));
    static_cast<graph::nodes::EventDecimateNode<camera::event::DvsEvent>&>(g.getNode(*decimate))
        .setDecimationFraction(2, 1);
    graph::nodes::BufferSinkNode<camera::event::DvsEvent> out;
    ASSERT_TRUE(g.addDestination(*decimate, out.getInput()));
    graph::nodes::BasicSourceNode<camera::event::DvsEvent> camera;
    ASSERT_TRUE(camera.addDestination(g.getNodeInput(*crop)));

    ASSERT_TRUE(g.start());
    ints.write({1});
    std::vector<camera::event::DvsEvent> events;
    for (int i = 0; i < 10; ++i) events.push_back({static_cast<std::uint16_t>(i), 0, true, i});
    camera.write(events);
    const auto got = out.getNEvents(5, std::chrono::milliseconds(5000), {});
    EXPECT_TRUE(g.stop());
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i].x, 2 * i);
    EXPECT_GT(g.applyFailures(), 0u);
}

// The ids of the process's threads.
std::set<int> threadIds() {
    std::set<int> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ids.insert(std::stoi(entry->d_name));
        closedir(dir);
    }
    return ids;
}

// The one thread started since `before` was listed, once there is one; -1 when none is.
int startedThread(const std::set<int>& before) {
    std::set<int> started;
    const bool one = testutil::waitUntil([&] {
        started.clear();
        for (int id : threadIds())
            if (!before.count(id)) started.insert(id);
        return started.size() == 1;
    });
    return one ? *started.begin() : -1;
}

// A thread's scheduling state: 'R' running or runnable, 'S' asleep, ...
char threadState(int id) {
    std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Counts the passes that reach it.
struct PassCounter : Relay<camera::event::DvsEvent> {
    void apply() override {
        passes.fetch_add(1);
        for (auto& batch : drain()) forward(batch);
    }
    std::atomic<int> passes{0};
};

// A started graph that receives nothing runs no pass and its thread sleeps, on any
// machine load; a batch wakes it and goes through, again after every sleep, and stop
// ends a sleeping thread.
TEST(EventFilterGraph, SleepsWhileIdleAndWakesForEachBatch) {
    using camera::event::DvsEvent;
    graph::EventFilterGraph g;
    const auto crop = g.addFilterNode("DvsEventCrop");
    ASSERT_TRUE(crop);
    auto counter = std::make_shared<PassCounter>();
    ASSERT_TRUE(g.add(100, counter));
    ASSERT_TRUE(g.connect(*crop, 100));
    graph::nodes::BufferSinkNode<DvsEvent> out;
    ASSERT_TRUE(counter->addDestination(out.getInputChannel()));
    graph::nodes::BasicSourceNode<DvsEvent> camera;
    ASSERT_TRUE(camera.addDestination(g.getNodeInput(*crop)));
    std::thread([] {}).join();  // a sanitizer starts a thread of its own with the first one

    for (int run = 0; run < 2; ++run) {
        const auto before = threadIds();
        ASSERT_TRUE(g.start());
        const int computeThread = startedThread(before);
        ASSERT_GE(computeThread, 0);
        for (int round = 0; round < 3; ++round) {
            // Asleep for good: several looks in a row, a millisecond apart, find it so.
            int asleep = 0;
            ASSERT_TRUE(testutil::waitUntil([&] {
                asleep = threadState(computeThread) == 'S' ? asleep + 1 : 0;
                return asleep >= 20;
            }));
            const int passes = counter->passes.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            EXPECT_EQ(counter->passes.load(), passes) << "a pass without input";

            camera.write({{static_cast<std::uint16_t>(run), static_cast<std::uint16_t>(round), true, round}});
            const auto got = out.getNEvents(1, std::chrono::seconds(30), {});
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].x, run);
            EXPECT_EQ(got[0].y, round);
        }
        EXPECT_TRUE(g.stop());
    }
}

// Processor time a thread of this process has used, in clock ticks.
long threadCpuTicks(int id) {
    std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stol(field);
        if (i == 15) system = std::stol(field);
    }
    return user + system;
}

// A buffer sink of the graph that tells what waits in its input.
struct UnreadSink : graph::nodes::BufferSinkNode<camera::event::DvsEvent> {
    std::size_t queued() const { return this->inputChannel->size_approx(); }
};

// Batches through one branch of a started graph send nothing down an idle one, and a
// buffer sink of the graph whose batches nobody reads keeps the graph neither awake nor
// growing.
TEST(EventFilterGraph, IdleBranchesGetNothingAndUnreadSinksLetItSleep) {
    using camera::event::DvsEvent;
    graph::EventFilterGraph g;
    const auto busy = g.addFilterNode("DvsEventCrop");
    const auto idle = g.addFilterNode("DvsEventDecimate");
    ASSERT_TRUE(busy && idle);
    auto unread = std::make_shared<UnreadSink>();
    ASSERT_TRUE(g.add(100, unread));
    ASSERT_TRUE(g.connect(*busy, 100));
    graph::nodes::BufferSinkNode<DvsEvent> out;
    graphtest::Relay<DvsEvent> idleOut;
    ASSERT_TRUE(g.addDestination(*busy, out.getInput()));
    ASSERT_TRUE(g.getNode(*idle).addDestination(idleOut.getInputChannel()));
    graph::nodes::BasicSourceNode<DvsEvent> camera;
    ASSERT_TRUE(camera.addDestination(g.getNodeInput(*busy)));
    std::thread([] {}).join();  // a sanitizer starts a thread of its own with the first one

    const auto before = threadIds();
    ASSERT_TRUE(g.start());
    const int computeThread = startedThread(before);
    ASSERT_GE(computeThread, 0);
    constexpr std::size_t batches = 2000;
    for (std::size_t i = 0; i < batches; ++i)
        camera.write({{static_cast<std::uint16_t>(i % 128), 0, true, static_cast<std::int64_t>(i)}});
    ASSERT_EQ(out.getNEvents(batches, std::chrono::seconds(60), {}).size(), batches);
    // The pass that handed `out` its last batch handed the unread sink its own.
    const std::size_t held = unread->queued();
    EXPECT_GT(held, 0u);
    EXPECT_LE(held, batches);

    const long ticks = threadCpuTicks(computeThread);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long used = threadCpuTicks(computeThread) - ticks;
    std::printf("graph thread: %ld ticks of %ld in 2 s while idle; unread sink holds %zu batches\n", used,
                sysconf(_SC_CLK_TCK), unread->queued());
    EXPECT_LE(used, sysconf(_SC_CLK_TCK) / 10) << "the idle graph used the processor";
    EXPECT_EQ(unread->queued(), held);
    EXPECT_EQ(idleOut.channel().size_approx(), 0u);
    EXPECT_TRUE(g.stop());
}

// Forwards what reaches it, but holds the pass while the test keeps it shut: the
// graph lags and its sources' batches wait untaken.
struct Gate : Relay<camera::event::DvsEvent> {
    void apply() override {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (shut.load() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
        for (auto& batch : drain()) forward(batch);
    }
    std::atomic<bool> shut{false};
};

// Sources write numbered events in batches of many sizes (written and handed over, some
// larger than a batch a source adds to) while the graph lags now and then: every event
// leaves crop -> decimate -> rescale once, in its source's order, as the rules say. With
// one source the decimation spans every batch; with two, each source's events stay in
// its order among the other's.
TEST(EventFilterGraph, EventsOfLaggingGraphsLeaveOnceInOrder) {
    using camera::event::DvsEvent;
    struct Case {
        int sources;
        unsigned long ratio;
    };
    for (const Case c : {Case{1, 3}, Case{2, 1}}) {
        SCOPED_TRACE(c.sources);
        graph::EventFilterGraph g;
        const auto crop = g.addFilterNode("DvsEventCrop");
        const auto decimate = g.addFilterNode("DvsEventDecimate");
        const auto rescale = g.addFilterNode("DvsEventRescale");
        ASSERT_TRUE(crop && decimate && rescale);
        auto gate = std::make_shared<Gate>();
        ASSERT_TRUE(g.add(100, gate));
        ASSERT_TRUE(g.connect(*crop, *decimate));
        ASSERT_TRUE(g.connect(*decimate, *rescale));
        ASSERT_TRUE(g.connect(*rescale, 100));
        static_cast<graph::nodes::EventCropNode<DvsEvent>&>(g.getNode(*crop)).setROI(10, 0, 249, 199);
        static_cast<graph::nodes::EventDecimateNode<DvsEvent>&>(g.getNode(*decimate)).setDecimationFraction(c.ratio, 1);
        static_cast<graph::nodes::EventRescaleNode<DvsEvent>&>(g.getNode(*rescale)).setRescalingCoefficients(0.5, 0.5);
        graph::nodes::BufferSinkNode<DvsEvent> out;
        ASSERT_TRUE(g.addDestination(100, out.getInput()));
        std::vector<std::unique_ptr<graph::nodes::BasicSourceNode<DvsEvent>>> sources;
        for (int p = 0; p < c.sources; ++p) {
            sources.push_back(std::make_unique<graph::nodes::BasicSourceNode<DvsEvent>>());
            ASSERT_TRUE(sources.back()->addDestination(g.getNodeInput(*crop)));
        }
        // Event i of source p: x = i % 300 (crop keeps 10..249), polarity p, timestamp i.
        constexpr std::int64_t each = 150000;
        const auto event = [](int p, std::int64_t i) {
            return DvsEvent{static_cast<std::uint16_t>(i % 300), static_cast<std::uint16_t>(i % 200), p != 0, i};
        };
        ASSERT_TRUE(g.start());
        gate->shut.store(true);  // lagging from the first pass on
        std::atomic<int> writing{c.sources};
        std::vector<std::thread> writers;
        for (int p = 0; p < c.sources; ++p)
            writers.emplace_back([&, p] {
                const std::size_t sizes[] = {1, 16, 3, 64, 250, 7, 1000, 5000, 31, 4095, 2};
                std::size_t turn = static_cast<std::size_t>(p);
                for (std::int64_t i = 0; i < each;) {
                    const std::size_t n = std::min<std::size_t>(sizes[turn++ % std::size(sizes)], each - i);
                    std::vector<DvsEvent> events;
                    for (std::size_t k = 0; k < n; ++k) events.push_back(event(p, i++));
                    if (turn % 3 == 0)
                        sources[static_cast<std::size_t>(p)]->writeOwned(std::move(events));
                    else
                        sources[static_cast<std::size_t>(p)]->write(events);
                }
                writing.fetch_sub(1);
            });
        // The graph lags for a while, again and again, while they write.
        while (writing.load() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            gate->shut.store(false);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            gate->shut.store(true);
        }
        gate->shut.store(false);
        for (auto& writer : writers) writer.join();

        std::vector<std::vector<DvsEvent>> expected(static_cast<std::size_t>(c.sources));
        std::size_t total = 0;
        for (int p = 0; p < c.sources; ++p)
            for (std::int64_t i = 0, cropped = 0; i < each; ++i) {
                DvsEvent e = event(p, i);
                if (e.x < 10 || e.x > 249) continue;
                if (cropped++ % static_cast<std::int64_t>(c.ratio) != 0) continue;
                e.x = static_cast<std::uint16_t>((e.x - 10) * 2);
                e.y = static_cast<std::uint16_t>(e.y * 2);
                expected[static_cast<std::size_t>(p)].push_back(e);
                ++total;
            }
        const auto got = out.getNEvents(total, std::chrono::seconds(60), {});
        EXPECT_TRUE(g.stop());
        ASSERT_EQ(got.size(), total);
        std::vector<std::vector<DvsEvent>> bySource(static_cast<std::size_t>(c.sources));
        for (const auto& e : got) bySource[e.polarity ? 1 : 0].push_back(e);
        for (int p = 0; p < c.sources; ++p) {
            const auto& want = expected[static_cast<std::size_t>(p)];
            const auto& have = bySource[static_cast<std::size_t>(p)];
            ASSERT_EQ(have.size(), want.size()) << "source " << p;
            for (std::size_t k = 0; k < want.size(); ++k)
                ASSERT_TRUE(have[k].x == want[k].x && have[k].y == want[k].y &&
                            have[k].timestamp == want[k].timestamp)
                    << "source " << p << " event " << k << ": timestamp " << have[k].timestamp << ", expected "
                    << want[k].timestamp;
        }
        EXPECT_TRUE(out.isEmpty());
        EXPECT_EQ(g.applyFailures(), 0u);
    }
}

TEST(EventFilterGraph, DestroyingARunningGraphJoinsItsThread) {
    auto g = std::make_unique<graph::EventFilterGraph>();
    ASSERT_TRUE(g->addFilterNode("DvsEventRescale"));
    ASSERT_TRUE(g->start());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    g.reset();
    SUCCEED();
}

// A child forked while the compute thread is inside a pass finds the graph lock and a
// node's destination lock held by a thread it does not have: it stops the graph, reads and
// edits it, and runs it again all the same.
TEST(EventFilterGraph, AChildForkedDuringAPassStopsEditsAndRunsTheGraph) {
#if defined(VELTO_TSAN)
    GTEST_SKIP() << "ThreadSanitizer ends a child that starts a thread after a fork of a process with threads, "
                    "as this child's graph does";
#endif
    struct Parked : Relay<int> {
        bool inputPending() const override { return true; }
        // The first pass stays here, holding the node's destination lock, until let go.
        void apply() override {
            if (parkedOnce.exchange(true)) return;
            std::lock_guard<wendle::detail::DestinationLock> lock(this->destinationsMutex);
            inPass.store(true);
            while (!leave.load()) std::this_thread::yield();
        }
        std::atomic<bool> parkedOnce{false}, inPass{false}, leave{false};
    };
    graph::EventFilterGraph g;
    auto parked = std::make_shared<Parked>();
    ASSERT_TRUE(g.add(100, parked));
    const auto crop = g.addFilterNode("DvsEventCrop");
    ASSERT_TRUE(crop);
    ASSERT_TRUE(g.start());
    ASSERT_TRUE(testutil::waitUntil([&] { return parked->inPass.load(); }));
    const pid_t child = fork();
    if (child == 0) {
        // The child tells what failed by its status only.
        int status = 0;
        if (!g.stop() || g.isRunning())
            status = 1;
        else if (!g.hasNode(100) || !g.hasNode(*crop) || !g.remove(*crop))
            status = 2;
        else if (!g.addFilterNode("DvsEventRescale") || !g.add(101, std::make_shared<Relay<int>>()) ||
                 !g.connect(100, 101))
            status = 3;  // the connection takes the destination lock
        else if (!g.start() || !g.stop())
            status = 4;
        _exit(status);
    }
    ASSERT_GT(child, 0);
    int status = -1;
    const bool ended = testutil::waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; },
                                           std::chrono::seconds(60));
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    parked->leave.store(true);
    EXPECT_TRUE(g.stop());
    ASSERT_TRUE(ended) << "the child waited for a lock of its parent's compute thread";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
