// Python classes of the device records and the remote rules of the device types. The
// controller lives only in a device node's store, so it has a remote rule alone.
#include "device/device_controller.hpp"
#include "device/device_info.hpp"
#include "trelk/python/bind.hpp"

TRELK_PYTHON_BOUND_HERE(device::DeviceInfo)

TRELK_PYTHON_CLASS(device::DeviceInfo);
TRELK_PYTHON_NONE_IS_NO_VALUE(device::DeviceInfo);
TRELK_PYTHON_CLASS(device::OpenedDevice);
TRELK_PYTHON_REMOTE(device::DeviceController);
