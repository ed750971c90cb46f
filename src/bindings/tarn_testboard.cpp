// The remote rule of the tarn test board driver, which the device node's
// open_tarn_testboard stores as "TarnTestBoard".
#include "tarn/testboard.hpp"
#include "trelk/python/bind.hpp"

TRELK_PYTHON_REMOTE_KEYED("tarn::TestboardDriver<>", tarn::OkTestboardDriver);
