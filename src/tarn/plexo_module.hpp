// The tarn chip module: the chip's device API on the board packet protocol, with the chip
// interface's actions and configuration writes.
#pragma once

#include "plexo/plexo.hpp"
#include "tarn/device_api.hpp"
#include "tarn/event.hpp"
#include "trelk/reflect/reflection.hpp"

#include <cstdint>
#include <vector>

namespace tarn {
#define VELTO_TARN_DEVICE_API TarnDeviceAPIInterface
#include "tarn/family/plexo_module.inc"
#undef VELTO_TARN_DEVICE_API
}  // namespace tarn

TRELK_REFLECT(tarn::PlexoModule) {
    static std::string name() { return "tarn::PlexoModule"; }
    static constexpr auto methods() {
        return std::make_tuple(trelk::method("read", &T::read), trelk::method("write", &T::write),
                               trelk::method("write_config", &T::writeConfig),
                               trelk::method("assert_reset", &T::assertReset),
                               trelk::method("pulseReadoutClk", &T::pulseReadoutClk),
                               trelk::method("deassert_reset", &T::deassertReset));
    }
};
