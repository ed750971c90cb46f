/*
 * Compiles the shared chip module for mirel and adds its blocking, timed power-up sequence.
 */
#include "mirel/plexo_module.hpp"

#include "cnn/chip_module_impl.hpp"

#include <chrono>
#include <cstdint>
#include <thread>

template class cnn::ChipModule<mirel::CnnTraits>;

namespace mirel {

void PlexoModule::init() {
    using namespace std::chrono_literals;
    std::this_thread::sleep_for(1s);
    writeConfig(9, 31);
    std::this_thread::sleep_for(1s);
    writeConfig(9, 0);
    std::this_thread::sleep_for(1ms);
    // The unsigned type matters: 0xA001 is 40961, too large for a signed 16-bit value.
    for (const std::uint16_t address : {0xA001, 0x2000, 0x2001, 0x2002, 0x2003}) writeConfig(address, 2);
}

}  // namespace mirel
