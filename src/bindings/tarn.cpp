// Python surface of the tarn family: configuration classes, probe-point enumerations,
// events, graph nodes, free functions and remote rules (of the configuration and events,
// of the dev kit with its board wrapper, chip module, model and model nodes, and of the
// test board's driver, which the device node's open_tarn_testboard stores as
// "TarnTestBoard").
#include "bindings/board_module_classes.hpp"
#include "bindings/cnn_family.hpp"
#include "bindings/graph_nodes.hpp"
#include "bindings/shared_classes.hpp"
#include "tarn/dev_kit.hpp"
#include "tarn/configuration.hpp"
#include "tarn/event.hpp"
#include "tarn/serialization.hpp"
#include "tarn/testboard.hpp"
#include "tarn/translation.hpp"
#include "tarn/validation.hpp"
#include "trelk/python/bind.hpp"

TRELK_PYTHON_BOUND_ELSEWHERE(device::DeviceInfo)
TRELK_PYTHON_REMOTE_BOUND_HERE(tarn::TarnDevKitWrapper)

VELTO_CNN_FAMILY_CONFIGURATION_CLASSES(tarn, TarnConfiguration, TRELK_PYTHON_CLASS_X)
VELTO_CNN_FAMILY_ENUMS(tarn, VELTO_CNN_PYTHON_ENUM_X)
[[maybe_unused]] static const bool tarnFamilyClasses =
    bindings::cnnFamilyClasses<tarn::event::InputEvent, tarn::event::OutputEvent>();

TRELK_PYTHON_FUNCTION_AS("tarn::event::decodeInputEvent", tarn::event::decodeInputEvent);
TRELK_PYTHON_FUNCTION_AS("tarn::event::decodeOutputEvent", tarn::event::decodeOutputEvent);
TRELK_PYTHON_FUNCTION_AS("tarn::validateConfiguration", tarn::validateConfiguration);
TRELK_PYTHON_FUNCTION_AS("tarnEncodeInputInterfaceEvent", tarn::event::encodeInputInterfaceEvent);
TRELK_PYTHON_FUNCTION_AS(tarn::event::tarnConfigToEvent,
                         trelk::python::overload<std::vector<tarn::event::InputEvent>(
                             const tarn::configuration::TarnConfiguration&)>(tarn::event::tarnConfigurationToEvent));

TRELK_PYTHON_REMOTE(tarn::PlexoModule);
TRELK_PYTHON_REMOTE(tarn::TarnDevKit);
TRELK_PYTHON_REMOTE(tarn::TarnDevKitWrapper);
TRELK_PYTHON_REMOTE(tarn::TarnModel);
TRELK_PYTHON_REMOTE(tarn::TarnModelSink);
TRELK_PYTHON_REMOTE(tarn::TarnModelSource);
TRELK_PYTHON_REMOTE_KEYED("tarn::TestboardDriver<>", tarn::OkTestboardDriver);
