/*
 * Checks how received packets find their handler, through a table by module id and format, one by
 * I2C link id, and the board's own step from its receive queue to module queues. A packet is moved
 * along as a unique_ptr and has one owner at a time; what has no destination goes back to the
 * pool, which the tests detect by comparing poolSize before and after. Handlers run while the
 * table of their dispatcher is locked, so the threaded tests cover reading and changing a table
 * during a call. The last test covers the queue itself.
 */
#include "support/packet_builders.hpp"
#include "support/bytes.hpp"

#include "plexo/packet_dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

using namespace plexo_test;
using plexo::LinkPacketDispatcher;
using plexo::PacketDispatcher;
using plexo::Plexo;
using plexo::PktFmt;

namespace {

TEST(PacketDispatcher, FreshTableReturnsEveryPacketToThePool) {
    PacketDispatcher dispatcher;
    // All 64 ids a header can carry are tried, although entries can be set just up to 48. Larger
    // ids must fall back to the pool without indexing past the table.
    for (std::uint8_t id = 0; id < 64; ++id) {
        for (PktFmt fmt : {PktFmt::Ev32, PktFmt::Raw, PktFmt::Route, PktFmt::Config}) {
            auto p = packet(id, fmt, {1, 2});
            // Read after the packet is built, because building one may take a buffer from the pool
            // and would hide the one returned.
            const auto before = poolSize();
            dispatcher.dispatch(std::move(p));
            ASSERT_EQ(poolSize(), before + 1) << "module " << int(id) << " format " << fmt;
        }
    }
}

TEST(PacketDispatcher, RoutesByModuleAndFormat) {
    PacketDispatcher dispatcher;
    // Raw and Ev32 have separate entries: module 1 gets a raw handler alone, so its Ev32 packets
    // still go to the pool. 48 is the highest id with an entry.
    Collector raw1, ev32Of2, raw48;
    dispatcher.setDispatchEntryRaw(1, raw1.handler());
    dispatcher.setDispatchEntryEv32(2, ev32Of2.handler());
    dispatcher.setDispatchEntryRaw(48, raw48.handler());

    struct Case {
        std::uint8_t id;
        PktFmt fmt;
        Collector* target;  // null: back to the pool
    } cases[] = {
        {1, PktFmt::Raw, &raw1},      {1, PktFmt::Ev32, nullptr},   {2, PktFmt::Ev32, &ev32Of2},
        {2, PktFmt::Raw, nullptr},    {48, PktFmt::Raw, &raw48},    {1, PktFmt::Config, nullptr},
        {1, PktFmt::Route, nullptr},  {49, PktFmt::Raw, nullptr},   {63, PktFmt::Ev32, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "module " << int(c.id) << " format " << c.fmt);
        auto p = packet(c.id, c.fmt, {9});
        const auto pooled = poolSize();
        const auto counted = c.target ? c.target->count() : 0;
        dispatcher.dispatch(std::move(p));
        if (c.target) {
            EXPECT_EQ(c.target->count(), counted + 1);
        } else {
            EXPECT_EQ(poolSize(), pooled + 1);
        }
    }
    EXPECT_TRUE(static_cast<bool>(dispatcher.getDispatchEntryRaw(1)));
}

TEST(PacketDispatcherDeath, OutOfRangeModuleIdOrEmptyHandlerStops) {
    // The threadsafe style runs the child process from the start of the test binary instead of
    // continuing from a fork, which matters in a program that also starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    PacketDispatcher dispatcher;
    plexo::pktfunc f = PacketDispatcher::defaultPktFunc;
    EXPECT_DEATH(dispatcher.setDispatchEntryRaw(49, f), "moduleId is out of range.");
    EXPECT_DEATH(dispatcher.setDispatchEntryEv32(200, f), "moduleId is out of range.");
    EXPECT_DEATH(dispatcher.getDispatchEntryRaw(49), "moduleId is out of range.");
    EXPECT_DEATH(dispatcher.getDispatchEntryEv32(49), "moduleId is out of range.");
    // An empty function is stopped when it is set; accepted, it would fail later, at the first
    // packet for that entry.
    EXPECT_DEATH(dispatcher.setDispatchEntryRaw(1, plexo::pktfunc()), "Argument f must be a valid function.");
}

// The link id fills the first four payload bytes, low byte first: 78 gives 4E 00 00 00, followed
// by two data bytes. The default 14 is the extended format of an I2C transfer; another value makes
// a packet the dispatcher must not route.
std::unique_ptr<plexo::PacketBuffer> i2cReply(std::uint32_t link, std::uint8_t ext = 14) {
    std::vector<std::uint8_t> payload{std::uint8_t(link), std::uint8_t(link >> 8), std::uint8_t(link >> 16),
                                      std::uint8_t(link >> 24), 0xAA, 0xBB};
    return packet(1, PktFmt::Raw, payload, ext);
}

TEST(LinkPacketDispatcher, RoutesI2cRepliesByLinkId) {
    LinkPacketDispatcher links;
    Collector chip78;
    links.setDispatchEntry(78, chip78.handler());
    struct Case {
        // A plain function pointer is enough since the lambdas capture nothing. Packets are built
        // inside the loop, so the pool count taken there concerns one packet alone.
        std::unique_ptr<plexo::PacketBuffer> (*make)();
        bool toChip;
    } cases[] = {
        {[] { return i2cReply(78); }, true},
        {[] { return i2cReply(79); }, false},
        {[] { return i2cReply(78, 7); }, false},                              // not an I2C transfer
        {[] { return packet(1, PktFmt::Ev32, {78, 0, 0, 0}); }, false},
        {[] { return packet(1, PktFmt::Raw, {78}, 14); }, false},             // too short to carry a link id
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        auto p = cases[i].make();
        const auto pooled = poolSize();
        const auto counted = chip78.count();
        links.dispatch(std::move(p));
        EXPECT_EQ(chip78.count(), counted + (cases[i].toChip ? 1 : 0));
        if (!cases[i].toChip) {
            EXPECT_EQ(poolSize(), pooled + 1);
        }
    }
    EXPECT_THROW_TEXT(links.setDispatchEntry(5, plexo::pktfunc()), std::runtime_error,
                      "Argument f must be a valid function!");
    // std::function objects cannot be compared with each other, so the type of the stored target
    // is compared instead. The refused empty function must have left link 5 at the default.
    EXPECT_EQ(links.getDispatchEntry(5).target_type(), LinkPacketDispatcher::defaultPktFunc.target_type());
}

// A handler that reads its dispatcher's table while another thread waits to change it must
// not deadlock; one that changes its own dispatcher's table is refused.
TEST(LinkPacketDispatcher, HandlerReadingTheTableWhileAWriterWaits) {
    LinkPacketDispatcher links;
    std::promise<void> writerStarted;
    std::thread writer;
    bool sawEntry = false;
    std::string refusal;
    links.setDispatchEntry(78, [&](std::unique_ptr<plexo::PacketBuffer> p) {
        writer = std::thread([&] {
            writerStarted.set_value();
            links.setDispatchEntry(80, PacketDispatcher::defaultPktFunc);
        });
        // First wait until the writer thread runs, then give it time to reach the lock. The
        // promise alone would not show that it is already waiting.
        writerStarted.get_future().wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the writer is now queued
        // The handler already runs under the table lock. A second ordinary shared lock could queue
        // behind the waiting writer, which in turn waits for this handler, and neither would go
        // on.
        sawEntry = static_cast<bool>(links.getDispatchEntry(78));
        try {
            // Changing the table from inside the handler would mean waiting for its own call to
            // end, so it is answered with an exception.
            links.setDispatchEntry(81, PacketDispatcher::defaultPktFunc);
        } catch (const std::logic_error& e) {
            refusal = e.what();
        }
        Plexo::putPacketBuffer(std::move(p));
    });
    // Dispatching on another thread lets the test report a deadlock after five seconds.
    auto done = std::async(std::launch::async, [&] { links.dispatch(i2cReply(78)); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "dispatch deadlocked";
    // The writer can finish once the handler has returned, so it is joined after the dispatch is
    // known to be done. That wait also makes the thread object, assigned on the other thread,
    // visible here.
    writer.join();
    EXPECT_TRUE(sawEntry);
    EXPECT_EQ(refusal, "A handler cannot change the table of the dispatcher that called it.");
}

// A handler runs under its table's lock: a writer on another thread, even one changing the
// entry that found the handler, waits until the handler returns, then takes its place.
TEST(PacketDispatchers, AWriterWaitsForTheRunningHandler) {
    PacketDispatcher modules;
    LinkPacketDispatcher links;
    using Packet = std::unique_ptr<plexo::PacketBuffer>;
    // Describes one kind of table entry by how to set it, build a packet for it and dispatch that
    // packet, so the same steps run for both tables.
    struct Case {
        const char* name;
        std::function<void(plexo::pktfunc)> set;
        std::function<Packet()> make;
        std::function<void(Packet)> dispatch;
    } cases[] = {
        {"module ev32", [&](plexo::pktfunc f) { modules.setDispatchEntryEv32(3, std::move(f)); },
         [] { return packet(3, PktFmt::Ev32, {1, 2, 3, 4}); }, [&](Packet p) { modules.dispatch(std::move(p)); }},
        {"module raw", [&](plexo::pktfunc f) { modules.setDispatchEntryRaw(48, std::move(f)); },
         [] { return packet(48, PktFmt::Raw, {1}); }, [&](Packet p) { modules.dispatch(std::move(p)); }},
        {"link", [&](plexo::pktfunc f) { links.setDispatchEntry(78, std::move(f)); }, [] { return i2cReply(78); },
         [&](Packet p) { links.dispatch(std::move(p)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::condition_variable changed;
        bool written = false;
        // Starts as true so that a handler that never ran fails the test as well.
        bool writtenWhileRunning = true;
        std::thread writer;
        c.set([&](Packet p) {
            writer = std::thread([&] {
                // Replaces the very entry whose handler is running. The flag is set after the call
                // returns, so it tells when the change was allowed through.
                c.set(PacketDispatcher::defaultPktFunc);
                std::lock_guard<std::mutex> lock(mutex);
                written = true;
                changed.notify_all();
            });
            // Time enough for a writer that does not wait to be done, on a loaded machine.
            std::unique_lock<std::mutex> lock(mutex);
            // wait_for returns the value of the predicate: false after half a second means that
            // the writer was still blocked, which is the wanted result. The mutex is released
            // during the wait, so a writer that did get through could set the flag.
            writtenWhileRunning = changed.wait_for(lock, std::chrono::milliseconds(500), [&] { return written; });
            lock.unlock();
            Plexo::putPacketBuffer(std::move(p));
        });
        auto done = std::async(std::launch::async, [&] { c.dispatch(c.make()); });
        ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "dispatch deadlocked";
        writer.join();
        EXPECT_FALSE(writtenWhileRunning) << "the writer changed the table while its handler ran";
        EXPECT_TRUE(written);
        auto next = c.make();
        const auto pooled = poolSize();
        // The replaced handler referred to locals of this loop pass, so it must be out of the
        // table before the pass ends; the pool count confirms that it is.
        c.dispatch(std::move(next));  // to the writer's entry: back to the pool
        EXPECT_EQ(poolSize(), pooled + 1);
    }
}

TEST(PlexoBoard, DispatchPacketsMovesToModuleQueues) {
    Plexo board;
    plexo::PacketQueue q1, q2;
    board.setDispatchEntry(1, q1);
    board.setDispatchEntry(2, q2);
    board.setDispatchEntry(3, q2);
    board.removeDispatchEntry(3);
    // 1 and 2 have queues, 50 lies beyond the table and the entry of 3 was removed, so two packets
    // are delivered and two go to the pool.
    for (std::uint8_t id : {1, 2, 50, 3}) board.rxQueue.enqueue(packet(id, PktFmt::Ev32, {id}));
    const auto pooled = poolSize();
    // The result counts delivered packets, not those taken from the receive queue, which is
    // emptied either way.
    EXPECT_EQ(board.dispatchPackets(), 2u);
    EXPECT_EQ(poolSize(), pooled + 2);
    EXPECT_TRUE(board.rxQueue.empty());
    ASSERT_EQ(q1.size(), 1u);
    EXPECT_EQ(q1.peekUnsafe()->payload[0], 1);
    ASSERT_EQ(q2.size(), 1u);
    // The board throws for an id beyond 48, where PacketDispatcher stops the process.
    EXPECT_THROW(board.setDispatchEntry(49, q1), std::out_of_range);

    // sendPacket finishes the packet before queueing it.
    auto p = Plexo::getRawPacketBuffer(5, plexo::ExtAction, PktFmt::Raw);
    p->push_back(0x1000, 2);
    board.sendPacket(std::move(p));
    ASSERT_EQ(board.txQueue.size(), 1u);
    // Two payload bytes give length code 1 in the low and third bytes, and 0x45 is raw format with
    // module 5. The caller did not call prepToSend, so these fields were filled in by sendPacket.
    EXPECT_EQ(board.txQueue.peekUnsafe()->header, 0x00014501u);
}

TEST(PacketQueue, FifoAndClearReturnsToPool) {
    plexo::PacketQueue queue;
    EXPECT_FALSE(queue.dequeue().has_value());
    // Peeking at an empty queue gives null, so callers have to test for it before using the
    // pointer.
    EXPECT_EQ(queue.peekUnsafe(), nullptr);
    for (std::uint8_t i = 0; i < 10; ++i) queue.enqueue(packet(1, PktFmt::Ev32, {i}));
    EXPECT_EQ(queue.peekUnsafe()->payload[0], 0);
    auto first = queue.dequeue();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ((*first)->payload[0], 0);
    // The packet goes back in at the end, which brings the queue to ten again; clear must then
    // return all ten to the pool.
    queue.enqueue(std::move(*first));
    const auto pooled = poolSize();
    queue.clear();
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(poolSize(), pooled + 10);
}

}  // namespace
