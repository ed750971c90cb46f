#include "mirel/plexo_module.hpp"

#include "plexo/modules/module_support.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace mirel {
#include "tarn/family/plexo_module_impl.inc"

void PlexoModule::init() {
    using namespace std::chrono_literals;
    std::this_thread::sleep_for(1s);
    writeConfig(9, 31);
    std::this_thread::sleep_for(1s);
    writeConfig(9, 0);
    std::this_thread::sleep_for(1ms);
    for (const std::uint16_t address : {0xA001, 0x2000, 0x2001, 0x2002, 0x2003}) writeConfig(address, 2);
}

}  // namespace mirel
