#include "tarn/event.hpp"

#include <cstddef>
#include <utility>

namespace tarn {
#include "tarn/family/codec_impl.inc"
}  // namespace tarn
