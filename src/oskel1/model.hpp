// An opened oskel1 board as the rest of the system sees it: the board's interface, its two
// stimulus generators, a source node of the board's events and the configuration last
// applied. Configurations reach the board as the CAM and SRAM entries and the biases that
// differ from the recorded one; the record holds what the board was sent.
#pragma once

#include "device/device_info.hpp"
#include "device/discoverer.hpp"
#include "graph/nodes/source_sink.hpp"
#include "oskel1/configuration.hpp"
#include "oskel1/events.hpp"
#include "oskel1/generators.hpp"
#include "oskel1/interface.hpp"
#include "trelk/node/store_holder.hpp"
#include "util/departure.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace oskel1 {

inline constexpr char OSKEL1_BOARD_NAME[] = "Oskel1DevKit";

using Oskel1SourceNode = graph::nodes::BasicSourceNode<Oskel1Event>;

// Lists the attached oskel1 boards (also those that cannot be opened).
class Oskel1Discoverer : public device::DeviceDiscovererInterface {
public:
    std::vector<device::DeviceInfo> getDevices() const override;
};

// The events of a container's spike packets, in container order.
std::vector<Oskel1Event> decodeSpikes(const PacketContainer& container);

class Oskel1Model {
public:
    // Device ids of models opened from device records; wraps from 255 to 0.
    static std::uint8_t deviceId;

    // Opens the board of the record (restricted to its bus, address and serial number,
    // where the record names them), then starts it as below.
    explicit Oskel1Model(const device::DeviceInfo& info);
    // Starts a ready interface (not null): default configuration, acquisition, a pause of
    // a second for the board to settle, every chip's memories cleared, timestamp reset.
    explicit Oskel1Model(std::unique_ptr<Oskel1Interface> device);
    Oskel1Model(const Oskel1Model&) = delete;
    Oskel1Model& operator=(const Oskel1Model&) = delete;

    Oskel1Configuration getConfiguration() const noexcept { return configuration_; }
    // Refuse a scope the board cannot hold (checkCore) before anything is sent, then write
    // the entries that differ from the recorded configuration and, core by core, the biases
    // whose values or N/P type differ from the recorded ones, recording each once the board
    // took it: biases the target's groups leave out stay recorded as the board holds them.
    void applyConfiguration(const Oskel1Configuration& target);
    void applyConfigurationByChip(const Oskel1Configuration& target, std::uint8_t chipId);
    void applyConfigurationByCore(const Oskel1Configuration& target, std::uint8_t chipId, std::uint8_t coreId);
    // Writes (and records) a bias whose fine or coarse value differs from the recorded
    // one; the recorded type decides N or P. A bias the board cannot hold (checkBias) is
    // refused; a group is checked whole before its first write.
    void updateSingleParameter(Oskel1Parameter& parameter, std::uint8_t chipId, std::uint8_t coreId);
    void updateParameterGroup(Oskel1ParameterGroup& group, std::uint8_t chipId, std::uint8_t coreId);
    Oskel1SourceNode& getSourceNode() { return sourceNode_; }
    Oskel1Interface& getOskel1Api() { return *device_; }
    Oskel1PoissonGen& getPoissonGen() { return *poissonGen_; }
    Oskel1FpgaSpikeGen& getFpgaSpikeGen() { return *fpgaSpikeGen_; }

    // The data-available callback: `model` is the model.
    static void callbackDispatcher(void* model);
    void dataCallback();
    // Reported when the board's data stream ends because the board went away.
    util::Departure& departure() { return departure_; }

private:
    void start();
    // Records the cores [firstCore, endCore) of a chip whose batch went: their neurons and
    // ids, then their biases as above.
    void recordScope(const Oskel1Configuration& target, std::uint8_t chipId, std::size_t firstCore,
                     std::size_t endCore);
    // The id of a bias an update may write; throws for one it may not.
    std::uint8_t checkUpdate(const Oskel1Parameter& parameter, std::uint8_t chipId, std::uint8_t coreId) const;

    Oskel1Configuration configuration_;
    Oskel1SourceNode sourceNode_;
    util::Departure departure_;  // outlives the device, whose threads report to it
    std::unique_ptr<Oskel1Interface> device_;
    std::unique_ptr<Oskel1PoissonGen> poissonGen_;
    std::unique_ptr<Oskel1FpgaSpikeGen> fpgaSpikeGen_;
};
TRELK_REFLECT_HERE(Oskel1Model) {
    TRELK_METHODS(getConfiguration, applyConfiguration, applyConfigurationByChip, applyConfigurationByCore,
                  updateSingleParameter, updateParameterGroup, getSourceNode, getOskel1Api, getPoissonGen,
                  getFpgaSpikeGen);
    static std::string name() { return "oskel1::Oskel1Model"; }
};

}  // namespace oskel1

TRELK_SERVED_ELSEWHERE(oskel1::Oskel1Model);
