/*
 * Finds oskel1 boards, brings an opened one into a known state, and then keeps it in step with
 * configuration_, the record that each apply is compared with. Writes follow one pattern: check
 * the input, send what differs, then record it, so that a failed write is still seen as a
 * difference by the next apply. In the other direction, the acquisition thread enters through
 * callbackDispatcher, and dataCallback decodes a container and hands its events to sourceNode_.
 * That path leaves configuration_ alone.
 */
#include "oskel1/model.hpp"

#include "camera/access/oskel1.hpp"
#include "oskel1/wrapper.hpp"

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <thread>

namespace oskel1 {

namespace access = camera::access;

std::uint8_t Oskel1Model::deviceId = 0;

std::vector<device::DeviceInfo> Oskel1Discoverer::getDevices() const {
    std::vector<access::DiscoveryResult> found;
    try {
        found = access::discover(-1);
    } catch (const std::exception&) {
        throw std::runtime_error("Device Discovery: failed discovery operation.");
    }
    std::vector<device::DeviceInfo> boards;
    for (const access::DiscoveryResult& result : found) {
        if (result.deviceType != access::deviceTypeOskel1) continue;
        boards.emplace_back(result.info.deviceSerialNumber, result.info.deviceUSBBusNumber,
                            result.info.deviceUSBDeviceAddress, result.info.logicVersion, OSKEL1_BOARD_NAME, 0);
    }
    return boards;
}

// Null packets and packets of other types are skipped. In a data word, bits 1 to 5 hold the core,
// bits 6 to 11 the chip field and the bits from 12 up the neuron. A spike word of 819268 = 200 *
// 4096 + 1 * 64 + 2 * 2 thus reads as neuron 200, chip 1, core 2.
std::vector<Oskel1Event> decodeSpikes(const PacketContainer& container) {
    std::vector<Oskel1Event> events;
    for (const auto& packet : container.packets) {
        if (!packet || packet->type() != access::PacketType::spike) continue;
        const std::int32_t overflow = packet->header().eventTSOverflow;
        for (std::size_t i = 0; i < packet->size(); ++i) {
            const std::uint32_t data = packet->dataWord(i);
            const std::int64_t full = access::fullTimestamp(overflow, packet->timestamp(i));
            // Events carry the low 32 bits only: a full time of 4294967301 becomes 5. The log line
            // below prints the full value.
            const auto timestamp = static_cast<std::uint32_t>(full);
            // The marker is compared with all six bits of the chip field, before the spike branch
            // cuts that field down to two bits; after the cut a wrap could no longer be told from
            // a spike.
            if (((data >> 6) & 0x3F) == access::oskel1::chipFieldWrap) {
                std::cout << "TimestampWrapEvent at t " << full << "\n";
                events.emplace_back(TimestampWrapEvent{timestamp});
            } else {
                Spike spike;
                spike.timestamp = timestamp;
                spike.neuronId = static_cast<std::uint16_t>(data >> 12);
                spike.coreId = static_cast<std::uint8_t>((data >> 1) & 0x1F);
                spike.chipId = static_cast<std::uint8_t>((data >> 6) & 0x3);
                events.emplace_back(spike);
            }
        }
    }
    return events;
}

namespace {

std::unique_ptr<Oskel1Interface> openBoard(const device::DeviceInfo& info) {
    // The id is taken before the board is opened, so an open that throws still uses one up.
    const std::uint8_t id = Oskel1Model::deviceId++;
    // A record from discovery names its board: open that one, not the first one found.
    return std::make_unique<Oskel1Wrapper>(id, static_cast<std::uint8_t>(info.usb_bus_number & 0xFF),
                                           static_cast<std::uint8_t>(info.usb_device_address & 0xFF),
                                           info.serial_number);
}

void checkIds(std::uint8_t chipId, std::uint8_t coreId) {
    if (chipId >= numChips || coreId >= numCores)
        throw std::invalid_argument("Bad chip or core (" + std::to_string(chipId) + ", " + std::to_string(coreId) +
                                    "): an oskel1 board has chips 0 to 3 of cores 0 to 3.");
}

// An apply refuses a chip id as the board's chip selection does ("Bad chipId argument ..."),
// then a core or a configuration out of the board's shape.
void checkTarget(const Oskel1Configuration& target, std::uint8_t chipId, std::uint8_t coreId = 0) {
    // Called for its exception alone; the command it returns is not needed here.
    getCmdChipId(chipId);
    checkIds(chipId, coreId);
    // The callers index target.chips by chip id right after this, so a shorter list would be read
    // past its end.
    if (target.chips.size() != numChips)
        throw std::invalid_argument("An oskel1 configuration holds " + std::to_string(numChips) + " chips, not " +
                                    std::to_string(target.chips.size()) + ".");
}

}  // namespace

Oskel1Model::Oskel1Model(const device::DeviceInfo& info) : device_(openBoard(info)) { start(); }

Oskel1Model::Oskel1Model(std::unique_ptr<Oskel1Interface> device) : device_(std::move(device)) {
    if (!device_) throw std::invalid_argument("Oskel1Model needs a device interface.");
    start();
}

// Both constructors end here, with device_ already set. The address of this model is handed to the
// board's callbacks, so the object must stay where it is; the deleted copy operations also rule
// out moving it.
void Oskel1Model::start() {
    poissonGen_ = std::make_unique<Oskel1PoissonGen>(*device_);
    fpgaSpikeGen_ = std::make_unique<Oskel1FpgaSpikeGen>(*device_);
    device_->sendDefaultConfig();
    // From here on dataCallback can run on the acquisition thread while the constructor is still
    // busy. It needs device_ and sourceNode_, and the shutdown callback needs departure_; all
    // three exist by now.
    device_->dataStart(&Oskel1Model::callbackDispatcher, nullptr, this,
                       [](void* model) { static_cast<Oskel1Model*>(model)->departure_.report(); }, this);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // Applies send only differences from configuration_, so entries left in the board's memories
    // from earlier use would go unnoticed by them. Clearing every chip first removes such
    // leftovers.
    for (std::uint8_t chip = 0; chip < numChips; ++chip) {
        std::cout << "Clearing chip " << int(chip) << "... ";
        device_->clearSynapse(chip);
        device_->clearDestination(chip);
        std::cout << "DONE.\n";
    }
    // Comes last, so events that arrived during the pause and the clearing still carry times from
    // before the reset.
    device_->resetTimestamp();
    std::cout << "OSKEL1 timestamp reset.\n" << std::flush;
}

void Oskel1Model::applyConfiguration(const Oskel1Configuration& target) {
    // Chip 0 merely satisfies the id check; what counts here is the number of chips. All 16 cores
    // are then checked before the first write, so a bad core on chip 3 also keeps chip 0
    // untouched.
    checkTarget(target, 0);
    for (std::uint8_t chip = 0; chip < numChips; ++chip)
        for (std::uint8_t core = 0; core < numCores; ++core) checkCore(target.chips[chip].cores[core], chip, core);
    // Chip by chip, each kept once its batch and biases went: a write that fails leaves the
    // kept configuration equal to what the board was sent.
    for (std::uint8_t chip = 0; chip < numChips; ++chip) {
        device_->applyDiffStateByChip(configuration_, target, chip);
        configuration_.chips[chip].chipId = target.chips[chip].chipId;
        recordScope(target, chip, 0, numCores);
    }
    std::cout << "New configuration applied to OSKEL1!\n" << std::flush;
}

// Only the named chip's cores are checked and sent, yet the target must still hold all four chips.
// If the batch throws, nothing is recorded and the next apply compares with the old state again.
void Oskel1Model::applyConfigurationByChip(const Oskel1Configuration& target, std::uint8_t chipId) {
    checkTarget(target, chipId);
    for (std::uint8_t core = 0; core < numCores; ++core) checkCore(target.chips[chipId].cores[core], chipId, core);
    device_->applyDiffStateByChip(configuration_, target, chipId);
    configuration_.chips[chipId].chipId = target.chips[chipId].chipId;
    recordScope(target, chipId, 0, numCores);
    std::cout << "New configuration applied to OSKEL1, chip " << int(chipId) << "!\n" << std::flush;
}

void Oskel1Model::applyConfigurationByCore(const Oskel1Configuration& target, std::uint8_t chipId,
                                           std::uint8_t coreId) {
    checkTarget(target, chipId, coreId);
    checkCore(target.chips[chipId].cores[coreId], chipId, coreId);
    device_->applyDiffStateByCore(configuration_, target, chipId, coreId);
    // The range is half open: core 2 is passed as 2 and 3. The chip's own chipId is not recorded
    // here, unlike in the chip-wide applies.
    recordScope(target, chipId, coreId, coreId + 1);
    std::cout << "New configuration applied to OSKEL1, chip " << int(chipId) << ", core " << int(coreId) << "!\n"
              << std::flush;
}

// Expects the batch for these cores to have been sent already. Neurons are recorded for all the
// cores before any bias is written: if a bias write throws in core 1, cores 2 and 3 still have
// their neurons on record, while the biases not yet reached keep their old record and are compared
// again next time.
void Oskel1Model::recordScope(const Oskel1Configuration& target, std::uint8_t chipId, std::size_t firstCore,
                              std::size_t endCore) {
    // The batch went: every core's entries are what the board holds.
    for (std::size_t core = firstCore; core < endCore; ++core) {
        const Oskel1Core& from = target.chips[chipId].cores[core];
        Oskel1Core& recorded = configuration_.chips[chipId].cores[core];
        recorded.chipId = from.chipId;
        recorded.coreId = from.coreId;
        recorded.neurons = from.neurons;
        recorded.parameterGroup.chipId = from.parameterGroup.chipId;
        recorded.parameterGroup.coreId = from.parameterGroup.coreId;
    }
    // Then each bias, recorded once the board took it.
    for (std::size_t core = firstCore; core < endCore; ++core) {
        auto& recorded = configuration_.chips[chipId].cores[core].parameterGroup.paramMap;
        for (const auto& [name, parameter] : target.chips[chipId].cores[core].parameterGroup.paramMap) {
            const auto found = recorded.find(name);
            const bool sexN = parameter.type == "N";
            // Types count only as "N" or not "N". A recorded fine 20, coarse 3 of type "P" against
            // the same values with type "N" is therefore not held and is written again.
            const bool held = found != recorded.end() && found->second.fineValue == parameter.fineValue &&
                              found->second.coarseValue == parameter.coarseValue && (found->second.type == "N") == sexN;
            if (!held)
                device_->updateParameter(chipId, biasAddress(ParamNameToIdMap.at(name), static_cast<std::uint8_t>(core)),
                                         parameter.fineValue, parameter.coarseValue, sexN);
            // Reached only if the write did not throw. It also adds a name that the record lacked,
            // and names that the target leaves out are never visited.
            recorded[name] = parameter;
        }
    }
}

// Indexes the record directly, so callers must run checkIds first. The name has to be in the
// recorded group already: an update can change a bias but never add one.
std::uint8_t Oskel1Model::checkUpdate(const Oskel1Parameter& parameter, std::uint8_t chipId,
                                      std::uint8_t coreId) const {
    const auto& map = configuration_.chips[chipId].cores[coreId].parameterGroup.paramMap;
    if (map.count(parameter.paramName) == 0)
        throw std::invalid_argument("there is no parameter name called " + parameter.paramName);
    const auto id = ParamNameToIdMap.find(parameter.paramName);
    if (id == ParamNameToIdMap.end())
        throw std::invalid_argument("Parameter " + parameter.paramName + " is no bias of an oskel1 core.");
    checkBias(parameter.paramName, parameter);
    return id->second;
}

void Oskel1Model::updateSingleParameter(Oskel1Parameter& parameter, std::uint8_t chipId, std::uint8_t coreId) {
    checkIds(chipId, coreId);
    const std::uint8_t id = checkUpdate(parameter, chipId, coreId);
    // checkUpdate has found this name in the map, so operator[] does not insert a new entry.
    Oskel1Parameter& recorded = configuration_.chips[chipId].cores[coreId].parameterGroup.paramMap[parameter.paramName];
    // The type passed in is not compared: a parameter that differs from the record in its type
    // alone writes nothing here, whereas an apply would send it.
    if (recorded.fineValue == parameter.fineValue && recorded.coarseValue == parameter.coarseValue) return;
    // Kept once the board has taken it.
    device_->updateParameter(chipId, biasAddress(id, coreId), parameter.fineValue, parameter.coarseValue,
                             recorded.type == "N");
    recorded.fineValue = parameter.fineValue;
    recorded.coarseValue = parameter.coarseValue;
}

// Goes by each entry's paramName; the keys of the group's map play no part. A write that throws
// midway leaves the earlier biases both written and recorded.
void Oskel1Model::updateParameterGroup(Oskel1ParameterGroup& group, std::uint8_t chipId, std::uint8_t coreId) {
    checkIds(chipId, coreId);
    // Every entry is checked before the first is written.
    for (const auto& entry : group.paramMap) checkUpdate(entry.second, chipId, coreId);
    for (const auto& [name, parameter] : group.paramMap) {
        // updateSingleParameter takes a non-const reference, which the const loop variable cannot
        // bind to.
        Oskel1Parameter copy = parameter;
        updateSingleParameter(copy, chipId, coreId);
    }
}

// The pointer must be the Oskel1Model pointer that start() gave to dataStart, since the cast from
// void* is unchecked.
void Oskel1Model::callbackDispatcher(void* model) { static_cast<Oskel1Model*>(model)->dataCallback(); }

void Oskel1Model::dataCallback() {
    // Runs on the acquisition thread: nothing may escape into it.
    try {
        const std::unique_ptr<PacketContainer> container = device_->dataGet();
        // Having nothing to fetch is normal, because the board only announces that data may be
        // waiting.
        if (!container) return;
        std::vector<Oskel1Event> batch = decodeSpikes(*container);
        // A container without spike packets yields an empty batch, which is not passed on.
        if (!batch.empty()) sourceNode_.writeOwned(std::move(batch));
    } catch (const std::exception& e) {
        std::cerr << "oskel1: dropped a data container: " << e.what() << std::endl;
    }
}

}  // namespace oskel1
