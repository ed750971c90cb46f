#include "trelk/node/zmq/publisher.hpp"

#include "trelk/node/log_throttle.hpp"
#include "trelk/node/process_generation.hpp"
#include "trelk/node/zmq/frames.hpp"
#include "trelk/node/zmq/queue_rules.hpp"
#include "trelk/node/zmq/subscriber_connection.hpp"
#include "trelk/node/zmq/transport_limits.hpp"
#include "trelk/node/zmq/zmtp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace trelk {

namespace {

using Clock = PublisherClock;
using Connection = SubscriberConnection;
using Shared = SharedOutgoing;

constexpr int handshakeMs = 10000;
// The epoll data of the listener and the wake-up, beside the connections' ids (from 1), and
// of an event served before the lock was taken.
constexpr std::uint64_t listenerId = 0, wakeId = ~std::uint64_t(0), served = ~std::uint64_t(1);
// How often those that hold something are looked at (Connection::look), and the rules told
// the time (QueueRules::tick).
constexpr auto lookEvery = std::chrono::milliseconds(100);
// A listener out of descriptors or memory is left alone this long.
constexpr auto acceptAgainAfter = std::chrono::milliseconds(100);
// Changes of the subscription index made under one hold of the lock: a peer that subscribes
// or leaves with a thousand topics holds up no publish for long.
constexpr std::size_t indexChunk = 256;
// Reads of one connection's input a turn: a peer that floods its subscriptions waits its turn.
constexpr int readsATurn = 2;
// Publishes handed to the thread and not offered yet, at most: past them a publish offers them
// and itself, so that a thread that falls behind holds few and the publishers' pace is kept.
// An update to 64 observers is 64 of them: with a few hundred, a publish that finds the thread
// writing offers them under the lock its writes wait for, and the two take turns at it.
constexpr std::size_t handoffMost = 4096;
// Messages let go by the publisher's thread that a publish frees: at most this many, costing
// a 32nd of the bound at most.
constexpr std::size_t parkedMost = 8192;
// A message of this size or more to one subscriber, published while the thread waits for its
// events with nothing handed to it, is written by its publish: the bytes it just made are in
// its processor's cache, and the thread need not wake for them (a round trip of 512 KB to
// 2 MB took up to a fifth longer through the thread). A smaller one is, the first since the
// thread last went to wait: a call's reply goes without waking it (calls from 4 threads went
// at 0.8 of bare ZeroMQ's rate through the thread), and the next messages of a stream wake
// it, to go in its writes of many.
constexpr std::size_t writtenHereFrom = 64 * 1024;
// Publishes between two of the thread's waits from which they are a stream's: the first
// small message after them goes through the thread too, not in a write of its own that wakes
// its reader for it alone (updates to one client went at a fifth more a second). Replies to
// calls, one at a time from each calling thread, come fewer.
constexpr std::size_t streamFrom = 16;

void closeQuietly(int fd) {
    if (fd >= 0) ::close(fd);
}

// The socket address of a tcp endpoint's "host:port" ("*" for any host or port).
std::pair<sockaddr_storage, socklen_t> tcpAddress(const std::string& endpoint, const std::string& rest) {
    const auto colon = rest.rfind(':');
    if (colon == std::string::npos) throw EndpointError(EINVAL, endpoint);
    std::string host = rest.substr(0, colon);
    const std::string port = rest.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = host == "*" ? AF_INET : AF_UNSPEC;
    addrinfo* found = nullptr;
    const int error = ::getaddrinfo(host == "*" ? nullptr : host.c_str(), port == "*" ? "0" : port.c_str(), &hints, &found);
    if (error != 0 || found == nullptr) throw EndpointError(ENODEV, endpoint);
    std::pair<sockaddr_storage, socklen_t> address{};
    std::memcpy(&address.first, found->ai_addr, found->ai_addrlen);
    address.second = found->ai_addrlen;
    ::freeaddrinfo(found);
    return address;
}

std::string describe(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(address);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        return "tcp://" + std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return "tcp://[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
}

// The time as of the system's last tick (a few milliseconds), read without the hardware
// clock: below half the bound an offer only marks when a queue filled from empty, which the
// rules compare with quiet times of seconds.
Clock::time_point roughNow() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return Clock::time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

// epoll_wait with a timeout finer than a millisecond where the system has one.
int waitEvents(int epoll, epoll_event* events, int most, Clock::duration wait) {
    using namespace std::chrono;
    wait = std::max(wait, Clock::duration::zero());
#ifdef SYS_epoll_pwait2
    static std::atomic<bool> fine{true};
    if (fine.load(std::memory_order_relaxed)) {
        const auto seconds = duration_cast<std::chrono::seconds>(wait);
        const timespec timeout{time_t(seconds.count()), long(duration_cast<nanoseconds>(wait - seconds).count())};
        const long n = ::syscall(SYS_epoll_pwait2, epoll, events, most, &timeout, nullptr, 0);
        if (n >= 0 || errno != ENOSYS) return int(n);
        fine.store(false, std::memory_order_relaxed);
    }
#endif
    return ::epoll_wait(epoll, events, most, int(ceil<milliseconds>(wait).count()));
}

}  // namespace

// The endpoint's I/O: one thread of its own accepts, reads what subscribers send and writes
// their queues; a publish finds its recipients in the subscription index, asks the rules
// (QueueRules) what each one's queue takes, and wakes the thread once for what it queued.
struct Publisher::State final : QueueRules::Io {
    // Made before the lock is taken, it takes what was let go under it once the lock is
    // released, and lets it go: a cut subscriber's queue may hold the last references of
    // a gigabyte. On the publisher's thread a few small messages are left to the next publish
    // handed off instead (parkFreed): the publishing thread, which made them, frees them
    // without waiting for the allocator's lock.
    struct Unlocked {
        explicit Unlocked(State& state, bool onThread = false) : state(state), onThread(onThread) {}
        ~Unlocked() {
            // releasing_ gets the storage of the last one this thread let go: a publish
            // allocates none for it.
            std::vector<Shared> taken = std::move(spare());
            // A forked child's lock may have been held by its parent's thread.
            if (inheritedThroughFork(state.generation_)) {
                taken.swap(state.releasing_);
                return;
            }
            bool much = false, all = false;
            std::size_t cost = 0;
            {
                std::lock_guard<std::mutex> lock(state.mutex_);
                taken.swap(state.releasing_);
                cost = std::exchange(state.releasingCost_, 0);
                much = std::exchange(state.closedMuch_, false);
                all = std::exchange(state.freeAll_, false);
            }
            if (onThread && !much && !all) state.parkFreed(taken, cost);
            taken.clear();
            spare() = std::move(taken);
            if (much) state.nudgeArena_.store(true, std::memory_order_relaxed);
            // What a closed connection's queue held goes back to the system too: the
            // allocator would keep its blocks.
            if (much) returnFreedMemory();
        }
        static std::vector<Shared>& spare() {
            thread_local std::vector<Shared> storage;
            return storage;
        }
        State& state;
        const bool onThread;
    };

    explicit State(const std::string& endpoint);
    ~State() override;

    void bind(const std::string& endpoint);
    void run();
    void accept();
    // Serves the listener, the wake-up and the connections still greeting among `events`,
    // without the lock, and marks their events served; those whose handshake is done join
    // `greeted`.
    void serveGreetings(epoll_event* events, int n, std::vector<std::unique_ptr<Connection>>& greeted);
    // Reads what it sent, without the lock where it joined (only the publisher's thread
    // reads, writes and closes connections); false when it is to be closed, `why` saying why
    // where that is to be logged.
    bool readFrom(Connection& c, std::string& why);
    void join(std::unique_ptr<Connection> c, std::unique_lock<std::mutex>& lock);
    // Brings the index up to date with its subscriptions; false where it is to be closed.
    // `lock`: the lock held, released between every indexChunk changes.
    bool subscriptionsChanged(Connection& c, std::unique_lock<std::mutex>* lock);
    // Takes retired connections' topics out of the index, so many at a time.
    void unindex(std::unique_lock<std::mutex>* lock);
    // `lock`: the lock held, released for each write (Connection::write).
    void writeOut(Connection& c, Clock::time_point now, std::unique_lock<std::mutex>* lock = nullptr);
    void watchOut(Connection& c, bool on);
    // Takes it from the shares and the index; its thread closes it (closeNow).
    void retire(Connection& c);
    void closeNow(Connection& c);
    // Writes (and closes) what publishes left to the thread.
    void serveDue(Clock::time_point now, std::unique_lock<std::mutex>* lock = nullptr);
    void sweep(std::vector<std::unique_ptr<Connection>>& gone);
    void publish(Shared message);
    // Writes a message to its one subscriber on the publishing thread, where the publisher's
    // thread waits for its events with nothing handed to it, and where it is `small`, wrote
    // none such since it began to wait after a turn that was not a stream's; false where it
    // does not (see writtenHereFrom and streamFrom).
    bool writeHere(Shared& message, bool small);
    // Finds its recipients and asks the rules what their queues take; under the lock. Its
    // recipient where it has one alone (cut meanwhile, it is closed by the thread and freed
    // only when swept).
    Connection* offer(Shared message, Clock::time_point now);
    // Offers what publishes handed to the thread; under the lock.
    void offerHandedOff(Clock::time_point now);
    // Offers what was taken from handoff_ into offering_; under the lock.
    void offerTaken(Clock::time_point now);
    // Leaves some of `taken` (small messages let go, costing `cost`) to the next publish
    // handed off; what it leaves is taken out of `taken`.
    void parkFreed(std::vector<Shared>& taken, std::size_t cost);
    // Wakes the thread from its wait for events.
    void wakeThread() const {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }
    // Swaps what is parked into `into` (empty) for the caller to free; under handoffMutex_.
    void takeParked(std::vector<Shared>& into) {
        if (parked_.empty()) return;
        into.swap(parked_);
        parkedCost_ = 0;
        ++parkedTaken_;
    }
    std::optional<Shared> noticeFor(const Outgoing& message, QueueRules::Drop why);
    void logDropped(DropCause::Reason why);
    void logCut(std::size_t count, Clock::duration quiet);
    // The lines that the interval held back.
    void logPending();
    void logClosed(const std::string& why);

    // QueueRules::Io
    std::size_t held() const override { return queuedCost(); }
    void entriesChanged(std::ptrdiff_t bytes) override { addQueuedEntries(bytes); }
    void queued(SubscriberQueue& queue) override;
    void look(SubscriberQueue& queue, Clock::time_point now) override { static_cast<Connection&>(queue).look(rules_, now); }
    void cut(SubscriberQueue& queue) override { retire(static_cast<Connection&>(queue)); }
    std::optional<Shared> notice(const Outgoing& message, QueueRules::Drop why) override { return noticeFor(message, why); }
    void release(Shared message) override {
        releasingCost_ += rules_.cost(*message);
        releasing_.push_back(std::move(message));
    }
    void dropped(bool pastShare) override;
    void droppedTooLarge(std::size_t size) override;
    void cutQuiet(std::size_t count, Clock::duration quiet) override;
    void cutForNotice() override;

    mutable std::mutex mutex_;
    // References let go under the lock: the bodies they may be the last of are freed once
    // it is released (see Unlocked).
    std::vector<Shared> releasing_;
    std::size_t releasingCost_ = 0;  // what they cost in the bound
    // A publish while the publisher holds less than half the bound, where no share applies,
    // offers itself where it finds the lock free, and is handed to the thread where it does
    // not; the thread offers those in their order before anything else it does with the lock
    // (offerHandedOff), and so does every publish before itself. Any other publish, or one
    // that finds handoffMost waiting, waits for the lock. Past half the bound, one made while
    // the thread writes with the lock released (sending_) is handed off too: a queue written
    // whole meanwhile still holds what was written, and would count it against its share.
    // handoffMutex_ guards what follows, held for a few instructions only, and is taken after
    // the lock where both are.
    std::mutex handoffMutex_;
    std::vector<Shared> handoff_, offering_;
    std::atomic<std::size_t> handoffBytes_{0};  // what handoff_ holds
    // Whether handoff_ or parked_ holds something, as of the last release of handoffMutex_
    // (HandoffLock). A publish that offers itself with the lock and finds it false takes
    // nothing from them: what was handed off before it was offered under the lock it holds.
    std::atomic<bool> handedOrParked_{false};
    // handoffMutex_, held: its release records handedOrParked_, whatever was done under it.
    class HandoffLock {
    public:
        explicit HandoffLock(State& state, bool take = true)
            : state_(state), lock_(state.handoffMutex_, std::defer_lock) {
            if (take) lock_.lock();
        }
        ~HandoffLock() { unlock(); }
        HandoffLock(const HandoffLock&) = delete;
        HandoffLock& operator=(const HandoffLock&) = delete;
        void unlock() {
            if (!lock_.owns_lock()) return;
            const bool held = !state_.handoff_.empty() || !state_.parked_.empty();
            if (state_.handedOrParked_.load(std::memory_order_relaxed) != held)
                state_.handedOrParked_.store(held, std::memory_order_relaxed);
            lock_.unlock();
        }
        bool ownsLock() const { return lock_.owns_lock(); }
        std::unique_lock<std::mutex>& held() { return lock_; }  // for a condition's wait

    private:
        State& state_;
        std::unique_lock<std::mutex> lock_;
    };
    // It waits for its events: a hand-off wakes it. Changed under handoffMutex_; a publish
    // that sees it awake leaves the write to it without taking that lock.
    std::atomic<bool> threadAsleep_{false};
    // A publish writes (writeHere): the thread, woken, waits for it before it looks at any
    // connection. That publish makes only writes that do not wait.
    bool writingHere_ = false;
    // A small one was written by its publish since the thread last went to wait, or the
    // thread's last turn was a stream's (streamFrom), which leaves none to its publish.
    bool smallWrittenHere_ = false;
    std::atomic<std::size_t> publishedSinceWait_{0};
    std::condition_variable writtenHere_;
    bool sending_ = false;       // under the lock
    // Small messages the thread let go, for the next publish handed off to free, with their
    // cost in the bound, and the count of those publishes.
    std::vector<Shared> parked_;
    std::size_t parkedCost_ = 0;
    std::uint64_t parkedTaken_ = 0, parkedTakenAtLook_ = 0;
    bool freeAll_ = false;  // under the lock: the thread frees what it lets go next, none parked
    // Much was freed: the publishing thread's allocator may keep it (nudgeArena).
    std::atomic<bool> nudgeArena_{false};
    std::string endpoint_;
    std::string given_;
    std::string tempDir_;  // of "ipc://*"
    BoundSocketFile boundFile_;
    bool tcp_ = false;
    int listener_ = -1;
    int epoll_ = -1;
    int wake_ = -1;
    std::atomic<bool> stopping_{false};
    std::unique_ptr<std::thread> thread_;
    // The joined connections: the publisher's thread's, changed under the lock.
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    // Connections whose handshake is not done: the publisher's thread's own, served without
    // the lock, so that a flood of connections that never greet holds up no publish.
    // greetingMutex_ is held while the thread serves them, only for a forked child to see
    // whether it was within.
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> greeting_;
    std::mutex greetingMutex_;
    std::uint64_t nextId_ = 1;  // the publisher's thread's
    std::size_t ready_ = 0;     // connections whose handshake is done, not retired
    std::size_t subscribed_ = 0;  // what the joined ones' subscriptions hold
    QueueRules rules_{*this, QueueRules::current()};
    SubscriptionIndex index_;
    std::vector<SubscriberQueue*> recipients_;  // of the message being published
    std::uint64_t publishes_ = 0;
    // What publishes left to the thread: connections to write, and retired ones to close.
    std::vector<std::uint64_t> due_, closing_;
    std::vector<std::uint64_t> unindexed_;  // retired connections whose topics are still in the index
    bool woken_ = false;  // the thread was woken for them
    std::atomic<bool> duePending_{false};  // they wait: the thread looks between its reads
    bool closedSome_ = false;
    bool closedMuch_ = false;  // a closed connection's queue held much
    DropNotice dropNotice_;
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> cut_{0};
    std::uint64_t droppedLogged_ = 0, cutLogged_ = 0;  // the counts of the last lines
    DropCause::Reason dropReason_ = DropCause::Reason::pastShare;  // why the last drop was
    std::size_t droppedSize_ = 0;                                    // and its size, where too large
    Clock::time_point lastLook_{};
    std::optional<Clock::time_point> listenAgainAt_;  // the listener is left alone until then
    LogThrottle dropLog_, cutLog_, closeLog_;
    const std::uint64_t generation_ = processGeneration();
};

Publisher::State::State(const std::string& endpoint) : given_(endpoint) {
    startBodyFreeing();
    bind(endpoint);
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ < 0 || wake_ < 0) {
        const int error = errno;
        closeQuietly(epoll_);
        closeQuietly(wake_);
        closeQuietly(listener_);
        throw EndpointError(error, endpoint);
    }
    epoll_event listen{EPOLLIN, {.u64 = listenerId}};
    epoll_event wake{EPOLLIN, {.u64 = wakeId}};
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &listen);
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &wake);
    thread_ = std::make_unique<std::thread>([this] { run(); });
}

void Publisher::State::bind(const std::string& endpoint) {
    checkEndpoint(endpoint);
    checkBindEndpoint(endpoint);
    const auto scheme = endpoint.find("://");
    const std::string kind = scheme == std::string::npos ? "" : endpoint.substr(0, scheme);
    const std::string rest = scheme == std::string::npos ? "" : endpoint.substr(scheme + 3);
    sockaddr_storage address{};
    socklen_t size = 0;
    std::string path;
    if (kind == "tcp") {
        tcp_ = true;
        std::tie(address, size) = tcpAddress(endpoint, rest);
    } else if (kind == "ipc") {
        path = rest;
        if (path == "*") {
            char pattern[] = "/tmp/velto-ipc-XXXXXX";
            if (::mkdtemp(pattern) == nullptr) throw EndpointError(errno, endpoint);
            tempDir_ = pattern;
            path = tempDir_ + "/socket";
        }
        auto& un = reinterpret_cast<sockaddr_un&>(address);
        un.sun_family = AF_UNIX;
        if (path.empty() || path.size() >= sizeof un.sun_path) throw EndpointError(ENAMETOOLONG, endpoint);
        std::memcpy(un.sun_path, path.data(), path.size());
        if (path[0] == '@') un.sun_path[0] = '\0';
        size = socklen_t(offsetof(sockaddr_un, sun_path) + path.size() + (path[0] == '@' ? 0 : 1));
        // Left behind by a process that ended (checkBindEndpoint made sure).
        if (path[0] != '@') ::unlink(path.c_str());
    } else {
        throw EndpointError(EPROTONOSUPPORT, endpoint);
    }
    listener_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listener_ < 0) throw EndpointError(errno, endpoint);
    const int on = 1;
    if (tcp_) {
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), size) != 0 || ::listen(listener_, 128) != 0) {
        const int error = errno;
        closeQuietly(listener_);
        if (!tempDir_.empty()) ::rmdir(tempDir_.c_str());
        throw EndpointError(error, endpoint);
    }
    if (tcp_) {
        sockaddr_storage bound{};
        socklen_t boundSize = sizeof bound;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &boundSize);
        endpoint_ = describe(bound);
    } else {
        endpoint_ = "ipc://" + path;
        boundFile_ = BoundSocketFile(endpoint_);
    }
}

Publisher::State::~State() {
    Unlocked released(*this);
    std::vector<std::unique_ptr<Connection>> gone;
    if (inheritedThroughFork(generation_)) {
        // The parent's thread is not here: what this child inherited is only closed.
        if (thread_) abandonThread(*thread_);
        thread_.reset();
    } else {
        stopping_ = true;
        wakeThread();
        thread_->join();
        // What was published gets a short, bounded time to leave.
        const auto until = Clock::now() + std::chrono::milliseconds(TransportLimits::closingLingerMs);
        std::lock_guard<std::mutex> lock(mutex_);
        offerHandedOff(Clock::now());
        for (;;) {
            std::vector<pollfd> waiting;
            for (auto& [id, c] : connections_) {
                if (c->fd < 0 || c->closing || (c->empty() && c->control.empty())) continue;
                const auto wrote = c->write(rules_, tcp_, Clock::now());
                if (wrote == Connection::Wrote::blocked || wrote == Connection::Wrote::more)
                    waiting.push_back({c->fd, POLLOUT, 0});
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (waiting.empty() || left <= 0) break;
            ::poll(waiting.data(), waiting.size(), int(std::min<long long>(left, 20)));
        }
    }
    if (!inheritedThroughFork(generation_)) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto* connections : {&greeting_, &connections_})
            for (auto& [id, c] : *connections) {
                retire(*c);
                closeNow(*c);
            }
        unindex(nullptr);
        for (auto* connections : {&greeting_, &connections_})
            for (auto& [id, c] : *connections) gone.push_back(std::move(c));
        connections_.clear();
        greeting_.clear();
    } else {
        // The parent's connections stay its own: only this child's descriptors of them are
        // closed, which leaves them in the epoll set it shares with the parent. Where the
        // parent's thread was changing them at the fork, they are left to the process's end.
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        std::unique_lock<std::mutex> greetingLock(greetingMutex_, std::try_to_lock);
        if (lock && greetingLock)
            for (auto* connections : {&greeting_, &connections_})
                for (auto& [id, c] : *connections) closeQuietly(std::exchange(c->fd, -1));
    }
    closeQuietly(listener_);
    closeQuietly(epoll_);
    closeQuietly(wake_);
    boundFile_ = BoundSocketFile();
    if (!tempDir_.empty() && !inheritedThroughFork(generation_)) {
        ::unlink((tempDir_ + "/socket").c_str());
        ::rmdir(tempDir_.c_str());
    }
}

void Publisher::State::run() {
    pthread_setname_np(pthread_self(), "velto-publish");
    epoll_event events[64];
    std::vector<std::unique_ptr<Connection>> greeted;
    std::vector<std::pair<Connection*, std::string>> ended;
    bool busy = false;  // publishes queued more while it wrote: it looks again at once
    while (!stopping_.load()) {
        {
            // Publishes handed off meanwhile wake it only once it is to wait.
            HandoffLock handoff(*this);
            busy = busy || !handoff_.empty();
            threadAsleep_ = !busy;
            if (!busy) smallWrittenHere_ = publishedSinceWait_.exchange(0) >= streamFrom;
        }
        const int n = waitEvents(epoll_, events, 64, busy ? Clock::duration::zero() : Clock::duration(lookEvery));
        if (!busy) {
            HandoffLock handoff(*this);
            threadAsleep_ = false;
            writtenHere_.wait(handoff.held(), [&] { return !writingHere_; });
        }
        serveGreetings(events, n, greeted);
        // What joined connections sent is read without the lock: a peer that floods its
        // subscriptions holds up no publish.
        ended.clear();
        for (int i = 0, read = 0; i < n; ++i) {
            const std::uint64_t id = events[i].data.u64;
            if (id == served || !(events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) continue;
            const auto it = connections_.find(id);
            if (it == connections_.end() || it->second->fd < 0) continue;
            std::string why;
            if (!readFrom(*it->second, why)) ended.emplace_back(it->second.get(), std::move(why));
            // What publishes left meanwhile waits for a few connections' reading at most.
            if (++read % 8 == 0 && duePending_.load(std::memory_order_relaxed)) {
                Unlocked released(*this, true);
                std::unique_lock<std::mutex> lock(mutex_);
                serveDue(Clock::now(), &lock);
            }
        }
        std::vector<std::unique_ptr<Connection>> gone;  // freed once the lock is released
        {
        Unlocked released(*this, true);
        std::unique_lock<std::mutex> lock(mutex_);
        woken_ = true;  // publishes meanwhile need not wake it: it looks at what they left before it waits
        const auto now = Clock::now();
        offerHandedOff(now);
        for (std::unique_ptr<Connection>& c : greeted) join(std::move(c), lock);
        greeted.clear();
        for (auto& [c, why] : ended) {
            if (!why.empty()) logClosed(why);
            retire(*c);
            closeNow(*c);
        }
        for (int i = 0; i < n; ++i) {
            const std::uint64_t id = events[i].data.u64;
            if (id == served) continue;
            const auto it = connections_.find(id);
            if (it == connections_.end() || it->second->fd < 0) continue;
            Connection& c = *it->second;
            if (!c.closing && !subscriptionsChanged(c, &lock)) {
                retire(c);
                closeNow(c);
                continue;
            }
            // Its program read as far as a PING.
            if (std::exchange(c.ponged, false) && !c.closing) rules_.taken(c, now);
            if (!c.control.empty() || (events[i].events & EPOLLOUT)) writeOut(c, now, &lock);
        }
        serveDue(now, &lock);
        unindex(&lock);
        if (now - lastLook_ >= lookEvery) {
            lastLook_ = now;
            // Parked and not taken for a look's time: no publish comes to free them.
            {
                HandoffLock handoff(*this);
                if (parkedTaken_ == parkedTakenAtLook_ && !parked_.empty()) {
                    for (Shared& m : parked_) releasing_.push_back(std::move(m));
                    parked_.clear();
                    parkedCost_ = 0;
                    freeAll_ = true;
                }
                parkedTakenAtLook_ = parkedTaken_;
            }
            for (auto& [id, c] : connections_)
                if (c->fd >= 0 && !c->closing && !c->empty()) c->look(rules_, now);
            rules_.tick(now);
        }
        if (listenAgainAt_ && now >= *listenAgainAt_) {
            listenAgainAt_.reset();
            epoll_event listen{EPOLLIN, {.u64 = listenerId}};
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &listen);
        }
        sweep(gone);
        logPending();
        // While it is busy, publishes need not wake it.
        busy = !due_.empty() || !closing_.empty();
        woken_ = busy;
        }
        // A connection's subscriptions may be a thousand: each is freed with what publishes
        // left meanwhile written between.
        for (std::unique_ptr<Connection>& c : gone) {
            c.reset();
            if (!duePending_.load(std::memory_order_relaxed)) continue;
            Unlocked released(*this, true);
            std::unique_lock<std::mutex> lock(mutex_);
            serveDue(Clock::now(), &lock);
        }
    }
}

void Publisher::State::serveGreetings(epoll_event* events, int n, std::vector<std::unique_ptr<Connection>>& greeted) {
    std::lock_guard<std::mutex> serving(greetingMutex_);
    const auto now = Clock::now();
    for (int i = 0; i < n; ++i) {
        const std::uint64_t id = events[i].data.u64;
        // What publishes left meanwhile waits for a few connections' reading at most.
        if (i % 8 == 7 && duePending_.load(std::memory_order_relaxed)) {
            Unlocked released(*this, true);
            std::unique_lock<std::mutex> lock(mutex_);
            serveDue(Clock::now(), &lock);
        }
        if (id == wakeId) {
            std::uint64_t count = 0;
            (void)!::read(wake_, &count, sizeof count);
        } else if (id == listenerId) {
            accept();
        } else {
            const auto it = greeting_.find(id);
            if (it == greeting_.end()) continue;
            Connection& c = *it->second;
            std::string why;
            bool open = true;
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) open = readFrom(c, why);
            if (open && (!c.control.empty() || (events[i].events & EPOLLOUT))) {
                const auto wrote = c.write(rules_, tcp_, now);
                open = wrote != Connection::Wrote::failed;
                if (open) watchOut(c, wrote == Connection::Wrote::blocked);
            }
            if (!open) {
                if (!why.empty()) logClosed(why);
                closeNow(c);
                greeting_.erase(it);
            } else if (c.reader.ready()) {
                greeted.push_back(std::move(it->second));
                greeting_.erase(it);
            }
        }
        events[i].data.u64 = served;
    }
    // A peer that does not finish its handshake is not waited for long.
    for (auto it = greeting_.begin(); it != greeting_.end();) {
        if (now - it->second->acceptedAt <= std::chrono::milliseconds(handshakeMs)) {
            ++it;
            continue;
        }
        logClosed("no handshake within " + std::to_string(handshakeMs / 1000) + " s");
        closeNow(*it->second);
        it = greeting_.erase(it);
    }
}

void Publisher::State::accept() {
    for (int i = 0; i < 64; ++i) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR) continue;
        if (fd < 0) {
            // Out of descriptors or memory: the listener is left alone for a moment instead
            // of waking this thread at once again; the peer waits in the listener's backlog.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::uint64_t skipped = 0;
                if (closeLog_.admit(skipped))
                    std::fprintf(stderr, "velto: a connection to %s waits: %s%s\n", endpoint_.c_str(),
                                 std::strerror(errno), LogThrottle::skippedNote(skipped).c_str());
                ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
                listenAgainAt_ = Clock::now() + acceptAgainAfter;
            }
            return;
        }
        if (tcp_) {
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        auto c = std::make_unique<Connection>();
        c->id = nextId_++;
        c->fd = fd;
        c->acceptedAt = Clock::now();
        c->control = zmtp::greeting() + zmtp::readyCommand("PUB");
        // A peer that answers PINGs it never read is not heard.
        c->startPings(std::uint32_t(std::random_device{}()));
        epoll_event event{EPOLLIN, {.u64 = c->id}};
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
            ::close(fd);
            continue;
        }
        Connection& added = *greeting_.emplace(c->id, std::move(c)).first->second;
        const auto wrote = added.write(rules_, tcp_, Clock::now());
        if (wrote == Connection::Wrote::failed) {
            closeNow(added);
            greeting_.erase(added.id);
        } else {
            watchOut(added, wrote == Connection::Wrote::blocked);
        }
    }
}

bool Publisher::State::readFrom(Connection& c, std::string& why) {
    std::uint8_t bytes[16384];
    for (int i = 0; i < readsATurn; ++i) {
        const ssize_t n = ::recv(c.fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) return false;
        try {
            c.reader.take(bytes, std::size_t(n));
        } catch (const zmtp::ProtocolError& error) {
            why = error.what();
            return false;
        }
        c.control += c.reader.takeReplies();
        if (const auto context = c.reader.takePong(); context && c.pong(*context, Clock::now())) c.ponged = true;
        if (c.control.size() > 65536) {
            why = "it takes none of its commands' answers";
            return false;
        }
    }
    return true;
}

void Publisher::State::join(std::unique_ptr<Connection> owned, std::unique_lock<std::mutex>& lock) {
    Connection& c = *owned;
    connections_.emplace(c.id, std::move(owned));
    c.joined = true;
    ++ready_;
    rules_.join(c);
    if (!subscriptionsChanged(c, &lock) && !c.closing) {
        retire(c);
        closeNow(c);
    }
}

// What its subscriptions hold (the reader's topics and the index's entries) is bounded for
// each peer by the reader, and for all of them together by a sixteenth of the byte bound: a
// peer whose subscriptions would pass that is closed. Its topics are taken here, under the
// lock, from what the reader noted; the reader itself is this thread's.
bool Publisher::State::subscriptionsChanged(Connection& c, std::unique_lock<std::mutex>* lock) {
    std::vector<zmtp::SubscriberReader::Change> changes = c.reader.takeChanges();
    std::size_t made = 0;
    for (const auto& [subscribed, topic] : changes) {
        if (lock != nullptr && ++made % indexChunk == 0) {
            lock->unlock();
            lock->lock();
            serveDue(Clock::now(), lock);
            if (c.closing) return true;  // retired meanwhile
        }
        const std::size_t each = topic.size() + SubscriptionIndex::entryCost;
        if (subscribed) {
            if (subscribed_ + each > rules_.limits().bound / 16) {
                logClosed("its subscriptions would take those of all subscribers past " +
                          std::to_string(rules_.limits().bound / 16) + " bytes");
                return false;
            }
            index_.add(topic, c);
            c.indexed.push_back(topic);
            c.subscribedCost += each;
            subscribed_ += each;
        } else {
            index_.remove(topic, c);
            const auto it = std::find(c.indexed.begin(), c.indexed.end(), topic);
            if (it != c.indexed.end()) {
                *it = std::move(c.indexed.back());
                c.indexed.pop_back();
                c.subscribedCost -= each;
                subscribed_ -= each;
            }
        }
    }
    return true;
}

void Publisher::State::watchOut(Connection& c, bool on) {
    if (c.watchingOut == on || inheritedThroughFork(generation_)) return;
    c.watchingOut = on;
    epoll_event event{EPOLLIN | (on ? std::uint32_t(EPOLLOUT) : 0u), {.u64 = c.id}};
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
}

void Publisher::State::writeOut(Connection& c, Clock::time_point now, std::unique_lock<std::mutex>* lock) {
    c.due = false;
    if (c.fd < 0 || c.closing) return;
    const auto wrote = c.write(rules_, tcp_, now, lock, lock != nullptr ? &sending_ : nullptr);
    if (c.closing) return;
    switch (wrote) {
        case Connection::Wrote::all: watchOut(c, false); break;
        case Connection::Wrote::more:
            watchOut(c, false);
            queued(c);
            break;
        case Connection::Wrote::blocked: watchOut(c, true); break;
        case Connection::Wrote::failed:
            retire(c);
            closeNow(c);
            break;
    }
}

void Publisher::State::queued(SubscriberQueue& queue) {
    Connection& c = static_cast<Connection&>(queue);
    if (c.due || c.watchingOut) return;
    c.due = true;
    due_.push_back(c.id);
}

void Publisher::State::retire(Connection& c) {
    if (c.closing) return;
    c.closing = true;
    if (!c.joined) return;  // nothing of it is shared yet
    --ready_;
    if (c.held >= rules_.limits().bound / 16) closedMuch_ = true;
    rules_.leave(c);
    if (!c.indexed.empty()) unindexed_.push_back(c.id);
    subscribed_ -= std::exchange(c.subscribedCost, 0);
    closing_.push_back(c.id);
}

void Publisher::State::closeNow(Connection& c) {
    if (c.fd < 0) return;
    // A forked child's descriptors are its own, the epoll set its parent's too.
    if (!inheritedThroughFork(generation_)) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
    c.closing = true;
    closedSome_ = true;
}

void Publisher::State::serveDue(Clock::time_point now, std::unique_lock<std::mutex>* lock) {
    duePending_.store(false, std::memory_order_relaxed);
    if (lock != nullptr) offerHandedOff(now);
    // Those written may queue no more meanwhile: the list is taken whole.
    std::vector<std::uint64_t> due;
    due.swap(due_);
    for (const std::uint64_t id : due) {
        const auto it = connections_.find(id);
        if (it != connections_.end()) writeOut(*it->second, now, lock);
    }
    due.clear();
    if (due_.empty()) due_.swap(due);  // keeps its storage
    for (const std::uint64_t id : std::exchange(closing_, {})) {
        const auto it = connections_.find(id);
        if (it != connections_.end()) closeNow(*it->second);
    }
}

void Publisher::State::unindex(std::unique_lock<std::mutex>* lock) {
    std::size_t made = 0;
    while (!unindexed_.empty()) {
        const auto it = connections_.find(unindexed_.back());
        if (it == connections_.end()) {
            unindexed_.pop_back();
            continue;
        }
        Connection& c = *it->second;
        while (!c.indexed.empty()) {
            if (lock != nullptr && ++made % indexChunk == 0) {
                lock->unlock();
                lock->lock();
                serveDue(Clock::now(), lock);
            }
            index_.remove(c.indexed.back(), c);
            c.indexed.pop_back();
        }
        std::vector<std::string>().swap(c.indexed);
        // The list may have grown meanwhile: this one is taken by its id.
        unindexed_.erase(std::find(unindexed_.begin(), unindexed_.end(), c.id));
    }
}

void Publisher::State::sweep(std::vector<std::unique_ptr<Connection>>& gone) {
    if (!closedSome_) return;
    closedSome_ = false;
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->second->fd >= 0 || !it->second->indexed.empty()) {
            closedSome_ = closedSome_ || it->second->fd < 0;
            ++it;
            continue;
        }
        gone.push_back(std::move(it->second));
        it = connections_.erase(it);
    }
}

Connection* Publisher::State::offer(Shared message, Clock::time_point now) {
    recipients_.clear();
    index_.collect(message->topic, ++publishes_, recipients_);
    Connection* const only = recipients_.size() == 1 ? &static_cast<Connection&>(*recipients_.front()) : nullptr;
    rules_.offer(message, recipients_, now);
    recipients_.clear();
    // The last reference, where no queue took it, is freed once the lock is released.
    if (message.use_count() == 1) release(std::move(message));
    return only;
}

void Publisher::State::offerHandedOff(Clock::time_point now) {
    {
        HandoffLock handoff(*this);
        if (handoff_.empty()) return;
        offering_.swap(handoff_);
    }
    offerTaken(now);
}

void Publisher::State::offerTaken(Clock::time_point now) {
    if (offering_.empty()) return;
    std::size_t bytes = 0;
    for (Shared& m : offering_) {
        bytes += m->size();
        offer(std::move(m), now);
    }
    // Counted as an entry each until now (handOff): what they hold is never seen as nothing.
    addQueuedEntries(-std::ptrdiff_t(offering_.size() * rules_.limits().entryOverhead));
    handoffBytes_.fetch_sub(bytes, std::memory_order_relaxed);
    offering_.clear();
}

void Publisher::State::parkFreed(std::vector<Shared>& taken, std::size_t cost) {
    if (taken.empty()) return;
    HandoffLock handoff(*this);
    const std::size_t most = rules_.limits().bound / 32;
    if (parked_.empty() && taken.size() <= parkedMost && cost <= most) {
        parked_.swap(taken);
        parkedCost_ = cost;
        return;
    }
    // What does not fit, in number or in cost, is freed here: parked, it is counted against
    // the bound until a publish takes it.
    for (Shared& m : taken) {
        if (parked_.size() >= parkedMost) break;
        const std::size_t each = rules_.cost(*m);
        if (parkedCost_ + each > most) continue;
        parkedCost_ += each;
        parked_.push_back(std::move(m));
    }
}

void Publisher::State::publish(Shared message) {
    if (inheritedThroughFork(generation_)) {
        // A forked child has no thread: what it queued is written at once.
        Unlocked released(*this);
        std::lock_guard<std::mutex> lock(mutex_);
        offer(std::move(message), Clock::now());
        serveDue(Clock::now());
        return;
    }
    const std::size_t size = message->size();
    if (writeHere(message, size < writtenHereFrom)) return;
    std::vector<Shared>& freed = Unlocked::spare();
    const auto handOff = [&] {
        handoffBytes_.fetch_add(size, std::memory_order_relaxed);
        addQueuedEntries(std::ptrdiff_t(rules_.limits().entryOverhead));
        handoff_.push_back(std::move(message));
    };
    const auto belowHalf = [&] {
        return queuedCost() + handoffBytes_.load(std::memory_order_relaxed) + size <= rules_.limits().bound / 2;
    };
    // What was let go under the lock is taken with it and freed once it is released; the
    // thread is woken, where it sleeps, outside it too.
    bool wake = false, much = false;
    // Under the lock: offers what was handed off and then the message, or hands it off where
    // the thread writes with the lock released (`direct`: below half the bound, where no share
    // applies, it offers it all the same).
    const auto offerHere = [&](bool direct) {
        const auto now = direct ? roughNow() : Clock::now();
        HandoffLock handoff(*this, !direct || handedOrParked_.load(std::memory_order_relaxed));
        // One the bound cannot hold is dropped here, and freed before this returns: handed
        // to the thread, it would count against the bound while the next publishes are offered.
        if (!direct && sending_ && handoff_.size() < handoffMost && !rules_.tooLarge(*message)) {
            handOff();
            handoff.unlock();
        } else {
            if (handoff.ownsLock()) {
                if (direct) takeParked(freed);
                if (!handoff_.empty()) offering_.swap(handoff_);
                handoff.unlock();
            }
            offerTaken(now);
            offer(std::move(message), now);
        }
        if (!due_.empty() || !closing_.empty()) {
            duePending_.store(true, std::memory_order_relaxed);
            wake = !std::exchange(woken_, true);
        }
        if (freed.empty()) {
            freed.swap(releasing_);
        } else {
            for (Shared& m : releasing_) freed.push_back(std::move(m));
            releasing_.clear();
        }
        releasingCost_ = 0;
        much = std::exchange(closedMuch_, false);
    };
    const auto after = [&] {
        if (wake) wakeThread();
        freed.clear();
        if (much) returnFreedMemory();
    };
    if (belowHalf()) {
        {
            // The lock free, the publish offers the message itself: the thread's work and the
            // publishers' go on side by side.
            std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
            if (lock.owns_lock() && belowHalf()) {
                offerHere(true);
                lock.unlock();
                after();
                return;
            }
        }
        bool handed = false;
        {
            HandoffLock handoff(*this);
            if (handoff_.size() < handoffMost) {
                handOff();
                handed = true;
                wake = threadAsleep_.exchange(false);
                takeParked(freed);
            }
        }
        if (handed) {
            duePending_.store(true, std::memory_order_relaxed);
            after();
            return;
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        offerHere(false);
    }
    after();
}

bool Publisher::State::writeHere(Shared& message, bool small) {
    publishedSinceWait_.fetch_add(1, std::memory_order_relaxed);
    if (!threadAsleep_.load(std::memory_order_relaxed)) return false;
    {
        HandoffLock handoff(*this);
        if (!threadAsleep_ || writingHere_ || !handoff_.empty()) return false;
        if (small && std::exchange(smallWrittenHere_, true)) return false;
        writingHere_ = true;
    }
    bool wake = false;
    {
        Unlocked released(*this);
        std::unique_lock<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        Connection* const only = offer(std::move(message), now);
        // Its own connection, where nothing else waits: what others left is the thread's.
        if (only != nullptr && due_.size() == 1 && due_.front() == only->id) {
            due_.clear();
            writeOut(*only, now, &lock);
        }
        if (!due_.empty() || !closing_.empty()) {
            duePending_.store(true, std::memory_order_relaxed);
            wake = !std::exchange(woken_, true);
        }
    }
    {
        // What was handed off while it wrote with the lock released (sending_) is the thread's.
        HandoffLock handoff(*this);
        writingHere_ = false;
        if (!handoff_.empty() && threadAsleep_) {
            threadAsleep_ = false;
            wake = true;
        }
    }
    writtenHere_.notify_one();
    if (wake) wakeThread();
    return true;
}

std::optional<Shared> Publisher::State::noticeFor(const Outgoing& message, QueueRules::Drop why) {
    if (message.notice || !dropNotice_) return std::nullopt;
    try {
        const DropCause::Reason reason = why == QueueRules::Drop::tooLarge ? DropCause::Reason::tooLarge
                                         : why == QueueRules::Drop::noRoom ? DropCause::Reason::noRoom
                                                                           : DropCause::Reason::pastShare;
        const DropCause cause{reason, rules_.limits().bound, endpoint_, message.bodyBytes};
        if (std::optional<Message> body = dropNotice_(message.body, cause)) {
            auto made = std::make_shared<Outgoing>();
            const auto* reply = std::get_if<messages::Response>(&*body);
            made->standsIn = reply != nullptr && reply->command == StoreCommand::error;
            made->topic = message.topic;
            made->body = messageBody(std::move(*body));
            made->bodyBytes = made->body.size();
            zmtp::appendFrameHeader(made->head, made->topic.size(), true);
            made->head += made->topic;
            zmtp::appendFrameHeader(made->head, made->body.size(), false);
            made->notice = true;
            return Shared(std::move(made));
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

void Publisher::State::dropped(bool pastShare) {
    dropped_.store(rules_.droppedCount());
    dropReason_ = pastShare ? DropCause::Reason::pastShare : DropCause::Reason::noRoom;
    logDropped(dropReason_);
}

void Publisher::State::droppedTooLarge(std::size_t size) {
    dropped_.store(rules_.droppedCount());
    dropReason_ = DropCause::Reason::tooLarge;
    droppedSize_ = size;
    logDropped(dropReason_);
}

void Publisher::State::cutQuiet(std::size_t count, Clock::duration quiet) {
    cut_.store(rules_.cutCount());
    logCut(count, quiet);
}

void Publisher::State::cutForNotice() {
    cut_.store(rules_.cutCount());
    logClosed("no room within the byte bound for the notice of a message dropped for it");
}

void Publisher::State::logDropped(DropCause::Reason why) {
    std::uint64_t skipped = 0;
    if (!dropLog_.admit(skipped)) return;
    droppedLogged_ = dropped_.load();
    if (why == DropCause::Reason::tooLarge)
        std::fprintf(stderr,
                     "velto: dropping a message of %zu bytes on %s: it is larger than the byte bound (%zu bytes) on its "
                     "own (%llu dropped in all)\n",
                     droppedSize_, endpoint_.c_str(), rules_.limits().bound,
                     static_cast<unsigned long long>(droppedLogged_));
    else if (why == DropCause::Reason::pastShare)
        std::fprintf(stderr,
                     "velto: dropping messages on %s for subscribers past their share of the byte bound (%llu dropped "
                     "in all)\n",
                     endpoint_.c_str(), static_cast<unsigned long long>(droppedLogged_));
    else
        std::fprintf(stderr,
                     "velto: dropping messages on %s: the byte bound (%zu bytes) has no room for them beside what is "
                     "held (%llu dropped in all)\n",
                     endpoint_.c_str(), rules_.limits().bound, static_cast<unsigned long long>(droppedLogged_));
}

void Publisher::State::logCut(std::size_t count, Clock::duration quiet) {
    std::uint64_t skipped = 0;
    if (!cutLog_.admit(skipped)) return;
    cutLogged_ = cut_.load();
    std::string how = " that took nothing for " +
                      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(quiet).count()) + " ms";
    if (count > 1) how += " and " + std::to_string(count - 1) + " more quiet as long, at once,";
    std::fprintf(stderr, "velto: disconnected a subscriber of %s%s while room was needed (%llu disconnected in all)\n",
                 endpoint_.c_str(), how.c_str(), static_cast<unsigned long long>(cutLogged_));
}

void Publisher::State::logPending() {
    if (dropped_.load() != droppedLogged_) logDropped(dropReason_);
    std::uint64_t skipped = 0;
    if (cut_.load() != cutLogged_ && cutLog_.admit(skipped)) {
        cutLogged_ = cut_.load();
        std::fprintf(stderr, "velto: disconnected subscribers of %s while room was needed (%llu disconnected in all)\n",
                     endpoint_.c_str(), static_cast<unsigned long long>(cutLogged_));
    }
}

void Publisher::State::logClosed(const std::string& why) {
    std::uint64_t skipped = 0;
    if (!closeLog_.admit(skipped)) return;
    std::fprintf(stderr, "velto: closed a connection to %s: %s%s\n", endpoint_.c_str(), why.c_str(),
                 LogThrottle::skippedNote(skipped).c_str());
}

Publisher::Publisher(zmq::context_t&, const std::string& endpoint) : state_(std::make_unique<State>(endpoint)) {}

Publisher::~Publisher() = default;

namespace {

Shared outgoing(zmq::message_t* first, zmq::message_t last, zmq::message_t rest = zmq::message_t()) {
    auto m = std::make_shared<Outgoing>();
    if (first != nullptr) {
        m->topic.assign(static_cast<const char*>(first->data()), first->size());
        zmtp::appendFrameHeader(m->head, m->topic.size(), true);
        m->head += m->topic;
    } else {
        m->topic.assign(static_cast<const char*>(last.data()), last.size());
    }
    zmtp::appendFrameHeader(m->head, last.size() + rest.size(), false);
    m->bodyBytes = last.size() + rest.size();
    m->body = std::move(last);
    if (rest.size() > 0) m->rest = std::make_unique<zmq::message_t>(std::move(rest));
    return m;
}

}  // namespace

std::uint64_t Publisher::send(zmq::message_t frame) {
    const std::size_t size = frame.size();
    state_->publish(outgoing(nullptr, std::move(frame)));
    return size;
}

std::uint64_t Publisher::sendMultipart(zmq::message_t first, zmq::message_t second) {
    const std::size_t size = first.size() + second.size();
    state_->publish(outgoing(&first, std::move(second)));
    return size;
}

std::uint64_t Publisher::sendMultipart(zmq::message_t first, zmq::message_t second, zmq::message_t rest) {
    const std::size_t size = first.size() + second.size() + rest.size();
    state_->publish(outgoing(&first, std::move(second), std::move(rest)));
    return size;
}

std::string Publisher::lastEndpoint() const { return state_->endpoint_; }
std::uint64_t Publisher::dropped() const { return state_->dropped_.load(); }
std::uint64_t Publisher::subscribersCut() const { return state_->cut_.load(); }
std::size_t Publisher::subscribers() const {
    std::lock_guard<std::mutex> lock(state_->mutex_);
    return state_->ready_;
}

void Publisher::setDropNotice(DropNotice notice) {
    std::lock_guard<std::mutex> lock(state_->mutex_);
    state_->dropNotice_ = std::move(notice);
}

namespace {

// The allocator gives back what a thread's own arena holds free at its top only when that
// thread's arena frees a large block (a trim leaves it): a block as large as that, taken
// and freed on the thread that made the bodies, gives it back.
void nudgeArena() {
    constexpr std::size_t large = 96 * 1024;  // past what it merges at once, below what it maps
    void* block = std::malloc(large);
    asm volatile("" : : "r"(block) : "memory");
    std::free(block);
}

}  // namespace

void Publisher::takeCommands() {
    std::vector<Shared> parked;
    {
        std::lock_guard<std::mutex> lock(state_->mutex_);
        state_->logPending();
        // What the thread left to a publish is freed here where none came.
        State::HandoffLock handoff(*state_);
        state_->takeParked(parked);
    }
    parked.clear();
    if (state_->nudgeArena_.exchange(false, std::memory_order_relaxed)) nudgeArena();
}

}  // namespace trelk
