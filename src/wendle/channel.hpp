// Many-producer queue drained by one consumer, and the consumer thread that drains it.
#pragma once

#include <concurrentqueue/blockingconcurrentqueue.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

namespace wendle {

// Unbounded; enqueue never blocks and fails only when memory runs out. Items enqueued
// by one thread leave in that thread's order.
template <class T>
class Channel : public moodycamel::BlockingConcurrentQueue<T> {
public:
    using moodycamel::BlockingConcurrentQueue<T>::BlockingConcurrentQueue;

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
