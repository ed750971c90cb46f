// What a node's dispatcher reads its incoming messages from: a receiving socket that its
// owner polls.
#pragma once

#include "trelk/node/message_channel.hpp"

namespace trelk {

// The socket, and the monitor that tells of its connection, may pass from thread to
// thread, used by one at a time.
class MessageSource {
public:
    virtual ~MessageSource() = default;

    // From now on, the messages received go to the sink, on the thread that receives.
    virtual void deliverTo(MessageSink& sink) = 0;

    // The descriptors signal edges: each tells of what came after the last receive() that
    // took less than it was allowed to (or the last readable()), resp. after the last
    // takeLinkEvents(); only then may the owner sleep on them. The monitor's is -1 when
    // there is none.
    virtual int socketFd() const = 0;
    virtual int monitorFd() const = 0;
    // Hands up to `limit` messages that are ready on; returns how many it took. Failures
    // are counted, never thrown.
    virtual int receive(int limit) = 0;
    // True when a message is ready.
    virtual bool readable() = 0;
    // Takes the monitor's events into the link's status.
    virtual void takeLinkEvents() = 0;

    // The connection went away: the socket and its monitor are to be replaced (renew).
    virtual bool renewDue() const = 0;
    // Replaces the socket and its monitor with fresh ones connected to the same endpoint.
    // The descriptors change. Throws when no fresh socket can be made; the old ones stay.
    virtual void renew() = 0;
};

}  // namespace trelk
