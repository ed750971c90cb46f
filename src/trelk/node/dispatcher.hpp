// The one consumer of a node's channel: serves what is addressed to the node's store,
// files the handlers of outgoing calls under their correlation ids, runs them when the
// answers come back, and forwards everything else towards the node it names.
//
// One thread does it all: it sleeps in one epoll set on the node's receiving socket, its
// link monitor and the channel's wake-up, and handles what it receives at once. Served
// calls run on that thread only, and response handlers one at a time. A message for
// another node that is enqueued while nothing queued waits leaves from the enqueueing
// thread, through the same sending socket under a lock: a call's handlers are filed
// before it leaves.
//
// A caller that waits for its answer may borrow the receiving socket (awaitReply) while
// the thread sleeps, without waking it: the caller takes the socket out of the thread's
// sleep set, so that the answer wakes the caller alone. The caller runs its own
// answer's handlers when no other response handler runs; the first other message it
// receives goes back to the thread, to be handled before anything received later. The
// thread is woken on the socket's return only when something is left for it.
#pragma once

#include "trelk/node/messages.hpp"
#include "trelk/node/store.hpp"
#include "trelk/node/zmq_transport.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

    // A message its source decoded; on the thread that reads the source.
    void take(Message&& message) override;

    // Waits until ready() or until for the answer of the call whose abandoned flag is
    // `call`, reading the receiving socket on this thread. False when it did not wait:
    // the node's thread is reading, another caller has the socket, a message handed back
    // still waits, or the node stops.
    bool awaitReply(const std::atomic<bool>* call, const std::function<bool()>& ready,
                    std::chrono::steady_clock::time_point until) override;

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
    // A caller reading the lent socket.
    struct Reader {
        const Dispatcher* dispatcher;
        const std::atomic<bool>* call;
        bool answered = false;   // its own answer was handled
        bool forwarded = false;  // something else came: the socket goes back
    };
    static thread_local Reader* reading_;
    // The dispatcher whose thread this is.
    static thread_local const Dispatcher* serving_;

    void closeDescriptors();
    void run();
    void drain();
    void housekeeping();
    void dropExpiredCalls();
    // Takes the waiting calls to one store, or to every other node's store (noId), out
    // of the table; the caller runs their error handlers.
    Failed takeWaitingCalls(std::uint64_t storeId, const std::string& text);
    // Under responseMutex_, which runHandlers expects held.
    void runErrorHandlers(Failed&& failed);
    static void runHandlers(Failed&& failed);
    void watchLink();
    // Why a call to that store cannot be sent now; empty when it can. State lock held.
    std::string unreachable(std::uint64_t storeId) const;

    bool routeDirectly(Message& message) override;
    // A message for another node whose store is unreachable or has closed, or that is
    // above the size limit, is refused with the text a call's error handler gets.
    void checkSendable(const Message& message) override;
    // Files the handlers of a call to another node and sends it. On a caller's thread
    // (direct) a call that cannot be sent is left to be queued (false): its handlers run
    // on the dispatcher's thread only.
    bool sendCall(messages::Call& call, bool direct);
    void send(std::uint64_t destination, Message&& message);

    void handleSafely(Message&& message);
    // Sleeps until the channel, the socket or the monitor has something, or idleWake.
    void sleep();
    // Puts the receiving socket into the thread's sleep set, or takes it out.
    void watchSocket(bool watch);
    // The thread takes the socket, unless a caller has it; gives it back.
    bool takeSocket();
    void releaseSocket();
    // Reads the lent socket until ready(), until, or a reason to give it back.
    void readLent(Reader& reader, const std::function<bool()>& ready, std::chrono::steady_clock::time_point until);
    // What a borrowing caller does with a message it received.
    void readerTake(Reader& reader, Message&& message);
    // True when the reply answers the pending call whose abandoned flag is `call`.
    bool answers(const messages::Response& reply, const std::atomic<bool>* call) const;
    // Lets a caller reading the socket see that a call may have been answered elsewhere.
    void nudgeReader();
    // Throws StaleIncarnation for a message meant for another incarnation of the store.
    void checkIncarnation(const messages::Header& header, std::uint64_t incarnation) const;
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

    // Held while response and error handlers run, on whichever thread.
    std::mutex responseMutex_;

    // The thread's sleep set (epoll): the channel's wake-up, the monitor, and the
    // receiving socket unless a caller has it or is taking it.
    int sleepFd_ = -1;
    // Who uses the receiving socket: the thread while it reads it, a caller that
    // borrowed it, or nobody (the thread may sleep on it). Taken by compare-and-swap.
    enum Owner : int { none, thread, caller };
    std::atomic<int> owner_{none};
    // Held by the one caller that borrows, from taking the socket out of the sleep set
    // to putting it back.
    std::mutex borrowMutex_;
    // A caller handed a message back: nobody borrows the socket before the thread has
    // handled it.
    std::atomic<bool> handedBackWaits_{false};
    std::atomic<bool> stopping_{false};
    // Wakes the borrowing caller: its call may have been answered elsewhere, or the node
    // stops.
    int readerWakeFd_ = -1;
    // The message a borrowing caller received and did not handle; the thread handles it
    // before it reads the socket again. Touched only by the socket's owner.
    std::optional<Message> handedBack_;

    std::atomic<std::uint64_t> failures_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> draining_{false};
    std::chrono::steady_clock::time_point drainUntil_{};
    std::thread thread_;
};

}  // namespace trelk
