// The chip model of a CNN chip family: the chip module, a sink node and a source node, and
// the thread that moves events between them; applying a configuration validates,
// translates and writes it. A template over the family's traits (see README.md), instanced
// in the family's model.cpp.
#pragma once

#include "device/chip_model.hpp"
#include "graph/nodes/source_sink.hpp"

#include <log4cpp/Category.hh>

#include <cstdint>
#include <memory>
#include <vector>

namespace cnn {

template <class Traits>
class ModelInterface : public device::DeviceModel {
public:
    using DeviceAPI = typename Traits::DeviceAPI;
    using Configuration = typename Traits::Configuration;
    using InputEvent = typename Traits::InputEvent;
    using OutputEvent = typename Traits::OutputEvent;

    virtual std::unique_ptr<DeviceAPI> releaseDeviceAPI() = 0;
    virtual void applyConfiguration(const Configuration& configuration) = 0;
    virtual std::vector<OutputEvent> read() = 0;
    virtual void write(const std::vector<InputEvent>& events) = 0;
};

template <class Traits>
class Model : public ModelInterface<Traits> {
public:
    using DeviceAPI = typename Traits::DeviceAPI;
    using Configuration = typename Traits::Configuration;
    using InputEvent = typename Traits::InputEvent;
    using OutputEvent = typename Traits::OutputEvent;
    using SinkNode = typename Traits::ModelSink;
    using SourceNode = graph::nodes::BasicSourceNode<OutputEvent>;

    // Takes the device API over and starts the thread.
    explicit Model(std::unique_ptr<DeviceAPI> deviceAPI);
    ~Model() override = default;
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Stops the thread and hands the device API over; read, write and applyConfiguration
    // throw std::logic_error afterwards.
    std::unique_ptr<DeviceAPI> releaseDeviceAPI() override { return loop.release(); }
    // Throws std::runtime_error with the validation report when the configuration is
    // invalid; then nothing is written. Otherwise its write events are queued at once.
    void applyConfiguration(const Configuration& configuration) override;
    // Straight to and from the device API, past the nodes.
    std::vector<OutputEvent> read() override { return loop.api().read(); }
    void write(const std::vector<InputEvent>& events) override { loop.api().write(events); }

    SourceNode& getSourceNode() { return loop.source(); }
    SinkNode& getSinkNode() { return loop.sink(); }
    DeviceAPI& getDeviceAPI() const { return loop.api(); }
    std::uint64_t getFailedPassCount() const { return loop.failedPasses(); }

private:
    // The family's model category (Traits::modelLog), created while the module loads.
    static log4cpp::Category& modelLog;

    device::ChipModelLoop<DeviceAPI, SinkNode, SourceNode> loop;
};

}  // namespace cnn
