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

std::vector<Oskel1Event> decodeSpikes(const PacketContainer& container) {
    std::vector<Oskel1Event> events;
    for (const auto& packet : container.packets) {
        if (!packet || packet->type() != access::PacketType::spike) continue;
        const std::int32_t overflow = packet->header().eventTSOverflow;
        for (std::size_t i = 0; i < packet->size(); ++i) {
            const std::uint32_t data = packet->dataWord(i);
            const std::int64_t full = access::fullTimestamp(overflow, packet->timestamp(i));
            const auto timestamp = static_cast<std::uint32_t>(full);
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
    getCmdChipId(chipId);
    checkIds(chipId, coreId);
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

void Oskel1Model::start() {
    poissonGen_ = std::make_unique<Oskel1PoissonGen>(*device_);
    fpgaSpikeGen_ = std::make_unique<Oskel1FpgaSpikeGen>(*device_);
    device_->sendDefaultConfig();
    device_->dataStart(&Oskel1Model::callbackDispatcher, nullptr, this,
                       [](void* model) { static_cast<Oskel1Model*>(model)->departure_.report(); }, this);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (std::uint8_t chip = 0; chip < numChips; ++chip) {
        std::cout << "Clearing chip " << int(chip) << "... ";
        device_->clearSynapse(chip);
        device_->clearDestination(chip);
        std::cout << "DONE.\n";
    }
    device_->resetTimestamp();
    std::cout << "OSKEL1 timestamp reset.\n" << std::flush;
}

void Oskel1Model::applyConfiguration(const Oskel1Configuration& target) {
    checkTarget(target, 0);
    device_->applyDiffStateByConfig(configuration_, target);
    configuration_ = target;
    std::cout << "New configuration applied to OSKEL1!\n" << std::flush;
}

void Oskel1Model::applyConfigurationByChip(const Oskel1Configuration& target, std::uint8_t chipId) {
    checkTarget(target, chipId);
    device_->applyDiffStateByChip(configuration_, target, chipId);
    Oskel1Chip& recorded = configuration_.chips[chipId];
    recorded.cores = target.chips[chipId].cores;
    recorded.chipId = target.chips[chipId].chipId;
    std::cout << "New configuration applied to OSKEL1, chip " << int(chipId) << "!\n" << std::flush;
}

void Oskel1Model::applyConfigurationByCore(const Oskel1Configuration& target, std::uint8_t chipId,
                                           std::uint8_t coreId) {
    checkTarget(target, chipId, coreId);
    device_->applyDiffStateByCore(configuration_, target, chipId, coreId);
    configuration_.chips[chipId].cores[coreId] = target.chips[chipId].cores[coreId];
    std::cout << "New configuration applied to OSKEL1, chip " << int(chipId) << ", core " << int(coreId) << "!\n"
              << std::flush;
}

void Oskel1Model::updateSingleParameter(Oskel1Parameter& parameter, std::uint8_t chipId, std::uint8_t coreId) {
    checkIds(chipId, coreId);
    auto& map = configuration_.chips[chipId].cores[coreId].parameterGroup.paramMap;
    const auto found = map.find(parameter.paramName);
    if (found == map.end()) throw std::invalid_argument("there is no parameter name called " + parameter.paramName);
    const auto id = ParamNameToIdMap.find(parameter.paramName);
    if (id == ParamNameToIdMap.end())
        throw std::invalid_argument("Parameter " + parameter.paramName + " is no bias of an oskel1 core.");
    Oskel1Parameter& recorded = found->second;
    if (recorded.fineValue == parameter.fineValue && recorded.coarseValue == parameter.coarseValue) return;
    // Kept once the board has taken it.
    device_->updateParameter(chipId, biasAddress(id->second, coreId), parameter.fineValue, parameter.coarseValue,
                             recorded.type == "N");
    recorded.fineValue = parameter.fineValue;
    recorded.coarseValue = parameter.coarseValue;
}

void Oskel1Model::updateParameterGroup(Oskel1ParameterGroup& group, std::uint8_t chipId, std::uint8_t coreId) {
    checkIds(chipId, coreId);
    for (const auto& [name, parameter] : group.paramMap) {
        Oskel1Parameter copy = parameter;
        updateSingleParameter(copy, chipId, coreId);
    }
}

void Oskel1Model::callbackDispatcher(void* model) { static_cast<Oskel1Model*>(model)->dataCallback(); }

void Oskel1Model::dataCallback() {
    // Runs on the acquisition thread: nothing may escape into it.
    try {
        const std::unique_ptr<PacketContainer> container = device_->dataGet();
        if (!container) return;
        std::vector<Oskel1Event> batch = decodeSpikes(*container);
        if (!batch.empty()) sourceNode_.writeOwned(std::move(batch));
    } catch (const std::exception& e) {
        std::cerr << "oskel1: dropped a data container: " << e.what() << std::endl;
    }
}

}  // namespace oskel1
