// The pelmo chip model: applies configurations through the chip module and moves events
// between the chip and the event graph on a thread of its own.
#pragma once

#include "device/chip_model.hpp"
#include "graph/nodes/source_sink.hpp"
#include "pelmo/chip_module.hpp"
#include "pelmo/configuration.hpp"
#include "pelmo/event.hpp"

#include <cstdint>
#include <memory>

namespace pelmo {

class PelmoModel {
public:
    using SinkNode = graph::nodes::BasicSinkNode<event::InputEvent>;
    using SourceNode = graph::nodes::BasicSourceNode<event::OutputEvent>;

    // Takes the chip module over and starts the thread.
    explicit PelmoModel(std::unique_ptr<PelmoDeviceAPIInterface> deviceAPI);
    PelmoModel(const PelmoModel&) = delete;
    PelmoModel& operator=(const PelmoModel&) = delete;

    // Validates (std::runtime_error with the findings), translates and queues the writes;
    // the configuration is kept once they are queued. No answer of the board is awaited.
    void applyConfiguration(const configuration::PelmoConfiguration& configuration);
    // The last configuration applied, the default one until then.
    const configuration::PelmoConfiguration& getConfiguration() const noexcept { return configuration_; }
    const SourceNode& getSourceNode() const noexcept { return loop_.source(); }
    const SinkNode& getSinkNode() const noexcept { return loop_.sink(); }
    PelmoDeviceAPIInterface& getDeviceAPI() const { return loop_.api(); }

    // Failed passes of the thread (an input batch the chip module refused); each is logged.
    std::uint64_t getFailedPassCount() const noexcept { return loop_.failedPasses(); }

private:
    configuration::PelmoConfiguration configuration_;
    device::ChipModelLoop<PelmoDeviceAPIInterface, SinkNode, SourceNode> loop_;
};
// A remote set through getConfiguration changes a copy of the configuration, which is then
// applied as applyConfiguration applies one (validated, written, kept) or refused: the kept
// configuration stays what the chip was sent.
TRELK_REFLECT_HERE(PelmoModel) {
    static constexpr auto methods() {
        return trelk::entries(trelk::method("applyConfiguration", &T::applyConfiguration),
                              trelk::method("getConfiguration", &T::getConfiguration)
                                  .appliedBy<&T::applyConfiguration>(),
                              trelk::method("getSourceNode", &T::getSourceNode),
                              trelk::method("getSinkNode", &T::getSinkNode));
    }
};

}  // namespace pelmo
