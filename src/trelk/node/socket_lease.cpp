#include "trelk/node/socket_lease.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace trelk {

namespace {

// Longest poll of a borrower: the link may drop without a wake-up.
constexpr std::chrono::milliseconds longestPoll{100};
// Answers of other calls a borrower takes after its own, at most, before it returns.
constexpr int answersAfterOwn = 64;

void signal(int fd) {
    const std::uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void clear(int fd) {
    std::uint64_t count = 0;
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

}  // namespace

thread_local SocketLease::Reader* SocketLease::reading_ = nullptr;
thread_local const SocketLease* SocketLease::serving_ = nullptr;

SocketLease::SocketLease(Host& host, const LinkStatus* link) : host_(host), link_(link) {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

SocketLease::~SocketLease() { close(wakeFd_); }

void SocketLease::stop() {
    stopping_.store(true);
    signal(wakeFd_);
}

bool SocketLease::takeSocket() {
    int expected = none;
    return owner_.compare_exchange_strong(expected, thread, std::memory_order_acquire);
}

void SocketLease::releaseSocket() { owner_.store(none, std::memory_order_release); }

std::optional<Message> SocketLease::takeHandedBack() {
    std::optional<Message> first = std::move(handedBack_);
    handedBack_.reset();
    return first;
}

bool SocketLease::withoutBorrowers(const std::function<void()>& work) {
    std::unique_lock<std::mutex> lock(borrowMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    work();
    return true;
}

void SocketLease::renewalDue(bool due) {
    if (renewalDue_.load(std::memory_order_relaxed) == due) return;
    renewalDue_.store(due);
    if (due) nudge();
}

void SocketLease::nudge() {
    if (owner_.load() == caller) signal(wakeFd_);
}

bool SocketLease::borrow(const std::atomic<bool>* call, const std::function<bool()>& ready,
                         std::chrono::steady_clock::time_point until) {
    // A handler that waits while this thread reads a socket reads none of its own.
    // Checked before the lock, so that a due renewal waits for no caller that comes later.
    if (serving_ == this || reading_ != nullptr || stopping_.load() || renewalDue_.load()) return false;
    std::unique_lock<std::mutex> lock(borrowMutex_, std::try_to_lock);
    if (!lock.owns_lock() || handedBackWaits_.load()) return false;
    host_.watchSocket(false);
    int expected = none;
    if (!owner_.compare_exchange_strong(expected, caller, std::memory_order_acquire)) {
        host_.watchSocket(true);
        lock.unlock();
        // The owner may have found the lock taken.
        if (renewalDue_.load()) host_.wakeOwner();
        return false;
    }
    Reader reader{this, call};
    read(reader, ready, until);
    const bool left = reader.forwarded || (!reader.drained && host_.readable());
    if (reader.forwarded) handedBackWaits_.store(true);
    owner_.store(none, std::memory_order_release);
    host_.watchSocket(true);
    lock.unlock();
    if (left || renewalDue_.load()) host_.wakeOwner();
    return true;
}

void SocketLease::read(Reader& reader, const std::function<bool()>& ready,
                       std::chrono::steady_clock::time_point until) {
    pollfd fds[2] = {{host_.socketFd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const std::uint64_t drops = link_ != nullptr ? link_->drops() : 0;
    reading_ = &reader;
    for (;;) {
        // One at a time: nothing is read after the first message handed back. A receive
        // that takes nothing arms the socket's descriptor.
        while (!reader.answered && !reader.forwarded && host_.receive(1)) {
        }
        if (reader.answered && !reader.forwarded) {
            // Other calls' answers that came meanwhile are taken too, until the socket is
            // found empty, which arms its descriptor: the owner then need not look.
            int more = 0;
            while (!reader.forwarded && more < answersAfterOwn && host_.receive(1)) ++more;
            reader.drained = !reader.forwarded && more < answersAfterOwn;
            break;
        }
        if (reader.answered || reader.forwarded || stopping_.load() || renewalDue_.load() || ready()) break;
        // The owner fails the calls a lost connection leaves unanswered.
        if (link_ != nullptr && link_->drops() != drops) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        if (::poll(fds, 2, int(std::min<std::int64_t>(left.count(), longestPoll.count()))) > 0 &&
            (fds[1].revents & POLLIN))
            clear(wakeFd_);
    }
    reading_ = nullptr;
}

// Answers of waiting calls are handled at once when the host claims them, the caller's
// own ending its read; anything else goes back to the owner.
bool SocketLease::offer(Message& message) {
    if (reading_ == nullptr || reading_->lease != this) return false;
    Reader& reader = *reading_;
    const Host::Claim claim = host_.claim(message, reader.call);
    if (claim == Host::Claim::ownAnswer) reader.answered = true;
    if (claim != Host::Claim::none) return true;
    reader.forwarded = true;
    handedBack_.emplace(std::move(message));
    return true;
}

}  // namespace trelk
