// The event cameras as device kinds: discoverers, builders, store helpers and the
// method-invoker tables of their classes. One registration unit per kind, so that a change
// to one kind's declarations recompiles only its own.
#include "camera/inivation.hpp"
#include "device/registration.hpp"
#include "trelk/node/invoker.hpp"

TRELK_SERVE(camera::inivation::Davis);
TRELK_SERVE(camera::inivation::DvXplorer);

VELTO_REGISTER_DEVICE_TYPE(davis240, camera::inivation::DAVIS_240_NAME, camera::inivation::Davis240Discoverer,
                           camera::inivation::Davis);
VELTO_REGISTER_DEVICE_TYPE(davis346, camera::inivation::DAVIS_346_NAME, camera::inivation::Davis346Discoverer,
                           camera::inivation::Davis);
VELTO_REGISTER_DEVICE_TYPE(dvxplorer, camera::inivation::DVX_PLORER_NAME, camera::inivation::DvXplorerDiscoverer,
                           camera::inivation::DvXplorer);
