/*
 * Checks how register and memory accesses are grouped into SPI commands, packed into bytes and
 * read back from replies. An SpiAccumulator collects single accesses and merges neighbours. The
 * resulting commands go through spiInstruction and spiCommandPayload, and decodeSpiReply uses the
 * same command to find the values in a reply. The limits tested at each stage depend on one
 * another: 60 memory words per command is what makes a payload come out at 256 bytes. Whole
 * configurations are also sent through translation and packing, to show that grouping keeps the
 * order of the writes.
 */
#include "pelmo/spi.hpp"
#include "fixtures.hpp"
#include "support/bytes.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using pelmo::SpiAccumulator;
using pelmo::SpiCommand;
using Mode = pelmo::SpiCommand::Mode;
using namespace pelmo::event;

// (mode, address, word count) of each command.
using Shape = std::tuple<Mode, std::uint32_t, std::size_t>;

// Leaves the data words out, so that a case can state the grouping alone. The number of words is
// still compared.
std::vector<Shape> shapes(const std::vector<SpiCommand>& commands) {
    std::vector<Shape> out;
    for (const auto& c : commands) out.emplace_back(c.mode, c.address, c.data.size());
    return out;
}

TEST(PelmoSpiAccumulator, MergesConsecutiveAccessesOnly) {
    struct Case {
        const char* name;
        std::function<void(SpiAccumulator&)> feed;
        std::vector<Shape> expected;
    };
    // The addresses are copied into a vector because the array behind an initializer_list is gone
    // by the time the returned function runs.
    const auto writes = [](std::initializer_list<std::uint32_t> list) {
        return [addresses = std::vector<std::uint32_t>(list)](SpiAccumulator& a) {
            for (auto address : addresses) a.addWrite(address, address * 10);
        };
    };
    const auto run = [](std::uint32_t first, std::uint32_t count, Mode mode) {
        // Captures by value, since the function is called after run has returned and its
        // parameters no longer exist.
        return [=](SpiAccumulator& a) {
            for (std::uint32_t i = 0; i < count; ++i)
                mode == Mode::Write ? a.addWrite(first + i, i) : a.addRead(first + i);
        };
    };
    // A command grows only while the mode stays the same, the address rises by one, and the limit
    // is not reached. For 61 words from 35272, the first 60 end at 35331 and the last starts a new
    // command at 35332. Address 0 does not continue 0xFFFFFFFF, although adding one in 32 bits
    // would give it.
    const Case cases[] = {
        {"five registers, then one, then two",
         writes({4, 5, 6, 7, 8, 24, 22, 23}),
         {{Mode::Write, 4, 5}, {Mode::Write, 24, 1}, {Mode::Write, 22, 2}}},
        {"61 memory words split 60 + 1",
         run(35272, 61, Mode::Write),
         {{Mode::Write, 35272, 60}, {Mode::Write, 35332, 1}}},
        {"120 memory reads split 60 + 60", run(256, 120, Mode::Read), {{Mode::Read, 256, 60}, {Mode::Read, 316, 60}}},
        {"read then write of the next address",
         [](SpiAccumulator& a) {
             // The addresses 5, 6 and 7 are consecutive, yet the change of mode splits them.
             // Joining the two reads would move one of them across the write.
             a.addRead(5);
             a.addWrite(6, 1);
             a.addRead(7);
         },
         {{Mode::Read, 5, 1}, {Mode::Write, 6, 1}, {Mode::Read, 7, 1}}},
        {"the same address twice", writes({9, 9}), {{Mode::Write, 9, 1}, {Mode::Write, 9, 1}}},
        {"descending addresses", writes({3, 2, 1}), {{Mode::Write, 3, 1}, {Mode::Write, 2, 1}, {Mode::Write, 1, 1}}},
        // A register burst is limited by the 5-bit word-count field.
        {"40 register writes split 31 + 9", run(0, 40, Mode::Write), {{Mode::Write, 0, 31}, {Mode::Write, 31, 9}}},
        // Registers and memory never share a command.
        {"register 255 then memory 256", writes({254, 255, 256, 257}), {{Mode::Write, 254, 2}, {Mode::Write, 256, 2}}},
        {"address space end", writes({0xFFFFFFFF, 0}), {{Mode::Write, 0xFFFFFFFF, 1}, {Mode::Write, 0, 1}}},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        SpiAccumulator accumulator(60);
        testCase.feed(accumulator);
        EXPECT_EQ(shapes(accumulator.commands()), testCase.expected);
        // Taking the commands hands them over and leaves the accumulator empty, whereas commands()
        // above leaves them in place.
        const auto taken = accumulator.takeCommands();
        EXPECT_EQ(shapes(taken), testCase.expected);
        EXPECT_TRUE(accumulator.commands().empty());
    }

    // The shapes above leave out the data, so it is checked here. A read stores a 0 for each word
    // it asks for, which lets data.size() give the word count in both modes.
    SpiAccumulator a(60);
    a.addWrite(4, 40);
    a.addWrite(5, 50);
    a.addRead(6);
    a.addRead(7);
    EXPECT_EQ(a.commands()[0].data, (std::vector<std::uint32_t>{40, 50}));
    EXPECT_EQ(a.commands()[1].data, (std::vector<std::uint32_t>{0, 0}));
}

// A register instruction is built from bit 15 for a write, bit 14 for more than one word, the word
// count from bit 8 and the address in the low byte. Writing 8 words at 1 gives 0x8000 + 0x4000 +
// 0x0800 + 0x01 = 0xC801. Memory instructions are 0xE000 or 0x6000 and contain neither address nor
// count. The write of 31 words at 225 ends exactly at register 255.
TEST(PelmoSpiFrame, CommandsPackIntoInstructionWords) {
    const std::pair<SpiCommand, std::uint16_t> cases[] = {
        {{Mode::Write, 1, std::vector<std::uint32_t>(8)}, 0xC801},
        {{Mode::Write, 24, {0}}, 0x8118},
        {{Mode::Read, 5, {0, 0}}, 0x4205},
        {{Mode::Read, 0xFF, {0}}, 0x01FF},
        {{Mode::Write, 0, std::vector<std::uint32_t>(31)}, 0xDF00},
        {{Mode::Write, 225, std::vector<std::uint32_t>(31)}, 0xDFE1},
        {{Mode::Write, 256, {0}}, 0xE000},
        {{Mode::Read, 139296, std::vector<std::uint32_t>(60)}, 0x6000},
    };
    for (const auto& [command, instruction] : cases) {
        SCOPED_TRACE(command.address);
        EXPECT_EQ(pelmo::spiInstruction(command), instruction);
    }
    // A register burst that the word-count field or the register space cannot hold is
    // refused instead of being encoded wrongly.
    EXPECT_THROW_TEXT(pelmo::spiInstruction({Mode::Write, 0, std::vector<std::uint32_t>(32)}), std::invalid_argument,
                      "SPI register command of 32 words exceeds the 31-word burst limit.");
    // Two words starting at 255 would need register 256, although the count itself fits its field.
    EXPECT_THROW_TEXT(pelmo::spiInstruction({Mode::Write, 255, {1, 2}}), std::invalid_argument,
                      "SPI register command at 255 of 2 words runs past register 255.");
}

// A payload starts with four zero bytes, and the words after them are big-endian. A memory command
// first writes two registers from 0x0A, the first of which receives the address, and then sends
// its own instruction. Its data therefore starts at 4 + 2 + 8 + 2 = 16, against 6 for a register
// command. Reads fill the data positions with zeros.
TEST(PelmoSpiFrame, CommandsPackIntoPayloadBytes) {
    const std::pair<SpiCommand, std::string> cases[] = {
        {{Mode::Write, 256, {0xA1B2C3D4}}, "00 00 00 00 C2 0A 00 00 01 00 00 00 00 01 E0 00 A1 B2 C3 D4"},
        {{Mode::Read, 5, {0, 0}}, "00 00 00 00 42 05 00 00 00 00 00 00 00 00"},
        {{Mode::Write, 24, {0x80000001}}, "00 00 00 00 81 18 80 00 00 01"},
        {{Mode::Read, 0x12345678, {0}}, "00 00 00 00 C2 0A 12 34 56 78 00 00 00 01 60 00 00 00 00 00"},
    };
    for (const auto& [command, bytes] : cases) {
        SCOPED_TRACE(bytes);
        const auto payload = pelmo::spiCommandPayload(command);
        EXPECT_EQ(testutil::hex(payload), bytes);
        // The frame size leaves out the four leading bytes, so they are added here.
        EXPECT_EQ(payload.size(), 4 + pelmo::spiFrameSize(command));
    }

    // 60 memory words fill a packet payload exactly; one more does not fit.
    EXPECT_EQ(pelmo::spiCommandPayload({Mode::Write, 256, std::vector<std::uint32_t>(60)}).size(), 256u);
    EXPECT_THROW_TEXT(pelmo::spiCommandPayload({Mode::Write, 256, std::vector<std::uint32_t>(61)}), std::length_error,
                      "Attempt to exceed max size of Plexo packet.");

    std::vector<std::uint8_t> small;
    // With a limit of 5 bytes, the instruction leaves room for 3, and a data word needs 4. The
    // refused word must leave no partial bytes behind.
    pelmo::SpiByteWriter writer(small, 5);
    writer.writeInstruction(0x1234);
    EXPECT_THROW_TEXT(writer.writeData(1), std::length_error, "Attempt to exceed max size of Plexo packet.");
    EXPECT_EQ(testutil::hex(small), "12 34");
}

TEST(PelmoSpiFrame, DefaultConfigurationFillsElevenPackets) {
    const auto commands = pelmo::toSpiCommands(pelmoConfigurationToEvent({}));
    // The word counts add up to the 25 writes of the default configuration. Registers 1 and 4 are
    // not adjacent, and 24 is written before 22, so these stay separate commands.
    const std::vector<Shape> expected = {
        {Mode::Write, 1, 1},     {Mode::Write, 4, 4},     {Mode::Write, 256, 1},   {Mode::Write, 42296, 1},
        {Mode::Write, 35272, 2}, {Mode::Write, 37280, 2}, {Mode::Write, 38288, 2}, {Mode::Write, 139296, 1},
        {Mode::Write, 1, 8},     {Mode::Write, 24, 1},    {Mode::Write, 22, 2},
    };
    EXPECT_EQ(shapes(commands), expected);
    // Stops the test on a wrong count, because the lines below index commands 8 and 9.
    ASSERT_EQ(commands.size(), 11u);
    EXPECT_EQ(testutil::hex(pelmo::spiCommandPayload(commands[8])).substr(0, 17), "00 00 00 00 C8 01");
    EXPECT_EQ(testutil::hex(pelmo::spiCommandPayload(commands[9])), "00 00 00 00 81 18 00 00 00 00");
    // Registers 1-8 of the eight-word command: control, power and interrupt values.
    EXPECT_EQ(commands[8].data, (std::vector<std::uint32_t>{0, 0, 0, 0x7F, 0x10001, 0, 0, 0}));

    EXPECT_THROW_TEXT(pelmo::toSpiCommands({Spike{1, 2}}), std::invalid_argument,
                      "A Spike event is not a register or memory access.");
    EXPECT_EQ(shapes(pelmo::toSpiCommands({ReadRegisterValue{5}, ReadRegisterValue{6}, ReadMemoryValue{300}})),
              (std::vector<Shape>{{Mode::Read, 5, 2}, {Mode::Read, 300, 1}}));
}

// Packing a large configuration loses, reorders and overfills nothing: unrolling the
// commands gives back the translated writes, and every command fits one packet.
TEST(PelmoSpiFrame, LargeConfigurationPacksLosslessly) {
    // This size gives 16 * 1000 input weights for each synapse and 1000 * 32 reservoir
    // connections.
    auto c = pelmotest::sized(16, 1000, 1000, 8);
    c.synapse2_enable = true;
    // The column offsets run from 1 to 1 + 31 * 31 = 962. They stay below 1000, so a row gets 32
    // different columns and no neuron connects to itself.
    for (std::size_t r = 0; r < 1000; ++r)
        for (std::size_t k = 0; k < 32; ++k) pelmotest::set(c.reservoir.weights, r, (r + 1 + k * 31) % 1000, -3);
    ASSERT_TRUE(std::get<0>(pelmo::validateConfiguration(c)));
    const auto events = pelmoConfigurationToEvent(c);
    const auto commands = pelmo::toSpiCommands(events);

    std::vector<InputEvent> unrolled;
    for (const auto& command : commands) {
        ASSERT_EQ(command.mode, Mode::Write);
        ASSERT_LE(pelmo::spiCommandPayload(command).size(), 256u);
        for (std::size_t i = 0; i < command.data.size(); ++i) {
            const std::uint32_t address = command.address + static_cast<std::uint32_t>(i);
            // Register and memory writes are different event types, and the address alone does not
            // tell the comparison which one to build.
            if (command.isMemory())
                unrolled.push_back(WriteMemoryValue{address, command.data[i]});
            else
                unrolled.push_back(WriteRegisterValue{static_cast<std::uint8_t>(address), command.data[i]});
        }
    }
    EXPECT_EQ(unrolled, events);
    // The total is 5 opening register writes, 32000 input weights, 1000 fan-out counts, 3 * 32000
    // connection entries, 3 * 1008 + 1000 neuron parameters, 8000 readout weights and 11 closing
    // register writes.
    EXPECT_EQ(events.size(), 141040u);
}

TEST(PelmoSpiReply, ValuesOfReadCommands) {
    // Register read of 5 and 6: data at payload bytes 6 and 10.
    const auto registerReply = testutil::bytes("00 00 00 00 42 05 11 22 33 44 55 66 77 88");
    EXPECT_EQ(pelmo::decodeSpiReply({Mode::Read, 5, {0, 0}}, registerReply.data(), registerReply.size()),
              (std::vector<OutputEvent>{RegisterValue{5, 0x11223344}, RegisterValue{6, 0x55667788}}));

    // Memory read of one word at 0x9590: data at byte 16.
    const auto memoryReply = testutil::bytes("00 00 00 00 C2 0A 00 00 95 90 00 00 00 01 60 00 FF FF FF FE");
    EXPECT_EQ(pelmo::decodeSpiReply({Mode::Read, 0x9590, {0}}, memoryReply.data(), memoryReply.size()),
              (std::vector<OutputEvent>{MemoryValue{0x9590, 0xFFFFFFFE}}));

    // A write's reply carries nothing.
    EXPECT_TRUE(pelmo::decodeSpiReply({Mode::Write, 5, {1}}, registerReply.data(), 0).empty());

    // A reply shorter than its command is refused before any value is produced.
    EXPECT_THROW_TEXT(pelmo::decodeSpiReply({Mode::Read, 5, {0, 0}}, registerReply.data(), 13), std::out_of_range,
                      "SPI payload of 13 bytes has no 4-byte value at offset 10.");
    EXPECT_THROW_TEXT(pelmo::decodeSpiReply({Mode::Read, 300, {0}}, memoryReply.data(), 4), std::out_of_range,
                      "SPI payload of 4 bytes has no 4-byte value at offset 16.");

    const pelmo::ConstSpiByteReader reader(registerReply);
    EXPECT_EQ(reader.readInstruction(4), 0x4205);
    EXPECT_EQ(reader.readData(10), 0x55667788u);
    EXPECT_THROW(reader.readInstruction(13), std::out_of_range);
    // Adding 4 to the largest offset wraps round to 3, so a bounds check written as a plain sum
    // would let this read through.
    EXPECT_THROW(reader.readData(static_cast<std::size_t>(-1)), std::out_of_range);
}

}  // namespace
