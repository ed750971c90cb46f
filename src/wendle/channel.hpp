// Many-producer queue drained by one consumer, and the consumer thread that drains it.
#pragma once

#include <concurrentqueue/blockingconcurrentqueue.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace wendle {

// Lets one thread sleep until any of several channels receives an item: the channels
// ring the bell after each enqueue, and a ring costs a fence and a load unless the
// thread sleeps.
class Doorbell {
public:
    void ring() noexcept {
        std::atomic_thread_fence(std::memory_order_seq_cst);  // the item before the look at asleep_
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

// Unbounded; enqueue never blocks and fails only when memory runs out. Items enqueued
// by one thread leave in that thread's order.
template <class T>
class Channel : public moodycamel::BlockingConcurrentQueue<T> {
    using Queue = moodycamel::BlockingConcurrentQueue<T>;

public:
    using Queue::Queue;

    bool enqueue(const T& item) { return Queue::enqueue(item) && rung(); }
    bool enqueue(T&& item) { return Queue::enqueue(std::move(item)) && rung(); }
    template <class It>
    bool enqueue_bulk(It first, std::size_t count) {
        return Queue::enqueue_bulk(first, count) && rung();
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
        if (Doorbell* bell = bell_.load(std::memory_order_acquire)) bell->ring();
        return true;
    }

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
