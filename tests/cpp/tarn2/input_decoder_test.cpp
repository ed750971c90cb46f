/*
 * Feeds hand-written and random 20-bit words to the decoder of the chip's input stream. The top
 * three bits of a word give its class, and the decoder reads a run as a header, an optional
 * pointer, data words and closing words. Valid streams are compared with the events they stand
 * for, and malformed ones with the exact error text. A last test cuts an encoded stream at every
 * length and then decodes noise, accepting either a result or a std::runtime_error.
 */
#include "support/bytes.hpp"
#include "tarn2/codec.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace tarn2::event;

TEST(Tarn2InputDecoder, StreamsWithoutEventsDecodeToNothing) {
    EXPECT_TRUE(decodeInputInterfaceEvents({}).empty());
    EXPECT_TRUE(decodeInputInterfaceEvents({REG_MEM_EXIT_CMD}).empty());
    EXPECT_TRUE(decodeInputInterfaceEvents({EVENT_EXIT_CMD_2}).empty());
    // The class is the word shifted right by 17: 0x60000 gives 3 and 0xE0000 gives 7. In the other
    // streams here 0 is data, 1 a pointer, 2 a run header, 4 register data, 5 a memory address and
    // 6 a command.
    EXPECT_TRUE(decodeInputInterfaceEvents({0x60000, 0xE0000}).empty());  // classes 3 and 7 are skipped
}

TEST(Tarn2InputDecoder, RunsMayEndExactlyAtTheEndOfTheWords) {
    // The pointer 0x20805 is layer 2 shifted left by 10 plus feature 5. 0xff000 announces the last
    // data word, and 0x184 is y 3 shifted left by 7 plus x 4. 0xfc000 closes the run, and the
    // decoder must not look for a word behind it.
    const Words words = {0x40300, 0x20805, 0xff000, 0x184, 0xfc000};
    EXPECT_EQ(decodeInputInterfaceEvents(words), (std::vector<InputEvent>{RouterEvent{2, 5, 3, 4}}));
    // A register command followed directly by an exit is a read. With a data word such as 0x80040
    // in between it would be a write.
    EXPECT_EQ(decodeInputInterfaceEvents({0xc030e, 0xc8000}), (std::vector<InputEvent>{ReadRegisterValue{12, 0, 14}}));
    // a neuron, weight or bias header with layer 12 or more is a router, DVS or sensor header
    EXPECT_EQ(decodeInputInterfaceEvents({0x40300 | 0x38, 0xE0000 | 0x3000, 0x5, 0xE0000}),
              (std::vector<InputEvent>{RouterEvent{0, 0, 0, 5}}));
    // a router pointer to layer 13 makes the run a DVS run
    EXPECT_EQ(decodeInputInterfaceEvents({0x40300, 0x20000 | (13u << 10), 0xff000, 0x10a14, 0xfc000}),
              (std::vector<InputEvent>{DvsEvent{true, 10, 20, 0}}));
}

// The name serves only to identify a failing case. The message is the whole text, including its
// line break.
struct ErrorCase {
    const char* name;
    Words words;
    const char* message;
};

TEST(Tarn2InputDecoder, MalformedStreamsNameWhatWasExpected) {
    // This beginning is common to the errors about a wrong closing word. The end names the kind of
    // run.
    const std::string lock = "Expected clear pointer lock and clear command lock both = 1 word when parsing ";
    // A fault is named by the place where it is met. A missing data word reads "Expected data
    // word" in the middle of a router run, but "when parsing RouterEvent" is added after the word
    // that announces the last data. The pointer 0x23400 is layer 13 shifted left by 10 and turns
    // the run into a DVS run.
    const ErrorCase cases[] = {
        {"router run without end words", {0x40300, 0x20805, 0x184, 0xc8000}, "Expected data word\n"},
        {"data word at top level", {0x184}, "Expected top level command in raw event stream\n"},
        {"pointer word at top level", {0x20805}, "Expected top level command in raw event stream\n"},
        {"register data at top level", {0x80040}, "Expected top level command in raw event stream\n"},
        {"memory address at top level", {0xa0155}, "Expected top level command in raw event stream\n"},
        {"register command at the end", {0xc030e}, "Unexpected end of events stream when parsing sync register event\n"},
        {"register write without exit", {0xc030e, 0x80040},
         "Unexpected end of events stream when parsing sync register event\n"},
        {"memory command at the end", {0xd50d0}, "Unexpected end of events stream when parsing sync memory event\n"},
        {"memory read without address", {0xd54d0, 0x80000},
         "Expected memory read address event when parsing synchronous memory read sequence\n"},
        {"memory write without address", {0xd50d0, 0x80000},
         "Expected memory write address event when parsing synchronous memory write sequence\n"},
        {"memory write without data", {0xd50d0, 0xa0155, 0xc8000},
         "Expected memory write data event when parsing synchronous memory write sequence\n"},
        {"neuron header alone", {0x40040}, "Unexpected end of events stream when parsing neuron write event\n"},
        {"neuron pointer missing", {0x40040, 0x5}, "Expected pointer word when parsing neuron write event\n"},
        {"neuron data missing", {0x40048, 0x31234, 0x20000}, "Expected data word when parsing neuron read event\n"},
        {"weight run not closed", {0x40020, 0x20001, 0x1},
         "Unexpected end of events stream when parsing weight write event\n"},
        {"weight read data missing", {0x40028, 0x30001}, "Unexpected end of events stream when parsing weight read event\n"},
        {"bias write pointer missing", {0x40030, 0x1}, "Expected pointer word when parsing bias write event\n"},
        {"bias read data missing", {0x40038, 0x30001, 0xc8000}, "Expected data word when parsing bias read event\n"},
        {"router or dvs header alone", {0x40300}, "Unexpected end of events stream after router or DVS event header\n"},
        {"router data without pointer", {0x40300, 0x184}, "Expected pointer word when parsing RouterEvent\n"},
        {"router last data missing", {0x40300, 0x20805, 0xff000, 0x20805},
         "Expected data word when parsing RouterEvent\n"},
        {"router truncated after last data", {0x40300, 0x20805, 0xff000, 0x184},
         "Unexpected end of events stream when parsing router event\n"},
        {"dvs run with a register word", {0x40300, 0x23400, 0xc8000}, "Expected data word when parsing DVS event\n"},
        {"dvs last data missing", {0x40300, 0x23400, 0xff000, 0xff000}, "Expected data word when parsing DvsEvent\n"},
        {"dvs truncated", {0x40300, 0x23400, 0x10a14}, "Unexpected end of events stream when parsing DVS event\n"},
        {"sensor header alone", {0x40380}, "Unexpected end of events stream when parsing sensor config event\n"},
        {"sensor pointer word", {0x40380, 0x20001}, "Expected data word when parsing sensor config event\n"},
        {"sensor last data missing", {0x40380, 0xff000, 0xc8000}, "Expected data word when parsing sensor config event\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW_TEXT(decodeInputInterfaceEvents(c.words), std::runtime_error, c.message);
    }
    // Bits 12 and 13 of a class 7 word decide. Before the last data word both must be set, as in
    // 0xff000, so 0xE0000 is refused here.
    EXPECT_THROW_TEXT(decodeInputInterfaceEvents({0x40300, 0x20805, 0xE0000}), std::runtime_error,
                      lock + "RouterEvent\n");
    // After the last data word neither bit may be set: 0xfc000 closes the run, while 0xE1000 is
    // refused with the same text.
    EXPECT_THROW_TEXT(decodeInputInterfaceEvents({0x40300, 0x20805, 0xff000, 0x184, 0xE1000}), std::runtime_error,
                      lock + "RouterEvent\n");
    EXPECT_THROW_TEXT(decodeInputInterfaceEvents({0x40300, 0x23400, 0xE2000}), std::runtime_error,
                      lock + "DVS event\n");
    // The ending "DvsEvent" belongs to the check after the last data word, and "DVS event" to the
    // one in the middle of the run.
    EXPECT_THROW_TEXT(decodeInputInterfaceEvents({0x40300, 0x23400, 0xff000, 0x1, 0xff000}), std::runtime_error,
                      lock + "DvsEvent\n");
    EXPECT_THROW_TEXT(decodeInputInterfaceEvents({0x40380, 0xE0000}), std::runtime_error,
                      lock + "sensor config event\n");
    EXPECT_THROW_TEXT(decodeInputInterfaceEvents({0x40380, 0xff000, 0x1, 0xff000}), std::runtime_error,
                      lock + "sensor config event\n");
}

// Every prefix of a valid stream, and arbitrary words, either decode or throw a
// runtime_error: no read past the end, no other failure.
TEST(Tarn2InputDecoder, TruncatedAndArbitraryWordsNeverFailOtherwise) {
    // The list mixes runs, register and memory sequences, so the cuts below fall inside many kinds
    // of sequence. The two router events with the same layer and feature stand together, so that
    // one run can hold both.
    const std::vector<InputEvent> events = {
        RouterEvent{2, 5, 3, 4},         RouterEvent{2, 5, 6, 7},         DvsEvent{true, 1, 2, 0},
        KillSensorPixel{1, 2},           WriteNeuronValue{1, 2, true, -3}, ReadWeightValue{1, 2, 3},
        WriteRegisterValue{1, 2, 3, 4},  ReadRegisterValue{1, 2, 3},      WriteMemoryValue{1, 2, 3, 1, 5, 6},
        ReadMemoryValue{1, 2, 3, 1, 5},  WriteBiasValue{3, 4, false, 5}};
    const Words words = encodeInputInterfaceEvents(events);
    // The uncut stream has to decode correctly first; otherwise the prefixes would say little.
    ASSERT_EQ(decodeInputInterfaceEvents(words), events);
    // The lengths include 0 and the full size.
    for (std::size_t n = 0; n <= words.size(); ++n) {
        const Words prefix(words.begin(), words.begin() + static_cast<long>(n));
        // Only std::runtime_error is caught. Another exception, such as one from a container or a
        // variant, leaves the loop and fails the test.
        try {
            decodeInputInterfaceEvents(prefix);
        } catch (const std::runtime_error&) {
        }
    }
    // The fixed seed produces the same words on each run, so a failure can be repeated.
    std::mt19937_64 random(7);
    for (int round = 0; round < 20000; ++round) {
        Words noise(random() % 12);
        // The mask keeps the 20 bits of a word, so all eight classes occur.
        for (auto& w : noise) w = random() & 0xFFFFF;
        try {
            const auto decoded = decodeInputInterfaceEvents(noise);
            // An event takes at least one word of its own, so more events than words would mean
            // that some were invented or read twice.
            EXPECT_LE(decoded.size(), noise.size());
        } catch (const std::runtime_error&) {
        }
    }
}

}  // namespace
