// The flasher's two entry points as velto.flasher.flash_firmware and flash_empty_devkit; both
// block for seconds on the board, so they run without the interpreter lock.
#include "flasher/flasher.hpp"
#include "trelk/python/bind.hpp"

TRELK_PYTHON_FUNCTION_AS(
    "flasher::flash_firmware",
    trelk::python::withoutGil<trelk::python::overload<int(const std::string&)>(flasher::flashFirmware)>);
TRELK_PYTHON_FUNCTION_AS("flasher::flash_empty_devkit", trelk::python::withoutGil<&flasher::flashEmptyDevKit>);
