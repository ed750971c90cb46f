// The mirel chip model: the tarn family's model under mirel, with the generic sink node and
// the chip's start-up (init, killAllPixels).
#pragma once

#include "device/chip_model.hpp"
#include "graph/nodes/source_sink.hpp"
#include "mirel/configuration.hpp"
#include "mirel/event.hpp"
#include "mirel/plexo_module.hpp"
#include "trelk/reflect/reflection.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace mirel {

#define VELTO_TARN_DEVICE_API MirelDeviceAPIInterface
#define VELTO_TARN_CONFIGURATION MirelConfiguration
#define VELTO_TARN_MODEL_INTERFACE MirelModelInterface
#define VELTO_TARN_MODEL MirelModel
#define VELTO_TARN_MODEL_SINK graph::nodes::BasicSinkNode<event::InputEvent>
#define VELTO_TARN_CHIP_INIT
#include "tarn/family/model.inc"
#undef VELTO_TARN_CHIP_INIT
#undef VELTO_TARN_MODEL_SINK
#undef VELTO_TARN_MODEL
#undef VELTO_TARN_MODEL_INTERFACE
#undef VELTO_TARN_CONFIGURATION
#undef VELTO_TARN_DEVICE_API

}  // namespace mirel

TRELK_REFLECT(mirel::MirelModel) {
    static std::string name() { return "mirel::MirelModel"; }
    static constexpr auto methods() {
        return std::make_tuple(trelk::method("read", &T::read), trelk::method("write", &T::write),
                               trelk::method("apply_configuration", &T::applyConfiguration),
                               trelk::method("getSourceNode", &T::getSourceNode),
                               trelk::method("getSinkNode", &T::getSinkNode));
    }
};
