// The mirel chip module: the CNN family's chip module, with the power-up
// sequence of the chip interface (init) and a reflected resetRegisters.
#pragma once

#include "cnn/chip_module.hpp"
#include "mirel/cnn_traits.hpp"
#include "trelk/reflect/reflection.hpp"

extern template class cnn::ChipModule<mirel::CnnTraits>;

namespace mirel {

class PlexoModule : public cnn::ChipModule<CnnTraits> {
public:
    using ChipModule::ChipModule;

    // Power-up of the chip interface: supply switched on and off, then the clocks set
    // (about two seconds of pauses).
    void init();
};

}  // namespace mirel

TRELK_REFLECT(mirel::PlexoModule) {
    static std::string name() { return "mirel::PlexoModule"; }
    static constexpr auto methods() {
        return trelk::entries(trelk::method("read", &T::read), trelk::method("write", &T::write),
                              trelk::method("write_config", &T::writeConfig),
                              trelk::method("assert_reset", &T::assertReset),
                              trelk::method("pulseReadoutClk", &T::pulseReadoutClk),
                              trelk::method("reset_registers", &T::resetRegisters),
                              trelk::method("deassert_reset", &T::deassertReset));
    }
};
