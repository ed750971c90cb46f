// Bytes a subscriber's connection sends to a publisher, read in pieces whose sizes the
// first byte chooses. Every failure must be a ProtocolError, and what is held stays bounded.
#include "trelk/node/zmq/zmtp.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = std::size_t(data[0] % 16) + 1;
    ++data;
    --size;
    trelk::zmtp::SubscriberReader reader;
    try {
        for (std::size_t at = 0; at < size; at += piece) reader.take(data + at, std::min(piece, size - at));
    } catch (const trelk::zmtp::ProtocolError&) {
        return 0;
    }
    if (reader.subscriptions() > trelk::zmtp::SubscriberReader::maxSubscriptions) std::abort();
    if (reader.takeReplies().size() > 8192) std::abort();
    (void)reader.takePong();
    (void)reader.matches(std::string_view(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 8)));
    return 0;
}
