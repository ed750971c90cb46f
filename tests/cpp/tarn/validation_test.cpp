#include "tarn/validation.hpp"

#include "support/tarn_family_fixture.hpp"
#include "support/bytes.hpp"
#include "support/tarn_validation_cases.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace {

using namespace tarn::configuration;

TEST(TarnValidation, ReportsEveryViolationInOrder) {
    for (const auto& c : tarntest::validationCases()) {
        TarnConfiguration config;
        c.change(config);
        std::ostringstream text;
        EXPECT_EQ(validate(config, text), c.valid) << c.what;
        EXPECT_EQ(text.str(), c.text) << c.what;
        EXPECT_EQ(tarn::validateConfiguration(config), std::make_pair(c.valid, c.text)) << c.what;
    }
}

// Storage that does not fill the dimensions cannot come through a JSON or binary load
// (so not through the shared cases, which mirel reads as JSON), only from member writes.
TEST(TarnValidation, TensorStorageThatDoesNotFillItsDimensions) {
    TarnConfiguration config;
    config.cnn_layers[5].weights.values.pop_back();
    config.cnn_layers[5].biases_kill_bit.values.push_back(true);
    config.cnn_layers[5].neurons_initial_value.dimensions = {1, 1ull << 40, 1ull << 40};
    config.cnn_layers[5].neurons_initial_value.offsets = {0, 0, 0};
    EXPECT_EQ(tarn::validateConfiguration(config),
              std::make_pair(false, std::string("Weights array holds 0 values but its dimensions [1][1][1][1] need 1\n"
                                                "Biases kill bit array holds 2 values but its dimensions [1] need 1\n"
                                                "Neuron values must have dimensions [1][1][1]\n"
                                                "Neuron values holds 1 values but its dimensions "
                                                "[1][1099511627776][1099511627776] need more than "
                                                "18446744073709551615\n"
                                                "Layer[5] is configured incorrectly ^^^^^^\n")));
}

TEST(TarnValidation, MemoryAndOutputSizeHelpers) {
    EXPECT_EQ(tarn::getMaximumWeightMemory(5), 65536u);
    EXPECT_EQ(tarn::getMaximumNeuronMemory(3), 32768u);
    EXPECT_THROW(tarn::getMaximumWeightMemory(9), std::out_of_range);
    EXPECT_THROW(tarn::getMaximumNeuronMemory(255), std::out_of_range);
    EXPECT_EQ(tarn::getOutputSize(64, 3, 1, 1), 64);
    EXPECT_EQ(tarn::getOutputSize(9, 2, 0, 2), 4);
    EXPECT_THROW(tarn::getOutputSize(9, 2, 0, 0), std::invalid_argument);

    CNNLayerConfig layer;
    EXPECT_EQ(computeWeightMemory(layer), 1u);
    EXPECT_EQ(computeNeuronMemory(layer), 1u);
    tarntest::shapeLayer(layer, 64, 64, 3, 3, 1);
    EXPECT_EQ(computeWeightMemory(layer), 65536u);
    // Layer numbers beyond the nine cores have no memory table: refused, not read.
    std::ostringstream text;
    EXPECT_THROW(validate(layer, 9, text), std::out_of_range);
}

TEST(TarnValidation, SingleRecordChecks) {
    std::ostringstream text;
    EXPECT_FALSE(validate(DVSLayerDestination{9, false}, text));
    EXPECT_EQ(text.str(), "Destination Layer must be in [0,8]. Actual: 9\n");

    text.str("");
    EXPECT_FALSE(validate(CNNLayerDestination{12, false, 2000, 3}, text));
    EXPECT_EQ(text.str(),
              "Destination Layer must be in [0,8]. Actual: 12\n"
              "Feature shift must be in [0,1023]. Actual: 2000\n"
              "Pooling must be in {1, 2, 4, 8}. Actual: 3\n");

    text.str("");
    EXPECT_TRUE(validate(ReadoutConfig{}, text));
    EXPECT_EQ(cnn::features::layerToString(9), "DVS");
    EXPECT_EQ(cnn::features::layerToString(3), "Layer[3]");
}

TEST(TarnValidation, RangesAreSortedByBottomKeepingCollectionOrder) {
    TarnConfiguration config;
    config.cnn_layers[4].destinations[1] = {6, true, 0, 1};
    config.cnn_layers[2].destinations[0] = {6, true, 3, 1};
    config.cnn_layers[0].destinations[0] = {6, true, 0, 1};
    config.dvs_layer.destinations[1] = {6, true};
    const auto ranges = tarn::Validation::generateLayerInputRanges(config)[6];
    ASSERT_EQ(ranges.size(), 4u);
    const std::vector<std::pair<std::uint64_t, std::int32_t>> order = {{0, 0}, {4, 0}, {9, 0}, {2, 3}};
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(ranges[i].layer, order[i].first) << i;
        EXPECT_EQ(ranges[i].bottom, order[i].second) << i;
    }
    EXPECT_EQ(ranges[2].top, 1);  // the unmerged DVS output has two features
}

}  // namespace
