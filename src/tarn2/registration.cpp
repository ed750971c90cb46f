// The tarn2 dev kit as a device kind: discoverer, builder, store helper and the
// method-invoker table of the mother board that carries the daughter board.
#include "device/registration.hpp"
#include "tarn2/daughter_board.hpp"
#include "tarn2/serialization.hpp"
#include "trelk/node/invoker.hpp"

TRELK_SERVE(motherBoard::MotherBoard<tarn2::Tarn2DaughterBoard>);

VELTO_REGISTER_DEVICE_TYPE(tarn2, tarn2::TARN2_BOARD_NAME, tarn2::Tarn2Discoverer,
                           motherBoard::MotherBoard<tarn2::Tarn2DaughterBoard>);
