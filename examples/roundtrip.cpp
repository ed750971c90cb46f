// Round-trips a reflected record through its binary and JSON forms.
#include "device/device_info.hpp"
#include "trelk/archive/json.hpp"
#include "util/tensor.hpp"

#include <cstdio>
#include <iostream>

// Sends a device record through bytes and then JSON, and a 2 by 3 tensor through bytes alone; the
// exit code is 0 only if both come back equal.
int main() {
    device::OpenedDevice opened{{"A0001", 2, 7, 1, "Tarn2DevKit", 0}, "kit"};

    const auto bytes = trelk::serializeToBuffer(opened);
    std::cout << "binary form (" << bytes.size() << " bytes):";
    // printf and cout keep their order here because their default synchronisation is left on.
    for (auto b : bytes) std::printf(" %02X", b);
    std::cout << "\n";
    const auto decoded = trelk::deserializeBuffer<device::OpenedDevice>(bytes);

    const auto json = trelk::saveStateToJSON(decoded);
    std::cout << "JSON state:\n" << json << "\n";
    device::OpenedDevice fromJson;
    trelk::loadStateFromJSON(fromJson, json);

    util::tensor::Array<std::int8_t, 2> weights = util::tensor::arrayFromList<std::int8_t, 2>({{1, 2, 3}, {4, 5, 6}});
    const auto weightsBack = trelk::deserializeBuffer<decltype(weights)>(trelk::serializeToBuffer(weights));

    // fromJson was made from the decoded copy, so this one comparison covers both forms.
    const bool ok = fromJson == opened && weightsBack == weights;
    std::cout << (ok ? "round trip: identical" : "round trip: MISMATCH") << "\n";
    return ok ? 0 : 1;
}
