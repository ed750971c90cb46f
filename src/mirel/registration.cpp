// The mirel dev kit as a device kind: discoverer, builder, store helper and the
// method-invoker table of the kit.
#include "device/registration.hpp"
#include "mirel/dev_kit.hpp"
#include "mirel/serialization.hpp"
#include "trelk/node/invoker.hpp"

TRELK_SERVE(mirel::MirelDevKit);

VELTO_REGISTER_DEVICE_TYPE(mirel, mirel::MIREL_BOARD_NAME, mirel::MirelDiscoverer, mirel::MirelDevKit);
