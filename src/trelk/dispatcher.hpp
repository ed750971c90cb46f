// The one consumer of a node's channel: serves what is addressed to the node's store,
// files the handlers of outgoing calls under their correlation ids, runs them when the
// answers come back, and forwards everything else towards the node it names.
//
// One thread does it all: it sleeps in one poll on the node's receiving socket and the
// channel's wake-up, and handles what it receives at once. Served calls and response
// handlers run on that thread only, one at a time. A message for another node that is
// enqueued while nothing queued waits leaves from the enqueueing thread, through the
// same sending socket under a lock: a call's handlers are filed before it leaves.
#pragma once

#include "trelk/messages.hpp"
#include "trelk/store.hpp"
#include "trelk/zmq_transport.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace trelk {

class Dispatcher : public MessageSink, private MessageRoute {
public:
    // Throws std::runtime_error when store is null or its id differs from id. With a
    // link, calls to other nodes fail at once while the link is down, and those waiting
    // fail when it goes down. With a source, the dispatcher's thread polls it and takes
    // what its parser decodes.
    Dispatcher(std::uint64_t id, MessageChannel& channel, MessageForwarderInterface& forwarder, Store* store,
               const LinkStatus* link = nullptr, ZMQReceiver* source = nullptr);
    ~Dispatcher() override;

    std::uint64_t id() const { return id_; }

    // Files a lasting handler for responses of this command that answer no waiting call
    // (contentUpdate and storeClosed notices). Replaces the one filed before. Any thread.
    void setOnResponseMessageCommandCallback(StoreCommand command, ResponseHandler handler);

    // Stops the thread. Messages already queued are still handled for up to drainFor.
    void stop(std::chrono::milliseconds drainFor = std::chrono::milliseconds(0));

    // Messages whose handling failed (logged, or answered with an error response).
    std::uint64_t failures() const { return failures_.load(); }

    // Calls sent from this node whose handlers are still filed.
    std::size_t pendingCalls() const;

    // A message its source decoded; on the dispatcher's thread.
    void take(Message&& message) override;

private:
    struct PendingCall {
        ResponseHandler onResponse;
        ErrorHandler onError;
        std::uint64_t storeId = noId;
        // Dropped unanswered after this time; the epoch: kept until answered.
        std::chrono::steady_clock::time_point expires{};
        std::shared_ptr<const std::atomic<bool>> abandoned;
    };
    // Calls taken out of the table, with the text their error handlers get. Handlers
    // run, and are destroyed, outside the state lock: what they hold may take locks.
    using Failed = std::vector<std::pair<PendingCall, std::string>>;

    void run();
    void drain();
    void housekeeping();
    void dropExpiredCalls();
    // Takes the waiting calls to one store, or to every other node's store (noId), out
    // of the table; the caller runs their error handlers.
    Failed takeWaitingCalls(std::uint64_t storeId, const std::string& text);
    static void runErrorHandlers(Failed&& failed);
    void watchLink();
    // Why a call to that store cannot be sent now; empty when it can. State lock held.
    std::string unreachable(std::uint64_t storeId) const;

    bool routeDirectly(Message& message) override;
    // Files the handlers of a call to another node and sends it. On a caller's thread
    // (direct) a call that cannot be sent is left to be queued (false): its handlers run
    // on the dispatcher's thread only.
    bool sendCall(messages::Call& call, bool direct);
    void send(std::uint64_t destination, Message&& message);

    void handleSafely(Message&& message);
    void handle(Message& message);
    void handleCall(messages::Call& call);
    void response(messages::Response&& response);
    void report(messages::Call&& call);
    // Counts and logs a message of that kind (its variant index) that was dropped.
    void failed(std::size_t kind, const std::string& text);

    const std::uint64_t id_;
    MessageChannel& channel_;
    MessageForwarderInterface& forwarder_;
    Store* store_;
    const LinkStatus* link_;
    ZMQReceiver* source_;

    // Guards the call table, the closed stores and the call counter: calls are filed by
    // any thread that sends one.
    mutable std::mutex stateMutex_;
    std::uint64_t callCounter_ = 0;
    // Calls waiting for their answer, by call number.
    std::unordered_map<std::uint64_t, PendingCall> pending_;
    // Stores whose closing notice came, until they are asked for their content again.
    std::unordered_set<std::uint64_t> closedStores_;
    std::atomic<std::size_t> pendingCount_{0};

    // One sender at a time on the forwarder's socket.
    std::mutex sendMutex_;

    // Touched by the dispatcher's thread only.
    std::chrono::steady_clock::time_point nextExpirySweep_{};
    std::uint64_t linkDropsSeen_ = 0;

    // Lasting handlers by command name: registered from any thread.
    std::mutex commandHandlersMutex_;
    std::unordered_map<std::string, std::shared_ptr<const ResponseHandler>> commandHandlers_;

    std::atomic<std::uint64_t> failures_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> draining_{false};
    std::chrono::steady_clock::time_point drainUntil_{};
    std::thread thread_;
};

}  // namespace trelk
