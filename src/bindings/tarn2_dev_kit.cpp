// Remote rules of the tarn2 dev kit: mother board, daughter board and model. A unit of its
// own: it reads the configuration's declarations, and compiles beside the configuration's
// binding unit when they change.
#include "bindings/shared_classes.hpp"
#include "tarn2/daughter_board.hpp"
#include "tarn2/serialization.hpp"
#include "trelk/python/bind.hpp"

// The events and configuration records its methods take and return are bound elsewhere.
TARN2_EVENT_RECORDS(TRELK_PYTHON_BOUND_ELSEWHERE)
TARN2_CONFIGURATION_RECORDS(TRELK_PYTHON_BOUND_ELSEWHERE)
TRELK_PYTHON_REMOTE_BOUND_ELSEWHERE(tarn2::PlexoModule)

TRELK_PYTHON_REMOTE(tarn2::Tarn2Model);
TRELK_PYTHON_REMOTE(tarn2::Tarn2DaughterBoard);
TRELK_PYTHON_REMOTE(motherBoard::MotherBoard<tarn2::Tarn2DaughterBoard>);
