#include "trelk/node/node.hpp"

#include "trelk/node/message_codec.hpp"

#include <variant>
#include <vector>

namespace trelk {

std::optional<Message> closingNoticeFor(const zmq::message_t& body) {
    // Most that are dropped are no content update: those are not read whole.
    if (responseCommand(body.data(), body.size()) != StoreCommand::contentUpdate) return std::nullopt;
    const Message message = decodeMessage(body.data(), body.size());
    const auto* update = std::get_if<messages::Response>(&message);
    if (update == nullptr || update->command != StoreCommand::contentUpdate) return std::nullopt;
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
