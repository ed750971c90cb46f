// A node: one process endpoint of the remote-object protocol. The server flavour (the
// hub) binds a PULL and a PUB socket; the client flavour connects PUSH and SUB to a hub.
// One thread, the dispatcher's, receives and handles everything that comes in.
#pragma once

#include "trelk/archive/serialization.hpp"
#include "trelk/node/dispatcher.hpp"
#include "trelk/node/message_channel.hpp"
#include "trelk/node/message_types.hpp"
#include "trelk/node/process_generation.hpp"
#include "trelk/node/store.hpp"
#include "trelk/node/store_command.hpp"
#include "trelk/node/zmq/message_parser.hpp"
#include "trelk/node/zmq/receiver.hpp"
#include "trelk/node/zmq/sender.hpp"

#include <zmq.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace trelk {

// What a node sends in place of a message it could not deliver: for a content update,
// "storeClosed" of its store to the same node, whose opening of that store then ends
// instead of missing the update; for a "storeClosed", itself.
std::optional<Message> closingNoticeFor(const zmq::message_t& body);
// Those, and for a reply to a call (its result or its failure), an error reply to the same
// call of kind ErrorKind::undelivered saying why, so that the call fails at once instead of
// waiting out its time.
std::optional<Message> dropNoticeFor(const zmq::message_t& body, const Publisher::DropCause& cause);

template <class Receiver, class Sender>
class TrelkNode {
public:
    // Throws zmq::error_t when an endpoint cannot be bound or connected; nothing built
    // so far survives (no thread, no socket).
    TrelkNode(const std::string& senderEndpoint, const std::string& receiverEndpoint, std::uint64_t nodeId,
              std::uint64_t pollTimeoutMs)
        : context(),
          channel(),
          store(channel, nodeId),
          forwarder(context, senderEndpoint),
          parser(channel, Receiver::filtersByTopic ? std::optional<std::string>(std::to_string(nodeId)) : std::nullopt),
          receiver(context, parser, receiverEndpoint, std::chrono::milliseconds(pollTimeoutMs), std::to_string(nodeId),
                   Polling::byOwner),
          dispatcher(nodeId, channel, forwarder, &store, &receiver.link(), &receiver) {
        forwarder.setDropNotice(dropNoticeFor);
    }

    // Tells every observer that the store closes, then stops the node's thread. The
    // notices get a short, bounded time to leave.
    virtual ~TrelkNode() {
        // In a child of fork the messaging library's threads are gone: ending its context
        // would wait for them for ever, and nothing of the parent's is announced. The
        // context is left to the process's end.
        if (inheritedThroughFork(generation_)) {
            new zmq::context_t(std::move(context));
            return;
        }
        try {
            announceClosing();
            dispatcher.stop(std::chrono::milliseconds(200));
        } catch (...) {
        }
    }

    TrelkNode(const TrelkNode&) = delete;
    TrelkNode& operator=(const TrelkNode&) = delete;

    std::uint64_t id() const { return store.id(); }

    zmq::context_t context;
    MessageChannel channel;
    Store store;
    ZMQMessageForwarder<Sender> forwarder;
    DispatcherMessageParser parser;
    Receiver receiver;
    Dispatcher dispatcher;

protected:
    // Queues "storeClosed" for every observer of the store, once: a derived node that stops
    // the dispatcher in its own destructor calls it first, or the notices never leave.
    void announceClosing() {
        if (closingAnnounced_) return;
        closingAnnounced_ = true;
        for (const std::uint64_t observer : store.getObserverNodes())
            channel.enqueue(
                messages::Response{observer, StoreCommand::storeClosed, serializeToBuffer(std::string(), store.id())});
    }

private:
    bool closingAnnounced_ = false;
    std::uint64_t generation_ = processGeneration();
};

using ServerNode = TrelkNode<Puller, Publisher>;
using ClientNode = TrelkNode<Subscriber, Pusher>;

extern template class TrelkNode<Puller, Publisher>;
extern template class TrelkNode<Subscriber, Pusher>;

}  // namespace trelk
