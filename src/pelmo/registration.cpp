// The pelmo dev kit as a device kind: discoverer, builder, store helper and the
// method-invoker table of the kit.
#include "device/registration.hpp"
#include "pelmo/daughter_board.hpp"
#include "pelmo/serialization.hpp"
#include "trelk/node/invoker.hpp"

TRELK_SERVE(pelmo::PelmoDevKit);

VELTO_REGISTER_DEVICE_TYPE(pelmo, pelmo::PELMO_BOARD_NAME, pelmo::PelmoDiscoverer, pelmo::PelmoDevKit);
