// Feeds arbitrary text to the JSON state reader of a nested record.
#include "../decode_record/record.hpp"
#include "trelk/archive/json.hpp"

#include <cstdint>
#include <exception>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzing::Record record;
    try {
        trelk::loadStateFromJSON(record, std::string(reinterpret_cast<const char*>(data), size));
        (void)trelk::saveStateToJSON(record);
    } catch (const std::exception&) {
    }
    return 0;
}
