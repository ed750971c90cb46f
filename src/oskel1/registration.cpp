// The oskel1 board as a device kind: discoverer, builder, store helper and the
// method-invoker table of its model.
#include "device/registration.hpp"
#include "oskel1/model.hpp"
#include "oskel1/serialization.hpp"
#include "trelk/node/invoker.hpp"

TRELK_SERVE(oskel1::Oskel1Model);

VELTO_REGISTER_DEVICE_TYPE(oskel1, oskel1::OSKEL1_BOARD_NAME, oskel1::Oskel1Discoverer, oskel1::Oskel1Model);
