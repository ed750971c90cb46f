// The tarn2 dev kit on the emulated USB bus: discovery by chip-set id, and the mother board
// with its tarn2 daughter board against the simulated chip, DAC and ADCs.
#include "mother_board/mother_board.hpp"
#include "sim/tarn2_chip.hpp"
#include "sim/umockdev_bus.hpp"
#include "usb/libusb_device.hpp"
#include "tarn2/daughter_board.hpp"
#include "tarn2/codec.hpp"
#include "tarn2/translation.hpp"

#include "support/emulated_bus.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using testutil::waitUntil;
using namespace tarn2::event;
using Kit = motherBoard::MotherBoard<tarn2::Tarn2DaughterBoard>;

// Bus number and device address come from the plugged device, so a test opens the very kit it
// plugged in, without running discovery first.
device::DeviceInfo infoOf(const sim::PluggedDevice& plugged) {
    return device::DeviceInfo("", plugged.busNumber(), plugged.deviceAddress(), 0, tarn2::TARN2_BOARD_NAME, 1);
}

TEST(Tarn2Discovery, KeepsTheBoardsOfChipSetFourInOrder) {
    REQUIRE_EMULATED_BUS();
    // Of the four kits two must be found. The one with id 5 belongs to another chip set, and the
    // last is plugged in so that it cannot be opened, which discovery has to skip without an
    // error.
    sim::Tarn2KitFirmware first("T2-A"), other("PE-1", 5), second("T2-B"), busy("T2-C");
    auto& bus = sim::UmockdevBus::instance();
    const auto a = bus.plug(first.board), p = bus.plug(other.board), b = bus.plug(second.board);
    sim::PlugOptions closed;
    closed.openable = false;
    const auto c = bus.plug(busy.board, closed);
    const auto found = tarn2::Tarn2Discoverer().getDevices();
    // Stops the test here on a wrong count, because found[0] and found[1] are read below.
    ASSERT_EQ(found.size(), 2u);
    // In enumeration order.
    std::vector<std::uint32_t> expected;
    // The bus need not list the devices in the order they were plugged in, so the expected order
    // is taken from the enumeration itself, reduced to the two matching kits.
    for (const auto& info : usb::getDevicesWithVidPid(usb::VendorId{0x04B4}, usb::ProductId{0x5BC2}))
        if (info.usb_device_address == a->deviceAddress() || info.usb_device_address == b->deviceAddress())
            expected.push_back(info.usb_device_address);
    EXPECT_EQ((std::vector<std::uint32_t>{found[0].usb_device_address, found[1].usb_device_address}), expected);
    for (const auto& info : found) {
        EXPECT_EQ(info.device_type_name, "Tarn2DevKit");
        EXPECT_EQ(info.daughter_board_num, 1);
    }
    // A kit held open by this process does not hide the others.
    {
        Kit kit(infoOf(*a));
        // The second kit must still be found while the first is held open. Whether the held one is
        // listed too is left open, hence at least one and not an exact count.
        EXPECT_GE(tarn2::Tarn2Discoverer().getDevices().size(), 1u);
    }
    // A board that refuses the chip-set id request ends the discovery with its error.
    second.fxTree->setChipSetId(std::nullopt);
    // This differs from the kit that cannot be opened: that one is passed over, while a board that
    // opens but does not answer the id request makes the whole call throw.
    EXPECT_THROW(tarn2::Tarn2Discoverer().getDevices(), std::runtime_error);
}

// Runs a real mother board object against simulated firmware. Packets travel asynchronously, so
// tests wait with waitUntil or getNEvents before they look at the firmware's state or the answers.
struct KitTest : ::testing::Test {
    std::unique_ptr<sim::Tarn2KitFirmware> firmware;
    std::shared_ptr<sim::PluggedDevice> plugged;
    std::unique_ptr<Kit> kit;

    void SetUp() override {
        REQUIRE_EMULATED_BUS();
        firmware = std::make_unique<sim::Tarn2KitFirmware>("T2-KIT");
        plugged = sim::UmockdevBus::instance().plug(firmware->board);
        kit = std::make_unique<Kit>(infoOf(*plugged));
        // From here on the queued packets move, including those the daughter board queued while it
        // was constructed. The waits in the tests depend on it.
        kit->startReaderWriter();
    }
    void TearDown() override {
        // The kit goes first because it still uses the plugged device. The firmware outlives both,
        // as it is released with the fixture. Both resets do nothing on a null pointer, which
        // matters if SetUp ended early.
        kit.reset();
        plugged.reset();
    }
    tarn2::Tarn2DaughterBoard& board() { return kit->getDaughterBoard(0); }
};

TEST_F(KitTest, SuppliesReachTheDacAndCurrentsComeBack) {
    // This packet was queued by the board's constructor and not by the test, so its arrival shows
    // that the path to the DAC works before any supply is set.
    ASSERT_TRUE(waitUntil([&] { return firmware->dac7678->internalReference(); }));
    board().setVddIo(1.8);
    board().setVddRam(1.2);
    ASSERT_TRUE(waitUntil([&] { return firmware->dac7678->output(0) == 3739 && firmware->dac7678->output(1) == 451; }));
    // 1.5 V is out of range for the logic supply. The call changes nothing, so that supply stays
    // at 0 V and the last power below must be zero although its current is not.
    EXPECT_THROW(board().setVddLogic(1.5), std::invalid_argument);

    // The simulated ADCs are indexed by mux value: 3 is input 0 and 4 is input 1, each
    // single-ended.
    firmware->ioAdc->setInput(3, 40000);    // single-ended input 0
    firmware->coreAdc->setInput(3, 32768);  // RAM
    firmware->coreAdc->setInput(4, 36000);  // logic
    board().initAdc();
    board().measureIoPower();
    board().measureRamPower();
    board().measureLogicPower();
    std::vector<tarn2::event::Measurement> measured;
    // readPower hands over what has arrived so far, possibly nothing, so the results are collected
    // over several calls. Three measurements of a current and a power each make six.
    ASSERT_TRUE(waitUntil([&] {
        const auto more = board().readPower();
        measured.insert(measured.end(), more.begin(), more.end());
        return measured.size() >= 6;
    }));
    ASSERT_EQ(measured.size(), 6u);
    // std::get throws if the entry is of the other kind, so these helpers also check that currents
    // stand at even positions and powers at odd ones.
    const auto current = [&](std::size_t i) { return std::get<CurrentMeasurement>(measured[i]); };
    const auto power = [&](std::size_t i) { return std::get<PowerMeasurement>(measured[i]); };
    EXPECT_EQ(current(0).channel, 0);
    // Raw 40000 is 4.02832 V, so the current is (4.02832 - 2.5) / 1000, about 0.001528 A. At 1.8 V
    // that makes about 0.00275 W.
    EXPECT_DOUBLE_EQ(current(0).value, tarn2::calculateCurrentConsumption(40000, 0));
    EXPECT_DOUBLE_EQ(power(1).value, 1.8 * current(0).value);
    EXPECT_EQ(current(2).channel, 1);
    EXPECT_DOUBLE_EQ(power(3).value, 1.2 * current(2).value);
    EXPECT_EQ(current(4).channel, 2);
    EXPECT_DOUBLE_EQ(current(4).value, tarn2::calculateCurrentConsumption(36000, 2));
    EXPECT_DOUBLE_EQ(power(5).value, 0.0);
}

TEST_F(KitTest, ConfigurationRegistersAndEventsThroughTheModel) {
    auto& model = board().getModel();
    graph::nodes::BufferSinkNode<OutputEvent> sink;
    // The sink is connected before anything is sent, so that it does not miss the first answers.
    ASSERT_TRUE(board().getModelSourceNode().addDestination(sink.getInputChannel()));

    const tarn2::configuration::TarnConfiguration configuration;
    model.applyConfiguration(configuration);
    const auto expected = tarnConfigurationToEvent(configuration);
    // The wait ends once enough events have arrived. The exact comparison after it then finds any
    // that are wrong, extra or out of order.
    ASSERT_TRUE(waitUntil([&] { return firmware->chip->events().size() >= expected.size(); }));
    EXPECT_EQ(firmware->chip->events(), expected);
    EXPECT_EQ(firmware->chip->malformedRuns(), 0u);
    // The chip answers the register writes that the host matches.
    const auto [matching, configurationRequests] = assembleRequestToMatchEvents(false, expected);
    // This also empties the sink of the configuration's answers, so the next read starts with
    // those of the batch below.
    EXPECT_EQ(sink.getNEvents(configurationRequests.size(), 30s, {}).size(), configurationRequests.size());

    // With matching on, a register read comes back as the register's value.
    const std::vector<InputEvent> batch{WriteRegisterValue{12, 0, 14, 0x40}, WriteRegisterValue{3, 1, 9, 0x5A},
                                        ReadRegisterValue{3, 1, 9}};
    std::vector<OutputEvent> answers;
    // The matching state left by the configuration is carried into this call. It returns the
    // requests that get an answer: a write is answered with the value written, and the read with
    // the 0x5A that the batch stored just before it.
    for (const auto& request : assembleRequestToMatchEvents(matching, batch).second) {
        if (const auto* w = std::get_if<WriteRegisterValue>(&request))
            answers.emplace_back(RegisterValue{w->layer, w->type, w->index, w->data});
        else
            answers.emplace_back(RegisterValue{3, 1, 9, 0x5A});
    }
    // The batch holds three events, so four or more answers mean that assembleRequestToMatchEvents
    // added at least one request of its own.
    ASSERT_GE(answers.size(), 4u);
    model.write(batch);
    EXPECT_EQ(sink.getNEvents(answers.size(), 30s, {}), answers);
    EXPECT_EQ(firmware->chip->registerValue(3, 1, 9), 0x5A);

    // DVS and spike words alternate, so the decoder has to tell the kinds apart word by word, and
    // the index inside each word would reveal a lost or swapped one.
    std::vector<std::uint64_t> words;
    for (std::uint16_t i = 0; i < 100; ++i)
        words.push_back(i % 2 ? sim::Tarn2Chip::dvsWord(true, i % 100, 7, i)
                              : sim::Tarn2Chip::spikeWord(i % 9, i, 1, 2, i));
    firmware->chip->emit(words);
    const auto events = sink.getNEvents(100, 30s, {});
    ASSERT_EQ(events.size(), 100u);
    for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(events[i], decodeOutputEvent(words[i])) << i;

    board().getIoModule().powerOn();
    board().getIoModule().enableDvs();
    // The wait looks at the actions alone, so the checks below count on the configuration write
    // and the route having reached the chip by then.
    ASSERT_TRUE(waitUntil([&] { return !firmware->chip->actions().empty(); }));
    EXPECT_EQ(firmware->chip->configWrites().back(), (std::pair<std::uint16_t, std::uint16_t>{1, 31}));
    EXPECT_EQ(firmware->chip->actions(), std::vector<std::uint16_t>{3});
    EXPECT_EQ(firmware->chip->routes(), std::vector<std::uint16_t>{64});
}

TEST_F(KitTest, SensorEventsPassThroughTheChipWhileTheDvsLayerPassesThemOn) {
    auto& model = board().getModel();
    graph::nodes::BufferSinkNode<OutputEvent> sink;
    ASSERT_TRUE(board().getModelSourceNode().addDestination(sink.getInputChannel()));
    // Applies a configuration and leaves the sink empty, so that the sensor events sent next are
    // the first ones read from it.
    const auto apply = [&](bool pass) {
        tarn2::configuration::TarnConfiguration configuration;
        configuration.dvs_layer.pass_sensor_events = pass;
        // Clearing must come before the configuration is applied. Otherwise events of an earlier
        // one would satisfy the wait below and distort the counts checked later.
        firmware->chip->clear();
        model.applyConfiguration(configuration);
        const auto expected = tarnConfigurationToEvent(configuration);
        ASSERT_TRUE(waitUntil([&] { return firmware->chip->events().size() >= expected.size(); }));
        const auto answered = assembleRequestToMatchEvents(false, expected).second.size();
        ASSERT_EQ(sink.getNEvents(answered, 30s, {}).size(), answered);
    };
    // Sent in several batches, so that runs also arrive cut across packets.
    const auto send = [&](std::size_t count) {
        std::vector<OutputEvent> expected;
        // 5000 events go out as seven batches of 700 and one of 100.
        for (std::size_t first = 0; first < count; first += 700) {
            std::vector<InputEvent> batch;
            for (std::size_t i = first; i < std::min(count, first + 700); ++i) {
                // The members are p, y, x and timestamp. Multiplying by 7 makes x run differently
                // from y, so swapped coordinates do not go unnoticed.
                const DvsEvent event{i % 3 == 0, std::uint8_t(i % 128), std::uint8_t(i * 7 % 128), 0};
                batch.emplace_back(event);
                expected.emplace_back(event);
            }
            model.write(batch);
        }
        return expected;
    };
    // The timestamp is left out of the comparison: events are sent with 0, and the test does not
    // fix the value they come back with.
    const auto position = [](const OutputEvent& e) {
        const auto& d = std::get<DvsEvent>(e);
        return std::tuple(d.p, d.y, d.x);
    };

    apply(true);
    const auto sent = send(5000);
    const auto received = sink.getNEvents(sent.size(), 30s, {});
    ASSERT_EQ(received.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(position(received[i]), position(sent[i])) << i;
    EXPECT_EQ(firmware->chip->malformedRuns(), 0u);
    // Of the events the chip decoded since it was cleared, the configuration's are no DVS events.
    EXPECT_EQ(firmware->chip->dvsEventCount(), sent.size());
    EXPECT_EQ(firmware->chip->eventCount(), firmware->chip->events().size());
    EXPECT_GT(firmware->chip->eventCount(), sent.size());

    apply(false);
    send(100);
    ASSERT_TRUE(waitUntil([&] { return firmware->chip->events().size() >= 100; }));
    // Absence is shown without waiting for a timeout. A sensor event passed on before the marker
    // would be read from the sink in its place.
    const auto marker = sim::Tarn2Chip::spikeWord(1, 2, 3, 4, 5);
    firmware->chip->emit({marker});
    EXPECT_EQ(sink.getNEvents(1, 30s, {}), std::vector<OutputEvent>{decodeOutputEvent(marker)});
}

}  // namespace
