#include "trelk/node/zmq/publisher.hpp"

#include "trelk/node/log_throttle.hpp"
#include "trelk/node/process_generation.hpp"
#include "trelk/node/zmq/frames.hpp"
#include "trelk/node/zmq/transport_limits.hpp"
#include "trelk/node/zmq/zmtp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace trelk {

namespace {

using Clock = std::chrono::steady_clock;

// A message as its subscribers are sent it: the frames before the last with every frame's
// flags and size, then the last frame, not copied.
struct Published {
    std::string head;
    zmq::message_t body;
    std::string topic;
    bool notice = false;
    // Under the publisher's lock: the queues that hold it, and what a look at the quiet
    // subscribers (cutQuiet) counted of them.
    mutable std::size_t queues = 0;
    mutable std::uint64_t lookMark = 0;
    mutable std::size_t lookCount = 0;
    // What an entry of it costs the queue that holds it, the body counted whole.
    std::size_t cost() const { return body.size() + head.size() + TransportLimits::messageOverhead + TransportLimits::subscriberEntryOverhead; }
    std::size_t size() const { return head.size() + body.size(); }
};
using Shared = std::shared_ptr<const Published>;

struct Connection {
    std::uint64_t id;
    int fd;
    Clock::time_point acceptedAt;
    zmtp::SubscriberReader reader;
    bool joined = false;  // greeted: in connections_, counted in ready_
    std::string control;  // the greeting, READY and PONGs not written yet
    std::deque<Shared> queue;
    std::size_t offset = 0;  // of the first entry, written
    std::size_t held = 0;    // what its queue costs
    Clock::time_point takenAt;  // when it last took bytes, or its queue last filled from empty
    Clock::duration longestGap{};  // the longest it took nothing, its queue holding something, before it took bytes
    // What its connection held, unread, at the last look, with what was written since.
    int unread = 0;
    bool watchingOut = false;
    std::uint64_t lastPublish = 0;  // the number of the last publish it was a recipient of
    int streak = 0;                 // its messages in a row of a stream (see streamGap)
    Clock::time_point streamedAt;   // when its last message of a stream came
    // Its queue waits for the messages of a stream to join its write (see streamGap).
    bool gathering = false;
    Clock::time_point gatheredAt, joinedAt;  // when its gather began, and its last message came
    std::size_t gathered = 0;  // bytes
    bool listed = false;       // in gathers_
    // Written whole since it was accepted or a write last left bytes behind (see
    // keepUpBytes).
    std::size_t keptUp = 0;
    std::size_t segmentFill = 0;  // written since the last mark of its stream (tcp, see flush)
};

constexpr int handshakeMs = 10000;
// The epoll data of the listener and the wake-up, beside the connections' ids (from 1), and
// of an event served before the lock was taken.
constexpr std::uint64_t listenerId = 0, wakeId = ~std::uint64_t(0), served = ~std::uint64_t(1);
constexpr std::size_t writeMost = std::size_t(16) << 20;  // bytes of one message in one write
// A message this large is written by the publisher's thread, not by its caller's: the caller
// makes its next meanwhile, and copies nothing into the system that its buffers would make
// wait.
constexpr std::size_t handOffBytes = std::size_t(2) << 20;
// Messages after the first fill a write up to this, the last of them in part: a subscriber's
// library reads its connection in blocks of 8 KB, and the system counts what a write left
// unread until all of it was read, so that each of its reads, a write taken whole, shows
// (see lookAt).
constexpr std::size_t gatherBytes = 8192;
constexpr int gatherMost = 64;  // entries
// Over tcp, a stream of messages under this is written in buffers of this many bytes (see flush).
constexpr std::size_t segmentBytes = 2048;
// A small message is of a stream to its subscriber where it and the two before it were each
// published within streamGap of the return of the publish before, which went to it too. Such
// a message waits for the next ones to join its write, gatherWait after the last one came
// or the publisher last published at most, and gatherLongest in all: a stream goes in
// blocks as a subscriber's library reads them, at a write and a wake-up of its reader a
// block instead of each message. A lone message, or two (a content update and a call's
// answer), is written at once, and so is one after a pause of the publisher's.
constexpr auto streamGap = std::chrono::microseconds(20);
constexpr auto gatherWait = std::chrono::microseconds(100);
constexpr auto gatherLongest = std::chrono::microseconds(500);
// A subscriber whose last message of a stream came this little while ago goes on with its
// stream at once: the publisher's caller was held up (a loaded machine takes its processor
// for a few milliseconds now and then).
constexpr auto streamResumed = std::chrono::milliseconds(1);
// For this long after a gather began, the publisher's thread looks every gatherWait at most
// for one that is due, without the lock; after that a gather wakes it.
constexpr auto gatherWatch = std::chrono::milliseconds(2);
// A stream is gathered for a subscriber only once it keeps up: this much was written to it
// whole since it was accepted or since a write last left bytes behind. What is written
// while it falls behind, and until it has caught up again, goes at once, as a lone message
// does. Over tcp the first fill of a reader's system's buffers is then made of small
// segments, whose overhead each block its library reads gives back: its window reopens
// and its reads show (see lookAt). Gathered writes would fill them densely, and a reader of
// small messages would be seen to take bytes seldom, and look quiet. Once a reader's
// buffers are full, what it is sent goes in its window's updates, however it was written.
constexpr std::size_t keepUpBytes = 256 * 1024;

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

struct Publisher::State {
    // Made before the lock is taken, it takes what was let go under it once the lock is
    // released, and lets it go: a cut subscriber's queue may hold the last references of
    // a gigabyte.
    struct Unlocked {
        explicit Unlocked(State& state) : state(state) {}
        ~Unlocked() {
            // releasing_ gets the storage of the last one this thread let go: a publish
            // allocates none for it.
            std::vector<Shared> taken = std::move(spare());
            // A forked child's lock may have been held by its parent's thread.
            if (inheritedThroughFork(state.generation_)) {
                taken.swap(state.releasing_);
                return;
            }
            bool much = false;
            {
                std::lock_guard<std::mutex> lock(state.mutex_);
                taken.swap(state.releasing_);
                much = std::exchange(state.closedMuch_, false);
            }
            taken.clear();
            spare() = std::move(taken);
            // What a closed connection's queue held goes back to the system too: the
            // allocator would keep its blocks.
            if (much) returnFreedMemory();
        }
        static std::vector<Shared>& spare() {
            thread_local std::vector<Shared> storage;
            return storage;
        }
        State& state;
    };

    State(const std::string& endpoint);
    ~State();

    void bind(const std::string& endpoint);
    void run();
    void accept();
    // Serves the listener and the connections still greeting among `events`, without the
    // lock, and marks their events served; those whose handshake is done join `greeted`.
    void serveGreetings(epoll_event* events, int n, std::vector<std::unique_ptr<Connection>>& greeted);
    void readFrom(Connection& c);
    // Writes what it takes; false when the connection ended (it is closed). With `blocks`, a
    // gathering queue's writes of gatherBytes only: what is left of it gathers on.
    bool flush(Connection& c, Clock::time_point now, bool blocks = false);
    void watchOut(Connection& c, bool on);
    // Notes whether its peer took bytes off its connection since the last look.
    void lookAt(Connection& c, Clock::time_point now);
    void noteTaken(Connection& c, Clock::time_point now);
    // How long it takes nothing before it is quiet: `least`, or twice the longest gap it was
    // seen to take bytes after, up to quietResumedSubscriberMs.
    static Clock::duration quietTime(const Connection& c, Clock::duration least);
    // Closes it; its queue's references join releasing_.
    void close(Connection& c);
    void sweep();
    // `called`: when its caller called, before the message was made.
    void publish(Shared message, Clock::time_point called);
    // `stream`: the message is of a stream to it (see streamGap); `handOff`: the publisher's
    // thread writes it (see handOffBytes).
    void enqueue(Connection& c, const Shared& message, Clock::time_point now, bool stream = false, bool handOff = false);
    // What its queue holds behind the message it is being written: what a share counts, so
    // that a reader of a large message still takes the small ones that come meanwhile.
    static std::size_t waiting(const Connection& c);
    // Cuts the connections quiet for their quietTime (at least `least`) that hold the most,
    // all at once, when they give back `worth` bytes or more; true when it cut.
    bool cutQuiet(Clock::time_point now, std::size_t worth, Clock::duration least);
    // Lets a small `message` past `share` take the place of the large ones that wait in `c`'s
    // queue behind the one under way, the newest first, where that makes room for it; true
    // when it did.
    bool makeRoom(Connection& c, const Published& message, std::size_t share);
    // The notice of a dropped message (see setDropNotice), if it has one.
    std::optional<Shared> noticeFor(const Published& message);
    // `notice`: that of `message`, made at the first drop.
    void dropFor(Connection& c, const Published& message, std::optional<std::optional<Shared>>& notice,
                 Clock::time_point now);
    // Lets `c`'s queue wait for the next messages of a stream.
    void gather(Connection& c);
    // While its stream's publisher publishes, at `active` (a publish of many subscribers
    // takes a while, more on a loaded machine), a gather waits gatherLongest.
    static Clock::time_point dueAt(const Connection& c, Clock::time_point active) {
        return std::min(std::max(c.joinedAt, active) + gatherWait, c.gatheredAt + gatherLongest);
    }
    // Writes the gathers that are due, lets go of the entries of those written meanwhile,
    // and sets gatherDue_. `publishing`: at the end of a publish.
    void writeDueGathers(bool publishing);
    void logDropped();
    void logCut(std::size_t count, Clock::duration quiet);
    // The lines that the interval held back.
    void logPending();
    void logClosed(const std::string& why);

    mutable std::mutex mutex_;
    // References let go under the lock: the bodies they may be the last of are freed once
    // it is released (see Unlocked).
    std::vector<Shared> releasing_;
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
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> connections_;
    // Connections whose handshake is not done: the publisher's thread's own, served without
    // the lock, so that a flood of connections that never greet holds up no publish.
    // greetingMutex_ is held while the thread serves them, only for a forked child to see
    // whether it was within.
    std::unordered_map<std::uint64_t, std::unique_ptr<Connection>> greeting_;
    std::mutex greetingMutex_;
    std::uint64_t nextId_ = 1;  // the publisher's thread's
    std::size_t ready_ = 0;     // connections whose handshake is done
    std::vector<Connection*> recipients_;  // of the message being published
    std::uint64_t publishes_ = 0;
    // When the last publish returned to its caller (since the clock's epoch): what its
    // caller took from then to its next call tells a stream.
    std::atomic<Clock::rep> returnedAt_{0};
    std::vector<std::uint64_t> gathers_;  // the connections that gather, and some written since
    // When the first gather is due (since the clock's epoch; it may be later), or 0; the
    // publisher's thread reads it without the lock.
    std::atomic<Clock::rep> gatherDue_{0};
    Clock::time_point gatheredAt_{};  // when the last gather began
    bool watchingGathers_ = false;    // the publisher's thread looks at gatherDue_ often
    bool closedSome_ = false;
    bool closedMuch_ = false;  // a closed connection's queue held much
    DropNotice dropNotice_;
    std::atomic<std::uint64_t> dropped_{0};
    std::atomic<std::uint64_t> cut_{0};
    std::uint64_t droppedLogged_ = 0, cutLogged_ = 0;  // the counts of the last lines
    Clock::time_point lastCutLook_{}, lastLook_{};
    std::uint64_t lookMark_ = 0;
    std::optional<Clock::time_point> roomNeededAt_;  // when a message last did not fit
    std::size_t roomWorth_ = 0;                       // what a cut was to give back then
    Clock::duration roomQuiet_{};                     // and how long the cut ones were to be quiet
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
    if (inheritedThroughFork(generation_)) {
        // The parent's thread is not here: what this child inherited is only closed.
        if (thread_) abandonThread(*thread_);
        thread_.reset();
    } else {
        stopping_ = true;
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        thread_->join();
        // What was published gets a short, bounded time to leave.
        const auto until = Clock::now() + std::chrono::milliseconds(TransportLimits::closingLingerMs);
        std::lock_guard<std::mutex> lock(mutex_);
        for (;;) {
            std::vector<pollfd> waiting;
            for (auto& [id, c] : connections_) {
                if (c->fd < 0 || (c->queue.empty() && c->control.empty())) continue;
                if (flush(*c, Clock::now()) && (!c->queue.empty() || !c->control.empty()))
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
            for (auto& [id, c] : *connections)
                if (c->fd >= 0) close(*c);
        connections_.clear();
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
    // Its waits for a gather end within a few microseconds of their time.
    ::prctl(PR_SET_TIMERSLACK, 10000UL);
    epoll_event events[64];
    std::vector<std::unique_ptr<Connection>> greeted;
    Clock::time_point lastPass = Clock::now();
    bool watching = false;  // gathers begin: gatherDue_ is looked at every gatherWait at most
    const auto due = [this] {
        const Clock::rep at = gatherDue_.load();
        return at == 0 ? std::optional<Clock::time_point>() : Clock::time_point(Clock::duration(at));
    };
    while (!stopping_.load()) {
        Clock::duration wait = std::chrono::milliseconds(100);
        if (watching) {
            const auto at = due();
            wait = at ? std::min<Clock::duration>(*at - Clock::now(), gatherWait) : Clock::duration(gatherWait);
        }
        const int n = waitEvents(epoll_, events, 64, wait);
        if (n <= 0 && watching && Clock::now() - lastPass < gatherWatch) {
            const auto at = due();
            if (!at || *at > Clock::now()) continue;
        }
        serveGreetings(events, n, greeted);
        Unlocked released(*this);
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        lastPass = now;
        for (std::unique_ptr<Connection>& c : greeted) {
            c->joined = true;
            ++ready_;
            connections_.emplace(c->id, std::move(c));
        }
        greeted.clear();
        for (int i = 0; i < n; ++i) {
            const std::uint64_t id = events[i].data.u64;
            if (id == served) continue;
            const auto it = connections_.find(id);
            if (it == connections_.end() || it->second->fd < 0) continue;
            Connection& c = *it->second;
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readFrom(c);
            if (c.fd >= 0 && (events[i].events & EPOLLOUT)) flush(c, now);
        }
        writeDueGathers(false);
        // Those that hold something are looked at every tenth of a second.
        if (now - lastLook_ >= std::chrono::milliseconds(100)) {
            lastLook_ = now;
            for (auto& [id, c] : connections_)
                if (c->fd >= 0 && !c->queue.empty()) lookAt(*c, now);
        }
        // Room stays needed for a while after a message did not fit, whether or not anything
        // is published meanwhile: those falling quiet meanwhile are cut too.
        if (roomNeededAt_ && now - *roomNeededAt_ < std::chrono::milliseconds(TransportLimits::quietSubscriberMs))
            cutQuiet(now, roomWorth_, roomQuiet_);
        if (listenAgainAt_ && now >= *listenAgainAt_) {
            listenAgainAt_.reset();
            epoll_event listen{EPOLLIN, {.u64 = listenerId}};
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &listen);
        }
        sweep();
        logPending();
        watching = watchingGathers_ = !gathers_.empty() || now - gatheredAt_ < gatherWatch;
    }
}

void Publisher::State::serveGreetings(epoll_event* events, int n, std::vector<std::unique_ptr<Connection>>& greeted) {
    std::lock_guard<std::mutex> serving(greetingMutex_);
    const auto now = Clock::now();
    for (int i = 0; i < n; ++i) {
        const std::uint64_t id = events[i].data.u64;
        if (id == wakeId) {
            std::uint64_t count = 0;
            (void)!::read(wake_, &count, sizeof count);
        } else if (id == listenerId) {
            accept();
        } else {
            const auto it = greeting_.find(id);
            if (it == greeting_.end()) continue;
            Connection& c = *it->second;
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readFrom(c);
            if (c.fd >= 0 && (events[i].events & EPOLLOUT)) flush(c, now);
            if (c.fd < 0) {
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
        close(*it->second);
        it = greeting_.erase(it);
    }
}

void Publisher::State::accept() {
    for (int i = 0; i < 64; ++i) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && errno == EINTR) continue;
        if (fd < 0) {
            // Out of descriptors or memory: the listener is left alone for a moment instead
            // of waking this thread at once again.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                logClosed("a connection waits: " + std::string(std::strerror(errno)));
                ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listener_, nullptr);
                listenAgainAt_ = Clock::now() + std::chrono::milliseconds(100);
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
        epoll_event event{EPOLLIN, {.u64 = c->id}};
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
            ::close(fd);
            continue;
        }
        const auto added = greeting_.emplace(c->id, std::move(c)).first;
        if (!flush(*added->second, Clock::now())) greeting_.erase(added);
    }
}

void Publisher::State::readFrom(Connection& c) {
    std::uint8_t bytes[16384];
    // A few reads a turn: a peer that floods its subscriptions waits its turn.
    for (int i = 0; i < 8; ++i) {
        const ssize_t n = ::recv(c.fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            close(c);
            return;
        }
        try {
            c.reader.take(bytes, std::size_t(n));
        } catch (const zmtp::ProtocolError& error) {
            logClosed(error.what());
            close(c);
            return;
        }
        std::string replies = c.reader.takeReplies();
        if (!replies.empty()) {
            c.control += replies;
            if (c.control.size() > 65536) {
                logClosed("it takes none of its commands' answers");
                close(c);
                return;
            }
            flush(c, Clock::now());
            if (c.fd < 0) return;
        }
    }
}

void Publisher::State::watchOut(Connection& c, bool on) {
    if (c.watchingOut == on) return;
    c.watchingOut = on;
    epoll_event event{EPOLLIN | (on ? std::uint32_t(EPOLLOUT) : 0u), {.u64 = c.id}};
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
}

// What its connection holds that its peer did not take (ipc), or that did not reach it
// (tcp): when that fell since the last look, the peer took bytes.
void Publisher::State::lookAt(Connection& c, Clock::time_point now) {
    int unread = 0;
    if (::ioctl(c.fd, SIOCOUTQ, &unread) != 0) return;
    if (unread < c.unread) noteTaken(c, now);
    c.unread = unread;
}

void Publisher::State::noteTaken(Connection& c, Clock::time_point now) {
    if (!c.queue.empty()) c.longestGap = std::max(c.longestGap, now - c.takenAt);
    c.takenAt = now;
}

Clock::duration Publisher::State::quietTime(const Connection& c, Clock::duration least) {
    return std::clamp<Clock::duration>(2 * c.longestGap, least,
                                       std::max<Clock::duration>(least, std::chrono::milliseconds(TransportLimits::quietResumedSubscriberMs)));
}

// The control bytes go between two messages, never within one.
//
// Over tcp, while the message at the head of its queue is under segmentBytes, a connection's
// stream is cut at every segmentBytes of it: the write that reaches a mark goes with MSG_EOR,
// which keeps the system from adding later writes to its buffer, and what a write gathers
// past its first message stops at the mark. A subscriber's system opens its shut window once
// its library's reads freed a segment (as large as the largest it was sent) and a sixteenth
// of its receive buffer, and frees what it received in a buffer only once all of it was
// read: a reader of small messages that fell behind is sent buffers of 2 KB and a message at
// most, whether they were written one by one as they came or gathered once its connection
// was full, and nearly each block of 8 KB its library takes shows (lookAt). Larger messages
// go as they come, in the system's full-size segments: a reader of them frees a segment with
// every message or few.
bool Publisher::State::flush(Connection& c, Clock::time_point now, bool blocks) {
    std::size_t left = c.gathered;  // what its queue holds, not written, where it gathers
    c.gathering = false;
    c.gathered = 0;
    for (;;) {
        if (blocks && left < gatherBytes && c.control.empty()) {
            if (left > 0) {
                gather(c);
                c.gathered = left;
            }
            return true;
        }
        iovec parts[2 * gatherMost + 1];
        int count = 0;
        std::size_t total = 0;
        const bool small = tcp_ && (c.queue.empty() || c.queue.front()->size() < segmentBytes);
        // Past a write's first message, what it gathers stops at the next mark.
        const std::size_t room = segmentBytes - std::min(c.segmentFill, segmentBytes);
        std::size_t limit = SIZE_MAX;
        const auto add = [&](const void* data, std::size_t size) {
            const std::size_t take = std::min(size, limit - std::min(limit, total));
            if (take == 0) return;
            parts[count++] = {const_cast<char*>(static_cast<const char*>(data)), take};
            total += take;
        };
        const bool controlFirst = c.offset == 0 && !c.control.empty();
        if (controlFirst) add(c.control.data(), c.control.size());
        if (!controlFirst || c.reader.ready()) {
            std::size_t skip = c.offset;
            for (std::size_t i = 0; i < c.queue.size() && i < std::size_t(gatherMost) &&
                                    (i == 0 ? total < writeMost : total < std::min(limit, gatherBytes));
                 ++i) {
                const Published& m = *c.queue[i];
                const auto addPart = [&](const std::string_view part) {
                    if (skip >= part.size()) {
                        skip -= part.size();
                        return;
                    }
                    add(part.data() + skip, part.size() - skip);
                    skip = 0;
                };
                addPart(m.head);
                addPart({static_cast<const char*>(m.body.data()), m.body.size()});
                // Past the first message a write holds gatherBytes, the last message in part,
                // or over tcp behind a small one up to its next mark.
                limit = small ? room : gatherBytes;
                // PONGs owed wait for the end of the message under way only.
                if (!controlFirst && !c.control.empty()) break;
            }
        }
        if (count == 0) {
            watchOut(c, false);
            return true;
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = std::size_t(count);
        const bool ends = small && total >= room;
        const ssize_t n = ::sendmsg(c.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL | (ends ? MSG_EOR : 0));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            c.keptUp = 0;
            watchOut(c, true);
            return true;
        }
        if (n < 0) {
            close(c);
            return false;
        }
        // A write the system took part of is not marked.
        c.segmentFill = small && !(ends && std::size_t(n) == total) ? c.segmentFill + std::size_t(n) : 0;
        noteTaken(c, now);
        c.keptUp = std::size_t(n) < total ? 0 : std::min(c.keptUp + std::size_t(n), keepUpBytes);
        // A write that took all it was given needs no look: this one counts as taking, and
        // the look after the one that leaves bytes behind compares against what was written.
        if (std::size_t(n) < total)
            lookAt(c, now);
        else
            c.unread = int(std::min<std::size_t>(std::size_t(c.unread) + std::size_t(n), INT_MAX));
        std::size_t written = std::size_t(n);
        if (controlFirst) {
            const std::size_t k = std::min(written, c.control.size());
            c.control.erase(0, k);
            written -= k;
        }
        left -= std::min(left, written);
        while (written > 0 && !c.queue.empty()) {
            const std::size_t rest = c.queue.front()->size() - c.offset;
            if (written < rest) {
                c.offset += written;
                break;
            }
            written -= rest;
            c.offset = 0;
            c.held -= c.queue.front()->cost();
            --c.queue.front()->queues;
            addQueuedEntries(-std::ptrdiff_t(TransportLimits::subscriberEntryOverhead));
            releasing_.push_back(std::move(c.queue.front()));
            c.queue.pop_front();
        }
        if (std::size_t(n) < total) {
            watchOut(c, true);
            return true;
        }
    }
}

void Publisher::State::close(Connection& c) {
    if (c.fd < 0) return;
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    ::close(c.fd);
    c.fd = -1;
    if (!c.joined) return;  // nothing of it is shared yet
    --ready_;
    if (c.held >= TransportLimits::maxQueuedBytes() / 16) closedMuch_ = true;
    addQueuedEntries(-std::ptrdiff_t(c.queue.size() * TransportLimits::subscriberEntryOverhead));
    for (Shared& m : c.queue) {
        --m->queues;
        releasing_.push_back(std::move(m));
    }
    c.queue.clear();
    c.held = 0;
    closedSome_ = true;
}

void Publisher::State::sweep() {
    if (!closedSome_) return;
    closedSome_ = false;
    for (auto it = connections_.begin(); it != connections_.end();)
        it = it->second->fd < 0 ? connections_.erase(it) : std::next(it);
}

std::size_t Publisher::State::waiting(const Connection& c) {
    return c.queue.empty() ? 0 : c.held - c.queue.front()->cost();
}

void Publisher::State::enqueue(Connection& c, const Shared& message, Clock::time_point now, bool stream, bool handOff) {
    if (c.queue.empty()) c.takenAt = now;
    c.queue.push_back(message);
    ++message->queues;
    c.held += message->cost();
    addQueuedEntries(std::ptrdiff_t(TransportLimits::subscriberEntryOverhead));
    if (c.watchingOut) return;
    if (c.gathering) {
        c.gathered += message->size();
        const auto at = Clock::now();
        if (!stream || c.queue.size() >= std::size_t(gatherMost) || c.gatheredAt + gatherLongest <= at) {
            flush(c, now);
        } else {
            c.joinedAt = at;
            if (c.gathered >= gatherBytes) flush(c, now, true);
        }
        return;
    }
    if (c.queue.size() != 1) return;
    if (stream && message->size() < gatherBytes && c.keptUp >= keepUpBytes) {
        gather(c);
        c.gathered = message->size();
    } else if (handOff) {
        watchOut(c, true);
    } else {
        flush(c, now);
    }
}

void Publisher::State::gather(Connection& c) {
    const auto now = Clock::now();
    c.gathering = true;
    c.gatheredAt = c.joinedAt = now;
    if (!std::exchange(c.listed, true)) gathers_.push_back(c.id);
    const Clock::rep due = dueAt(c, now).time_since_epoch().count(), first = gatherDue_.load();
    if (first == 0 || due < first) gatherDue_.store(due);
    gatheredAt_ = now;
    if (std::exchange(watchingGathers_, true)) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
}

void Publisher::State::writeDueGathers(bool publishing) {
    if (gathers_.empty()) return;
    const auto now = Clock::now();
    const auto active = publishing ? now : Clock::time_point(Clock::duration(returnedAt_.load(std::memory_order_relaxed)));
    std::optional<Clock::time_point> first;
    std::size_t kept = 0;
    for (const std::uint64_t id : gathers_) {
        const auto it = connections_.find(id);
        if (it == connections_.end()) continue;
        Connection& c = *it->second;
        if (c.fd >= 0 && c.gathering && dueAt(c, active) <= now) flush(c, now);
        if (c.fd < 0 || !c.gathering) {
            c.listed = false;
            continue;
        }
        gathers_[kept++] = id;
        first = std::min(first.value_or(dueAt(c, active)), dueAt(c, active));
    }
    gathers_.resize(kept);
    gatherDue_.store(first ? first->time_since_epoch().count() : 0);
}

// The quiet ones holding the most come first, so that readers of small messages, whose
// library takes bytes off their connection seldom, are spared while others give back room.
bool Publisher::State::cutQuiet(Clock::time_point now, std::size_t worth, Clock::duration least) {
    if (now - lastCutLook_ < std::chrono::milliseconds(10)) return false;
    lastCutLook_ = now;
    std::vector<Connection*> quiet;
    for (auto& [id, c] : connections_) {
        if (c->fd < 0 || c->queue.empty() || now - c->takenAt < quietTime(*c, least)) continue;
        lookAt(*c, now);
        if (now - c->takenAt >= quietTime(*c, least)) quiet.push_back(c.get());
    }
    if (quiet.empty()) return false;
    std::sort(quiet.begin(), quiet.end(), [](const Connection* a, const Connection* b) { return a->held > b->held; });
    const std::uint64_t mark = ++lookMark_;
    std::size_t freed = 0, count = 0;
    while (count < quiet.size() && freed < worth) {
        const Connection& c = *quiet[count++];
        // A message is given back with the last queue that holds it, its entries with it:
        // readers of one stream, some seen to take bytes and some not yet, hold the same
        // small messages, whose entries would add up to a quarter of the bound.
        for (const Shared& m : c.queue) {
            if (m->lookMark != mark) {
                m->lookMark = mark;
                m->lookCount = 0;
            }
            if (++m->lookCount == m->queues)
                freed += m->body.size() + TransportLimits::messageOverhead + m->queues * TransportLimits::subscriberEntryOverhead;
        }
    }
    if (freed < worth) return false;
    Clock::duration shortest = Clock::duration::max();
    for (std::size_t i = 0; i < count; ++i) {
        shortest = std::min(shortest, now - quiet[i]->takenAt);
        close(*quiet[i]);
    }
    cut_.fetch_add(count);
    logCut(count, shortest);
    return true;
}

// A share shrinks as subscribers come: a reader flooded with large messages may hold one
// behind the message under way that fitted a larger share, and would lose its small ones
// (its calls' answers, its content updates) until it took that. Those large ones are
// dropped for it instead, unless their loss would need a notice.
bool Publisher::State::makeRoom(Connection& c, const Published& message, std::size_t share) {
    if (message.size() > TransportLimits::smallMessage || c.queue.size() < 2) return false;
    const std::size_t need = waiting(c) + message.cost();
    std::size_t freed = 0;
    std::vector<std::size_t> taken;  // newest first
    for (std::size_t i = c.queue.size(); i-- > 1 && freed + share < need;) {
        const Published& m = *c.queue[i];
        if (m.size() <= TransportLimits::smallMessage || m.notice || noticeFor(m)) continue;
        taken.push_back(i);
        freed += m.cost();
    }
    if (taken.empty() || freed + share < need) return false;
    for (const std::size_t i : taken) {
        Shared& m = c.queue[i];
        c.held -= m->cost();
        if (c.gathering) c.gathered -= std::min(c.gathered, m->size());
        --m->queues;
        releasing_.push_back(std::move(m));
        c.queue.erase(c.queue.begin() + std::ptrdiff_t(i));
    }
    addQueuedEntries(-std::ptrdiff_t(taken.size() * TransportLimits::subscriberEntryOverhead));
    dropped_.fetch_add(taken.size());
    logDropped();
    return true;
}

std::optional<Shared> Publisher::State::noticeFor(const Published& message) {
    if (message.notice || !dropNotice_) return std::nullopt;
    try {
        if (std::optional<Message> body = dropNotice_(message.body)) {
            auto made = std::make_shared<Published>();
            made->topic = message.topic;
            made->body = messageBody(std::move(*body));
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

// The notice goes in the message's place unless the same notice waits among those last
// queued, behind every message; one that finds no room within the bound cuts the subscriber instead, which tells
// a velto client as much.
void Publisher::State::dropFor(Connection& c, const Published& message, std::optional<std::optional<Shared>>& notice,
                               Clock::time_point now) {
    dropped_.fetch_add(1);
    logDropped();
    if (!notice) notice = noticeFor(message);
    if (!*notice) return;
    const Shared& made = **notice;
    for (auto it = c.queue.rbegin(); it != c.queue.rend() && (*it)->notice; ++it) {
        const Published& last = **it;
        if (last.topic == made->topic && last.body.size() == made->body.size() &&
            std::memcmp(last.body.data(), made->body.data(), last.body.size()) == 0)
            return;
    }
    if (queuedCost() + TransportLimits::subscriberEntryOverhead <= TransportLimits::queuedBytesFor(made->size())) {
        enqueue(c, made, now);
        return;
    }
    logClosed("no room within the byte bound for the notice of a message dropped for it");
    close(c);
    cut_.fetch_add(1);
}

// Below half the bound a message goes to every subscriber it matches. Above, one that would
// take what waits in a subscriber's queue past its share (half the bound over the
// subscribers) is dropped for it alone, unless its queue is empty: the shares keep what the
// queues add above half the bound within the other half, and a large message that does not
// fit leaves its room to the small ones. Where a message would be dropped, those quiet for
// their quiet time are cut first (cutQuiet) when they give back enough, and a small one past
// its share takes the place of large ones waiting (makeRoom); what still does not fit is
// dropped for it.
void Publisher::State::publish(Shared message, Clock::time_point called) {
    Unlocked released(*this);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = Clock::now();
    // A forked child has no thread to write what waits.
    const bool threaded = !inheritedThroughFork(generation_);
    const bool streaming =
        called - Clock::time_point(Clock::duration(returnedAt_.load(std::memory_order_relaxed))) < streamGap && threaded;
    const bool handOff = threaded && message->size() >= handOffBytes;
    const std::uint64_t number = ++publishes_;
    std::vector<Connection*>& recipients = recipients_;
    recipients.clear();
    for (auto& [id, c] : connections_)
        if (c->fd >= 0 && c->reader.ready() && c->reader.matches(message->topic)) recipients.push_back(c.get());
    const std::size_t bound = TransportLimits::maxQueuedBytes();
    // A small message may take the quarter above the bound, as a pusher's may: large ones in
    // flight (one under way to each subscriber, the next ones being published) leave it
    // room, and a subscriber that takes bytes keeps its answers and updates.
    const std::size_t most = TransportLimits::queuedBytesFor(message->size());
    const std::size_t entry = TransportLimits::subscriberEntryOverhead;
    // Half the bound over the subscribers, as many as a cut left.
    const auto share = [&] { return bound / 2 / std::max<std::size_t>(ready_, 1); };
    std::optional<std::optional<Shared>> notice;
    bool looked = false;
    for (Connection* c : recipients) {
        if (c->fd < 0) continue;  // cut meanwhile
        const bool next = streaming && c->lastPublish + 1 == number;
        c->streak = next ? c->streak + 1 : 0;
        c->lastPublish = number;
        const bool stream = next && (c->streak >= 2 || now - c->streamedAt < streamResumed);
        if (stream) c->streamedAt = now;
        for (;;) {
            const std::size_t held = queuedCost() + entry;
            const bool pastShare = held > bound / 2 && !c->queue.empty() &&
                                   waiting(*c) + message->cost() > share();
            if (!pastShare && held <= most) {
                enqueue(*c, message, now, stream, handOff);
                break;
            }
            // One within its share needs room; a reader past its share, or a silent one,
            // needs what quiet ones hold beyond what others hold too, a quarter of the bound
            // at least, and them quiet for twice as long: readers of one stream behind a
            // fast relay differ by less, and over tcp one of small messages is seen to take
            // bytes only in its system's window updates, the first of them up to 5 s after
            // it fell behind. They are not cut for one another.
            const std::size_t worth = pastShare ? bound / 4 : bound / 16;
            const Clock::duration least = std::chrono::milliseconds(TransportLimits::quietSubscriberMs) * (pastShare ? 2 : 1);
            roomNeededAt_ = now;
            roomWorth_ = worth;
            roomQuiet_ = least;
            if (!looked && (looked = true, cutQuiet(now, worth, least))) {
                if (c->fd < 0) break;
                continue;
            }
            if (pastShare && held <= most && makeRoom(*c, *message, share())) continue;
            dropFor(*c, *message, notice, now);
            break;
        }
    }
    recipients.clear();
    writeDueGathers(true);
    sweep();
    releasing_.push_back(std::move(message));
}

void Publisher::State::logDropped() {
    std::uint64_t skipped = 0;
    if (!dropLog_.admit(skipped)) return;
    droppedLogged_ = dropped_.load();
    std::fprintf(stderr,
                 "velto: dropping messages on %s for subscribers past their share of the byte bound (%llu dropped in "
                 "all)\n",
                 endpoint_.c_str(), static_cast<unsigned long long>(droppedLogged_));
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
    if (dropped_.load() != droppedLogged_) logDropped();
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

Shared outgoing(zmq::message_t* first, zmq::message_t last) {
    auto m = std::make_shared<Published>();
    if (first != nullptr) {
        m->topic.assign(static_cast<const char*>(first->data()), first->size());
        zmtp::appendFrameHeader(m->head, m->topic.size(), true);
        m->head += m->topic;
    } else {
        m->topic.assign(static_cast<const char*>(last.data()), last.size());
    }
    zmtp::appendFrameHeader(m->head, last.size(), false);
    m->body = std::move(last);
    return m;
}

}  // namespace

std::uint64_t Publisher::send(zmq::message_t frame) {
    const std::size_t size = frame.size();
    const auto called = Clock::now();
    state_->publish(outgoing(nullptr, std::move(frame)), called);
    state_->returnedAt_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    return size;
}

std::uint64_t Publisher::sendMultipart(zmq::message_t first, zmq::message_t second) {
    const std::size_t size = first.size() + second.size();
    const auto called = Clock::now();
    state_->publish(outgoing(&first, std::move(second)), called);
    state_->returnedAt_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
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

void Publisher::takeCommands() {
    std::lock_guard<std::mutex> lock(state_->mutex_);
    state_->logPending();
}

}  // namespace trelk
