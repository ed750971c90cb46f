#include "trelk/node/message_channel.hpp"

#include "trelk/node/serving_trail.hpp"

#include <sys/eventfd.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>

namespace trelk {

MessageChannel::MessageChannel()
    : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)), trailOf_(&ServingTrail::current) {
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

MessageChannel::~MessageChannel() { close(wakeFd_); }

bool MessageChannel::enqueue(Message&& message) {
    if (routed_.load(std::memory_order_acquire)) {
        std::shared_lock<std::shared_mutex> lock(routeMutex_);
        if (route_ != nullptr && unfinished_.load() == 0 && route_->routeDirectly(message)) return true;
    }
    return queue(std::move(message));
}

void MessageChannel::checkSendable(const Message& message) {
    if (!routed_.load(std::memory_order_acquire)) return;
    std::shared_lock<std::shared_mutex> lock(routeMutex_);
    if (route_ != nullptr) route_->checkSendable(message);
}

// Counted unfinished before it is visible, so that a direct send after it waits; posted
// after, so that the consumer does not stay awake for a message it cannot take yet. A
// consumer that armed its sleep before the count sees it, or is woken.
bool MessageChannel::queue(Message&& message) {
    unfinished_.fetch_add(1);
    try {
        std::lock_guard<std::mutex> lock(queueMutex_);
        queue_.push_back(std::move(message));
        size_.store(queue_.size(), std::memory_order_release);
    } catch (const std::bad_alloc&) {
        unfinished_.fetch_sub(1);
        return false;
    }
    posted_.fetch_add(1);
    if (sleeping_.load() && sleeping_.exchange(false)) wake();
    return true;
}

bool MessageChannel::take(Message& message) {
    if (size_.load(std::memory_order_acquire) == 0) return false;  // the consumer's idle look takes no lock
    std::unique_lock<std::mutex> lock(queueMutex_);
    if (queue_.empty()) return false;
    Message next = std::move(queue_.front());
    queue_.pop_front();
    size_.store(queue_.size(), std::memory_order_relaxed);
    lock.unlock();
    message = std::move(next);  // what `message` held is let go outside the lock
    taken_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool MessageChannel::try_dequeue(Message& message) {
    if (!take(message)) return false;
    finished();
    return true;
}

bool MessageChannel::prepareSleep() {
    sleeping_.store(true);
    if (posted_.load() > taken_.load(std::memory_order_relaxed)) {
        sleeping_.store(false);
        return false;
    }
    return true;
}

void MessageChannel::woke(bool signalled) {
    sleeping_.store(false);
    if (!signalled) return;
    std::uint64_t count = 0;
    while (read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

void MessageChannel::wake() {
    const std::uint64_t one = 1;
    while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void MessageChannel::setRoute(MessageRoute* route) {
    std::unique_lock<std::shared_mutex> lock(routeMutex_);
    route_ = route;
    routed_.store(route != nullptr, std::memory_order_release);
}

bool MessageChannel::awaitReply(const std::atomic<bool>* call, const std::function<bool()>& ready,
                                std::chrono::steady_clock::time_point until) {
    if (!routed_.load(std::memory_order_acquire)) return false;
    std::shared_lock<std::shared_mutex> lock(routeMutex_);
    return route_ != nullptr && route_->awaitReply(call, ready, until);
}

bool MessageChannel::waitDequeue(Message& message, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (try_dequeue(message)) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        if (!prepareSleep()) continue;
        pollfd wait{wakeFd_, POLLIN, 0};
        const int ready = ::poll(&wait, 1, int(std::min<std::int64_t>(left.count() + 1, 1000)));
        woke(ready > 0 && (wait.revents & POLLIN));
    }
}

}  // namespace trelk
