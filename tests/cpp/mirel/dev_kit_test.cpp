// The mirel dev kit on the emulated USB bus: its start-up (chip initialisation and monitor
// set-up), the measurements of its three INA226 monitors, a silent monitor, a failed open
// and the discoverer; and, without a board, the monitor decoding and the pixel kill.
#include "mirel/dev_kit.hpp"
#include "sim/tarn_chip.hpp"
#include "sim/umockdev_bus.hpp"

#include "support/emulated_bus.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>
#include <log4cpp/Category.hh>
#include <log4cpp/PatternLayout.hh>
#include <log4cpp/StringQueueAppender.hh>

#include <chrono>
#include <cstring>

namespace {

using namespace std::chrono_literals;
using namespace mirel::event;
using testutil::waitUntil;
namespace ina226 = plexo::monitor::ina226;

// One decoding example. The suite uses the name as the test's suffix, so it must be unique and
// made only of characters that googletest accepts in test names.
struct DecodeCase {
    const char* name;
    std::vector<ina226::OutputEvent> values;
    std::vector<Measurement> expected;
};

// Googletest finds this overload by argument-dependent lookup and prints the case's name on
// failure instead of the raw bytes of the struct.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeMonitorData : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeMonitorData, KeepsVoltagesCurrentsAndPowersInOrder) {
    const auto got = decodeMonitorData(4, GetParam().values);
    ASSERT_EQ(got.size(), GetParam().expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        // The alternative is compared before the contents, because the two nested visits accept
        // any pair of record types: a power of 0.5 would otherwise pass for a voltage of 0.5 on
        // the same channel.
        EXPECT_EQ(got[i].index(), GetParam().expected[i].index()) << i;
        std::visit([&](const auto& g) {
            std::visit([&](const auto& e) {
                EXPECT_EQ(g.channel, e.channel);
                EXPECT_EQ(g.value, e.value);
            }, GetParam().expected[i]);
        }, got[i]);
    }
}

// The channel given to the decoder is 4, so each expected record carries 4. In the last case three
// values go in and one comes out: shunt voltages and raw registers have no Measurement alternative
// and are dropped without leaving a gap.
INSTANTIATE_TEST_SUITE_P(
    MirelDevKit, DecodeMonitorData,
    ::testing::Values(
        DecodeCase{"empty", {}, {}},
        DecodeCase{"eachKind",
                   {ina226::PowerValue{0.5}, ina226::BusVoltageValue{1.2}, ina226::CurrentValue{-0.25}},
                   {PowerMeasurement{4, 0.5}, VoltageMeasurement{4, 1.2}, CurrentMeasurement{4, -0.25}}},
        DecodeCase{"shuntAndRegisterGiveNothing",
                   {ina226::ShuntVoltageValue{0.001}, ina226::RegisterValue{0, 0x4127}, ina226::CurrentValue{2.0}},
                   {CurrentMeasurement{4, 2.0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MirelModel, KillsEveryPixelRowByRowInOneWrite) {
    plexo::PacketQueue tx;
    // The model writes into a plain packet queue with no transfer thread behind it, so the packets
    // stay there for the loop below to take apart.
    mirel::MirelModel model(std::make_unique<mirel::PlexoModule>(tx));
    model.killAllPixels();
    std::vector<std::uint64_t> words;
    std::size_t packets = 0, lastBytes = 0;
    while (auto packet = tx.dequeue()) {
        ++packets;
        EXPECT_EQ((*packet)->extendedFormat(), 1);
        lastBytes = (*packet)->byteCount;
        // A word takes 6 bytes on the wire. It is copied into the low bytes of a zeroed 64-bit
        // integer, which assumes a little-endian host and leaves the top 16 bits zero.
        for (std::size_t at = 0; at < lastBytes; at += 6) {
            std::uint64_t word = 0;
            std::memcpy(&word, (*packet)->payload + at, 6);
            words.push_back(word);
        }
        // The buffer is given back here and must not be read afterwards; that is why its byte
        // count was copied to lastBytes.
        plexo::Plexo::putPacketBuffer(std::move(*packet));
    }
    // 128 x 128 pixels make 16384 words. With 42 words (252 bytes) in a full packet, 390 packets
    // carry 16380 of them and the 391st carries the last 4.
    EXPECT_EQ(packets, 391u);
    EXPECT_EQ(lastBytes, 4u * 6);
    ASSERT_EQ(words.size(), 16384u);
    // The expected word is cut to 48 bits, since the words read back from the packets have only
    // their 6 transmitted bytes.
    const auto killed = [](std::uint8_t y, std::uint8_t x) {
        KillSensorPixel pixel;
        pixel.y = y, pixel.x = x;
        return encodeInputInterfaceEvent(pixel) & 0xFFFFFFFFFFFF;
    };
    EXPECT_EQ(words[0], killed(0, 0));
    EXPECT_EQ(words[1], killed(0, 1));
    // Word number y * 128 + x belongs to pixel (y, x): word 128 opens the second row, and 127 *
    // 128 + 127 = 16383 is the last.
    EXPECT_EQ(words[128], killed(1, 0));
    EXPECT_EQ(words.back(), killed(127, 127));
}

device::DeviceInfo infoOf(const sim::PluggedDevice& plugged) {
    return device::DeviceInfo("", plugged.busNumber(), plugged.deviceAddress(), 0, mirel::MIREL_BOARD_NAME, 0);
}

// The kit talks to the plugged device, which in turn runs on the firmware's board, so they are
// released in that order: kit, plugged device, and the firmware last, with the fixture itself.
struct MirelKitTest : ::testing::Test {
    std::unique_ptr<sim::TarnKitFirmware> firmware;
    std::shared_ptr<sim::PluggedDevice> plugged;
    std::unique_ptr<mirel::MirelDevKit> kit;

    // The list holds the I2C addresses at which the board has a monitor. An address left out gives
    // a monitor that never replies.
    void open(const std::vector<std::uint32_t>& monitors) {
        firmware = std::make_unique<sim::TarnKitFirmware>("MIREL-KIT", monitors);
        plugged = sim::UmockdevBus::instance().plug(firmware->board);
        kit = std::make_unique<mirel::MirelDevKit>(infoOf(*plugged));
    }
    void TearDown() override {
        kit.reset();
        plugged.reset();
    }
    // Runs the transfers on this thread from here on: once the board has answered `count`
    // more reads and sent everything, every answer is in the monitors' queues.
    void pumpUntilAnswered(std::size_t count) {
        // The transfer thread stops first, so that the cycles run by readWrite below are the only
        // ones.
        kit->stopReaderWriter();
        // A failed assertion leaves only this helper, not the test that called it; the caller's
        // own check of the number of results then stops the test.
        ASSERT_TRUE(waitUntil([&] {
            kit->readWrite();
            // The count is compared with a running total, so a caller adds the reads it is about
            // to cause to a total taken before them.
            return firmware->i2c->answeredReads() >= count && firmware->board->pendingWordsToHost() == 0;
        }));
    }
};

// The lines logged on one category while it lives.
class LogLines {
public:
    explicit LogLines(const char* name) : category(log4cpp::Category::getInstance(name)) {
        auto* layout = new log4cpp::PatternLayout();
        layout->setConversionPattern("%p %m");
        // Layout and appender are raw pointers on purpose: log4cpp hands the layout to the
        // appender and the appender to the category, and removeAppender in the destructor deletes
        // it.
        appender->setLayout(layout);
        category.addAppender(appender);
    }
    ~LogLines() { category.removeAppender(appender); }
    // Draining the queue means a line is returned by one call only, so a later call shows just
    // what was logged since.
    std::vector<std::string> take() {
        std::vector<std::string> lines;
        for (auto& queue = appender->getQueue(); !queue.empty(); queue.pop()) lines.push_back(queue.front());
        return lines;
    }

private:
    log4cpp::Category& category;
    log4cpp::StringQueueAppender* appender = new log4cpp::StringQueueAppender("mirel-kit-test");
};

TEST_F(MirelKitTest, ComesUpWithTheChipInitialisedAndTheMonitorsSetUp) {
    REQUIRE_EMULATED_BUS();
    open({0x40, 0x41, 0x44});
    // The checks below do not wait again. They rely on the configuration writes and actions
    // reaching the chip before the last of the 16384 pixel kill words.
    ASSERT_TRUE(waitUntil([&] { return firmware->chip->words(sim::TarnChip::inputInterface).size() == 16384; }));
    EXPECT_EQ(firmware->chip->configWrites(), (std::vector<std::pair<std::uint16_t, std::uint16_t>>{
                                                  {9, 31}, {9, 0}, {0xA001, 2}, {0x2000, 2}, {0x2001, 2},
                                                  {0x2002, 2}, {0x2003, 2}, {2, 15}}));
    EXPECT_EQ(firmware->chip->actions(), (std::vector<std::uint16_t>{5, 2}));
    // Each monitor: configuration 0x0207 (continuous shunt and bus, 140 us, 4 samples), then
    // the calibration for maximum accuracy.
    for (const std::uint32_t address : {0x40u, 0x41u, 0x44u})
        ASSERT_TRUE(waitUntil([&] { return firmware->monitor(address).reg(5) == 32767; })) << address;
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> setUp;
    // A register write is 3 bytes, the register number and a 16-bit value with its high byte
    // first, so 32767 goes out as 0x7F, 0xFF. Shorter writes, such as the lone register number
    // before a read, are left out.
    for (const auto& write : firmware->i2c->writes())
        if (write.second.size() == 3) setUp.push_back(write);
    using Write = std::pair<std::uint32_t, std::vector<std::uint8_t>>;
    EXPECT_EQ(setUp, (std::vector<Write>{{0x40, {0x00, 0x02, 0x07}}, {0x40, {0x05, 0x7F, 0xFF}},
                                         {0x41, {0x00, 0x02, 0x07}}, {0x41, {0x05, 0x7F, 0xFF}},
                                         {0x44, {0x00, 0x02, 0x07}}, {0x44, {0x05, 0x7F, 0xFF}}}));
}

TEST_F(MirelKitTest, MeasurementsComeGroupedByMonitor) {
    REQUIRE_EMULATED_BUS();
    open({0x40, 0x41, 0x44});
    EXPECT_TRUE(kit->readMeasurements().empty());
    firmware->monitor(0x40).setBusVoltage(1.2);
    firmware->monitor(0x41).setShuntVoltage(0.0001);
    firmware->monitor(0x44).setShuntVoltage(0.0002);
    firmware->monitor(0x44).setBusVoltage(3.3);
    // The monitors are set up in address order, so the calibration of 0x44 shows that all three
    // are ready. Without the wait, a current or power could be read from a chip that is not
    // calibrated yet.
    ASSERT_TRUE(waitUntil([&] { return firmware->monitor(0x44).reg(5) == 32767; }));
    const auto answered = firmware->i2c->answeredReads();
    // The I/O monitor is asked first but its result is expected last: results are ordered by
    // monitor, and by request only within one monitor.
    kit->measureIoPower();
    kit->measureRamVoltage();
    kit->measureLogicCurrent();
    kit->measureLogicCurrent();
    pumpUntilAnswered(answered + 4);
    const auto got = kit->readMeasurements();
    ASSERT_EQ(got.size(), 4u);
    // Amperes per count of the current register, from the INA226 calibration formula with the
    // largest calibration, 32767.
    const double lsb = 0.00512 / (32767 * mirel::MirelDevKit::shuntOhms);
    ASSERT_EQ(got[0].index(), 0u);
    const auto& ramVoltage = std::get<VoltageMeasurement>(got[0]);
    // The channel comes out as the I2C address less 0x40: 0 for the RAM supply, 1 for the logic
    // and 4 for the I/O.
    EXPECT_EQ(ramVoltage.channel, 0);
    EXPECT_DOUBLE_EQ(ramVoltage.value, 1.2);
    for (std::size_t i : {1, 2}) {
        ASSERT_EQ(got[i].index(), 1u) << i;
        const auto& current = std::get<CurrentMeasurement>(got[i]);
        EXPECT_EQ(current.channel, 1);
        // The current register is signed, hence the cast. Taking the expected value from the
        // chip's own register keeps the chip's rounding out of the comparison.
        EXPECT_DOUBLE_EQ(current.value, std::int16_t(firmware->monitor(0x41).reg(4)) * lsb);
    }
    ASSERT_EQ(got[3].index(), 2u);
    const auto& ioPower = std::get<PowerMeasurement>(got[3]);
    EXPECT_EQ(ioPower.channel, 4);
    // One count of the INA226 power register is worth 25 counts of current. The check for a
    // positive value below rules out a match of zero with zero.
    EXPECT_DOUBLE_EQ(ioPower.value, firmware->monitor(0x44).reg(3) * 25 * lsb);
    EXPECT_GT(ioPower.value, 0);
    EXPECT_TRUE(kit->readMeasurements().empty());
}

// A silent monitor contributes nothing and is logged once until it answers again; what the
// others answered comes in the call that read it.
TEST_F(MirelKitTest, ASilentMonitorIsLoggedOncePerSilence) {
    REQUIRE_EMULATED_BUS();
    LogLines log("mirel::MirelDevKit");
    open({0x40, 0x41});
    firmware->monitor(0x40).setBusVoltage(0.9);
    firmware->monitor(0x41).setBusVoltage(1.1);
    const std::vector<std::string> silentIo{
        "WARN The INA226 monitor of the I/O supply (I2C address 0x44) left 2 request(s) unanswered for more than "
        "2000 ms."};
    std::vector<Measurement> got;
    const auto read = [&] {
        const auto more = kit->readMeasurements();
        got.insert(got.end(), more.begin(), more.end());
        return more.size();
    };
    // Reads until a request made now is overdue; the lines logged meanwhile.
    const auto readPastTheLimit = [&] {
        std::vector<std::string> lines;
        // The extra 100 ms puts the deadline clearly beyond the limit of a request made just
        // before the call.
        const auto overdue = std::chrono::steady_clock::now() + mirel::MirelDevKit::replyLimit + 100ms;
        EXPECT_TRUE(waitUntil([&] {
            // The time is sampled before the read, so the loop ends only after a read that began
            // past the deadline. Sampled afterwards, the last read could come too early to find
            // the request overdue.
            const bool past = std::chrono::steady_clock::now() > overdue;
            read();
            const auto more = log.take();
            lines.insert(lines.end(), more.begin(), more.end());
            return past;
        }));
        return lines;
    };

    kit->measureIoVoltage();
    kit->measureRamVoltage();
    kit->measureIoCurrent();
    // The voltage and the current of the I/O supply are the two unanswered requests; the RAM
    // request made between them is answered and must not be counted.
    EXPECT_EQ(readPastTheLimit(), silentIo);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<VoltageMeasurement>(got[0]).channel, 0);
    EXPECT_DOUBLE_EQ(std::get<VoltageMeasurement>(got[0]).value, 0.9);

    // Still silent: its new request is forgotten without another line.
    kit->measureIoPower();
    EXPECT_EQ(readPastTheLimit(), std::vector<std::string>{});

    // It answers, then falls silent again: a new silence, logged again.
    firmware->i2c->addChip(0x44, firmware->monitors.at(0x41));
    got.clear();
    kit->measureIoVoltage();
    ASSERT_TRUE(waitUntil([&] { read(); return !got.empty(); }));
    EXPECT_EQ(std::get<VoltageMeasurement>(got[0]).channel, 4);
    EXPECT_DOUBLE_EQ(std::get<VoltageMeasurement>(got[0]).value, 1.1);
    // A null chip takes the address off the simulated bus again, which starts the second silence.
    firmware->i2c->addChip(0x44, nullptr);
    kit->measureIoVoltage();
    kit->measureLogicVoltage();
    kit->measureIoVoltage();
    got.clear();
    EXPECT_EQ(readPastTheLimit(), silentIo);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(std::get<VoltageMeasurement>(got[0]).channel, 1);
    EXPECT_EQ(log.take(), std::vector<std::string>{});
}

TEST(MirelKit, OpeningWhatIsNotThereFailsCleanly) {
    REQUIRE_EMULATED_BUS();
    device::DeviceInfo info("", 0x10000, 1, 0, mirel::MIREL_BOARD_NAME, 0);
    EXPECT_THROW(mirel::MirelDevKit{info}, std::out_of_range);
    // Bus 0x10000 is rejected as a number and bus 250 because no device is there. The two
    // exception types are unrelated, as std::out_of_range is a logic_error, so neither check can
    // pass for the other.
    info.usb_bus_number = 250;
    EXPECT_THROW(mirel::MirelDevKit{info}, std::runtime_error);
}

TEST(MirelKit, DiscovererTypesEveryKit) {
    REQUIRE_EMULATED_BUS();
    sim::TarnKitFirmware first("M-A"), second("M-B");
    auto& bus = sim::UmockdevBus::instance();
    // Both handles must live until the discovery is done, because they keep the boards plugged in.
    // The count of 2 also needs earlier tests to have unplugged theirs.
    const auto a = bus.plug(first.board), b = bus.plug(second.board);
    const auto found = mirel::MirelDiscoverer().getDevices();
    ASSERT_EQ(found.size(), 2u);
    for (const auto& info : found) EXPECT_EQ(info.device_type_name, "MirelDevKit");
}

}  // namespace
