#include "tarn/model.hpp"

#include "tarn/translation.hpp"
#include "tarn/validation.hpp"

#include <sstream>
#include <stdexcept>

namespace tarn {
#define VELTO_TARN_DEVICE_API TarnDeviceAPIInterface
#define VELTO_TARN_CONFIGURATION TarnConfiguration
#define VELTO_TARN_MODEL TarnModel
#define VELTO_TARN_TO_EVENT tarnConfigurationToEvent
#define VELTO_TARN_MODEL_LOG "tarn::TarnModel"
#include "tarn/family/model_impl.inc"
}  // namespace tarn
