// Python surface of the mirel family: the CNN family's classes under mirel, the board's
// measurement records, free functions and remote rules (of the dev kit, its model and chip
// module too).
#include "bindings/board_module_classes.hpp"
#include "bindings/cnn_family.hpp"
#include "bindings/graph_nodes.hpp"
#include "bindings/shared_classes.hpp"
#include "mirel/configuration.hpp"
#include "mirel/dev_kit.hpp"
#include "mirel/event.hpp"
#include "mirel/serialization.hpp"
#include "mirel/translation.hpp"
#include "mirel/validation.hpp"
#include "trelk/python/bind.hpp"

TRELK_PYTHON_REMOTE_BOUND_ELSEWHERE(cnn::FxDevKitWrapper)

VELTO_CNN_FAMILY_CONFIGURATION_CLASSES(mirel, MirelConfiguration, TRELK_PYTHON_CLASS_X)
VELTO_CNN_FAMILY_ENUMS(mirel, VELTO_CNN_PYTHON_ENUM_X)
[[maybe_unused]] static const bool mirelFamilyClasses =
    bindings::cnnFamilyClasses<mirel::event::InputEvent, mirel::event::OutputEvent>();

// The variant is registered twice, for its Python type and for its remote rule; the nodes, dev
// kit, model and module after it get a remote rule alone here.
TRELK_PYTHON_VARIANT_TYPE(mirel::event::Measurement);
TRELK_PYTHON_REMOTE(mirel::event::Measurement);
TRELK_PYTHON_REMOTE(graph::nodes::BasicSinkNode<mirel::event::InputEvent>);
TRELK_PYTHON_REMOTE(graph::nodes::BasicSourceNode<mirel::event::OutputEvent>);
TRELK_PYTHON_REMOTE(mirel::MirelDevKit);
TRELK_PYTHON_REMOTE(mirel::MirelModel);
TRELK_PYTHON_REMOTE(mirel::PlexoModule);

TRELK_PYTHON_FUNCTION_AS("mirel::event::decodeInputEvent", mirel::event::decodeInputEvent);
TRELK_PYTHON_FUNCTION_AS("mirel::event::decodeOutputEvent", mirel::event::decodeOutputEvent);
TRELK_PYTHON_FUNCTION_AS("mirel::validateConfiguration", mirel::validateConfiguration);
// Unlike its neighbours, this key has no namespace part: the family name is a prefix of the
// function name instead, which keeps it distinct from the equally shaped key of the tarn family.
TRELK_PYTHON_FUNCTION_AS("mirelEncodeInputInterfaceEvent", mirel::event::encodeInputInterfaceEvent);
// The name registered is mirelConfigToEvent, while the function behind it is
// mirelConfigurationToEvent. The explicit signature picks the overload that takes just a
// configuration and returns a vector of input events.
TRELK_PYTHON_FUNCTION_AS(mirel::event::mirelConfigToEvent,
                         trelk::python::overload<std::vector<mirel::event::InputEvent>(
                             const mirel::configuration::MirelConfiguration&)>(mirel::event::mirelConfigurationToEvent));
