// The pelmo model over a recording chip module: configurations applied and kept, input
// batches written, chip output forwarded, and a refused batch that does not stop it.
#include "pelmo/model.hpp"

#include "../pelmo/fixtures.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace pelmo;
using namespace pelmo::event;

using testutil::waitUntil;

// Runs the model against a chip module that records writes and hands out prepared output. The
// model makes passes by itself, reading from the module and writing to it even when there is no
// input, so module state shared with the tests is guarded by the mutex. Tests set up that state
// under the lock, then wait for a result at the sink, in the recorded events or in the failed pass
// count.
struct RecordingModule : PelmoDeviceAPIInterface {
    std::mutex mutex;
    std::vector<InputEvent> written;
    std::vector<OutputEvent> toRead;
    int writes = 0;
    bool refuseSpikes = false;
    plexo::PacketQueue rx;

    std::vector<OutputEvent> read() override {
        std::lock_guard<std::mutex> lock(mutex);
        // The prepared events are swapped for an empty list, so they are handed out once.
        return std::exchange(toRead, {});
    }
    void write(const std::vector<InputEvent>& events) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Counts every call, including those with an empty batch or one refused below.
        ++writes;
        // Only the first event decides, and the empty check must come first because passes without
        // input write empty batches.
        if (refuseSpikes && !events.empty() && std::holds_alternative<Spike>(events[0]))
            throw std::invalid_argument("refused");
        written.insert(written.end(), events.begin(), events.end());
    }
    void writeSpiRaw(const std::vector<std::uint8_t>&) override {}
    plexo::PacketQueue& getRxQueue() override { return rx; }
    void assertReset() override {}
    void deassertReset() override {}
    void doReadout() override {}
    void writeConfig(std::uint16_t, std::uint16_t) override {}

    std::size_t writtenCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return written.size();
    }
};

struct ModelTest : ::testing::Test {
    // The model owns the module; this pointer only observes it. It must be declared before model,
    // whose initializer uses it.
    RecordingModule* chip = new RecordingModule;
    PelmoModel model{std::unique_ptr<PelmoDeviceAPIInterface>(chip)};
};

TEST_F(ModelTest, KeepsTheLastConfigurationApplied) {
    EXPECT_EQ(model.getConfiguration(), configuration::PelmoConfiguration{});
    auto config = pelmotest::sized(2, 3, 3, 2);
    config.time_resolution_wrap = 77;
    model.applyConfiguration(config);
    EXPECT_EQ(model.getConfiguration(), config);
    {
        std::lock_guard<std::mutex> lock(chip->mutex);
        // No wait is needed: the writes are recorded by the time applyConfiguration() returns.
        EXPECT_EQ(chip->written, pelmoConfigurationToEvent(config));
    }

    auto bad = config;
    // Two values are out of range at once, to show that the error lists each on its own line and
    // not just the first.
    bad.input.weight_bit_shift = 9;
    bad.debug.monitors[1] = 5000;
    const std::size_t before = chip->writtenCount();
    try {
        model.applyConfiguration(bad);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Input weight bit shift must be in [0,7]. Actual: 9\nMonitor 1 must be in [0,4095]. Actual: 5000\n");
    }
    EXPECT_EQ(model.getConfiguration(), config);
    // The configuration is checked before any write, so a bad one leaves both the chip and the
    // kept configuration untouched.
    EXPECT_EQ(chip->writtenCount(), before);
}

TEST_F(ModelTest, ForwardsChipOutputWithoutInput) {
    graph::nodes::BufferSinkNode<OutputEvent> sink;
    ASSERT_TRUE(const_cast<PelmoModel::SourceNode&>(model.getSourceNode()).addDestination(sink.getInput()));
    {
        std::lock_guard<std::mutex> lock(chip->mutex);
        chip->toRead = {Spike{1, 2}, RegisterValue{5, 6}};
    }
    std::vector<OutputEvent> got;
    ASSERT_TRUE(waitUntil([&] {
        auto more = sink.getEvents();
        // The events may arrive in more than one batch, so they are collected until both are
        // there.
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= 2;
    }));
    EXPECT_EQ(got, (std::vector<OutputEvent>{Spike{1, 2}, RegisterValue{5, 6}}));
    ASSERT_TRUE(waitUntil([&] {  // passes go on without input
        std::lock_guard<std::mutex> lock(chip->mutex);
        return chip->writes > 3;
    }));
    EXPECT_TRUE(sink.getEvents().empty());
}

TEST_F(ModelTest, WritesInputBatchesAndSurvivesARefusedOne) {
    graph::nodes::BasicSourceNode<InputEvent> input;
    ASSERT_TRUE(input.addDestination(model.getSinkNode().getInput()));
    {
        std::lock_guard<std::mutex> lock(chip->mutex);
        chip->refuseSpikes = true;
    }
    input.write({Spike{1, 1}});
    // The refusal may be lifted only after the pass has failed; sooner, the spike could be
    // accepted.
    ASSERT_TRUE(waitUntil([&] { return model.getFailedPassCount() == 1; }));
    {
        std::lock_guard<std::mutex> lock(chip->mutex);
        chip->refuseSpikes = false;
    }
    input.write({WriteRegisterValue{3, 4}});
    ASSERT_TRUE(waitUntil([&] { return chip->writtenCount() == 1; }));
    std::lock_guard<std::mutex> lock(chip->mutex);
    // The refused spike is absent, so its batch was discarded and not tried again.
    EXPECT_EQ(chip->written, (std::vector<InputEvent>{WriteRegisterValue{3, 4}}));
}

TEST(Model, NeedsAChipModule) { EXPECT_THROW(PelmoModel(nullptr), std::invalid_argument); }

}  // namespace
