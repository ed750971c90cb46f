// What a receiving socket hands each message's frames to, and the parser that decodes
// them for a node.
#pragma once

#include "trelk/node/message_channel.hpp"

#include <zmq.hpp>

#include <optional>
#include <string>

namespace trelk {

class ZMQMessageParserInterface {
public:
    virtual ~ZMQMessageParserInterface() = default;
    virtual void parseMessageHeader(zmq::message_t&& frame) = 0;
    virtual void parseMessageBody(zmq::message_t&& frame) = 0;
    // True while what the parser handed on is not taken fast enough: the receiver then
    // leaves messages in its socket, whose queue bound holds them back.
    virtual bool backlogged() const { return false; }
    // From now on, decoded messages go to the sink instead of wherever they went.
    virtual void deliverTo(MessageSink& sink) {}
};

// Decodes body frames onto a node's channel, or hands them to a sink. With an exact topic, a message is taken
// only when its first frame equals that topic byte for byte: subscriptions match by
// prefix, so node 1 would otherwise also take node 10's messages.
class DispatcherMessageParser : public ZMQMessageParserInterface {
public:
    explicit DispatcherMessageParser(MessageChannel& channel, std::optional<std::string> exactTopic = std::nullopt)
        : channel_(channel), exactTopic_(std::move(exactTopic)) {}

    void parseMessageHeader(zmq::message_t&& frame) override;
    void parseMessageBody(zmq::message_t&& frame) override;
    // The channel holds more than maxQueuedBytes / 4 by the recent average body size;
    // never while a sink takes the messages at once.
    bool backlogged() const override;
    void deliverTo(MessageSink& sink) override { sink_ = &sink; }

private:
    MessageChannel& channel_;
    MessageSink* sink_ = nullptr;
    std::optional<std::string> exactTopic_;
    bool accepted_ = true;
    double averageBodySize_ = 0;
};

}  // namespace trelk
