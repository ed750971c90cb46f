#include "tarn/translation.hpp"

#include "cnn/registers.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#define VELTO_TARN_CONFIGURATION TarnConfiguration
#define VELTO_TARN_TO_EVENT tarnConfigurationToEvent
namespace tarn {
#include "tarn/family/translation_impl.inc"
}  // namespace tarn
