/*
 * Runs queued widget tasks and empties the release pool; stopping sets a flag, then drains the
 * queue, which fails the futures still waiting.
 */
#include "visualizer/widget_host.hpp"

namespace graph::nodes {

WidgetHost::~WidgetHost() {
    stopped_.store(true);
    discardTasks();
    flushReleasePool();
}

void WidgetHost::addToReleasePool(std::shared_ptr<void> object) {
    std::lock_guard<std::mutex> lock(releasePoolMutex);
    releasePool.push_back(std::move(object));
}

void WidgetHost::runTasks() {
    std::function<void()> task;
    while (taskQueue.try_dequeue(task)) {
        std::function<void()> running = std::move(task);
        task = nullptr;
        running();
    }
}

void WidgetHost::flushReleasePool() {
    // Destroyed outside the lock, so that a destructor may hand over further objects.
    std::vector<std::shared_ptr<void>> released;
    {
        std::lock_guard<std::mutex> lock(releasePoolMutex);
        released.swap(releasePool);
    }
    released.clear();
}

void WidgetHost::stopTasks() {
    // Set before draining: requestWidget enqueues first and reads the flag after, so one side or
    // the other drops a racing task.
    stopped_.store(true);
    discardTasks();
}

std::runtime_error WidgetHost::stoppedError() {
    return std::runtime_error("The GUI thread has stopped; the widget was not built");
}

void WidgetHost::discardTasks() {
    // Destroying a task frees its promise, and the waiting future gets broken_promise.
    std::function<void()> task;
    while (taskQueue.try_dequeue(task)) task = nullptr;
}

}  // namespace graph::nodes
