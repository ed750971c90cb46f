// The tarn chip's device API: what the chip model drives, whichever board carries the
// chip (the dev kit's chip module, the test board).
#pragma once

#include "tarn/cnn_traits.hpp"
