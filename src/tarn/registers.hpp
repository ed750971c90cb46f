// Register types of the four block kinds of the chip: layer core (one per convolutional
// layer), DVS core, input interface and readout core. Every register keeps its 8-bit
// value in a 16-bit word; each field accessor refers to that word and knows its offset
// and width. Assigning a field keeps as many low bits of the value as the field is wide.
#pragma once

#include <cstdint>

namespace tarn::registers {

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

}  // namespace tarn::registers

#define TARN_REGISTER_BEGIN(Name, Default, Defined)                                                \
    struct Name {                                                                                  \
        static constexpr std::uint16_t defaultValue = Default;                                     \
        static constexpr std::uint16_t definedBits = Defined;                                      \
        std::uint16_t word = Default;                                                              \
        constexpr Name() = default;                                                                \
        constexpr explicit Name(std::uint16_t value) : word(static_cast<std::uint16_t>(value & Defined)) {} \
        constexpr std::uint16_t value() const { return word; }                                     \
        bool operator==(const Name& other) const { return word == other.word; }

#define TARN_FIELD(name, offset, width)                                                                 \
    ::tarn::registers::Field<offset, width> name() { return ::tarn::registers::Field<offset, width>(word); } \
    std::uint16_t name() const {                                                                        \
        return static_cast<std::uint16_t>((word >> (offset)) & ((1u << (width)) - 1u));                 \
    }

#define TARN_REGISTER_END \
    }                     \
    ;

namespace tarn::registers::dvscore {

TARN_REGISTER_BEGIN(Register00, 0x00, 0xFF)
TARN_FIELD(offChannelDisabled, 0, 1)
TARN_FIELD(onChannelDisabled, 1, 1)
TARN_FIELD(mergeDisabled, 2, 1)
TARN_FIELD(mirrorDiagonal, 3, 1)
TARN_FIELD(destination0Enable, 4, 1)
TARN_FIELD(destination1Enable, 5, 1)
TARN_FIELD(monitorEnable, 6, 1)
TARN_FIELD(monitorSensorEnable, 7, 1)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register01, 0x00, 0xFF)
TARN_FIELD(poolingX2, 0, 1)
TARN_FIELD(originX, 1, 7)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register02, 0x00, 0xFF)
TARN_FIELD(poolingY2, 0, 1)
TARN_FIELD(originY, 1, 7)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register03, 0x00, 0xFF)
TARN_FIELD(mirrorX, 0, 1)
TARN_FIELD(cutX, 1, 7)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register04, 0x00, 0xFF)
TARN_FIELD(mirrorY, 0, 1)
TARN_FIELD(cutY, 1, 7)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register05, 0x00, 0xFF)
TARN_FIELD(destination0Layer, 0, 4)
TARN_FIELD(destination1Layer, 4, 4)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register06, 0x00, 0xFF)
TARN_FIELD(constantLow, 0, 4)
TARN_FIELD(constantHigh, 4, 4)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register07, 0x40, 0xFF)
TARN_FIELD(sensorTiming, 0, 8)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register08, 0x00, 0xFF)
TARN_FIELD(currentControlP3, 0, 4)
TARN_FIELD(currentControlP4, 4, 4)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register09, 0x10, 0x7F)
TARN_FIELD(currentControlP5, 0, 4)
TARN_FIELD(passSensorEvents, 4, 1)
TARN_FIELD(poolingX4, 5, 1)
TARN_FIELD(poolingY4, 6, 1)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register10, 0x00, 0x0F)
TARN_FIELD(probePoint, 0, 4)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register11, 0x00, 0xFF)
TARN_FIELD(currentControlP6, 0, 4)
TARN_FIELD(currentControlP7, 4, 4)
TARN_REGISTER_END

}  // namespace tarn::registers::dvscore

namespace tarn::registers::inputinterface {

TARN_REGISTER_BEGIN(Register00, 0x03, 0xFB)
TARN_FIELD(monitorInputEnable, 0, 1)
TARN_FIELD(ioDriveStrength, 1, 1)
TARN_FIELD(router0, 3, 5)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register01, 0x00, 0xFF)
TARN_FIELD(router1, 0, 5)
TARN_FIELD(router2Low, 5, 3)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register02, 0x00, 0x7F)
TARN_FIELD(router2High, 0, 2)
TARN_FIELD(router3, 2, 5)
TARN_REGISTER_END

}  // namespace tarn::registers::inputinterface

namespace tarn::registers::layercore {

TARN_REGISTER_BEGIN(Register00, 0x00, 0xFF)
TARN_FIELD(paddingX, 0, 3)
TARN_FIELD(paddingY, 3, 3)
TARN_FIELD(strideX, 6, 2)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register01, 0x00, 0x3F)
TARN_FIELD(strideY, 0, 2)
TARN_FIELD(kernelSizeMinusOne, 2, 4)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register02, 0x00, 0xFF)
TARN_FIELD(inputFeaturesLow, 0, 8)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register03, 0x00, 0xFF)
TARN_FIELD(inputFeaturesHigh, 0, 2)
TARN_FIELD(outputSizeX, 2, 6)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register04, 0x00, 0xFF)
TARN_FIELD(outputSizeY, 0, 6)
TARN_FIELD(outputFeaturesLow, 6, 2)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register05, 0x00, 0xFF)
TARN_FIELD(outputFeaturesHigh, 0, 8)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register06, 0x20, 0xFF)
TARN_FIELD(kernelSkipMemoryCell, 0, 1)
TARN_FIELD(kernelClockPulse, 1, 7)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register07, 0x50, 0xFF)
TARN_FIELD(kernelClockSetup, 0, 6)
TARN_FIELD(kernelMacroRead, 6, 2)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register08, 0x40, 0xFF)
TARN_FIELD(kernelBistMemorySubBlock, 0, 3)
TARN_FIELD(kernelBistWordPart, 3, 2)
TARN_FIELD(kernelBistEnable, 5, 1)
TARN_FIELD(kernelBistReadTiming, 6, 2)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register09, 0x00, 0x1F)
TARN_FIELD(kernelProbePoint, 0, 4)
TARN_FIELD(kernelProbeEnable, 4, 1)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register16, 0x00, 0xFF)
TARN_FIELD(outputSizeX, 0, 6)
TARN_FIELD(leakEnable, 6, 1)
TARN_FIELD(leakProbeEnable, 7, 1)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register17, 0x00, 0x7F)
TARN_FIELD(outputSizeY, 0, 6)
TARN_FIELD(leakSkipMemoryCell, 6, 1)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register18, 0x00, 0xFF)
TARN_FIELD(outputFeaturesLow, 0, 8)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register19, 0x40, 0xFF)
TARN_FIELD(outputFeaturesHigh, 0, 2)
TARN_FIELD(leakClockSetup, 2, 6)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register20, 0x41, 0xFF)
TARN_FIELD(leakMacroRead, 0, 2)
TARN_FIELD(leakClockPulse, 2, 6)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register21, 0x04, 0xFF)
TARN_FIELD(leakBistWordPart, 0, 1)
TARN_FIELD(leakBistEnable, 1, 1)
TARN_FIELD(leakBistReadTiming, 2, 2)
TARN_FIELD(leakProbePoint, 4, 4)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register32, 0x00, 0xFF)
TARN_FIELD(destination0Pooling, 0, 2)
TARN_FIELD(destination1Pooling, 2, 2)
TARN_FIELD(destination0Layer, 4, 4)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register33, 0x00, 0xFF)
TARN_FIELD(destination0FeatureShiftLow, 0, 8)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register34, 0x00, 0xFF)
TARN_FIELD(destination0FeatureShiftHigh, 0, 2)
TARN_FIELD(destination1FeatureShiftLow, 2, 6)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register35, 0x00, 0x7F)
TARN_FIELD(destination1FeatureShiftHigh, 0, 4)
TARN_FIELD(destination0Enable, 4, 1)
TARN_FIELD(destination1Enable, 5, 1)
TARN_FIELD(monitorEnable, 6, 1)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register36, 0x00, 0xFF)
TARN_FIELD(destination1Layer, 0, 4)
TARN_FIELD(layerNumber, 4, 4)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register37, 0x00, 0xFF)
TARN_FIELD(outputSizeX, 0, 6)
TARN_FIELD(outputFeaturesLow, 6, 2)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register38, 0x00, 0xFF)
TARN_FIELD(outputFeaturesHigh, 0, 8)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register39, 0x00, 0xFF)
TARN_FIELD(thresholdHighLow, 0, 8)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register40, 0x00, 0xFF)
TARN_FIELD(thresholdHighHigh, 0, 8)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register41, 0x00, 0xFF)
TARN_FIELD(thresholdLowLow, 0, 8)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register42, 0x00, 0xFF)
TARN_FIELD(thresholdLowHigh, 0, 8)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register43, 0x40, 0xFF)
TARN_FIELD(returnToZero, 0, 1)
TARN_FIELD(neuronSkipMemoryDefect, 1, 1)
TARN_FIELD(neuronClockSetup, 2, 6)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register44, 0x41, 0xFF)
TARN_FIELD(neuronMacroRead, 0, 2)
TARN_FIELD(neuronClockPulse, 2, 6)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register45, 0x40, 0xFF)
TARN_FIELD(neuronBistMemorySubBlock, 0, 3)
TARN_FIELD(neuronBistWordPart, 3, 2)
TARN_FIELD(neuronBistEnable, 5, 1)
TARN_FIELD(neuronBistReadTiming, 6, 2)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register46, 0x00, 0x1F)
TARN_FIELD(neuronProbeEnable, 0, 1)
TARN_FIELD(neuronProbePoint, 1, 4)
TARN_REGISTER_END

}  // namespace tarn::registers::layercore

namespace tarn::registers::readoutcore {

// Registers 0 to 11 hold the 96-bit readout timing stream, eight bits each; their fields
// are the parts of the 3-bit delays that fall into the register, low part first.
#define TARN_READOUT_TIMING_A(Name)   \
    TARN_REGISTER_BEGIN(Name, 0x3C, 0xFF) \
    TARN_FIELD(part0, 0, 3)           \
    TARN_FIELD(part1, 3, 3)           \
    TARN_FIELD(part2, 6, 2)           \
    TARN_REGISTER_END
#define TARN_READOUT_TIMING_B(Name)   \
    TARN_REGISTER_BEGIN(Name, 0xCF, 0xFF) \
    TARN_FIELD(part0, 0, 1)           \
    TARN_FIELD(part1, 1, 3)           \
    TARN_FIELD(part2, 4, 3)           \
    TARN_FIELD(part3, 7, 1)           \
    TARN_REGISTER_END
#define TARN_READOUT_TIMING_C(Name)   \
    TARN_REGISTER_BEGIN(Name, 0xF3, 0xFF) \
    TARN_FIELD(part0, 0, 2)           \
    TARN_FIELD(part1, 2, 3)           \
    TARN_FIELD(part2, 5, 3)           \
    TARN_REGISTER_END

TARN_READOUT_TIMING_A(Register00)
TARN_READOUT_TIMING_B(Register01)
TARN_READOUT_TIMING_C(Register02)
TARN_READOUT_TIMING_A(Register03)
TARN_READOUT_TIMING_B(Register04)
TARN_READOUT_TIMING_C(Register05)
TARN_READOUT_TIMING_A(Register06)
TARN_READOUT_TIMING_B(Register07)
TARN_READOUT_TIMING_C(Register08)
TARN_READOUT_TIMING_A(Register09)
TARN_READOUT_TIMING_B(Register10)
TARN_READOUT_TIMING_C(Register11)

#undef TARN_READOUT_TIMING_A
#undef TARN_READOUT_TIMING_B
#undef TARN_READOUT_TIMING_C

TARN_REGISTER_BEGIN(Register12, 0x00, 0xFF)
TARN_FIELD(thresholdLow, 0, 8)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register13, 0x00, 0xFF)
TARN_FIELD(thresholdHigh, 0, 8)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register14, 0x02, 0x0F)
TARN_FIELD(lowPassFilterDisable, 0, 1)
TARN_FIELD(lowPassFilter32Not16, 1, 1)
TARN_FIELD(inputAddressInterpretation, 2, 2)
TARN_REGISTER_END

TARN_REGISTER_BEGIN(Register15, 0x00, 0x0F)
TARN_FIELD(probePoint, 0, 4)
TARN_REGISTER_END

}  // namespace tarn::registers::readoutcore

#undef TARN_REGISTER_BEGIN
#undef TARN_FIELD
#undef TARN_REGISTER_END
