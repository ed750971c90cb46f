// The registration unit of every device kind that can be opened: for each device-type
// key its discoverer, builder and store helper, in this order, and the method-invoker
// tables of the device classes. Kinds join here together with their device class.
#include "camera/inivation.hpp"
#include "device/registration.hpp"
#include "mirel/dev_kit.hpp"
#include "mirel/serialization.hpp"
#include "oskel1/model.hpp"
#include "oskel1/serialization.hpp"
#include "pelmo/daughter_board.hpp"
#include "pelmo/serialization.hpp"
#include "tarn2/daughter_board.hpp"
#include "tarn2/serialization.hpp"
#include "trelk/invoker.hpp"

TRELK_SERVE(camera::inivation::Davis);
TRELK_SERVE(camera::inivation::DvXplorer);
TRELK_SERVE(oskel1::Oskel1Model);
TRELK_SERVE(pelmo::PelmoDevKit);
TRELK_SERVE(mirel::MirelDevKit);
TRELK_SERVE(motherBoard::MotherBoard<tarn2::Tarn2DaughterBoard>);

VELTO_REGISTER_DEVICE_TYPE(davis240, camera::inivation::DAVIS_240_NAME, camera::inivation::Davis240Discoverer,
                           camera::inivation::Davis);
VELTO_REGISTER_DEVICE_TYPE(davis346, camera::inivation::DAVIS_346_NAME, camera::inivation::Davis346Discoverer,
                           camera::inivation::Davis);
VELTO_REGISTER_DEVICE_TYPE(dvxplorer, camera::inivation::DVX_PLORER_NAME, camera::inivation::DvXplorerDiscoverer,
                           camera::inivation::DvXplorer);
VELTO_REGISTER_DEVICE_TYPE(oskel1, oskel1::OSKEL1_BOARD_NAME, oskel1::Oskel1Discoverer, oskel1::Oskel1Model);
VELTO_REGISTER_DEVICE_TYPE(pelmo, pelmo::PELMO_BOARD_NAME, pelmo::PelmoDiscoverer, pelmo::PelmoDevKit);
VELTO_REGISTER_DEVICE_TYPE(tarn2, tarn2::TARN2_BOARD_NAME, tarn2::Tarn2Discoverer,
                           motherBoard::MotherBoard<tarn2::Tarn2DaughterBoard>);
VELTO_REGISTER_DEVICE_TYPE(mirel, mirel::MIREL_BOARD_NAME, mirel::MirelDiscoverer, mirel::MirelDevKit);
