// The oskel1 board through the camera-access layer against the simulated board: what the
// model, its interface and its stimulus generators send (read back chip by chip), the
// configuration differences, the board's spikes in a sink, discovery, opening the board a
// record names, and the registrations.
#include "device/device_controller.hpp"
#include "device/device_factory.hpp"
#include "graph/factory.hpp"
#include "oskel1/graph_nodes.hpp"
#include "oskel1/model.hpp"
#include "oskel1/wrapper.hpp"
#include "sim/event_camera.hpp"
#include "sim/oskel1_board.hpp"
#include "support/bytes.hpp"
#include "support/emulated_bus.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

using namespace oskel1;
namespace board = camera::access::oskel1;
using Write = sim::EventCamera::ConfigWrite;

namespace {

// A board on the emulated bus for as long as the object lives. Each test declares it before the
// model or wrapper that opens it, so destruction in reverse order closes the opener first and
// unplugs the board last. Within the struct, `board` must stay declared before `device`, because
// members are initialised in declaration order and `device` is made by plugging `board`.
struct Plugged {
    std::shared_ptr<sim::Oskel1Board> board;
    std::shared_ptr<sim::PluggedDevice> device;

    explicit Plugged(const std::string& serial, std::int16_t logicVersion = 1)
        : board(std::make_shared<sim::Oskel1Board>(serial, logicVersion)),
          device(sim::UmockdevBus::instance().plug(board)) {}
    ~Plugged() { device->unplug(); }

    // The record is put together by hand from the plugged device, so the tests that use it do not
    // depend on discovery, which has its own test.
    device::DeviceInfo info() const {
        return device::DeviceInfo(board->serialNumber(), device->busNumber(), device->deviceAddress(), 1,
                                  OSKEL1_BOARD_NAME, 0);
    }
    // Writes after the first `from`, as (module, parameter, value).
    std::vector<std::tuple<int, int, std::uint32_t>> writesSince(std::size_t from) const {
        // `from` is a count of writes taken earlier, so it is also the index of the first write
        // after that moment. A `from` at or beyond the end gives an empty list.
        std::vector<std::tuple<int, int, std::uint32_t>> out;
        const auto all = board->configWrites();
        for (std::size_t i = from; i < all.size(); ++i) out.emplace_back(all[i].module, all[i].parameter, all[i].value);
        return out;
    }
};

using Writes = std::vector<std::tuple<int, int, std::uint32_t>>;

// Keeps the CAM words of a batch, in their order. Positions in the result can differ from those in
// the batch, since SRAM words are dropped.
std::vector<board::CamEntry> cams(const std::vector<std::uint32_t>& words) {
    std::vector<board::CamEntry> out;
    // A batch mixes both kinds of word, so the kind has to be tested before a parser is chosen.
    for (auto w : words)
        if (!board::isSramWord(w)) out.push_back(board::parseCam(w));
    return out;
}

}  // namespace

// Start-up is compared as one exact sequence of 19 writes: the opening one, four for each of the
// four chips, and two for the timestamp.
TEST(Oskel1Board, StartUpClearsEveryChipAndResetsTheTimestamp) {
    REQUIRE_EMULATED_BUS();
    Plugged plugged("OSK1A");
    Oskel1Model model(plugged.info());
    EXPECT_TRUE(plugged.board->streaming());
    Writes expected{{-1, 0, 0}};
    for (std::uint32_t chip = 0; chip < 4; ++chip) {
        // The chip is selected twice because each of the two clears makes its own selection. The
        // synapse clear, module 10, has no chip in its write and depends on that selection; the
        // one on module 11 also names the chip as its parameter.
        expected.emplace_back(5, 1, chip);
        expected.emplace_back(10, 0, 0);
        expected.emplace_back(5, 1, chip);
        expected.emplace_back(11, chip, 0);
    }
    // The timestamp reset is a pulse: the parameter goes to 1 and then back to 0, in that order.
    // `resetTimestamp` of the interface sends the same pair.
    expected.emplace_back(0, 2, 1);
    expected.emplace_back(0, 2, 0);
    EXPECT_EQ(plugged.writesSince(0), expected);
    // No batch goes out at start-up, yet the model's record already holds the default
    // configuration, in which destination 0 of a neuron is in use. Later applies are compared with
    // this record.
    EXPECT_TRUE(plugged.board->batches().empty());
    const Oskel1Configuration recorded = model.getConfiguration();
    ASSERT_EQ(recorded.chips.size(), 4u);
    EXPECT_TRUE(recorded.chips[3].cores[2].neurons[17].destinations[0].inUse);
}

TEST(Oskel1Board, OnlyTheDifferencesReachTheBoard) {
    REQUIRE_EMULATED_BUS();
    Plugged plugged("OSK1B");
    Oskel1Model model(plugged.info());
    // Counted after the model has opened the board, so that the start-up writes stay out of the
    // comparisons below.
    const std::size_t started = plugged.board->configWrites().size();

    // The recorded configuration again: nothing at all, not even a chip selection.
    model.applyConfiguration(Oskel1Configuration());
    EXPECT_TRUE(plugged.writesSince(started).empty());
    EXPECT_TRUE(plugged.board->batches().empty());

    // One synapse: its chip selected, one batch of one CAM word.
    Oskel1Configuration target;
    // The neuron address counts through the chip's cores, core * 256 + neuron, so core 1, neuron 3
    // is read back below as 259. The listened neuron is packed the same way: core 2, neuron 44
    // gives 556.
    Oskel1Synapse& synapse = target.chips[2].cores[1].neurons[3].synapses[5];
    synapse.listenCoreId = 2;
    synapse.listenNeuronId = 44;
    synapse.synType = Oskel1SynType::AMPA;
    model.applyConfiguration(target);
    // Entries travel as batches, which are kept apart from the configuration writes, so the chip
    // selection is the one write listed here.
    EXPECT_EQ(plugged.writesSince(started), (Writes{{5, 1, 2}}));
    ASSERT_EQ(plugged.board->batches().size(), 1u);
    EXPECT_EQ(plugged.board->batches()[0].chip, 2);
    ASSERT_EQ(plugged.board->batches()[0].words.size(), 1u);
    const auto cam = plugged.board->cam(2, 259, 5);
    ASSERT_TRUE(cam);
    EXPECT_EQ(cam->inputNeuronAddr, 2 * 256 + 44);
    // The synapse type goes out as the enumerator's number: AMPA is 3 here, and GABA_A is 1 in the
    // batch for chip 1 below.
    EXPECT_EQ(cam->synapseType, 3);
    EXPECT_EQ(model.getConfiguration().chips[2].cores[1].neurons[3].synapses[5].listenNeuronId, 44);

    // Chips 1 and 3: a batch each, in chip order; within a neuron synapses before
    // destinations, neuron 9 before neuron 10; an inUse change alone still makes a word.
    Oskel1Configuration next = target;
    // The changes are made out of order on purpose of the check: neuron 10 before neuron 9, and a
    // destination before a synapse. The words must come out in the order of the walk through the
    // configuration, not in the order of the assignments.
    next.chips[1].cores[0].neurons[10].synapses[0].listenNeuronId = 1;
    next.chips[1].cores[0].neurons[9].destinations[0].inUse = false;
    next.chips[1].cores[0].neurons[9].synapses[63].synType = Oskel1SynType::GABA_A;
    // The initialiser's order is not that of the read-back below: sy 0 stands before dx 2 here,
    // while the check lists sx, dx, sy, dy.
    next.chips[3].cores[3].neurons[255].destinations[2] = {1, true, 3, 0xA, 1, 0, 2, 1};
    const std::size_t before = plugged.board->configWrites().size();
    model.applyConfiguration(next);
    // Chips 0 and 2 equal the record by now, chip 2 through the first apply, so neither is
    // selected nor given a batch.
    EXPECT_EQ(plugged.writesSince(before), (Writes{{5, 1, 1}, {5, 1, 3}}));
    const auto batches = plugged.board->batches();
    // The simulated board keeps its batches from the start: index 0 is the one from the first
    // apply, and 1 and 2 belong to this one.
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[1].chip, 1);
    ASSERT_EQ(batches[1].words.size(), 3u);
    EXPECT_EQ(board::parseCam(batches[1].words[0]).neuronAddr, 9);
    EXPECT_EQ(board::parseCam(batches[1].words[0]).camId, 63);
    EXPECT_EQ(board::parseCam(batches[1].words[0]).synapseType, 1);
    // Tested before parsing, since `parseSram` is meant for a word of the other kind than the CAM
    // words around it.
    ASSERT_TRUE(board::isSramWord(batches[1].words[1]));
    const board::SramEntry unused = board::parseSram(batches[1].words[1]);
    // Chip 1's default route: virtual core 0, sx 1, dx 1, sy 1, dy 0.
    EXPECT_EQ(std::vector<int>({unused.neuronAddr, unused.sramId, unused.virtualCoreId, unused.sx, unused.dx, unused.sy,
                                unused.dy, unused.destinationCore}),
              std::vector<int>({9, 0, 0, 1, 1, 1, 0, 0}));
    EXPECT_EQ(board::parseCam(batches[1].words[2]).neuronAddr, 10);
    EXPECT_EQ(batches[2].chip, 3);
    // Core 3, neuron 255 is address 1023, the highest a chip has, in its third SRAM entry.
    const auto sram = plugged.board->sram(3, 3 * 256 + 255, 2);
    ASSERT_TRUE(sram);
    EXPECT_EQ(std::vector<int>({sram->virtualCoreId, sram->sx, sram->dx, sram->sy, sram->dy, sram->destinationCore}),
              std::vector<int>({3, 1, 2, 0, 1, 0xA}));
}

TEST(Oskel1Board, ScopedAppliesWriteAndRecordTheirScopeOnly) {
    REQUIRE_EMULATED_BUS();
    Plugged plugged("OSK1C");
    Oskel1Model model(plugged.info());
    Oskel1Configuration target;
    // Three synapses and a bias, placed so that each scope takes in a different part: core 1 of
    // chip 0, the rest of chip 0, and chip 2, which no apply in this test may touch.
    target.chips[0].cores[1].neurons[0].synapses[0].listenNeuronId = 7;
    target.chips[0].cores[2].neurons[0].synapses[0].listenNeuronId = 8;
    target.chips[2].cores[0].neurons[0].synapses[0].listenNeuronId = 9;
    target.chips[0].cores[1].parameterGroup.paramMap["IF_DC_P"].fineValue = 99;

    model.applyConfigurationByCore(target, 0, 1);
    ASSERT_EQ(plugged.board->batches().size(), 1u);
    // 256 is core 1, neuron 0. That there is one batch does not show that core 2 stayed out, which
    // is why the record is checked for it as well.
    EXPECT_EQ(cams(plugged.board->batches()[0].words).at(0).neuronAddr, 256);
    Oskel1Configuration recorded = model.getConfiguration();
    EXPECT_EQ(recorded.chips[0].cores[1].neurons[0].synapses[0].listenNeuronId, 7);
    // Only what was sent may be recorded. If the record took over core 2 here, the apply by chip
    // below would find no difference and the board would never get that synapse.
    EXPECT_EQ(recorded.chips[0].cores[2].neurons[0].synapses[0].listenNeuronId, 0);
    // The core's changed bias is written as it is recorded; a later update with it writes nothing.
    EXPECT_EQ(recorded.chips[0].cores[1].parameterGroup.paramMap["IF_DC_P"].fineValue, 99);
    ASSERT_EQ(plugged.board->biasWrites().size(), 1u);
    const board::Bias written = board::parseBias(plugged.board->biasWrites()[0].second);
    // The bias address is the core's base plus twice the parameter's index: base 1 for core 1 and
    // index 18 give 37. The board's coarse value runs the other way round, so 6 is sent as 1.
    EXPECT_EQ(std::vector<int>({plugged.board->biasWrites()[0].first, written.address, written.coarseValue, written.fineValue}),
              std::vector<int>({0, 1 + 2 * 18, 7 - 6, 99}));
    model.updateParameterGroup(target.chips[0].cores[1].parameterGroup, 0, 1);
    EXPECT_EQ(plugged.board->biasWrites().size(), 1u);

    model.applyConfigurationByChip(target, 0);
    EXPECT_EQ(plugged.board->biasWrites().size(), 1u);  // core 1's bias is recorded as written
    ASSERT_EQ(plugged.board->batches().size(), 2u);
    EXPECT_EQ(cams(plugged.board->batches()[1].words).size(), 1u);  // core 2 only: core 1 is recorded
    EXPECT_EQ(plugged.board->batches()[1].chip, 0);
    EXPECT_EQ(model.getConfiguration().chips[2].cores[0].neurons[0].synapses[0].listenNeuronId, 0);

    // Out of the board's shape: refused before anything is sent or recorded.
    const std::size_t before = plugged.board->configWrites().size();
    // 4 is the first id past the last chip and 255 the largest the argument's type can hold.
    for (const std::uint8_t chip : {4, 255}) {
        const std::string text = "Bad chipId argument (" + std::to_string(chip) + ") to getCmdChipId";
        EXPECT_THROW_TEXT(model.applyConfigurationByChip(target, chip), std::invalid_argument, text);
        EXPECT_THROW_TEXT(model.applyConfigurationByCore(target, chip, 0), std::invalid_argument, text);
    }
    // The core id has its own check and message, reached with a valid chip.
    EXPECT_THROW_TEXT(model.applyConfigurationByCore(target, 0, 4), std::invalid_argument,
                      "Bad chip or core (0, 4): an oskel1 board has chips 0 to 3 of cores 0 to 3.");
    Oskel1Configuration small = target;
    // A configuration of three chips does not have the board's shape, and it is refused as a whole
    // rather than applied to the chips it has.
    small.chips.pop_back();
    EXPECT_THROW(model.applyConfiguration(small), std::invalid_argument);
    EXPECT_EQ(plugged.board->configWrites().size(), before);
    EXPECT_EQ(model.getConfiguration().chips.size(), 4u);
    // The interface is also called directly, since its own chip check must hold without the
    // model's check in front of it. The cast to a reference throws if the object is of another
    // type.
    Oskel1Wrapper& wrapper = dynamic_cast<Oskel1Wrapper&>(model.getOskel1Api());
    EXPECT_THROW_TEXT(wrapper.applyDiffStateByChip(model.getConfiguration(), target, 4), std::invalid_argument,
                      "Bad chipId argument (4) to getCmdChipId");
}

TEST(Oskel1Board, BiasesAreWrittenOneByOneWhenTheyChange) {
    REQUIRE_EMULATED_BUS();
    Plugged plugged("OSK1D");
    Oskel1Model model(plugged.info());
    // One update and what it must cause. `address` and `sexN` count only in rows with `written`
    // set, as the loop leaves the others early.
    struct Case {
        const char* name;
        std::uint8_t coarse, fine, chip, core;
        const char* type;  // the parameter's; the recorded one decides
        bool written;
        std::uint8_t address;
        bool sexN;
    };
    // The order of the rows matters, because each written row changes the record that later rows
    // are compared with: the last row repeats the third and so writes nothing. The addresses show
    // the bases of the cores: 1 for core 1, 64 for core 2 and 65 for core 3, with a step of 2
    // between parameters, so a pair of cores shares one range in turns.
    const Case cases[] = {
        {"IF_DC_P", 6, 30, 0, 0, "P", false, 0, false},   // the recorded values
        {"IF_DC_P", 6, 30, 0, 0, "N", false, 0, false},   // the type is not compared
        {"IF_DC_P", 2, 77, 1, 2, "P", true, 100, false},  // 64 + 2 * 18
        {"IF_THR_N", 0, 5, 3, 1, "P", true, 25, true},    // 1 + 2 * 12, N-type as recorded
        {"R2R_P", 7, 255, 2, 3, "P", true, 113, false},   // 65 + 2 * 24
        {"IF_DC_P", 2, 77, 1, 2, "P", false, 0, false},   // recorded by the earlier write
    };
    std::size_t writes = 0;
    for (const Case& c : cases) {
        Oskel1Parameter parameter(c.name, c.coarse, c.fine, c.type);
        model.updateSingleParameter(parameter, c.chip, c.core);
        const auto all = plugged.board->biasWrites();
        if (!c.written) {
            // `writes` is the number expected so far, so a row that must write nothing leaves the
            // total where the last written row put it.
            EXPECT_EQ(all.size(), writes) << c.name;
            continue;
        }
        // The expected total is raised inside the macro, which evaluates its argument once. The
        // assertion stops the test here if nothing was written, before `back()` is called on a
        // possibly empty list.
        ASSERT_EQ(all.size(), ++writes) << c.name;
        EXPECT_EQ(all.back().first, c.chip);
        const board::Bias bias = board::parseBias(all.back().second);
        EXPECT_EQ(bias.address, c.address) << c.name;
        // The inversion at both ends of the cases: coarse 0 is sent as 7, and coarse 7 as 0.
        EXPECT_EQ(bias.coarseValue, 7 - c.coarse) << c.name;
        EXPECT_EQ(bias.fineValue, c.fine);
        // IF_THR_N is passed with type "P" yet arrives as N-type, because a single update takes
        // the type from the record.
        EXPECT_EQ(bias.sexN, c.sexN) << c.name;
        EXPECT_TRUE(bias.enabled && bias.typeNormal && bias.biasHigh);
    }
    EXPECT_EQ(model.getConfiguration().chips[1].cores[2].parameterGroup.paramMap["IF_DC_P"].fineValue, 77);
    // The rows for chip 0, core 0 wrote nothing, so its record still holds the defaults and a
    // whole group of defaults finds no difference.
    Oskel1ParameterGroup defaults;
    model.updateParameterGroup(defaults, 0, 0);
    EXPECT_EQ(plugged.board->biasWrites().size(), writes);

    Oskel1Parameter stranger;
    // An unknown name fails with its own message, since there is no recorded bias to compare it
    // with and no address to send it to.
    stranger.paramName = "NOT_A_BIAS";
    EXPECT_THROW_TEXT(model.updateSingleParameter(stranger, 0, 0), std::invalid_argument,
                      "there is no parameter name called NOT_A_BIAS");
    Oskel1Parameter valid("IF_DC_P", 1, 1);
    EXPECT_THROW(model.updateSingleParameter(valid, 4, 0), std::invalid_argument);
    EXPECT_EQ(plugged.board->biasWrites().size(), writes);
}

TEST(Oskel1Board, InterfaceSelectsItsChipBeforeEachWrite) {
    REQUIRE_EMULATED_BUS();
    Plugged plugged("OSK1E");
    Oskel1Wrapper wrapper(9, 0, 0, "OSK1E");
    EXPECT_EQ(wrapper.getDeviceType(), DeviceType::Oskel);
    // A call and the exact writes it must cause, in order, with the chip selection where there is
    // one.
    struct Case {
        const char* what;
        std::function<void()> call;
        Writes sent;
    };
    // `setTau2` splits a neuron address: 0x0312 is core 3 and neuron 0x12, sent as parameter 3 and
    // value 0x12. `monitorNeuron` puts 200 in core 0 in the same way. The tau resets carry the
    // core as parameter. `resetTimestamp` and `configSet` concern no single chip and select none.
    const std::vector<Case> cases{
        {"setTau2", [&] { wrapper.setTau2(2, 0x0312); }, {{5, 1, 2}, {17, 3, 0x12}}},
        {"monitorNeuron", [&] { wrapper.monitorNeuron(1, 200); }, {{5, 1, 1}, {12, 0, 200}}},
        {"resetTau1", [&] { wrapper.resetTau1(3, 2); }, {{5, 1, 3}, {19, 2, 0}}},
        {"resetTau2", [&] { wrapper.resetTau2(0, 1); }, {{5, 1, 0}, {20, 1, 0}}},
        {"clearSynapse", [&] { wrapper.clearSynapse(2); }, {{5, 1, 2}, {10, 0, 0}}},
        {"resetTimestamp", [&] { wrapper.resetTimestamp(); }, {{0, 2, 1}, {0, 2, 0}}},
        {"configSet", [&] { wrapper.configSet(16, 4, 0xFFFFFFFFu); }, {{16, 4, 0xFFFFFFFFu}}},
    };
    for (const Case& c : cases) {
        const std::size_t before = plugged.board->configWrites().size();
        c.call();
        EXPECT_EQ(plugged.writesSince(before), c.sent) << c.what;
    }
    // `writeSynapse` and `writeDestinationN` take no chip, so their words go to the chip selected
    // last. The selection has to come first, or the entries would land on whichever chip an
    // earlier call left selected.
    wrapper.setConfigChipId(2);
    // 812 is core 3, neuron 44, and 259 is core 1, neuron 3; then come the CAM id and the synapse
    // type.
    wrapper.writeSynapse(812, 259, 5, 3);
    wrapper.writeDestinationN(259, 1, 2, true, 1, false, 3, 0xC);
    const auto cam = plugged.board->cam(2, 259, 5);
    const auto sram = plugged.board->sram(2, 259, 1);
    ASSERT_TRUE(cam && sram);
    EXPECT_EQ(cam->inputNeuronAddr, 812);
    EXPECT_EQ(std::vector<int>({sram->virtualCoreId, sram->sx, sram->dx, sram->sy, sram->dy, sram->destinationCore}),
              std::vector<int>({2, 1, 1, 0, 3, 0xC}));
    EXPECT_EQ(wrapper.dataGet(), nullptr);  // not streaming: nothing, no exception
}

// What the board cannot hold is refused before anything is sent or recorded, on every
// path into the record: the three applies and the bias updates.
TEST(Oskel1Board, ValuesTheBoardCannotHoldAreRefusedBeforeAnythingIsSent) {
    REQUIRE_EMULATED_BUS();
    Plugged plugged("OSK1K");
    Oskel1Model model(plugged.info());
    // One unfit value and the message it must give. The change is made to the one core that all
    // three scopes below include, so the same case serves each of them.
    struct Case {
        const char* what;
        std::function<void(Oskel1Core&)> change;  // of chip 2, core 1
        const char* error;
    };
    // The messages name the place from the outside in and print numbers in decimal, so mask 0x1F
    // appears as 31. The two identity cases matter because a neuron's own coreId and neuronId form
    // its address: with a wrong one, its entries would go to another neuron.
    const std::vector<Case> cases{
        {"listened core 5", [](Oskel1Core& c) { c.neurons[3].synapses[5].listenCoreId = 5; },
         "Synapse 5 of neuron 3 of core 1 of chip 2: listenCoreId 5 is outside 0 to 3."},
        {"listened neuron 256", [](Oskel1Core& c) { c.neurons[3].synapses[0].listenNeuronId = 256; },
         "Synapse 0 of neuron 3 of core 1 of chip 2: listenNeuronId 256 is outside 0 to 255."},
        {"synapse type 7", [](Oskel1Core& c) { c.neurons[3].synapses[1].synType = static_cast<Oskel1SynType>(7); },
         "Synapse 1 of neuron 3 of core 1 of chip 2: synType 7 is none of GABA_B, GABA_A, NMDA, AMPA."},
        {"dx 5", [](Oskel1Core& c) { c.neurons[3].destinations[1].dx = 5; },
         "Destination 1 of neuron 3 of core 1 of chip 2: dx 5 is outside 0 to 3."},
        {"dy 4", [](Oskel1Core& c) { c.neurons[3].destinations[1].dy = 4; },
         "Destination 1 of neuron 3 of core 1 of chip 2: dy 4 is outside 0 to 3."},
        {"core mask 0x1F", [](Oskel1Core& c) { c.neurons[3].destinations[0].coreMask = 0x1F; },
         "Destination 0 of neuron 3 of core 1 of chip 2: coreMask 31 is outside 0 to 15."},
        {"virtual core 4", [](Oskel1Core& c) { c.neurons[255].destinations[3].virtualCoreId = 4; },
         "Destination 3 of neuron 255 of core 1 of chip 2: virtualCoreId 4 is outside 0 to 3."},
        {"neuron id of another place", [](Oskel1Core& c) { c.neurons[3].neuronId = 4; },
         "The neuron 3 of core 1 of chip 2 carries coreId 1 and neuronId 4: the board addresses it by them."},
        {"core id of another core", [](Oskel1Core& c) { c.neurons[0].coreId = 2; },
         "The neuron 0 of core 1 of chip 2 carries coreId 2 and neuronId 0: the board addresses it by them."},
        {"coarse value 8", [](Oskel1Core& c) { c.parameterGroup.paramMap["IF_DC_P"].coarseValue = 8; },
         "Coarse value 8 of IF_DC_P is outside 0 to 7."},
        {"no bias of a core", [](Oskel1Core& c) { c.parameterGroup.paramMap["NOT_A_BIAS"] = Oskel1Parameter(); },
         "Parameter NOT_A_BIAS of core 1 of chip 2 is no bias of an oskel1 core."},
    };
    // From the widest scope to the narrowest. A value must be refused with the same message
    // whichever way it comes in.
    const std::vector<std::pair<const char*, std::function<void(const Oskel1Configuration&)>>> applies{
        {"whole", [&](const Oskel1Configuration& t) { model.applyConfiguration(t); }},
        {"chip", [&](const Oskel1Configuration& t) { model.applyConfigurationByChip(t, 2); }},
        {"core", [&](const Oskel1Configuration& t) { model.applyConfigurationByCore(t, 2, 1); }},
    };
    // Taken once for all cases and scopes: every apply is refused, so the count must stay at the
    // start-up value to the end.
    const std::size_t writes = plugged.board->configWrites().size();
    for (const Case& c : cases) {
        for (const auto& scoped : applies) {
            SCOPED_TRACE(std::string(c.what) + ", " + scoped.first);
            const std::function<void(const Oskel1Configuration&)> apply = scoped.second;
            // A new target in each round, so that the unfit values of earlier cases do not pile up
            // and hide which one was refused.
            Oskel1Configuration target;
            // A sound change on chip 0 and one on the same core: neither may go.
            target.chips[0].cores[0].neurons[1].synapses[0].listenNeuronId = 9;
            // Neuron 2 comes before the unfit neuron 3, so a check made entry by entry while
            // sending would let this change out before it met the bad one. The whole scope has to
            // be checked first.
            target.chips[2].cores[1].neurons[2].synapses[0].listenNeuronId = 9;
            target.chips[2].cores[1].parameterGroup.paramMap["IF_THR_N"].fineValue = 1;
            c.change(target.chips[2].cores[1]);
            EXPECT_THROW_TEXT(apply(target), std::invalid_argument, c.error);
            EXPECT_EQ(plugged.board->configWrites().size(), writes);
            EXPECT_TRUE(plugged.board->batches().empty());
            const Oskel1Configuration kept = model.getConfiguration();
            EXPECT_EQ(kept.chips[0].cores[0].neurons[1].synapses[0].listenNeuronId, 0);
            EXPECT_EQ(kept.chips[2].cores[1].neurons[2].synapses[0].listenNeuronId, 0);
            // 120 is the default fine value, so the sound change to 1 was not recorded either.
            EXPECT_EQ(kept.chips[2].cores[1].parameterGroup.paramMap.at("IF_THR_N").fineValue, 120);
            // The unknown name must not become a key of the record, where later comparisons would
            // meet it.
            EXPECT_EQ(kept.chips[2].cores[1].parameterGroup.paramMap.count("NOT_A_BIAS"), 0u);
        }
    }

    // A coarse value beyond the board's 3 bits, alone or in a group after a sound entry.
    for (const std::uint8_t coarse : {8, 9, 15, 200}) {
        // Cut to 3 bits, these values would pass for valid ones: 8 becomes 0, 9 becomes 1, 15
        // becomes 7 and 200 becomes 0. They have to be refused, not masked.
        Oskel1Parameter bias("IF_THR_N", coarse, 30);
        EXPECT_THROW_TEXT(model.updateSingleParameter(bias, 1, 1), std::invalid_argument,
                          "Coarse value " + std::to_string(coarse) + " of IF_THR_N is outside 0 to 7.");
        Oskel1ParameterGroup group;
        // This entry is sound and is reached first, so it shows that a group is checked whole
        // before any of it is written or recorded.
        group.paramMap["IF_DC_P"].fineValue = 5;  // sorted before IF_THR_N
        group.paramMap["IF_THR_N"] = bias;
        EXPECT_THROW(model.updateParameterGroup(group, 1, 1), std::invalid_argument);
        const Oskel1Configuration recorded = model.getConfiguration();
        const auto& kept = recorded.chips[1].cores[1].parameterGroup.paramMap;
        // The defaults of both biases, coarse 3 and fine 30: neither the refused value nor the
        // sound one beside it was kept.
        EXPECT_EQ(std::vector<int>({kept.at("IF_THR_N").coarseValue, kept.at("IF_DC_P").fineValue}),
                  std::vector<int>({3, 30}));
    }
    EXPECT_EQ(plugged.board->configWrites().size(), writes);
    EXPECT_TRUE(plugged.board->biasWrites().empty());
}

// An apply writes the biases it records: those whose values or N/P type differ from the
// record, chip by chip after the chip's entries; what its groups leave out stays recorded.
TEST(Oskel1Board, AnApplyWritesTheBiasesItRecords) {
    REQUIRE_EMULATED_BUS();
    Plugged plugged("OSK1L");
    Oskel1Model model(plugged.info());
    Oskel1Configuration target;
    target.chips[1].cores[2].parameterGroup.paramMap["IF_DC_P"] = Oskel1Parameter("IF_DC_P", 4, 77);
    target.chips[1].cores[2].neurons[0].synapses[0].listenNeuronId = 3;
    Oskel1ParameterGroup& partial = target.chips[3].cores[0].parameterGroup;
    // The whole map is replaced, so this group names one bias and leaves out the others. Only the
    // type differs from the record, and for an apply that counts as a change, while
    // `updateSingleParameter` does not compare types.
    partial.paramMap = {{"IF_THR_N", Oskel1Parameter("IF_THR_N", 3, 120, "P")}};  // the defaults' values, another type
    const std::size_t before = plugged.board->configWrites().size();
    model.applyConfiguration(target);

    const auto biases = plugged.board->biasWrites();
    ASSERT_EQ(biases.size(), 2u);
    const board::Bias first = board::parseBias(biases[0].second);
    // Base 64 for core 2 plus 2 * 18 gives address 100, and coarse 4 is sent as 3.
    EXPECT_EQ(std::vector<int>({biases[0].first, first.address, first.coarseValue, first.fineValue, first.sexN}),
              std::vector<int>({1, 64 + 2 * 18, 7 - 4, 77, 0}));
    const board::Bias second = board::parseBias(biases[1].second);
    // Core 0 has base 0, so index 12 gives address 24. The last value is 0 because the target's
    // P-type is what was sent.
    EXPECT_EQ(std::vector<int>({biases[1].first, second.address, second.coarseValue, second.fineValue, second.sexN}),
              std::vector<int>({3, 2 * 12, 7 - 3, 120, 0}));
    // Chip 1's entries, then its bias; then chip 3's bias.
    const Writes sent = plugged.writesSince(before);
    // The batch itself is not in this list, only the selection of chip 1 before it. The bias words
    // are looked for at positions 2 and 4, under parameter 2, where they can stand only if chip 1
    // is finished before chip 3.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(std::vector<int>({std::get<0>(sent[0]), std::get<1>(sent[0]), int(std::get<2>(sent[0]))}),
              std::vector<int>({5, 1, 1}));
    EXPECT_EQ(std::get<1>(sent[2]), 2);
    EXPECT_EQ(std::get<1>(sent[4]), 2);

    const Oskel1Configuration recorded = model.getConfiguration();
    const auto& dc = recorded.chips[1].cores[2].parameterGroup.paramMap.at("IF_DC_P");
    EXPECT_EQ(std::vector<int>({dc.coarseValue, dc.fineValue}), std::vector<int>({4, 77}));
    const auto& kept = recorded.chips[3].cores[0].parameterGroup.paramMap;
    // All 25 biases are still there although the target's group had one: the apply merges a group
    // into the record and does not replace it.
    EXPECT_EQ(kept.size(), 25u);
    EXPECT_EQ(kept.at("IF_THR_N").type, "P");
    EXPECT_EQ(kept.at("R2R_P").fineValue, 85);

    // The record is what the board holds: the same values again write nothing.
    Oskel1Parameter same("IF_DC_P", 4, 77);
    model.updateSingleParameter(same, 1, 2);
    // This also covers the type: P is in the record now, so the partial group of chip 3 no longer
    // differs.
    model.applyConfiguration(target);
    EXPECT_EQ(plugged.board->biasWrites().size(), 2u);
    EXPECT_EQ(plugged.writesSince(before).size(), 5u);
}

// The interface's own writes refuse what their fields cannot hold, and chip and core ids
// the board does not have, before anything is sent.
TEST(Oskel1Board, InterfaceRefusesWhatItsWordsCannotHold) {
    REQUIRE_EMULATED_BUS();
    Plugged plugged("OSK1M");
    {
    // The wrapper has a block of its own so that it is gone before the model further down opens
    // the same board.
    Oskel1Wrapper wrapper(10, 0, 0, "OSK1M");
    const std::size_t opened = plugged.board->configWrites().size();
    // The default configuration, as the state the differences are taken from in the last two
    // cases.
    const Oskel1Configuration current;
    // A target whose chip 2 differs in a sound synapse of cores 0 and 1 and in `change` of
    // neuron 3 of `core`.
    const auto unfit = [](std::size_t core, void (*change)(Oskel1Neuron&)) {
        // The sound changes are on neuron 0 and the unfit one on neuron 3, so words for sound
        // entries come first in the walk. `core` is 1 for the call by core and 3 for the call by
        // chip, where it follows both sound ones.
        Oskel1Configuration target;
        for (const int c : {0, 1}) target.chips[2].cores[c].neurons[0].synapses[0].listenNeuronId = 9;
        change(target.chips[2].cores[core].neurons[3]);
        return target;
    };
    // Each pair is the expected message and the call. Most values are the first that does not fit:
    // 1024 after 10 bits, 64 after 6, 4 after 2. Listened neuron 300 needs a check of its own:
    // packed with core 0 it would give 300, which fits the 10 bits but means core 1, neuron 44.
    const std::vector<std::pair<const char*, std::function<void()>>> cases{
        {"Bad chipId argument (7) to getCmdChipId", [&] { wrapper.clearDestination(7); }},
        {"Bad chipId argument (4) to getCmdChipId", [&] { wrapper.setConfigChipId(4); }},
        {"Bad chipId argument (4) to getCmdChipId", [&] { wrapper.clearSynapse(4); }},
        {"Bad chipId argument (9) to getCmdChipId", [&] { wrapper.monitorNeuron(9, 1); }},
        {"Bad chipId argument (4) to getCmdChipId", [&] { wrapper.updateParameter(4, 0, 1, 1, false); }},
        {"Bad coreId argument (4): a chip has cores 0 to 3.", [&] { wrapper.resetTau1(0, 4); }},
        {"Bad coreId argument (200): a chip has cores 0 to 3.", [&] { wrapper.resetTau2(0, 200); }},
        {"Bad neuronAddr argument (1024): a chip has neurons 0 to 1023 (core * 256 + neuron).",
         [&] { wrapper.setTau2(0, 1024); }},
        {"Coarse value 8 is outside 0 to 7.", [&] { wrapper.updateParameter(0, 0, 1, 8, false); }},
        {"CAM word: input neuron 1024 is wider than its 10 bits.", [&] { wrapper.writeSynapse(1024, 0, 0, 0); }},
        {"CAM word: CAM id 64 is wider than its 6 bits.", [&] { wrapper.writeSynapse(0, 0, 64, 0); }},
        {"CAM word: synapse type 4 is wider than its 2 bits.", [&] { wrapper.writeSynapse(0, 0, 0, 4); }},
        {"SRAM word: dx 4 is wider than its 2 bits.", [&] { wrapper.writeDestinationN(0, 0, 0, true, 4, false, 0, 0); }},
        {"SRAM word: destination cores 16 is wider than its 4 bits.",
         [&] { wrapper.writeDestinationN(0, 0, 0, true, 0, false, 0, 16); }},
        {"SRAM word: SRAM id 4 is wider than its 2 bits.", [&] { wrapper.writeDestinationN(0, 4, 0, true, 0, false, 0, 0); }},
        // The differences build a chip's words whole before its batch goes: an entry the
        // words cannot carry, after sound ones, sends nothing.
        {"Synapse 5 of neuron address 259 listens to core 0, neuron 300 as type 2: cores are 0 to 3, neurons 0 to 255, "
         "types 0 to 3.",
         [&] { wrapper.applyDiffStateByCore(current, unfit(1, [](Oskel1Neuron& n) { n.synapses[5].listenNeuronId = 300; }), 2, 1); }},
        {"SRAM word: dx 5 is wider than its 2 bits.",
         [&] { wrapper.applyDiffStateByChip(current, unfit(3, [](Oskel1Neuron& n) { n.destinations[2].dx = 5; }), 2); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const std::function<void()> call = c.second;
        EXPECT_THROW_TEXT(call(), std::invalid_argument, c.first);
    }
    // A chip selection is a configuration write too, so an equal count shows that the refused
    // calls did not even select their chip.
    EXPECT_EQ(plugged.board->configWrites().size(), opened);
    EXPECT_TRUE(plugged.board->batches().empty());
    }

    // A stimulus event wider than its word.
    Oskel1Model model(plugged.info());
    // Counted again, because opening the model sent its start-up writes.
    const std::size_t before = plugged.board->configWrites().size();
    // One field too wide in each event: 0x10 needs a fifth bit, 1024 an eleventh and 4 a third.
    for (const FpgaSpikeEvent& wide : {FpgaSpikeEvent(0x10, 0, 0, 0), FpgaSpikeEvent(0, 1024, 0, 0), FpgaSpikeEvent(0, 0, 4, 0)}) {
        // The sound event comes first, so its word would reach address 0 if events were checked
        // one at a time while loading.
        std::vector<FpgaSpikeEvent> stimulus{{1, 2, 3, 4}, wide};
        EXPECT_THROW(model.getFpgaSpikeGen().preloadStimulus(stimulus), std::invalid_argument);
    }
    EXPECT_EQ(plugged.board->configWrites().size(), before);
    // No word at the first address: the sound event was held back together with the wide one.
    EXPECT_FALSE(plugged.board->fpgaWord(0));
}

TEST(Oskel1Board, GeneratorsSendWhatChangedAndLoadTheStimulus) {
    REQUIRE_EMULATED_BUS();
    Plugged plugged("OSK1F");
    // Declared outside the block because the writes are compared after the model is gone, when its
    // destructor has added the last two.
    std::size_t before = 0;
    {
        Oskel1Model model(plugged.info());
        Oskel1FpgaSpikeGen& spikeGen = model.getFpgaSpikeGen();
        Oskel1PoissonGen& poissonGen = model.getPoissonGen();
        EXPECT_EQ(spikeGen.getModuleType(), FpgaModuleType::FpgaSpikeGen);
        EXPECT_EQ(poissonGen.getModuleType(), FpgaModuleType::PoissonGen);
        before = plugged.board->configWrites().size();

        // Three events, each as its first field, the source neuron's address, the chip and the
        // interval. 0x105 is core 1, neuron 5.
        std::vector<FpgaSpikeEvent> stimulus{{1, 0x105, 2, 10}, {2, 0x3FF, 3, 20}, {0xF, 7, 0, 30}};
        spikeGen.setBaseAddr(16);
        spikeGen.preloadStimulus(stimulus);
        // The count held is that of the events less one, so 3 events give 2, and this is also the
        // value sent to the board.
        EXPECT_EQ(spikeGen.getStimCount(), 2);
        for (std::uint32_t k = 0; k < 3; ++k)
            EXPECT_EQ(plugged.board->fpgaWord(16 + k), fpgaSpikeEventToBitwise(stimulus[k]));
        // With variable intervals an event takes two words, the event and then its interval. This
        // has to be set before the preload, which lays out the words by the mode in force.
        spikeGen.setVariableIsiMode(true);
        spikeGen.setVariableIsiMode(true);  // unchanged: nothing sent
        // Moved away from 16 so that the new words do not mix with those of the first preload.
        spikeGen.setBaseAddr(100);
        spikeGen.preloadStimulus(stimulus);
        for (std::uint32_t k = 0; k < 3; ++k) {
            // The events land at 100, 102 and 104 and their intervals at 101, 103 and 105, so
            // address 106 must still be empty.
            EXPECT_EQ(plugged.board->fpgaWord(100 + 2 * k), fpgaSpikeEventToBitwise(stimulus[k]));
            EXPECT_EQ(plugged.board->fpgaWord(100 + 2 * k + 1), stimulus[k].isi);
        }
        EXPECT_FALSE(plugged.board->fpgaWord(106));
        spikeGen.setRepeatMode(false);  // unchanged
        spikeGen.setIsi(5);
        // Unlike the modes and `start`, the interval is sent each time, even when it has not
        // changed; the expected list below holds it twice.
        spikeGen.setIsi(5);
        spikeGen.setIsiMultiplier(3);
        spikeGen.start();
        spikeGen.start();  // already on
        EXPECT_TRUE(spikeGen.isRunning());

        // An empty stimulus is refused before anything is sent; the count stays.
        std::vector<FpgaSpikeEvent> none;
        // Refusing an empty stimulus also keeps the count in range, since the number of events
        // less one would be -1.
        const std::size_t kept = plugged.board->configWrites().size();
        EXPECT_THROW(spikeGen.preloadStimulus(none), std::invalid_argument);
        EXPECT_EQ(plugged.board->configWrites().size(), kept);
        EXPECT_EQ(spikeGen.getStimCount(), 2);

        poissonGen.setChipId(2);
        poissonGen.writePoissonRateHz(1023, 0.1);
        EXPECT_EQ(poissonGen.getPoissonRateHz(1023), 0.1);
        // The generator gives back the double it was handed, while the board holds the nearest
        // float. The two are not equal for 0.1, so each is compared in its own type.
        EXPECT_EQ(plugged.board->poissonRate(1023), 0.1f);
        EXPECT_THROW_TEXT(poissonGen.writePoissonRateHz(1024, 1.0), std::invalid_argument,
                          "neuronId cannot be larger than1023");
        EXPECT_THROW(poissonGen.getPoissonRateHz(1024), std::invalid_argument);
        // One rate short: a vector must have a rate for each of the 1024 neurons.
        std::vector<double> short_(1023, 1.0);
        EXPECT_THROW_TEXT(poissonGen.writePoissonRatesHz(short_), std::invalid_argument, "Rate vector should be 1024");
        // Rates the board's float cannot carry are refused, a whole vector before any write.
        for (double rate : {-1.0, std::nan(""), 1e39, std::numeric_limits<double>::infinity()}) {
            // 1e39 is finite as a double but above the largest float, about 3.4e38. NaN needs care
            // in any change to the check, because it compares false with both ends of a range.
            EXPECT_THROW(poissonGen.writePoissonRateHz(7, rate), std::invalid_argument) << rate;
            std::vector<double> rates(1024, 2.0);
            // The bad rate stands behind 900 good ones, which a vector checked while it is being
            // written would already have sent.
            rates[900] = rate;
            EXPECT_THROW(poissonGen.writePoissonRatesHz(rates), std::invalid_argument) << rate;
        }
        EXPECT_THROW_TEXT(poissonGen.writePoissonRateHz(7, -0.5), std::invalid_argument,
                          "Poisson rate of neuron 7 must be from 0 to 3.402823466e+38 Hz. Actual: -0.5");
        EXPECT_EQ(poissonGen.getPoissonRateHz(7), 0.0);
        // Still 0 and not 2: the refused vectors left no trace in the generator's rates either.
        EXPECT_EQ(poissonGen.getPoissonRateHz(0), 0.0);
        // The one write is the rate of neuron 1023 from above.
        EXPECT_EQ(plugged.board->poissonRateWrites().size(), 1u);
        poissonGen.start();
        EXPECT_TRUE(poissonGen.isRunning());
    }
    // Destroying the model stops the running generators.
    const Writes expected{{16, 2, 16}, {16, 3, 2}, {16, 1, 1}, {16, 2, 100}, {16, 3, 2}, {16, 4, 5}, {16, 4, 5},
                          {16, 5, 3},  {16, 0, 1}, {18, 3, 2}, {18, 0, 1},   {16, 0, 0}, {18, 0, 0}};
    // Stimulus words and Poisson rates travel by other ways and are not in this list. Repeated
    // calls for an unchanged mode or a running generator are missing from it as well. The last two
    // writes, which switch off modules 16 and 18 in that order, come from the model's destructor.
    EXPECT_EQ(plugged.writesSince(before), expected);
}

// A stimulus longer than one request is written whole: each request carries the address
// its own words go to.
TEST(Oskel1Board, AStimulusOfManyRequestsLandsWhole) {
    REQUIRE_EMULATED_BUS();
    Plugged plugged("OSK1J");
    Oskel1Model model(plugged.info());
    Oskel1FpgaSpikeGen& spikeGen = model.getFpgaSpikeGen();
    spikeGen.setBaseAddr(40);
    // The sizes lie just below and at 1024 and 2048, with 3000 ending part of the way through a
    // block. They run over the same addresses one after another.
    for (std::size_t events : {1023, 1024, 2047, 2048, 3000}) {
        std::vector<FpgaSpikeEvent> stimulus;
        // The address is shifted by the number of events, so a word left over from the round
        // before differs from the one expected in its place. The third field changes every 1024
        // events, so a block written 1024 places off is noticed too.
        for (std::size_t k = 0; k < events; ++k)
            stimulus.emplace_back(std::uint16_t(k & 0xF), std::uint16_t((k + events) & 0x3FF), std::uint16_t(k >> 10 & 3),
                                  0);
        spikeGen.preloadStimulus(stimulus);
        // Wrong words are counted and checked once, so a misplaced block gives one failure and not
        // thousands.
        std::size_t misplaced = 0;
        for (std::size_t k = 0; k < events; ++k)
            misplaced += plugged.board->fpgaWord(40 + std::uint32_t(k)) != fpgaSpikeEventToBitwise(stimulus[k]);
        EXPECT_EQ(misplaced, 0u) << events << " events";
        EXPECT_EQ(spikeGen.getStimCount(), std::int32_t(events - 1));
    }
}

TEST(Oskel1Board, SpikesAndWrapsReachTheSourceNode) {
    REQUIRE_EMULATED_BUS();
    Plugged plugged("OSK1G");
    Oskel1Model model(plugged.info());
    graph::nodes::BufferSinkNode<Oskel1Event> sink;
    // Connected before anything is emitted, since the sink can collect only what the source sends
    // after it has become a destination.
    ASSERT_TRUE(model.getSourceNode().addDestination(sink.getInputChannel()));

    // Chip, core, neuron and time. The second time is above what a signed 32-bit number holds, so
    // it shows that timestamps come through as unsigned.
    plugged.board->emitSpikes({{1, 1, 3, 1000}, {3, 2, 255, (std::int64_t(1) << 31) + 5}});
    plugged.board->emitWrap(2000);
    std::vector<Oskel1Event> events;
    // The events arrive while the test runs and may come in several parts, so each poll adds what
    // it got to the earlier ones. The exact count is checked after the wait, which ends at three
    // or more.
    ASSERT_TRUE(testutil::waitUntil([&] {
        auto got = sink.getEvents();
        events.insert(events.end(), got.begin(), got.end());
        return events.size() >= 3;
    }));
    ASSERT_EQ(events.size(), 3u);
    // `get_if` gives null when the event is of another kind, so each pointer is asserted before it
    // is read.
    const auto* first = std::get_if<Spike>(&events[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::vector<std::uint64_t>({first->timestamp, first->neuronId, first->coreId, first->chipId}),
              std::vector<std::uint64_t>({1000, 3, 1, 1}));
    const auto* second = std::get_if<Spike>(&events[1]);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->timestamp, (1u << 31) + 5u);
    EXPECT_EQ(second->chipId, 3);
    EXPECT_EQ(second->neuronId, 255);
    const auto* wrap = std::get_if<TimestampWrapEvent>(&events[2]);
    ASSERT_TRUE(wrap);
    EXPECT_EQ(wrap->timestamp, 2000u);

    // Starting the spike generator replays the stimulus as spikes of its source neurons.
    std::vector<FpgaSpikeEvent> stimulus{{1, 0x105, 2, 0}, {0, 0x0FF, 1, 0}};
    // Variable intervals are off, so the zeros in the events do not count and this interval sets
    // the spacing: the spikes are expected at 10 and 20.
    model.getFpgaSpikeGen().setIsi(10);
    model.getFpgaSpikeGen().preloadStimulus(stimulus);
    model.getFpgaSpikeGen().start();
    std::vector<Oskel1Event> replayed;
    ASSERT_TRUE(testutil::waitUntil([&] {
        auto got = sink.getEvents();
        replayed.insert(replayed.end(), got.begin(), got.end());
        return replayed.size() >= 2;
    }));
    const auto* a = std::get_if<Spike>(&replayed.at(0));
    const auto* b = std::get_if<Spike>(&replayed.at(1));
    ASSERT_TRUE(a && b);
    // The source address is split again on the way back: 0x105 on chip 2 becomes core 1, neuron 5,
    // and 0x0FF on chip 1 becomes core 0, neuron 255.
    EXPECT_EQ(std::vector<int>({a->chipId, a->coreId, a->neuronId, int(a->timestamp)}),
              std::vector<int>({2, 1, 5, 10}));
    EXPECT_EQ(std::vector<int>({b->chipId, b->coreId, b->neuronId, int(b->timestamp)}),
              std::vector<int>({1, 0, 255, 20}));
}

// Works on bytes built in memory, so it needs neither the emulated bus nor a board. A container
// holding just a polarity packet must decode to no spikes, not to an error.
TEST(Oskel1Board, DecodingSkipsOtherPackets) {
    camera::access::ContainerWriter writer;
    writer.beginPacket(camera::access::PacketType::polarity, 8, 4, 0);
    writer.addPolarity(0x3042, 1000);
    writer.emptySlot();
    const auto bytes = writer.finish();
    EXPECT_TRUE(decodeSpikes(*camera::access::decodeContainer(bytes.data(), bytes.size())).empty());
}

TEST(Oskel1Board, DiscoveryListsBoardsOnlyAndOpeningTakesTheRecordsBoard) {
    REQUIRE_EMULATED_BUS();
    // A camera on the same bus, so that discovery has a device to pass over: the two boards must
    // be the whole result.
    auto camera = std::make_shared<sim::EventCamera>(sim::CameraModel::davis346(), "CAM1");
    auto cameraDevice = sim::UmockdevBus::instance().plug(camera);
    Plugged first("OSK1H", 3);
    Plugged second("OSK1I", -2);
    const std::vector<device::DeviceInfo> found = Oskel1Discoverer().getDevices();
    ASSERT_EQ(found.size(), 2u);
    for (const auto& info : found) {
        EXPECT_EQ(info.device_type_name, "Oskel1DevKit");
        EXPECT_EQ(info.daughter_board_num, 0);
    }
    // Looked up by serial number, so the test does not depend on the order in which the boards are
    // listed.
    const auto it = std::find_if(found.begin(), found.end(), [](const auto& i) { return i.serial_number == "OSK1I"; });
    ASSERT_NE(it, found.end());
    // A negative version shows that the value keeps its sign on the way from the board to the
    // record.
    EXPECT_EQ(it->logic_version, -2);
    EXPECT_EQ(it->usb_bus_number, second.device->busNumber());
    EXPECT_EQ(it->usb_device_address, second.device->deviceAddress());

    // The counter is shared by all models, and earlier tests may have raised it, so only the step
    // of one is checked.
    const std::uint8_t id = Oskel1Model::deviceId;
    {
        std::any built = device::DeviceFactory::getInstance().getDevice(*it);
        // The factory hands out a bare pointer inside the `any`. The `unique_ptr` takes it over,
        // so the model is destroyed at the end of this block, before the next one opens a board.
        std::unique_ptr<Oskel1Model> model(std::any_cast<Oskel1Model*>(built));
        EXPECT_TRUE(second.board->streaming());
        EXPECT_FALSE(first.board->streaming());
        // Adding 1 turns the id into an int; the cast brings it back to 8 bits, so that 255 is
        // followed by 0 as in the counter.
        EXPECT_EQ(Oskel1Model::deviceId, std::uint8_t(id + 1));
    }
    // A record without restrictions opens the first board found.
    const device::DeviceInfo open;
    Oskel1Model any(open);
    // Either board will do, because the record says nothing about which is found first.
    EXPECT_TRUE(first.board->streaming() || second.board->streaming());
    // The camera has no `Plugged` to take it off the bus, so this is done by hand.
    cameraDevice->unplug();
}

// Needs no board: only the names under which things are registered are looked up. "Oskel1DevKit"
// has to be the same for the discoverer and the builder, and it is also the type name in the
// records that discovery returns.
TEST(Oskel1Board, RegisteredAsADeviceTypeWithItsFilterBuilders) {
    std::vector<std::string> discoverers;
    for (const auto& [name, d] : device::getDiscoverers()) discoverers.push_back(name);
    EXPECT_NE(std::find(discoverers.begin(), discoverers.end(), "Oskel1DevKit"), discoverers.end());
    const auto builders = device::DeviceFactory::getInstance().getDeviceBuilderNames();
    EXPECT_NE(std::find(builders.begin(), builders.end(), "Oskel1DevKit"), builders.end());

    auto& factory = graph::EventFilterNodeFactory::getInstance();
    auto select = factory.buildEventFilterNode("Oskel1NeuronSelect");
    ASSERT_TRUE(select);
    // The cast shows that the name leads to the select node for this board's events, and not just
    // to some node; the other two names are only checked to build one.
    EXPECT_TRUE(dynamic_cast<graph::nodes::Oskel1NeuronSelectNode<Oskel1Event>*>(select.get()));
    EXPECT_TRUE(factory.buildEventFilterNode("Oskel1EventToRawConverter"));
    EXPECT_TRUE(factory.buildEventFilterNode("Oskel1TimestampWrapEventFilter"));
}
