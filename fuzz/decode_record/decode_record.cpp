// Feeds arbitrary bytes to the binary decoder of a nested record.
#include "record.hpp"
#include "trelk/archive/serialization.hpp"

#include <cstdint>
#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    trelk::ByteInputStream stream(data, size);
    try {
        const auto record = trelk::deserializeElement<fuzzing::Record>(stream);
        // Whatever decodes must encode again without trouble.
        (void)trelk::serializeToBuffer(record);
    } catch (const std::exception&) {
    }
    return 0;
}
