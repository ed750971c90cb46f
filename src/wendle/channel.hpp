// Many-producer queue drained by one consumer, and the consumer thread that drains it.
#pragma once

#include <sched.h>

#include <concurrentqueue/blockingconcurrentqueue.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

namespace wendle {

// Unbounded; enqueue never blocks and fails only when memory runs out. Items enqueued
// by one thread leave in that thread's order. A timed dequeue spins briefly before
// sleeping on the queue's semaphore.
template <class T>
class Channel : public moodycamel::BlockingConcurrentQueue<T> {
public:
    using moodycamel::BlockingConcurrentQueue<T>::BlockingConcurrentQueue;
};

// Hint to the processor inside a busy-wait loop.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// How long a thread that just handled a message keeps watching for the next one before it
// sleeps. Watching saves a thread wake-up per hop of a round trip, but only pays when the
// watching threads do not take the cores the working ones need: with fewer than six
// processors available to the process nothing is watched.
inline std::chrono::microseconds spinWindow() {
    static const std::chrono::microseconds window = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        const int available = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
        return std::chrono::microseconds(available >= 6 ? 250 : 0);
    }();
    return window;
}

// Runs enqueuedItem for every item of a channel on one thread of its own. A derived
// class calls start() when it is fully built and stop() in its destructor.
//
// With a spin time, the thread keeps polling the channel for that long after each item
// before it sleeps: an item that follows soon is taken without a wake-up, which costs
// far more than the item itself. An idle consumer sleeps.
template <class T>
class Consumer {
public:
    Consumer(const Consumer&) = delete;
    Consumer& operator=(const Consumer&) = delete;

protected:
    explicit Consumer(Channel<T>& channel, std::chrono::microseconds spinAfterItem = std::chrono::microseconds(0))
        : channel_(channel), spinAfterItem_(spinAfterItem) {}
    virtual ~Consumer() { stop(); }

    virtual void enqueuedItem(T&& item) = 0;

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
        using Clock = std::chrono::steady_clock;
        Clock::time_point spinUntil{};
        while (running_.load()) {
            T item;
            if (channel_.try_dequeue(item)) {
                enqueuedItem(std::move(item));
                spinUntil = Clock::now() + spinAfterItem_;
                continue;
            }
            if (Clock::now() < spinUntil) {
                // Yields now and then so that a spinning consumer gives way on a busy core.
                for (int i = 0; i < 32; ++i) cpuRelax();
                if (++spins_ % 64 == 0) std::this_thread::yield();
                continue;
            }
            // Wakes now and then to see the running flag: stop() takes at most this long.
            if (channel_.wait_dequeue_timed(item, std::chrono::milliseconds(10))) {
                enqueuedItem(std::move(item));
                spinUntil = Clock::now() + spinAfterItem_;
            }
        }
        if (!draining_.load()) return;
        T item;
        while (std::chrono::steady_clock::now() < drainUntil_ && channel_.try_dequeue(item)) {
            enqueuedItem(std::move(item));
            item = T();
        }
    }

    const std::chrono::microseconds spinAfterItem_;
    unsigned spins_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<bool> draining_{false};
    std::chrono::steady_clock::time_point drainUntil_{};
    std::thread thread_;
};

}  // namespace wendle
