// The content updates of the stores an interpreter node follows, applied on a thread of
// their own.
#pragma once

#include "trelk/node/process_generation.hpp"
#include "trelk/node/remote.hpp"
#include "trelk/node/store.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace trelk::python {

// Updates that the node's message thread took off its socket wait here, in their order,
// for the thread that applies them (which takes the interpreter lock for each): the message
// thread never waits for the lock, so the socket is read on while the program holds the
// lock (one long C call) or an update runs slow code (an observer of the submodule).
//
// What waits is bounded by the sizes of its elements (maxWaitingBytes): an update that
// does not fit is refused, and so are those of its opening that wait.
class ContentUpdates {
public:
    struct Update {
        std::vector<ElementDescription> elements;
        // The opening the update was taken for: one made since ignores it.
        remote::ChannelRef opening;
    };
    using Apply = std::function<void(Update&)>;
    explicit ContentUpdates(Apply apply);
    ~ContentUpdates();
    ContentUpdates(const ContentUpdates&) = delete;
    ContentUpdates& operator=(const ContentUpdates&) = delete;

    // On the node's message thread. False when the update does not fit: it is dropped, with
    // every update of its opening that waits.
    bool add(Update update);
    // What waits is dropped and the thread ends once the update it applies returns; waits
    // for it unless called on it (the thread then ends by itself). In a forked child it
    // lets the parent's thread go, touching nothing it may have held.
    void stop();
    bool onThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    // The bytes that wait.
    std::size_t waitingBytes() const;

    static constexpr std::size_t maxWaitingBytes = std::size_t(16) << 20;
    // What an update is taken to hold.
    static std::size_t bytesOf(const Update& update);

private:
    void run();

    const Apply apply_;
    const std::uint64_t generation_;
    mutable std::mutex mutex_;
    std::condition_variable added_;
    // Under mutex_.
    std::deque<Update> waiting_;
    std::size_t waitingBytes_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace trelk::python
