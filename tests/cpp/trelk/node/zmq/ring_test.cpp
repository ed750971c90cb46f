#include "trelk/node/zmq/ring.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace trelk {
namespace {

// Random pushes, pops, erases and clears, with growth and drains of every size, hold what a
// deque does at every step, in order and backwards, and the values let go are let go.
TEST(Ring, HoldsWhatADequeHoldsThroughEveryChange) {
    for (const unsigned seed : {1u, 2u, 3u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        Ring<std::shared_ptr<int>> ring;
        std::deque<std::shared_ptr<int>> model;
        int next = 0;
        for (int step = 0; step < 60000; ++step) {
            // Phases of filling and draining, so that it grows far and shrinks back.
            const bool filling = (step / 5000) % 2 == 0;
            const unsigned roll = random() % 100;
            if (roll < (filling ? 70u : 25u)) {
                auto value = std::make_shared<int>(next++);
                ring.push_back(value);
                model.push_back(value);
            } else if (roll < 95 && !model.empty()) {
                const std::shared_ptr<int> gone = model.front();
                ring.pop_front();
                model.pop_front();
                ASSERT_EQ(gone.use_count(), 1) << "the ring still holds what it let go";
            } else if (roll < 99 && !model.empty()) {
                const std::size_t at = random() % model.size();
                const std::shared_ptr<int> gone = model[at];
                ring.erase(ring.begin() + std::ptrdiff_t(at));
                model.erase(model.begin() + std::ptrdiff_t(at));
                ASSERT_EQ(gone.use_count(), 1) << "the ring still holds what it let go";
            } else if (roll == 99 && random() % 50 == 0) {
                ring.clear();
                model.clear();
            }
            ASSERT_EQ(ring.size(), model.size());
            ASSERT_EQ(ring.empty(), model.empty());
            if (step % 97 == 0 || model.size() < 4) {
                ASSERT_TRUE(std::equal(ring.begin(), ring.end(), model.begin(), model.end()));
                ASSERT_TRUE(std::equal(ring.rbegin(), ring.rend(), model.rbegin(), model.rend()));
                for (std::size_t i = 0; i < model.size(); i += 1 + model.size() / 8) ASSERT_EQ(ring[i], model[i]);
                if (!model.empty()) {
                    ASSERT_EQ(ring.front(), model.front());
                    ASSERT_EQ(ring.back(), model.back());
                }
                for (const auto& value : model) ASSERT_EQ(value.use_count(), 2);
            }
        }
    }
}

// A large block halves as it drains and goes once emptied by clear; a small one stays.
TEST(Ring, GivesBackALargeBlockAsItDrains) {
    Ring<std::unique_ptr<std::string>> ring;
    for (int i = 0; i < 100000; ++i) ring.push_back(std::make_unique<std::string>(std::to_string(i)));
    const std::size_t grown = ring.capacity();
    EXPECT_GE(grown, 100000u);
    while (ring.size() > 10) ring.pop_front();
    EXPECT_LE(ring.capacity(), 1024u);
    EXPECT_EQ(*ring.front(), "99990");
    EXPECT_EQ(*ring.back(), "99999");
    const std::size_t small = ring.capacity();
    ring.pop_front();
    ring.push_back(std::make_unique<std::string>("last"));
    EXPECT_EQ(ring.capacity(), small);
    EXPECT_EQ(*ring.back(), "last");
    EXPECT_EQ(*ring.at(9), "last");
    EXPECT_THROW(ring.at(10), std::out_of_range);
    ring.clear();
    EXPECT_EQ(ring.capacity(), 0u);
    EXPECT_TRUE(ring.empty());
    ring.push_back(std::make_unique<std::string>("again"));
    EXPECT_EQ(*ring.front(), "again");
}

}  // namespace
}  // namespace trelk
