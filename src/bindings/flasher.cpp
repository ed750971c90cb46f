// The flasher's two entry points as velto.flasher.flash_firmware and flash_empty_devkit; both
// block for seconds on the board, so they run without the interpreter lock. A flash pauses
// for seconds between the board's requests: Python's signal handlers run meanwhile, as they
// do while a remote call waits (the wait check), and one that raises ends it with its error.
#include "flasher/flasher.hpp"
#include "trelk/node/remote.hpp"
#include "trelk/python/bind.hpp"

namespace {
int flashFirmwareCheckingSignals(const std::string& command) {
    return flasher::flashFirmware(command, {trelk::remote::waitCheckInterval, &trelk::remote::runWaitCheck});
}
}  // namespace

TRELK_PYTHON_FUNCTION_AS("flasher::flash_firmware", trelk::python::withoutGil<&flashFirmwareCheckingSignals>);
TRELK_PYTHON_FUNCTION_AS("flasher::flash_empty_devkit", trelk::python::withoutGil<&flasher::flashEmptyDevKit>);
