// The tarn dev kit: the FX3 dev kit with the tarn model and chip module, opened by the
// device node's open_dev_kit.
#pragma once

#include "cnn/fx_dev_kit.hpp"
#include "tarn/model.hpp"
#include "tarn/plexo_module.hpp"
#include "trelk/reflect/reflection.hpp"
#include "trelk/node/store_holder.hpp"

namespace tarn {

using cnn::DEV_KIT_PRODUCT_ID;
using cnn::DEV_KIT_VENDOR_ID;
using TarnDevKitWrapper = cnn::FxDevKitWrapper;

class TarnDevKit : public cnn::FxDevKit<TarnModel, PlexoModule> {
public:
    using FxDevKit::FxDevKit;
};

}  // namespace tarn

TRELK_REFLECT(tarn::TarnDevKit) {
    static std::string name() { return "tarn::TarnDevKit"; }
    static constexpr auto methods() {
        return trelk::entries(
            trelk::method("get_model", &T::getModel), trelk::method("getModelSinkNode", &T::getModelSinkNode),
            trelk::method("getModelSourceNode", &T::getModelSourceNode),
            trelk::method("get_board_wrapper", &T::getBoardWrapper),
            trelk::method("get_reader_writer", &T::getReaderWriter), trelk::method("get_cluster", &T::getCluster),
            trelk::method("get_atisModule", &T::getAtisModule),
            trelk::method("start_reader_writer", &T::startReaderWriter),
            trelk::method("stop_reader_writer", &T::stopReaderWriter), trelk::method("read_write", &T::readWrite),
            trelk::method("get_io_module", &T::getIoModule));
    }
};

TRELK_SERVED_ELSEWHERE(tarn::TarnDevKit);
