// velto_sim.testkit: the remote rule of a mother board with the test daughter board, so that
// interpreter nodes reach one that a device node of the tests opened. The device type
// itself is registered only by those test programs.
#include "mother_board/mother_board.hpp"
#include "sim/test_daughter_board.hpp"
#include "trelk/python/bind.hpp"

TRELK_PYTHON_REMOTE(motherBoard::MotherBoard<sim::TestDaughterBoard>);
