// ZeroMQ transport of remote-object messages: two frames per message, the destination
// node id as decimal text, then the message's binary form.
#pragma once

#include "trelk/node/endpoint_policy.hpp"
#include "trelk/node/frames.hpp"
#include "trelk/node/message_parser.hpp"
#include "trelk/node/transport_limits.hpp"
#include "trelk/node/zmq_sockets.hpp"
