// The two doors through which other threads reach the GUI thread: a task queue for
// building widgets there, and a release pool for destroying objects there.
#pragma once

#include <concurrentqueue/blockingconcurrentqueue.h>

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

struct GLFWwindow;

namespace graph::nodes {

class WidgetHost {
public:
    WidgetHost() = default;
    virtual ~WidgetHost();
    WidgetHost(const WidgetHost&) = delete;
    WidgetHost& operator=(const WidgetHost&) = delete;

    // The window widgets are built for; null when there is none. Any thread may read it.
    virtual GLFWwindow* getWindow() const { return nullptr; }

    // Queues the construction of a W from copies of the arguments, taken now; the future
    // becomes ready when the GUI thread runs its tasks. An exception of W's constructor
    // is stored in the future. Once the GUI thread has stopped taking tasks, the future
    // fails at once. Any thread; the GUI thread must never wait on the future.
    template <class W, class... Args>
    std::future<std::unique_ptr<W>> requestWidget(Args&&... args) {
        auto promise = std::make_shared<std::promise<std::unique_ptr<W>>>();
        auto future = promise->get_future();
        if (stopped_.load()) {
            promise->set_exception(std::make_exception_ptr(stoppedError()));
            return future;
        }
        std::function<void()> task = [promise, copies = std::make_tuple(std::decay_t<Args>(args)...)]() mutable {
            try {
                promise->set_value(std::apply([](auto&... a) { return std::make_unique<W>(a...); }, copies));
            } catch (...) {
                promise->set_exception(std::current_exception());
            }
        };
        taskQueue.enqueue(std::move(task));  // on failure the task is dropped: broken promise
        if (stopped_.load()) discardTasks();
        return future;
    }

    // Hands over an object to be destroyed on the GUI thread at the next flush. Any thread.
    void addToReleasePool(std::shared_ptr<void> object);

    // GUI thread: runs every queued task; tasks queued meanwhile may run in the same pass.
    void runTasks();
    // GUI thread: drops the pool's hold on every pooled object.
    void flushReleasePool();
    // After this, queued and later requests fail instead of waiting for a frame that
    // never comes. Any thread.
    void stopTasks();
    bool tasksStopped() const { return stopped_.load(); }

private:
    static std::runtime_error stoppedError();
    void discardTasks();

    moodycamel::BlockingConcurrentQueue<std::function<void()>> taskQueue;
    std::mutex releasePoolMutex;
    std::vector<std::shared_ptr<void>> releasePool;
    std::atomic<bool> stopped_{false};
};

}  // namespace graph::nodes
