#include "trelk/python/content_updates.hpp"

#include <pthread.h>

#include <algorithm>

namespace trelk::python {

ContentUpdates::ContentUpdates(Apply apply)
    : apply_(std::move(apply)), generation_(processGeneration()), thread_([this] { run(); }) {}

ContentUpdates::~ContentUpdates() {
    stop();
    if (thread_.joinable()) thread_.detach();  // ended by itself: stop() was called on it
}

std::size_t ContentUpdates::bytesOf(const Update& update) {
    std::size_t bytes = sizeof(Update);
    for (const auto& element : update.elements)
        bytes += sizeof(ElementDescription) + element.name.size() + element.typeName.size();
    return bytes;
}

bool ContentUpdates::add(Update update) {
    const std::size_t bytes = bytesOf(update);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return true;
        if (waitingBytes_ + bytes > maxWaitingBytes) {
            const auto refused = std::remove_if(waiting_.begin(), waiting_.end(), [&](const Update& waiting) {
                if (waiting.opening != update.opening) return false;
                waitingBytes_ -= bytesOf(waiting);
                return true;
            });
            waiting_.erase(refused, waiting_.end());
            return false;
        }
        waiting_.push_back(std::move(update));
        waitingBytes_ += bytes;
    }
    added_.notify_one();
    return true;
}

std::size_t ContentUpdates::waitingBytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waitingBytes_;
}

void ContentUpdates::stop() {
    // In a forked child the thread is not there, and its lock may be held for ever.
    if (inheritedThroughFork(generation_)) return abandonThread(thread_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        waiting_.clear();
        waitingBytes_ = 0;
    }
    added_.notify_one();
    if (!onThread() && thread_.joinable()) thread_.join();
}

void ContentUpdates::run() {
    pthread_setname_np(pthread_self(), "velto-updates");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        added_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        Update update = std::move(waiting_.front());
        waiting_.pop_front();
        const std::size_t bytes = bytesOf(update);
        lock.unlock();
        apply_(update);
        update = Update();
        lock.lock();
        waitingBytes_ -= std::min(bytes, waitingBytes_);
    }
}

}  // namespace trelk::python
