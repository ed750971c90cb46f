// The tarn2 chip module's packets, control words, clock and tick counts, request matching,
// and the model's thread between its nodes and a device API.
#include "graph/nodes/source_sink.hpp"
#include "tarn2/codec.hpp"
#include "tarn2/model.hpp"
#include "tarn2/plexo_module.hpp"
#include "tarn2/translation.hpp"
#include "tarn2/validation.hpp"

#include "support/bytes.hpp"
#include "support/packets.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace tarn2;
using namespace tarn2::event;
using namespace std::chrono_literals;
using testutil::waitUntil;

using testutil::take;

// An event-word packet as the board's transfer thread hands it over.
void receive(PlexoModule& module, const std::vector<std::uint8_t>& payload, std::uint32_t format = plexo::Ev32) {
    auto packet = plexo::Plexo::getEmptyPacketBuffer();
    packet->header = std::uint32_t(payload.size() - 1) | 2u << 8 | format;
    std::copy(payload.begin(), payload.end(), packet->payload);
    packet->byteCount = payload.size();
    module.getRxQueue().enqueue(std::move(packet));
}

std::vector<std::uint8_t> wordBytes(const std::vector<std::uint64_t>& words) {
    std::vector<std::uint8_t> bytes;
    for (auto w : words)
        for (int i = 0; i < 8; ++i) bytes.push_back(std::uint8_t(w >> (8 * i)));
    return bytes;
}

std::uint64_t contextWord(std::uint32_t value) { return 15u << 22 | 1u << 21 | value; }

struct ModuleTest : ::testing::Test {
    plexo::PacketQueue tx;
    PlexoModule module{2, tx};
    void SetUp() override {
        const auto route = take(tx);
        ASSERT_EQ(route.size(), 1u);
        EXPECT_EQ(route[0].header, 0x8000u | 2u << 8 | 1u);
        EXPECT_EQ(route[0].payload, testutil::bytes("40 00"));
    }
};

TEST_F(ModuleTest, EventPacketsCarry85WordsOfThreeBytes) {
    // Batches whose words fill exactly one packet, one packet and one word, and a few more.
    std::vector<std::vector<InputEvent>> batches;
    for (int n = 1; n < 120; ++n) {
        std::vector<InputEvent> routers;
        for (int i = 0; i < n; ++i) routers.emplace_back(RouterEvent{1, std::uint16_t(i), std::uint8_t(i), 3});
        batches.push_back(routers);
        routers.emplace_back(WriteRegisterValue{1, 0, 2, 5});
        batches.push_back(routers);
    }
    std::set<std::size_t> sizes;
    for (const auto& batch : batches) {
        const Words words = encodeInputInterfaceEvents(batch);
        sizes.insert(words.size());
        module.write(batch);
        const auto packets = take(tx);
        ASSERT_EQ(packets.size(), (words.size() + 84) / 85);
        std::vector<std::uint8_t> all;
        for (std::size_t k = 0; k < packets.size(); ++k) {
            const auto& p = packets[k];
            const std::size_t count = std::min<std::size_t>(85, words.size() - 85 * k);
            EXPECT_EQ(p.format(), 0x4000u);
            EXPECT_EQ(p.ext(), 15u);
            EXPECT_EQ((p.header >> 8) & 0x3F, 2u);
            EXPECT_EQ(p.length(), 3 * count - 1);
            EXPECT_EQ(p.length2(), 3 * count - 1);
            all.insert(all.end(), p.payload.begin(), p.payload.end());
        }
        ASSERT_EQ(all.size(), 3 * words.size());
        for (std::size_t i = 0; i < words.size(); ++i)
            ASSERT_EQ(std::uint64_t(all[3 * i]) | std::uint64_t(all[3 * i + 1]) << 8 | std::uint64_t(all[3 * i + 2]) << 16,
                      words[i] & 0xFFFFFF);
    }
    EXPECT_TRUE(sizes.count(85) && sizes.count(86) && sizes.count(170) && sizes.count(171));
    module.write({});
    EXPECT_TRUE(take(tx).empty());
}

TEST_F(ModuleTest, ControlOperationsQueueOnePacketEach) {
    struct Case {
        const char* name;
        std::function<void(PlexoModule&)> call;
        std::uint32_t format;
        const char* payload;
    };
    const std::vector<Case> cases{
        {"write_config", [](PlexoModule& m) { m.writeConfig(0x1234, 0xBEEF); }, 0xC000, "34 12 EF BE"},
        {"resetAll", [](PlexoModule& m) { m.resetAll(); }, 0x4000, "00 00"},
        {"resetLogic", [](PlexoModule& m) { m.resetLogic(); }, 0x4000, "01 00"},
        {"disableDvs", [](PlexoModule& m) { m.disableDvs(); }, 0x4000, "02 00"},
        {"enableDvs", [](PlexoModule& m) { m.enableDvs(); }, 0x4000, "03 00"},
        {"resetRegisters", [](PlexoModule& m) { m.resetRegisters(); }, 0x4000, "04 00"},
        {"powerOn", [](PlexoModule& m) { m.powerOn(); }, 0xC000, "01 00 1F 00"},
        {"setAverageClkRate", [](PlexoModule& m) { m.setAverageClkRate(1000); }, 0xC000, "10 00 00 00 11 00 A7 61"},
        {"pulseAverageClk", [](PlexoModule& m) { m.pulseAverageClk(); }, 0x4000, "10 00"},
        {"setAverageClk", [](PlexoModule& m) { m.setAverageClk(true); }, 0xC000, "12 00 01 00"},
        {"setBiasClkRate", [](PlexoModule& m) { m.setBiasClkRate(1); }, 0xC000, "20 00 7D 01 21 00 3F 78"},
        {"pulseBiasClk", [](PlexoModule& m) { m.pulseBiasClk(); }, 0x4000, "20 00"},
        {"setBiasClk", [](PlexoModule& m) { m.setBiasClk(false); }, 0xC000, "22 00 00 00"},
        {"setInOutInterfaceClkRate", [](PlexoModule& m) { m.setInOutInterfaceClkRate(1000000); }, 0xC000,
         "30 00 00 00 31 00 18 00"},
        {"pulseInOutInterfaceClk", [](PlexoModule& m) { m.pulseInOutInterfaceClk(); }, 0x4000, "30 00"},
        {"setInOutInterfaceClk", [](PlexoModule& m) { m.setInOutInterfaceClk(true); }, 0xC000, "32 00 01 00"},
        {"setTimestamperTimeUnit", [](PlexoModule& m) { m.setTimestamperTimeUnit(1); }, 0xC000,
         "50 00 FA 02 51 00 7F F0"},
        {"setTimestamperEnable", [](PlexoModule& m) { m.setTimestamperEnable(true); }, 0xC000, "52 00 01 00"},
    };
    for (const auto& c : cases) {
        c.call(module);
        const auto packets = take(tx);
        ASSERT_EQ(packets.size(), 1u) << c.name;
        EXPECT_EQ(packets[0].format(), c.format) << c.name;
        if (c.format == 0x4000) {
            EXPECT_EQ(packets[0].ext(), 0u) << c.name;
        }
        EXPECT_EQ((packets[0].header >> 8) & 0x3F, 2u) << c.name;
        EXPECT_EQ(testutil::hex(packets[0].payload), c.payload) << c.name;
    }
}

TEST(ChipModuleCounts, ClockAndTickCounts) {
    const std::vector<std::pair<std::int64_t, std::uint32_t>> clocks{
        {1000, 24999}, {1000000, 24}, {10000000, 2}, {25000000, 0}, {1, 24999999}};
    for (const auto& [rate, count] : clocks) EXPECT_EQ(PlexoModule::clockCount(rate), count) << rate;
    const std::vector<std::pair<double, std::uint32_t>> ticks{
        {0.000001, 49}, {0.001, 49999}, {1, 49999999}, {0.00001, 500}, {2e-8, 0}, {3e-8, 1},
        {85.89934592, 4294967295u}};
    for (const auto& [unit, count] : ticks) EXPECT_EQ(PlexoModule::tickCount(unit), count) << unit;
}

// Both ends alike: too slow and too fast (a count below 0, which would be sent as the
// fastest setting) are refused with the range.
TEST_F(ModuleTest, RatesAndTimeUnitsOutsideTheCountersAreRefusedAndSendNothing) {
    const std::string rateRange = "Clock rate must be above 0 Hz and at most 25000000 Hz. Actual: ";
    for (std::int64_t rate : {std::int64_t(0), std::int64_t(-1), std::numeric_limits<std::int64_t>::min(),
                              std::int64_t(25000001), std::int64_t(30000000), std::int64_t(1000000000000),
                              std::numeric_limits<std::int64_t>::max()}) {
        for (auto set : {&PlexoModule::setAverageClkRate, &PlexoModule::setBiasClkRate,
                         &PlexoModule::setInOutInterfaceClkRate}) {
            try {
                (module.*set)(rate);
                ADD_FAILURE() << rate << " accepted";
            } catch (const std::invalid_argument& e) {
                EXPECT_EQ(e.what(), rateRange + std::to_string(rate));
            }
        }
    }
    const std::string unitRange =
        "Time-stamper time unit must be a finite number of seconds from 2e-08 to 85.89934592. Actual: ";
    const std::vector<std::pair<double, const char*>> units{
        {0.0, "0"}, {-1.0, "-1"}, {85.8993460, "85.899346"}, {std::nan(""), "nan"},
        {std::numeric_limits<double>::infinity(), "inf"}, {1e-12, "1e-12"}, {1.9999e-8, "1.9999e-08"}};
    for (const auto& [unit, text] : units) {
        try {
            module.setTimestamperTimeUnit(unit);
            ADD_FAILURE() << unit << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), unitRange + text);
        }
    }
    EXPECT_TRUE(take(tx).empty());
}

TEST_F(ModuleTest, AnswersMatchThePendingRequestsInOrder) {
    const InputEvent matchingOn = WriteRegisterValue{12, 0, 14, 0x40};
    // Without pending requests an answer is a readout value.
    receive(module, wordBytes({contextWord(0x1ABCD)}));
    EXPECT_EQ(module.read(), (std::vector<OutputEvent>{ReadoutValue{0x1ABCD}}));

    module.write({matchingOn, ReadRegisterValue{3, 1, 7}, ReadMemoryValue{1, 2, 4, 0, 0x155}});
    EXPECT_EQ(module.pendingRequestCount(), 3u);
    take(tx);
    // Two packets: the switch's own answer and the register read's, then the memory read's
    // with a spike between them.
    receive(module, wordBytes({contextWord(0x40), contextWord(0x1A5)}));
    receive(module, wordBytes({0x0000000700401041ull, contextWord(0x3FF)}));
    const auto events = module.read();
    const std::vector<OutputEvent> expected{RegisterValue{12, 0, 14, 0x40}, RegisterValue{3, 1, 7, 0xA5},
                                            decodeOutputEvent(0x0000000700401041ull),
                                            MemoryValue{1, 2, 4, 0x155, 0x1FF}};
    EXPECT_EQ(events, expected);
    EXPECT_EQ(module.pendingRequestCount(), 0u);

    // resetAll and resetRegisters forget what was pending.
    for (auto reset : {&PlexoModule::resetAll, &PlexoModule::resetRegisters}) {
        module.resetContextSensitiveEventState();
        module.write({matchingOn, ReadRegisterValue{3, 1, 7}});
        EXPECT_EQ(module.pendingRequestCount(), 2u);
        (module.*reset)();
        EXPECT_EQ(module.pendingRequestCount(), 0u);
        receive(module, wordBytes({contextWord(5)}));
        EXPECT_EQ(module.read(), (std::vector<OutputEvent>{ReadoutValue{5}}));
    }
}

TEST_F(ModuleTest, OnlyEventWordPacketsAreDecoded) {
    const std::uint64_t spike = 0x0000002A00401041ull;
    receive(module, wordBytes({spike}), plexo::Raw);
    EXPECT_TRUE(module.read().empty());
    // 12 payload bytes: two words, the second with its upper half zero.
    auto twelve = wordBytes({spike, 0xFFFFFFFF00401042ull});
    twelve.resize(12);
    receive(module, twelve);
    EXPECT_EQ(module.read(), (std::vector<OutputEvent>{decodeOutputEvent(spike), decodeOutputEvent(0x00401042ull)}));
    receive(module, wordBytes({spike}));
    EXPECT_EQ(module.read().size(), 1u);
    // A full packet: 32 words.
    receive(module, wordBytes(std::vector<std::uint64_t>(32, spike)));
    EXPECT_EQ(module.read(), std::vector<OutputEvent>(32, decodeOutputEvent(spike)));
}

TEST(ChipModulePending, UnansweredRequestsAreBoundedOldestDroppedFirst) {
    plexo::PacketQueue tx;
    PlexoModule module(2, tx, 4);
    module.write({WriteRegisterValue{12, 0, 14, 0x80}});  // matching on: one pending
    std::vector<InputEvent> reads;
    for (std::uint8_t i = 0; i < 6; ++i) reads.emplace_back(ReadRegisterValue{1, 0, i});
    module.write(reads);
    EXPECT_EQ(module.pendingRequestCount(), 4u);
    EXPECT_EQ(module.droppedRequestCount(), 3u);
    receive(module, wordBytes({contextWord(9)}));
    // The oldest kept request is the read of index 2.
    EXPECT_EQ(module.read(), (std::vector<OutputEvent>{RegisterValue{1, 0, 2, 9}}));
}

// A device API that records what it is given and returns what a test queued.
struct FakeDevice : Tarn2DeviceAPIInterface {
    std::mutex mutex;
    std::vector<InputEvent> written;
    std::vector<OutputEvent> toRead;
    std::size_t emptyWrites = 0;
    std::vector<OutputEvent> read() override {
        std::lock_guard<std::mutex> lock(mutex);
        return std::exchange(toRead, {});
    }
    void write(const std::vector<InputEvent>& events) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (events.empty()) ++emptyWrites;
        written.insert(written.end(), events.begin(), events.end());
    }
};

TEST(Tarn2ModelThread, MovesSinkInputToTheChipAndChipOutputToTheDestinations) {
    auto owned = std::make_unique<FakeDevice>();
    FakeDevice& device = *owned;
    Tarn2Model model(std::move(owned));
    graph::nodes::BufferSinkNode<OutputEvent> first, second;
    auto expired = std::make_unique<graph::nodes::BufferSinkNode<OutputEvent>>();
    auto& source = model.getSourceNode();
    ASSERT_TRUE(source.addDestination(first.getInputChannel()));
    ASSERT_TRUE(source.addDestination(expired->getInputChannel()));
    ASSERT_TRUE(source.addDestination(second.getInputChannel()));
    expired.reset();

    // With nothing sent to the sink the thread still passes every 10 ms or so.
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(device.mutex);
        return device.emptyWrites >= 3;
    }));
    {
        std::lock_guard<std::mutex> lock(device.mutex);
        device.toRead = {Spike{1, 2, 3, 4, 5}, DvsEvent{true, 6, 7, 8}};
    }
    std::vector<OutputEvent> got;
    ASSERT_TRUE(waitUntil([&] {
        auto events = first.getEvents();
        got.insert(got.end(), events.begin(), events.end());
        return got.size() >= 2;
    }));
    EXPECT_EQ(got, (std::vector<OutputEvent>{Spike{1, 2, 3, 4, 5}, DvsEvent{true, 6, 7, 8}}));
    EXPECT_EQ(second.getNEvents(2, 20s, {}).size(), 2u);

    const std::vector<InputEvent> input{RouterEvent{1, 2, 3, 4}, DvsEvent{false, 1, 2, 0}};
    graph::nodes::BasicSourceNode<InputEvent> feeder;
    ASSERT_TRUE(feeder.addDestination(model.getSinkNode().getInputChannel()));
    feeder.write(input);
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> lock(device.mutex);
        return device.written == input;
    }));
}

TEST(Tarn2ModelConfiguration, InvalidConfigurationThrowsItsReportAndWritesNothing) {
    auto owned = std::make_unique<FakeDevice>();
    FakeDevice& device = *owned;
    Tarn2Model model(std::move(owned));
    configuration::TarnConfiguration config;
    config.cnn_layers[0].dimensions.input_shape.feature_count = 2000;
    std::ostringstream report;
    ASSERT_FALSE(configuration::validate(config, report));
    EXPECT_TRUE(testutil::throwsWithText<std::runtime_error>([&] { model.applyConfiguration(config); }, report.str()));

    const configuration::TarnConfiguration valid;
    std::ostringstream none;
    ASSERT_TRUE(configuration::validate(valid, none)) << none.str();
    model.applyConfiguration(valid);
    std::lock_guard<std::mutex> lock(device.mutex);
    EXPECT_EQ(device.written, tarnConfigurationToEvent(valid));
}

}  // namespace
