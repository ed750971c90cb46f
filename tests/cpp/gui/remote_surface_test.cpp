// The visualizer's plot elements as the main module reaches them: messages handed to the
// store, answers read back from the node's channel, byte for byte.
#include "gui_thread.hpp"
#include "support/bytes.hpp"
#include "trelk/node/store.hpp"
#include "visualizer/graph_elements.hpp"
#include "visualizer/plot_composer.hpp"
#include "visualizer/split_predicates.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <unistd.h>

TRELK_SERVED_ELSEWHERE(graph::nodes::PlotComposerNode);
TRELK_SERVED_ELSEWHERE(vor::imgui::ActivityPlot);
TRELK_SERVED_ELSEWHERE(visualizer::Receiver);
TRELK_SERVED_ELSEWHERE(visualizer::Splitter);

using namespace std::chrono_literals;
using graph::nodes::PlotComposerNode;
using testutil::bytes;
using testutil::hex;
using trelk::StoreCommand;

namespace {

// Must match the first eight bytes of replyAddress, 07 followed by seven zeros (little-endian).
// The observer has a different number, so a test can tell an update from an answer by its
// destination.
constexpr std::uint64_t caller = 7;
constexpr std::uint64_t observer = 9;
// The reply address a caller's dispatcher appends: node 7, correlation id "c1".
const std::string replyAddress = "07 00 00 00 00 00 00 00  02 00 00 00 00 00 00 00 63 31";
// The tail of replyAddress: the length 2 in eight bytes, then "c1". Answers begin with it, so
// expected payloads are built by appending to it.
const std::string cid = "02 00 00 00 00 00 00 00 63 31";

using guitest::GuiThread;

// The payload is kept as hex text. Expected values go through hex(bytes(...)) first, so the uneven
// spacing in the literals does not matter.
struct Sent {
    std::uint64_t destination;
    StoreCommand command;
    std::string payload;
};

// Starts no GUI thread itself; a test that adds plots creates a GuiThread in its body. That one is
// joined when the body ends, also after a failed ASSERT, and so before the host below is
// destroyed.
class PlotSurface : public ::testing::Test {
protected:
    // The store as the visualizer fills it: receiver 0, plots 1, splitter 2.
    PlotSurface() {
        // The order of the inserts decides the object ids 0, 1 and 2 that the constants below
        // repeat. Another insert ahead of these would send the tests' messages to the wrong
        // element.
        store.insert("receiver", std::make_unique<visualizer::Receiver>());
        auto node = std::make_unique<PlotComposerNode>(host, store);
        // Taken before the move, since the store owns the node from then on; composer only points
        // at it.
        composer = node.get();
        store.insert("plots", std::move(node));
        auto splitter = std::make_unique<visualizer::Splitter>();
        for (auto& [name, predicate] : visualizer::splitPredicates()) splitter->addPredicate(name, predicate);
        store.insert("splitter", std::move(splitter));
    }

    // firstPlot is the id the store gives to the next element after these three, so it holds for
    // the first plot a test adds.
    static constexpr std::uint64_t receiver = 0, plots = 1, splitter = 2, firstPlot = 3;

    // One message to the element; what it queued on the channel, oldest first.
    std::vector<Sent> send(std::uint64_t objId, StoreCommand command, std::uint64_t index, const std::string& payload) {
        trelk::messages::Header header{0, 3, objId, command, index};
        // The answer has to be queued by the time this returns, because drain() does not wait. If
        // it throws, drain() is skipped and anything already queued stays in the channel.
        store.receiveMsg(header, bytes(payload));
        return drain();
    }

    std::vector<Sent> drain() {
        std::vector<Sent> sent;
        trelk::Message message;
        while (channel.try_dequeue(message)) {
            // Throws when the message is of another kind, so anything but a response on the
            // channel fails the test.
            const auto& response = std::get<trelk::messages::Response>(message);
            sent.push_back({response.destination, response.command, hex(response.payload)});
        }
        return sent;
    }

    // Takes the plot's holder out of the store, so messages to that plot must be sent before. The
    // cast is unchecked: objId has to name an ActivityPlot.
    vor::imgui::ActivityPlot& plotAt(std::uint64_t objId) {
        auto holder = store.extract({3, objId});
        auto& plot = static_cast<trelk::StoreHolder<vor::imgui::ActivityPlot>&>(*holder).object();
        // Moving the holder does not move the plot, so the returned reference stays valid until
        // the fixture is destroyed.
        extracted.push_back(std::move(holder));
        return plot;
    }

    // Members are destroyed in reverse order: extracted plots first, then the store, then the
    // channel it refers to, and last the host that the composer was given.
    graph::nodes::WidgetHost host;
    trelk::MessageChannel channel;
    trelk::Store store{channel, 3};
    PlotComposerNode* composer = nullptr;
    std::vector<std::unique_ptr<trelk::Storable>> extracted;
};

}  // namespace

TEST_F(PlotSurface, AnswersWithGoldenPayloads) {
    GuiThread gui(host);
    store.addObserverNode(observer);
    const std::string emptyReport = cid + " 00 00 00 00 00 00 00 00";
    // An empty box in 20 bytes: address in eight, pid in four, and a type string of length 0 in
    // eight.
    const std::string emptyBox = cid + " 00 00 00 00 00 00 00 00  00 00 00 00  00 00 00 00 00 00 00 00";

    struct Row {
        const char* what;
        std::uint64_t index;
        std::string args;
        std::string answer;
    };
    // These rows need a composer without plots: once one is added, id 0 is known and removePlot
    // would no longer answer 00.
    const Row rows[] = {
        {"report without plots", 0, "", emptyReport},
        {"getPlotInput of an unknown id", 3, "05 00 00 00 00 00 00 00", emptyBox},
        {"removePlot of an unknown id", 2, "00 00 00 00 00 00 00 00", cid + " 00"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto sent = send(plots, StoreCommand::call, row.index, row.args + " " + replyAddress);
        // One message also means that the registered observer hears nothing of these calls.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].destination, caller);
        EXPECT_EQ(sent[0].command, StoreCommand::response);
        EXPECT_EQ(sent[0].payload, hex(bytes(row.answer)));
    }

    // addActivityPlot(64, 32, "ab"): the observer hears of plot_0 before the answer.
    auto sent = send(plots, StoreCommand::call, 1, "40 00 00 00 20 00 00 00 02 00 00 00 00 00 00 00 61 62 " + replyAddress);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].destination, observer);
    EXPECT_EQ(sent[0].command, StoreCommand::contentUpdate);
    // The zeros after the correlation id are the composer's own id for the plot, 0. The store
    // knows the same plot as object 3.
    EXPECT_EQ(sent[1].payload, hex(bytes(cid + " 00 00 00 00 00 00 00 00")));

    // The report row: id 0, "ab", "Activity Map".
    sent = send(plots, StoreCommand::call, 0, replyAddress);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, hex(bytes(cid + " 01 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00"
                                               " 02 00 00 00 00 00 00 00 61 62"
                                               " 0C 00 00 00 00 00 00 00 41 63 74 69 76 69 74 79 20 4D 61 70")));

    // flipYAxis answers with the correlation id alone; without a reply address the read
    // fails and the plot stays as it is.
    sent = send(firstPlot, StoreCommand::call, 0, replyAddress);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload, hex(bytes(cid)));
    EXPECT_THROW_TEXT(send(firstPlot, StoreCommand::call, 0, ""), std::runtime_error,
                      "Failed to read 8 bytes from input stream! Read 0");
    // An internal command past the single method fails before reading anything.
    EXPECT_THROW_TEXT(send(firstPlot, StoreCommand::internal, 1, ""), std::runtime_error, "Tuple index out of range!");
    // Out-of-range calls run nothing and answer nothing.
    for (const auto& [objId, index] : {std::pair<std::uint64_t, std::uint64_t>{receiver, 3}, {plots, 4}, {splitter, 3},
                                        {firstPlot, 1}}) {
        // Each index is one past the element's last method: the receiver and the splitter have 3,
        // the composer 4, a plot 1.
        EXPECT_THROW(send(objId, StoreCommand::call, index, replyAddress), std::runtime_error);
        // The exception left send() before its drain, so this one would find an answer queued
        // ahead of the throw.
        EXPECT_TRUE(drain().empty());
    }
    const auto& plot = plotAt(firstPlot);
    // One flipYAxis call was answered; the failing calls after it must not have changed the plot.
    EXPECT_TRUE(plot.yFlipped());
    // The call's first argument, 64, is the columns and its second, 32, the rows.
    EXPECT_EQ(plot.rows(), 32);
    EXPECT_EQ(plot.columns(), 64);
}

TEST_F(PlotSurface, ContentUpdateNamesThePlot) {
    GuiThread gui(host);
    store.addObserverNode(observer);
    // Called directly, not by message, so there is no caller to answer and the observer's update
    // is all the channel holds.
    EXPECT_EQ(composer->addActivityPlot(8, 4, "first"), 0u);
    const auto sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    const auto payload = bytes(sent[0].payload);
    trelk::ByteInputStream stream(payload);
    // This string stands where an answer has its correlation id, and must be read before the
    // listing behind it.
    EXPECT_EQ(trelk::deserializeElement<std::string>(stream), "");
    const auto update = trelk::deserializeElement<std::vector<trelk::ElementDescription>>(stream);
    ASSERT_EQ(update.size(), 1u);
    // The two 3s are unrelated: the store's id from its constructor, and the plot's object id.
    EXPECT_EQ(update[0].ref, (trelk::StoreRef{3, firstPlot}));
    EXPECT_EQ(update[0].typeName, "vor::imgui::ActivityPlot");
    EXPECT_EQ(update[0].name, "plot_0");
    EXPECT_EQ(update[0].status, trelk::ElementStatus::inserted);
}

TEST_F(PlotSurface, ElementsReportTheirTypeNames) {
    const auto listing = store.report();
    ASSERT_EQ(listing.size(), 3u);
    EXPECT_EQ(listing[0].typeName, "ZMQReceivingNode_vor::Event");
    EXPECT_EQ(listing[1].typeName, "graph::nodes::PlotComposerNode");
    EXPECT_EQ(listing[2].typeName, "SplittingNode_vor::Event");
    // These counts bound the method index that a call may carry.
    EXPECT_EQ(trelk::getNumMethods<visualizer::Receiver>(), 3u);
    EXPECT_EQ(trelk::getNumMethods<visualizer::Splitter>(), 3u);
    EXPECT_EQ(trelk::getNumMethods<PlotComposerNode>(), 4u);
    EXPECT_EQ(trelk::getNumMethods<vor::imgui::ActivityPlot>(), 1u);
}

// Boxes travel back unchanged: the splitter's input connects the receiver to it, a
// plot's input becomes a splitter destination under a predicate name; boxes that do not
// designate a live input of this process are refused.
TEST_F(PlotSurface, BoxesConnectTheElements) {
    GuiThread gui(host);
    // Returns the whole payload, with the correlation id still in front. It throws because ASSERT
    // macros cannot be used in a function that returns a value.
    auto answer = [&](std::uint64_t objId, std::uint64_t index, const trelk::Buffer& args) {
        const auto sent = send(objId, StoreCommand::call, index, hex(args) + " " + replyAddress);
        if (sent.size() != 1) throw std::runtime_error("expected one answer");
        return bytes(sent[0].payload);
    };
    auto boxIn = [](const std::vector<std::uint8_t>& payload) {
        trelk::ByteInputStream stream(payload);
        // Skips the correlation id to reach the box.
        trelk::deserializeElement<std::string>(stream);
        return trelk::deserializeElement<trelk::BoxedPtr>(stream);
    };
    const std::string yes = hex(bytes(cid + " 01")), no = hex(bytes(cid + " 00"));

    const trelk::BoxedPtr splitterInput = boxIn(answer(splitter, 2, {}));
    EXPECT_NE(splitterInput.address, 0u);
    EXPECT_EQ(splitterInput.pid, static_cast<std::int32_t>(getpid()));
    EXPECT_EQ(splitterInput.type, "const std::any*");

    EXPECT_EQ(hex(answer(plots, 1, trelk::serializeToBuffer(std::uint32_t(8), std::uint32_t(8), std::string("p")))),
              hex(bytes(cid + " 00 00 00 00 00 00 00 00")));
    const trelk::BoxedPtr plotInput = boxIn(answer(plots, 3, trelk::serializeToBuffer(std::uint64_t(0))));
    // Only the pid differs here, and only the address in the forged box below, so each refusal
    // tests one check.
    trelk::BoxedPtr foreign = splitterInput;
    foreign.pid += 1;
    trelk::BoxedPtr forged = splitterInput;
    forged.address += 8;

    struct Row {
        const char* what;
        std::uint64_t objId, index;
        trelk::Buffer args;
        std::string answer;
    };
    // The rows build on each other and must stay in this order. "passthrough" is refused because
    // the row before already connected that plot, and the last removal because the one before it
    // took the input away.
    const Row rows[] = {
        {"receiver to splitter", receiver, 1, trelk::serializeToBuffer(splitterInput), yes},
        {"a box of another process", receiver, 1, trelk::serializeToBuffer(foreign), no},
        {"a forged address", receiver, 1, trelk::serializeToBuffer(forged), no},
        {"the empty box", receiver, 1, trelk::serializeToBuffer(trelk::BoxedPtr{}), no},
        {"an unknown predicate", splitter, 0, trelk::serializeToBuffer(std::string("nope"), plotInput), no},
        {"splitter to plot", splitter, 0, trelk::serializeToBuffer(std::string("col_lower_100"), plotInput), yes},
        {"the same plot again", splitter, 0, trelk::serializeToBuffer(std::string("passthrough"), plotInput), no},
        {"removing the plot input", splitter, 1, trelk::serializeToBuffer(plotInput), yes},
        {"removing the splitter input", receiver, 2, trelk::serializeToBuffer(splitterInput), yes},
        {"removing it twice", receiver, 2, trelk::serializeToBuffer(splitterInput), no},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(hex(answer(row.objId, row.index, row.args)), row.answer);
    }

    // After removePlot the plot's old box is refused.
    EXPECT_EQ(hex(answer(plots, 2, trelk::serializeToBuffer(std::uint64_t(0)))), yes);
    // The rows above had already disconnected this input, so the refusal comes from the plot being
    // gone and not from a duplicate destination.
    EXPECT_EQ(hex(answer(splitter, 0, trelk::serializeToBuffer(std::string("passthrough"), plotInput))), no);
    host.flushReleasePool();
}
