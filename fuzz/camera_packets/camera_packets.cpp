// Camera packet containers from outside bytes: decoded into typed packets and camera
// events, or refused with std::runtime_error.
#include "camera/access/packets.hpp"
#include "camera/inivation.hpp"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto container = camera::access::decodeContainer(data, size);
        const auto events = camera::inivation::polarityEvents(*container);
        std::size_t total = 0;
        for (const auto& packet : container->packets)
            if (packet) {
                for (std::size_t i = 0; i < packet->size(); ++i) total += packet->dataWord(i) + std::size_t(packet->timestamp(i));
            }
        (void)events;
        (void)total;
    } catch (const std::runtime_error&) {
    }
    return 0;
}
