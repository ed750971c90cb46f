/*
 * Filters each message by its header frame and decodes the body of an accepted one for the sink,
 * or else for the channel, so a header must be parsed before its body.
 */
#include "trelk/node/zmq/message_parser.hpp"

#include "trelk/node/zmq/frames.hpp"
#include "trelk/node/zmq/transport_limits.hpp"

#include <algorithm>

namespace trelk {

void DispatcherMessageParser::parseMessageHeader(zmq::message_t&& frame) {
    accepted_ = !exactTopic_ || (frame.size() == exactTopic_->size() &&
                                 std::equal(exactTopic_->begin(), exactTopic_->end(), frame.data<char>()));
}

bool DispatcherMessageParser::backlogged() const {
    if (sink_ != nullptr) return false;
    const double queued = double(channel_.size_approx());
    return queued > TransportLimits::highWaterMark ||
           queued * averageBodySize_ > double(TransportLimits::maxQueuedBytes()) / 4;
}

void DispatcherMessageParser::parseMessageBody(zmq::message_t&& frame) {
    // Moves a sixteenth of the way to each body's size, refused ones included: from 0, a first
    // body of 1600 bytes gives 100.
    averageBodySize_ += (double(frame.size()) - averageBodySize_) / 16;
    if (!accepted_) return;
    if (sink_ != nullptr) return sink_->take(deserializeZMQMessage(std::move(frame)));
    channel_.enqueue(deserializeZMQMessage(std::move(frame)));
}

}  // namespace trelk
