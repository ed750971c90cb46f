#include "trelk/node/dispatcher.hpp"

#include "trelk/node/serving_trail.hpp"
#include "trelk/node/thread_end.hpp"

#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <variant>

namespace trelk {

namespace {

// Messages handled from the channel, and taken from the socket, before the other gets
// its turn.
constexpr int batch = 64;
// Longest sleep: waiting calls expire, and a link may change, without any message.
constexpr std::chrono::milliseconds idleWake{100};
// How often a thread that does not sleep takes its link's news.
constexpr std::chrono::milliseconds linkLookInterval{5};
// What woke the thread, as its sleep set tells.
enum : std::uint32_t { wokenByChannel, wokenBySocket, wokenByMonitor };

void watch(int set, int fd, std::uint32_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = tag;
    if (epoll_ctl(set, EPOLL_CTL_ADD, fd, &event) != 0)
        throw std::system_error(errno, std::generic_category(), "epoll_ctl");
}

}  // namespace

Dispatcher::Dispatcher(std::uint64_t id, MessageChannel& channel, MessageForwarderInterface& forwarder, Store* store,
                       const LinkStatus* link, MessageSource* source)
    : id_(id),
      channel_(channel),
      forwarder_(forwarder),
      store_(store),
      source_(source),
      calls_(id, link),
      lease_(*this, link) {
    if (store == nullptr || store->id() != id)
        throw std::runtime_error("Dispatcher cannot be initialized with store == nullptr or storeId != dispatcherId!");
    try {
        sleepFd_ = epoll_create1(EPOLL_CLOEXEC);
        if (sleepFd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
        watch(sleepFd_, channel_.wakeFd(), wokenByChannel);
        if (source_ != nullptr) {
            watch(sleepFd_, source_->socketFd(), wokenBySocket);
            if (source_->monitorFd() >= 0) watch(sleepFd_, source_->monitorFd(), wokenByMonitor);
            source_->deliverTo(*this);
        }
        channel_.setRoute(this);
        running_.store(true);
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        channel_.setRoute(nullptr);
        closeDescriptors();
        throw;
    }
}

Dispatcher::~Dispatcher() {
    stop();
    closeDescriptors();
}

void Dispatcher::closeDescriptors() {
    if (sleepFd_ >= 0) close(sleepFd_);
    sleepFd_ = -1;
}

void Dispatcher::stop(std::chrono::milliseconds drainFor) {
    if (!thread_.joinable()) return;
    // What the thread and the callers of the parent held stays held here: nothing is
    // waited for.
    if (inheritedThroughFork(generation_)) return abandonThread(thread_);
    // A caller reading the socket gives it back, and none borrows it again.
    lease_.stop();
    // From here on every message is queued: no sender, and no caller waiting through the
    // channel, is left inside this dispatcher.
    channel_.setRoute(nullptr);
    drainUntil_ = std::chrono::steady_clock::now() + drainFor;
    draining_.store(drainFor.count() > 0);
    running_.store(false);
    channel_.wake();
    thread_.join();
}

void Dispatcher::setOnResponseMessageCommandCallback(StoreCommand command, ResponseHandler handler) {
    auto shared = std::make_shared<const ResponseHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(commandHandlersMutex_);
    commandHandlers_[commandName(command)] = std::move(shared);
}

// Queued messages and received ones take turns; with neither, the thread sleeps until
// the channel's wake-up, the socket or the monitor has something, or idleWake passes.
// The socket is read only when no caller has borrowed it.
void Dispatcher::run() {
    lease_.serveOnThisThread();
    // Named after its node (at most 15 characters), for tools that list threads.
    pthread_setname_np(pthread_self(), ("velto-node-" + std::to_string(id_)).substr(0, 15).c_str());
    if (source_ != nullptr) source_->takeLinkEvents();
    // The socket's descriptor is armed: what comes now wakes the sleep.
    bool socketArmed = false;
    std::chrono::steady_clock::time_point linkLooked{};
    while (running_.load()) {
        bool busy = false;
        Message message;
        for (int n = 0; n < batch && channel_.take(message); ++n) {
            handleSafely(std::move(message));
            channel_.finished();
            busy = true;
        }
        // Once the link is lost, callers leave the socket to be renewed.
        if (source_ != nullptr) lease_.renewalDue(source_->renewDue());
        if (source_ != nullptr && !socketArmed && lease_.takeSocket()) {
            // What the last borrower received comes before anything received after it.
            if (std::optional<Message> first = lease_.takeHandedBack()) {
                handleSafely(std::move(*first));
                lease_.handedBackHandled();
                busy = true;
            }
            // Taking less than a batch leaves the socket's descriptor armed for the sleep:
            // the socket is read again after it.
            const int taken = source_->receive(batch);
            if (taken > 0) busy = true;
            socketArmed = taken < batch;
            // What the old socket held is handled first.
            if (socketArmed && source_->renewDue() && renewSockets()) {
                socketArmed = false;
                busy = true;
            }
            lease_.releaseSocket();
        }
        // A thread kept busy by what comes sleeps seldom: the link's news are taken meanwhile.
        if (busy && source_ != nullptr) {
            const auto now = std::chrono::steady_clock::now();
            if (now - linkLooked >= linkLookInterval) {
                linkLooked = now;
                source_->takeLinkEvents();
            }
        }
        housekeeping();
        if (busy) lease_.nudge();
        if (busy || !channel_.prepareSleep()) continue;
        sleep();
        socketArmed = false;
    }
    drain();
}

void Dispatcher::sleep() {
    epoll_event events[3];
    const int count = epoll_wait(sleepFd_, events, 3, int(idleWake.count()));
    bool signalled = false;
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u32 == wokenByChannel) signalled = true;
        if (events[i].data.u32 == wokenByMonitor) source_->takeLinkEvents();
    }
    channel_.woke(signalled);
}

void Dispatcher::watchSocket(bool watch) {
    epoll_event event{};
    event.events = watch ? std::uint32_t(EPOLLIN) : 0u;
    event.data.u32 = wokenBySocket;
    epoll_ctl(sleepFd_, EPOLL_CTL_MOD, source_->socketFd(), &event);
}

bool Dispatcher::renewSockets() {
    bool renewed = false;
    lease_.withoutBorrowers([&] {
        watchSource(false);
        try {
            forwarder_.renew();
            source_->renew();
            renewed = true;
        } catch (const std::exception& error) {
            // Tried again on the next turn, after a sleep.
            std::uint64_t skipped = 0;
            if (renewLog_.admit(skipped))
                std::fprintf(stderr, "velto node %llu: the sockets were not renewed after the lost link: %s%s\n",
                             static_cast<unsigned long long>(id_), error.what(),
                             LogThrottle::skippedNote(skipped).c_str());
        }
        watchSource(true);
    });
    return renewed;
}

void Dispatcher::watchSource(bool watch) {
    const int fds[2] = {source_->socketFd(), source_->monitorFd()};
    const std::uint32_t tags[2] = {wokenBySocket, wokenByMonitor};
    for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0) continue;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = tags[i];
        if (epoll_ctl(sleepFd_, watch ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fds[i], &event) != 0 && watch)
            std::fprintf(stderr, "velto node %llu: epoll_ctl: %s\n", static_cast<unsigned long long>(id_),
                         std::strerror(errno));
    }
}

void Dispatcher::drain() {
    if (!draining_.load()) return;
    Message message;
    while (std::chrono::steady_clock::now() < drainUntil_ && channel_.take(message)) {
        handleSafely(std::move(message));
        channel_.finished();
    }
}

void Dispatcher::take(Message&& message) {
    if (lease_.offer(message)) return;
    handleSafely(std::move(message));
    recyclePayload(message);
}

// The dispatcher's own thread never lends itself the socket.
bool Dispatcher::awaitReply(const std::atomic<bool>* call, const std::function<bool()>& ready,
                            std::chrono::steady_clock::time_point until) {
    if (source_ == nullptr || call == nullptr) return false;
    return lease_.borrow(call, ready, until);
}

SocketLease::Host::Claim Dispatcher::claim(Message& message, const std::atomic<bool>* call) {
    const auto* reply = std::get_if<messages::Response>(&message);
    if (reply == nullptr || reply->destination != id_) return Claim::none;
    const Claim claim = answers(*reply, call);
    if (claim == Claim::none) return Claim::none;
    std::unique_lock<std::mutex> turn(responseMutex_, std::try_to_lock);
    if (!turn.owns_lock()) return Claim::none;
    handleSafely(std::move(message));
    recyclePayload(message);
    return claim;
}

// No failure of one message ends the thread. The line of one nobody is answered names
// where in its element it failed.
void Dispatcher::handleSafely(Message&& message) {
    const ServingTrail trail;
    if (const std::exception_ptr failure = failureOf([&] { handle(message); })) {
        const std::string where = trail.text();
        failed(message.index(), where.empty() ? describe(failure) : where + " refused: " + describe(failure));
    }
}

void Dispatcher::housekeeping() {
    try {
        watchLink();
        sendOwedClosings();
        const auto now = std::chrono::steady_clock::now();
        calls_.dropExpired(now);
        std::uint64_t untold = 0;
        if (failureLog_.overdue(untold))
            std::fprintf(stderr, "velto node %llu: %llu more messages dropped since the last such line\n",
                         static_cast<unsigned long long>(id_), static_cast<unsigned long long>(untold));
        if (now - lastTidy_ >= idleWake) {
            lastTidy_ = now;
            forwarder_.tidy();
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velto node %llu: %s\n", static_cast<unsigned long long>(id_), error.what());
    }
}

// When the connection to the hub went away, every call waiting for another node's answer
// fails: none of them can be answered any more.
void Dispatcher::watchLink() {
    if (std::optional<PendingCalls::Failed> lost = calls_.takeLost()) {
        runErrorHandlers(std::move(*lost));
        lease_.nudge();
    }
}

void Dispatcher::runErrorHandlers(PendingCalls::Failed&& failed) {
    if (failed.empty()) return;
    std::lock_guard<std::mutex> lock(responseMutex_);
    PendingCalls::runHandlers(std::move(failed));
}

void Dispatcher::failed(std::size_t kind, const std::string& text) {
    failures_.fetch_add(1);
    std::uint64_t skipped = 0;
    if (failureLog_.admit(skipped))
        std::fprintf(stderr, "velto node %llu: message of kind %zu dropped: %s%s\n", static_cast<unsigned long long>(id_),
                     kind, text.c_str(), LogThrottle::skippedNote(skipped).c_str());
}

std::size_t Dispatcher::pendingCalls() const { return calls_.size(); }
bool Dispatcher::answeredBy(std::uint64_t storeId) const { return calls_.answeredBy(storeId); }

}  // namespace trelk
