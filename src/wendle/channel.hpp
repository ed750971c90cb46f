// Many-producer queue drained by one consumer, and the consumer thread that drains it.
#pragma once

#include "trelk/node/sanitizers.hpp"

#include <concurrentqueue/concurrentqueue.h>
#include <concurrentqueue/lightweightsemaphore.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace wendle {

namespace detail {
// A full fence between earlier stores and later loads. On x86 a locked add to the stack
// is that fence and costs far less than mfence; the thread sanitizer sees only the
// standard one.
inline void storeLoadFence() noexcept {
#if (defined(__x86_64__) || defined(__i386__)) && !defined(VELTO_TSAN)
#if defined(__x86_64__)
    asm volatile("lock orq $0, (%%rsp)" ::: "memory", "cc");
#else
    asm volatile("lock orl $0, (%%esp)" ::: "memory", "cc");
#endif
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// Starts loading what an item points to, most likely written on another processor, to
// be read and its holders counted: the items of a run are taken together, so their first
// lines are missed together.
template <class T>
void prefetchPointee(const T&) noexcept {}
template <class U>
void prefetchPointee(const std::shared_ptr<U>& item) noexcept {
    __builtin_prefetch(item.get(), 1);
}

// What an item points to, by which the channel knows its open item (null: it has none).
template <class T>
const void* pointee(const T&) noexcept {
    return nullptr;
}
template <class U>
const void* pointee(const std::shared_ptr<U>& item) noexcept {
    return item.get();
}

// Tickets of open items, unique in the process: a ticket names one item of one channel
// for good, whatever address a later channel or item takes.
inline std::atomic<std::uint64_t> openTickets{0};

// Waits a moment for another thread, then gives up the processor now and then.
inline void backOff(unsigned& spins) noexcept {
    if (++spins % 64 != 0) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
    } else {
        std::this_thread::yield();
    }
}
}  // namespace detail

// Lets one thread sleep until any of several channels receives an item: the channels
// ring the bell after each enqueue, and a ring costs a load unless the thread sleeps.
class Doorbell {
public:
    // After the caller's detail::storeLoadFence(), between its item and this look at
    // asleep_; one fence serves every bell a channel rings.
    void ring() noexcept {
        if (asleep_.load(std::memory_order_relaxed) && asleep_.exchange(false, std::memory_order_acq_rel))
            wake_.signal();
    }

    // Wakes the sleeper, or keeps its next sleep from waiting.
    void wake() noexcept { wake_.signal(); }

    // Sleeps until a ring, a wake or the time-out, unless ready() answers true once the
    // sleep is announced: an item enqueued before that answer is seen by ready(), one
    // enqueued after it rings.
    template <class Ready>
    void sleep(std::chrono::microseconds timeout, Ready&& ready) {
        asleep_.store(true, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (!ready()) wake_.wait(static_cast<std::int64_t>(timeout.count()));
        asleep_.store(false, std::memory_order_relaxed);
        while (wake_.tryWait()) {  // a ring that came after all
        }
    }

private:
    std::atomic<bool> asleep_{false};
    moodycamel::LightweightSemaphore wake_;
};

class PassLane;

// A pass over the nodes of one graph, in progress on this thread. While it lasts, items
// that one of the graph's nodes hands to the input of another wait in that input's lane,
// a plain list only this thread touches, instead of the concurrent queue; when it ends,
// whatever is left in a lane moves into the queue, so that between passes every item
// waits there and any thread may read it.
class PassScope {
public:
    // `lanes` is the graph's list of lanes holding items, empty on entry; reused so that
    // a warm pass allocates nothing.
    PassScope(const void* graph, std::vector<PassLane*>& lanes) noexcept
        : graph_(graph), lanes_(lanes), outer_(std::exchange(current_, this)), number_(++passes_) {}
    PassScope(const PassScope&) = delete;
    PassScope& operator=(const PassScope&) = delete;
    inline ~PassScope();

    // True while a pass of `graph` runs on this thread.
    static bool inPassOf(const void* graph) noexcept { return current_ != nullptr && current_->graph_ == graph; }
    static void holding(PassLane* lane) { current_->lanes_.push_back(lane); }
    // The pass running on this thread, numbered from 1 per thread; 0 outside any.
    static std::uint64_t number() noexcept { return current_ != nullptr ? current_->number_ : 0; }

private:
    static inline thread_local PassScope* current_ = nullptr;
    static inline thread_local std::uint64_t passes_ = 0;
    const void* graph_;
    std::vector<PassLane*>& lanes_;
    PassScope* outer_;
    std::uint64_t number_;
};

// The lane of a channel: the graph whose passes may use it (claimed when the channel's
// node joins a graph; a channel in two graphs uses none).
class PassLane {
public:
    void claim(const void* graph) noexcept {
        const void* none = nullptr;
        if (!owner_.compare_exchange_strong(none, graph) && none != graph) owner_.store(contested());
    }
    void release(const void* graph) noexcept {
        const void* held = graph;
        owner_.compare_exchange_strong(held, nullptr);
    }

protected:
    PassLane() = default;
    ~PassLane() = default;
    bool ownPass() const noexcept {
        const void* owner = owner_.load(std::memory_order_relaxed);
        return owner != nullptr && PassScope::inPassOf(owner);
    }
    // Moves the items left in the lane into the queue; on the pass's thread.
    virtual void spill() noexcept = 0;
    bool listed_ = false;  // in the pass's list; the pass's thread only

private:
    friend class PassScope;
    static const void* contested() noexcept {
        static const char mark = 0;
        return &mark;
    }
    std::atomic<const void*> owner_{nullptr};
};

PassScope::~PassScope() {
    for (PassLane* lane : lanes_) {
        lane->spill();
        lane->listed_ = false;
    }
    lanes_.clear();
    current_ = outer_;
}

// What every channel is whatever its items: for a producer that knows a channel's item
// type only at run time, having checked it.
class ChannelBase : public PassLane {
public:
    // Enqueues a copy of *item, an item of the channel's type.
    virtual bool enqueueCopy(const void* item) = 0;

protected:
    ChannelBase() = default;
    ~ChannelBase() = default;
};

// Unbounded; enqueue never blocks and fails only when memory runs out. Items enqueued
// by one thread leave in that thread's order: those handed over within a pass of the
// graph that holds the channel's node wait in the channel's lane, after what the queue
// holds, until the pass ends. A reader that waits sleeps on a doorbell of the channel's
// own, which an enqueue rings like the graph's: the queue counts nothing beside its
// items, so that the producer and the reader, on two processors, share no count. The
// reader takes up to `aheadRoom` items from the queue at once and hands them out one
// by one: the queue's shared indices move once per run, not once per item. It has one
// reader at a time.
//
// A channel whose reader takes items as one stream may hold one open item at a time: its
// producer may still add to what it points to until the reader takes it (see enqueueOpen). The item stays where it was queued, so whatever
// is added leaves in its producer's order; anything else that thread enqueues here
// closes it first.
template <class T>
class Channel final : public ChannelBase {
public:
    bool enqueue(const T& item) {
        if (ownPass()) return toLane(T(item)), true;
        closeOwnOpen();
        return queue_.enqueue(item) && rung();
    }
    bool enqueueCopy(const void* item) override { return enqueue(*static_cast<const T*>(item)); }
    bool enqueue(T&& item) {
        if (ownPass()) return toLane(std::move(item)), true;
        closeOwnOpen();
        return queue_.enqueue(std::move(item)) && rung();
    }
    template <class It>
    bool enqueue_bulk(It first, std::size_t count) {
        if (ownPass()) {
            for (; count > 0; --count, ++first) toLane(T(*first));
            return true;
        }
        closeOwnOpen();
        return queue_.enqueue_bulk(first, count) && rung();
    }

    // Lets producers leave items open here: for a reader that takes what the items hold
    // as one stream, whatever their boundaries. Set before producers come.
    void acceptOpenItems() noexcept { acceptsOpen_.store(true, std::memory_order_relaxed); }
    bool acceptsOpenItems() const noexcept { return acceptsOpen_.load(std::memory_order_relaxed); }

    // The node that reads the channel, when it may instead do its work on what a node of
    // its own graph would hand it, within that node's pass; set once, by that reader.
    void setInlineReader(void* reader) noexcept { inlineReader_.store(reader, std::memory_order_relaxed); }
    void* inlineReader() const noexcept { return inlineReader_.load(std::memory_order_relaxed); }
    // True while a pass of the graph whose passes use this channel's lane runs on this thread.
    bool readInThisPass() const noexcept { return ownPass(); }

    // Enqueues `item` open: until the reader takes it, or this thread enqueues anything
    // else here, addToOpen(ticket, ...) on this thread may still add to what it points to. The
    // ticket returned names it; 0 when the item went in closed (the channel takes no open
    // items, it failed, it went into a pass's lane, or another thread's item is open here).
    std::uint64_t enqueueOpen(T&& item) {
        if (ownPass()) {
            toLane(std::move(item));
            return 0;
        }
        closeOwnOpen();
        const void* const at = detail::pointee(item);
        const std::uint64_t ticket = detail::openTickets.fetch_add(1, std::memory_order_relaxed) + 1;
        std::uint64_t none = 0;
        if (at == nullptr || !acceptsOpenItems() || !open_.compare_exchange_strong(none, (ticket << flagBits) | opening,
                                                            std::memory_order_acquire, std::memory_order_relaxed))
            return queue_.enqueue(std::move(item)) && rung(), 0;
        openAt_.store(at, std::memory_order_relaxed);
        openThread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
        open_.store(ticket << flagBits, std::memory_order_release);  // before the reader can see the item
        if (queue_.enqueue(std::move(item)) && rung()) return ticket;
        closeOpen(ticket);
        return 0;
    }

    // Runs add() -> bool on the open item of `ticket` while no reader can take it, and
    // returns what add answers; false without calling it when the item is taken or
    // closed. add answering false closes the item (it has no room left).
    template <class Add>
    bool addToOpen(std::uint64_t ticket, Add&& addTo) {
        std::uint64_t word = ticket << flagBits;
        if (ticket == 0 || !open_.compare_exchange_strong(word, word | adding, std::memory_order_acquire,
                                                          std::memory_order_relaxed))
            return false;
        bool added = false;
        try {
            added = addTo();
        } catch (...) {
            open_.store(0, std::memory_order_release);
            throw;
        }
        open_.store(added ? word : 0, std::memory_order_release);  // what was added, before the reader's take
        return added;
    }

    // Closes the open item of `ticket` (no more adds), if it is still open.
    void closeOpen(std::uint64_t ticket) noexcept {
        std::uint64_t word = ticket << flagBits;
        if (ticket != 0) open_.compare_exchange_strong(word, 0, std::memory_order_relaxed);
    }

    bool try_dequeue(T& item) {
        if (aheadHolds() || readAhead()) {
            const std::size_t head = aheadHead_.load(std::memory_order_relaxed);
            item = std::move(ahead_[head]);
            aheadHead_.store(head + 1, std::memory_order_relaxed);
            return true;
        }
        return laneHolds() && fromLane(item);
    }
    // Waits up to `timeout` (steady clock) for an item. Meant for one waiting reader at
    // a time: a second one may sleep out its time-out while items come.
    template <class Rep, class Period>
    bool wait_dequeue_timed(T& item, std::chrono::duration<Rep, Period> timeout) {
        if (try_dequeue(item)) return true;
        using Clock = std::chrono::steady_clock;
        const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
        for (;;) {
            const auto left = until - Clock::now();
            if (left <= Clock::duration::zero()) return false;
            bool got = false;
            waiter_.sleep(std::chrono::ceil<std::chrono::microseconds>(left), [&] { return got = try_dequeue(item); });
            if (got || try_dequeue(item)) return true;
        }
    }
    std::size_t size_approx() const {
        const std::size_t head = aheadHead_.load(std::memory_order_relaxed);
        const std::size_t count = aheadCount_.load(std::memory_order_relaxed);  // a reader may be between the two
        return queue_.size_approx() + (count > head ? count - head : 0) + (ownPass() ? lane_.size() - laneHead_ : 0);
    }

    // From now on every enqueue rings `bell` (null: none). A producer may still be ringing
    // a bell it read before, so the channel keeps every bell it was given.
    void ringOnEnqueue(const std::shared_ptr<Doorbell>& bell) {
        if (bell) {
            std::lock_guard<std::mutex> lock(bellsMutex_);
            if (std::find(bells_.begin(), bells_.end(), bell) == bells_.end()) bells_.push_back(bell);
        }
        bell_.store(bell.get(), std::memory_order_release);
    }

    // Marks the channel as read by no one any more (its node is gone) and drops what it
    // holds; senders that still list it drop it.
    void close() noexcept {
        closed_.store(true, std::memory_order_release);
        T item;
        while (try_dequeue(item)) item = T();
    }
    bool closed() const noexcept { return closed_.load(std::memory_order_relaxed); }

    // Hands the items queued on entry to `take`, in order, and no more: a producer that
    // outpaces the consumer cannot keep it here, nor grow what it gathers without bound.
    template <class F>
    void takeQueued(F&& take) {
        T item;
        for (std::size_t left = this->size_approx(); left > 0 && this->try_dequeue(item); --left) {
            take(std::move(item));
            item = T();
        }
    }

private:
    bool rung() noexcept {
        detail::storeLoadFence();  // the item before the looks at the sleepers
        waiter_.ring();
        if (Doorbell* bell = bell_.load(std::memory_order_acquire)) bell->ring();
        return true;
    }

    bool aheadHolds() const noexcept {
        return aheadHead_.load(std::memory_order_relaxed) != aheadCount_.load(std::memory_order_relaxed);
    }
    // Takes the next run of items from the queue; false when it holds none.
    bool readAhead() {
        const std::size_t count = queue_.try_dequeue_bulk(ahead_, aheadRoom);
        for (std::size_t i = 0; i < count; ++i) detail::prefetchPointee(ahead_[i]);
        if (count != 0) closeOpenAmong(count);
        aheadHead_.store(0, std::memory_order_relaxed);
        aheadCount_.store(count, std::memory_order_relaxed);
        return count != 0;
    }

    // The reader's take: when the open item is among the first `count` of ahead_, it is
    // closed, waiting out an add in progress, so that all that was added is read.
    void closeOpenAmong(std::size_t count) noexcept {
        for (unsigned spins = 0;;) {
            std::uint64_t word = open_.load(std::memory_order_acquire);
            // None open, or one being opened: that one is not queued yet.
            if (word == 0 || (word & opening) != 0) return;
            const void* const at = openAt_.load(std::memory_order_relaxed);
            // The word again: had it changed, `at` might be a later item's, and the taken
            // one's last adds not seen yet.
            if (open_.load(std::memory_order_acquire) != word) continue;
            if (std::none_of(ahead_, ahead_ + count, [at](const T& item) { return detail::pointee(item) == at; }))
                return;
            if ((word & adding) != 0) {
                detail::backOff(spins);
                continue;
            }
            if (open_.compare_exchange_weak(word, 0, std::memory_order_acquire, std::memory_order_relaxed)) return;
        }
    }

    // Closes this thread's open item, if one is: what the thread enqueues next goes after
    // all of it. An item being opened or added to is another thread's.
    void closeOwnOpen() noexcept {
        std::uint64_t word = open_.load(std::memory_order_acquire);
        if (word == 0 || (word & (opening | adding)) != 0) return;
        if (openThread_.load(std::memory_order_relaxed) == std::this_thread::get_id())
            open_.compare_exchange_strong(word, 0, std::memory_order_relaxed);
    }

    void toLane(T&& item) {
        closeOwnOpen();
        if (!listed_) {
            PassScope::holding(this);
            listed_ = true;
        }
        lane_.push_back(std::move(item));
    }
    bool laneHolds() const noexcept { return ownPass() && laneHead_ != lane_.size(); }
    bool fromLane(T& item) {
        item = std::move(lane_[laneHead_]);
        if (++laneHead_ == lane_.size()) clearLane();
        return true;
    }
    void clearLane() noexcept {
        lane_.clear();  // keeps its room
        laneHead_ = 0;
    }
    void spill() noexcept override {
        bool moved = false;
        for (std::size_t i = laneHead_; i < lane_.size(); ++i) moved |= queue_.enqueue(std::move(lane_[i]));
        clearLane();
        if (moved) rung();
    }

    static constexpr std::size_t aheadRoom = 16;

    moodycamel::ConcurrentQueue<T> queue_;
    Doorbell waiter_;  // a reader waiting in wait_dequeue_timed

    // Taken from the queue by the reader and not yet handed out: ahead_[aheadHead_,
    // aheadCount_). Written by the reader only; atomic for size_approx on other threads.
    T ahead_[aheadRoom];
    std::atomic<std::size_t> aheadHead_{0};
    std::atomic<std::size_t> aheadCount_{0};

    std::vector<T> lane_;  // the pass's thread only; lane_[laneHead_..] wait
    std::size_t laneHead_ = 0;

    // The open item: its ticket above the two flags, 0 when none is open. Written by its
    // producer on every add, read by the reader once per run taken: a line of its own.
    static constexpr unsigned flagBits = 2;
    static constexpr std::uint64_t opening = 1, adding = 2;
    alignas(64) std::atomic<std::uint64_t> open_{0};
    std::atomic<const void*> openAt_{nullptr};           // what it points to; set while opening
    std::atomic<std::thread::id> openThread_{};          // who opened it; set while opening
    std::atomic<bool> acceptsOpen_{false};
    std::atomic<void*> inlineReader_{nullptr};

    alignas(64) std::atomic<bool> closed_{false};
    std::atomic<Doorbell*> bell_{nullptr};
    std::mutex bellsMutex_;
    std::vector<std::shared_ptr<Doorbell>> bells_;
};

// Runs enqueuedItem for every item of a channel on one thread of its own. A derived
// class calls start() when it is fully built and stop() in its destructor. An idle
// consumer sleeps on the channel, waking every 10 ms to see its running flag and to run
// idle().
template <class T>
class Consumer {
public:
    Consumer(const Consumer&) = delete;
    Consumer& operator=(const Consumer&) = delete;

protected:
    explicit Consumer(Channel<T>& channel) : channel_(channel) {}
    virtual ~Consumer() { stop(); }

    virtual void enqueuedItem(T&& item) = 0;
    // Runs on the consumer's thread after 10 ms without an item.
    virtual void idle() {}

    void start() {
        running_.store(true);
        thread_ = std::thread([this] { poll(); });
    }

    // Ends the thread after the item in hand. With a drain time, items already queued
    // are still handled until the channel is empty or the time is up.
    void stop(std::chrono::milliseconds drainFor = std::chrono::milliseconds(0)) {
        if (!thread_.joinable()) return;
        drainUntil_ = std::chrono::steady_clock::now() + drainFor;
        draining_.store(drainFor.count() > 0);
        running_.store(false);
        thread_.join();
    }

    bool isConsumerThread() const { return std::this_thread::get_id() == thread_.get_id(); }

    Channel<T>& channel_;

private:
    void poll() {
        while (running_.load()) {
            T item;
            if (channel_.wait_dequeue_timed(item, std::chrono::milliseconds(10)))
                enqueuedItem(std::move(item));
            else
                idle();
        }
        if (!draining_.load()) return;
        T item;
        while (std::chrono::steady_clock::now() < drainUntil_ && channel_.try_dequeue(item)) {
            enqueuedItem(std::move(item));
            item = T();
        }
    }

    std::atomic<bool> running_{false};
    std::atomic<bool> draining_{false};
    std::chrono::steady_clock::time_point drainUntil_{};
    std::thread thread_;
};

}  // namespace wendle
