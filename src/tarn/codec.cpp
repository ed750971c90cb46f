#include "tarn/event.hpp"
#include "util/chunked_append.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace tarn {
#include "tarn/family/codec_impl.inc"
}  // namespace tarn
