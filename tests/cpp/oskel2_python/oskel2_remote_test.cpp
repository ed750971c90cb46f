// A device node (VeltoNode) opens a simulated oskel2 dev board and a stack of three chips;
// a Python interpreter node configures them through the remote model, reads samples and
// rates, edits the DVS filter and receives output and error events.
#include "support/emulated_bus.hpp"

#include "module/velto_node.hpp"
#include "oskel2/boards.hpp"
#include "oskel2/event_generators.hpp"
#include "sim/oskel2_fpga.hpp"
#include "support/run_command.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

// Builds the number of words a chip should receive from one full configuration write. The
// parameter tables are measured on a default Oskel2Chip, so this part follows the model when a
// table changes size, while the constants in the return statement have to be kept in step by hand.
std::size_t fullChipWords() {
    oskel2::Oskel2Chip chip;
    std::size_t parameters = chip.globalParameters.size() + chip.sharedParameters01.size() +
                             chip.sharedParameters23.size() + chip.bioamps.commonParameters.size();
    for (auto& m : chip.sadcGroupParameters01) parameters += m.size();
    for (auto& m : chip.sadcGroupParameters23) parameters += m.size();
    for (auto& c : chip.cores) parameters += c.parameters.size();
    for (auto& m : chip.bioamps.channelParameters) parameters += m.size();
    // The constants add up to 73920; the parameter count comes on top.
    return 65536 + 4096 + 4096 + 64 + parameters + 8 + 4 * 30;
}

TEST(Oskel2Remote, ConfiguredAndReadFromAnInterpreterNode) {
    REQUIRE_EMULATED_BUS();
    auto dev = sim::makeOskel2Module(false, 1, "OSK2-DEV");
    auto stack = sim::makeOskel2Module(true, 3, "OSK2-STACK");
    std::array<std::uint32_t, 64> samples{};
    // The dev board chip gets 500 to 563, while the stack chips start at 1000, 2000 and 3000. No
    // two ranges overlap, so a reading taken from the wrong board or chip can be recognised by its
    // value.
    for (std::uint32_t i = 0; i < 64; ++i) samples[i] = 500 + i;
    dev.fpga->setSadcValues(0, samples);
    for (std::uint32_t chip = 0; chip < 3; ++chip) {
        for (std::uint32_t i = 0; i < 64; ++i) samples[i] = 1000 * (chip + 1) + i;
        stack.fpga->setSadcValues(chip, samples);
        std::array<std::uint32_t, 256> rates{};
        // The ranges stay apart here too: chip 0 ends at 765, chip 1 starts at 10000 and the last
        // entry of chip 2 is 20000 + 765 = 20765.
        for (std::uint32_t n = 0; n < 256; ++n) rates[n] = chip * 10000 + 3 * n;
        stack.fpga->setFiringRates(chip, 1, rates);
    }
    // mkstemp replaces the six X characters in place, so this has to be a writable array. The
    // resulting name is passed to the client and removed at the end.
    char bitPath[] = "/tmp/oskel2remoteXXXXXX";
    const int fd = mkstemp(bitPath);
    ASSERT_GE(fd, 0);
    const unsigned char bit[] = {1, 2, 3, 0xFF, 4, 5};
    ASSERT_EQ(::write(fd, bit, sizeof bit), static_cast<ssize_t>(sizeof bit));
    ::close(fd);
    {
        auto devPlugged = sim::UmockdevBus::instance().plug(dev.module);
        auto stackPlugged = sim::UmockdevBus::instance().plug(stack.module);
        // The node is declared after the plugged devices, so it is destroyed before them when the
        // block ends. The * lets the system choose free ports, which is why the real endpoints are
        // read back below.
        VeltoNode node("tcp://127.0.0.1:*", "tcp://127.0.0.1:*", 1);
        node.openOskel2DevBoard(devPlugged->busNumber(), devPlugged->deviceAddress());
        node.openOskel2Stack(stackPlugged->busNumber(), stackPlugged->deviceAddress(), 3);
        // Opening the same stack twice and opening an address that was not plugged must both
        // throw, and neither attempt may add to the store.
        EXPECT_THROW(node.openOskel2Stack(stackPlugged->busNumber(), stackPlugged->deviceAddress(), 3), std::runtime_error);
        EXPECT_THROW(node.openOskel2DevBoard(9, 99), std::runtime_error);
        EXPECT_EQ(node.store.size(), 3u);
        const std::string publish = node.forwarder.sender().lastEndpoint();
        const std::string pull = node.receiver.lastEndpoint();

        // 2>&1 folds the client's error output into the captured text, so a Python traceback shows
        // up in the failure message.
        const auto [output, status] = testsupport::runCommand("PYTHONPATH=" VELTO_PYTHON_DIR " /usr/bin/python3 " VELTO_OSKEL2_CLIENT
                                          " " + pull + " " + publish + " " + bitPath + " 2>&1");
        EXPECT_EQ(status, 0) << output;
        EXPECT_NE(output.find("oskel2 remote done"), std::string::npos) << output;

        // What each simulated chip received: the client wrote the default configuration,
        // then changed the DVS interface of stack chip 0 and the reference monitor of chip 2,
        // power-cycled chip 1 and wrote once more.
        const std::size_t full = fullChipWords();
        EXPECT_EQ(dev.fpga->wordCount(0), full);
        oskel2::Oskel2Chip chip0;
        chip0.dvsIf.dropEvents = true;
        chip0.dvsIf.filter = {{5, 1}, {2, 3}};
        std::ostringstream ignored;
        ASSERT_TRUE(chip0.validate(0, ignored));
        const auto words0 = stack.fpga->words(0);
        // Chip 0 must hold the full write, 64 filter words and one control word. This is an ASSERT
        // because the indexing below relies on the size.
        ASSERT_EQ(words0.size(), full + 64 + 1);
        EXPECT_EQ(words0[full], oskel2::EventGenerators::genProgramDvsFilterEvent(0, 5, 1));
        EXPECT_EQ(words0[full + 1], oskel2::EventGenerators::genProgramDvsFilterEvent(1, 2, 3));
        EXPECT_EQ(words0.back(), oskel2::EventGenerators::genAerControlEvent(
                                     oskel2::AercRegister::DvsControl,
                                     chip0.getAercRegisterContent(oskel2::AercRegister::DvsControl)));
        EXPECT_EQ(stack.fpga->wordCount(1), full);
        oskel2::Oskel2Chip chip2;
        chip2.enablePg0ReferenceMonitor = true;
        const auto words2 = stack.fpga->words(2);
        // One changed flag costs exactly one extra word, and it has to be the last one.
        ASSERT_EQ(words2.size(), full + 1);
        EXPECT_EQ(words2.back(), oskel2::EventGenerators::genAerControlEvent(
                                     oskel2::AercRegister::MonitorBufferEnable,
                                     chip2.getAercRegisterContent(oskel2::AercRegister::MonitorBufferEnable)));
        ASSERT_EQ(stack.fpga->resets().size(), 1u);
        EXPECT_EQ(stack.fpga->resets()[0].type, 3u);
        EXPECT_EQ(stack.fpga->resets()[0].chips, 2u);
        EXPECT_EQ(dev.fpga->sadcPeriodTicks(), 201600u);
    }
    std::remove(bitPath);
    sim::UmockdevBus::shutdown();
}

}  // namespace
