// The table velto shares with the test module (taken when velto_sim is imported).
#pragma once

#include "trelk/python/extension.hpp"

namespace testkit {

const trelk::python::ExtensionApi& velto();

}  // namespace testkit
