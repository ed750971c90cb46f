#include "mirel/event.hpp"

#include <cstddef>
#include <utility>

namespace mirel {
#include "tarn/family/codec_impl.inc"
}  // namespace mirel
