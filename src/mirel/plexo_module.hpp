// The mirel chip module: the tarn family's chip module under mirel, with the power-up
// sequence of the chip interface (init) and a reflected resetRegisters.
#pragma once

#include "device/device_api.hpp"
#include "mirel/event.hpp"
#include "plexo/plexo.hpp"
#include "trelk/reflect/reflection.hpp"

#include <cstdint>
#include <vector>

namespace mirel {

class MirelDeviceAPIInterface : public device::DeviceAPI {
public:
    virtual std::vector<event::OutputEvent> read() = 0;
    virtual void write(const std::vector<event::InputEvent>& events) = 0;
};

#define VELTO_TARN_DEVICE_API MirelDeviceAPIInterface
#define VELTO_TARN_CHIP_INIT
#include "tarn/family/plexo_module.inc"
#undef VELTO_TARN_CHIP_INIT
#undef VELTO_TARN_DEVICE_API

}  // namespace mirel

TRELK_REFLECT(mirel::PlexoModule) {
    static std::string name() { return "mirel::PlexoModule"; }
    static constexpr auto methods() {
        return std::make_tuple(trelk::method("read", &T::read), trelk::method("write", &T::write),
                               trelk::method("write_config", &T::writeConfig),
                               trelk::method("assert_reset", &T::assertReset),
                               trelk::method("pulseReadoutClk", &T::pulseReadoutClk),
                               trelk::method("reset_registers", &T::resetRegisters),
                               trelk::method("deassert_reset", &T::deassertReset));
    }
};
