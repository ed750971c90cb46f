// The one consumer of a node's channel: serves what is addressed to the node's store,
// files the handlers of outgoing calls under their correlation ids, runs them when the
// answers come back, and forwards everything else towards the node it names.
//
// One thread does it all: it sleeps in one epoll set on the node's receiving socket, its
// link monitor and the channel's wake-up, and handles what it receives at once. Served
// calls run on that thread only, and response handlers one at a time. A message for
// another node that is enqueued while nothing queued waits leaves from the enqueueing
// thread, through the same sending socket under a lock: a call's handlers are filed
// before it leaves. After a lost link the thread replaces the connecting sockets and the
// monitor with fresh ones, once it has handled what the old receiving socket held.
//
// The calls waiting for their answers are filed in PendingCalls. A caller that waits for
// its answer may borrow the receiving socket (awaitReply) while the thread sleeps,
// without waking it (SocketLease). The caller runs its own answer's handlers when no
// other response handler runs; the first other message it receives goes back to the
// thread, to be handled before anything received later.
#pragma once

#include "trelk/node/call_error.hpp"
#include "trelk/node/link_status.hpp"
#include "trelk/node/log_throttle.hpp"
#include "trelk/node/message_channel.hpp"
#include "trelk/node/message_forwarder.hpp"
#include "trelk/node/message_source.hpp"
#include "trelk/node/message_types.hpp"
#include "trelk/node/pending_calls.hpp"
#include "trelk/node/process_generation.hpp"
#include "trelk/node/socket_lease.hpp"
#include "trelk/node/store.hpp"
#include "trelk/node/store_command.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace trelk {

// Runs `hook` on a dispatcher's thread between the content report it takes and the
// queueing of its reply, for tests that make changes there; null for none.
void setReportTakenHook(void (*hook)());

class Dispatcher : public MessageSink, private MessageRoute, private SocketLease::Host {
public:
    // Throws std::runtime_error when store is null or its id differs from id. With a
    // link, calls to other nodes fail at once while the link is down, and those waiting
    // fail when it goes down. With a source, the dispatcher's thread polls it and takes
    // what it receives.
    Dispatcher(std::uint64_t id, MessageChannel& channel, MessageForwarderInterface& forwarder, Store* store,
               const LinkStatus* link = nullptr, MessageSource* source = nullptr);
    ~Dispatcher() override;

    std::uint64_t id() const { return id_; }

    // Files a lasting handler for responses of this command that answer no waiting call
    // (contentUpdate and storeClosed notices). Replaces the one filed before. Any thread.
    void setOnResponseMessageCommandCallback(StoreCommand command, ResponseHandler handler);

    // Stops the thread. Messages already queued are still handled for up to drainFor. In a
    // child of fork, which has none of the parent's threads, it only lets go of the thread.
    void stop(std::chrono::milliseconds drainFor = std::chrono::milliseconds(0));

    // Messages whose handling failed (logged, or answered with an error response).
    std::uint64_t failures() const { return failures_.load(); }

    // Calls sent from this node whose handlers are still filed.
    std::size_t pendingCalls() const;
    // PendingCalls::answeredBy.
    bool answeredBy(std::uint64_t storeId) const;

    // A message its source received; on the thread that reads the source.
    void take(Message&& message) override;

    // Waits until ready() or until for the answer of the call whose abandoned flag is
    // `call`, reading the receiving socket on this thread. False when it did not wait:
    // the node's thread is reading, another caller has the socket, a message handed back
    // still waits, or the node stops.
    bool awaitReply(const std::atomic<bool>* call, const std::function<bool()>& ready,
                    std::chrono::steady_clock::time_point until) override;

private:
    void closeDescriptors();
    void run();
    void drain();
    void housekeeping();
    // Fails the calls a dropped link leaves unanswered.
    void watchLink();
    // Under responseMutex_, which PendingCalls::runHandlers expects held.
    void runErrorHandlers(PendingCalls::Failed&& failed);

    bool routeDirectly(Message& message) override;
    // A message for another node whose store is unreachable or has closed, or that is
    // above the size limit, is refused with the text a call's error handler gets.
    void checkSendable(const Message& message) override;
    // Files the handlers of a call to another node and sends it. On a caller's thread
    // (direct) a call that cannot be sent is left to be queued (false): its handlers run
    // on the dispatcher's thread only.
    bool sendCall(messages::Call& call, bool direct);
    void send(std::uint64_t destination, Message&& message);
    // A content update of this node's store that did not leave for `observer` would leave
    // its opening without it: the observer is let go, and owed a notice that the store
    // closed, sent as soon as it can be (before the reply, when it asks for the content anew).
    void oweClosing(std::uint64_t observer);
    void sendOwedClosings();
    messages::Response closingFor(std::uint64_t observer) const;

    // After a lost link, with the socket taken: the receiving socket, its monitor and the
    // forwarder's socket are replaced by fresh ones (MessageSource::renew), in the sleep set
    // too. False when they were not: a caller is taking the socket, or no fresh socket
    // could be made.
    bool renewSockets();
    // Puts the socket and the monitor into the sleep set, or takes them out.
    void watchSource(bool watch);

    void handleSafely(Message&& message);
    // Sleeps until the channel, the socket or the monitor has something, or idleWake.
    void sleep();

    // The receiving socket as the lease uses it.
    int socketFd() override { return source_->socketFd(); }
    bool receive(int limit) override { return source_->receive(limit) > 0; }
    bool readable() override { return source_->readable(); }
    void watchSocket(bool watch) override;
    void wakeOwner() override { channel_.wake(); }
    // A borrowing caller handles the answers of waiting calls when no other response
    // handler runs.
    Claim claim(Message& message, const std::atomic<bool>* call) override;
    // Whether the reply answers a waiting call: the one whose abandoned flag is `call`, or
    // another.
    Claim answers(const messages::Response& reply, const std::atomic<bool>* call) const;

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
    MessageSource* source_;

    PendingCalls calls_;
    SocketLease lease_;

    std::chrono::steady_clock::time_point lastTidy_{};  // the dispatcher's thread only

    // Lasting handlers by command name: registered from any thread.
    std::mutex commandHandlersMutex_;
    std::unordered_map<std::string, std::shared_ptr<const ResponseHandler>> commandHandlers_;

    // Held while response and error handlers run, on whichever thread.
    std::mutex responseMutex_;

    // The thread's sleep set (epoll): the channel's wake-up, the monitor, and the
    // receiving socket unless a caller has it or is taking it.
    int sleepFd_ = -1;

    std::mutex owedMutex_;
    std::unordered_set<std::uint64_t> owedClosings_;
    std::chrono::steady_clock::time_point nextOwedTry_{};

    std::atomic<std::uint64_t> failures_{0};
    LogThrottle failureLog_;
    LogThrottle renewLog_;
    std::atomic<bool> running_{false};
    std::atomic<bool> draining_{false};
    std::chrono::steady_clock::time_point drainUntil_{};
    std::thread thread_;
    const std::uint64_t generation_ = processGeneration();
};

}  // namespace trelk
