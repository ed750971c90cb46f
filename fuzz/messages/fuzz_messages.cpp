// Frame-2 bytes through the message decoder and, when they decode to a request, through
// a store serving a board (with its daughter board, model and configuration), a model
// and a controller. Every failure must be a clean exception.
#include "fixtures.hpp"
#include "trelk/node/messages.hpp"
#include "trelk/node/store.hpp"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Read where the bytes lie, as a received frame is.
    const auto frame = std::make_shared<const std::vector<std::uint8_t>>(data, data + size);
    trelk::Message message;
    try {
        message = trelk::decodeMessage(frame->data(), frame->size(), frame);
    } catch (const std::exception&) {
        return 0;
    }
    trelk::MessageChannel channel;
    trelk::Store store(channel, 3);
    store.insert("board", std::make_unique<fixture::Board>());
    store.insert("model", std::make_unique<fixture::Model>());
    store.insert("controller", std::make_unique<fixture::Controller>(store));
    store.addObserverNode(5);
    try {
        std::visit(
            [&](auto& m) {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same<M, trelk::messages::Response>::value) {
                    trelk::ByteInputStream stream(m.payload);
                    trelk::deserializeElement<std::string>(stream);
                } else {
                    store.receiveMsg(m.header, std::move(m.payload));
                }
            },
            message);
    } catch (const std::exception&) {
    }
    // Whatever was answered must itself encode and decode.
    trelk::Message reply;
    while (channel.try_dequeue(reply)) {
        const trelk::Buffer frame = trelk::encodeMessage(reply);
        trelk::decodeMessage(frame.data(), frame.size());
    }
    return 0;
}
