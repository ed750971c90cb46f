// The tarn model between its nodes and a device API: what the thread forwards and writes,
// and applying configurations.
#include "tarn/model.hpp"
#include "tarn/translation.hpp"
#include "tarn/validation.hpp"

#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace {

using namespace tarn;
using namespace tarn::event;
using testutil::waitUntil;

// Records the non-empty writes; read hands out what the test queued, one batch per call.
class FakeChip : public TarnDeviceAPIInterface {
public:
    std::vector<OutputEvent> read() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++reads;
        if (outputs.empty()) return {};
        auto next = std::move(outputs.front());
        outputs.pop_front();
        return next;
    }
    void write(const std::vector<InputEvent>& events) override {
        if (refuse && !events.empty()) throw std::runtime_error("refused");
        std::lock_guard<std::mutex> lock(mutex);
        if (!events.empty()) writes.push_back(events);
    }
    void queueOutput(std::vector<OutputEvent> events) {
        std::lock_guard<std::mutex> lock(mutex);
        outputs.push_back(std::move(events));
    }
    std::vector<std::vector<InputEvent>> written() {
        std::lock_guard<std::mutex> lock(mutex);
        return writes;
    }
    std::size_t readCount() {
        std::lock_guard<std::mutex> lock(mutex);
        return reads;
    }
    std::atomic<bool> refuse{false};

private:
    std::mutex mutex;
    std::deque<std::vector<OutputEvent>> outputs;
    std::vector<std::vector<InputEvent>> writes;
    std::size_t reads = 0;
};

struct ModelTest : ::testing::Test {
    FakeChip* chip = new FakeChip;
    TarnModel model{std::unique_ptr<TarnDeviceAPIInterface>(chip)};
    graph::nodes::BufferSinkNode<OutputEvent> out;

    void SetUp() override { ASSERT_TRUE(model.getSourceNode().addDestination(out.getInputChannel())); }
};

Spike spike(std::uint8_t layer) {
    Spike s;
    s.layer = layer;
    return s;
}

TEST_F(ModelTest, ForwardsChipOutputWithoutInputAndNothingForEmptyPasses) {
    const std::vector<OutputEvent> first{spike(1), spike(2)}, second{ReadoutValue{7}};
    chip->queueOutput(first);
    EXPECT_EQ(out.getNEvents(2, std::chrono::seconds(30), {}), first);
    // Passes without output forward nothing.
    const auto reads = chip->readCount();
    ASSERT_TRUE(waitUntil([&] { return chip->readCount() > reads + 3; }));
    EXPECT_TRUE(out.getEvents().empty());
    chip->queueOutput(second);
    EXPECT_EQ(out.getNEvents(1, std::chrono::seconds(30), {}), second);
}

TEST_F(ModelTest, WritesEachInputBatchInItsOwnPass) {
    graph::nodes::BasicSourceNode<InputEvent> in;
    ASSERT_TRUE(in.addDestination(model.getSinkNode().getInputChannel()));
    const std::vector<InputEvent> a{RouterEvent{}, KillSensorPixel{}}, b{ReadProbe{}};
    in.write(a);
    in.write(b);
    ASSERT_TRUE(waitUntil([&] { return chip->written().size() == 2; }));
    EXPECT_EQ(chip->written(), (std::vector<std::vector<InputEvent>>{a, b}));
}

TEST_F(ModelTest, ExpiredDestinationIsDroppedAndTheOthersStillReceive) {
    auto gone = std::make_unique<graph::nodes::BufferSinkNode<OutputEvent>>();
    ASSERT_TRUE(model.getSourceNode().addDestination(gone->getInputChannel()));
    EXPECT_EQ(model.getSourceNode().destinationCount(), 2u);
    gone.reset();
    chip->queueOutput({spike(3)});
    EXPECT_EQ(out.getNEvents(1, std::chrono::seconds(30), {}), std::vector<OutputEvent>{spike(3)});
    EXPECT_EQ(model.getSourceNode().destinationCount(), 1u);
}

// With no log configuration, the failure is told on standard error.
TEST_F(ModelTest, AFailingPassIsCountedLoggedAndTheLoopGoesOn) {
    graph::nodes::BasicSourceNode<InputEvent> in;
    ASSERT_TRUE(in.addDestination(model.getSinkNode().getInputChannel()));
    testing::internal::CaptureStderr();
    chip->refuse = true;
    in.write({RouterEvent{}});
    const bool failed = waitUntil([&] { return model.getFailedPassCount() == 1; });
    const std::string logged = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(failed);
    EXPECT_NE(logged.find("model pass failed: refused\n"), std::string::npos) << logged;
    chip->refuse = false;
    chip->queueOutput({spike(4)});
    EXPECT_EQ(out.getNEvents(1, std::chrono::seconds(30), {}), std::vector<OutputEvent>{spike(4)});
}

TEST_F(ModelTest, InvalidConfigurationThrowsTheValidationTextAndWritesNothing) {
    configuration::TarnConfiguration config;
    config.cnn_layers[0].dimensions.kernel_size = 99;
    std::ostringstream report;
    ASSERT_FALSE(configuration::validate(config, report));
    try {
        model.applyConfiguration(config);
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), report.str());
    }
    EXPECT_TRUE(chip->written().empty());
}

TEST_F(ModelTest, ValidConfigurationIsWrittenOncePerCall) {
    const configuration::TarnConfiguration config;
    const auto events = tarnConfigurationToEvent(config);
    model.applyConfiguration(config);
    model.applyConfiguration(config);
    EXPECT_EQ(chip->written(), (std::vector<std::vector<InputEvent>>{events, events}));
}

TEST_F(ModelTest, ReleasedDeviceAPIEndsTheThreadAndLaterCallsFail) {
    auto api = model.releaseDeviceAPI();
    EXPECT_EQ(api.get(), chip);
    EXPECT_THROW(model.read(), std::logic_error);
    EXPECT_THROW(model.write({}), std::logic_error);
    EXPECT_THROW(model.applyConfiguration(configuration::TarnConfiguration{}), std::logic_error);
}

TEST(Model, RefusesAMissingDeviceAPI) {
    EXPECT_THROW(TarnModel(nullptr), std::invalid_argument);
}

}  // namespace
