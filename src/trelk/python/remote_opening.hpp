// One opening of a remote store by the interpreter node, the table of a node's openings (one
// at most for each store), and the request of a store's content that an opening makes.
//
// An opening goes through its states in order, each under its own lock:
//   asked    filed in the table before its content request leaves: a second opening of the
//            store meets it there and is refused, and updates of the store are not its own
//            yet (what the store sent before its reply is of an earlier observation);
//   filed    its content taken, on the node's thread: its link made, the updates behind the
//            reply taken for it and held;
//   binding  the opener binds the content into its submodule; updates are still held;
//   open     the held updates applied: the thread of the updates applies those that come;
//   ended    closed here, its store closed, its updates overflowed or its node retired: its
//            held updates are let go and nothing is applied for it any more.
// An ended opening stays in the table, with its submodule, until the program closes it or a
// later opening of the store, or under its name, closes it first.
#pragma once

#include "trelk/node/process_generation.hpp"
#include "trelk/node/remote.hpp"
#include "trelk/node/store.hpp"
#include "trelk/python/released_lock.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace trelk {

// Asks the store with that id for its content; the handler reads the answer.
std::future<std::vector<ElementDescription>> getStoreContent(remote::ChannelLink& channel, std::uint64_t storeId);

struct StoreContent {
    std::vector<ElementDescription> elements;
    // The store's incarnation (Store::incarnation); 0 from a node that does not tell it.
    std::uint64_t incarnation = 0;
};

// How long a content request keeps asking while the local node knows the store cannot be
// reached (its connection to the hub is lost): a node that restarts on the same endpoints
// is connected to again within that time.
inline constexpr std::chrono::milliseconds reconnectGrace{250};

// The content of the store with that id, asked for until answered or `limit` has passed:
// again and again while the store has not answered a call of this node (`answered`, if
// any: Dispatcher::answeredBy) or the request is refused. Throws std::runtime_error on
// a time-out, with the local node's reason when the store stays unreachable for
// reconnectGrace, and at once where no answer could come (ChannelLink::checkAnswerable).
// `taken`, if any, is given the content on the node's own thread as the answer is taken,
// before what came behind it is handled.
StoreContent requestStoreContent(remote::ChannelLink& channel, std::uint64_t storeId, std::chrono::milliseconds limit,
                                 std::function<void(const StoreContent&)> taken = nullptr,
                                 std::function<bool()> answered = nullptr);

}  // namespace trelk

namespace trelk::python {

class ContentUpdates;

// In a forked child a lock may be held for ever by a thread of the parent: the child, which
// has no other thread touching these, takes none.
class ForkSafeLock {
public:
    ForkSafeLock(std::mutex& mutex, std::uint64_t generation)
        : lock_(mutex, std::defer_lock) {
        if (!inheritedThroughFork(generation)) lock_.lock();
    }

private:
    std::unique_lock<std::mutex> lock_;
};

class RemoteOpening : public std::enable_shared_from_this<RemoteOpening> {
public:
    enum class State { asked, filed, binding, open, ended };
    // How it ends: closed by the program, gone with its store (or its updates overflowed),
    // or with its node, whose cut link ends the proxies' link as it is.
    enum class End { closedHere, gone, nodeRetired };

    RemoteOpening(std::uint64_t storeId, std::string name, std::uint64_t generation)
        : storeId_(storeId), name_(std::move(name)), generation_(generation) {}

    std::uint64_t storeId() const { return storeId_; }
    // Of the root module's attribute.
    const std::string& name() const { return name_; }
    State state() const;
    // Ended in its own state, or its link ended (the store closed, the connection lost).
    bool ended() const;
    // The link its proxies send through; null until filed.
    remote::ChannelRef link() const;

    // On the node's thread as the content is taken: makes its link, from `parent`. Nothing
    // once it ended.
    void file(const remote::ChannelRef& parent, std::uint64_t incarnation, const LinkStatus* receiver);
    // The opener begins to bind the content: filed turns binding. False when it was not filed.
    bool beginBinding();
    // On the node's thread: an update of its store, for the thread of the updates once it is
    // filed (nothing before). False when it does not fit there: the opening then ends.
    bool offer(std::vector<ElementDescription>&& elements, ContentUpdates& updates);
    // A notice that its store closed, which ends it once filed (one that comes before its
    // content is for an earlier opening).
    void storeClosed();
    // On the thread of the updates: holds the update while the content is bound. False when
    // not held: it is applied if the opening is open.
    bool hold(std::vector<ElementDescription>& elements);
    // For the opener, in their order: the next update held, or none, which makes it open.
    std::optional<std::vector<ElementDescription>> takeHeld();
    // Ends it once, letting what it holds go; the link ends as `why` says.
    void end(End why);

    // Under the interpreter lock: the submodule, once bound under the root module.
    void setModule(pybind11::object module) { module_ = Held<>(std::move(module)); }
    PyObject* module() const { return module_.ptr(); }
    // The submodule, which the caller lets go; the opening no longer has it.
    Held<> takeModule() { return std::move(module_); }

private:
    const std::uint64_t storeId_;
    const std::string name_;
    const std::uint64_t generation_;
    mutable std::mutex mutex_;  // of what follows, the module aside
    State state_ = State::asked;
    remote::ChannelRef link_;
    std::deque<std::vector<ElementDescription>> held_;
    // Under the interpreter lock. Held: the program may drop every reference of its own while
    // the store is open.
    Held<> module_;
};

// A node's openings by store id, shared with the dispatcher's callbacks and the submodules'
// is_open functions (which may outlive the node).
class RemoteOpenings {
public:
    explicit RemoteOpenings(std::uint64_t generation) : generation_(generation) {}

    std::shared_ptr<RemoteOpening> find(std::uint64_t storeId) const;
    // Files the opening as its store's, unless one is filed: that one is given back.
    std::shared_ptr<RemoteOpening> claim(const std::shared_ptr<RemoteOpening>& opening);
    // Whether the opening is still its store's.
    bool current(const RemoteOpening& opening) const;
    // Takes the opening out if it is still its store's; whether it was.
    bool release(const RemoteOpening& opening);
    std::vector<std::shared_ptr<RemoteOpening>> all() const;
    std::vector<std::shared_ptr<RemoteOpening>> takeAll();

    // False once the node that made them retired.
    std::atomic<bool> nodeAlive{true};

private:
    const std::uint64_t generation_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::shared_ptr<RemoteOpening>> byStore_;
};

}  // namespace trelk::python
