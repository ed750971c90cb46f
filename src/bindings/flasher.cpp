// The flasher's two entry points as velto.flasher.flash_firmware and flash_empty_devkit.
#include "flasher/flasher.hpp"
#include "trelk/python/bind.hpp"

TRELK_PYTHON_FUNCTION_AS("flasher::flash_firmware",
                         trelk::python::overload<int(const std::string&)>(flasher::flashFirmware));
TRELK_PYTHON_FUNCTION_AS("flasher::flash_empty_devkit", flasher::flashEmptyDevKit);
