// The register types of the tarn chip's four block kinds (tarn::registers::dvscore,
// inputinterface, layercore, readoutcore), which the mirel generators build too: the CNN
// chip families' (cnn/registers.hpp).
#pragma once

#include "cnn/registers.hpp"

namespace tarn {

namespace registers = ::cnn::registers;

}  // namespace tarn
