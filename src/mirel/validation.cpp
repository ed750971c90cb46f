#include "mirel/validation.hpp"

#include "util/report.hpp"
#include "util/tensor_report.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#define VELTO_TARN_CONFIGURATION MirelConfiguration
namespace mirel {
#include "tarn/family/validation_impl.inc"
}  // namespace mirel
