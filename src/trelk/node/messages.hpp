// Remote-object messages, the include of their users: the commands, the four kinds a node's
// channel carries, the channel, correlation ids, replies and the wire codec (frame 2).
#pragma once

#include "trelk/node/call_error.hpp"
#include "trelk/node/correlation_id.hpp"
#include "trelk/node/message_channel.hpp"
#include "trelk/node/message_codec.hpp"
#include "trelk/node/message_types.hpp"
#include "trelk/node/replies.hpp"
#include "trelk/node/store_command.hpp"
