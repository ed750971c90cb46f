#include "support/packet_builders.hpp"

#include "plexo/routes.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using namespace plexo_test;
using plexo::PacketDispatcher;
using plexo::PktFmt;

namespace {

std::unique_ptr<plexo::PacketBuffer> transferReply(std::uint32_t link) {
    return packet(1, PktFmt::Raw, {std::uint8_t(link), 0, 0, 0, 0xAA}, 14);
}

// Where a packet of each module and format goes while the routes stand and once they are
// gone; an entry the routes did not set is left as it was.
TEST(ScopedRoutes, RoutesWhileTheyStandAndGiveTheEntriesBackWhenTheyGo) {
    auto dispatcher = std::make_shared<PacketDispatcher>();
    plexo::PacketQueue chip, cluster;
    plexo::LinkPacketDispatcher links;
    Collector adc, other;
    links.setDispatchEntry(78, adc.handler());
    dispatcher->setDispatchEntryRaw(5, other.handler());

    enum Target { chipQueue, clusterQueue, adcLink, otherEntry, pool };
    struct Case {
        std::uint8_t id;
        PktFmt fmt;
        Target whileSet, afterwards;
    } cases[] = {
        {2, PktFmt::Raw, chipQueue, pool},
        {2, PktFmt::Ev32, chipQueue, pool},
        {4, PktFmt::Ev32, clusterQueue, pool},
        {4, PktFmt::Raw, pool, pool},
        {1, PktFmt::Raw, adcLink, pool},  // an I2C transfer for link 78
        {5, PktFmt::Raw, otherEntry, otherEntry},
    };
    const auto send = [&](const Case& c, Target target) {
        SCOPED_TRACE(testing::Message() << "module " << int(c.id) << " format " << c.fmt);
        auto p = c.id == 1 ? transferReply(78) : packet(c.id, c.fmt, {7});
        const std::size_t before[] = {chip.size(), cluster.size(), adc.count(), other.count(), poolSize()};
        dispatcher->dispatch(std::move(p));
        const std::size_t after[] = {chip.size(), cluster.size(), adc.count(), other.count(), poolSize()};
        for (int t = chipQueue; t < pool; ++t) EXPECT_EQ(after[t], before[t] + (t == target ? 1 : 0)) << "target " << t;
        // The collectors give the packet back to the pool; the queues keep it.
        EXPECT_EQ(after[pool], before[pool] + (target == chipQueue || target == clusterQueue ? 0 : 1));
    };
    {
        plexo::ScopedRoutes routes(dispatcher);
        routes.raw(2, plexo::enqueueInto(chip))
            .ev32(2, plexo::enqueueInto(chip))
            .ev32(4, plexo::enqueueInto(cluster))
            .raw(1, plexo::routeThroughI2c(links));
        for (const Case& c : cases) send(c, c.whileSet);
    }
    for (const Case& c : cases) send(c, c.afterwards);
    chip.clear();
    cluster.clear();
}

// A board whose constructor fails after setting its routes leaves no route to its
// destroyed queues behind.
TEST(ScopedRoutes, AFailedConstructionLeavesNoRouteBehind) {
    struct Board {
        plexo::PacketQueue queue;
        plexo::ScopedRoutes routes;
        explicit Board(std::shared_ptr<PacketDispatcher> dispatcher) : routes(std::move(dispatcher)) {
            routes.ev32(3, plexo::enqueueInto(queue));
            throw std::runtime_error("board did not answer");
        }
    };
    auto dispatcher = std::make_shared<PacketDispatcher>();
    EXPECT_THROW(Board{dispatcher}, std::runtime_error);
    auto p = packet(3, PktFmt::Ev32, {1});
    const auto pooled = poolSize();
    dispatcher->dispatch(std::move(p));
    EXPECT_EQ(poolSize(), pooled + 1);
}

}  // namespace
