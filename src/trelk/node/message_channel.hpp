// The queue of a node's messages, and the consumer's ways of taking them at once.
#pragma once

#include "trelk/node/message_types.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>

namespace trelk {

// A consumer's way of sending a message on at once, from the thread that enqueues it:
// true when it took the message, false to have it queued. Throws std::runtime_error only for
// a set that could not be sent (nothing else would tell its caller); never otherwise.
class MessageRoute {
public:
    virtual ~MessageRoute() = default;
    virtual bool routeDirectly(Message& message) = 0;
    // Throws std::runtime_error, with the text a waiting caller would get, when the
    // message is known now not to reach its store; for messages nobody waits for.
    virtual void checkSendable(const Message& message) {}
    // See MessageChannel::awaitReply.
    virtual bool awaitReply(const std::atomic<bool>* call, const std::function<bool()>& ready,
                            std::chrono::steady_clock::time_point until) {
        return false;
    }
};

// Takes a message on the consumer's own thread, at once.
class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual void take(Message&& message) = 0;
};

// The queue of a node's messages: many producers, one consumer. A message leaves after
// every message whose enqueue returned before its own began, whichever threads enqueued
// them: a store's reply, queued under the store's lock, goes before the updates of changes
// another thread makes once it has the lock. The consumer sleeps in poll(2) on wakeFd()
// next to its sockets, and an enqueue wakes it only while it sleeps. While nothing
// queued is waiting or being handled, a message the consumer's route takes leaves on
// the enqueueing thread itself, without a hand-off.
class ServingTrail;

class MessageChannel {
public:
    MessageChannel();
    ~MessageChannel();
    MessageChannel(const MessageChannel&) = delete;
    MessageChannel& operator=(const MessageChannel&) = delete;

    // Never waits for the consumer; false only when memory runs out. Throws what the route
    // throws for a set it could not send.
    bool enqueue(Message&& message);
    bool enqueue(const Message& message) { return enqueue(Message(message)); }
    // Queues without offering the message to the route.
    bool queue(Message&& message);
    // The route's MessageRoute::checkSendable; nothing without a route.
    void checkSendable(const Message& message);

    // Removes the next message: it counts as handled.
    bool try_dequeue(Message& message);
    template <class Rep, class Period>
    bool wait_dequeue_timed(Message& message, std::chrono::duration<Rep, Period> timeout) {
        return waitDequeue(message, std::chrono::duration_cast<std::chrono::milliseconds>(timeout));
    }
    std::size_t size_approx() const { return size_.load(std::memory_order_relaxed); }

    // The consumer's side. take() removes the next message, which stays unhandled until
    // finished().
    bool take(Message& message);
    void finished() { unfinished_.fetch_sub(1, std::memory_order_acq_rel); }
    // Before sleeping on wakeFd(): false when a message came in meanwhile.
    bool prepareSleep();
    // After the sleep; `signalled`: wakeFd() was readable.
    void woke(bool signalled);
    int wakeFd() const { return wakeFd_; }
    // Wakes the consumer, sleeping or not (it then sees its stop flag).
    void wake();
    // Waits until ready() or until for the answer of a call sent through this channel
    // (the call's abandoned flag names it), in the route's own way; false when the route
    // did not wait: the caller then waits as usual.
    bool awaitReply(const std::atomic<bool>* call, const std::function<bool()>& ready,
                    std::chrono::steady_clock::time_point until);
    // Installs or removes the route; removal waits for direct sends and route waits in
    // progress.
    void setRoute(MessageRoute* route);

    // The trail of the message this thread serves through the channel, null when it serves
    // none (ServingTrail). Looked up by the code of the module that made the channel, whose
    // node serves it: an element whose code lies in another module reaches the same trail.
    ServingTrail* servingTrail() const { return trailOf_(); }

private:
    bool waitDequeue(Message& message, std::chrono::milliseconds timeout);

    std::mutex queueMutex_;
    std::deque<Message> queue_;
    std::atomic<std::size_t> size_{0};
    // Queued and not yet handled: a direct send waits for none of them.
    std::atomic<std::size_t> unfinished_{0};
    // Messages queued and taken, for the sleep check.
    std::atomic<std::uint64_t> posted_{0};
    std::atomic<std::uint64_t> taken_{0};
    std::atomic<bool> sleeping_{false};
    int wakeFd_ = -1;
    std::atomic<bool> routed_{false};
    std::shared_mutex routeMutex_;
    MessageRoute* route_ = nullptr;
    ServingTrail* (*trailOf_)() = nullptr;
};

}  // namespace trelk
