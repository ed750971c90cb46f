// ZeroMQ transport of remote-object messages: two frames per message, the destination
// node id as decimal text, then the message's binary form.
#pragma once

#include "trelk/node/zmq/endpoint_policy.hpp"
#include "trelk/node/zmq/frames.hpp"
#include "trelk/node/zmq/message_parser.hpp"
#include "trelk/node/zmq/receiver.hpp"
#include "trelk/node/zmq/sender.hpp"
#include "trelk/node/zmq/transport_limits.hpp"
#include "trelk/node/zmq/uninterrupted.hpp"
