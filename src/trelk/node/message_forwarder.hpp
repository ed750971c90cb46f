// What a node's dispatcher hands the messages for other nodes to.
#pragma once

#include "trelk/node/message_types.hpp"

#include <cstdint>

namespace trelk {

// Any thread may check, forward, tidy and renew, several at once.
class MessageForwarderInterface {
public:
    virtual ~MessageForwarderInterface() = default;
    virtual void forward(std::uint64_t destination, Message&& msg) = 0;
    // Throws std::length_error, naming both sizes, for a message above the size the
    // forwarder sends.
    virtual void checkSize(const Message& msg) const {}
    // Called now and then, from a thread that may send: gives back what peers that went
    // away left queued.
    virtual void tidy() {}
    // After a lost link, from a thread that may send: a connecting sender replaces its
    // socket with a fresh one (see MessageSource::renew). Throws when none can be made;
    // the old one stays.
    virtual void renew() {}
};

}  // namespace trelk
