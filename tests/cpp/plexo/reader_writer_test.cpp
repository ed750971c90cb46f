#include "support/packet_builders.hpp"

#include "plexo/plexo_reader_writer.hpp"
#include "sim/fx_board.hpp"
#include "sim/memory_endpoint.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <atomic>
#include <future>
#include <thread>

using namespace plexo_test;
using plexo::PktFmt;
using plexo::Plexo;
using plexo::PlexoReaderWriter;

namespace {

// Blocks as the board would send them, built word by word.
struct Blocks {
    std::vector<std::uint32_t> words;
    explicit Blocks(std::size_t count) : words(count * 256, 0) {}
    Blocks& credit(std::size_t block, std::uint32_t value) {
        words[block * 256] = value;
        return *this;
    }
    // Writes header and payload words starting at the given block and word (1..255),
    // skipping the credit word of the next block when the packet crosses.
    Blocks& put(std::size_t block, std::size_t word, const std::vector<std::uint32_t>& packetWords) {
        std::size_t at = block * 256 + word;
        for (auto w : packetWords) {
            if (at % 256 == 0) ++at;
            words[at++] = w;
        }
        return *this;
    }
    // Packets of module 13 on words [from, to) of a block, so that a later packet starts at `to`.
    Blocks& fill(std::size_t block, std::size_t from, std::size_t to) {
        while (from < to) {
            const std::size_t payloadWords = std::min<std::size_t>(64, to - from - 1);
            std::vector<std::uint32_t> p{std::uint32_t(payloadWords * 4 - 1) | 13u << 8};
            p.resize(1 + payloadWords, 0x13131313);
            put(block, from, p);
            from += p.size();
        }
        return *this;
    }
    std::vector<std::uint8_t> bytes() const {
        std::vector<std::uint8_t> b(words.size() * 4);
        std::memcpy(b.data(), words.data(), b.size());
        return b;
    }
};

std::vector<std::uint32_t> ev32Words(std::uint8_t id, std::vector<std::uint32_t> payload) {
    std::vector<std::uint32_t> w{std::uint32_t(payload.size() * 4 - 1) | std::uint32_t(id) << 8};
    w.insert(w.end(), payload.begin(), payload.end());
    return w;
}

// Plays back scripted reads (bytes and how many of them the board sent) and records writes.
class ScriptedEndpoint : public plexo::PlexoEndpoint {
public:
    struct Read {
        std::vector<std::uint8_t> data;
        std::size_t received;
    };
    std::deque<Read> reads;
    std::vector<std::vector<std::uint8_t>> writes;

    void add(const Blocks& blocks, std::size_t received = SIZE_MAX) { add(blocks.bytes(), received); }
    void add(std::vector<std::uint8_t> data, std::size_t received = SIZE_MAX) {
        if (received == SIZE_MAX) received = data.size();
        reads.push_back({std::move(data), received});
    }
    std::vector<std::uint8_t> readPlexoEndpoint(int blocks) override {
        std::vector<std::uint8_t> d;
        readPlexoBlocks(blocks, d);
        return d;
    }
    std::size_t readPlexoBlocks(int blocks, std::vector<std::uint8_t>& data) override {
        data.assign(std::size_t(blocks) * 1024, 0);
        if (reads.empty()) return 0;
        Read r = std::move(reads.front());
        reads.pop_front();
        std::memcpy(data.data(), r.data.data(), std::min(r.data.size(), data.size()));
        return std::min(r.received, data.size());
    }
    void writePlexoEndpoint(const std::vector<std::uint8_t>& data) override { writes.push_back(data); }
    std::vector<std::uint32_t> writtenWords(std::size_t i) const {
        std::vector<std::uint32_t> w(writes.at(i).size() / 4);
        std::memcpy(w.data(), writes[i].data(), w.size() * 4);
        return w;
    }
};

class ReaderWriterTest : public ::testing::Test {
protected:
    ScriptedEndpoint endpoint;
    plexo::PacketQueue tx, rx;
    PlexoReaderWriter rw{endpoint, tx, rx};
    Collector received;

    void SetUp() override {
        for (std::uint8_t id = 0; id < 49; ++id) {
            rw.getPacketDispatcher()->setDispatchEntryEv32(id, received.handler());
            rw.getPacketDispatcher()->setDispatchEntryRaw(id, received.handler());
        }
    }
    void queuePackets(std::size_t count, std::size_t payloadBytes) {
        for (std::size_t i = 0; i < count; ++i)
            tx.enqueue(packet(2, PktFmt::Ev32, std::vector<std::uint8_t>(payloadBytes, std::uint8_t(i))));
    }
};

TEST_F(ReaderWriterTest, SilentReadDispatchesAndWritesNothing) {
    endpoint.add(Blocks(8));
    queuePackets(1, 4);
    rw.singleShotReadWrite();
    EXPECT_EQ(received.count(), 0u);
    EXPECT_TRUE(endpoint.writes.empty());

    // A read that brings nothing (failed or timed out) leaves the queue for a later cycle,
    // even with credit left from before.
    endpoint.add(Blocks(1).credit(0, 300), 1024);
    rw.singleShotReadWrite();
    ASSERT_EQ(endpoint.writes.size(), 1u);
    queuePackets(1, 4);
    endpoint.add(Blocks(8), 0);
    rw.singleShotReadWrite();
    EXPECT_EQ(endpoint.writes.size(), 1u);
    EXPECT_EQ(tx.size(), 1u);
    EXPECT_EQ(rw.getDeviceCredit(), 298u);
}

TEST_F(ReaderWriterTest, CreditIsThatOfTheLastBlockProcessed) {
    endpoint.add(Blocks(8).credit(0, 300).put(0, 1, ev32Words(3, {7})).put(0, 3, ev32Words(4, {8, 9})));
    queuePackets(1, 4);
    rw.singleShotReadWrite();
    auto got = received.take();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].header, 0x00000303u);
    EXPECT_EQ(got[1].byteCount, 8u);
    EXPECT_EQ(rw.getDeviceCredit(), 0u);  // seven zero blocks followed
    EXPECT_TRUE(endpoint.writes.empty());
}

TEST_F(ReaderWriterTest, WritesQueuedPacketsWithinCredit) {
    struct Case {
        const char* name;
        std::uint32_t credit;
        std::vector<std::size_t> payloadBytes;  // queued packets
        std::size_t sent;                       // packets in the one write
        std::size_t writeBytes;
        std::uint32_t creditLeft;
    } cases[] = {
        {"three 2-byte packets, credit 300", 300, {2, 2, 2}, 3, 1024, 294},
        {"5-word packet fills credit 5, next waits", 5, {16, 4}, 1, 1024, 0},
        {"credit 5000 caps the write at 16 blocks", 5000, std::vector<std::size_t>(1000, 16), 819, 16384, 5000 - 4095},
        {"packets crossing a block boundary", 600, std::vector<std::size_t>(60, 36), 60, 3072, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        endpoint.writes.clear();
        tx.clear();
        std::vector<std::vector<std::uint32_t>> expected;
        for (std::size_t i = 0; i < c.payloadBytes.size(); ++i) {
            auto p = packet(2, PktFmt::Ev32, std::vector<std::uint8_t>(c.payloadBytes[i], std::uint8_t(i + 1)));
            expected.push_back(wireWords(*p));
            tx.enqueue(std::move(p));
        }
        endpoint.add(Blocks(1).credit(0, c.credit), 1024);  // one block: the board sent only that
        rw.singleShotReadWrite();
        ASSERT_EQ(endpoint.writes.size(), 1u);
        EXPECT_EQ(endpoint.writes[0].size(), c.writeBytes);
        const auto words = endpoint.writtenWords(0);
        std::vector<std::uint32_t> want;
        for (std::size_t i = 0; i < c.sent; ++i) want.insert(want.end(), expected[i].begin(), expected[i].end());
        want.resize(words.size(), 0);  // zero after the last packet
        EXPECT_EQ(words, want);
        EXPECT_EQ(tx.size(), c.payloadBytes.size() - c.sent);
        EXPECT_EQ(rw.getDeviceCredit(), c.creditLeft);
    }
    EXPECT_EQ(received.count(), 0u);
}

TEST_F(ReaderWriterTest, CutsPacketsAcrossBlocksAndReads) {
    std::vector<std::uint32_t> forty(10);
    for (std::uint32_t i = 0; i < 10; ++i) forty[i] = 0xA0000000 + i;
    std::vector<std::uint32_t> fits(4, 0x5A5A5A5A);

    // Header at word 250 with 40 payload bytes: words 250-255, then 1-5 of the next block.
    endpoint.add(Blocks(8).credit(0, 1).fill(0, 1, 250).put(0, 250, ev32Words(5, forty)).credit(1, 1).put(1, 6, ev32Words(6, {1})));
    // A packet ending exactly at word 255, then a new packet at word 1 of the next block.
    endpoint.add(Blocks(8).fill(0, 1, 251).put(0, 251, ev32Words(7, fits)).put(1, 1, ev32Words(8, {2})));
    // Across reads: the continuation arrives in the next read.
    const auto nine = ev32Words(9, forty);
    endpoint.add(Blocks(8).fill(7, 1, 250).put(7, 250, std::vector<std::uint32_t>(nine.begin(), nine.begin() + 6)));
    endpoint.add(Blocks(8).put(0, 1, std::vector<std::uint32_t>(forty.begin() + 5, forty.end())).put(0, 6, ev32Words(10, {3})));
    // A zero word at position 1 hides the rest of the block.
    endpoint.add(Blocks(8).put(0, 2, ev32Words(11, {4})).put(1, 1, ev32Words(12, {5})));
    for (int i = 0; i < 5; ++i) rw.singleShotReadWrite();

    std::vector<Received> got;
    for (auto& r : received.take())
        if (((r.header >> 8) & 0x3F) != 13) got.push_back(r);  // not the fillers
    std::vector<std::pair<std::uint8_t, std::uint64_t>> ids;
    for (auto& r : got) ids.push_back({std::uint8_t((r.header >> 8) & 0x3F), r.byteCount});
    const std::vector<std::pair<std::uint8_t, std::uint64_t>> want{{5, 40}, {6, 4}, {7, 16}, {8, 4},
                                                                   {9, 40}, {10, 4}, {12, 4}};
    EXPECT_EQ(ids, want);
    std::vector<std::uint8_t> fortyBytes(40);
    std::memcpy(fortyBytes.data(), forty.data(), 40);
    EXPECT_EQ(got[0].payload, fortyBytes);
    EXPECT_EQ(got[4].payload, fortyBytes);
}

// A short read is not completed from the zero fill after it: a packet cut at the end of
// the last block the board sent waits for its real continuation, and the credit is that of
// the last real block.
TEST_F(ReaderWriterTest, ShortReadWaitsForRealContinuation) {
    std::vector<std::uint32_t> forty(10, 0xC0FFEE00);
    endpoint.add(Blocks(8).credit(0, 300).fill(0, 1, 250).put(0, 250, ev32Words(5, forty)), 1024);
    queuePackets(1, 4);
    rw.singleShotReadWrite();
    EXPECT_EQ(received.take().size(), 4u);  // the fillers only
    EXPECT_EQ(endpoint.writes.size(), 1u);  // credit 300 still stands
    EXPECT_EQ(rw.getDeviceCredit(), 298u);

    endpoint.add(Blocks(1).credit(0, 0).put(0, 1, std::vector<std::uint32_t>(forty.begin() + 5, forty.end())), 1024);
    rw.singleShotReadWrite();
    auto got = received.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].byteCount, 40u);
    std::vector<std::uint8_t> fortyBytes(40);
    std::memcpy(fortyBytes.data(), forty.data(), 40);
    EXPECT_EQ(got[0].payload, fortyBytes);

    // A block split between two reads is put together again.
    const auto block = Blocks(1).credit(0, 0).put(0, 1, ev32Words(6, {1, 2, 3})).bytes();
    endpoint.add(std::vector<std::uint8_t>(block.begin(), block.begin() + 600), 600);
    endpoint.add(std::vector<std::uint8_t>(block.begin() + 600, block.end()), 424);
    rw.singleShotReadWrite();
    EXPECT_EQ(received.count(), 0u);
    rw.singleShotReadWrite();
    got = received.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload.size(), 12u);
}

TEST_F(ReaderWriterTest, StartAndStopAreIdempotentAndGuardTheThread) {
    rw.stop();  // without start: nothing
    EXPECT_FALSE(rw.isRunning());
    rw.start();
    rw.start();
    EXPECT_TRUE(rw.isRunning());
    EXPECT_FALSE(rw.setPacketDispatcher(std::make_shared<plexo::PacketDispatcher>()));
    EXPECT_THROW(rw.singleShotReadWrite(), std::logic_error);
    rw.stop();
    EXPECT_FALSE(rw.isRunning());
    auto replacement = std::make_shared<plexo::PacketDispatcher>();
    EXPECT_TRUE(rw.setPacketDispatcher(replacement));
    EXPECT_EQ(rw.getPacketDispatcher(), replacement);
}

// A cycle that throws (a failing endpoint) neither ends nor spins the transfer thread.
TEST(ReaderWriterFailures, FailingEndpointBacksOff) {
    struct Failing : plexo::PlexoEndpoint {
        std::atomic<int> reads{0};
        std::vector<std::uint8_t> readPlexoEndpoint(int) override {
            ++reads;
            throw std::runtime_error("endpoint gone");
        }
        void writePlexoEndpoint(const std::vector<std::uint8_t>&) override {}
    } endpoint;
    plexo::PacketQueue tx, rx;
    PlexoReaderWriter rw(endpoint, tx, rx);
    testing::internal::CaptureStderr();
    rw.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(rw.isRunning());
    rw.stop();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_GE(endpoint.reads.load(), 2);
    EXPECT_LT(endpoint.reads.load(), 100);  // backs off instead of spinning
    EXPECT_EQ(log, "plexo::PlexoReaderWriter: transfer cycle failed: endpoint gone\n");  // once per run
}

// Stopping a transfer thread whose board has gone silent cancels the read in flight
// instead of waiting for data that never comes.
TEST(ReaderWriterStop, SilentBoardStopsPromptly) {
    auto board = std::make_shared<sim::FxBoard>(sim::FxBoard::motherBoardProductId, "SIM-SILENT",
                                                std::chrono::milliseconds(0));
    sim::MemoryPlexoEndpoint endpoint(board, std::chrono::seconds(30));
    plexo::PacketQueue tx, rx;
    auto rw = std::make_unique<PlexoReaderWriter>(endpoint, tx, rx);
    rw->start();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // credit block read, now silent
    const auto t0 = std::chrono::steady_clock::now();
    auto done = std::async(std::launch::async, [&] { rw.reset(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

}  // namespace
