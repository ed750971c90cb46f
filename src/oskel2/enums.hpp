// Enumerations of the oskel2 chip configuration.
#pragma once

#include "trelk/reflect/enum.hpp"

#include <cstdint>

namespace oskel2 {

// The three bias generators of a chip.
enum class ParamGen : int { PG0 = 0, PG1 = 1, PG2 = 2 };

// Current type of a bias.
enum class ParameterType : int { p = 0, n = 1 };

// The dendrite a synapse acts on; each value is its bit in the synapse configuration.
enum class Dendrite : std::uint16_t { none = 0, shunt = 128, nmda = 256, gaba = 512, ampa = 1024 };

// Sensor attached to the DVS input interface; the value goes to AER register 0 unchanged.
enum class DvsMode : std::int32_t { Dvs128 = 0, Davis240c = 2, Davis346 = 4 };

// AER control registers of a chip.
enum class AercRegister : int {
    DvsControl = 0,
    DvsOrigin = 1,
    DvsMax = 2,
    BioampControl = 3,
    BioampRoutes = 4,
    SadcDisable01 = 5,
    SadcDisable23 = 6,
    MonitorBufferEnable = 7,
};

// Latch ids: 0 is a core's neuron monitor, 1 to 14 the neuron latches.
enum class Latch : int {
    NeuronMonitor = 0,
    SoDc = 1,
    SoAdaptation = 2,
    SoifKill = 3,
    CohoCaMem = 4,
    HoEnable = 5,
    HoSoDe = 6,
    DeamAmpa = 7,
    DenmNmda = 8,
    DeConductance = 9,
    DeamAlpha = 10,
    DenmAlpha = 11,
    DeMux = 12,
    SoifType = 13,
    HoActive = 14,
};

// Bit positions inside AER register 7 (monitor buffer enables).
enum class MonitorBufferEnableBits : int {
    SyawStdbufAnCore2 = 0,
    SyawStdbufAnCore3 = 1,
    SyawStdbufAnCore0 = 2,
    SyawStdbufAnCore1 = 3,
    NeuronMonitorCore0 = 4,
    NeuronMonitorCore1 = 5,
    NeuronMonitorCore2 = 6,
    NeuronMonitorCore3 = 7,
    Pg0ReferenceMonitor = 8,
    Pg1ReferenceMonitor = 9,
    PulseExtender1Core0 = 10,
    PulseExtender2Core0 = 11,
    PulseExtender1Core1 = 12,
    PulseExtender2Core1 = 13,
    PulseExtender1Core2 = 14,
    PulseExtender2Core2 = 15,
    PulseExtender1Core3 = 16,
    PulseExtender2Core3 = 17,
    ParamGen0Powerdown = 18,
    ParamGen1Powerdown = 19,
};

}  // namespace oskel2

TRELK_ENUM(oskel2::ParamGen, PG0, PG1, PG2);
TRELK_ENUM(oskel2::ParameterType, p, n);
TRELK_ENUM(oskel2::Dendrite, none, shunt, nmda, gaba, ampa);
TRELK_ENUM(oskel2::DvsMode, Dvs128, Davis240c, Davis346);
TRELK_ENUM(oskel2::AercRegister, DvsControl, DvsOrigin, DvsMax, BioampControl, BioampRoutes, SadcDisable01,
           SadcDisable23, MonitorBufferEnable);
TRELK_ENUM(oskel2::Latch, NeuronMonitor, SoDc, SoAdaptation, SoifKill, CohoCaMem, HoEnable, HoSoDe, DeamAmpa,
           DenmNmda, DeConductance, DeamAlpha, DenmAlpha, DeMux, SoifType, HoActive);
TRELK_ENUM(oskel2::MonitorBufferEnableBits, SyawStdbufAnCore2, SyawStdbufAnCore3, SyawStdbufAnCore0,
           SyawStdbufAnCore1, NeuronMonitorCore0, NeuronMonitorCore1, NeuronMonitorCore2, NeuronMonitorCore3,
           Pg0ReferenceMonitor, Pg1ReferenceMonitor, PulseExtender1Core0, PulseExtender2Core0, PulseExtender1Core1,
           PulseExtender2Core1, PulseExtender1Core2, PulseExtender2Core2, PulseExtender1Core3, PulseExtender2Core3,
           ParamGen0Powerdown, ParamGen1Powerdown);
