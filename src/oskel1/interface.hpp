// The oskel1 board as its model and stimulus generators reach it: configuration sets of
// (module, parameter address, value), bias, CAM and SRAM writes of one chip, memory writes
// of the FPGA, and the data stream. Every chip-addressed operation first selects its chip
// (ids 0-3; a larger id selects nothing, so the write goes to the chip selected last):
// the selection and the write are two calls, so chip-addressed operations must not run
// on two threads at once.
#pragma once

#include "camera/access/access.hpp"
#include "oskel1/configuration.hpp"
#include "trelk/reflect/reflection.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace oskel1 {

enum class DeviceType { Oskel = 0 };

class DeviceInterface {
public:
    virtual ~DeviceInterface() = default;
    virtual DeviceType getDeviceType() const = 0;
};

using Notify = camera::access::Notify;
using PacketContainer = camera::access::EventPacketContainer;

class Oskel1Interface : public DeviceInterface {
public:
    // Starts the data stream: `dataAvailable(userPointer)` is called on the board's
    // acquisition thread whenever data may be waiting, until the interface is destroyed.
    virtual void dataStart(Notify dataAvailable, Notify dataConsumed, void* userPointer, Notify shutdown,
                           void* shutdownPointer) const = 0;
    // The next container, or none when nothing is waiting.
    virtual std::unique_ptr<PacketContainer> dataGet() const = 0;
    virtual void sendDefaultConfig() const = 0;
    // Coarse 0 is the smallest range here, the largest on the board: it is sent inverted.
    virtual void updateParameter(std::uint8_t chipId, std::uint8_t biasAddress, std::uint8_t fineValue,
                                 std::uint8_t coarseValue, bool sexN) = 0;
    virtual void writePoissonSpikeRate(std::uint16_t neuronAddr, float rateHz) const = 0;
    virtual void setConfigChipId(std::uint8_t chipId) = 0;
    virtual void writeDestinationN(std::uint16_t neuronAddr, std::uint8_t sramId, std::uint8_t virtualCoreId, bool sx,
                                   std::uint8_t dx, bool sy, std::uint8_t dy, std::uint8_t destinationCore) const = 0;
    virtual void writeSynapse(std::uint16_t inputNeuronAddr, std::uint16_t neuronAddr, std::uint8_t camId,
                              std::uint8_t synapseType) const = 0;
    virtual void configSet(std::int8_t modAddr, std::uint8_t paramAddr, std::uint32_t param) = 0;
    virtual void writeDestinationWords(const std::uint16_t* data, std::uint32_t baseAddr,
                                       std::size_t numWords) const = 0;
    virtual void clearSynapse(std::uint8_t chipId) const = 0;
    virtual void clearDestination(std::uint8_t chipId) const = 0;
    // Send the CAM and SRAM words of the entries of `target` that differ from `current`
    // (the configuration the board holds): one batch per chip, nothing when nothing
    // differs. Configurations must hold 4 chips; chip and core ids above 3 are refused.
    virtual void applyDiffStateByConfig(const Oskel1Configuration& current,
                                        const Oskel1Configuration& target) const = 0;
    virtual void applyDiffStateByChip(const Oskel1Configuration& current, const Oskel1Configuration& target,
                                      std::uint8_t chipId) const = 0;
    virtual void applyDiffStateByCore(const Oskel1Configuration& current, const Oskel1Configuration& target,
                                      std::uint8_t chipId, std::uint8_t coreId) const = 0;
    virtual void monitorNeuron(std::uint8_t chipId, std::uint8_t neuron) const = 0;
    virtual void resetTimestamp() const = 0;
    virtual void resetTau1(std::uint8_t chipId, std::uint8_t core) const = 0;
    virtual void resetTau2(std::uint8_t chipId, std::uint8_t core) const = 0;
    // neuronAddr = core * 256 + neuron.
    virtual void setTau2(std::uint8_t chipId, std::uint16_t neuronAddr) const = 0;
};
TRELK_REFLECT_HERE(Oskel1Interface) {
    static constexpr auto methods() {
        return trelk::entries(trelk::method("monitorNeuron", &T::monitorNeuron),
                              trelk::method("resetTimestamp", &T::resetTimestamp),
                              trelk::method("reset_tau_1", &T::resetTau1), trelk::method("reset_tau_2", &T::resetTau2),
                              trelk::method("set_tau_2", &T::setTau2));
    }
};

}  // namespace oskel1
