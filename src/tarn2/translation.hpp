// A whole tarn2 configuration as the ordered list of register and memory writes that
// programs the chip. Nothing is validated here: validate first.
#pragma once

#include "tarn2/configuration.hpp"
#include "tarn2/events.hpp"

#include <vector>

namespace tarn2::event {

using EventList = std::vector<InputEvent>;

// Layers 0 to 8 (registers, weights, biases, neuron states), then readout, input
// interface and DVS core registers. A tensor element outside its array's storage
// throws std::out_of_range.
EventList tarnConfigurationToEvent(const configuration::TarnConfiguration& config);
// The same translation under its second name.
inline EventList tarnConfigToEvent(const configuration::TarnConfiguration& config) {
    return tarnConfigurationToEvent(config);
}

// Kernel, bias and neuron registers, then weights, biases and neuron states of one layer.
void cnnLayerConfigToEvent(const configuration::CnnLayerConfig& config,
                           const configuration::CnnLayerFactoryConfig& factory,
                           const configuration::CnnLayerDebugConfig& debug, unsigned long layer, EventList& events);
void cnnLayerConfigToKernelEvent(const configuration::CnnLayerConfig& config,
                                 const configuration::CnnLayerFactoryConfig& factory,
                                 const configuration::CnnLayerDebugConfig& debug, unsigned long layer,
                                 EventList& events);
void cnnLayerConfigToBiasEvent(const configuration::CnnLayerConfig& config,
                               const configuration::CnnLayerFactoryConfig& factory,
                               const configuration::CnnLayerDebugConfig& debug, unsigned long layer,
                               EventList& events);
void cnnLayerConfigToNeuronEvent(const configuration::CnnLayerConfig& config,
                                 const configuration::CnnLayerFactoryConfig& factory,
                                 const configuration::CnnLayerDebugConfig& debug, unsigned long layer,
                                 EventList& events);

void readoutConfigToEvent(const configuration::ReadoutConfig& readout, const configuration::FactoryConfig& factory,
                          const configuration::ReadoutDebugConfig& debug, EventList& events);
void inputInterfaceConfigToEvent(const configuration::IIDebugConfig& debug,
                                 const configuration::FactoryConfig& factory, EventList& events);
void dvsLayerConfigToEvent(const configuration::DvsLayerConfig& dvs, const configuration::DvsCoreFactoryConfig& core,
                           const configuration::DvsDebugConfig& debug, EventList& events);

void weightsArrayToEvents(unsigned long layer, const util::tensor::Array<signed char, 4>& weights,
                          const util::tensor::Array<bool, 4>& kill, EventList& events);
void biasArrayToEvents(unsigned long layer, const util::tensor::Array<short, 1>& biases,
                       const util::tensor::Array<bool, 1>& kill, EventList& events);
void neuronStatesArrayToEvents(unsigned long layer, const util::tensor::Array<short, 3>& states,
                               const util::tensor::Array<bool, 3>& kill, EventList& events);

// Number of bits needed to write v; 0 for 0.
unsigned bitlen(unsigned long long v);

}  // namespace tarn2::event
