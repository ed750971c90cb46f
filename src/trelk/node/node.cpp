#include "trelk/node/node.hpp"

#include "trelk/node/message_codec.hpp"

#include <variant>
#include <vector>

namespace trelk {

std::optional<Message> closingNoticeFor(const zmq::message_t& body) {
    // Most that are dropped are neither a content update nor a store's closing: those are
    // not read whole.
    const auto command = responseCommand(body.data(), body.size());
    if (command != StoreCommand::contentUpdate && command != StoreCommand::storeClosed) return std::nullopt;
    Message message = decodeMessage(body.data(), body.size());
    auto* update = std::get_if<messages::Response>(&message);
    if (update == nullptr || update->command != command) return std::nullopt;
    // A closing is its own notice.
    if (command == StoreCommand::storeClosed) return message;
    ByteInputStream stream(update->payload);
    deserializeElement<std::string>(stream);
    const auto elements = deserializeElement<std::vector<ElementDescription>>(stream);
    if (elements.empty()) return std::nullopt;
    return messages::Response{update->destination, StoreCommand::storeClosed,
                              serializeToBuffer(std::string(), elements.front().ref.storeId)};
}

template class TrelkNode<Puller, Publisher>;
template class TrelkNode<Subscriber, Pusher>;

}  // namespace trelk
