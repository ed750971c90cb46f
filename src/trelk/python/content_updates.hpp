// The content updates of the stores an interpreter node follows, applied on a thread of
// their own.
#pragma once

#include "trelk/node/process_generation.hpp"
#include "trelk/node/remote.hpp"
#include "trelk/node/store.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct _is;  // PyInterpreterState
struct _ts;  // PyThreadState

namespace trelk::python {

class RemoteOpening;

// Updates that the node's message thread took off its socket wait here, in their order,
// for the thread that applies them (which takes the interpreter lock for each): the message
// thread never waits for the lock, so the socket is read on while the program holds the
// lock (one long C call) or an update runs slow code (an observer of the submodule).
//
// That thread has one Python thread state for its whole life, as a Python thread has: made
// while the thread that makes the updates holds the interpreter lock, and deleted under the
// lock, so that a fork (which holds it) never finds the runtime's lock of thread states
// taken by this thread; an observer's threading.local keeps its values between updates.
//
// What waits is bounded by the sizes of its elements (maxWaitingBytes): an update that
// does not fit is refused, and so are those of its opening that wait.
class ContentUpdates {
public:
    struct Update {
        std::vector<ElementDescription> elements;
        // The opening the update was taken for: one made since ignores it.
        std::shared_ptr<RemoteOpening> opening;
    };
    // Runs under the interpreter lock.
    using Apply = std::function<void(Update&)>;
    // Made under the interpreter lock, which `apply` is given on the thread of the updates.
    explicit ContentUpdates(Apply apply);
    ~ContentUpdates();
    ContentUpdates(const ContentUpdates&) = delete;
    ContentUpdates& operator=(const ContentUpdates&) = delete;

    // On the node's message thread. False when the update does not fit: it is dropped, with
    // every update of its opening that waits.
    bool add(Update update);
    // What waits is dropped and the thread ends once the update it applies returns. Waits
    // for a thread outside an update; one inside an update (running the program's code), or
    // called on the thread, ends by itself. Whether the thread has ended. In a forked child
    // it lets the parent's thread go, touching nothing it may have held.
    bool stop();
    // Whether the thread is inside an update, or the current one.
    bool busy() const;
    bool onThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    // The bytes that wait.
    std::size_t waitingBytes() const;
    // For the node's link (ChannelLink::setAnswerBarrier): a caller whose answer came waits
    // there, without the interpreter lock, until the updates taken before it are applied
    // (or let go), as when the message thread applied them in the answer's place in line.
    // A caller on the thread of the updates (an observer's call) or holding the lock does
    // not wait: it would keep them from being applied. Valid for as long as the caller
    // holds it, the updates stopped or not.
    remote::ChannelLink::AnswerBarrier answerBarrier() const;

    // At the program's end, before the interpreter finalizes, under the interpreter lock:
    // from then on no thread of the updates in this process runs Python code (what they take
    // is let go), and this waits, without the lock, up to endWait for those inside some.
    // (Once the interpreter finalizes, it ends a thread that takes its lock back by unwinding
    // it, and the Python objects held on the way would be let go without the lock.)
    static void endPython();
    static bool pythonEnded();
    static constexpr std::chrono::seconds endWait{10};

    static constexpr std::size_t maxWaitingBytes = std::size_t(16) << 20;
    // What an update is taken to hold.
    static std::size_t bytesOf(const Update& update) { return bytesOf(update.elements); }
    static std::size_t bytesOf(const std::vector<ElementDescription>& elements);

private:
    // How far the updates are, shared with the answer barriers: those taken, and those
    // applied or let go since (each taken update ends once).
    struct Progress {
        std::mutex mutex;
        std::condition_variable changed;
        std::uint64_t taken = 0;
        std::uint64_t finished = 0;
        bool stopped = false;
        std::atomic<std::thread::id> applier{};  // the thread of the updates
        void awaitTaken(std::chrono::steady_clock::time_point until);
    };

    void run(_is* interpreter);
    void ended(std::uint64_t count);
    // Takes the interpreter lock with the thread's own state; false (without it) once the
    // program's end began, or without a state.
    bool enterPython();
    void leavePython();
    // Deletes the thread's state under the lock, unless the program's end began: the
    // interpreter then deletes it as it finalizes.
    void deleteState();

    const Apply apply_;
    const std::uint64_t generation_;
    mutable std::mutex mutex_;
    std::condition_variable added_;
    // Under mutex_.
    std::deque<Update> waiting_;
    std::size_t waitingBytes_ = 0;
    bool stopping_ = false;
    bool applying_ = false;  // an update taken and not yet finished
    bool started_ = false;  // the thread's state made
    const std::shared_ptr<Progress> progress_ = std::make_shared<Progress>();
    _ts* state_ = nullptr;  // the thread's own, used by it alone
    std::thread thread_;
};

}  // namespace trelk::python
