#include "mirel/translation.hpp"

#include "cnn/registers.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#define VELTO_TARN_CONFIGURATION MirelConfiguration
#define VELTO_TARN_TO_EVENT mirelConfigurationToEvent
namespace mirel {
#include "tarn/family/translation_impl.inc"
}  // namespace mirel
