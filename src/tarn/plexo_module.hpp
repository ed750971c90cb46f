// The tarn chip module: the chip's device API on the board packet protocol, with the chip
// interface's actions and configuration writes.
#pragma once

#include "cnn/chip_module.hpp"
#include "tarn/cnn_traits.hpp"
#include "trelk/reflect/reflection.hpp"

extern template class cnn::ChipModule<tarn::CnnTraits>;

namespace tarn {

class PlexoModule : public cnn::ChipModule<CnnTraits> {
public:
    using ChipModule::ChipModule;
};

}  // namespace tarn

TRELK_REFLECT(tarn::PlexoModule) {
    static std::string name() { return "tarn::PlexoModule"; }
    static constexpr auto methods() {
        return trelk::entries(trelk::method("read", &T::read), trelk::method("write", &T::write),
                              trelk::method("write_config", &T::writeConfig),
                              trelk::method("assert_reset", &T::assertReset),
                              trelk::method("pulseReadoutClk", &T::pulseReadoutClk),
                              trelk::method("deassert_reset", &T::deassertReset));
    }
};
