// The calls a node sent and waits for the answers of, by call number, and the stores
// whose closing notice came. Calls are filed by any thread that sends one; an answer, a
// failure or expiry takes each out once. Handlers run, and are destroyed, outside the
// table's lock: what they hold may take locks.
#pragma once

#include "trelk/node/call_error.hpp"
#include "trelk/node/link_status.hpp"
#include "trelk/node/message_types.hpp"
#include "trelk/node/store_command.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace trelk {

class PendingCalls {
public:
    struct PendingCall {
        ResponseHandler onResponse;
        ErrorHandler onError;
        std::uint64_t storeId = noId;
        // Dropped unanswered after this time; the epoch: kept until answered.
        std::chrono::steady_clock::time_point expires{};
        std::shared_ptr<const std::atomic<bool>> abandoned;
    };
    // Calls taken out of the table, with the text their error handlers get.
    using Failed = std::vector<std::pair<PendingCall, std::string>>;

    // The calls of node ownId; with a link, calls to other nodes fail while it is down.
    PendingCalls(std::uint64_t ownId, const LinkStatus* link) : ownId_(ownId), link_(link) {}

    // Numbers a call to this node's store, and files its handlers when it waits for its
    // answer (has a response handler).
    std::uint64_t fileLocal(messages::Call& call);
    // The same for a call to another node's store. Asking a store for its content opens
    // it again. A call with an error handler to a store that cannot be reached now is
    // neither numbered nor filed: none, and `why` tells why.
    std::optional<std::uint64_t> fileOutgoing(messages::Call& call, std::string& why);

    // Why a message to that store cannot be sent now; empty when it can.
    std::string unreachable(std::uint64_t storeId) const;
    // Whether call number `counter` is filed, and if so under that abandoned flag or
    // another.
    enum class Filing { none, under, other };
    Filing filing(std::uint64_t counter, const std::atomic<bool>* abandoned) const;

    // Runs the handler of call number `counter` with its answer (the stream behind the
    // correlation id) and takes the call out; false when no such call is filed. An error
    // answer goes to the error handler, or throws without one.
    bool answer(std::uint64_t counter, StoreCommand command, std::istream& stream);

    // A store's closing notice came: its calls fail, and new calls to it are refused
    // until it is asked for its content again.
    Failed closed(std::uint64_t storeId);
    // When the link dropped since the last look: every call waiting for another node's
    // answer, which none of them can get any more. One thread looks.
    std::optional<Failed> takeLost();
    // Lets go of the handlers of calls whose time passed or whose caller stopped waiting,
    // at most ten times a second. One thread sweeps.
    void dropExpired(std::chrono::steady_clock::time_point now);

    // Whether a call to that store was answered since the link last dropped and the store
    // last closed (one of the latest calls let go whose answer came after all counts too):
    // its answer came through the hub from the store's node to this one, so that a request
    // to it and its reply are not lost to a subscription the hub lacks.
    bool answeredBy(std::uint64_t storeId) const;

    // Calls whose handlers are filed; any thread, without the lock.
    std::size_t size() const { return count_.load(); }

    static void runHandlers(Failed&& failed);

private:
    // Under the lock.
    std::uint64_t file(messages::Call& call, std::uint64_t storeId);
    std::string unreachableLocked(std::uint64_t storeId) const;
    Failed takeWaiting(std::uint64_t storeId, const std::string& text);
    void noteAnswered(std::uint64_t storeId);

    const std::uint64_t ownId_;
    const LinkStatus* link_;

    mutable std::mutex mutex_;
    std::uint64_t counter_ = 0;
    std::unordered_map<std::uint64_t, PendingCall> calls_;
    std::unordered_set<std::uint64_t> closedStores_;
    // The stores that answered a call, each with the link's drops when its latest answer came.
    std::unordered_map<std::uint64_t, std::uint64_t> answeredBy_;
    // The counters and stores of the latest calls let go, oldest first: a late answer to one
    // tells that its store answers.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> letGo_;
    std::atomic<std::size_t> count_{0};

    // Touched by the sweeping thread only.
    std::chrono::steady_clock::time_point nextSweep_{};
    std::uint64_t dropsSeen_ = 0;
};

}  // namespace trelk
