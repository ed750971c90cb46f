// The one consumer of a node's channel: serves what is addressed to the node's store,
// files the handlers of outgoing calls under their correlation ids, runs them when the
// answers come back, and forwards everything else towards the node it names.
#pragma once

#include "trelk/messages.hpp"
#include "trelk/store.hpp"
#include "trelk/zmq_transport.hpp"
#include "wendle/channel.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace trelk {

class Dispatcher : private wendle::Consumer<Message> {
public:
    // Throws std::runtime_error when store is null or its id differs from id. With a
    // link, calls to other nodes fail at once while the link is down, and those waiting
    // fail when it goes down.
    Dispatcher(std::uint64_t id, MessageChannel& channel, MessageForwarderInterface& forwarder, Store* store,
               const LinkStatus* link = nullptr);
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

private:
    struct PendingCall {
        ResponseHandler onResponse;
        ErrorHandler onError;
        std::uint64_t storeId = noId;
        // Dropped unanswered after this time; the epoch: kept until answered.
        std::chrono::steady_clock::time_point expires{};
        std::shared_ptr<const std::atomic<bool>> abandoned;
    };

    void dropExpiredCalls();
    // Fails the waiting calls to one store, or to every other node's store (noId).
    void failWaitingCalls(std::uint64_t storeId, const std::string& text);
    void watchLink();
    // Why a call to that store cannot be sent now; empty when it can.
    std::string unreachable(std::uint64_t storeId) const;

    void enqueuedItem(Message&& message) override;
    void idle() override;
    void handle(Message& message);
    void handleCall(messages::Call& call);
    void response(messages::Response&& response);
    void report(messages::Call&& call);
    void forward(std::uint64_t destination, Message&& message);
    void failed(const Message& message, const std::string& text);

    std::uint64_t callCounter_ = 0;
    const std::uint64_t id_;
    MessageForwarderInterface& forwarder_;
    // Calls waiting for their answer: touched only by the dispatcher thread.
    std::unordered_map<std::string, PendingCall> pending_;
    std::chrono::steady_clock::time_point nextExpirySweep_{};
    // Stores whose closing notice came, until they are asked for their content again.
    std::unordered_set<std::uint64_t> closedStores_;
    const LinkStatus* link_;
    std::uint64_t linkDropsSeen_ = 0;
    // Lasting handlers by command name: registered from any thread.
    std::mutex commandHandlersMutex_;
    std::unordered_map<std::string, std::shared_ptr<const ResponseHandler>> commandHandlers_;
    Store* store_;
    std::atomic<std::uint64_t> failures_{0};
    std::atomic<std::size_t> pendingCount_{0};
};

}  // namespace trelk
