#include "tarn/plexo_module.hpp"

#include "plexo/modules/module_support.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

namespace tarn {
#include "tarn/family/plexo_module_impl.inc"
}  // namespace tarn
