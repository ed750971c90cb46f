// The oskel2 model, dev board and stack against the simulated Opal Kelly module with its
// oskel2 image, through libusb on the emulated bus.
#include "support/emulated_bus.hpp"
#include "support/wait.hpp"

#include "oskel2/boards.hpp"
#include "oskel2/event_generators.hpp"
#include "sim/oskel2_fpga.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace oskel2;

namespace {

// A bit file the simulated module takes: a header, then the 0xFF that starts the stream.
std::string bitFile() {
    // The static makes the file once, on the first call, and later calls in the same process reuse
    // its path.
    static const std::string path = [] {
        // mkstemp writes the chosen name over the X characters, so this has to be a writable
        // array.
        char name[] = "/tmp/oskel2bitXXXXXX";
        const int fd = mkstemp(name);
        std::vector<std::uint8_t> bytes(64, 0x11);
        bytes[8] = 0xFF;
        // A failed mkstemp returns -1 and makes this write fail too, so one check covers both.
        // abort() is used because the fatal gtest checks cannot be used in a function that returns
        // a value.
        if (::write(fd, bytes.data(), bytes.size()) != 64) std::abort();
        ::close(fd);
        return std::string(name);
    }();
    return path;
}

// Fills in just the bus number and the device address, which tell this module apart from others on
// the bus.
device::DeviceInfo infoOf(const sim::PluggedDevice& plugged) {
    device::DeviceInfo info;
    info.usb_bus_number = plugged.busNumber();
    info.usb_device_address = plugged.deviceAddress();
    return info;
}

// A board over a simulated module. With `recorder`, module 1 keeps raw packets instead of
// running the oskel2 image.
template <class Board>
struct Bench {
    sim::Oskel2Module sim;
    std::shared_ptr<sim::RecordingModule> recorder;
    std::shared_ptr<sim::PluggedDevice> plugged;
    std::unique_ptr<Board> board;

    Bench(std::uint32_t chips, bool record) {
        // The board type decides whether the simulated module is a stack or a dev board.
        sim = sim::makeOskel2Module(std::is_same<Board, Oskel2Stack>::value, chips, "OSK2");
        if (record) {
            recorder = std::make_shared<sim::RecordingModule>();
            // The same recorder also takes module 2, where the calibration DAC packets go, so the
            // packets of both modules end up in one list.
            sim.image->board().addModule(1, recorder);
            sim.image->board().addModule(2, recorder);
        }
        // The module is plugged after its image is complete and before the board is made, since
        // the board is looked up by the bus position that plugging yields.
        plugged = sim::UmockdevBus::instance().plug(sim.module);
        board = std::make_unique<Board>(infoOf(*plugged));
    }
    ~Bench() {
        // The board goes first, while its device is still plugged in.
        board.reset();
        plugged.reset();
    }
    // A failing ASSERT leaves only this method, and the calling test carries on.
    void start() { ASSERT_TRUE(board->configureOpalKelly(bitFile())); }
    // Waits until n packets have arrived since the bench was made, not n new ones, and returns the
    // whole list. Callers therefore index past what they have already seen and compare the size to
    // catch extra packets. It needs a bench made with `record`, because the recorder is null
    // otherwise.
    std::vector<sim::Packet> packets(std::size_t n) {
        EXPECT_TRUE(recorder->waitFor(n, 20s)) << "expected " << n << " packets";
        return recorder->packets();
    }
};

std::vector<std::uint64_t> counting(std::size_t n) {
    std::vector<std::uint64_t> w(n);
    // Puts i into the low bytes and again into the fifth byte, so a lost or misplaced top byte is
    // noticed. Word 17 is 0x1100000011.
    for (std::size_t i = 0; i < n; ++i) w[i] = 0x100000000ull * (i % 256) + i;
    return w;
}

TEST(Oskel2DevBoardPackets, ConfigurationWordsFiveBytesEach) {
    REQUIRE_EMULATED_BUS();
    Bench<Oskel2DevBoard> b(1, true);
    b.start();
    const struct {
        std::size_t words;
        // 51 words make 255 bytes, the most whole words that fit in 256. The 52nd goes into a
        // packet of its own, and an empty list sends no packet.
        std::vector<std::size_t> packetBytes;
    } cases[] = {{52, {255, 5}}, {51, {255}}, {1, {5}}, {0, {}}};
    std::size_t seen = 0;
    for (const auto& c : cases) {
        const auto words = counting(c.words);
        b.board->inputInterfaceWriteRaw(7, words);  // the chip argument is not used
        const auto all = b.packets(seen + c.packetBytes.size());
        ASSERT_EQ(all.size(), seen + c.packetBytes.size());
        std::size_t w = 0;
        for (std::size_t k = 0; k < c.packetBytes.size(); ++k) {
            const auto& p = all[seen + k];
            EXPECT_EQ(p.header & 0xC000, 0x4000u);
            EXPECT_EQ(p.extendedFormat(), 1);
            ASSERT_EQ(p.payload.size(), c.packetBytes[k]);
            // Puts the five bytes back together with the lowest first. w runs on across packets,
            // so the order of the words is checked over the split as well.
            for (std::size_t at = 0; at < p.payload.size(); at += 5, ++w) {
                std::uint64_t v = 0;
                for (int i = 0; i < 5; ++i) v |= std::uint64_t(p.payload[at + i]) << (8 * i);
                EXPECT_EQ(v, words[w] & 0xFFFFFFFFFFull);
            }
        }
        seen += c.packetBytes.size();
    }
}

TEST(Oskel2DevBoardPackets, EventPairsCarryTheBus) {
    REQUIRE_EMULATED_BUS();
    Bench<Oskel2DevBoard> b(1, true);
    b.start();
    std::vector<std::uint32_t> events;
    // 33 pairs are 264 bytes, one full packet of 256 and one of 8. The addresses have their top
    // three bits set on purpose, to show that these are replaced by the bus number.
    for (std::uint32_t i = 0; i < 33; ++i) events.insert(events.end(), {0xE0000000u | i, 0xFFFFFFFFu - i});
    b.board->inputInterfaceWriteEvents(0, events);
    b.board->otherInterfaceWriteEvents(BusId::N, {0x12345678, 9});
    const auto p = b.packets(3);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0].payload.size(), 256u);
    EXPECT_EQ(p[1].payload.size(), 8u);
    EXPECT_EQ(p[0].header & 0xC000, 0u);
    // 0xE0000000 has become 1 << 29: the caller's top bits are gone and input bus 1 is in their
    // place. The second word of the pair passes unchanged.
    EXPECT_EQ(p[0].payloadWord(0), 1u << 29 | 0);
    EXPECT_EQ(p[0].payloadWord(1), 0xFFFFFFFFu);
    EXPECT_EQ(p[1].payloadWord(0), 1u << 29 | 32);
    EXPECT_EQ(p[2].payloadWord(0), 3u << 29 | 0x12345678);
    EXPECT_EQ(p[2].payloadWord(1), 9u);
    // Events are pairs of words, so an odd count is refused.
    EXPECT_THROW(b.board->inputInterfaceWriteEvents(0, {1, 2, 3}), std::invalid_argument);
}

TEST(Oskel2DevBoardPackets, ResetsModuleConfigurationAndDac) {
    REQUIRE_EMULATED_BUS();
    Bench<Oskel2DevBoard> b(1, true);
    b.start();
    const struct {
        ResetType type;
        unsigned chips;
        bool sent;
        // With one chip, only the mask 1 is accepted. Masks 3 and 0 return false and send nothing,
        // which the packet count below confirms.
        std::uint32_t word;
    } resets[] = {{ResetType::ConfigReset, 1, true, 3},
                  {ResetType::LogicReset, 1, true, 1},
                  {ResetType::PowerCycle, 1, true, 3},
                  {ResetType::LogicReset, 3, false, 0},
                  {ResetType::LogicReset, 0, false, 0}};
    std::vector<std::uint32_t> expected;
    for (const auto& r : resets) {
        EXPECT_EQ(b.board->sendReset(r.type, std::bitset<4>(r.chips)), r.sent);
        if (r.sent) expected.push_back(r.word);
    }
    // Periods the 32-bit tick count cannot hold are refused and send nothing (the packets
    // below follow the resets directly).
    for (double period : {0.0, -1.0, 0.5 / sadcTicksPerMs, 4294967296.0 / sadcTicksPerMs, 1e300, std::nan("")}) {
        try {
            b.board->setSadcSamplePeriod_ms(period);
            ADD_FAILURE() << period << " accepted";
        } catch (const std::invalid_argument& e) {
            // rfind with position 0 tests for a prefix, since the text ends with the refused
            // value.
            EXPECT_EQ(std::string(e.what()).rfind("SADC sample period must be from 9.920634921e-06 ms to "
                                                  "42608.80253 ms (1 to 4294967295 ticks of 1/100800 ms). Actual: ", 0),
                      0u)
                << e.what();
        }
        // A refused period leaves the one in force untouched.
        EXPECT_DOUBLE_EQ(b.board->getSadcSamplePeriod_ms(), 1.0);
    }
    EXPECT_DOUBLE_EQ(b.board->setSadcSamplePeriod_ms(1.0), 1.0);
    EXPECT_DOUBLE_EQ(b.board->getSadcSamplePeriod_ms(), 1.0);
    // This call sends no packet. The four counted below are two for the period, one for the Global
    // mask and one for the DAC.
    b.board->setFpgaOskel2ModuleConfig(Oskel2ModuleConfigGroup::SadcRateCalc, Oskel2ModuleConfigName::ENABLE_MASK, 5);
    b.board->setFpgaOskel2ModuleConfig(Oskel2ModuleConfigGroup::Global, Oskel2ModuleConfigName::ENABLE_MASK, 0x0184);
    b.board->calibrationDacWrite(0xABCD);
    const auto p = b.packets(expected.size() + 4);
    ASSERT_EQ(p.size(), expected.size() + 4);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(p[i].extendedFormat(), 0);
        EXPECT_EQ(p[i].payloadWord(0), expected[i]);
    }
    // Splits a configuration word into its address in the low half and its value in the high half.
    const auto config = [](const sim::Packet& q) { return std::make_pair(q.payloadWord(0) & 0xFFFF, q.payloadWord(0) >> 16); };
    const std::size_t at = expected.size();
    EXPECT_EQ(p[at].header & 0xC000, 0xC000u);
    EXPECT_EQ(config(p[at]), std::make_pair(0xE000u, 1u));
    // 1 ms is 100800 ticks, sent as two halves with the high one first: 1 * 65536 + 35264.
    EXPECT_EQ(config(p[at + 1]), std::make_pair(0xE001u, 35264u));
    EXPECT_EQ(config(p[at + 2]), std::make_pair(0x0000u, 0x0184u));
    EXPECT_EQ(p[at + 3].moduleId(), 2);
    EXPECT_EQ(p[at + 3].extendedFormat(), 3);
    // The DAC value goes out high byte first, with an index byte of 0 or 1 before each of its
    // bytes.
    EXPECT_EQ(p[at + 3].payload, (std::vector<std::uint8_t>{0x00, 0xAB, 0x01, 0xCD}));
    // 0x0184 has bits 2, 7 and 8 set. Bits 2 and 7 are buses, while bit 8 is outside the eight bus
    // numbers and appears in no status.
    for (std::uint8_t bus = 0; bus < 8; ++bus)
        EXPECT_EQ(b.board->getOutputEnableStatus(static_cast<BusId>(bus)), bus == 2 || bus == 7) << int(bus);
    EXPECT_THROW(b.board->getOutputEnableStatus(static_cast<BusId>(8)), std::out_of_range);
    b.board->enableOutput(BusId::W, false);
    // Turning off W, which is bit 2, sends the mask again as 0x0080. Bit 8 of the earlier raw
    // write is not carried over.
    EXPECT_EQ(config(b.packets(at + 5)[at + 4]), std::make_pair(0x0000u, 0x0080u));
    // Near the top of the count: 4294967040 ticks.
    EXPECT_DOUBLE_EQ(b.board->setSadcSamplePeriod_ms(42608.8), 4294967040.0 / sadcTicksPerMs);
    const auto longest = b.packets(at + 7);
    ASSERT_EQ(longest.size(), at + 7);
    // 4294967040 is 0xFFFFFF00, hence the halves 0xFFFF and 0xFF00.
    EXPECT_EQ(config(longest[at + 5]), std::make_pair(0xE000u, 0xFFFFu));
    EXPECT_EQ(config(longest[at + 6]), std::make_pair(0xE001u, 0xFF00u));
}

TEST(Oskel2DevBoardPackets, ReceivedSamplesErrorsAndOutput) {
    REQUIRE_EMULATED_BUS();
    Bench<Oskel2DevBoard> b(1, false);
    // Nothing has been received before the start, so the samples read as zeros.
    EXPECT_EQ(b.board->getSadcValues(0), (std::array<std::uint32_t, 64>{}));
    b.start();
    auto& host = b.sim.image->board();
    std::vector<std::uint8_t> twelve(12);
    // Twelve bytes are two events of five bytes with the lowest first. The last two bytes, 11 and
    // 12, form no event and are left out.
    for (std::size_t i = 0; i < 12; ++i) twelve[i] = static_cast<std::uint8_t>(i + 1);
    host.sendToHost(sim::Packet::make(1, 0x4000, 0x20, twelve));
    host.sendToHost(sim::Packet::make(1, 0x4000, 0x20, {1, 2, 3, 4}));
    std::vector<std::uint64_t> events;
    // The result is stored inside the condition because reading takes the events away, so a second
    // read would not return them.
    ASSERT_TRUE(testutil::waitUntil([&] { return !(events = b.board->getErrorEvents()).empty(); }));
    EXPECT_EQ(events, (std::vector<std::uint64_t>{0x0504030201ull, 0x0A09080706ull}));
    EXPECT_TRUE(b.board->getErrorEvents().empty());  // the 4-byte packet holds no whole event
    EXPECT_TRUE(b.board->getErrorEvents().empty());  // nothing queued

    std::array<std::uint32_t, 64> samples;
    for (std::uint32_t i = 0; i < 64; ++i) samples[i] = 1000 + i;
    b.sim.fpga->setSadcValues(0, samples);
    b.board->enableOutput(BusId::sADC, true);
    ASSERT_TRUE(testutil::waitUntil([&] { return b.board->getSadcValues(0) == samples; }));
    // The dev board gives the samples of its one chip whatever chip number is passed, here 5. The
    // sample number is still checked.
    EXPECT_EQ(b.board->getSadcValue(5, 63), 1063u);
    EXPECT_THROW(b.board->getSadcValue(0, 64), std::out_of_range);
    // A sample packet short of 64 words is dropped, not copied with stale bytes.
    host.sendToHost(sim::Packet::make(1, 0x4000, 7, std::vector<std::uint8_t>(8, 0)));
    // The drop counter shows that the short packet has been handled. Without this wait, the
    // comparison below could run before the packet arrives and prove nothing.
    ASSERT_TRUE(testutil::waitUntil([&] { return b.board->droppedPackets() == 1; }));
    EXPECT_EQ(b.board->getSadcValues(0), samples);

    b.board->inputInterfaceWriteEvents(0, {0x42, 0x43});
    std::vector<std::uint32_t> out;
    ASSERT_TRUE(testutil::waitUntil([&] { return !(out = b.board->outputRead()).empty(); }));
    // The simulated image hands the input pair back as output, and the address still carries bus 1
    // in its top bits.
    EXPECT_EQ(out, (std::vector<std::uint32_t>{1u << 29 | 0x42, 0x43}));
    EXPECT_TRUE(b.board->outputRead().empty());
    EXPECT_EQ(b.board->getFiringRates(0, 0), (std::array<std::uint32_t, 256>{}));
}

TEST(Oskel2StackPackets, ChipNumbersInWordsEventsAndResets) {
    REQUIRE_EMULATED_BUS();
    Bench<Oskel2Stack> b(4, true);
    // Zero is refused and leaves the count at 1, while 6 is accepted but cut to the maximum of 4.
    // Once the count has been set, the later request for 2 is refused.
    EXPECT_FALSE(b.board->setNumberOfChips(0));
    EXPECT_EQ(b.board->getNumberOfChips(), 1u);
    EXPECT_TRUE(b.board->setNumberOfChips(6));
    EXPECT_EQ(b.board->getNumberOfChips(), 4u);
    EXPECT_FALSE(b.board->setNumberOfChips(2));
    b.start();
    b.board->inputInterfaceWriteRaw(3, {0x12345});
    // Stack words take six bytes, because the chip number follows the five bytes of the word. 43
    // words are 258 bytes, so 42 of them fill a packet of 252 and the last one goes alone.
    b.board->inputInterfaceWriteRaw(0, counting(43));
    b.board->inputInterfaceWriteEvents(2, {0xFFFFFFFF, 0xFFFFFFFF});
    b.board->gridBusWriteEvents({5, 6});
    EXPECT_TRUE(b.board->sendReset(ResetType::ConfigReset, std::bitset<4>(0b1010)));
    // The six packets are one for the first word, two for the 43 words, and one each for the input
    // events, the grid bus events and the reset.
    const auto p = b.packets(6);
    ASSERT_EQ(p.size(), 6u);
    EXPECT_EQ(p[0].payload, (std::vector<std::uint8_t>{0x45, 0x23, 0x01, 0x00, 0x00, 0x03}));
    EXPECT_EQ(p[1].payload.size(), 252u);
    EXPECT_EQ(p[2].payload.size(), 6u);
    // The address is cut to 23 bits to make room for the chip number at bit 23 and the bus at bit
    // 29, so an address of all ones cannot spill into either.
    EXPECT_EQ(p[3].payloadWord(0), 0x7FFFFFu | 2u << 23 | 1u << 29);
    EXPECT_EQ(p[3].payloadWord(1), 0xFFFFFFFFu);
    EXPECT_EQ(p[4].payloadWord(0), 5u | 2u << 29);
    // The stack places the chip mask above the two low bits of a reset word: 0b1010 selects chips
    // 1 and 3.
    EXPECT_EQ(p[5].payloadWord(0), 0b1010u << 2 | 2u);
    EXPECT_THROW(b.board->inputInterfaceWriteRaw(4, {1}), std::out_of_range);
    EXPECT_THROW(b.board->inputInterfaceWriteEvents(4, {1, 2}), std::out_of_range);
    EXPECT_THROW(b.board->gridBusWriteEvents({1}), std::invalid_argument);
}

TEST(Oskel2StackPackets, OutputEnablesReachOnlyTheirBuses) {
    REQUIRE_EMULATED_BUS();
    Bench<Oskel2Stack> b(1, true);
    b.start();
    b.board->enableOutput(BusId::N, true);
    // On a stack this request for N changes nothing and sends no packet, so the first packet below
    // is already the one for W.
    EXPECT_FALSE(b.board->getOutputEnableStatus(BusId::N));
    b.board->enableOutput(BusId::W, true);
    b.board->enableOutput(BusId::sADC, true);
    b.board->setFpgaOskel2ModuleConfig(Oskel2ModuleConfigGroup::Global, Oskel2ModuleConfigName::ENABLE_MASK, 0x80);
    const auto p = b.packets(3);
    EXPECT_EQ(p[0].payloadWord(0) >> 16, 4u);
    // 132 is 4 for W plus 128 for sADC: the whole mask is sent each time, not just the bus that
    // changed.
    EXPECT_EQ(p[1].payloadWord(0) >> 16, 132u);
    // The raw mask of 0x80 replaced the one built by enableOutput, and the status follows it.
    EXPECT_FALSE(b.board->getOutputEnableStatus(BusId::W));
    EXPECT_TRUE(b.board->getOutputEnableStatus(BusId::sADC));
}

TEST(Oskel2StackPackets, SamplesAndRatesByChipFromTheBoardsData) {
    REQUIRE_EMULATED_BUS();
    Bench<Oskel2Stack> b(2, false);
    ASSERT_TRUE(b.board->setNumberOfChips(2));
    b.start();
    auto& host = b.sim.image->board();
    std::vector<std::uint32_t> rates(64);
    // The first word also says where the block belongs: chip 1 at bit 26, core 2 at bit 24 and
    // quarter 3 at bit 22, with the rate below them. Quarter 3 covers neurons 192 to 255, so word
    // i is the rate of neuron 192 + i, and neuron 255 reads 100 + 63 = 163.
    rates[0] = 1u << 26 | 2u << 24 | 3u << 22 | 10;
    for (std::uint32_t i = 1; i < 64; ++i) rates[i] = 100 + i;
    std::vector<std::uint8_t> bytes(256);
    std::memcpy(bytes.data(), rates.data(), 256);
    host.sendToHost(sim::Packet::make(1, 0x4000, 0xAA, bytes));
    ASSERT_TRUE(testutil::waitUntil([&] { return b.board->getFiringRate(1, 2, 192) == 10; }));
    EXPECT_EQ(b.board->getFiringRate(1, 2, 255), 163u);
    // Neuron 191 belongs to the quarter before, which this packet must not touch.
    EXPECT_EQ(b.board->getFiringRate(1, 2, 191), 0u);
    EXPECT_EQ(b.board->getFiringRates(0, 2), (std::array<std::uint32_t, 256>{}));

    // Chip 2 on a stack of two: counted and dropped.
    std::vector<std::uint32_t> samples(64, 7);
    samples[0] = 2u << 26 | 291;
    std::memcpy(bytes.data(), samples.data(), 256);
    host.sendToHost(sim::Packet::make(1, 0x4000, 7, bytes));
    // The same block again, now marked for chip 1, which exists.
    samples[0] = 1u << 26 | 291;
    std::memcpy(bytes.data(), samples.data(), 256);
    host.sendToHost(sim::Packet::make(1, 0x4000, 7, bytes));
    // Packets are handled in order, so once this sample has arrived the earlier one has been
    // counted as dropped.
    ASSERT_TRUE(testutil::waitUntil([&] { return b.board->getSadcValue(1, 0) == 291; }));
    EXPECT_EQ(b.board->getSadcValue(1, 1), 7u);
    EXPECT_EQ(b.board->droppedPackets(), 1u);
    EXPECT_THROW(b.board->getSadcValues(2), std::out_of_range);
    EXPECT_THROW(b.board->getFiringRate(0, 4, 0), std::out_of_range);
    EXPECT_THROW(b.board->getFiringRate(0, 0, 256), std::out_of_range);
}

TEST(Oskel2StackPackets, ChipCountFixedByTheModel) {
    REQUIRE_EMULATED_BUS();
    Bench<Oskel2Stack> b(1, true);
    // Called for its effect alone: once the model exists, the number of chips can no longer be
    // changed.
    b.board->getModel();
    EXPECT_FALSE(b.board->setNumberOfChips(2));
    EXPECT_EQ(b.board->getDeviceTypeName(), "OSKEL Stack");
}

// The number of parameter words in a full write of a chip, one for each parameter.
std::size_t parameterCount(const Oskel2Chip& chip) {
    std::size_t n = chip.globalParameters.size() + chip.sharedParameters01.size() + chip.sharedParameters23.size() +
                    chip.bioamps.commonParameters.size();
    for (auto& m : chip.sadcGroupParameters01) n += m.size();
    for (auto& m : chip.sadcGroupParameters23) n += m.size();
    for (auto& c : chip.cores) n += c.parameters.size();
    for (auto& m : chip.bioamps.channelParameters) n += m.size();
    return n;
}

TEST(Oskel2ModelWrites, FullThenDifferencesPerChip) {
    REQUIRE_EMULATED_BUS();
    Bench<Oskel2Stack> b(2, false);
    ASSERT_TRUE(b.board->setNumberOfChips(2));
    b.start();
    auto& model = b.board->getModel();
    auto config = model.getConfig();
    ASSERT_EQ(config.chips.size(), 2u);
    // One CAM word for each of 4 * 256 * 64 synapses, 4 * 256 * 4 destinations, 4096 rows of the
    // DVS table, 64 filter rows, the parameters, 8 AER registers, and for each core 15 latches
    // that are reset with two words apiece. No latch is set in the default chip.
    const std::size_t full = 65536 + 4096 + 4096 + 64 + parameterCount(config.chips[0]) + 8 + 4 * 30;
    ASSERT_TRUE(model.setConfig(config));
    // Words reach the simulated module some time after setConfig() returns, so the counts are
    // waited for.
    ASSERT_TRUE(testutil::waitUntil([&] { return b.sim.fpga->wordCount(0) == full && b.sim.fpga->wordCount(1) == full; }));
    EXPECT_EQ(b.sim.fpga->words(1)[0], EventGenerators::genProgramCamEvent(0, 0, 0, 0, 0));

    // The same configuration again: nothing; one synapse changed: one CAM word.
    ASSERT_TRUE(model.setConfig(config));
    config.chips[1].cores[2].neurons[7].synapses[3].tag = 99;
    ASSERT_TRUE(model.setConfig(config));
    // An exact count of full + 1 also proves that the unchanged configuration before it added
    // nothing.
    ASSERT_TRUE(testutil::waitUntil([&] { return b.sim.fpga->wordCount(1) == full + 1; }));
    EXPECT_EQ(b.sim.fpga->words(1).back(), EventGenerators::genProgramCamEvent(2, 7, 3, 99, 0));
    EXPECT_EQ(b.sim.fpga->wordCount(0), full);

    // A filter of 3 entries: those rows, then 61 rows of (511, 511).
    config.chips[0].dvsIf.filter = {{5, 1}, {2, 3}, {7, 0}};
    ASSERT_TRUE(model.setConfig(config));
    // A change to the filter rewrites its 64 rows as a whole, even though only three entries were
    // given.
    ASSERT_TRUE(testutil::waitUntil([&] { return b.sim.fpga->wordCount(0) == full + 64; }));
    const auto words = b.sim.fpga->words(0);
    // The rows do not follow the order in which the entries were listed: (7, 0) came last and is
    // row 0, (2, 3) is row 2.
    EXPECT_EQ(words[full], EventGenerators::genProgramDvsFilterEvent(0, 7, 0));
    EXPECT_EQ(words[full + 2], EventGenerators::genProgramDvsFilterEvent(2, 2, 3));
    EXPECT_EQ(words[full + 63], EventGenerators::genProgramDvsFilterEvent(63, 511, 511));

    // A power cycle of chip 1: it is written in full next time, chip 0 by differences.
    EXPECT_FALSE(model.reset(ResetType::PowerCycle, 4));
    // The second argument is a mask with a bit for each chip. 3 means both chips, while the 4
    // above names a chip that this stack does not have.
    EXPECT_TRUE(model.reset(ResetType::LogicReset, 3));
    EXPECT_EQ(model.getConfiguredChips(), 3u);
    EXPECT_TRUE(model.reset(ResetType::PowerCycle, 2));
    // The power cycle clears the configured bit of chip 1, whereas the logic reset left both bits
    // set.
    EXPECT_EQ(model.getConfiguredChips(), 1u);
    // Two resets arrived, so the refused one was not sent.
    ASSERT_TRUE(testutil::waitUntil([&] { return b.sim.fpga->resets().size() == 2; }));
    ASSERT_TRUE(model.setConfig(config));
    // The simulated chip starts counting afresh after the power cycle, so a full write gives
    // exactly full again.
    ASSERT_TRUE(testutil::waitUntil([&] { return b.sim.fpga->wordCount(1) == full; }));
    EXPECT_EQ(b.sim.fpga->wordCount(0), full + 64);

    // Invalid or short configurations write nothing.
    auto bad = config;
    // A tag may be at most 2047, so validation refuses this one.
    bad.chips[0].cores[0].neurons[0].synapses[0].tag = 1u << 20;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(model.setConfig(bad));
    Oskel2Configuration shortConfig;
    // One chip for a stack of two is too short.
    shortConfig.setNumberOfChips(1);
    EXPECT_FALSE(model.setConfig(shortConfig));
    EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
    // A refused configuration does not replace the one that the model keeps as its basis for
    // differences.
    EXPECT_EQ(model.getConfig(), config);
    // For a core or a chip that does not exist, the model answers with zeros, where the board
    // itself throws.
    EXPECT_EQ(model.getFiringRate(0, 4, 0), 0u);
    EXPECT_EQ(model.getSadcValues(5), (std::array<std::uint32_t, 64>{}));
}

// Works on two records and a word list alone, so it needs no bus.
TEST(Oskel2ModelWrites, ClearingALatchResetsTheCore) {
    Oskel2Core kept, next;
    kept.neurons[3].latchSoDc = kept.neurons[9].latchSoDc = true;
    next.neurons[9].latchSoDc = true;
    WordList words;
    applyCoreDiffGenericLatch(1, kept, next, Latch::SoDc, words);
    const auto reset = EventGenerators::genResetLatchesEvent(1, Latch::SoDc);
    const auto set9 = EventGenerators::genConfigLatchEvent(1, 9, Latch::SoDc);
    // A latch can be cleared only for a whole core. To drop neuron 3, the core is reset and neuron
    // 9, which should stay on, is set again afterwards. Both the reset and the set word are
    // written twice.
    EXPECT_EQ(words, (WordList{reset, reset, set9, set9}));
    const struct {
        bool keptOn;
        std::uint8_t keptNeuron;
        bool nextOn;
        std::uint8_t nextNeuron;
        std::size_t words;
    } monitor[] = {{true, 4, true, 4, 0}, {true, 4, true, 5, 4}, {true, 4, false, 4, 2}, {false, 0, true, 5, 2},
                   {false, 0, false, 0, 0}};
    for (const auto& m : monitor) {
        kept.neuronMonitoringOn = m.keptOn;
        kept.monitoredNeuron = m.keptNeuron;
        next.neuronMonitoringOn = m.nextOn;
        next.monitoredNeuron = m.nextNeuron;
        words.clear();
        applyCoreDiffMonitorLatch(0, kept, next, words);
        EXPECT_EQ(words.size(), m.words);
    }
}

TEST(Oskel2BoardStart, LoadsTheFpgaAndPulsesTheLogicReset) {
    REQUIRE_EMULATED_BUS();
    Bench<Oskel2DevBoard> b(1, false);
    EXPECT_FALSE(b.board->configureOpalKelly("/nonexistent.bit"));
    EXPECT_EQ(b.board->getDeviceTypeName(), "OSKEL2 DevBoard");
    EXPECT_EQ(b.board->getNumberOfChips(), 1u);
    // Drops the transfers seen so far, so that the log checked below holds just those of the
    // start.
    b.sim.module->clearLog();
    b.start();
    EXPECT_EQ(b.sim.module->stats().configurations, 1u);
    std::vector<std::uint32_t> wire0;
    for (auto& t : b.sim.module->log())
        if (t.kind == sim::OkTransfer::Kind::wireIn) wire0.push_back(t.bytes[0]);
    // The logic reset is a pulse on wire 0: first 0, then 1.
    EXPECT_EQ(wire0, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_TRUE(b.board->resetFpga());
    // A module that refuses the wire-ins: the pulse gives up after its bound.
    b.sim.module->addControlRequest(0x40, 0xC2, [](const sim::SetupPacket&, const std::vector<std::uint8_t>&) {
        return sim::ControlReply{};
    });
    // With the wire-ins refused, the reset has to report failure instead of trying forever.
    EXPECT_FALSE(b.board->resetFpga());
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    // Loading the same file worked before, so this failure comes from the reset pulse at its end,
    // as the message about wire-in 0 confirms.
    EXPECT_FALSE(b.board->configureOpalKelly(bitFile()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("wire-in 0"), std::string::npos);
}

}  // namespace
