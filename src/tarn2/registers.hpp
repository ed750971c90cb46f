// Register generators of the tarn2 chip: one pure function per 8-bit register,
// computing its value from the configuration. Fields are cut to their widths.
#pragma once

#include "tarn2/configuration.hpp"

#include <cstdint>

namespace tarn2::event {

using RegisterByte = std::uint8_t;

// 1 -> 0, 2 -> 1, 4 -> 2, 8 -> 3, anything else -> 0.
RegisterByte translateCNNStride(unsigned long stride);
// Takes the raw factor, as translateDVSPooling does, but is a separate function, so a change to
// one encoding leaves the other alone. The factor comes from a CnnLayerDestination, whose pooling
// validate() checks against CNN_POOLING_VALUES.
RegisterByte translateCNNPooling(unsigned long pooling);
// 2 -> 1, 4 -> 2, anything else -> 0.
RegisterByte translateDVSPooling(unsigned long pooling);
// Takes the channel count itself, not a code. validate(FactoryConfig) limits out_num_channels to
// IN_INTERFACE_OUT_CHANNEL_NUM_MIN through IN_INTERFACE_OUT_CHANNEL_NUM_MAX beforehand.
RegisterByte translateOutNumChannels(std::uint8_t channels);
// bit 0 = !on, bit 1 = !off, bit 2 = !merge.
RegisterByte interpretImageMode(bool merge, bool onChannel, bool offChannel);

// CNN layer blocks: kernel (type 2), bias (type 3), neuron (type 0).

RegisterByte generateLCRegisterKernel0(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
// The digit in the name is the register index inside the block. The kernel table in
// translation.cpp takes that index from the position of the function, so this one must stay second
// there to be written as type 2, index 1.
RegisterByte generateLCRegisterKernel1(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
// The kernel, bias and neuron generators share one parameter list, even where a register needs
// just some of the three records, so that the kernel and bias ones fit the LayerGenerator function
// pointer type.
RegisterByte generateLCRegisterKernel2(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
RegisterByte generateLCRegisterKernel3(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
RegisterByte generateLCRegisterKernel4(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
RegisterByte generateLCRegisterKernel5(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
RegisterByte generateLCRegisterKernel6(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
RegisterByte generateLCRegisterKernel7(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
// Last of the nine kernel registers, index 8. A further one would also need a place in the
// generators array and a higher per-layer count in tarnConfigurationToEvent.
RegisterByte generateLCRegisterKernel8(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
// The bias block counts from 0 again. Its registers are told apart from the kernel ones by the
// type field alone: Bias0 is type 3, index 0, and Kernel0 is type 2, index 0.
RegisterByte generateLCRegisterBias0(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
RegisterByte generateLCRegisterBias1(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
RegisterByte generateLCRegisterBias2(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
RegisterByte generateLCRegisterBias3(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
RegisterByte generateLCRegisterBias4(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
// Last of the six bias registers, index 5.
RegisterByte generateLCRegisterBias5(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
// The neuron block has type 0, the type also used for the readout, input interface and DVS
// registers. There the block number keeps them apart.
RegisterByte generateLCRegisterNeuron0(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
RegisterByte generateLCRegisterNeuron1(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
RegisterByte generateLCRegisterNeuron2(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
RegisterByte generateLCRegisterNeuron3(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
// The one layer generator that also needs the layer number. It therefore does not match
// LayerGenerator, and cnnLayerConfigToNeuronEvent calls the neuron generators directly instead of
// through a table.
RegisterByte generateLCRegisterNeuron4(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug, unsigned long layer);
RegisterByte generateLCRegisterNeuron5(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
RegisterByte generateLCRegisterNeuron6(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
RegisterByte generateLCRegisterNeuron7(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
RegisterByte generateLCRegisterNeuron8(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
RegisterByte generateLCRegisterNeuron9(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
RegisterByte generateLCRegisterNeuron10(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
RegisterByte generateLCRegisterNeuron11(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
RegisterByte generateLCRegisterNeuron12(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);
// Last of the fourteen neuron registers, index 13.
RegisterByte generateLCRegisterNeuron13(const configuration::CnnLayerConfig& config, const configuration::CnnLayerFactoryConfig& factory,
    const configuration::CnnLayerDebugConfig& debug);

// Readout (layer 12): 16 neuron timings packed 6 bits each into Readout0 to Readout11.
RegisterByte generateRORegisterReadout0(const configuration::FactoryConfig& factory);
// Sixteen timings of 6 bits make 96 bits, which fill the twelve bytes exactly. A 6-bit field does
// not line up with an 8-bit register, so a change to one neuron's timing can alter two
// neighbouring registers.
RegisterByte generateRORegisterReadout1(const configuration::FactoryConfig& factory);
RegisterByte generateRORegisterReadout2(const configuration::FactoryConfig& factory);
RegisterByte generateRORegisterReadout3(const configuration::FactoryConfig& factory);
// Four timings take 24 bits, which is three whole registers, so the packing pattern repeats every
// three registers.
RegisterByte generateRORegisterReadout4(const configuration::FactoryConfig& factory);
RegisterByte generateRORegisterReadout5(const configuration::FactoryConfig& factory);
RegisterByte generateRORegisterReadout6(const configuration::FactoryConfig& factory);
RegisterByte generateRORegisterReadout7(const configuration::FactoryConfig& factory);
RegisterByte generateRORegisterReadout8(const configuration::FactoryConfig& factory);
RegisterByte generateRORegisterReadout9(const configuration::FactoryConfig& factory);
RegisterByte generateRORegisterReadout10(const configuration::FactoryConfig& factory);
// Index 11, the last of the timing bytes. All twelve read the factory settings alone, so the
// readout settings have no influence on them.
RegisterByte generateRORegisterReadout11(const configuration::FactoryConfig& factory);
// Index 12 of the readout block. From here the source changes from the factory settings to
// ReadoutConfig.
RegisterByte generateRORegisterThreshold0(const configuration::ReadoutConfig& readout);
// Index 13, directly after Threshold0.
RegisterByte generateRORegisterThreshold1(const configuration::ReadoutConfig& readout);
// Index 14. Mixes user settings and debug settings in one byte, so a change to either record means
// writing this register again.
RegisterByte generateRORegisterRoConf(const configuration::ReadoutConfig& readout,
    const configuration::ReadoutDebugConfig& debug);
// Index 15, the last readout register. It goes back to the factory settings as its source.
RegisterByte generateRORegisterReqDelay(const configuration::FactoryConfig& factory);

// Input interface (layer 13).
RegisterByte generateIIRegisterIiConf0(const configuration::FactoryConfig& factory);
// Index 1 of block 13. The debug record comes first here, the same order in which
// inputInterfaceConfigToEvent takes its arguments.
RegisterByte generateIIRegisterIiConf1(const configuration::IIDebugConfig& debug,
    const configuration::FactoryConfig& factory);

// DVS core (layer 15); there is no register 10.
RegisterByte generateDvsRegisterDvsConf0(const configuration::DvsLayerConfig& dvs);
// Written at index 1. In this block the digit in a name is not the register index: DvsConf0 has
// index 0, and SampConf0 to SampConf3 have 1 to 4.
RegisterByte generateDvsRegisterSampConf0(const configuration::DvsLayerConfig& dvs);
RegisterByte generateDvsRegisterSampConf1(const configuration::DvsLayerConfig& dvs);
RegisterByte generateDvsRegisterSampConf2(const configuration::DvsLayerConfig& dvs);
RegisterByte generateDvsRegisterSampConf3(const configuration::DvsLayerConfig& dvs);
// Written at index 5, after the four SampConf registers, not next to DvsConf0.
RegisterByte generateDvsRegisterDvsConf1(const configuration::DvsLayerConfig& dvs);
RegisterByte generateDvsRegisterDvsConf2(const configuration::DvsLayerConfig& dvs);
// Written at index 7. The first in this block that reads the factory settings of the core instead
// of the layer settings.
RegisterByte generateDvsRegisterDvsDelay(const configuration::DvsCoreFactoryConfig& core);
// Written at index 8. For the SnsConf group the index is the digit in the name plus 8.
RegisterByte generateDvsRegisterSnsConf0(const configuration::DvsCoreFactoryConfig& core);
// Written at index 9. It needs both the layer and the core settings, so a change to either affects
// it.
RegisterByte generateDvsRegisterSnsConf1(const configuration::DvsLayerConfig& dvs, const configuration::DvsCoreFactoryConfig& core);
// Written at index 11. The digit skips 2 because index 10, which would be 2 + 8, does not exist.
RegisterByte generateDvsRegisterSnsConf3(const configuration::DvsCoreFactoryConfig& core);
// Written at index 12. SnsConf4, SnsConf5 and SnsConf7 also take the debug settings, while
// SnsConf6 between them does not.
RegisterByte generateDvsRegisterSnsConf4(const configuration::DvsCoreFactoryConfig& core, const configuration::DvsDebugConfig& debug);
RegisterByte generateDvsRegisterSnsConf5(const configuration::DvsCoreFactoryConfig& core, const configuration::DvsDebugConfig& debug);
RegisterByte generateDvsRegisterSnsConf6(const configuration::DvsCoreFactoryConfig& core);
// Written at index 15, the last of the fifteen DVS registers.
RegisterByte generateDvsRegisterSnsConf7(const configuration::DvsCoreFactoryConfig& core, const configuration::DvsDebugConfig& debug);

}  // namespace tarn2::event
