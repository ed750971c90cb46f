#include "oskel1/wrapper.hpp"

#include "camera/access/oskel1.hpp"

#include <cstdio>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace oskel1 {

namespace board = camera::access::oskel1;

namespace {

[[noreturn]] __attribute__((noinline, cold)) void refuseSynapse(const Oskel1Synapse& s, std::size_t i,
                                                                std::uint16_t address) {
    throw std::invalid_argument("Synapse " + std::to_string(i) + " of neuron address " + std::to_string(address) +
                                " listens to core " + std::to_string(s.listenCoreId) + ", neuron " +
                                std::to_string(s.listenNeuronId) + " as type " +
                                std::to_string(static_cast<std::int64_t>(s.synType)) +
                                ": cores are 0 to 3, neurons 0 to 255, types 0 to 3.");
}

void checkCoreArgument(std::uint8_t coreId) {
    if (coreId >= numCores)
        throw std::invalid_argument("Bad coreId argument (" + std::to_string(coreId) + "): a chip has cores 0 to 3.");
}

}  // namespace

Oskel1Wrapper::Oskel1Wrapper(std::uint16_t deviceId, std::uint8_t busNumber, std::uint8_t devAddress,
                             const std::string& serialNumber)
    : device_(std::make_unique<camera::access::Device>(deviceId, camera::access::deviceTypeOskel1, busNumber,
                                                       devAddress, serialNumber)) {
    std::cout << deviceId << " Oskel1Wrapper created! libcaer init...\n" << std::flush;
}

Oskel1Wrapper::~Oskel1Wrapper() {
    acquiring_.store(false);
    if (acquisition_.joinable()) acquisition_.join();
}

std::string Oskel1Wrapper::toString() const { return device_->toString(); }

void Oskel1Wrapper::set(std::int8_t modAddr, std::uint8_t paramAddr, std::uint32_t param) const {
    device_->configSet(modAddr, paramAddr, param);
}

void Oskel1Wrapper::select(std::uint8_t chipId) const { set(board::moduleChip, board::paramChipId, getCmdChipId(chipId)); }

void Oskel1Wrapper::deviceGone(void* pointer) {
    auto* wrapper = static_cast<Oskel1Wrapper*>(pointer);
    wrapper->acquiring_.store(false);
    if (wrapper->shutdown_ != nullptr) wrapper->shutdown_(wrapper->shutdownPointer_);
}

void Oskel1Wrapper::dataStart(Notify dataAvailable, Notify, void* userPointer, Notify shutdown,
                              void* shutdownPointer) const {
    if (acquisition_.joinable()) throw std::runtime_error(toString() + ": failed to start getting data.");
    shutdown_ = shutdown;
    shutdownPointer_ = shutdownPointer;
    if (!device_->dataStart(nullptr, nullptr, nullptr, &Oskel1Wrapper::deviceGone, const_cast<Oskel1Wrapper*>(this)))
        throw std::runtime_error(toString() + ": failed to start getting data.");
    // Reads wait a little for data, so the acquisition thread does not spin.
    device_->configSet(camera::access::moduleDataExchange, camera::access::paramBlockingRead, 1);
    acquiring_.store(true);
    acquisition_ = std::thread([this, dataAvailable, userPointer] { acquire(dataAvailable, userPointer); });
}

void Oskel1Wrapper::acquire(Notify dataAvailable, void* userPointer) const {
    while (acquiring_.load()) {
        if (dataAvailable != nullptr)
            dataAvailable(userPointer);
        else
            dataGet();
    }
}

std::unique_ptr<PacketContainer> Oskel1Wrapper::dataGet() const { return device_->dataGet(); }

void Oskel1Wrapper::sendDefaultConfig() const {
    if (!device_->sendDefaultConfig()) throw std::runtime_error(toString() + ": failed to send default configuration.");
}

void Oskel1Wrapper::updateParameter(std::uint8_t chipId, std::uint8_t biasAddress, std::uint8_t fineValue,
                                    std::uint8_t coarseValue, bool sexN) {
    if (coarseValue > 7)
        throw std::invalid_argument("Coarse value " + std::to_string(coarseValue) + " is outside 0 to 7.");
    select(chipId);
    board::Bias bias;
    bias.address = biasAddress;
    bias.coarseValue = static_cast<std::uint8_t>(~coarseValue & 0x7);
    bias.fineValue = fineValue;
    bias.enabled = true;
    bias.sexN = sexN;
    bias.typeNormal = true;
    bias.biasHigh = true;
    set(board::moduleChip, board::paramBias, board::biasWord(bias));
}

void Oskel1Wrapper::writePoissonSpikeRate(std::uint16_t neuronAddr, float rateHz) const {
    if (!board::writePoissonRate(*device_, neuronAddr, rateHz)) {
        std::ostringstream text;
        text << toString() << ": failed to write Poisson Spike Rate, rateHz=" << std::fixed << std::setprecision(6)
             << rateHz << ".";
        throw std::runtime_error(text.str());
    }
}

void Oskel1Wrapper::setConfigChipId(std::uint8_t chipId) { select(chipId); }

void Oskel1Wrapper::writeDestinationN(std::uint16_t neuronAddr, std::uint8_t sramId, std::uint8_t virtualCoreId,
                                      bool sx, std::uint8_t dx, bool sy, std::uint8_t dy,
                                      std::uint8_t destinationCore) const {
    const std::uint32_t word = board::sramWord({neuronAddr, sramId, virtualCoreId, sx, dx, sy, dy, destinationCore});
    if (!board::sendChipWords(*device_, {word}))
        throw std::runtime_error(
            toString() + ": failed to write on-chip SRAM, neuronAddr=" + std::to_string(neuronAddr) +
            ", sramId=" + std::to_string(sramId) + ", virtualCoreId=" + std::to_string(virtualCoreId) +
            ", destinationCore=" + std::to_string(destinationCore) + ".");
}

void Oskel1Wrapper::writeSynapse(std::uint16_t inputNeuronAddr, std::uint16_t neuronAddr, std::uint8_t camId,
                                 std::uint8_t synapseType) const {
    const std::uint32_t word = board::camWord({inputNeuronAddr, neuronAddr, camId, synapseType});
    if (!board::sendChipWords(*device_, {word}))
        throw std::runtime_error(toString() +
                                 ": failed to write on-chip CAM, inputNeuronAddr=" + std::to_string(inputNeuronAddr) +
                                 ", neuronAddr=" + std::to_string(neuronAddr) + ", camId=" + std::to_string(camId) +
                                 ", synapseType=" + std::to_string(synapseType) + ".");
}

void Oskel1Wrapper::configSet(std::int8_t modAddr, std::uint8_t paramAddr, std::uint32_t param) {
    set(modAddr, paramAddr, param);
}

void Oskel1Wrapper::writeDestinationWords(const std::uint16_t* data, std::uint32_t baseAddr,
                                          std::size_t numWords) const {
    if (!board::writeFpgaMemory(*device_, data, baseAddr, numWords))
        throw std::runtime_error(toString() + ": failed to write SRAM words to FPGA SRAM, baseAddr=" +
                                 std::to_string(baseAddr) + ", numWords=" + std::to_string(numWords) + ".");
}

void Oskel1Wrapper::clearSynapse(std::uint8_t chipId) const {
    select(chipId);
    set(board::moduleClearCam, 0, 0);
}

void Oskel1Wrapper::clearDestination(std::uint8_t chipId) const {
    select(chipId);
    set(board::moduleClearSram, chipId, 0);
}

void Oskel1Wrapper::monitorNeuron(std::uint8_t chipId, std::uint8_t neuron) const {
    select(chipId);
    set(board::moduleMonitorNeuron, 0, neuron);
}

void Oskel1Wrapper::resetTimestamp() const {
    set(board::moduleSystem, board::paramTimestampReset, 1);
    set(board::moduleSystem, board::paramTimestampReset, 0);
}

void Oskel1Wrapper::resetTau1(std::uint8_t chipId, std::uint8_t core) const {
    checkCoreArgument(core);
    select(chipId);
    set(board::moduleResetTau1, core, 0);
}

void Oskel1Wrapper::resetTau2(std::uint8_t chipId, std::uint8_t core) const {
    checkCoreArgument(core);
    select(chipId);
    set(board::moduleResetTau2, core, 0);
}

void Oskel1Wrapper::setTau2(std::uint8_t chipId, std::uint16_t neuronAddr) const {
    if (neuronAddr >= numCores * numNeurons)
        throw std::invalid_argument("Bad neuronAddr argument (" + std::to_string(neuronAddr) +
                                    "): a chip has neurons 0 to 1023 (core * 256 + neuron).");
    select(chipId);
    set(board::moduleSetTau2, static_cast<std::uint8_t>(neuronAddr >> 8), neuronAddr & 0xFFu);
}

void appendNeuronDiff(const Oskel1Neuron& current, const Oskel1Neuron& target, std::vector<std::uint32_t>& words) {
    const std::uint16_t address = neuronAddress(current);
    for (std::size_t i = 0; i < numSynapses; ++i) {
        const Oskel1Synapse& s = target.synapses[i];
        if (sameSynapse(current.synapses[i], s)) continue;
        // The word's input neuron is the listened core's 2 bits over the neuron's 8.
        if (s.listenCoreId >= numCores || s.listenNeuronId >= numNeurons ||
            static_cast<std::uint32_t>(s.synType) > 3)
            refuseSynapse(s, i, address);
        const auto input = static_cast<std::uint16_t>(s.listenCoreId * 256u | s.listenNeuronId);
        words.push_back(
            board::camWord({input, address, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(s.synType)}));
    }
    for (std::size_t j = 0; j < numDestinations; ++j) {
        const Oskel1Destination& d = target.destinations[j];
        if (sameDestination(current.destinations[j], d)) continue;
        words.push_back(board::sramWord(
            {address, static_cast<std::uint8_t>(j), d.virtualCoreId, d.sx != 0, d.dx, d.sy != 0, d.dy, d.coreMask}));
    }
}

void Oskel1Wrapper::sendBatch(std::uint8_t chipId, const std::vector<std::uint32_t>& words) const {
    if (words.empty()) return;
    set(board::moduleChip, board::paramChipId, getCmdChipId(chipId));
    if (!board::sendChipWords(*device_, words))
        throw std::runtime_error(
            toString() + ": failed to send USB config data to device, numConfig=" + std::to_string(words.size()) + ".");
}

namespace {

void checkShape(const Oskel1Configuration& current, const Oskel1Configuration& target) {
    if (current.chips.size() != numChips || target.chips.size() != numChips)
        throw std::invalid_argument(
            "An oskel1 configuration holds " + std::to_string(numChips) + " chips, not " +
            std::to_string(current.chips.size() != numChips ? current.chips.size() : target.chips.size()) + ".");
}

}  // namespace

void Oskel1Wrapper::applyDiffStateByCore(const Oskel1Configuration& current, const Oskel1Configuration& target,
                                         std::uint8_t chipId, std::uint8_t coreId) const {
    getCmdChipId(chipId);
    checkCoreArgument(coreId);
    checkShape(current, target);
    std::vector<std::uint32_t> words;
    const Oskel1Core& from = current.chips[chipId].cores[coreId];
    const Oskel1Core& to = target.chips[chipId].cores[coreId];
    for (std::size_t n = 0; n < numNeurons; ++n) appendDiffConfigToVec(from.neurons[n], to.neurons[n], words);
    sendBatch(chipId, words);
}

void Oskel1Wrapper::applyDiffStateByChip(const Oskel1Configuration& current, const Oskel1Configuration& target,
                                         std::uint8_t chipId) const {
    getCmdChipId(chipId);
    checkShape(current, target);
    std::vector<std::uint32_t> words;
    for (std::size_t c = 0; c < numCores; ++c)
        for (std::size_t n = 0; n < numNeurons; ++n)
            appendDiffConfigToVec(current.chips[chipId].cores[c].neurons[n], target.chips[chipId].cores[c].neurons[n],
                                  words);
    sendBatch(chipId, words);
}

void Oskel1Wrapper::applyDiffStateByConfig(const Oskel1Configuration& current,
                                           const Oskel1Configuration& target) const {
    checkShape(current, target);
    for (std::uint8_t k = 0; k < numChips; ++k) applyDiffStateByChip(current, target, k);
}

}  // namespace oskel1
