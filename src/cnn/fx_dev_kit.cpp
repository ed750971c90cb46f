/*
 * Turns block counts into checked byte lengths for reads from the FX3 device it owns.
 */
#include "cnn/fx_dev_kit.hpp"

#include <stdexcept>
#include <utility>

namespace cnn {

FxDevKitWrapper::FxDevKitWrapper(std::unique_ptr<fxtree::FxTreeDevice> device) : device(std::move(device)) {
    // The parameter hides the member and is null after the move, so the test needs this->device.
    if (!this->device) throw std::invalid_argument("tarn::TarnDevKitWrapper needs an FX3 device.");
}

std::vector<std::uint8_t> FxDevKitWrapper::readPlexoEndpoint(int blocks) {
    return device->readGpif(int(plexo::checkedBlockBytes(blocks)));
}

std::size_t FxDevKitWrapper::readPlexoBlocks(int blocks, std::vector<std::uint8_t>& data) {
    return device->readGpif(int(plexo::checkedBlockBytes(blocks)), data);
}

}  // namespace cnn
