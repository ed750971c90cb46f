// An element of a node's store: what holds one stored object and serves the messages
// addressed to it.
#pragma once

#include "trelk/node/message_types.hpp"

#include <string>

namespace trelk {

class Storable {
public:
    virtual ~Storable() = default;
    virtual void receiveMsg(messages::Header header, Payload&& payload) = 0;
    virtual std::string getHeldTypeName() const = 0;
    virtual std::string getHeldName() const = 0;
};

}  // namespace trelk
