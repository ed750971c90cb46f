// The tarn2 chip model: owns the chip's device API, a sink node whose input batches go to
// the chip and a source node that hands the chip's output to the graph, and one thread
// that moves events between them. Applying a configuration validates, translates and writes it.
#pragma once

#include "device/chip_model.hpp"
#include "graph/nodes/source_sink.hpp"
#include "tarn2/configuration.hpp"
#include "tarn2/events.hpp"
#include "tarn2/plexo_module.hpp"
#include "trelk/reflect/reflection.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace tarn2 {

class Tarn2ModelInterface {
public:
    virtual ~Tarn2ModelInterface() = default;
    virtual void applyConfiguration(const configuration::TarnConfiguration& configuration) = 0;
    virtual std::vector<event::OutputEvent> read() = 0;
    virtual void write(const std::vector<event::InputEvent>& events) = 0;
};

class Tarn2Model : public Tarn2ModelInterface {
public:
    using SinkNode = graph::nodes::BasicSinkNode<event::InputEvent>;
    using SourceNode = graph::nodes::BasicSourceNode<event::OutputEvent>;

    // Takes the device API over and starts the thread.
    explicit Tarn2Model(std::unique_ptr<Tarn2DeviceAPIInterface> deviceAPI);
    ~Tarn2Model() override = default;
    Tarn2Model(const Tarn2Model&) = delete;
    Tarn2Model& operator=(const Tarn2Model&) = delete;

    // Straight to and from the device API, past the nodes.
    std::vector<event::OutputEvent> read() override { return loop.api().read(); }
    void write(const std::vector<event::InputEvent>& events) override { loop.api().write(events); }
    // Throws std::runtime_error with the validation report when the configuration is
    // invalid; then nothing is written.
    void applyConfiguration(const configuration::TarnConfiguration& configuration) override;

    SourceNode& getSourceNode() { return loop.source(); }
    SinkNode& getSinkNode() { return loop.sink(); }
    Tarn2DeviceAPIInterface& getDeviceAPI() { return loop.api(); }
    // Failed passes of the thread (an input batch the device API refused); each is logged.
    std::uint64_t getFailedPassCount() const { return loop.failedPasses(); }

private:
    device::ChipModelLoop<Tarn2DeviceAPIInterface, SinkNode, SourceNode> loop;
};
TRELK_REFLECT_HERE(Tarn2Model) {
    static std::string name() { return "tarn2::Tarn2Model"; }
    static constexpr auto methods() {
        return trelk::entries(trelk::method("read", &T::read), trelk::method("write", &T::write),
                              trelk::method("apply_configuration", &T::applyConfiguration),
                              trelk::method("get_source_node", &T::getSourceNode),
                              trelk::method("get_sink_node", &T::getSinkNode));
    }
};

}  // namespace tarn2
