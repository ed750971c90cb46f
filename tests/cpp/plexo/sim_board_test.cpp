// The simulated board behind the in-memory endpoint, driven by the real reader-writer.
#include "support/packet_builders.hpp"

#include "plexo/plexo_reader_writer.hpp"
#include "sim/fx_board.hpp"
#include "sim/memory_endpoint.hpp"

#include "support/bytes.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include <chrono>
#include <thread>

using namespace plexo_test;
using plexo::PktFmt;

namespace {

// The parameter is the credit, in words, that the board grants. Member order matters: endpoint is
// built from board, and rw from endpoint, tx and rx, so those must be declared before it.
struct SimBoardTest : ::testing::TestWithParam<std::uint32_t> {
    std::shared_ptr<sim::FxBoard> board =
        std::make_shared<sim::FxBoard>(sim::FxBoard::motherBoardProductId, "SIM-0001");
    std::shared_ptr<sim::RecordingModule> recorder = std::make_shared<sim::RecordingModule>();
    sim::MemoryPlexoEndpoint endpoint{board};
    plexo::PacketQueue tx, rx;
    plexo::PlexoReaderWriter rw{endpoint, tx, rx};
    Collector fromBoard;

    void SetUp() override {
        board->setCreditWords(GetParam());
        board->addModule(2, std::make_shared<sim::LoopbackModule>());
        board->addModule(3, recorder);
        rw.getPacketDispatcher()->setDispatchEntryEv32(2, fromBoard.handler());
        rw.getPacketDispatcher()->setDispatchEntryRaw(2, fromBoard.handler());
        // Module 4 is not added to the board; its packets come from sendToHost. Module 3 needs no
        // entry here, since its packets are checked on the board side through recorder.
        rw.getPacketDispatcher()->setDispatchEntryEv32(4, fromBoard.handler());
    }
};

// Packets of every size go to the board and come back whole, in order, within the board's
// credit, whatever the credit.
TEST_P(SimBoardTest, LoopbackBothWays) {
    std::vector<std::vector<std::uint8_t>> sent;
    for (int i = 0; i < 1500; ++i) {
        // 37 is odd, so 256 consecutive values of i give each size from 1 to 256 once; i = 7 gives
        // 1 + 259 % 256 = 4 bytes.
        std::vector<std::uint8_t> payload(std::size_t(1 + (i * 37) % 256));
        // The pattern starts one higher in each packet, so swapped neighbours or shifted bytes
        // show up in the comparison.
        for (std::size_t j = 0; j < payload.size(); ++j) payload[j] = std::uint8_t(i + j);
        sent.push_back(payload);
        tx.enqueue(packet(2, i % 2 ? PktFmt::Raw : PktFmt::Ev32, payload, 3));
    }
    rw.start();
    // Waiting comes before stop, because stopping earlier could leave packets in the queue or on
    // the board.
    ASSERT_TRUE(testutil::waitUntil([&] { return fromBoard.count() >= sent.size(); }));
    rw.stop();
    auto got = fromBoard.take();
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(got[i].payload, sent[i]) << "packet " << i;
        // Extension 3 was passed for both formats, but only the Raw packets, those with odd i,
        // carry it in the top byte.
        EXPECT_EQ((got[i].header >> 24), i % 2 ? 3u : 0u);
    }
    const auto stats = board->stats();
    EXPECT_EQ(stats.creditOverruns, 0u);
    EXPECT_EQ(stats.malformedWrites, 0u);
    EXPECT_EQ(stats.packetsFromHost, sent.size());
}

TEST_P(SimBoardTest, BoardEventsAndHostConfiguration) {
    std::vector<sim::Packet> events;
    // Each event takes four words with its header, 12000 in all, so they are spread over many
    // 1024-byte blocks.
    for (std::uint32_t i = 0; i < 3000; ++i) events.push_back(sim::Packet::ev32(4, {i, ~i, i * 3}));
    board->sendToHost(events);
    for (std::uint16_t i = 0; i < 100; ++i) {
        auto p = plexo::Plexo::getRawPacketBuffer(3, plexo::ExtAction, PktFmt::Config);
        p->push_back(i, 2);
        p->push_back(0x2000, 2);
        p->prepToSend();
        tx.enqueue(std::move(p));
    }
    rw.start();
    ASSERT_TRUE(testutil::waitUntil([&] { return fromBoard.count() >= events.size(); }));
    // The two directions finish independently, so both waits must succeed before the thread is
    // stopped.
    ASSERT_TRUE(recorder->waitFor(100, std::chrono::seconds(10)));
    rw.stop();
    auto got = fromBoard.take();
    ASSERT_EQ(got.size(), events.size());
    for (std::uint32_t i = 0; i < events.size(); ++i) {
        std::vector<std::uint8_t> want(events[i].payload);
        ASSERT_EQ(got[i].payload, want) << "event packet " << i;
    }
    const auto configs = recorder->packets();
    ASSERT_EQ(configs.size(), 100u);
    // Four payload bytes give the length 3, and 0xC0 | 3 is Config for module 3. The value 7 is in
    // the low half of the payload word, below 0x2000.
    EXPECT_EQ(configs[7].header, 0x0000C303u);
    EXPECT_EQ(configs[7].payloadWord(0), 0x20000007u);
    EXPECT_EQ(board->stats().creditOverruns, 0u);
}

// Block counts come from remote callers: they are checked before anything is allocated.
TEST(SimBoard, ReadSizesAreBounded) {
    auto board = std::make_shared<sim::FxBoard>(sim::FxBoard::motherBoardProductId, "SIM-SIZE");
    sim::MemoryPlexoEndpoint endpoint(board, std::chrono::milliseconds(50));
    // 1025 is the first count above the range; the extreme values would overflow an int if
    // multiplied by the block size before the check.
    for (int blocks : {-1, 1025, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()})
        EXPECT_THROW_TEXT(endpoint.readPlexoEndpoint(blocks), std::out_of_range,
                          "Block count " + std::to_string(blocks) + " is outside 0..1024.");
    EXPECT_TRUE(endpoint.readPlexoEndpoint(0).empty());
    const auto two = endpoint.readPlexoEndpoint(2);  // the credit block, then zero fill
    ASSERT_EQ(two.size(), 2048u);
    EXPECT_EQ(two[0], 0x00);
    EXPECT_EQ(two[1], 0x10);  // credit 4096
    EXPECT_EQ(std::count(two.begin() + 1024, two.end(), 0), 1024);
}

// The largest packet takes 1 + 64 = 65 words, so a credit of 70 still lets it through but rarely
// leaves room for another. With less than 65 it would stay queued and LoopbackBothWays would time
// out.
INSTANTIATE_TEST_SUITE_P(Credits, SimBoardTest, ::testing::Values(4096u, 300u, 70u));

TEST(SimBoard, ParsesHostBlocksDefensively) {
    sim::FxBoard board(sim::FxBoard::devKitProductId, "SIM-0002");
    auto recorder = std::make_shared<sim::RecordingModule>();
    board.addModule(1, recorder);
    struct Case {
        const char* name;
        // 0x00000103 announces four bytes for module 1. In the first case the zero word after that
        // packet ends parsing, so the second 0x00000103 is not delivered. Module 5 was not added:
        // its packet is dropped without counting as malformed.
        std::vector<std::uint32_t> words;
        std::size_t packets;
        std::uint64_t malformed;
    } cases[] = {
        {"padding ends the write", {0x00000103, 0xAABBCCDD, 0, 0x00000103, 1}, 1, 0},
        {"packet cut by the end of the write", {0x000001FF}, 0, 1},
        {"unrouted module", {0x00000503, 1}, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Board and recorder are shared by the cases and keep accumulating, so each case is judged
        // by the difference.
        const auto before = board.stats();
        const auto already = recorder->packets().size();
        std::vector<std::uint8_t> block(1024, 0);
        std::memcpy(block.data(), c.words.data(), c.words.size() * 4);
        std::vector<std::uint8_t> data = block;
        // 0x000001FF needs 4 + 256 = 260 bytes, which a padded block would supply, so this case is
        // cut to 8. It is picked by its name: rename both together.
        if (std::string(c.name) == "packet cut by the end of the write") data.assign(block.begin(), block.begin() + 8);
        EXPECT_TRUE(board.bulkOut(sim::FxBoard::gpifOut, data.data(), data.size()));
        EXPECT_EQ(recorder->packets().size() - already, c.packets);
        // A write that is not a multiple of 1024 bytes counts once more, so the 8-byte case
        // expects 1 + 1 = 2. The counts are read right after bulkOut, which therefore has to parse
        // before it returns.
        EXPECT_EQ(board.stats().malformedWrites - before.malformedWrites, c.malformed + (data.size() % 1024 ? 1 : 0));
    }
    EXPECT_FALSE(board.bulkOut(0x02, nullptr, 0));  // no such endpoint
    std::vector<std::uint8_t> out;
    EXPECT_EQ(board.bulkIn(0x81, 512, out), sim::UsbFunction::InResult::stall);
    // One byte for module 0 in Ev32 format has the header 0, which a reader would take for the end
    // of the block.
    EXPECT_THROW(board.sendToHost(sim::Packet{0, {1}}), std::invalid_argument);
}

}  // namespace
