#include "cnn/registers.hpp"
#include "tarn/translation.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace {

using namespace tarn::configuration;
using ev = tarn::event::Translation;
namespace reg = cnn::registers;

TEST(TarnRegisters, ConstructionFromAWordKeepsTheDefinedBits) {
    const std::vector<std::pair<std::uint16_t, std::uint16_t>> cases = {
        {reg::dvscore::Register10(0xFFFF).value(), 0x0F},
        {reg::dvscore::Register09(0xFFFF).value(), 0x7F},
        {reg::dvscore::Register07(0xFFFF).value(), 0xFF},
        {reg::inputinterface::Register00(0xFFFF).value(), 0xFB},
        {reg::inputinterface::Register02(0xFFFF).value(), 0x7F},
        {reg::layercore::Register01(0xFFFF).value(), 0x3F},
        {reg::layercore::Register09(0xFFFF).value(), 0x1F},
        {reg::layercore::Register17(0xFFFF).value(), 0x7F},
        {reg::layercore::Register35(0xFFFF).value(), 0x7F},
        {reg::layercore::Register46(0xFFFF).value(), 0x1F},
        {reg::readoutcore::Register14(0xFFFF).value(), 0x0F},
        {reg::readoutcore::Register15(0xFFFF).value(), 0x0F},
        {reg::readoutcore::Register05(0xFFFF).value(), 0xFF},
        // defaults
        {reg::layercore::Register20().value(), 0x41},
        {reg::inputinterface::Register00().value(), 0x03},
        {reg::readoutcore::Register04().value(), 0xCF},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(cases[i].first, cases[i].second) << "row " << i;
}

TEST(TarnRegisters, FieldAssignmentCutsToItsWidthAndKeepsOtherBits) {
    reg::dvscore::Register01 r(0xFF);
    r.originX() = 200;  // 200 & 0x7F = 72
    EXPECT_EQ(r.value(), 72 << 1 | 1);
    EXPECT_EQ(std::as_const(r).originX(), 72);
    r.poolingX2() = 0;
    EXPECT_EQ(r.value(), 72 << 1);
}

// A layer-3 core with 2 -> 16 features of 64 x 64, kernel 3, padding 1, one enabled destination.
TEST(TarnRegisters, LayerCoreWorkedExample) {
    CNNLayerConfig c;
    c.dimensions.padding = {1, 1};
    c.dimensions.stride = {1, 1};
    c.dimensions.kernel_size = 3;
    c.dimensions.input_shape.feature_count = 2;
    c.dimensions.output_shape = {16, {64, 64}};
    c.destinations[0] = {1, true, 0, 2};
    c.destinations[1] = {0, false, 0, 1};
    c.monitor_enable = true;
    c.threshold_high = 10;
    c.threshold_low = -10;
    c.return_to_zero = false;
    c.leak_enable = false;
    CNNLayerFactorySettings s;
    s.kernel = {1, 2, 3};
    s.leak = {4, 5, 6};
    s.neuron = {7, 8, 9};
    CNNLayerDebugConfig d;
    d.kernel = {0, 0, 0, false};
    d.leak = {0, 0, 0, false};
    d.neuron = {0, 0, 0, false};

    const cnn::RegisterValueMap expected = {
        {0, 0x09},  {1, 0x08},  {2, 0x01},  {3, 0xFC},  {4, 0xFF},  {5, 0x03},  {6, 0x02},  {7, 0xC2},
        {8, 0x00},  {9, 0x00},  {16, 0x3F}, {17, 0x3F}, {18, 0x0F}, {19, 0x14}, {20, 0x12}, {21, 0x00},
        {32, 0x11}, {33, 0x00}, {34, 0x00}, {35, 0x50}, {36, 0x30}, {37, 0xFF}, {38, 0x03}, {39, 0x0A},
        {40, 0x00}, {41, 0xF6}, {42, 0xFF}, {43, 0x20}, {44, 0x1D}, {45, 0x00}, {46, 0x00}};
    EXPECT_EQ(ev::toCnnRegisterValues(c, 3, s, d), expected);
}

TEST(TarnRegisters, LayerCoreEdgeValues) {
    CNNLayerConfig zero;
    zero.dimensions.output_shape.feature_count = 0;
    EXPECT_EQ(ev::generateLCRegister18(zero), 0xFF);
    EXPECT_EQ(ev::generateLCRegister19(zero, CNNLayerFactorySettings{}) & 0x3, 0x3);

    CNNLayerConfig wide;
    wide.dimensions.output_shape.feature_count = 1024;
    EXPECT_EQ(ev::generateLCRegister05(wide), 0xFF);
    EXPECT_EQ(ev::generateLCRegister04(wide) >> 6, 0x3);
    EXPECT_EQ(ev::generateLCRegister18(wide), 0xFF);
    EXPECT_EQ(ev::generateLCRegister19(wide, CNNLayerFactorySettings{}) & 0x3, 0x3);

    CNNLayerConfig low;
    low.threshold_low = -1;
    EXPECT_EQ(ev::generateLCRegister41(low), 0xFF);
    EXPECT_EQ(ev::generateLCRegister42(low), 0xFF);

    CNNLayerConfig equal;
    EXPECT_EQ(ev::generateLCRegister36(equal, 5), 0x50);
    EXPECT_EQ(ev::generateLCRegister36(equal, 7), 0x70);

    // Rate codes: 1 -> 0, 2 -> 1, 4 -> 2, 8 -> 3, anything else -> 0.
    const std::vector<std::pair<std::uint64_t, std::uint16_t>> rates = {
        {0, 0}, {1, 0}, {2, 1}, {3, 0}, {4, 2}, {5, 0}, {8, 3}, {9, 0}, {16, 0}};
    for (const auto& [factor, code] : rates) {
        EXPECT_EQ(ev::translateCNNStride(factor), code) << factor;
        EXPECT_EQ(ev::translateCNNPooling(factor), code) << factor;
    }
    EXPECT_EQ(ev::translateDVSPooling(2), 1);
    EXPECT_EQ(ev::translateDVSPooling(4), 2);
    EXPECT_EQ(ev::translateDVSPooling(8), 0);
}

TEST(TarnRegisters, DvsCoreAndInputInterface) {
    DVSLayerConfig dvs;
    EXPECT_EQ(ev::toDVSRegisterValues(dvs, DVSProbePoint::Disabled),
              (cnn::RegisterValueMap{{0, 0x04}, {1, 0x00}, {2, 0x00}, {3, 0xFE}, {4, 0xFE}, {5, 0x00},
                                    {6, 0xA9}, {7, 0x40}, {8, 0x00}, {9, 0x10}, {10, 0x00}, {11, 0x00}}));

    dvs.merge = true;
    dvs.on_channel = false;
    dvs.origin.x = 200;
    dvs.pooling = {2, 4};
    dvs.destinations[1] = {7, true};
    dvs.current_control_p6 = 0x3;
    dvs.current_control_p7 = 0xC;
    const auto map = ev::toDVSRegisterValues(dvs, DVSProbePoint::EncoderColumn4);
    EXPECT_EQ(map.at(0), 0x22);            // on channel off, destination 1 enabled
    EXPECT_EQ(map.at(1), 72 << 1 | 1);     // origin cut to 7 bits, pooling x of 2
    EXPECT_EQ(map.at(2), 0x00);
    EXPECT_EQ(map.at(5), 0x70);
    EXPECT_EQ(map.at(6), 0xA9);
    EXPECT_EQ(map.at(9), 0x10 | 1 << 6);   // pooling y of 4
    EXPECT_EQ(map.at(10), 15);
    EXPECT_EQ(map.at(11), 0xC3);

    DVSLayerConfig eight;
    eight.pooling = {8, 8};  // no flag at all
    EXPECT_EQ(ev::generateDVSRegister01(eight), 0);
    EXPECT_EQ(ev::generateDVSRegister09(eight), 0x10);

    DebugConfig debug;
    FactorySettings factory;
    EXPECT_EQ(ev::toInputInterfaceRegisterValues(debug, factory),
              (cnn::RegisterValueMap{{0, 0x03}, {1, 0x00}, {2, 0x00}}));
    factory.io_drive_strength = 3;
    factory.monitor_input_enable = false;
    debug.router0 = ProbePointRouter0::C1ToC0;        // 31
    debug.router1 = ProbePointRouter1::C3ToC3;        // 31
    debug.router2 = ProbePointRouter2::C5ToC6;        // 31
    debug.router3 = ProbePointRouter3::C7ToC8;        // 31
    EXPECT_EQ(ev::toInputInterfaceRegisterValues(debug, factory),
              (cnn::RegisterValueMap{{0, 0xF8}, {1, 0xFF}, {2, 0x7F}}));
}

TEST(TarnRegisters, ReadoutTimingStream) {
    FactorySettings factory;
    ReadoutConfig readout;
    const cnn::RegisterValueMap defaults = {
        {0, 0x3C}, {1, 0xCF}, {2, 0xF3},  {3, 0x3C},  {4, 0xCF},  {5, 0xF3},  {6, 0x3C}, {7, 0xCF},
        {8, 0xF3}, {9, 0x3C}, {10, 0xCF}, {11, 0xF3}, {12, 0x00}, {13, 0x00}, {14, 0x02}, {15, 0x00}};
    EXPECT_EQ(ev::toReadoutRegisterValues(readout, factory, ReadoutProbePoint::ReadoutChannel0), defaults);

    // neuron 1's clock delay straddles registers 0 and 1; neuron 15's reset delay ends register 11
    factory.readout[1].clock_delay = 3;
    factory.readout[15].reset_delay = 0x8;  // only the low 3 bits count
    readout.threshold = 0x1234;
    readout.low_pass_filter_disable = true;
    readout.input_address_interpretation = 3;
    const auto map = ev::toReadoutRegisterValues(readout, factory, ReadoutProbePoint::ReadoutChannel9);
    EXPECT_EQ(map.at(0), 0xFC);
    EXPECT_EQ(map.at(1), 0xCE);
    EXPECT_EQ(map.at(11), 0x13);
    EXPECT_EQ(map.at(12), 0x34);
    EXPECT_EQ(map.at(13), 0x12);
    EXPECT_EQ(map.at(14), 0x0F);
    EXPECT_EQ(map.at(15), 9);
}

}  // namespace
