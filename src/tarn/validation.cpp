#include "tarn/validation.hpp"

#include "util/report.hpp"
#include "util/tensor_report.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

#define VELTO_TARN_CONFIGURATION TarnConfiguration
namespace tarn {
#include "tarn/family/validation_impl.inc"
}  // namespace tarn
