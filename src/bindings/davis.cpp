// The event cameras, reached through proxies of a device node's store.
#include "bindings/shared_classes.hpp"
#include "camera/inivation.hpp"
#include "trelk/python/bind.hpp"

TRELK_PYTHON_REMOTE(camera::inivation::Davis);
TRELK_PYTHON_REMOTE(camera::inivation::DvXplorer);
