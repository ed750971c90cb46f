/*
 * Checks event converters and graph nodes against small hand-built batches with exactly known
 * results. Converters are called directly; nodes sit between relays, so a batch goes from an
 * upstream relay into the node's input, is handled by one apply and is drained from a downstream
 * relay. The order matters: a destination gets only results forwarded after it was connected, and
 * a batch counts for a pass only if it was queued before that pass began. Tests with several
 * passes or destinations wire their own relays, the rest share one helper. Two tests change
 * settings on a second thread while the first one reads or applies.
 */
#include "helpers.hpp"

#include "../support/bytes.hpp"
#include "camera/graph_nodes.hpp"
#include "cnn/graph_nodes.hpp"
#include "graph/nodes/converters.hpp"
#include "oskel1/graph_nodes.hpp"
#include "tarn2/graph_nodes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <tuple>

using camera::event::DvsEvent;
using graphtest::Batch;
using graphtest::Relay;
using graphtest::flatten;
namespace conv = graph::nodes::conversion;
namespace t2 = tarn2::event;

namespace {

template <class E>
Batch<E> batchOf(std::vector<E> events) {
    return std::make_shared<std::vector<E>>(std::move(events));
}

// Feeds batches into a node, applies it once and returns what one destination got.
template <class In, class Out, class Node>
std::vector<Batch<Out>> runOnce(Node& node, const std::vector<std::vector<In>>& inputs) {
    // Both relays live only for this call, so a node run twice gets a fresh pair the second time.
    // State inside the node does carry over, which the decimation test relies on.
    Relay<In> upstream;
    Relay<Out> downstream;
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which does not compile
    // in a function that returns one.
    EXPECT_TRUE(upstream.connectTo(node));
    EXPECT_TRUE(node.connectTo(downstream));
    // Every input becomes a batch of its own and all are queued before the single apply, so two
    // inputs with one batch out show that the node merged them.
    for (const auto& in : inputs) upstream.forward(batchOf(in));
    node.apply();
    return downstream.drain();
}

// Out appears only in the return type of runOnce and cannot be deduced. Naming both types here
// also fixes the element type, so callers can pass plain braced lists.
template <class Node>
std::vector<Batch<DvsEvent>> runDvs(Node& node, const std::vector<std::vector<DvsEvent>>& inputs) {
    return runOnce<DvsEvent, DvsEvent>(node, inputs);
}
template <class Node>
std::vector<Batch<t2::OutputEvent>> runT2(Node& node, const std::vector<std::vector<t2::OutputEvent>>& inputs) {
    return runOnce<t2::OutputEvent, t2::OutputEvent>(node, inputs);
}

TEST(Converters, EventsConvertToDisplayRecords) {
    struct Case {
        const char* what;
        Batch<vor::Event> got;
        std::vector<vor::Event> expected;
    };
    // The conversions run while this array is built. The camera row shows the coordinates swapped,
    // row before column, and the time cut to its low 32 bits: 2^32 + 5 becomes 5 and -1 becomes
    // 4294967295. In the tarn2 row the readout value has no display record and is left out, so
    // three events give two records. A DVS event gets 1 as its first value there, but 0 from the
    // dvsToRaw template.
    const Case cases[] = {
        {"camera", conv::cameraToRaw(batchOf<DvsEvent>({{20, 10, true, (1ll << 32) + 5}, {1, 2, false, -1}})),
         {vor::Event(0, 10, 20, 0, 5, 1), vor::Event(0, 2, 1, 0, 4294967295u, 0)}},
        {"tarn2",
         conv::tarn2OutputEventToDvsRaw(batchOf<t2::OutputEvent>(
             {t2::Spike{3, 7, 10, 20, 5000}, t2::DvsEvent{true, 10, 20, 5000}, t2::ReadoutValue{9}})),
         {vor::Event(0, 10, 20, 3, 5000, 7), vor::Event(1, 10, 20, 0, 5000, 1)}},
        {"tarn2 nothing to convert", conv::tarn2OutputEventToDvsRaw(batchOf<t2::OutputEvent>({t2::NeuronValue{}})),
         {}},
        {"chip dvs template",
         conv::dvsToRaw<t2::OutputEvent, t2::DvsEvent>(
             batchOf<t2::OutputEvent>({t2::Spike{}, t2::DvsEvent{false, 4, 5, 77}})),
         {vor::Event(0, 4, 5, 0, 77, 0)}},
    };
    for (const auto& c : cases) EXPECT_EQ(*c.got, c.expected) << c.what;
}

// The oskel1 converters and the neuron select node are templates over the event variant, so this
// two-kind variant is enough to run them. Braces fill the fields in declared order: time, neuron,
// core, chip. The spike has to stay the first alternative and the wrap the second, because a test
// below reads the wrap with std::get<1>.
struct FakeSpike {
    std::uint32_t timestamp;
    std::uint16_t neuronId;
    std::uint8_t coreId;
    std::uint8_t chipId;
};
struct FakeWrap {
    std::uint32_t timestamp;
};
using FakeOskel1 = std::variant<FakeSpike, FakeWrap>;

template <class Node>
std::vector<Batch<FakeOskel1>> runFake(Node& node, const std::vector<std::vector<FakeOskel1>>& inputs) {
    return runOnce<FakeOskel1, FakeOskel1>(node, inputs);
}

TEST(Converters, GridOfABoard) {
    struct Case {
        std::uint8_t chip, core;
        std::uint16_t neuron;
        std::uint64_t row, column;
        std::uint32_t checker;
    };
    // The third row fits a 64 by 64 grid of 16 by 16 cores: chip 1 adds 32 columns, core 2 adds 16
    // rows, and neuron 17 lies one row and one column further in. That makes column 33, and the
    // row is counted back from 63: 63 - 17 = 46. The first two rows are opposite corners of the
    // grid.
    const Case cases[] = {{0, 0, 0, 63, 0, 1}, {3, 3, 255, 0, 63, 1}, {1, 2, 17, 46, 33, 0}};
    for (const auto& c : cases) {
        auto out = conv::oskel1EventToRaw<FakeOskel1>(
            batchOf<FakeOskel1>({FakeSpike{42, c.neuron, c.core, c.chip}, FakeWrap{1}}));
        // Two events went in; the wrap has no place on the grid and gives no record.
        ASSERT_EQ(out->size(), 1u);
        EXPECT_EQ((*out)[0], vor::Event(0, c.row, c.column, 0, 42, c.checker));
    }
    auto wraps = conv::oskel1TimestampWrapFilter<FakeOskel1>(
        batchOf<FakeOskel1>({FakeSpike{}, FakeWrap{7}, FakeSpike{}, FakeWrap{8}}));
    ASSERT_EQ(wraps->size(), 2u);
    EXPECT_EQ(std::get<1>((*wraps)[1]).timestamp, 8u);
    // With no wrap in the input the filter still returns a batch, an empty one, and not a null
    // pointer.
    EXPECT_TRUE(conv::oskel1TimestampWrapFilter<FakeOskel1>(batchOf<FakeOskel1>({FakeSpike{}}))->empty());
}

TEST(Converters, CameraToChipInput) {
    auto whole = conv::cameraToChipInput<t2::InputEvent, t2::RouterEvent>(batchOf<DvsEvent>({{300, 20, true, 9}}));
    ASSERT_EQ(whole->size(), 1u);
    // The row comes before the column, and 300 does not fit in 8 bits: 300 - 256 = 44 is what
    // remains. The second value follows the polarity, 1 for true here and 0 for the false events
    // below.
    EXPECT_EQ(std::get<t2::RouterEvent>((*whole)[0]), (t2::RouterEvent{13, 1, 20, 44}));

    struct Case {
        std::uint16_t x, y;
        bool kept;
        std::uint8_t outX, outY;
    };
    // The window covers x from 110 to 237 and y from 66 to 193, both ends included, which is 128
    // values each way. The rows probe each edge from both sides. For {110, 100} the output is x =
    // 110 - 110 = 0 and y = 100 - 66 = 34; an event outside gives no output at all, so the batch
    // comes back empty.
    const Case window[] = {{109, 100, false, 0, 0}, {238, 100, false, 0, 0}, {110, 100, true, 0, 34},
                           {237, 100, true, 127, 34}, {150, 65, false, 0, 0}, {150, 194, false, 0, 0},
                           {150, 66, true, 40, 0},    {150, 193, true, 40, 127}, {0, 0, false, 0, 0}};
    for (const auto& c : window) {
        auto out = conv::davis346Center128ToChipInput<t2::InputEvent, t2::RouterEvent>(
            batchOf<DvsEvent>({{c.x, c.y, false, 0}}));
        ASSERT_EQ(out->size(), c.kept ? 1u : 0u) << c.x << "," << c.y;
        if (c.kept) {
            EXPECT_EQ(std::get<t2::RouterEvent>((*out)[0]), (t2::RouterEvent{13, 0, c.outY, c.outX}));
        }
    }

    auto tarn2In = conv::cameraToTarn2Input(batchOf<DvsEvent>({{300, 20, true, 99}}));
    ASSERT_EQ(tarn2In->size(), 1u);
    ASSERT_EQ((*tarn2In)[0].index(), 1u);
    // The same cut to 8 bits applies here, 300 to 44, but the time is not carried over: 99 goes in
    // and 0 is expected.
    EXPECT_EQ(std::get<1>((*tarn2In)[0]), (t2::DvsEvent{true, 20, 44, 0}));
}

TEST(FunctionFilter, ForwardsEveryPendingBatchInOrder) {
    auto node = graph::nodes::forward<int>();
    Relay<int> upstream, a, b;
    // Held by pointer so that it can be destroyed while the node still lists it as a destination.
    auto gone = std::make_unique<Relay<int>>();
    ASSERT_TRUE(upstream.connectTo(*node));
    ASSERT_TRUE(node->connectTo(a));
    ASSERT_TRUE(node->connectTo(*gone));
    gone.reset();
    node->apply();  // nothing pending: still prunes
    // Two destinations were connected and one is gone, so a count of one means the empty pass
    // erased the dead entry.
    EXPECT_EQ((static_cast<wendle::FilterInterface<Batch<int>, Batch<int>>&>(*node).destinationCount()), 1u);
    ASSERT_TRUE(node->connectTo(b));  // only later results
    std::vector<Batch<int>> sent;
    for (int i = 0; i < 3; ++i) {
        // Keeping a holder of every batch stops its address from being reused, so equal pointers
        // below prove that the node passed the vector on without copying it.
        sent.push_back(batchOf<int>({i}));
        upstream.forward(sent.back());
    }
    node->apply();
    for (auto* r : {&a, &b}) {
        const auto got = r->drain();
        ASSERT_EQ(got.size(), 3u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].get(), sent[i].get());  // the very vectors
    }
}

using Crop = graph::nodes::EventCropNode<DvsEvent>;
using Decimate = graph::nodes::EventDecimateNode<DvsEvent>;
using Rescale = graph::nodes::EventRescaleNode<DvsEvent>;

std::vector<std::pair<int, int>> points(const std::vector<Batch<DvsEvent>>& batches) {
    std::vector<std::pair<int, int>> out;
    for (const auto& e : graphtest::flatten(batches)) out.emplace_back(e.x, e.y);
    return out;
}

// Every event gets polarity true and time 7, so a test can check that a node left the time alone.
// The casts mean coordinates must lie within 0 to 65535, or they wrap.
std::vector<DvsEvent> at(std::vector<std::pair<int, int>> xy) {
    std::vector<DvsEvent> out;
    for (auto [x, y] : xy) out.push_back({static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y), true, 7});
    return out;
}

// A reader never sees parts of two settings, however often a setter changes them.
TEST(Settings, ReadsAreWhole) {
    // Each stored value keeps b = -a, c = a and d = -a, so four fields taken from two different
    // stores break at least one of these relations. The initial zeros satisfy them too.
    struct Four {
        int a, b, c, d;
    };
    graph::nodes::Settings<Four> settings(Four{0, 0, 0, 0});
    std::atomic<bool> done{false};
    std::thread setter([&] {
        for (int i = 1; i <= 20000; ++i) settings.store(Four{i, -i, i, -i});
        done.store(true);
    });
    int torn = 0, last = 0;
    while (!done.load()) {
        const Four f = settings.load();
        // The last condition checks order as well: the setter only counts upwards, so a smaller
        // value than the one before would mean a load went back to an older setting.
        torn += f.b != -f.a || f.c != f.a || f.d != -f.a || f.a < last;
        last = f.a;
    }
    setter.join();
    EXPECT_EQ(torn, 0);
    // Once the setter has been joined, its last store must be the one that is read.
    EXPECT_EQ(settings.load().a, 20000);
}

TEST(DvsNodes, CropKeepsOnlyEventsInsideTheRegion) {
    Crop crop;
    auto empty = runDvs(crop, {});
    ASSERT_EQ(empty.size(), 1u);  // one batch per apply, possibly empty
    EXPECT_TRUE(empty[0]->empty());

    // The arguments are left, top, right and bottom, and all four edges belong to the region. Kept
    // events are moved so that the top left corner becomes the origin: {10, 20} turns into {0, 0}
    // and {30, 40} into {20, 20}. The four other events each miss one edge by a single step.
    crop.setROI(10, 20, 30, 40);
    auto got = runDvs(crop, {at({{10, 20}, {9, 20}, {31, 20}}), at({{10, 19}, {10, 41}, {30, 40}})});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(points(got), (std::vector<std::pair<int, int>>{{0, 0}, {20, 20}}));
    EXPECT_EQ((*got[0])[0].timestamp, 7);

    EXPECT_TRUE(testutil::throwsWithText<std::runtime_error>(
        [&] { crop.setROI(5, 0, 5, 10); }, "Left column (xtl = 5) is greater (or equal) than right column (xbr = 5)\n"));
    EXPECT_TRUE(testutil::throwsWithText<std::runtime_error>(
        [&] { crop.setROI(0, 7, 10, 3); }, "First row (ytl = 7) is greater (or equal) than last row (ybr = 3)\n"));
    // Neither refused call may have touched the region: {30, 40} still maps to {20, 20}, as
    // before.
    EXPECT_EQ(points(runDvs(crop, {at({{30, 40}})})), (std::vector<std::pair<int, int>>{{20, 20}}));

    // A negative left edge is allowed and shifts events to the right: 0 - (-5) = 5.
    crop.setROI(-5, 0, 5, 5);
    EXPECT_EQ(points(runDvs(crop, {at({{0, 0}})})), (std::vector<std::pair<int, int>>{{5, 0}}));
    crop.reset();
    EXPECT_EQ(points(runDvs(crop, {at({{500, 600}})})),
              (std::vector<std::pair<int, int>>{{500, 600}}));
}

TEST(DvsNodes, DecimateKeepsOneInRatio) {
    Decimate decimate;
    decimate.setDecimationFraction(4, 1);
    std::vector<std::pair<int, int>> ten, three;
    for (int i = 1; i <= 10; ++i) ten.emplace_back(i, 0);
    for (int i = 11; i <= 13; ++i) three.emplace_back(i, 0);
    EXPECT_EQ(points(runDvs(decimate, {at(ten)})),
              (std::vector<std::pair<int, int>>{{1, 0}, {5, 0}, {9, 0}}));
    // The count runs on from the pass before. Ten events have gone by, so 11 and 12 are skipped
    // and 13, the next after 1, 5 and 9, is kept. Starting again with every pass would have kept
    // 11.
    EXPECT_EQ(points(runDvs(decimate, {at(three)})), (std::vector<std::pair<int, int>>{{13, 0}}));

    EXPECT_TRUE(testutil::throwsWithText<std::runtime_error>([&] { decimate.setDecimationFraction(0, 5); },
                                                             "Neither values in setDecimationFunction can be zero!"));
    // M may equal L, as the row {5, 5} below shows, but may not be smaller.
    EXPECT_TRUE(testutil::throwsWithText<std::runtime_error>(
        [&] { decimate.setDecimationFraction(2, 5); },
        "The number of points where the decimation is performed (M = 2) is smaller than the number of points that "
        "are being selected!(L = 5).\n"));
    struct Case {
        unsigned long m, l;
        std::size_t keptOfSix;
    };
    // The results fit one event kept in every M / L, divided as whole numbers: 10 / 3 = 3 keeps
    // two of six, while 3 / 2 and 5 / 5 are both 1 and keep all. Six is a multiple of each of
    // these ratios, so the number kept does not depend on where the running count stood.
    for (const Case& c : {Case{10, 3, 2}, Case{3, 2, 6}, Case{5, 5, 6}}) {
        decimate.setDecimationFraction(c.m, c.l);
        EXPECT_EQ(runDvs(decimate, {at({{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}})})[0]->size(),
                  c.keptOfSix)
            << c.m << "/" << c.l;
    }
    decimate.reset();
    EXPECT_EQ(runDvs(decimate, {at({{1, 1}, {2, 2}})})[0]->size(), 2u);
}

TEST(DvsNodes, RescaleDividesCoordinates) {
    // NaN compares false with everything, so a check for values at or below zero would let it
    // through; it needs a case of its own among the refused values.
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    // The first coefficient divides y and the second divides x: {2, 4} takes {100, 50} to {100 /
    // 4, 50 / 2} = {25, 25}. Fractions are cut off, so 5 / 3 gives 1 and 65535 / 65536 gives 0. A
    // result above 65535 drops the event, for instance y = 40000 / 0.5 = 80000, or x = 65535 /
    // 0.3.
    struct Case {
        double first, second;
        int x, y;
        std::vector<std::pair<int, int>> expected;
    };
    // A quotient that is no coordinate drops its event.
    const Case cases[] = {{2.0, 4.0, 100, 50, {{25, 25}}},    {0.5, 0.5, 200, 100, {{400, 200}}},
                          {3.0, 3.0, 5, 5, {{1, 1}}},         {0.5, 1.0, 7, 40000, {}},
                          {1.0, 0.001, 100, 5, {}},           {1.0, 0.25, 16000, 5, {{64000, 5}}},
                          {1e-300, 1e-300, 0, 0, {{0, 0}}},   {1.0, 1e-300, 5, 5, {}},
                          {0.3, 0.3, 65535, 3, {}},           {1.0, 65536.0, 65535, 7, {{0, 7}}}};
    for (const auto& c : cases) {
        Rescale rescale;
        rescale.setRescalingCoefficients(c.first, c.second);
        EXPECT_EQ(points(runDvs(rescale, {at({{c.x, c.y}})})), c.expected)
            << c.first << " " << c.second;
    }
    // Coefficients that are not finite and positive are refused, naming the value; the
    // ones in force stay.
    for (const auto& [first, second, named] :
         std::vector<std::tuple<double, double, std::string>>{{0.0, 1.0, "0"},   {1.0, 0.0, "0"},    {-1.0, 1.0, "-1"},
                                                             {inf, 1.0, "inf"}, {1.0, nan, "nan"}, {1.0, -inf, "-inf"}}) {
        Rescale rescale;
        // Set to a value other than the default first, so that the check after the refusal can
        // tell kept coefficients from reset ones: {8, 6} must still become {4, 3}.
        rescale.setRescalingCoefficients(2, 2);
        try {
            rescale.setRescalingCoefficients(first, second);
            ADD_FAILURE() << first << " " << second << " accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()), "Rescaling coefficient " + named + " is not a finite positive number");
        }
        EXPECT_EQ(points(runDvs(rescale, {at({{8, 6}})})), (std::vector<std::pair<int, int>>{{4, 3}}));
    }
    Rescale rescale;
    rescale.setRescalingCoefficients(2, 2);
    rescale.reset();
    EXPECT_EQ(points(runDvs(rescale, {at({{7, 9}})})), (std::vector<std::pair<int, int>>{{7, 9}}));
    // The exact comparison of doubles holds because dividing by 128 is exact in binary: 346 / 128
    // = 2.703125 and 260 / 128 = 2.03125.
    EXPECT_EQ(graph::nodes::rescalingCoefficient(346, 260, 128, 128), std::make_pair(2.703125, 2.03125));
}

using MemberSelect = graph::nodes::MemberSelectNode<t2::OutputEvent>;

TEST(SelectNodes, MemberSelectByReflectedName) {
    const std::vector<t2::OutputEvent> stream = {
        t2::Spike{3, 1, 0, 0, 0},         t2::Spike{4, 1, 0, 0, 0},     t2::RegisterValue{3, 0, 0, 0},
        t2::NeuronValue{3, false, -1},    t2::DvsEvent{true, 1, 2, 3},  t2::DvsEvent{false, 1, 2, 3},
        t2::InputInterfaceEvent{300, true}, t2::BiasValue{0, false, 255}};
    struct Case {
        std::vector<unsigned char> list;
        const char* member;
        std::vector<std::size_t> kept;  // indices into the stream
    };
    // An event is kept if its kind has a member of exactly this name and the value is in the list.
    // The neuron value also starts with 3 but is not kept for "layer", and "Layer" matches nothing
    // because case counts. Bools compare as 0 and 1. Values are not cut to a byte first: 300 has
    // the low byte 44 and -1 the low byte 255, yet the lists {44} and {255} do not pick those
    // events.
    const Case cases[] = {
        {{3}, "layer", {0, 2}},       {{1}, "p", {4}},    {{255}, "neuron_state", {}}, {{255}, "bias", {7}},
        {{44}, "value", {}},          {{}, "layer", {}},  {{3}, "Layer", {}},          {{1}, "msp", {6}},
        {{0, 1}, "kill", {3, 7}},
    };
    for (const auto& c : cases) {
        MemberSelect node;
        node.setWhiteList(c.list, c.member);
        const auto got = graphtest::flatten(runT2(node, {stream}));
        std::vector<t2::OutputEvent> expected;
        // The indices are in ascending order, so the comparison also checks that the kept events
        // stay in stream order.
        for (auto i : c.kept) expected.push_back(stream[i]);
        EXPECT_EQ(got, expected) << c.member;
    }
    MemberSelect node;
    // Without a list everything passes, 2 * 8 = 16 events. An empty list is a different setting
    // and passes nothing; reset goes back to having no list.
    EXPECT_EQ(graphtest::flatten(runT2(node, {stream, stream})).size(), 16u);
    node.setWhiteList({}, "layer");
    EXPECT_TRUE(runT2(node, {stream})[0]->empty());
    node.reset();
    EXPECT_EQ(graphtest::flatten(runT2(node, {stream})).size(), 8u);
    EXPECT_THROW(node.setWhiteList({1}, nullptr), std::invalid_argument);
}

TEST(SelectNodes, NeuronSelectPassesOnlyTheChosenNeurons) {
    graph::nodes::Oskel1NeuronSelectNode<FakeOskel1> node;
    const std::vector<FakeOskel1> stream = {FakeSpike{1, 17, 2, 1}, FakeSpike{2, 17, 2, 0}, FakeWrap{3}};
    // The streams number their events by time, so the times alone tell which events came through.
    // The generic visitor works because both kinds have a timestamp member.
    auto stamps = [](const std::vector<FakeOskel1>& events) {
        std::vector<std::uint32_t> out;
        for (const auto& e : events) out.push_back(std::visit([](const auto& r) { return r.timestamp; }, e));
        return out;
    };
    EXPECT_EQ(stamps(graphtest::flatten(runFake(node, {stream}))),
              (std::vector<std::uint32_t>{1, 2, 3}));
    // The number combines chip, core and neuron: 1 * 1024 + 2 * 256 + 17 = 1553. The second spike
    // differs only in its chip, 0, which makes it 529, so it is dropped. The wrap is dropped as
    // well once neurons are chosen.
    node.setNeurons({1553});
    EXPECT_EQ(stamps(graphtest::flatten(runFake(node, {stream}))),
              (std::vector<std::uint32_t>{1}));
    node.reset();
    EXPECT_EQ(stamps(graphtest::flatten(runFake(node, {stream}))),
              (std::vector<std::uint32_t>{1, 2, 3}));
}

// The time of each spike is its running index and the layer is that index modulo 2. Passing the
// total so far as `first` lets several batches form one unbroken sequence, in which a lost,
// repeated or reordered event shows up.
std::vector<t2::OutputEvent> spikes(std::size_t first, std::size_t count) {
    std::vector<t2::OutputEvent> events;
    for (std::size_t i = first; i < first + count; ++i)
        events.push_back(t2::Spike{static_cast<std::uint8_t>(i % 2), 0, 0, 0, static_cast<std::uint32_t>(i)});
    return events;
}

TEST(SelectNodes, APassMergesEveryWaitingBatch) {
    // More events than the bounded rewriting nodes take in a pass, in batches of mixed sizes.
    const std::size_t most = graph::nodes::maxEventsPerPass;
    // The first batch alone is three times the bound, and the sizes differ so that both a large
    // batch followed by a small one and the reverse are merged.
    const std::vector<std::size_t> sizes = {3 * most, 10, most, most / 2, 1};
    std::vector<std::vector<t2::OutputEvent>> inputs;
    std::size_t total = 0;
    for (std::size_t size : sizes) {
        inputs.push_back(spikes(total, size));
        total += size;
    }
    const auto stamps = [](const std::vector<t2::OutputEvent>& events) {
        std::vector<std::uint32_t> out;
        for (const auto& e : events) out.push_back(std::get<t2::Spike>(e).timestamp);
        return out;
    };
    struct Case {
        const char* what;
        bool select;  // layer 1 only, or everything
    };
    for (const Case c : {Case{"passing all", false}, Case{"selecting", true}}) {
        MemberSelect node;
        if (c.select) node.setWhiteList({1}, "layer");
        Relay<t2::OutputEvent> upstream, downstream;
        ASSERT_TRUE(upstream.connectTo(node));
        ASSERT_TRUE(node.connectTo(downstream));
        for (const auto& in : inputs) upstream.forward(batchOf(in));
        node.apply();
        const auto out = downstream.drain();
        ASSERT_EQ(out.size(), 1u) << c.what;
        std::vector<std::uint32_t> expected;
        // The layer is the index modulo 2, so selecting layer 1 must leave exactly the odd times.
        for (std::uint32_t i = 0; i < total; ++i)
            if (!c.select || i % 2 == 1) expected.push_back(i);
        EXPECT_EQ(stamps(*out[0]), expected) << c.what;
        node.apply();  // nothing left
        const auto after = downstream.drain();
        ASSERT_EQ(after.size(), 1u) << c.what;
        EXPECT_TRUE(after[0]->empty()) << c.what;
    }
}

// A test that, like a producer filling the node's input while the pass runs, queues one
// more batch for every event it looks at.
struct RefillingTest {
    // A node builds its test before refillFrom is called, so null has to be a valid state: events
    // are then accepted and nothing is queued. The relay is not owned and must live as long as
    // passes run.
    Relay<t2::OutputEvent>* producer = nullptr;
    // False although the operator accepts every event: the refilling happens inside the operator,
    // so the events have to be put to it one by one.
    bool acceptsAll() const { return false; }
    bool operator()(const t2::OutputEvent&) const {
        if (producer != nullptr) producer->forward(batchOf(spikes(1000, 1)));
        return true;
    }
};

struct RefillingSelect : graph::nodes::PredicateSelectNode<t2::OutputEvent, RefillingTest> {
    void refillFrom(Relay<t2::OutputEvent>& producer) { setTest(RefillingTest{&producer}); }
};

TEST(SelectNodes, APassEndsWhileProducersKeepFilling) {
    RefillingSelect node;
    Relay<t2::OutputEvent> upstream, downstream;
    ASSERT_TRUE(upstream.connectTo(node));
    ASSERT_TRUE(node.connectTo(downstream));
    node.refillFrom(upstream);
    for (std::size_t b = 0; b < 3; ++b) upstream.forward(batchOf(spikes(b * 2, 2)));
    // Each pass takes what waited when it began and ends: the three batches of two, then
    // the six batches of one they brought, and so on.
    for (std::size_t expected : {6u, 6u, 6u}) {
        // Six events taken bring six new batches of one event, so the amount waiting stays the
        // same from pass to pass. A pass that went on until its input was empty would not return
        // here.
        node.apply();
        const auto out = downstream.drain();
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]->size(), expected);
    }
}

// A remote call may replace the white list while passes run on the graph's thread: each
// pass keeps by one list, whole.
TEST(SelectNodes, AWhiteListReplacedWhilePassesRun) {
    MemberSelect node;
    Relay<t2::OutputEvent> upstream, downstream;
    ASSERT_TRUE(upstream.connectTo(node));
    ASSERT_TRUE(node.connectTo(downstream));
    // A list must be in force before the first pass. Without one the node lets both layers
    // through, and that would count as mixed.
    node.setWhiteList({0}, "layer");
    std::atomic<bool> done{false};
    std::atomic<std::size_t> changes{0};
    std::thread changer([&] {
        for (unsigned i = 0; !done.load(); ++i) {
            // The list switches between layer 0 and layer 1, so a pass that used both lists would
            // let spikes of both layers through.
            node.setWhiteList({static_cast<unsigned char>(i % 2)}, "layer");
            changes.fetch_add(1);
            std::this_thread::yield();
        }
    });
    // Passes run until the list has changed many times while they ran (within a limit).
    constexpr std::size_t events = 4000;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::size_t passes = 0, mixed = 0, kept = 0;
    // At least 300 passes run, and they go on until the list has been replaced 5000 times since
    // the loop began. The time limit only ends the loop early on a slow machine; the checks below
    // hold for any number of passes.
    for (const std::size_t first = changes.load(); passes < 300 || changes.load() < first + 5000; ++passes) {
        if (std::chrono::steady_clock::now() > limit) break;
        upstream.forward(batchOf(spikes(0, events)));
        node.apply();
        for (const auto& batch : downstream.drain()) {
            std::size_t layers[2] = {};
            for (const auto& e : *batch) ++layers[std::get<t2::Spike>(e).layer];
            mixed += layers[0] != 0 && layers[1] != 0;
            kept += batch->size();
        }
    }
    // The changer loops until it sees this flag, so it has to be set before the join, or the join
    // would wait forever.
    done.store(true);
    changer.join();
    EXPECT_EQ(mixed, 0u) << "passes that kept by two lists";
    // Half of the 4000 spikes belong to each layer, so a pass keeps 2000 whichever list it used.
    // The break comes before a batch is sent and before the counter moves on, so `passes` counts
    // completed passes only.
    EXPECT_EQ(kept, passes * events / 2);
}

using TypeFilter = graph::nodes::EventTypeFilterNode<t2::OutputEvent>;

TEST(EventTypeFilter, NamesAndSelection) {
    TypeFilter node;
    EXPECT_EQ(node.getDesiredType(), "");
    // The first name stands for the whole variant, the others for the single kinds. The array is
    // compared as a whole, so the order matters too.
    const std::array<std::string, 12> names = {
        "tarn2::event::OutputEvent", "tarn2::event::Spike",         "tarn2::event::DvsEvent",
        "tarn2::event::InputInterfaceEvent", "tarn2::event::S2PMonitorEvent", "tarn2::event::NeuronValue",
        "tarn2::event::BiasValue",  "tarn2::event::WeightValue",   "tarn2::event::RegisterValue",
        "tarn2::event::MemoryValue", "tarn2::event::ReadoutValue", "tarn2::event::ContextSensitiveEvent"};
    EXPECT_EQ(node.getAvailableTypes(), names);
    // Names must match in full: a missing namespace, another case, a trailing space or an empty
    // name is refused, and the selection stays as it was.
    for (const char* bad : {"Spike", "tarn2::event::spike", "tarn2::event::Spike ", ""})
        EXPECT_TRUE(testutil::throwsWithText<std::runtime_error>(
            [&] { node.setDesiredType(bad); }, std::string("The desired type: \"") + bad + "\" is unknown!"));
    EXPECT_EQ(node.getDesiredType(), "");
    node.setDesiredType("tarn2::event::OutputEvent");
    // The whole variant reads back as an empty string, just like a node with nothing selected, so
    // getDesiredType cannot tell the two apart. They behave differently in a pass, as the next
    // test shows: with nothing selected the batches wait, with the whole variant selected they are
    // sent.
    EXPECT_EQ(node.getDesiredType(), "");
    node.setDesiredType("tarn2::event::ReadoutValue");
    EXPECT_EQ(node.getDesiredType(), "tarn2::event::ReadoutValue");
}

TEST(EventTypeFilter, SendsEachKindItsBatch) {
    TypeFilter node;
    Relay<t2::OutputEvent> upstream, whole;
    Relay<t2::Spike> spikes;
    Relay<t2::DvsEvent> dvs;
    Relay<DvsEvent> camera;
    ASSERT_TRUE(upstream.connectTo(node));
    ASSERT_TRUE(node.connectTo(whole));
    EXPECT_FALSE(node.connectTo(whole));  // one channel once
    ASSERT_TRUE(node.connectTo(spikes));
    ASSERT_TRUE(node.connectTo(dvs));
    // The camera's DvsEvent is a different type from the tarn2 one despite its name and is no kind
    // of this variant, so the connection is refused. Its channel can then not be removed either.
    EXPECT_FALSE(node.connectTo(camera));
    EXPECT_FALSE(node.addDestination(nullptr));
    EXPECT_FALSE(node.removeDestination(camera.getInputChannel()));

    const t2::Spike a{1, 1, 1, 1, 1}, c{3, 3, 3, 3, 3}, e{5, 5, 5, 5, 5};
    upstream.forward(batchOf<t2::OutputEvent>({a, t2::DvsEvent{true, 2, 2, 2}, c}));
    upstream.forward(batchOf<t2::OutputEvent>({t2::NeuronValue{}, e}));
    node.apply();  // nothing selected: the batches wait
    EXPECT_TRUE(whole.drain().empty());

    node.setDesiredType("tarn2::event::Spike");
    node.apply();
    const auto gotWhole = whole.drain();
    ASSERT_EQ(gotWhole.size(), 1u);
    // The two waiting batches arrive as one, with the spikes in order. A destination for the whole
    // variant gets the selected events still wrapped in it; one for the kind gets the bare spikes.
    EXPECT_EQ(*gotWhole[0], (std::vector<t2::OutputEvent>{a, c, e}));
    const auto gotSpikes = spikes.drain();
    ASSERT_EQ(gotSpikes.size(), 1u);
    EXPECT_EQ(*gotSpikes[0], (std::vector<t2::Spike>{a, c, e}));
    EXPECT_TRUE(dvs.drain().empty());

    // No spike queued: nothing is sent, the events are consumed.
    upstream.forward(batchOf<t2::OutputEvent>({t2::NeuronValue{}}));
    // Unlike the crop node, which sends an empty batch when it has nothing, this filter sends no
    // batch at all.
    node.apply();
    EXPECT_TRUE(whole.drain().empty());
    EXPECT_TRUE(spikes.drain().empty());
    node.setDesiredType("tarn2::event::OutputEvent");
    upstream.forward(batchOf<t2::OutputEvent>({a}));
    node.apply();
    EXPECT_EQ(whole.drain().size(), 1u);
    // The event is a spike, yet the spike destination gets nothing: what counts is the selected
    // type, not the kinds found in the batch.
    EXPECT_TRUE(spikes.drain().empty());

    // A gone destination is skipped and erased.
    EXPECT_TRUE(node.disconnectFrom(dvs));
    EXPECT_FALSE(node.disconnectFrom(dvs));
    auto late = std::make_unique<Relay<t2::OutputEvent>>();
    ASSERT_TRUE(node.connectTo(*late));
    late.reset();
    upstream.forward(batchOf<t2::OutputEvent>({a}));
    node.apply();
    EXPECT_EQ(whole.drain().size(), 1u);
}

TEST(EventTypeFilter, EveryDestinationOfAKindGetsItsBatchWhileItLives) {
    TypeFilter node;
    Relay<t2::OutputEvent> upstream, whole;
    Relay<t2::Spike> first, second;
    Relay<t2::ReadoutValue> readouts;
    // Taken before connecting, so the comparison below shows whether the filter added a holder to
    // the channel.
    const long holders = first.channelUseCount();
    ASSERT_TRUE(upstream.connectTo(node));
    // Connecting through the common base pointer leaves it to the node to find out at run time
    // which kind each destination takes.
    for (auto* relay : std::initializer_list<wendle::NodeInterface*>{&whole, &first, &second, &readouts})
        ASSERT_TRUE(node.connectTo(*relay));
    EXPECT_EQ(first.channelUseCount(), holders);  // the filter holds no destination alive

    const t2::Spike a{1, 1, 1, 1, 1}, b{2, 2, 2, 2, 2};
    node.setDesiredType("tarn2::event::Spike");
    upstream.forward(batchOf<t2::OutputEvent>({a, t2::ReadoutValue{}, b}));
    node.apply();
    EXPECT_EQ(flatten(whole.drain()), (std::vector<t2::OutputEvent>{a, b}));
    for (auto* spikes : {&first, &second}) EXPECT_EQ(flatten(spikes->drain()), (std::vector<t2::Spike>{a, b}));
    EXPECT_TRUE(readouts.drain().empty());

    // One of a kind removed, then listed again; the others of its kind and of other kinds keep theirs.
    EXPECT_TRUE(node.disconnectFrom(first));
    upstream.forward(batchOf<t2::OutputEvent>({b}));
    node.apply();
    EXPECT_TRUE(first.drain().empty());
    EXPECT_EQ(flatten(second.drain()), (std::vector<t2::Spike>{b}));
    ASSERT_TRUE(node.connectTo(first));
    // Still listed from the beginning: removing and adding the other spike destination did not
    // disturb it.
    EXPECT_FALSE(node.connectTo(second));

    // A destination gone between passes is skipped; a new one of its kind takes its place.
    auto gone = std::make_unique<Relay<t2::Spike>>();
    ASSERT_TRUE(node.connectTo(*gone));
    gone.reset();
    // This pass runs with a dead spike destination in the list while another kind is selected. The
    // next one selects spikes again, so the dead entry must not keep the three living destinations
    // from their batch.
    node.setDesiredType("tarn2::event::ReadoutValue");
    upstream.forward(batchOf<t2::OutputEvent>({a, t2::ReadoutValue{}}));
    node.apply();
    EXPECT_EQ(flatten(readouts.drain()), (std::vector<t2::ReadoutValue>{t2::ReadoutValue{}}));
    EXPECT_TRUE(first.drain().empty());
    Relay<t2::Spike> late;
    ASSERT_TRUE(node.connectTo(late));
    node.setDesiredType("tarn2::event::Spike");
    upstream.forward(batchOf<t2::OutputEvent>({a}));
    node.apply();
    for (auto* spikes : {&first, &second, &late}) EXPECT_EQ(flatten(spikes->drain()), (std::vector<t2::Spike>{a}));
}

}  // namespace
