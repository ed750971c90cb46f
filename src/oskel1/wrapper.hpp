// The oskel1 board opened through the camera-access layer.
#pragma once

#include "oskel1/interface.hpp"

#include <atomic>
#include <string>
#include <thread>

namespace oskel1 {

// Appends the CAM words of the synapses of `target` that differ from `current`, then the
// SRAM words of the differing destinations, addressed by `current`'s core and neuron ids.
void appendNeuronDiff(const Oskel1Neuron& current, const Oskel1Neuron& target, std::vector<std::uint32_t>& words);

class Oskel1Wrapper : public Oskel1Interface {
public:
    // Opens the first board of the access layer's oskel1 type that matches the
    // restrictions (bus 0, address 0 and an empty serial number restrict nothing).
    explicit Oskel1Wrapper(std::uint16_t deviceId, std::uint8_t busNumber = 0, std::uint8_t devAddress = 0,
                           const std::string& serialNumber = {});
    // Ends the acquisition thread, then closes the board; sends nothing itself.
    ~Oskel1Wrapper() override;
    Oskel1Wrapper(const Oskel1Wrapper&) = delete;
    Oskel1Wrapper& operator=(const Oskel1Wrapper&) = delete;

    // The device string of the board's information record.
    std::string toString() const;

    void dataStart(Notify dataAvailable, Notify dataConsumed, void* userPointer, Notify shutdown,
                   void* shutdownPointer) const override;
    std::unique_ptr<PacketContainer> dataGet() const override;
    void sendDefaultConfig() const override;
    void updateParameter(std::uint8_t chipId, std::uint8_t biasAddress, std::uint8_t fineValue,
                         std::uint8_t coarseValue, bool sexN) override;
    void writePoissonSpikeRate(std::uint16_t neuronAddr, float rateHz) const override;
    void setConfigChipId(std::uint8_t chipId) override;
    void writeDestinationN(std::uint16_t neuronAddr, std::uint8_t sramId, std::uint8_t virtualCoreId, bool sx,
                           std::uint8_t dx, bool sy, std::uint8_t dy, std::uint8_t destinationCore) const override;
    void writeSynapse(std::uint16_t inputNeuronAddr, std::uint16_t neuronAddr, std::uint8_t camId,
                      std::uint8_t synapseType) const override;
    void configSet(std::int8_t modAddr, std::uint8_t paramAddr, std::uint32_t param) override;
    void writeDestinationWords(const std::uint16_t* data, std::uint32_t baseAddr, std::size_t numWords) const override;
    void clearSynapse(std::uint8_t chipId) const override;
    void clearDestination(std::uint8_t chipId) const override;
    void applyDiffStateByConfig(const Oskel1Configuration& current, const Oskel1Configuration& target) const override;
    void applyDiffStateByChip(const Oskel1Configuration& current, const Oskel1Configuration& target,
                              std::uint8_t chipId) const override;
    void applyDiffStateByCore(const Oskel1Configuration& current, const Oskel1Configuration& target,
                              std::uint8_t chipId, std::uint8_t coreId) const override;
    DeviceType getDeviceType() const override { return DeviceType::Oskel; }
    void monitorNeuron(std::uint8_t chipId, std::uint8_t neuron) const override;
    void resetTimestamp() const override;
    void resetTau1(std::uint8_t chipId, std::uint8_t core) const override;
    void resetTau2(std::uint8_t chipId, std::uint8_t core) const override;
    void setTau2(std::uint8_t chipId, std::uint16_t neuronAddr) const override;

    // appendNeuronDiff.
    void appendDiffConfigToVec(const Oskel1Neuron& current, const Oskel1Neuron& target,
                               std::vector<std::uint32_t>& words) const {
        appendNeuronDiff(current, target, words);
    }

private:
    void set(std::int8_t modAddr, std::uint8_t paramAddr, std::uint32_t param) const;
    void select(std::uint8_t chipId) const;
    // Selects the chip and sends the words; nothing at all for no words.
    void sendBatch(std::uint8_t chipId, const std::vector<std::uint32_t>& words) const;
    void acquire(Notify dataAvailable, void* userPointer) const;
    static void deviceGone(void* wrapper);

    mutable Notify shutdown_ = nullptr;
    mutable void* shutdownPointer_ = nullptr;

    std::unique_ptr<camera::access::Device> device_;
    mutable std::atomic<bool> acquiring_{false};
    mutable std::thread acquisition_;
};

}  // namespace oskel1
