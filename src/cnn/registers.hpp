// Register types of the four block kinds of the chip: layer core (one per convolutional
// layer), DVS core, input interface and readout core. Every register keeps its 8-bit
// value in a 16-bit word; each field accessor refers to that word and knows its offset
// and width. Assigning a field keeps as many low bits of the value as the field is wide.
#pragma once

#include <cstdint>

namespace cnn::registers {

template <unsigned Offset, unsigned Width>
class Field {
public:
    static constexpr std::uint16_t mask = static_cast<std::uint16_t>(((1u << Width) - 1u) << Offset);

    explicit Field(std::uint16_t& word) : word_(word) {}

    Field& operator=(std::uint64_t value) {
        word_ = static_cast<std::uint16_t>((word_ & ~mask) | ((value << Offset) & mask));
        return *this;
    }
    operator std::uint16_t() const { return static_cast<std::uint16_t>((word_ & mask) >> Offset); }

private:
    std::uint16_t& word_;
};

}  // namespace cnn::registers

#define CNN_REGISTER_BEGIN(Name, Default, Defined)                                                \
    struct Name {                                                                                  \
        static constexpr std::uint16_t defaultValue = Default;                                     \
        static constexpr std::uint16_t definedBits = Defined;                                      \
        std::uint16_t word = Default;                                                              \
        constexpr Name() = default;                                                                \
        constexpr explicit Name(std::uint16_t value) : word(static_cast<std::uint16_t>(value & Defined)) {} \
        constexpr std::uint16_t value() const { return word; }                                     \
        bool operator==(const Name& other) const { return word == other.word; }

#define CNN_FIELD(name, offset, width)                                                                 \
    ::cnn::registers::Field<offset, width> name() { return ::cnn::registers::Field<offset, width>(word); } \
    std::uint16_t name() const {                                                                        \
        return static_cast<std::uint16_t>((word >> (offset)) & ((1u << (width)) - 1u));                 \
    }

#define CNN_REGISTER_END \
    }                     \
    ;

namespace cnn::registers::dvscore {

CNN_REGISTER_BEGIN(Register00, 0x00, 0xFF)
CNN_FIELD(offChannelDisabled, 0, 1)
CNN_FIELD(onChannelDisabled, 1, 1)
CNN_FIELD(mergeDisabled, 2, 1)
CNN_FIELD(mirrorDiagonal, 3, 1)
CNN_FIELD(destination0Enable, 4, 1)
CNN_FIELD(destination1Enable, 5, 1)
CNN_FIELD(monitorEnable, 6, 1)
CNN_FIELD(monitorSensorEnable, 7, 1)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register01, 0x00, 0xFF)
CNN_FIELD(poolingX2, 0, 1)
CNN_FIELD(originX, 1, 7)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register02, 0x00, 0xFF)
CNN_FIELD(poolingY2, 0, 1)
CNN_FIELD(originY, 1, 7)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register03, 0x00, 0xFF)
CNN_FIELD(mirrorX, 0, 1)
CNN_FIELD(cutX, 1, 7)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register04, 0x00, 0xFF)
CNN_FIELD(mirrorY, 0, 1)
CNN_FIELD(cutY, 1, 7)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register05, 0x00, 0xFF)
CNN_FIELD(destination0Layer, 0, 4)
CNN_FIELD(destination1Layer, 4, 4)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register06, 0x00, 0xFF)
CNN_FIELD(constantLow, 0, 4)
CNN_FIELD(constantHigh, 4, 4)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register07, 0x40, 0xFF)
CNN_FIELD(sensorTiming, 0, 8)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register08, 0x00, 0xFF)
CNN_FIELD(currentControlP3, 0, 4)
CNN_FIELD(currentControlP4, 4, 4)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register09, 0x10, 0x7F)
CNN_FIELD(currentControlP5, 0, 4)
CNN_FIELD(passSensorEvents, 4, 1)
CNN_FIELD(poolingX4, 5, 1)
CNN_FIELD(poolingY4, 6, 1)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register10, 0x00, 0x0F)
CNN_FIELD(probePoint, 0, 4)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register11, 0x00, 0xFF)
CNN_FIELD(currentControlP6, 0, 4)
CNN_FIELD(currentControlP7, 4, 4)
CNN_REGISTER_END

}  // namespace cnn::registers::dvscore

namespace cnn::registers::inputinterface {

CNN_REGISTER_BEGIN(Register00, 0x03, 0xFB)
CNN_FIELD(monitorInputEnable, 0, 1)
CNN_FIELD(ioDriveStrength, 1, 1)
CNN_FIELD(router0, 3, 5)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register01, 0x00, 0xFF)
CNN_FIELD(router1, 0, 5)
CNN_FIELD(router2Low, 5, 3)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register02, 0x00, 0x7F)
CNN_FIELD(router2High, 0, 2)
CNN_FIELD(router3, 2, 5)
CNN_REGISTER_END

}  // namespace cnn::registers::inputinterface

namespace cnn::registers::layercore {

CNN_REGISTER_BEGIN(Register00, 0x00, 0xFF)
CNN_FIELD(paddingX, 0, 3)
CNN_FIELD(paddingY, 3, 3)
CNN_FIELD(strideX, 6, 2)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register01, 0x00, 0x3F)
CNN_FIELD(strideY, 0, 2)
CNN_FIELD(kernelSizeMinusOne, 2, 4)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register02, 0x00, 0xFF)
CNN_FIELD(inputFeaturesLow, 0, 8)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register03, 0x00, 0xFF)
CNN_FIELD(inputFeaturesHigh, 0, 2)
CNN_FIELD(outputSizeX, 2, 6)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register04, 0x00, 0xFF)
CNN_FIELD(outputSizeY, 0, 6)
CNN_FIELD(outputFeaturesLow, 6, 2)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register05, 0x00, 0xFF)
CNN_FIELD(outputFeaturesHigh, 0, 8)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register06, 0x20, 0xFF)
CNN_FIELD(kernelSkipMemoryCell, 0, 1)
CNN_FIELD(kernelClockPulse, 1, 7)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register07, 0x50, 0xFF)
CNN_FIELD(kernelClockSetup, 0, 6)
CNN_FIELD(kernelMacroRead, 6, 2)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register08, 0x40, 0xFF)
CNN_FIELD(kernelBistMemorySubBlock, 0, 3)
CNN_FIELD(kernelBistWordPart, 3, 2)
CNN_FIELD(kernelBistEnable, 5, 1)
CNN_FIELD(kernelBistReadTiming, 6, 2)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register09, 0x00, 0x1F)
CNN_FIELD(kernelProbePoint, 0, 4)
CNN_FIELD(kernelProbeEnable, 4, 1)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register16, 0x00, 0xFF)
CNN_FIELD(outputSizeX, 0, 6)
CNN_FIELD(leakEnable, 6, 1)
CNN_FIELD(leakProbeEnable, 7, 1)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register17, 0x00, 0x7F)
CNN_FIELD(outputSizeY, 0, 6)
CNN_FIELD(leakSkipMemoryCell, 6, 1)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register18, 0x00, 0xFF)
CNN_FIELD(outputFeaturesLow, 0, 8)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register19, 0x40, 0xFF)
CNN_FIELD(outputFeaturesHigh, 0, 2)
CNN_FIELD(leakClockSetup, 2, 6)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register20, 0x41, 0xFF)
CNN_FIELD(leakMacroRead, 0, 2)
CNN_FIELD(leakClockPulse, 2, 6)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register21, 0x04, 0xFF)
CNN_FIELD(leakBistWordPart, 0, 1)
CNN_FIELD(leakBistEnable, 1, 1)
CNN_FIELD(leakBistReadTiming, 2, 2)
CNN_FIELD(leakProbePoint, 4, 4)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register32, 0x00, 0xFF)
CNN_FIELD(destination0Pooling, 0, 2)
CNN_FIELD(destination1Pooling, 2, 2)
CNN_FIELD(destination0Layer, 4, 4)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register33, 0x00, 0xFF)
CNN_FIELD(destination0FeatureShiftLow, 0, 8)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register34, 0x00, 0xFF)
CNN_FIELD(destination0FeatureShiftHigh, 0, 2)
CNN_FIELD(destination1FeatureShiftLow, 2, 6)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register35, 0x00, 0x7F)
CNN_FIELD(destination1FeatureShiftHigh, 0, 4)
CNN_FIELD(destination0Enable, 4, 1)
CNN_FIELD(destination1Enable, 5, 1)
CNN_FIELD(monitorEnable, 6, 1)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register36, 0x00, 0xFF)
CNN_FIELD(destination1Layer, 0, 4)
CNN_FIELD(layerNumber, 4, 4)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register37, 0x00, 0xFF)
CNN_FIELD(outputSizeX, 0, 6)
CNN_FIELD(outputFeaturesLow, 6, 2)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register38, 0x00, 0xFF)
CNN_FIELD(outputFeaturesHigh, 0, 8)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register39, 0x00, 0xFF)
CNN_FIELD(thresholdHighLow, 0, 8)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register40, 0x00, 0xFF)
CNN_FIELD(thresholdHighHigh, 0, 8)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register41, 0x00, 0xFF)
CNN_FIELD(thresholdLowLow, 0, 8)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register42, 0x00, 0xFF)
CNN_FIELD(thresholdLowHigh, 0, 8)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register43, 0x40, 0xFF)
CNN_FIELD(returnToZero, 0, 1)
CNN_FIELD(neuronSkipMemoryDefect, 1, 1)
CNN_FIELD(neuronClockSetup, 2, 6)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register44, 0x41, 0xFF)
CNN_FIELD(neuronMacroRead, 0, 2)
CNN_FIELD(neuronClockPulse, 2, 6)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register45, 0x40, 0xFF)
CNN_FIELD(neuronBistMemorySubBlock, 0, 3)
CNN_FIELD(neuronBistWordPart, 3, 2)
CNN_FIELD(neuronBistEnable, 5, 1)
CNN_FIELD(neuronBistReadTiming, 6, 2)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register46, 0x00, 0x1F)
CNN_FIELD(neuronProbeEnable, 0, 1)
CNN_FIELD(neuronProbePoint, 1, 4)
CNN_REGISTER_END

}  // namespace cnn::registers::layercore

namespace cnn::registers::readoutcore {

// Registers 0 to 11 hold the 96-bit readout timing stream, eight bits each; their fields
// are the parts of the 3-bit delays that fall into the register, low part first.
#define CNN_READOUT_TIMING_A(Name)   \
    CNN_REGISTER_BEGIN(Name, 0x3C, 0xFF) \
    CNN_FIELD(part0, 0, 3)           \
    CNN_FIELD(part1, 3, 3)           \
    CNN_FIELD(part2, 6, 2)           \
    CNN_REGISTER_END
#define CNN_READOUT_TIMING_B(Name)   \
    CNN_REGISTER_BEGIN(Name, 0xCF, 0xFF) \
    CNN_FIELD(part0, 0, 1)           \
    CNN_FIELD(part1, 1, 3)           \
    CNN_FIELD(part2, 4, 3)           \
    CNN_FIELD(part3, 7, 1)           \
    CNN_REGISTER_END
#define CNN_READOUT_TIMING_C(Name)   \
    CNN_REGISTER_BEGIN(Name, 0xF3, 0xFF) \
    CNN_FIELD(part0, 0, 2)           \
    CNN_FIELD(part1, 2, 3)           \
    CNN_FIELD(part2, 5, 3)           \
    CNN_REGISTER_END

CNN_READOUT_TIMING_A(Register00)
CNN_READOUT_TIMING_B(Register01)
CNN_READOUT_TIMING_C(Register02)
CNN_READOUT_TIMING_A(Register03)
CNN_READOUT_TIMING_B(Register04)
CNN_READOUT_TIMING_C(Register05)
CNN_READOUT_TIMING_A(Register06)
CNN_READOUT_TIMING_B(Register07)
CNN_READOUT_TIMING_C(Register08)
CNN_READOUT_TIMING_A(Register09)
CNN_READOUT_TIMING_B(Register10)
CNN_READOUT_TIMING_C(Register11)

#undef CNN_READOUT_TIMING_A
#undef CNN_READOUT_TIMING_B
#undef CNN_READOUT_TIMING_C

CNN_REGISTER_BEGIN(Register12, 0x00, 0xFF)
CNN_FIELD(thresholdLow, 0, 8)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register13, 0x00, 0xFF)
CNN_FIELD(thresholdHigh, 0, 8)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register14, 0x02, 0x0F)
CNN_FIELD(lowPassFilterDisable, 0, 1)
CNN_FIELD(lowPassFilter32Not16, 1, 1)
CNN_FIELD(inputAddressInterpretation, 2, 2)
CNN_REGISTER_END

CNN_REGISTER_BEGIN(Register15, 0x00, 0x0F)
CNN_FIELD(probePoint, 0, 4)
CNN_REGISTER_END

}  // namespace cnn::registers::readoutcore

#undef CNN_REGISTER_BEGIN
#undef CNN_FIELD
#undef CNN_REGISTER_END
