// Hostile peers of a hub in another process: a subscriber that never reads leaves the
// hub's honest clients their rate for replies of every size, and the hub's memory
// stays bounded and is given back when the subscriber goes; floods of refused messages
// cost the hub's log a few lines.
#include "node_support.hpp"
#include "support/wait.hpp"
#include "trelk/node/sanitizers.hpp"
#include "trelk/node/zmq/transport.hpp"
#include "trelk/node/zmq/zmtp.hpp"

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {
// Bytes a hub keeps, set and read as a member.
struct Locker {
    std::vector<std::uint8_t> kept;
};
}  // namespace
TRELK_REFLECT(Locker) { TRELK_MEMBERS(kept); };
TRELK_SERVE(Locker);

using namespace trelk;
using namespace nodetest;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kibibyte = 1024;
constexpr std::size_t mebibyte = kibibyte * kibibyte;

// AddressSanitizer keeps freed blocks resident in its quarantine (256 MB by default).
#if defined(VELTO_ASAN)
constexpr std::size_t stalledQuarantine = std::size_t(256) << 20;
#else
constexpr std::size_t stalledQuarantine = 0;
#endif
// ThreadSanitizer keeps the shadow of every byte a process touched, and its allocator the
// pages it freed: the hub's resident memory then says nothing of what it holds.
#if defined(VELTO_TSAN)
constexpr bool residentMemoryTells = false;
#else
constexpr bool residentMemoryTells = true;
#endif

// The ends of the pipes to this process's children that it keeps: a child forked later
// closes them, so that each child sees its pipe from this process close when this process
// closes it.
std::vector<int>& childPipes() {
    static std::vector<int> ends;
    return ends;
}
void keepChildPipe(int fd) { childPipes().push_back(fd); }
void closeChildPipe(int fd) {
    auto& ends = childPipes();
    ends.erase(std::remove(ends.begin(), ends.end(), fd), ends.end());
    close(fd);
}
void closeOthersChildPipes() {
    for (const int fd : childPipes()) close(fd);
    childPipes().clear();
}

#if defined(VELTO_TSAN)
// Threads of this process, as the system counts them.
std::size_t threadsHere() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
    return 0;
}
// Those it had before any test ran, ThreadSanitizer's own among them (it starts with the
// first thread started).
const std::size_t threadsAtStart = [] {
    std::thread([] {}).join();
    return threadsHere();
}();
#endif

// A child forked with two pipes: it runs `child` with its ends (from this process, to it)
// and exits; this process keeps the other ends. Under ThreadSanitizer, which ends a child of
// a process with threads once it starts one, forked once the threads of this process's
// earlier nodes have ended (a thread that frees their memory ends a moment after it had
// nothing to do).
struct Forked {
    pid_t pid;
    int toChild;
    int fromChild;
};
template <class Child>
Forked forkWithPipes(Child&& child) {
    int down[2], up[2];
    if (pipe(down) != 0 || pipe(up) != 0) throw std::runtime_error("pipe");
#if defined(VELTO_TSAN)
    testutil::waitUntil([] { return threadsHere() <= threadsAtStart; }, std::chrono::seconds(10));
#endif
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        closeOthersChildPipes();
        close(down[1]);
        close(up[0]);
        child(down[0], up[1]);
        _exit(0);
    }
    close(down[0]);
    close(up[1]);
    return {pid, down[1], up[0]};
}

// What a hub's store does once told to go (see HubProcess::go): it inserts an element and
// erases it again, `perSecond` times a second, each named "u<number>:" and as many bytes
// more as make `nameSize`, so that each observer is sent twice as many content updates.
struct UpdateStream {
    int perSecond = 0;
    std::size_t nameSize = 0;
};

// The number in the name of a streamed element, or -1.
long long streamedNumber(const std::string& name) {
    if (name.size() < 2 || name[0] != 'u') return -1;
    return std::strtoll(name.c_str() + 1, nullptr, 10);
}

// Whether every other thread of this process waits in a poll of its own (epoll_wait,
// epoll_pwait, epoll_pwait2, poll, ppoll): each runs its loop. Under
// UndefinedBehaviorSanitizer, the check of a type's first virtual call, which a thread makes
// as it starts, takes a pipe of its own: at a descriptor limit it fails, reports the object's
// type as wrong and ends the process.
bool otherThreadsPolling() {
    const std::string self = std::to_string(::gettid());
    bool all = true;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* task = readdir(tasks)) {
            if (task->d_name[0] == '.' || self == task->d_name) continue;
            std::ifstream current(std::string("/proc/self/task/") + task->d_name + "/syscall");
            long number = -1;
            if (!(current >> number)) number = -1;  // "running", or gone
            all = all && (number == SYS_epoll_wait || number == SYS_epoll_pwait || number == SYS_epoll_pwait2 ||
                          number == SYS_poll || number == SYS_ppoll);
        }
        closedir(tasks);
    }
    return all;
}

// A hub with a controller in a process of its own, forked before this one starts any
// thread, its standard error going to `log` when one is named. It serves until its pipe
// from this process closes.
class HubProcess {
public:
    // Its endpoints are ipc ones in `ipcDirectory` when one is named, else tcp on loopback.
    // With `spareDescriptors`, it may open that many descriptors beyond those it has once
    // it serves.
    explicit HubProcess(std::size_t maxQueuedBytes, const std::string& log = "", const std::string& ipcDirectory = "",
                        UpdateStream stream = {}, std::optional<int> spareDescriptors = std::nullopt) {
        const Forked hub = forkWithPipes([&](int in, int out) {
            if (!log.empty() && std::freopen(log.c_str(), "w", stderr) == nullptr) _exit(2);
            std::setvbuf(stderr, nullptr, _IONBF, 0);  // each line as it is written, as to a terminal
            serve(in, out, maxQueuedBytes, ipcDirectory, stream, spareDescriptors);
        });
        pid_ = hub.pid;
        toHub_ = hub.toChild;
        keepChildPipe(toHub_);
        std::string endpoints;
        char c = 0;
        while (read(hub.fromChild, &c, 1) == 1 && c != '\0') endpoints += c;
        close(hub.fromChild);
        const auto split = endpoints.find('\n');
        if (split == std::string::npos) throw std::runtime_error("the hub did not start");
        publish_ = endpoints.substr(0, split);
        pull_ = endpoints.substr(split + 1);
    }
    ~HubProcess() {
        closeChildPipe(toHub_);
        int status = 0;
        if (!testutil::waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 20s)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }

    const std::string& publishEndpoint() const { return publish_; }
    const std::string& pullEndpoint() const { return pull_; }
    // Starts its stream of updates; a second go stops it.
    void go() const {
        if (write(toHub_, "g", 1) != 1) throw std::runtime_error("the hub is gone");
    }

    std::size_t residentBytes() const {
        std::ifstream statm("/proc/" + std::to_string(pid_) + "/statm");
        std::size_t pages = 0, resident = 0;
        statm >> pages >> resident;
        return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    }
    // The most of it since the last reset (the kernel's high-water mark), and its reset.
    std::size_t peakResidentBytes() const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
        return 0;
    }
    void resetPeak() const { std::ofstream("/proc/" + std::to_string(pid_) + "/clear_refs") << "5"; }

private:
    [[noreturn]] static void serve(int fromTest, int toTest, std::size_t maxQueuedBytes,
                                   const std::string& ipcDirectory, UpdateStream stream,
                                   std::optional<int> spareDescriptors) {
        TransportLimits::set(TransportLimits::defaultMaxMessageSize, maxQueuedBytes);
        {
            auto hub = ipcDirectory.empty() ? makeHub(0)
                                            : std::make_unique<ServerNode>("ipc://" + ipcDirectory + "/publish",
                                                                           "ipc://" + ipcDirectory + "/pull", 0, 100);
            hub->store.insert("controller", std::make_unique<fixture::Controller>(hub->store));
            hub->store.insert("locker", std::make_unique<Locker>());  // object 1
            if (spareDescriptors) {
                // 10 s at most: past that the test finds what it finds.
                testutil::waitUntil(otherThreadsPolling, 10s);
                // The limit above the lowest free numbers: those open above it stay open.
                std::vector<int> open;
                if (DIR* fds = opendir("/proc/self/fd")) {
                    const int own = dirfd(fds);
                    while (const dirent* entry = readdir(fds))
                        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != own) open.push_back(std::atoi(entry->d_name));
                    closedir(fds);
                }
                rlimit limit{};
                getrlimit(RLIMIT_NOFILE, &limit);
                int number = 0;
                for (int spare = 0; spare < *spareDescriptors; ++number)
                    spare += std::find(open.begin(), open.end(), number) == open.end();
                limit.rlim_cur = rlim_t(number);
                if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
            }
            const std::string endpoints = nodetest::publishEndpoint(*hub) + "\n" + nodetest::pullEndpoint(*hub);
            if (write(toTest, endpoints.c_str(), endpoints.size() + 1) < 0) _exit(2);
            std::atomic<bool> streaming{true};
            std::thread streamer;
            char c = 0;
            while (read(fromTest, &c, 1) > 0)
                if (streamer.joinable())
                    streaming = false;
                else if (stream.perSecond > 0)
                    streamer = std::thread([&] {
                        const auto every = std::chrono::nanoseconds(std::chrono::seconds(1)) / stream.perSecond;
                        auto next = std::chrono::steady_clock::now();
                        for (long long i = 0; streaming.load(); ++i) {
                            std::string name = "u" + std::to_string(i) + ":";
                            name.resize(std::max(name.size(), stream.nameSize), 'x');
                            hub->store.erase(hub->store.insert(name, std::make_unique<fixture::Board>()));
                            next += every;
                            std::this_thread::sleep_until(next);
                        }
                    });
            streaming = false;
            if (streamer.joinable()) streamer.join();
        }
        _exit(0);
    }

    pid_t pid_ = -1;
    int toHub_ = -1;
    std::string publish_;
    std::string pull_;
};

// Calls answered with `size` bytes, one after the other for `window`: how many succeeded.
int answeredIn(ClientNode& client, std::size_t size, std::chrono::milliseconds window) {
    int answered = 0;
    const auto until = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < until) {
        auto answer = call<std::vector<std::uint8_t>>(client, 0, 0, 4, serializeToBuffer(std::uint64_t(size)));
        if (answer.wait_for(20s) != std::future_status::ready) break;
        try {
            if (answer.get().size() == size) ++answered;
        } catch (const std::exception&) {
        }
    }
    return answered;
}

template <class Measure>
int medianOfThree(Measure measure) {
    std::array<int, 3> m{measure(), measure(), measure()};
    std::sort(m.begin(), m.end());
    return m[1];
}

// A subscriber to everything that takes nothing off its socket.
struct SilentSubscriber {
    explicit SilentSubscriber(const std::string& endpoint) {
        socket.set(zmq::sockopt::rcvhwm, 1);
        socket.set(zmq::sockopt::rcvbuf, 4096);
        socket.set(zmq::sockopt::linger, 0);
        socket.connect(endpoint);
        socket.set(zmq::sockopt::subscribe, "");
    }
    zmq::context_t context;
    zmq::socket_t socket{context, zmq::socket_type::sub};
};

// A raw ZeroMQ peer in a process of its own, forked before this process starts a thread:
// its body runs with a context of its own until told to stop, and may wait for a go and
// tell lines back; the last line it tells is its report.
class PeerProcess {
public:
    class Control {
    public:
        Control(int fromTest, int toTest) : fromTest_(fromTest), toTest_(toTest) {}
        // True once told to stop; counts the gos that came meanwhile.
        bool stopping() {
            pollfd item{fromTest_, POLLIN, 0};
            while (!stopped_ && poll(&item, 1, 0) == 1) {
                char c = 0;
                if (read(fromTest_, &c, 1) == 1)
                    ++gos_;
                else
                    stopped_ = true;
            }
            return stopped_;
        }
        int gos() {
            stopping();
            return gos_;
        }
        void tell(const std::string& line) {
            const std::string text = line + "\n";
            if (write(toTest_, text.data(), text.size()) < 0) _exit(2);
        }

    private:
        int fromTest_;
        int toTest_;
        bool stopped_ = false;
        int gos_ = 0;
    };

    explicit PeerProcess(const std::function<void(Control&)>& body) {
        const Forked peer = forkWithPipes([&](int in, int out) {
            Control control(in, out);
            try {
                body(control);
            } catch (const std::exception& error) {
                control.tell(std::string("failed: ") + error.what());
                _exit(3);
            }
        });
        pid_ = peer.pid;
        toPeer_ = peer.toChild;
        fromPeer_ = peer.fromChild;
        keepChildPipe(toPeer_);
        keepChildPipe(fromPeer_);
    }
    ~PeerProcess() {
        finish(20s);
        closeChildPipe(fromPeer_);
    }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    void go() {
        if (toPeer_ >= 0 && write(toPeer_, "g", 1) != 1) throw std::runtime_error("the peer is gone");
    }
    // Tells it to stop, without waiting (finish then takes its report).
    void stop() {
        closeChildPipe(toPeer_);
        toPeer_ = -1;
    }
    // Sends it `number`; true when it was sent.
    bool signal(int number) { return pid_ > 0 && kill(pid_, number) == 0; }
    // The next line the peer tells within `limit`, or nothing.
    std::optional<std::string> line(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                std::string text = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return text;
            }
            // A limit of nothing still takes what came.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd item{fromPeer_, POLLIN, 0};
            if (poll(&item, 1, int(std::max<std::chrono::milliseconds::rep>(left.count(), 0))) != 1) return std::nullopt;
            char bytes[256];
            const ssize_t n = read(fromPeer_, bytes, sizeof bytes);
            if (n <= 0) return std::nullopt;
            buffer_.append(bytes, std::size_t(n));
        }
    }
    // Tells the peer to stop and returns its last line, once it ended (within `limit`).
    std::string finish(std::chrono::milliseconds limit = 60s) {
        if (pid_ < 0) return report_;
        stop();
        const auto until = std::chrono::steady_clock::now() + limit;
        while (const auto text = line(std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0)))))
            report_ = *text;
        int status = 0;
        if (!testutil::waitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, 5s)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        pid_ = -1;
        return report_;
    }

private:
    pid_t pid_ = -1;
    int toPeer_ = -1;
    int fromPeer_ = -1;
    std::string buffer_;
    std::string report_;
};

// A count a peer reported.
std::size_t reported(PeerProcess& peer) {
    const std::string report = peer.finish();
    try {
        return std::stoull(report);
    } catch (const std::exception&) {
        throw std::runtime_error("the peer reported \"" + report + "\"");
    }
}

// Pushes calls for node `to`, which the hub relays to its subscribers of that topic: 16-byte
// ones until told to go, then `count` (0: until told to stop) of `sizes` bytes, one size after
// the other, `every` apart. Reports the large ones it sent, once all reached the hub (and
// tells their count as soon as it sent `count`).
void relayCalls(PeerProcess::Control& control, const std::string& pull, const std::vector<std::size_t>& sizes,
                std::chrono::milliseconds every, std::size_t count = 0, std::uint64_t to = 999) {
    std::size_t sent = 0;
    {
        zmq::context_t context;
        zmq::socket_t pusher(context, zmq::socket_type::push);
        pusher.set(zmq::sockopt::sndhwm, 4);
        pusher.set(zmq::sockopt::sndtimeo, 100);
        pusher.set(zmq::sockopt::linger, 20000);
        pusher.connect(pull);
        const auto send = [&](std::size_t bytes) {
            messages::Call call;
            call.header = {0, to, 0, StoreCommand::call, 0};
            call.payload = Buffer(bytes, 0x5A);
            if (!pusher.send(messageHeader(to), zmq::send_flags::sndmore)) return false;
            pusher.send(messageBody(call), zmq::send_flags::none);
            return true;
        };
        while (!control.stopping() && (count == 0 || sent < count)) {
            if (control.gos() == 0) {
                send(16);
                std::this_thread::sleep_for(10ms);
                continue;
            }
            if (send(sizes[sent % sizes.size()])) ++sent;
            if (every.count() > 0) std::this_thread::sleep_for(every);
        }
        if (count != 0 && sent == count) control.tell(std::to_string(sent));
        while (!control.stopping()) std::this_thread::sleep_for(10ms);
    }
    control.tell(std::to_string(sent));
}
void relayCalls(PeerProcess::Control& control, const std::string& pull, std::size_t size,
                std::chrono::milliseconds every, std::size_t count = 0, std::uint64_t to = 999) {
    relayCalls(control, pull, std::vector<std::size_t>{size}, every, count, to);
}

// How a subscribing peer reads: `perWake` messages (or all there are), then a pause between
// the bounds; with `untilGo`, nothing after its first message until it is told to go; with
// `pacedFromGo`, all there is until then. Its socket's queue holds `queue` messages. Unless
// it `drains`, it ends as soon as it is told to stop. With `pauseFor`, it also pauses once
// that long, `pauseAfter` after its go (or once it read `pauseAtLarge` large messages).
struct Reading {
    std::string topic;
    int perWake = 1;
    std::chrono::milliseconds least{0};
    std::chrono::milliseconds most{0};
    bool untilGo = false;
    int receiveBuffer = 0;  // the system's when 0
    int queue = 2;
    bool pacedFromGo = false;
    bool drains = true;
    std::chrono::milliseconds pauseAfter{0};
    std::chrono::milliseconds pauseFor{0};
    std::size_t pauseAtLarge = 0;
};
constexpr int everything = 1 << 30;

// A subscriber that reads as `reading` says; tells "ready" at its first message. Told to stop,
// it reads what is left (until nothing came for two seconds) and reports the large messages
// (of a kilobyte or more) it read, the ends of its connection and the longest time between
// two large ones before it was told to stop, in milliseconds: "<large> <ends> <longest>".
void subscribe(PeerProcess::Control& control, const std::string& publish, const Reading& reading) {
    zmq::context_t context;
    zmq::socket_t socket(context, zmq::socket_type::sub);
    zmq::socket_t monitor(context, zmq::socket_type::pair);
    if (zmq_socket_monitor(socket.handle(), "inproc://ends", ZMQ_EVENT_DISCONNECTED) != 0) throw zmq::error_t();
    monitor.connect("inproc://ends");
    socket.set(zmq::sockopt::rcvhwm, reading.queue);
    if (reading.receiveBuffer > 0) socket.set(zmq::sockopt::rcvbuf, reading.receiveBuffer);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect(publish);
    socket.set(zmq::sockopt::subscribe, reading.topic);
    std::size_t large = 0, ends = 0;
    bool ready = false, stopped = false;
    std::optional<std::chrono::steady_clock::time_point> lastLarge;
    std::chrono::steady_clock::duration longest{};
    const auto take = [&](int limit, std::chrono::milliseconds wait) {
        zmq::pollitem_t item{static_cast<void*>(socket), 0, ZMQ_POLLIN, 0};
        int taken = 0;
        for (zmq::message_t part; taken < limit;) {
            // Once reading, until nothing more comes within a few milliseconds.
            if (!socket.recv(part, zmq::recv_flags::dontwait)) {
                if (zmq::poll(&item, 1, taken > 0 ? std::min(wait, 5ms) : wait) == 0) break;
                continue;
            }
            if (part.more()) continue;
            ++taken;
            if (part.size() >= 1024) {
                ++large;
                const auto now = std::chrono::steady_clock::now();
                if (lastLarge && !stopped) longest = std::max(longest, now - *lastLarge);
                lastLarge = now;
            }
            if (!ready) control.tell("ready");
            ready = true;
        }
        for (zmq::message_t event; monitor.recv(event, zmq::recv_flags::dontwait);)
            if (!event.more()) ++ends;
        return taken;
    };
    std::minstd_rand random(std::random_device{}());
    std::uniform_int_distribution<int> pause(int(reading.least.count()), int(reading.most.count()));
    std::optional<std::chrono::steady_clock::time_point> goneAt;
    bool pausedOnce = false;
    while (!control.stopping()) {
        if (!goneAt && control.gos() > 0) goneAt = std::chrono::steady_clock::now();
        const bool pauseDue = reading.pauseAtLarge > 0
                                  ? large >= reading.pauseAtLarge
                                  : goneAt && std::chrono::steady_clock::now() >= *goneAt + reading.pauseAfter;
        if (reading.pauseFor.count() > 0 && !pausedOnce && pauseDue) {
            std::this_thread::sleep_for(reading.pauseFor);
            pausedOnce = true;
        }
        if (reading.untilGo && ready && control.gos() == 0) {
            take(0, 0ms);
            std::this_thread::sleep_for(10ms);
            continue;
        }
        if (reading.pacedFromGo && control.gos() == 0) {
            take(everything, 20ms);
            continue;
        }
        take(reading.perWake, 20ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    }
    stopped = true;
    while (reading.drains && take(everything, 2000ms) > 0) {
    }
    control.tell(std::to_string(large) + " " + std::to_string(ends) + " " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
    zmq_socket_monitor(socket.handle(), nullptr, 0);
}

// A subscriber to `topic` (everything by default) that never reads, whose socket's queue
// holds `queue` messages; reports the ends of its connection. Unless it `reconnects` (as
// ZeroMQ's do, a tenth of a second after a cut), a cut one stays away.
void subscribeSilently(PeerProcess::Control& control, const std::string& publish, bool reconnects = true,
                       int queue = 1, const std::string& topic = "") {
    zmq::context_t context;
    zmq::socket_t socket(context, zmq::socket_type::sub);
    zmq::socket_t monitor(context, zmq::socket_type::pair);
    if (zmq_socket_monitor(socket.handle(), "inproc://ends", ZMQ_EVENT_DISCONNECTED) != 0) throw zmq::error_t();
    monitor.connect("inproc://ends");
    if (!reconnects) socket.set(zmq::sockopt::reconnect_ivl, -1);
    socket.set(zmq::sockopt::rcvhwm, queue);
    socket.set(zmq::sockopt::rcvbuf, 4096);
    socket.set(zmq::sockopt::linger, 0);
    socket.connect(publish);
    socket.set(zmq::sockopt::subscribe, topic);
    std::size_t ends = 0;
    while (!control.stopping()) {
        zmq::pollitem_t item{static_cast<void*>(monitor), 0, ZMQ_POLLIN, 0};
        zmq::poll(&item, 1, 20ms);
        for (zmq::message_t event; monitor.recv(event, zmq::recv_flags::dontwait);)
            if (!event.more()) ++ends;
    }
    control.tell(std::to_string(ends));
    zmq_socket_monitor(socket.handle(), nullptr, 0);
}

// Opens and closes connections to `port` on loopback, `perTenth` in each tenth of a second
// (in batches, each waited for a few milliseconds at most), while it was told to go an odd
// number of times; a reset ends each, so that no socket waits. Reports those it opened.
void floodConnections(PeerProcess::Control& control, std::uint16_t port, int perTenth) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    constexpr int batches = 10;
    std::size_t opened = 0;
    while (!control.stopping()) {
        const auto next = std::chrono::steady_clock::now() + 100ms;
        for (int b = 0; b < batches && control.gos() % 2 == 1; ++b) {
            std::vector<pollfd> batch;
            for (int i = 0; i < perTenth / batches; ++i) {
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                if (fd < 0) continue;
                if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 || errno == EINPROGRESS)
                    batch.push_back({fd, POLLOUT, 0});
                else
                    close(fd);
            }
            const auto until = std::chrono::steady_clock::now() + 2ms;
            for (std::size_t done = 0; done < batch.size() && std::chrono::steady_clock::now() < until;) {
                if (poll(batch.data(), batch.size(), 1) <= 0) continue;
                for (pollfd& item : batch)
                    if (item.revents != 0 && item.events != 0) {
                        item.events = 0;
                        int error = 0;
                        socklen_t size = sizeof error;
                        getsockopt(item.fd, SOL_SOCKET, SO_ERROR, &error, &size);
                        opened += error == 0;
                        ++done;
                    }
            }
            for (const pollfd& item : batch) {
                const linger reset{1, 0};
                setsockopt(item.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                close(item.fd);
            }
        }
        std::this_thread::sleep_until(next);
    }
    control.tell(std::to_string(opened));
}

std::uint16_t portOf(const std::string& endpoint) {
    return std::uint16_t(std::stoul(endpoint.substr(endpoint.rfind(':') + 1)));
}

// The lines of a log that contain `text`.
std::vector<std::string> linesWith(const std::string& path, const std::string& text) {
    std::ifstream in(path);
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
}

// Lines as one text, each ending in a newline.
std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
}

// The count of dropped messages the last line of a hub's log about them claims, if any.
std::optional<std::size_t> loggedDrops(const std::string& path) {
    const auto lines = linesWith(path, " dropped in all)");
    if (lines.empty()) return std::nullopt;
    const std::string& last = lines.back();
    const auto open = last.rfind('(');
    return std::stoull(last.substr(open + 1));
}

// A temporary file for a hub's log, removed at the end.
struct LogFile {
    LogFile() {
        char pattern[] = "/tmp/velto-hub-log-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0) throw std::runtime_error("mkstemp");
        close(fd);
        path = pattern;
    }
    ~LogFile() { std::remove(path.c_str()); }
    std::string path;
};

// A hub at a byte bound of `bound` in a process of its own, over tcp or ipc (in a private
// directory), its standard error in a log.
struct HubRun {
    HubRun(bool tcp, std::size_t bound) : tcp(tcp), hub(bound, log.path, tcp ? "" : dir.path) {}
    const bool tcp;
    TempDir dir;
    LogFile log;
    HubProcess hub;
};

// Long runs when VELTO_SLOW_TESTS is set.
std::chrono::seconds runFor(std::chrono::seconds quick, std::chrono::seconds slow) {
    return std::getenv("VELTO_SLOW_TESTS") != nullptr ? slow : quick;
}

TEST(HostilePeers, HonestCallsOfEverySizeKeepTheirRateAndTheHubItsMemory) {
    // Small enough that replies held for the silent subscriber would reach it soon.
    constexpr std::size_t maxQueued = 256 * mebibyte;
    HubProcess hub(maxQueued);
    auto client = std::make_unique<ClientNode>(hub.pullEndpoint(), hub.publishEndpoint(), 5, 100);
    ASSERT_TRUE(awaitHub(*client, 0));

    // From replies of a megabyte on, the silent subscriber's queue reaches the byte bound
    // before its count of messages: it is disconnected instead.
    for (const std::size_t size : {4 * kibibyte, 60 * kibibyte, 200 * kibibyte, mebibyte, 8 * mebibyte}) {
        SCOPED_TRACE("replies of " + std::to_string(size) + " bytes");
        const int alone = medianOfThree([&] { return answeredIn(*client, size, 1500ms); });
        ASSERT_GT(alone, 0);
        const std::size_t before = hub.residentBytes();
        hub.resetPeak();
        auto silent = std::make_unique<SilentSubscriber>(hub.publishEndpoint());
        // Long enough for the silent subscriber's queue to fill far beyond what the hub
        // lets it hold (each round at least 1 GB at today's rates, or 2000 replies).
        int stalled = 0, rounds = 0;
        std::size_t replied = 0;
        const auto start = std::chrono::steady_clock::now();
        while (rounds < 2 || (replied * size < 512 * mebibyte && replied < 2000 &&
                              std::chrono::steady_clock::now() - start < 20s)) {
            stalled = answeredIn(*client, size, 1500ms);
            replied += std::size_t(stalled);
            ++rounds;
        }
        // Rates swing on a loaded machine, by half or more for seconds at a time: once the
        // silent subscriber's share is full, short slices with it take turns with slices
        // alone (it unsubscribed: the hub sends it nothing more, its queue stays full), and
        // what each side answered over all its slices counts. A swing of the machine's pace
        // then falls on both sides alike. Starved, every slice with it answers nothing.
        constexpr int slices = 24;  // of each side, 12 s in all
        int with = 0, without = 0, worstWith = std::numeric_limits<int>::max(), bestAlone = 0;
        for (int i = 0; i < slices; ++i) {
            silent->socket.set(zmq::sockopt::unsubscribe, "");
            const int unheld = answeredIn(*client, size, 250ms);
            silent->socket.set(zmq::sockopt::subscribe, "");
            const int beside = answeredIn(*client, size, 250ms);
            with += beside;
            without += unheld;
            worstWith = std::min(worstWith, beside);
            bestAlone = std::max(bestAlone, unheld);
        }
        const double ratio = double(with) / std::max(without, 1);
        std::printf("%zu-byte replies: %d in 1.5 s alone, %d with a silent subscriber (%d alone meanwhile, ratio "
                    "%.2f); hub grew by %.1f MB, at most %.1f MB\n",
                    size, alone, with / 4, without / 4, ratio, (double(hub.residentBytes()) - double(before)) / 1e6,
                    (double(hub.peakResidentBytes()) - double(before)) / 1e6);
        EXPECT_GE(ratio, 0.5) << with << " answered in slices with it, " << without << " in slices alone (a slice "
                              << "with it at least " << worstWith << ", one alone at most " << bestAlone << ")";
        // All queues hold a bounded count of bytes; some slack for the allocator and
        // ZeroMQ's own buffers.
        const std::size_t held = maxQueued + maxQueued / 4;
        if (residentMemoryTells) {
            EXPECT_LT(hub.residentBytes(), before + held + 64 * mebibyte + stalledQuarantine);
            EXPECT_LT(hub.peakResidentBytes(), before + held + 64 * mebibyte + stalledQuarantine);
        }
        silent.reset();
#if !defined(VELTO_ASAN)
        // (AddressSanitizer's allocator keeps what is freed: in its quarantine, then for
        // its own later use.)
        if (residentMemoryTells)
            EXPECT_TRUE(testutil::waitUntil([&] { return hub.residentBytes() < before + 16 * mebibyte; }, 20s))
                << "the hub holds " << hub.residentBytes() << " bytes, " << before << " before";
#endif
    }
    if (!residentMemoryTells)
        GTEST_SKIP() << "the rates held; the hub's memory is not judged under ThreadSanitizer, whose shadow and "
                        "allocator keep what the hub touched";
}

// The lines of a log, and how many events they tell of: each line one, and the count of
// those it stands for.
struct LogLines {
    explicit LogLines(const std::string& path) {
        std::ifstream in(path);
        const std::string more = " (and ";
        // The line of those held back that no later one told: "velto node N: K more ...".
        const std::string heldBack = " more messages dropped since the last such line";
        for (std::string line; std::getline(in, line);) {
            ++lines;
            if (line.find(heldBack) != std::string::npos) {
                events += std::stoull(line.substr(line.find(": ") + 2));
                continue;
            }
            ++events;
            const auto at = line.rfind(more);
            if (at != std::string::npos) events += std::stoull(line.substr(at + more.size()));
        }
    }
    std::size_t lines = 0;
    std::size_t events = 0;
};

// Malformed frames and writes meant for another incarnation of the store are logged as
// dropped publish messages are: the first at once, then a line per interval that counts
// the others.
TEST(HostilePeers, FloodsOfRefusedMessagesLogAFewLines) {
    char path[] = "/tmp/velto-hub-log-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        HubProcess hub(TransportLimits::defaultMaxQueuedBytes, path);
        zmq::context_t context;
        zmq::socket_t raw(context, zmq::socket_type::push);
        raw.set(zmq::sockopt::linger, 2000);
        raw.connect(hub.pullEndpoint());
        messages::Set stale;
        stale.header = {0, 0, 0, StoreCommand::set, 0};
        stale.incarnation = 1;  // never a store's: they are drawn at random
        stale.payload = Buffer(8, 0);
        const auto send = [&](int kind) {
            raw.send(messageHeader(0), zmq::send_flags::sndmore);
            if (kind == 0)
                raw.send(zmq::buffer("\x07\x00\x00"), zmq::send_flags::none);
            else
                raw.send(messageBody(stale), zmq::send_flags::none);
        };
        constexpr std::size_t each = 50000;
        std::size_t sent = 0;
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < each; ++i, sent += 2) {
            send(0);
            send(1);
        }
        // One of each a little more than an interval apart, until every refusal is told.
        const bool told = testutil::waitUntil(
            [&] {
                if (LogLines(path).events >= sent) return true;
                std::this_thread::sleep_for(1200ms);
                send(0);
                send(1);
                sent += 2;
                return false;
            },
            180s);
        const LogLines log(path);
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        std::printf("%zu refused messages, %zu log lines telling of %zu in %lld s\n", sent, log.lines, log.events,
                    static_cast<long long>(seconds.count()));
        EXPECT_TRUE(told);
        // A line a second for each kind at most (and the first of each): a few dozen on a
        // machine that takes the flood in a few seconds.
        EXPECT_LE(log.lines, 2 * std::size_t(seconds.count() + 1) + 2);
    }
    std::remove(path);
}

// What a hub logs when its publishing endpoint cannot take a connection for want of a
// descriptor: that the connection waits, and why ("{endpoint}" stands for the endpoint).
const std::string connectionWaitsLine = "velto: a connection to {endpoint} waits: Too many open files";

// A connection to loopback's `port`, which need not have been accepted.
int connectToLoopback(std::uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("connect");
    return fd;
}

// At its descriptor limit a hub's publishing endpoint leaves the connections it cannot
// accept waiting, closes none and says so; once descriptors are free, it greets those that
// waited.
TEST(HostilePeers, AtTheDescriptorLimitAConnectionWaitsAndTheLogSaysSo) {
    LogFile log;
    HubProcess hub(TransportLimits::defaultMaxQueuedBytes, log.path, "", {}, 8);
    const std::string endpoint = hub.publishEndpoint();
    const std::string limit = std::strerror(EMFILE);
    std::vector<int> peers;
    for (int i = 0; i < 24; ++i) peers.push_back(connectToLoopback(portOf(endpoint)));
    ASSERT_TRUE(testutil::waitUntil([&] { return !linesWith(log.path, limit).empty(); }, 20s))
        << "the hub never met its descriptor limit; it logged:\n"
        << joined(linesWith(log.path, "velto"));
    // A connection is greeted as it is accepted.
    const auto greeted = [](int fd, std::chrono::milliseconds within) {
        pollfd item{fd, POLLIN, 0};
        return poll(&item, 1, int(within.count())) == 1;
    };
    std::vector<int> served, waiting;
    for (const int fd : peers) (greeted(fd, 0ms) ? served : waiting).push_back(fd);
    std::string expected = connectionWaitsLine;
    expected.replace(expected.find("{endpoint}"), 10, endpoint);
    for (const std::string& line : linesWith(log.path, limit)) {
        // The line itself, or with the count of those the log held back.
        const bool told = line.rfind(expected, 0) == 0 &&
                          (line.size() == expected.size() || line.compare(expected.size(), 6, " (and ") == 0);
        EXPECT_TRUE(told) << "\"" << line << "\" is not \"" << expected << "\"";
    }
    EXPECT_EQ(linesWith(log.path, "closed a connection"), std::vector<std::string>{});
    EXPECT_FALSE(served.empty());
    EXPECT_FALSE(waiting.empty()) << [&] {
        // A connection ended or reset, rather than greeted, tells of a hub that ended.
        int ended = 0;
        for (const int fd : peers) {
            char byte = 0;
            ended += recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
        }
        return std::to_string(ended) + " of " + std::to_string(peers.size()) +
               " connections ended; the hub logged:\n" + joined(linesWith(log.path, ""));
    }();
    for (const int fd : served) close(fd);
    for (const int fd : waiting) {
        EXPECT_TRUE(greeted(fd, 20000ms)) << "a connection that waited was never greeted";
        close(fd);
    }
}

// A subscriber that takes one message every 10 to 40 ms, lagging behind a peer whose relayed
// calls bring its queue to the byte bound, is never cut: its excess messages are dropped,
// and the count the hub logs is what it lost. Over tcp an honest client asks for 32 MB
// replies beside it.
TEST(HostilePeers, AReaderThatKeepsTakingBytesKeepsItsConnection) {
    for (const bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "ipc");
        TempDir dir;
        LogFile log;
        HubProcess hub(64 * mebibyte, log.path, tcp ? "" : dir.path);
        PeerProcess reader([&](PeerProcess::Control& c) { subscribe(c, hub.publishEndpoint(), {"999", 1, 10ms, 40ms}); });
        PeerProcess relay([&](PeerProcess::Control& c) { relayCalls(c, hub.pullEndpoint(), 2 * mebibyte, 0ms); });
        ASSERT_TRUE(reader.line(20s)) << "the reader got nothing";
        relay.go();
        std::unique_ptr<ClientNode> client;
        if (tcp) {
            client = std::make_unique<ClientNode>(hub.pullEndpoint(), hub.publishEndpoint(), 5, 100);
            ASSERT_TRUE(awaitHub(*client, 0));
        }
        int honest = 0;
        // Until the reader has fallen behind far enough for the bound to drop messages: on a
        // loaded machine the relay may take longer than the run's time to get ahead of it.
        const auto until = std::chrono::steady_clock::now() + runFor(12s, 30s);
        const auto behindBy = until + 60s;
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= behindBy || (now >= until && loggedDrops(log.path).value_or(0) > 0)) break;
            if (!client) {
                std::this_thread::sleep_for(100ms);
                continue;
            }
            // Dropped for the bound at times, as every large message is while it is reached.
            auto answer = call<std::vector<std::uint8_t>>(*client, 0, 0, 4, serializeToBuffer(std::uint64_t(32 * mebibyte)));
            if (answer.wait_for(6s) == std::future_status::ready) try {
                    honest += answer.get().size() == 32 * mebibyte;
                } catch (const std::exception&) {
                }
        }
        const std::size_t sent = reported(relay);
        std::size_t read = 0, ends = 99;
        std::istringstream(reader.finish()) >> read >> ends;
        std::printf("%s: %zu relayed, %zu read, %d honest replies\n", tcp ? "tcp" : "ipc", sent, read, honest);
        EXPECT_EQ(ends, 0u) << "the reader was cut";
        EXPECT_EQ(linesWith(log.path, "disconnected a subscriber"), std::vector<std::string>{});
        EXPECT_GT(sent, read) << "the reader kept up: it was never behind";
        // Every message the reader lost was dropped for all; the honest replies the hub dropped
        // count too where there are some.
        if (!tcp)
            EXPECT_TRUE(testutil::waitUntil([&] { return loggedDrops(log.path) == sent - read; }, 10s))
                << "the hub logged " << loggedDrops(log.path).value_or(0) << " dropped messages; the reader lost "
                << sent - read;
    }
}

// Readers whose socket queue holds four messages, behind a relaying peer that keeps the hub
// at its byte bound: their library takes bytes off the connection a couple of messages at a
// time, so that one taking a message every 700 ms takes nothing for up to 1.4 s. None is
// cut, and the small calls of an honest client beside them are all answered.
TEST(HostilePeers, ReadersOfEveryRhythmKeepTheirConnections) {
    struct Rhythm {
        const char* name;
        int perWake;
        std::chrono::milliseconds least;
        std::chrono::milliseconds most;
    };
    struct Case {
        std::size_t size;
        std::chrono::milliseconds every;  // the relay's
        std::vector<Rhythm> readers;
    };
    const std::vector<Case> cases{
        {2 * mebibyte,
         10ms,
         {{"one every 400 ms", 1, 400ms, 400ms},
          {"one every 500 ms", 1, 500ms, 500ms},
          {"one every 700 ms", 1, 700ms, 700ms},
          {"four, then 0.5 to 0.9 s", 4, 500ms, 900ms}}},
        {8 * mebibyte, 40ms, {{"one every 500 ms", 1, 500ms, 500ms}, {"four, then 0.5 to 0.9 s", 4, 500ms, 900ms}}},
    };
    for (const bool tcp : {true, false})
        for (const Case& c : cases) {
            const std::string name = std::string(tcp ? "tcp" : "ipc") + ", " + std::to_string(c.size / mebibyte) + " MB";
            SCOPED_TRACE(name);
            TempDir dir;
            LogFile log;
            HubProcess hub(96 * mebibyte, log.path, tcp ? "" : dir.path);
            std::vector<std::unique_ptr<PeerProcess>> readers;
            for (const Rhythm& r : c.readers)
                readers.push_back(std::make_unique<PeerProcess>([&](PeerProcess::Control& control) {
                    Reading reading{"999", r.perWake, r.least, r.most};
                    reading.queue = 4;
                    reading.pacedFromGo = true;
                    subscribe(control, hub.publishEndpoint(), reading);
                }));
            PeerProcess relay(
                [&](PeerProcess::Control& control) { relayCalls(control, hub.pullEndpoint(), c.size, c.every); });
            for (auto& reader : readers) ASSERT_TRUE(reader->line(20s)) << "a reader got nothing";
            for (auto& reader : readers) reader->go();
            relay.go();
            ClientNode client(hub.pullEndpoint(), hub.publishEndpoint(), 5, 100);
            ASSERT_TRUE(awaitHub(client, 0));
            std::size_t calls = 0, failed = 0;
            std::chrono::steady_clock::duration longest{};
            // Until the bound has dropped messages too: on a loaded machine the relay may take
            // longer than the run's time to get ahead of the readers.
            const auto until = std::chrono::steady_clock::now() + runFor(15s, 60s);
            for (auto now = std::chrono::steady_clock::now();
                 now < until || (!loggedDrops(log.path) && now < until + 60s); now = std::chrono::steady_clock::now()) {
                auto answer = call<std::uint64_t>(client, 0, 0, 2, serializeToBuffer(std::uint64_t(7)));
                bool answered = false;
                if (answer.wait_for(10s) == std::future_status::ready) try {
                        answered = answer.get() == 22;
                    } catch (const std::exception&) {
                    }
                longest = std::max(longest, std::chrono::steady_clock::now() - now);
                ++calls;
                failed += !answered;
                std::this_thread::sleep_for(5ms);
            }
            const std::size_t sent = reported(relay);
            for (std::size_t i = 0; i < readers.size(); ++i) {
                std::size_t read = 0, ends = 99;
                std::istringstream(readers[i]->finish()) >> read >> ends;
                std::printf("%s, %s: %zu relayed, %zu read, %zu cuts\n", name.c_str(), c.readers[i].name, sent, read,
                            ends);
                EXPECT_EQ(ends, 0u) << c.readers[i].name << ": the reader was cut";
            }
            std::printf("%s: %zu honest calls, %zu failed, the longest took %.0f ms\n", name.c_str(), calls, failed,
                        std::chrono::duration<double, std::milli>(longest).count());
            EXPECT_EQ(linesWith(log.path, "disconnected a subscriber"), std::vector<std::string>{});
            EXPECT_TRUE(loggedDrops(log.path)) << "the bound was never reached";
            EXPECT_EQ(failed, 0u) << "of " << calls << " honest calls";
        }
}

// An honest client's small calls, made one after another: how many, how many failed, and
// how long the slowest took.
struct HonestCalls {
    std::size_t made = 0, failed = 0;
    std::chrono::steady_clock::duration longest{};

    void make(ClientNode& client) {
        const auto start = std::chrono::steady_clock::now();
        auto answer = call<std::uint64_t>(client, 0, 0, 2, serializeToBuffer(std::uint64_t(7)));
        bool answered = false;
        if (answer.wait_for(10s) == std::future_status::ready) try {
                answered = answer.get() == 22;
            } catch (const std::exception&) {
            }
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
        ++made;
        failed += !answered;
    }
    double longestMs() const { return std::chrono::duration<double, std::milli>(longest).count(); }
};

// The count of disconnected subscribers the last line of a hub's log claims.
std::size_t loggedCuts(const std::string& path) {
    const auto lines = linesWith(path, " disconnected in all)");
    return lines.empty() ? 0 : std::size_t(std::stoull(lines.back().substr(lines.back().rfind('(') + 1)));
}

// Readers of 16-byte messages, whose socket queue holds 4 messages or 1 and which take one
// every 100 or 700 ms from a relay that sends them faster, beside a relay of 8 MB calls for
// another node that keeps the hub at its byte bound (read by a lagging reader of its own):
// their library takes kilobytes off the connection at a time, hundreds of their messages,
// and then nothing for tens of seconds. Cutting one would give back a few kilobytes. None is
// cut, and an honest client's small calls beside them are all answered. Over tcp and ipc at
// once, a hub each.
TEST(HostilePeers, ReadersOfSmallMessagesKeepTheirConnections) {
    struct Rhythm {
        int queue;
        std::chrono::milliseconds every;
    };
    const std::vector<Rhythm> rhythms{{4, 100ms}, {1, 100ms}, {4, 700ms}, {1, 700ms}};
    struct Run : HubRun {
        explicit Run(bool tcp) : HubRun(tcp, 96 * mebibyte) {}
        std::vector<std::unique_ptr<PeerProcess>> peers;  // the small readers, then the large one and the relays
        std::unique_ptr<ClientNode> client;
        HonestCalls calls;
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (const bool tcp : {true, false}) {
        auto run = std::make_unique<Run>(tcp);
        const std::string publish = run->hub.publishEndpoint(), pull = run->hub.pullEndpoint();
        for (const Rhythm& r : rhythms)
            run->peers.push_back(std::make_unique<PeerProcess>([&](PeerProcess::Control& control) {
                Reading reading{"998", 1, r.every, r.every};
                reading.queue = r.queue;
                subscribe(control, publish, reading);
            }));
        run->peers.push_back(std::make_unique<PeerProcess>([&](PeerProcess::Control& control) {
            Reading reading{"999", 1, 500ms, 500ms};
            reading.queue = 4;
            reading.pacedFromGo = true;
            subscribe(control, publish, reading);
        }));
        // 16-byte calls for node 998 every 10 ms, never told to go.
        run->peers.push_back(std::make_unique<PeerProcess>(
            [&](PeerProcess::Control& control) { relayCalls(control, pull, 16, 10ms, 0, 998); }));
        run->peers.push_back(std::make_unique<PeerProcess>(
            [&](PeerProcess::Control& control) { relayCalls(control, pull, 8 * mebibyte, 40ms); }));
        runs.push_back(std::move(run));
    }
    for (auto& run : runs) {
        for (std::size_t i = 0; i <= rhythms.size(); ++i) ASSERT_TRUE(run->peers[i]->line(20s)) << "a reader got nothing";
        run->peers[rhythms.size()]->go();
        run->peers.back()->go();
    }
    for (auto& run : runs) {
        run->client = std::make_unique<ClientNode>(run->hub.pullEndpoint(), run->hub.publishEndpoint(), 5, 100);
        ASSERT_TRUE(awaitHub(*run->client, 0));
    }
    // The honest clients' calls take turns; the run lasts until each bound has dropped messages
    // too (on a loaded machine the relay may take longer than the run's time to get ahead).
    const auto until = std::chrono::steady_clock::now() + runFor(24s, 60s);
    const auto reached = [&] {
        return std::all_of(runs.begin(), runs.end(), [](const auto& run) { return loggedDrops(run->log.path).has_value(); });
    };
    for (auto now = std::chrono::steady_clock::now(); now < until || (!reached() && now < until + 60s);
         now = std::chrono::steady_clock::now())
        for (auto& run : runs) {
            run->calls.make(*run->client);
            std::this_thread::sleep_for(5ms);
        }
    for (auto& run : runs) {
        const char* name = run->tcp ? "tcp" : "ipc";
        SCOPED_TRACE(name);
        // The relays stop first: a reader reads on while messages come.
        for (std::size_t i = run->peers.size(); i-- > rhythms.size();) run->peers[i]->finish();
        for (std::size_t i = 0; i < rhythms.size(); ++i) {
            std::size_t large = 0, ends = 99;
            std::istringstream(run->peers[i]->finish()) >> large >> ends;
            std::printf("%s: a queue of %d taking one every %lld ms: %zu cuts\n", name, rhythms[i].queue,
                        static_cast<long long>(rhythms[i].every.count()), ends);
            EXPECT_EQ(ends, 0u) << "the reader with a queue of " << rhythms[i].queue << ", one every "
                                << rhythms[i].every.count() << " ms, was cut";
        }
        std::printf("%s: %zu honest calls, %zu failed, the longest took %.0f ms\n", name, run->calls.made,
                    run->calls.failed, run->calls.longestMs());
        EXPECT_EQ(linesWith(run->log.path, "disconnected a subscriber"), std::vector<std::string>{});
        EXPECT_TRUE(loggedDrops(run->log.path)) << "the bound was never reached";
        EXPECT_EQ(run->calls.failed, 0u) << "of " << run->calls.made << " honest calls";
        run->client.reset();
    }
}

// A reader beside a subscriber that never reads: its name and how it reads.
struct ReaderBesideSilence {
    const char* name;
    Reading reading;
};

// Hubs at a byte bound of 64 MB, over each of `transports` at once, relaying 8 MB calls for
// node 999 as fast as they take them (with `smallEvery`, also 16-byte ones for node 998, one
// every `smallEvery` once told to go), beside a subscriber to the 8 MB calls that never
// reads (which makes room necessary) and `readers`, each in a process of its own, for
// `length` once the readers were told to go. Each reader must keep its connection; the
// silent one is cut.
void readersBesideASilentSubscriber(const std::vector<bool>& transports, const std::vector<ReaderBesideSilence>& readers,
                                    std::chrono::seconds length,
                                    std::chrono::milliseconds smallEvery = std::chrono::milliseconds(0)) {
    struct Run : HubRun {
        explicit Run(bool tcp) : HubRun(tcp, 64 * mebibyte) {}
        std::vector<std::unique_ptr<PeerProcess>> readers;
        std::vector<std::unique_ptr<PeerProcess>> others;  // the silent subscriber and the relays
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (const bool tcp : transports) {
        auto run = std::make_unique<Run>(tcp);
        const std::string publish = run->hub.publishEndpoint(), pull = run->hub.pullEndpoint();
        for (const ReaderBesideSilence& r : readers)
            run->readers.push_back(std::make_unique<PeerProcess>(
                [&](PeerProcess::Control& control) { subscribe(control, publish, r.reading); }));
        run->others.push_back(std::make_unique<PeerProcess>(
            [&](PeerProcess::Control& control) { subscribeSilently(control, publish, true, 1, "999"); }));
        if (smallEvery.count() > 0)
            run->others.push_back(std::make_unique<PeerProcess>(
                [&](PeerProcess::Control& control) { relayCalls(control, pull, 16, smallEvery, 0, 998); }));
        run->others.push_back(std::make_unique<PeerProcess>(
            [&](PeerProcess::Control& control) { relayCalls(control, pull, 8 * mebibyte, 0ms); }));
        runs.push_back(std::move(run));
    }
    for (auto& run : runs)
        for (auto& reader : run->readers) ASSERT_TRUE(reader->line(20s)) << "a reader got nothing";
    for (auto& run : runs) {
        for (auto& reader : run->readers) reader->go();
        for (auto& other : run->others) other->go();
    }
    // Its length, not a wait for anything: the readers keep their rhythms meanwhile.
    std::this_thread::sleep_for(length);
    for (auto& run : runs) {
        const char* transport = run->tcp ? "tcp" : "ipc";
        SCOPED_TRACE(transport);
        // The relays stop first: a reader reads on while messages come.
        for (std::size_t i = run->others.size(); i-- > 0;) run->others[i]->finish();
        for (std::size_t i = 0; i < readers.size(); ++i) {
            std::size_t large = 0, ends = 99;
            std::istringstream(run->readers[i]->finish()) >> large >> ends;
            std::printf("%s, %s: %zu large read, %zu cuts\n", transport, readers[i].name, large, ends);
            EXPECT_EQ(ends, 0u) << readers[i].name << ": the reader was cut";
        }
        const auto cuts = linesWith(run->log.path, "disconnected a subscriber");
        for (const std::string& line : cuts) std::printf("%s: %s\n", transport, line.c_str());
        EXPECT_GE(loggedCuts(run->log.path), 1u) << "the silent subscriber was never cut";
    }
}

// A reader of the relayed 8 MB calls, whose socket's queue holds 4 messages.
Reading readerOfLargeCalls(std::chrono::milliseconds every) {
    Reading reading{"999", 1, every, every};
    reading.queue = 4;
    reading.pacedFromGo = true;
    return reading;
}

// Readers taking a message every 50 ms, which pause once for 2.2 or 2.4 s, a few seconds
// apart: they have been seen to read (over tcp their last run passed 4 MB, over ipc their
// socket took bytes again after many short pauses), and have 3 s, over each transport (a
// loaded machine may delay what a reader takes after its pause by half a second).
TEST(HostilePeers, ASteadyReaderThatPausesKeepsItsConnectionWithinItsTransportsPause) {
    for (const bool tcp : {true, false}) {
        std::vector<ReaderBesideSilence> readers{{"one every 50 ms, then a pause of 2.2 s", readerOfLargeCalls(50ms)},
                                                 {"one every 50 ms, then a pause of 2.4 s", readerOfLargeCalls(50ms)}};
        // Once the silent one was cut and the relayed calls flow (the readers get none meanwhile).
        readers[0].reading.pauseAfter = 8s;
        readers[0].reading.pauseFor = 2200ms;
        readers[1].reading.pauseAfter = 14s;
        readers[1].reading.pauseFor = 2400ms;
        readersBesideASilentSubscriber({tcp}, readers, 20s);
    }
}

// Readers of 16-byte messages taking one every 100 or 700 ms from a queue of 4, sent one a
// second (after they took all that came before), keep their connections: they keep up with
// what they are sent. Over ipc, one further behind may be cut: its connection then holds
// bytes it does not take for seconds, as a stopped one's does.
TEST(HostilePeers, ReadersOfSmallMessagesThatKeepUpKeepTheirConnections) {
    const auto smallReader = [](std::chrono::milliseconds every) {
        Reading reading{"998", 1, every, every};
        reading.queue = 4;
        reading.pacedFromGo = true;
        return reading;
    };
    readersBesideASilentSubscriber({true, false},
                                   {{"16 bytes, one every 100 ms", smallReader(100ms)},
                                    {"16 bytes, one every 700 ms", smallReader(700ms)}},
                                   runFor(20s, 60s), 1000ms);
}

// The slowest rhythm a reader of large messages is sure to keep its connection at: a message
// every 0.7 s from a queue of 4, which takes bytes every 1.4 s.
TEST(HostilePeers, AReaderOfAMessageEverySevenTenthsOfASecondKeepsItsConnection) {
    readersBesideASilentSubscriber({true, false}, {{"one every 700 ms", readerOfLargeCalls(700ms)}}, runFor(20s, 60s));
}

// A reader of a message every 0.7 s from a queue of 4, which pauses once: its socket takes
// bytes every other message it takes, so that it takes nothing for as long as two messages in
// a row take it, its pause and its period. With 1.8 s between two messages (2.5 s for two in
// a row, the README's limit) it keeps its connection, over tcp and ipc; with 2.2 s (2.9 s)
// it may be cut, 3 s being a reader's limit.
TEST(HostilePeers, AReaderOfAMessageEverySevenTenthsOfASecondKeepsItsConnectionThroughItsPause) {
    Reading reading = readerOfLargeCalls(700ms);
    reading.pauseAfter = 6s;
    reading.pauseFor = 1100ms;  // beside its period
    readersBesideASilentSubscriber({true, false}, {{"one every 700 ms, 1.8 s between two once", reading}}, 12s);
}

// Two lagging subscribers, one that never reads and one that reads all it has every 150 to
// 300 ms (so quiet at times too): when the bound is reached, the silent one is the one cut,
// round after round with a fresh one, and the other keeps its connection.
TEST(HostilePeers, TheSilentSubscriberIsCutNotTheOneThatReadsNowAndThen) {
    for (const bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "ipc");
        TempDir dir;
        LogFile log;
        HubProcess hub(32 * mebibyte, log.path, tcp ? "" : dir.path);
        PeerProcess reader(
            [&](PeerProcess::Control& c) { subscribe(c, hub.publishEndpoint(), {"", everything, 150ms, 300ms}); });
        PeerProcess relay([&](PeerProcess::Control& c) { relayCalls(c, hub.pullEndpoint(), mebibyte, 20ms); });
        ASSERT_TRUE(reader.line(20s)) << "the reader got nothing";
        relay.go();
        // Lines come one a second at most; each counts all so far.
        const auto cuts = [&] { return loggedCuts(log.path); };
        // This process starts no thread: peers may be forked all along.
        constexpr std::size_t rounds = 10;
        for (std::size_t round = 0; round < rounds; ++round) {
            PeerProcess silent([&](PeerProcess::Control& c) { subscribeSilently(c, hub.publishEndpoint()); });
            ASSERT_TRUE(testutil::waitUntil([&] { return cuts() > round; }, 30s)) << "round " << round;
        }
        const std::size_t sent = reported(relay);
        std::size_t read = 0, ends = 99;
        std::istringstream(reader.finish()) >> read >> ends;
        std::printf("%s: %zu relayed, %zu read, %zu cut\n", tcp ? "tcp" : "ipc", sent, read, cuts());
        EXPECT_EQ(ends, 0u) << "the reader was cut";
        EXPECT_EQ(cuts(), rounds);
    }
}

// A subscriber to everything whose queue holds one message and which never reads, while a
// relay sends 16-byte calls for a few seconds (over ipc they fill its connection a small
// message at a time), then 8 MB ones as fast as the hub takes them: the large ones wait in
// ZeroMQ's queue for it, it takes nothing, and it is cut as one whose connection holds large
// messages would be. A reader of the relayed calls taking them as fast as it can gets most
// of them, and an honest client's calls answered with a megabyte keep being answered.
TEST(HostilePeers, ASubscriberThatNeverReadsIsCutWhateverItWasSentFirst) {
    for (const bool tcp : {false, true}) {
        const char* name = tcp ? "tcp" : "ipc";
        SCOPED_TRACE(name);
        TempDir dir;
        LogFile log;
        HubProcess hub(256 * mebibyte, log.path, tcp ? "" : dir.path);
        PeerProcess silent([&](PeerProcess::Control& c) { subscribeSilently(c, hub.publishEndpoint(), true, 1); });
        PeerProcess reader(
            [&](PeerProcess::Control& c) { subscribe(c, hub.publishEndpoint(), {"999", everything, 0ms, 0ms}); });
        PeerProcess relay([&](PeerProcess::Control& c) { relayCalls(c, hub.pullEndpoint(), 8 * mebibyte, 0ms); });
        ASSERT_TRUE(reader.line(20s)) << "the reader got nothing";
        // The small calls' phase: its length, not a wait for anything.
        std::this_thread::sleep_for(6s);
        relay.go();
        ClientNode client(hub.pullEndpoint(), hub.publishEndpoint(), 5, 100);
        ASSERT_TRUE(awaitHub(client, 0));
        // The honest calls of the second half, once the bound has been reached.
        std::size_t calls = 0, answered = 0;
        std::chrono::steady_clock::duration longest{};
        const auto start = std::chrono::steady_clock::now(), until = start + runFor(20s, 40s);
        for (auto now = start; now < until; now = std::chrono::steady_clock::now()) {
            auto answer = call<std::vector<std::uint8_t>>(client, 0, 0, 4, serializeToBuffer(std::uint64_t(mebibyte)));
            bool ok = false;
            if (answer.wait_for(6s) == std::future_status::ready) try {
                    ok = answer.get().size() == mebibyte;
                } catch (const std::exception&) {
                }
            if (now - start < (until - start) / 2) continue;
            ++calls;
            answered += ok;
            longest = std::max(longest, std::chrono::steady_clock::now() - now);
        }
        const std::size_t sent = reported(relay);
        std::size_t large = 0, ends = 99;
        std::istringstream(reader.finish()) >> large >> ends;
        std::printf("%s: %zu relayed, %zu read, %zu cuts; of %zu honest calls with 1 MB replies in the second half, "
                    "%zu answered, the longest took %.0f ms\n",
                    name, sent, large, loggedCuts(log.path), calls, answered,
                    std::chrono::duration<double, std::milli>(longest).count());
        // As the hub's log tells: one that takes nothing does not see its connection end.
        EXPECT_GE(loggedCuts(log.path), 1u) << "the silent subscriber was never cut";
        EXPECT_EQ(ends, 0u) << "the reader was cut";
        EXPECT_GE(large * 2, sent) << "the reader got " << large << " of " << sent;
        EXPECT_GE(calls, 3u);
        EXPECT_GE(answered * 10, calls * 9) << "of " << calls << " honest calls";
    }
}

// One, three or ten subscribers to everything whose queue holds 4 messages, silent or taking
// a message a second (which lets one connect again after its cut), behind a relay of 2 MB
// calls that keeps the hub at its byte bound: the small calls of an honest client beside
// them wait for no cut, and none fails. Over tcp and ipc at once, a hub each.
TEST(HostilePeers, QuietSubscribersCostAnHonestClientNoSecond) {
    struct Case {
        std::size_t count;
        bool reads;  // a message a second
    };
    std::vector<Case> cases;
    for (const bool reads : {false, true})
        for (const std::size_t count : {1, 3, 10}) cases.push_back({count, reads});
    struct Run {
        explicit Run(bool tcp) : tcp(tcp), hub(64 * mebibyte, log.path, tcp ? "" : dir.path) {}
        const bool tcp;
        TempDir dir;
        LogFile log;
        HubProcess hub;
        std::vector<std::vector<std::unique_ptr<PeerProcess>>> quiet;  // for each count
        std::unique_ptr<PeerProcess> relay;
        std::unique_ptr<ClientNode> client;
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (const bool tcp : {true, false}) {
        auto run = std::make_unique<Run>(tcp);
        const std::string publish = run->hub.publishEndpoint(), pull = run->hub.pullEndpoint();
        // All forked before this process starts its clients' threads; each waits for its go.
        for (const Case& k : cases) {
            run->quiet.emplace_back();
            for (std::size_t i = 0; i < k.count; ++i)
                run->quiet.back().push_back(std::make_unique<PeerProcess>([&](PeerProcess::Control& c) {
                    while (c.gos() == 0 && !c.stopping()) std::this_thread::sleep_for(10ms);
                    if (c.stopping()) return;
                    Reading reading{"", 1, 1000ms, 1000ms};
                    reading.queue = 4;
                    reading.drains = false;  // the relay goes on
                    if (k.reads)
                        subscribe(c, publish, reading);
                    else
                        subscribeSilently(c, publish, true, 4);
                }));
        }
        run->relay = std::make_unique<PeerProcess>(
            [&](PeerProcess::Control& c) { relayCalls(c, pull, 2 * mebibyte, 10ms); });
        runs.push_back(std::move(run));
    }
    for (auto& run : runs) {
        run->relay->go();
        run->client = std::make_unique<ClientNode>(run->hub.pullEndpoint(), run->hub.publishEndpoint(), 5, 100);
        ASSERT_TRUE(awaitHub(*run->client, 0));
    }
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const std::string name = std::to_string(cases[k].count) + (cases[k].reads ? " taking a message a second" : " silent");
        SCOPED_TRACE(name);
        std::vector<HonestCalls> calls(runs.size());
        std::vector<std::size_t> cutBefore(runs.size());
        for (std::size_t r = 0; r < runs.size(); ++r) {
            cutBefore[r] = loggedCuts(runs[r]->log.path);
            for (auto& peer : runs[r]->quiet[k]) peer->go();
        }
        // The honest clients' calls take turns, until each hub has cut a silent subscriber
        // (a cut is told a second after the one before at most).
        const auto until = std::chrono::steady_clock::now() + runFor(8s, 30s);
        const auto cut = [&] {
            for (std::size_t r = 0; r < runs.size(); ++r)
                if (!cases[k].reads && loggedCuts(runs[r]->log.path) == cutBefore[r]) return false;
            return true;
        };
        for (auto now = std::chrono::steady_clock::now(); now < until || (!cut() && now < until + 60s);
             now = std::chrono::steady_clock::now())
            for (std::size_t r = 0; r < runs.size(); ++r) {
                calls[r].make(*runs[r]->client);
                std::this_thread::sleep_for(5ms);
            }
        for (std::size_t r = 0; r < runs.size(); ++r) {
            const char* transport = runs[r]->tcp ? "tcp" : "ipc";
            SCOPED_TRACE(transport);
            runs[r]->quiet[k].clear();
            const double longest = calls[r].longestMs();
            std::printf("%s, %s: %zu cut, %zu honest calls, %zu failed, the longest took %.0f ms\n", transport,
                        name.c_str(), loggedCuts(runs[r]->log.path) - cutBefore[r], calls[r].made,
                        calls[r].failed, longest);
            if (!cases[k].reads) EXPECT_GT(loggedCuts(runs[r]->log.path), cutBefore[r]) << "none was cut";
            EXPECT_EQ(calls[r].failed, 0u) << "of " << calls[r].made;
            EXPECT_LE(longest, 1000.0);
        }
    }
    for (auto& run : runs) {
        run->client.reset();
        reported(*run->relay);
    }
}

// The peak of a hub's resident size over a quiet start, for the memory it may hold.
struct PeakWatch {
    explicit PeakWatch(const HubProcess& hub) : hub_(hub), before_(hub.residentBytes()) { hub.resetPeak(); }
    std::size_t grown() const { return hub_.peakResidentBytes() - std::min(before_, hub_.peakResidentBytes()); }
    const HubProcess& hub_;
    const std::size_t before_;
};

// With one, three or five subscribers to everything that never read, and share what their
// queues hold: every honest reply, of 4 KB to 8 MB, comes within its time limit (what passes
// the silent ones' shares of the bound is dropped for them alone, and they are cut once they
// took nothing for their time), and the hub holds no more than a silent subscriber may (the
// bound). (Replies of half the bound, two of which the silent ones may hold before their
// time is up, are beyond the README's rule.) Fresh silent subscribers for each size: what an
// earlier size left queued for one is not judged with the next, and a cut one stays away
// (one that connects again takes a message or two each time, which on a loaded machine it
// may take long enough over to keep the bound reached beyond a reply's time).
TEST(HostilePeers, SeveralSilentSubscribersCostNoHonestReply) {
    constexpr std::size_t bound = 64 * mebibyte;
    struct Case {
        std::size_t silent;
        std::size_t size;
        std::size_t calls;
    };
    std::vector<Case> cases;
    for (const std::size_t silent : {1, 3, 5})
        for (const auto& [size, calls] : {std::pair{4 * kibibyte, 1500}, {mebibyte, 150}, {8 * mebibyte, 40}})
            cases.push_back({silent, size, std::size_t(calls)});
    HubProcess hub(bound);
    // All forked before this process starts its client's threads; each waits for its go.
    std::vector<std::vector<std::unique_ptr<PeerProcess>>> silent(cases.size());
    for (std::size_t k = 0; k < cases.size(); ++k)
        for (std::size_t i = 0; i < cases[k].silent; ++i)
            silent[k].push_back(std::make_unique<PeerProcess>([&](PeerProcess::Control& c) {
                while (c.gos() == 0 && !c.stopping()) std::this_thread::sleep_for(10ms);
                if (!c.stopping()) subscribeSilently(c, hub.publishEndpoint(), false);
            }));
    ClientNode client(hub.pullEndpoint(), hub.publishEndpoint(), 5, 100);
    ASSERT_TRUE(awaitHub(client, 0));
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(std::to_string(c.silent) + " silent subscribers, replies of " + std::to_string(c.size) + " bytes");
        if (k > 0) silent[k - 1].clear();
        for (auto& peer : silent[k]) peer->go();
        // Their subscriptions reach the hub: a reply that a ping's follows has passed them.
        std::this_thread::sleep_for(200ms);
        const PeakWatch peak(hub);
        std::size_t late = 0;
        for (std::size_t i = 0; i < c.calls && late < 3; ++i) {  // each late one costs its whole limit
            auto answer = call<std::vector<std::uint8_t>>(client, 0, 0, 4, serializeToBuffer(std::uint64_t(c.size)));
            if (answer.wait_for(5s) != std::future_status::ready) {
                ++late;
                continue;
            }
            EXPECT_EQ(answer.get().size(), c.size);
        }
        EXPECT_EQ(late, 0u) << "of " << c.calls;
        const std::size_t held = bound + bound / 4;
        EXPECT_LT(peak.grown(), held + c.size + 64 * mebibyte + stalledQuarantine);
        std::printf("%zu silent, %zu-byte replies: %zu late of %zu; the hub grew by %.1f MB at most\n", c.silent, c.size,
                    late, c.calls, double(peak.grown()) / 1e6);
    }
}

// p99 of honest calls made one after the other for `window`, in microseconds.
double p99Of(ClientNode& client, std::chrono::milliseconds window) {
    std::vector<double> took;
    const auto until = std::chrono::steady_clock::now() + window;
    while (std::chrono::steady_clock::now() < until) {
        const auto start = std::chrono::steady_clock::now();
        auto answer = call<std::uint64_t>(client, 0, 0, 2, serializeToBuffer(std::uint64_t(7)));
        const bool answered = answer.wait_for(5s) == std::future_status::ready && answer.get() == 22;
        took.push_back(answered ? std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count()
                                : 5e6);
    }
    std::sort(took.begin(), took.end());
    return took.empty() ? 5e6 : took[took.size() * 99 / 100];
}

// Two processors of those this process may run on (all, when it may run on fewer), with the
// affinity it had given back at the end. Tests that measure on two processors run in
// processes of their own, several at once under `ctest -j`: each takes a pair no other such
// test holds (a lock file a pair, released with its descriptor, by its forked peers too as
// they end), so that none measures beside another's load pinned to the same two. Where all
// pairs are held, it waits for one, within a few minutes, then shares the first.
struct TwoProcessors {
    TwoProcessors() {
        sched_getaffinity(0, sizeof saved, &saved);
        if (CPU_COUNT(&saved) <= 2) return;
        std::vector<int> cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &saved)) cpus.push_back(cpu);
        const std::size_t pairs = cpus.size() / 2;
        const char* tmp = std::getenv("TMPDIR");
        const std::string prefix = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/velto-test-cpus-" +
                                   std::to_string(::getuid()) + "-";
        std::size_t pair = 0;
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
        for (bool held = false; !held && std::chrono::steady_clock::now() < until;) {
            for (pair = 0; pair < pairs && !held; ++pair) {
                const int fd = ::open((prefix + std::to_string(cpus[2 * pair]) + "-" + std::to_string(cpus[2 * pair + 1]))
                                          .c_str(),
                                      O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
                if (fd < 0) continue;
                if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                    lock = fd;
                    held = true;
                    break;
                }
                ::close(fd);
            }
            if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        if (lock < 0) pair = 0;
        cpu_set_t two;
        CPU_ZERO(&two);
        CPU_SET(cpus[2 * pair], &two);
        CPU_SET(cpus[2 * pair + 1], &two);
        sched_setaffinity(0, sizeof two, &two);
    }
    ~TwoProcessors() {
        sched_setaffinity(0, sizeof saved, &saved);
        if (lock >= 0) ::close(lock);
    }
    TwoProcessors(const TwoProcessors&) = delete;
    TwoProcessors& operator=(const TwoProcessors&) = delete;
    cpu_set_t saved;
    int lock = -1;
};

// A flood of connections opened and closed costs the hub no more on its publishing endpoint
// than on its pulling one, which takes them as fast: hub, flooders and client on two
// processors, the floods taking turns, the median of three windows each.
TEST(HostilePeers, AConnectionFloodOnThePublishEndpointCostsNoMoreThanOnThePullOne) {
    const TwoProcessors processors;
    HubProcess hub(TransportLimits::defaultMaxQueuedBytes);
    std::vector<std::unique_ptr<PeerProcess>> pullFlood, publishFlood;
    for (int i = 0; i < 3; ++i) {
        pullFlood.push_back(std::make_unique<PeerProcess>(
            [&](PeerProcess::Control& c) { floodConnections(c, portOf(hub.pullEndpoint()), 500); }));
        publishFlood.push_back(std::make_unique<PeerProcess>(
            [&](PeerProcess::Control& c) { floodConnections(c, portOf(hub.publishEndpoint()), 500); }));
    }
    ClientNode client(hub.pullEndpoint(), hub.publishEndpoint(), 5, 100);
    ASSERT_TRUE(awaitHub(client, 0));
    const double quiet = p99Of(client, 1000ms);
    std::vector<double> onPull, onPublish;
    const auto flooded = [&](std::vector<std::unique_ptr<PeerProcess>>& flood) {
        for (auto& f : flood) f->go();
        std::this_thread::sleep_for(300ms);  // the flood under way
        const double p99 = p99Of(client, 2000ms);
        for (auto& f : flood) f->go();
        return p99;
    };
    for (int round = 0; round < 3; ++round) {
        onPull.push_back(flooded(pullFlood));
        onPublish.push_back(flooded(publishFlood));
    }
    std::sort(onPull.begin(), onPull.end());
    std::sort(onPublish.begin(), onPublish.end());
    // Connections each flood opened a tenth of a second: as many as the hub took.
    const auto opened = [](const std::vector<std::unique_ptr<PeerProcess>>& flood) {
        std::size_t sum = 0;
        for (auto& f : flood) sum += reported(*f);
        return double(sum) / (3 * 23);
    };
    const double openedOnPull = opened(pullFlood), openedOnPublish = opened(publishFlood);
    std::printf("p99 of honest calls: %.0f us without a flood, %.0f us with one on the pull endpoint, %.0f us on the "
                "publish endpoint; connections per 100 ms: %.0f on the pull endpoint, %.0f on the publish endpoint\n",
                quiet, onPull[1], onPublish[1], openedOnPull, openedOnPublish);
    EXPECT_LE(onPublish[1], std::max(3 * onPull[1], 20000.0));
    EXPECT_GE(openedOnPublish, openedOnPull / 2);
}

// Raw ZMTP subscribers of a tcp `endpoint` on loopback, made each time the peer is told to
// go: `connections` of them greet (and are answered a PING), then all at once each sends
// `count` SUBSCRIBE commands, of distinct topics of `topicSize` bytes that nothing published
// matches, and a PING. Those within the limits of a connection close once their PONG came
// (the hub read all their subscriptions); the hub closes those beyond them. Tells "flooded"
// once all are closed; reports the floods made.
void floodSubscriptions(PeerProcess::Control& control, const std::string& endpoint, int connections, int count,
                        std::size_t topicSize) {
    const auto command = [](const std::string& body) {
        std::string frame;
        zmtp::appendFrameHeader(frame, body.size(), false);
        frame[0] = char(frame[0] | 0x04);
        return frame + body;
    };
    const std::string ping = command(std::string("\x04PING\0\0flood", 12)), pong = command("\x04PONGflood");
    const bool beyond = std::size_t(count) > zmtp::SubscriberReader::maxSubscriptions;
    const std::string greeting = zmtp::greeting() + zmtp::readyCommand("SUB") + ping;
    std::vector<std::string> bursts(connections);
    for (int i = 0; i < connections; ++i) {
        for (int k = 0; k < count; ++k) {
            std::string topic = "~" + std::to_string(i) + ":" + std::to_string(k) + ":";
            topic.resize(topicSize, 'f');
            bursts[i] += command("\x09SUBSCRIBE" + topic);
        }
        bursts[i] += ping;
    }
    // Each connection writes `sent` and reads as its socket lets it, all at once, until its
    // PONG came or, where `ends`, the hub closed it.
    const auto exchange = [&](const std::vector<int>& fds, const std::vector<const std::string*>& sent, bool ends) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        std::vector<std::size_t> written(connections, 0);
        std::vector<std::string> got(connections);
        std::vector<bool> done(connections, false);
        for (int left = connections; left > 0;) {
            if (std::chrono::steady_clock::now() > until) throw std::runtime_error("no answer within 30 s");
            std::vector<pollfd> items;
            for (int i = 0; i < connections; ++i)
                items.push_back({fds[i], short(done[i] ? 0 : POLLIN | (written[i] < sent[i]->size() ? POLLOUT : 0)), 0});
            if (poll(items.data(), items.size(), 100) <= 0) continue;
            for (int i = 0; i < connections; ++i) {
                if (done[i]) continue;
                bool ended = false;
                if (items[i].revents & POLLOUT) {
                    const ssize_t n = send(fds[i], sent[i]->data() + written[i], sent[i]->size() - written[i],
                                           MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n > 0) written[i] += std::size_t(n);
                    ended = n < 0 && errno != EAGAIN && errno != EINTR;
                }
                if (items[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    char bytes[4096];
                    const ssize_t n = recv(fds[i], bytes, sizeof bytes, MSG_DONTWAIT);
                    if (n > 0) got[i].append(bytes, std::size_t(n));
                    ended = ended || n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
                }
                if (ended && !ends) throw std::runtime_error("the hub closed a connection within the limits");
                if (ended || (!ends && got[i].find(pong) != std::string::npos)) {
                    done[i] = true;
                    --left;
                }
            }
        }
    };
    int made = 0;
    while (!control.stopping()) {
        if (control.gos() <= made) {
            std::this_thread::sleep_for(10ms);
            continue;
        }
        std::vector<int> fds;
        for (int i = 0; i < connections; ++i) fds.push_back(connectToLoopback(portOf(endpoint)));
        exchange(fds, std::vector<const std::string*>(connections, &greeting), false);
        std::vector<const std::string*> flood;
        for (const std::string& burst : bursts) flood.push_back(&burst);
        exchange(fds, flood, beyond);
        for (const int fd : fds) close(fd);
        ++made;
        control.tell("flooded");
    }
    control.tell(std::to_string(made));
}

// The longest an honest subscriber of node 998's calls waited for one, since the last
// look: this process pushes a call every 5 ms, which carries when it was sent.
class TimedCalls {
public:
    explicit TimedCalls(const HubProcess& hub) {
        pusher_.set(zmq::sockopt::linger, 0);
        pusher_.connect(hub.pullEndpoint());
        subscriber_.set(zmq::sockopt::linger, 0);
        subscriber_.connect(hub.publishEndpoint());
        subscriber_.set(zmq::sockopt::subscribe, "998");
        thread_ = std::thread([this] { run(); });
    }
    ~TimedCalls() {
        stop_ = true;
        thread_.join();
    }
    // True once calls come; their longest wait since the last look, in milliseconds.
    bool coming() const { return received_.load() > 0; }
    double longestMs() { return double(longest_.exchange(0)) / 1e6; }

private:
    void run() {
        messages::Call call;
        call.header = {0, 998, 0, StoreCommand::call, 0};
        while (!stop_) {
            const auto sentAt = std::chrono::steady_clock::now();
            const std::int64_t at = sentAt.time_since_epoch().count();
            call.payload = Buffer(reinterpret_cast<const std::uint8_t*>(&at), reinterpret_cast<const std::uint8_t*>(&at) + 8);
            pusher_.send(messageHeader(998), zmq::send_flags::sndmore);
            pusher_.send(messageBody(call), zmq::send_flags::dontwait);
            zmq::pollitem_t item{static_cast<void*>(subscriber_), 0, ZMQ_POLLIN, 0};
            while (std::chrono::steady_clock::now() < sentAt + 5ms) {
                zmq::poll(&item, 1, 1ms);
                for (zmq::message_t part; subscriber_.recv(part, zmq::recv_flags::dontwait);) {
                    if (part.more()) continue;
                    const Message message = deserializeZMQMessage(std::move(part));
                    const auto* got = std::get_if<messages::Call>(&message);
                    if (got == nullptr || got->payload.size() != 8) continue;
                    std::int64_t sent = 0;
                    std::memcpy(&sent, got->payload.data(), 8);
                    const std::int64_t waited = std::chrono::steady_clock::now().time_since_epoch().count() - sent;
                    for (std::int64_t was = longest_.load(); waited > was && !longest_.compare_exchange_weak(was, waited);) {
                    }
                    ++received_;
                }
            }
        }
    }
    zmq::context_t context_;
    zmq::socket_t pusher_{context_, zmq::socket_type::push};
    zmq::socket_t subscriber_{context_, zmq::socket_type::sub};
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> longest_{0};  // nanoseconds
    std::atomic<std::size_t> received_{0};
    std::thread thread_;
};

// Peers that flood the hub's publishing endpoint with subscriptions: 20 handshaken ones
// sending 100,000 SUBSCRIBE each in one burst (the hub closes each past 10,000), and 60 at
// both limits of a connection (10,000 subscriptions, 1 MB of topics), made and dropped. An
// honest client's calls, one after another, and an honest subscriber's messages, pushed
// every 5 ms, take no more than three times as long as without them: the longest of each
// in a window with a flood (until the flood's peers are closed, and a second more for the
// hub to let them go) against the longest in a window as long without one, the median of
// three of each, the windows taking turns, and no more than 20 ms. Hub, peers and this
// process on two processors.
TEST(HostilePeers, SubscriptionFloodsHoldUpNoHonestCallOrMessage) {
    struct Case {
        const char* name;
        int connections, count;
        std::size_t topicSize;
    };
    const std::vector<Case> cases{{"20 peers sending 100,000 subscriptions each", 20, 100000, 12},
                                  {"60 peers at both limits, made and dropped", 60,
                                   int(zmtp::SubscriberReader::maxSubscriptions),
                                   zmtp::SubscriberReader::maxTopicBytes / zmtp::SubscriberReader::maxSubscriptions}};
    const TwoProcessors processors;
    LogFile log;
    HubProcess hub(TransportLimits::defaultMaxQueuedBytes, log.path);
    std::vector<std::unique_ptr<PeerProcess>> flooders;
    for (const Case& c : cases)
        flooders.push_back(std::make_unique<PeerProcess>([&](PeerProcess::Control& control) {
            floodSubscriptions(control, hub.publishEndpoint(), c.connections, c.count, c.topicSize);
        }));
    ClientNode client(hub.pullEndpoint(), hub.publishEndpoint(), 5, 100);
    ASSERT_TRUE(awaitHub(client, 0));
    TimedCalls messages(hub);
    ASSERT_TRUE(testutil::waitUntil([&] { return messages.coming(); }, 20s)) << "the honest subscriber got nothing";
    // The longest call and message of a window, while `going` holds.
    const auto window = [&](const std::function<bool()>& going) {
        HonestCalls calls;
        messages.longestMs();
        while (going()) calls.make(client);
        EXPECT_EQ(calls.failed, 0u) << "of " << calls.made;
        return std::pair{calls.longestMs(), messages.longestMs()};
    };
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        std::vector<double> callsFlooded, callsAlone, messagesFlooded, messagesAlone;
        for (int round = 0; round < 3; ++round) {
            flooders[k]->go();
            const auto start = std::chrono::steady_clock::now();
            std::optional<std::chrono::steady_clock::time_point> closed;
            std::string told;
            const auto flooded = window([&] {
                const auto now = std::chrono::steady_clock::now();
                if (!closed)
                    if (const auto line = flooders[k]->line(0ms)) {
                        told = *line;
                        closed = now;
                    }
                return closed ? now - *closed < 1s : now - start < 60s;
            });
            ASSERT_EQ(told, "flooded");
            const auto length = std::chrono::steady_clock::now() - start;
            const auto alone = window([&] { return std::chrono::steady_clock::now() - start < 2 * length; });
            callsFlooded.push_back(flooded.first);
            messagesFlooded.push_back(flooded.second);
            callsAlone.push_back(alone.first);
            messagesAlone.push_back(alone.second);
            std::printf("%s, round %d (%.1f s): the longest call %.1f ms (alone %.1f), message %.1f ms (alone %.1f)\n",
                        cases[k].name, round, std::chrono::duration<double>(length).count(), flooded.first, alone.first,
                        flooded.second, alone.second);
        }
        // Alone, the longest of each may be well under a millisecond: a loaded machine's
        // scheduling alone may take longer. Beside a build on the same two processors the
        // flood's and the hub's own processor time hold each of the honest peers' wake-ups
        // behind more runnable threads than alone: 21 to 29 ms against 6 to 7 alone, with the
        // hub reading its joined connections under the publishes' lock or not; a hub that
        // held up its publishes while it took in the flood gave 49 to 304 ms.
        // The sanitizers' unoptimized build reads, indexes and frees the flood's sixty
        // thousand subscriptions ten times slower, and its flooding peers, on the same two
        // processors, take several times as long to send: 150 to 420 ms there beside other
        // tests, against 9 to 23 ms in the Release build. Beyond a second a hub is held up by
        // what its peers send, whatever the build.
#if defined(VELTO_ASAN) || defined(VELTO_TSAN)
        constexpr double leastMs = 1000;
#else
        constexpr double leastMs = 40;
#endif
        EXPECT_LE(median(callsFlooded), std::max(3 * median(callsAlone), leastMs)) << "honest calls were held up";
        EXPECT_LE(median(messagesFlooded), std::max(3 * median(messagesAlone), leastMs))
            << "an honest subscriber's messages were held up";
    }
    for (auto& flooder : flooders) EXPECT_EQ(flooder->finish(), "3");
}

// A subscriber that stops reading while more comes for it than ZeroMQ's own queue would hold
// by default, and more than the system buffers for it, but less than the byte bound, gets
// it all once it reads again: nothing is dropped, and nothing is logged as dropped.
TEST(HostilePeers, AStalledSubscriberWithinTheBoundLosesNothing) {
    LogFile log;
    HubProcess hub(TransportLimits::defaultMaxQueuedBytes, log.path);
    PeerProcess stalled([&](PeerProcess::Control& c) {
        subscribe(c, hub.publishEndpoint(), {"999", everything, 0ms, 0ms, true, 4096});
    });
    // 12 MB: more than 1000 messages and what the system may buffer for it over loopback (a
    // send buffer that grows up to 4 MB) hold together.
    constexpr std::size_t count = 6000;
    PeerProcess relay([&](PeerProcess::Control& c) { relayCalls(c, hub.pullEndpoint(), 2 * kibibyte, 0ms, count); });
    ASSERT_TRUE(stalled.line(20s)) << "the subscriber got nothing";
    relay.go();
    ASSERT_TRUE(relay.line(60s)) << "the relay did not send all";
    const std::size_t sent = reported(relay);
    stalled.go();
    std::size_t read = 0, ends = 99;
    std::istringstream(stalled.finish()) >> read >> ends;
    std::printf("%zu relayed, %zu read, %zu ends\n", sent, read, ends);
    ASSERT_EQ(sent, count);
    EXPECT_EQ(read, sent);
    EXPECT_EQ(ends, 0u);
    EXPECT_TRUE(linesWith(log.path, "dropp").empty());
}

// An honest client with the hub's store open, which takes its stream of updates (see
// UpdateStream): it counts those that came out of order (one missing before them) and the
// notices that the store closed (its opening ended), and makes small calls.
// With `pauseFor`, its node's thread stops that long once, as element `pauseAt` comes: it
// takes nothing meanwhile.
struct HonestOpening {
    explicit HonestOpening(const HubProcess& hub, long long pauseAt = -1,
                           std::chrono::milliseconds pauseFor = std::chrono::milliseconds(0), std::uint64_t id = 5)
        : client(hub.pullEndpoint(), hub.publishEndpoint(), id, 100) {
        client.dispatcher.setOnResponseMessageCommandCallback(StoreCommand::contentUpdate, [=](std::istream& in) {
            for (const ElementDescription& update : deserializeElement<std::vector<ElementDescription>>(in)) {
                const long long number = streamedNumber(update.name);
                if (number < 0) continue;
                if (number == pauseAt && update.status != ElementStatus::removed) std::this_thread::sleep_for(pauseFor);
                // Each element is inserted, then erased, before the next.
                const long long step = 2 * number + (update.status == ElementStatus::removed ? 1 : 0);
                if (last >= 0 && step != last + 1) ++outOfOrder;
                last = step;
                ++updates;
            }
        });
        client.dispatcher.setOnResponseMessageCommandCallback(StoreCommand::storeClosed,
                                                              [this](std::istream&) { ++closings; });
    }
    // Opens the store; false when the hub did not answer.
    bool open() {
        if (!awaitHub(client, 0)) return false;
        auto listing = call<std::vector<ElementDescription>>(client, 0, noId, 0, {}, StoreCommand::report);
        return listing.wait_for(10s) == std::future_status::ready && !listing.get().empty();
    }
    ClientNode client;
    HonestCalls calls;
    std::atomic<long long> last{-1};
    std::atomic<std::size_t> updates{0}, outOfOrder{0}, closings{0};
};

// Hubs at a byte bound of 16 MB, each streaming updates of `nameSize` to the openings of
// two honest clients beside `silent` subscribers to everything that never read and
// `readers` that read all they can, each a process of its own, over tcp and ipc: as fast
// as lets what the hub publishes in 6 s, the calls' replies with them, fit in four fifths
// of half the bound, counted with an entry for each subscriber. Once all are connected, the streams start; they run for `length` at least, and until
// every silent subscriber was cut. One client makes small calls meanwhile, taking turns;
// the other stops taking anything for 2.4 s from about a second before the silent ones
// hold half the bound, past its share. Each hub holds no more than its bound and a quarter
// beside what it held before, every update comes in order to both and the openings stay
// open, no honest call fails or takes more than a second, and no reader waits more than a
// second between two updates.
void silentBesideAnOpening(std::size_t silent, std::size_t readers, std::size_t nameSize, std::chrono::seconds length) {
    constexpr std::size_t bound = 16 * mebibyte;
    const std::size_t subscribers = silent + readers + 2;
    // An update bears its element's description beside the name; each hub answers a call
    // every 10 ms at most, its reply published to every subscriber to everything.
    constexpr double callsPerSecond = 100, replySize = 128, describedIn = 300;
    const auto cost = [&](double size, std::size_t entries) {
        return size + TransportLimits::messageOverhead + entries * TransportLimits::subscriberEntryOverhead;
    };
    const auto replies = [&](std::size_t entries) { return callsPerSecond * cost(replySize, entries); };
    const double update = nameSize + describedIn;
    const UpdateStream stream{int((0.8 * (bound / 2) - 6 * replies(subscribers)) / (6 * 2 * cost(update, subscribers))),
                              nameSize};
    const double silentHoldHalf = (bound / 2) / (2 * stream.perSecond * cost(update, silent) + replies(silent));
    const long long pauseAt = std::llround(stream.perSecond * (silentHoldHalf - 1.2));
    struct Run {
        Run(bool tcp, UpdateStream stream) : tcp(tcp), hub(bound, log.path, tcp ? "" : dir.path, stream) {}
        const bool tcp;
        TempDir dir;
        LogFile log;
        HubProcess hub;
        std::vector<std::unique_ptr<PeerProcess>> silent, readers;
        std::unique_ptr<HonestOpening> honest, pausing;
        std::optional<PeakWatch> peak;
    };
    std::vector<std::unique_ptr<Run>> runs;
    // Every peer forked before this process starts its clients' threads.
    for (const bool tcp : {true, false}) {
        auto run = std::make_unique<Run>(tcp, stream);
        const std::string publish = run->hub.publishEndpoint();
        for (std::size_t i = 0; i < silent; ++i)
            run->silent.push_back(std::make_unique<PeerProcess>(
                [&](PeerProcess::Control& c) { subscribeSilently(c, publish, false, 1); }));
        for (std::size_t i = 0; i < readers; ++i)
            run->readers.push_back(std::make_unique<PeerProcess>([&](PeerProcess::Control& c) {
                Reading reading{"", everything, 0ms, 0ms};
                reading.drains = false;
                subscribe(c, publish, reading);
            }));
        runs.push_back(std::move(run));
    }
    for (auto& run : runs) {
        run->honest = std::make_unique<HonestOpening>(run->hub);
        run->pausing = std::make_unique<HonestOpening>(run->hub, pauseAt, 2400ms);
        ASSERT_TRUE(run->honest->open() && run->pausing->open()) << (run->tcp ? "tcp" : "ipc") << ": the store did not open";
    }
    // The subscriptions are in once the honest client's calls, published after them, come.
    for (auto& run : runs)
        for (int i = 0; i < 20; ++i) run->honest->calls.make(run->honest->client);
    for (auto& run : runs) {
        run->peak.emplace(run->hub);
        run->hub.go();
    }
    const auto cutAll = [&] {
        return std::all_of(runs.begin(), runs.end(), [&](const auto& run) { return loggedCuts(run->log.path) >= silent; });
    };
    const auto until = std::chrono::steady_clock::now() + length;
    for (auto now = std::chrono::steady_clock::now(); now < until || (!cutAll() && now < until + 60s);
         now = std::chrono::steady_clock::now())
        for (auto& run : runs) {
            run->honest->calls.make(run->honest->client);
            std::this_thread::sleep_for(5ms);
        }
    // The streams end: a reader reads on while updates come.
    for (auto& run : runs) run->hub.go();
    for (auto& run : runs) {
        const char* transport = run->tcp ? "tcp" : "ipc";
        SCOPED_TRACE(transport);
        const HonestOpening& honest = *run->honest;
        const double grown = double(run->peak->grown()) / 1e6;
        const HonestOpening& pausing = *run->pausing;
        std::printf("%s, %zu silent beside %zu readers, %d updates a second: %zu cut; the hub grew by %.1f MB at most; "
                    "%zu updates, %zu out of order, %zu closings (pausing at %lld: %zu, %zu, %zu); %zu honest calls, %zu "
                    "failed, the longest took %.0f ms\n",
                    transport, silent, readers, 2 * stream.perSecond, loggedCuts(run->log.path), grown,
                    honest.updates.load(), honest.outOfOrder.load(), honest.closings.load(), pauseAt,
                    pausing.updates.load(), pausing.outOfOrder.load(), pausing.closings.load(), honest.calls.made,
                    honest.calls.failed, honest.calls.longestMs());
        for (const std::string& line : linesWith(run->log.path, "velto:")) std::printf("%s: %s\n", transport, line.c_str());
        EXPECT_GE(loggedCuts(run->log.path), silent) << "a silent subscriber was not cut";
        if (residentMemoryTells)
            EXPECT_LT(run->peak->grown(), bound + bound / 4 + stalledQuarantine) << "the hub held more than its bound";
        EXPECT_GT(honest.updates.load(), 0u);
        EXPECT_EQ(honest.outOfOrder.load(), 0u) << "updates were lost";
        EXPECT_EQ(honest.closings.load(), 0u) << "the opening ended";
        EXPECT_GT(pausing.updates.load(), 0u);
        EXPECT_EQ(pausing.outOfOrder.load(), 0u) << "updates were lost for the client that paused";
        EXPECT_EQ(pausing.closings.load(), 0u) << "the opening of the client that paused ended";
        EXPECT_EQ(honest.calls.failed, 0u) << "of " << honest.calls.made;
        EXPECT_LE(honest.calls.longestMs(), 1000.0);
        run->silent.clear();
        for (std::size_t i = 0; i < run->readers.size(); ++i) {
            std::size_t large = 0, ends = 99, longest = 99999;
            std::istringstream(run->readers[i]->finish()) >> large >> ends >> longest;
            EXPECT_EQ(ends, 0u) << "reader " << i << " was cut";
            EXPECT_GT(large, 0u) << "reader " << i << " got nothing";
            EXPECT_LE(longest, 1000u) << "reader " << i << " waited " << longest << " ms for an update";
        }
    }
}

// One, five or twenty subscribers that never read, beside honest clients whose openings
// take a stream of 4 KB updates: all are cut together, before the bound is reached, and the
// clients lose nothing. A process for each silent one; each count a test of its own (ctest runs them at
// once), over tcp and ipc at once.
class SilentSubscribers : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SilentSubscribers, HoldNoMoreThanTheBoundAndCostAnOpeningNothing) {
    silentBesideAnOpening(GetParam(), 0, 4 * kibibyte, runFor(10s, 30s));
}

INSTANTIATE_TEST_SUITE_P(HostilePeers, SilentSubscribers, ::testing::Values(1, 5, 20),
                         [](const auto& info) { return std::to_string(info.param); });

// Fifty subscribers to everything, half of them silent, half reading all they can, beside
// honest clients whose openings take a stream of 4 KB updates: the silent ones are cut
// together, the readers keep their connections and wait no more than a second for an
// update, and the honest clients lose nothing.
TEST(HostilePeers, HalfOfFiftySubscribersSilentCostTheOthersNothing) {
    silentBesideAnOpening(25, 25, 4 * kibibyte, runFor(12s, 30s));
}

// What a forked child of a program does with a node of its own: the program's hub, at a
// bound of 64 MB, relays 8 MB messages to two subscribers that never read, and forks while
// it holds 12 MB or more; the child, at a bound of 20 MB, calls another hub for 16 MB, sets a
// member to 16 MB and reads it back. What the parent queued is not the child's: neither is
// refused or dropped for it.
TEST(HostilePeers, AForkedChildsNodeQueuesOnlyWhatItSends) {
#if defined(VELTO_TSAN)
    GTEST_SKIP() << "ThreadSanitizer ends a child that starts a thread after a fork of a process with threads";
#endif
    constexpr std::size_t bound = 64 * mebibyte, size = 16 * mebibyte;
    HubProcess other(TransportLimits::defaultMaxQueuedBytes);
    TempDir dir;
    const std::string publish = "ipc://" + dir.path + "/publish", pull = "ipc://" + dir.path + "/pull";
    PeerProcess silent1([&](PeerProcess::Control& c) { subscribeSilently(c, publish); });
    PeerProcess silent2([&](PeerProcess::Control& c) { subscribeSilently(c, publish); });
    PeerProcess relay([&](PeerProcess::Control& c) { relayCalls(c, pull, 8 * mebibyte, 0ms); });
    PeerProcess program([&](PeerProcess::Control& control) {
        TransportLimits::set(TransportLimits::defaultMaxMessageSize, bound);
        ServerNode hub(publish, pull, 0, 100);
        control.tell("ready");
        while (control.gos() == 0) std::this_thread::sleep_for(10ms);
        // The fork comes once the parent's count alone would not let the child's call fit.
        if (!testutil::waitUntil([&] { return queuedCost() >= 12 * mebibyte; }, 60s))
            return control.tell("the hub never held 12 MB");
        const pid_t child = fork();
        if (child == 0) {
            std::string outcome = "child: ";
            try {
                TransportLimits::set(TransportLimits::defaultMaxMessageSize, size + 4 * mebibyte);
                ClientNode client(other.pullEndpoint(), other.publishEndpoint(), 7, 100);
                if (!awaitHub(client, 0)) throw std::runtime_error("the other hub is not reachable");
                auto answer = call<std::vector<std::uint8_t>>(client, 0, 0, 4, serializeToBuffer(std::uint64_t(size)));
                if (answer.wait_for(30s) != std::future_status::ready) throw std::runtime_error("no answer");
                outcome += "call " + std::to_string(answer.get().size());
                const auto link = std::make_shared<remote::ChannelLink>(client.channel);
                const remote::Class<Locker> locker(link, StoreRef{0, 1});
                const remote::Member& kept = locker.members.at("kept");
                kept.set(std::vector<std::uint8_t>(size, 0x33));
                const auto read = kept.get<std::vector<std::uint8_t>>();
                outcome += ", set " + std::to_string(read.size()) +
                           (read == std::vector<std::uint8_t>(size, 0x33) ? "" : " (other bytes)");
                link->cut();
            } catch (const std::exception& error) {
                outcome += std::string("failed: ") + error.what();
            }
            control.tell(outcome);
            _exit(0);
        }
        int status = 0;
        if (child < 0 || !testutil::waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 90s)) {
            if (child > 0) kill(child, SIGKILL);
            control.tell("the child did not end");
        }
        while (!control.stopping()) std::this_thread::sleep_for(10ms);
        control.tell("done");
    });
    ASSERT_EQ(program.line(20s).value_or(""), "ready");
    relay.go();
    program.go();
    const auto outcome = program.line(120s);
    ASSERT_TRUE(outcome.has_value()) << "the program told nothing";
    EXPECT_EQ(*outcome, "child: call " + std::to_string(size) + ", set " + std::to_string(size));
}

// Readers behind a relay that publishes as fast as the hub takes its calls, each taking a
// message every 50 ms from a socket's queue of 4 (a reader of 100-byte messages takes bytes
// off its connection a block of its library's at a time, seconds apart): the hub holds no
// more than its bound of 16 MB and a quarter beside what it held before, what does not fit
// beside them is dropped for them, and none is cut. Over ipc and tcp 5 and 25 readers of
// 100 bytes (over tcp their system shows their reads only in window updates, seconds apart,
// and all of them at once would look silent but for their PONGs), over ipc 25 of 4 KB, over
// tcp 5 and 25 of 4 KB.
TEST(HostilePeers, ReadersBehindAFastRelayAreHeldToTheBoundAndKeepTheirConnections) {
    constexpr std::size_t bound = 16 * mebibyte;
    struct Case {
        bool tcp;
        std::size_t readers;
        std::size_t size;
    };
    for (const Case& c : {Case{false, 5, 100}, Case{false, 25, 100}, Case{false, 25, 4 * kibibyte},
                          Case{true, 5, 100}, Case{true, 25, 100}, Case{true, 5, 4 * kibibyte},
                          Case{true, 25, 4 * kibibyte}}) {
            const bool tcp = c.tcp;
            const std::string name = std::string(tcp ? "tcp" : "ipc") + ", " + std::to_string(c.readers) +
                                     " readers of " + std::to_string(c.size) + " bytes";
            SCOPED_TRACE(name);
            HubRun run(tcp, bound);
            std::vector<std::unique_ptr<PeerProcess>> readers;
            for (std::size_t i = 0; i < c.readers; ++i)
                readers.push_back(std::make_unique<PeerProcess>([&](PeerProcess::Control& control) {
                    Reading reading{"999", 1, 50ms, 50ms};
                    reading.queue = 4;
                    reading.pacedFromGo = true;
                    reading.drains = false;
                    subscribe(control, run.hub.publishEndpoint(), reading);
                }));
            PeerProcess relay([&](PeerProcess::Control& control) { relayCalls(control, run.hub.pullEndpoint(), c.size, 0ms); });
            for (auto& reader : readers) ASSERT_TRUE(reader->line(20s)) << "a reader got nothing";
            PeakWatch peak(run.hub);
            for (auto& reader : readers) reader->go();
            relay.go();
            // Until the bound was met for a while: its drops were logged over seconds.
            const auto start = std::chrono::steady_clock::now();
            testutil::waitUntil([&] { return loggedDrops(run.log.path).has_value(); }, 60s);
            std::this_thread::sleep_for(std::max(std::chrono::steady_clock::duration(runFor(6s, 30s)),
                                                 std::chrono::steady_clock::now() - start));
            relay.finish();
            std::size_t cut = 0;
            for (auto& reader : readers) {
                std::size_t large = 0, ends = 99;
                std::istringstream(reader->finish()) >> large >> ends;
                cut += ends;
            }
            const double grown = double(peak.grown()) / 1e6;
            std::printf("%s: the hub grew by %.1f MB at most, %zu dropped, %zu cut\n", name.c_str(), grown,
                        loggedDrops(run.log.path).value_or(0), cut);
            EXPECT_EQ(cut, 0u) << "readers were cut";
            EXPECT_EQ(loggedCuts(run.log.path), 0u);
            if (loggedCuts(run.log.path) > 0)
                for (const std::string& line : linesWith(run.log.path, "disconnected")) std::printf("the hub: %s\n", line.c_str());
            EXPECT_TRUE(loggedDrops(run.log.path)) << "the bound was never met";
            // (AddressSanitizer's quarantine keeps what the hub let go of the messages dropped.)
#if !defined(VELTO_ASAN)
            if (residentMemoryTells)
                EXPECT_LT(peak.grown(), bound + bound / 4) << "the hub passed its bound";
#endif
        }
}

// A silent subscriber to everything, in a process of its own, for each of `count`: they
// never read, and a cut one stays away. Reports nothing.
std::vector<std::unique_ptr<PeerProcess>> silentOnes(const std::string& publish, std::size_t count) {
    std::vector<std::unique_ptr<PeerProcess>> silent;
    for (std::size_t i = 0; i < count; ++i)
        silent.push_back(std::make_unique<PeerProcess>(
            [&](PeerProcess::Control& control) { subscribeSilently(control, publish, false, 1); }));
    return silent;
}

// Honest readers of everything, in a process each: they take all there is as it comes, but
// the first pauses for `pauseFor` once it read `pauseAtLarge` large messages.
std::vector<std::unique_ptr<PeerProcess>> honestReaders(const std::string& publish, std::size_t count,
                                                        std::size_t pauseAtLarge = 0,
                                                        std::chrono::milliseconds pauseFor = 0ms) {
    std::vector<std::unique_ptr<PeerProcess>> readers;
    for (std::size_t i = 0; i < count; ++i)
        readers.push_back(std::make_unique<PeerProcess>([&](PeerProcess::Control& control) {
            Reading reading{"999", everything, 0ms, 0ms};
            if (i == 0) {
                reading.pauseAtLarge = pauseAtLarge;
                reading.pauseFor = pauseFor;
            }
            subscribe(control, publish, reading);
        }));
    return readers;
}

// Reports of peers told to stop all at once: each reads on what is left meanwhile.
std::vector<std::string> finishAll(std::vector<std::unique_ptr<PeerProcess>>& peers) {
    for (auto& peer : peers) peer->stop();
    std::vector<std::string> reports;
    for (auto& peer : peers) reports.push_back(peer->finish());
    return reports;
}

// The large messages each reader reported.
std::vector<std::size_t> largeRead(const std::vector<std::string>& reports) {
    std::vector<std::size_t> large;
    for (const std::string& report : reports) {
        std::size_t n = 0;
        std::istringstream(report) >> n;
        large.push_back(n);
    }
    return large;
}

// 20 and 50 subscribers (200 in long runs), half of them silent, half reading all they get,
// beside an honest client making a small call every 5 ms or so, at a bound of 64 MB over ipc
// and tcp. The client's replies, which the silent ones subscribe to as well, fill their
// connections over ipc first; then a relay publishes 600 calls of 64 KB, 50 a second (20 MB
// in 6 s as the hub counts them, within the README's rule: half the bound), past half the
// bound for the silent ones, which took nothing for 6 s by then. One reader pauses for
// 2.4 s from its 380th call, about when the silent ones pass half the bound (over ipc, it
// falls past its share). Every honest reader gets every relayed call, no honest call fails
// or takes a second, and the hub holds no more than its bound and a quarter beside what it
// held before. Each transport and number a test of its own.
struct HalfSilent {
    bool tcp;
    std::size_t count;
};
void PrintTo(const HalfSilent& c, std::ostream* out) { *out << (c.tcp ? "tcp, " : "ipc, ") << c.count; }
std::vector<HalfSilent> halfSilentCases() {
    std::vector<HalfSilent> cases;
    for (const bool tcp : {false, true})
        for (const std::size_t count : {20, 50, 200})
            if (count < 200 || std::getenv("VELTO_SLOW_TESTS") != nullptr) cases.push_back({tcp, count});
    return cases;
}
class HalfOfTheSubscribersSilent : public ::testing::TestWithParam<HalfSilent> {};

TEST_P(HalfOfTheSubscribersSilent, CostHonestPeersNothing) {
    constexpr std::size_t bound = 64 * mebibyte;
    const bool tcp = GetParam().tcp;
    const std::size_t count = GetParam().count;
    const std::string name = std::string(tcp ? "tcp" : "ipc") + ", " + std::to_string(count) + " subscribers";
    SCOPED_TRACE(name);
    HubRun run(tcp, bound);
    const std::string publish = run.hub.publishEndpoint();
    auto silent = silentOnes(publish, count / 2);
    auto readers = honestReaders(publish, count / 2, 380, 2400ms);
    constexpr std::size_t relayed = 600;
    PeerProcess relay([&](PeerProcess::Control& control) {
        relayCalls(control, run.hub.pullEndpoint(), 64 * kibibyte, 20ms, relayed);
    });
    for (auto& reader : readers) ASSERT_TRUE(reader->line(20s)) << "a reader got nothing";
    ClientNode client(run.hub.pullEndpoint(), publish, 5, 100);
    ASSERT_TRUE(awaitHub(client, 0));
    HonestCalls calls;
    for (const auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;) {
        calls.make(client);
        std::this_thread::sleep_for(5ms);
    }
    PeakWatch peak(run.hub);
    relay.go();
    for (const auto until = std::chrono::steady_clock::now() + 60s;
         !relay.line(0ms) && std::chrono::steady_clock::now() < until;) {
        calls.make(client);
        std::this_thread::sleep_for(5ms);
    }
    const std::size_t sent = reported(relay);
    const std::vector<std::size_t> got = largeRead(finishAll(readers));
    std::printf("%s: %zu relayed, honest readers got %zu to %zu; %zu calls, %zu failed, the longest %.0f ms; "
                "%zu cut; the hub grew by %.1f MB at most\n",
                name.c_str(), sent, *std::min_element(got.begin(), got.end()),
                *std::max_element(got.begin(), got.end()), calls.made, calls.failed, calls.longestMs(),
                loggedCuts(run.log.path), double(peak.grown()) / 1e6);
    EXPECT_EQ(sent, relayed);
    EXPECT_EQ(got, std::vector<std::size_t>(readers.size(), relayed))
        << "honest readers lost relayed calls; the hub logged:\n"
        << joined(linesWith(run.log.path, "velto:"));
    EXPECT_EQ(calls.failed, 0u);
    EXPECT_LT(calls.longestMs(), 1000.0);
    if (residentMemoryTells)
        EXPECT_LT(peak.grown(), bound + bound / 4 + stalledQuarantine) << "the hub passed its bound";
    finishAll(silent);
}

INSTANTIATE_TEST_SUITE_P(HostilePeers, HalfOfTheSubscribersSilent, ::testing::ValuesIn(halfSilentCases()),
                         [](const auto& info) {
                             return std::string(info.param.tcp ? "tcp" : "ipc") + std::to_string(info.param.count);
                         });

// A fair mix at a bound of 16 MB over ipc and tcp: three honest clients calling, readers
// that keep up, 10 silent subscribers, one reader stopped for 3 s and one velto client
// killed in the middle of its large calls, beside a relay of 10 calls a second, small ones
// of 64 KB as the README counts. The large calls' answers, which the silent ones hold, fill
// the bound long before they are quiet for their time: a relayed message larger than a
// small one finds no room while an answer is under way, as the README allows of a hub
// publishing far more than half its bound in 6 s, but small ones have the quarter above it.
// The honest readers get every relayed call and no honest call fails or takes a second.
TEST(HostilePeers, AFairMixCostsHonestPeersNothing) {
    constexpr std::size_t bound = 16 * mebibyte;
    for (const bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "ipc");
        HubRun run(tcp, bound);
        const std::string publish = run.hub.publishEndpoint(), pull = run.hub.pullEndpoint();
        auto silent = silentOnes(publish, 10);
        auto readers = honestReaders(publish, 3);
        auto stopped = honestReaders(publish, 1);
        PeerProcess killed([&](PeerProcess::Control& control) {
            ClientNode client(pull, publish, 9, 100);
            if (!awaitHub(client, 0)) return;
            control.tell("calling");
            for (;;) answeredIn(client, 4 * mebibyte, 1000ms);
        });
        constexpr std::size_t relayed = 80;
        PeerProcess relay([&](PeerProcess::Control& control) { relayCalls(control, pull, 64 * kibibyte - 128, 100ms, relayed); });
        for (auto& reader : readers) ASSERT_TRUE(reader->line(20s)) << "a reader got nothing";
        ASSERT_TRUE(stopped[0]->line(20s));
        ASSERT_TRUE(killed.line(20s)) << "the client that is killed never called";
        std::vector<std::unique_ptr<ClientNode>> clients;
        for (std::uint64_t id : {5, 6, 7}) {
            clients.push_back(std::make_unique<ClientNode>(pull, publish, id, 100));
            ASSERT_TRUE(awaitHub(*clients.back(), 0));
        }
        std::vector<HonestCalls> calls(clients.size());
        relay.go();
        const auto start = std::chrono::steady_clock::now();
        bool paused = false, resumed = false, killedOne = false;
        while (!relay.line(0ms) && std::chrono::steady_clock::now() - start < 60s) {
            const auto now = std::chrono::steady_clock::now() - start;
            if (!paused && now > 1s) paused = stopped[0]->signal(SIGSTOP);
            if (paused && !resumed && now > 4s) resumed = stopped[0]->signal(SIGCONT);
            if (!killedOne && now > 2s) killedOne = killed.signal(SIGKILL);
            for (std::size_t i = 0; i < clients.size(); ++i) calls[i].make(*clients[i]);
            std::this_thread::sleep_for(5ms);
        }
        if (paused && !resumed) stopped[0]->signal(SIGCONT);
        const std::size_t sent = reported(relay);
        EXPECT_EQ(sent, relayed);
        EXPECT_EQ(largeRead(finishAll(readers)), std::vector<std::size_t>(readers.size(), relayed))
            << "honest readers lost relayed calls; the hub logged:\n"
            << joined(linesWith(run.log.path, "velto:"));
        for (const HonestCalls& c : calls) {
            std::printf("%s: %zu calls, %zu failed, the longest %.0f ms\n", tcp ? "tcp" : "ipc", c.made, c.failed,
                        c.longestMs());
            EXPECT_EQ(c.failed, 0u);
            EXPECT_LT(c.longestMs(), 1000.0);
        }
    }
}


// A mix of peers at a bound of 64 MB, over ipc or tcp, a test for each: three velto clients
// with the hub's store open, taking its stream of 4 KB updates and calling every 20 ms, one
// of them stopped for 3 s and one killed; readers of everything taking a message every
// 50 ms and every 0.7 s from a queue of 4; a reader of all a relay sends (100 B, 4 KB and
// 64 KB in turn, 20 a second) that pauses 2.4 s from about a second before the silent ones
// hold half the bound; 20 silent subscribers to everything. The stream is as fast as keeps
// what the hub publishes in 6 s, counted as the README counts, within four fifths of half
// the bound: the README's rule under which honest peers lose nothing to silent subscribers,
// which are cut once room is needed. The slow readers hold the silent ones' messages too:
// a cut of the silent ones frees little of the bound but gives the others their shares.
// The silent ones are cut within 3 s of the first drop (they took nothing for longer than
// their 6 s by then; the rest is a loaded machine's), no reader is (the stopped client may
// be), the honest client and the pausing reader lose nothing, no honest call fails or takes
// a second, and the hub holds no more than its bound and a quarter beside what it held
// before.
class SilentSubscribersBesideSlowReaders : public ::testing::TestWithParam<bool> {};

TEST_P(SilentSubscribersBesideSlowReaders, AreCutAndCostHonestPeersNothing) {
    constexpr std::size_t bound = 64 * mebibyte, silentCount = 20, nameSize = 4 * kibibyte;
    const bool tcp = GetParam();
    const char* transport = tcp ? "tcp" : "ipc";
    // The largest of 64 KB as sent, its frames' headers and topic with it: small, as the
    // README counts.
    const std::vector<std::size_t> relayed{100, 4 * kibibyte, 64 * kibibyte - 128};
    constexpr double relayedPerSecond = 20, callsPerSecond = 3 * 50, replySize = 128, describedIn = 300;
    // Each message is held for the subscribers to everything and for one more: the client
    // it is for, or the pausing reader.
    const auto cost = [&](double size) {
        return size + TransportLimits::messageOverhead + (silentCount + 3) * TransportLimits::subscriberEntryOverhead;
    };
    double relay = 0;
    for (const std::size_t size : relayed) relay += relayedPerSecond / relayed.size() * cost(size + 100);
    const double replies = callsPerSecond * cost(replySize), update = cost(nameSize + describedIn);
    const UpdateStream stream{int((0.8 * (bound / 2) / 6 - replies - relay) / (3 * 2 * update)), nameSize};
    const double perSecond = relay + replies + 3 * 2 * stream.perSecond * update;
    const auto pauseAfter = std::chrono::milliseconds(std::llround(1000 * ((bound / 2) / perSecond - 1.2)));
    struct Run {
        Run(bool tcp, UpdateStream stream) : hub(bound, log.path, tcp ? "" : dir.path, stream) {}
        TempDir dir;
        LogFile log;
        HubProcess hub;
    } run(tcp, stream);
    const std::string publish = run.hub.publishEndpoint(), pull = run.hub.pullEndpoint();
    // Every peer forked before this process starts its client's threads.
    auto silent = silentOnes(publish, silentCount);
    std::vector<std::unique_ptr<PeerProcess>> slow;
    for (const auto every : {50ms, 700ms})
        slow.push_back(std::make_unique<PeerProcess>([&](PeerProcess::Control& control) {
            Reading reading{"", 1, every, every};
            reading.queue = 4;
            reading.pacedFromGo = true;
            reading.drains = false;
            subscribe(control, publish, reading);
        }));
    PeerProcess pausing([&](PeerProcess::Control& control) {
        Reading reading{"999", everything, 0ms, 0ms};
        reading.pauseAfter = pauseAfter;
        reading.pauseFor = 2400ms;
        subscribe(control, publish, reading);
    });
    // A velto client in a process of its own; reports its updates, those out of order and
    // its openings' ends.
    const auto client = [&](std::uint64_t id) {
        return std::make_unique<PeerProcess>([&, id](PeerProcess::Control& control) {
            HonestOpening opening(run.hub, -1, 0ms, id);
            if (!opening.open()) throw std::runtime_error("the store did not open");
            control.tell("open");
            while (!control.stopping()) {
                opening.calls.make(opening.client);
                std::this_thread::sleep_for(20ms);
            }
            control.tell(std::to_string(opening.updates.load()) + " " + std::to_string(opening.outOfOrder.load()) + " " +
                         std::to_string(opening.closings.load()));
        });
    };
    auto stopped = client(6), killed = client(7);
    PeerProcess relayer([&](PeerProcess::Control& control) { relayCalls(control, pull, relayed, 50ms); });
    HonestOpening honest(run.hub);
    ASSERT_TRUE(honest.open()) << "the store did not open";
    for (PeerProcess* peer : {slow[0].get(), slow[1].get(), &pausing})
        ASSERT_EQ(peer->line(20s).value_or("nothing"), "ready") << "a reader got nothing";
    for (PeerProcess* peer : {stopped.get(), killed.get()}) ASSERT_EQ(peer->line(30s).value_or("nothing"), "open");
    // The subscriptions are in once the honest client's calls, published after them, come.
    for (int i = 0; i < 20; ++i) honest.calls.make(honest.client);
    PeakWatch peak(run.hub);
    run.hub.go();
    relayer.go();
    pausing.go();
    for (auto& reader : slow) reader->go();
    const auto start = std::chrono::steady_clock::now();
    // Until the pause is well over, and the silent ones were cut or room has been needed for
    // longer than they may wait for their cut since.
    const auto until = start + pauseAfter + 2400ms + 2s;
    constexpr auto cutWithin = 3s;
    std::optional<std::chrono::steady_clock::time_point> dropped, cut;
    bool killedOne = false, stoppedOne = false, resumed = false;
    for (auto now = start; now < until || (!cut && (!dropped || now < *dropped + cutWithin + 1s) && now < until + 20s);
         now = std::chrono::steady_clock::now()) {
        if (!dropped && loggedDrops(run.log.path)) dropped = now;
        if (!cut && loggedCuts(run.log.path) >= silentCount) cut = now;
        if (!killedOne && now - start > 2s) killedOne = killed->signal(SIGKILL);
        if (!stoppedOne && now - start > pauseAfter) stoppedOne = stopped->signal(SIGSTOP);
        if (stoppedOne && !resumed && now - start > pauseAfter + 3s) resumed = stopped->signal(SIGCONT);
        honest.calls.make(honest.client);
        std::this_thread::sleep_for(20ms);
    }
    if (stoppedOne && !resumed) stopped->signal(SIGCONT);
    run.hub.go();
    const std::size_t sent = reported(relayer);
    std::size_t large = 0, ends = 99;
    std::istringstream(pausing.finish()) >> large >> ends;
    std::size_t expected = 0;
    for (std::size_t i = 0; i < sent; ++i) expected += relayed[i % relayed.size()] >= kibibyte;
    std::vector<std::size_t> slowEnds;
    for (const std::string& report : finishAll(slow)) {
        std::size_t read = 0, n = 99;
        std::istringstream(report) >> read >> n;
        slowEnds.push_back(n);
    }
    finishAll(silent);
    const std::string stoppedReport = stopped->finish();
    killed->finish();
    const auto after = [&](const std::optional<std::chrono::steady_clock::time_point>& at) {
        return at ? std::chrono::duration<double>(*at - start).count() : -1.0;
    };
    std::printf(
        "%s, %d updates a second to each client, the pause %.1f s after the start: first drops %.1f s after it, "
        "%zu cut in all, the silent ones %.1f s after it; the pausing reader got %zu of %zu; the honest client "
        "%zu updates, %zu out of order, %zu closings, %zu calls, %zu failed, the longest %.0f ms (the stopped "
        "one: %s); the hub grew by %.1f MB at most\n",
        transport, 2 * stream.perSecond, double(pauseAfter.count()) / 1000, after(dropped),
        loggedCuts(run.log.path), after(cut), large, expected, honest.updates.load(), honest.outOfOrder.load(),
        honest.closings.load(), honest.calls.made, honest.calls.failed, honest.calls.longestMs(),
        stoppedReport.c_str(), double(peak.grown()) / 1e6);
    const std::string logged = joined(linesWith(run.log.path, "velto:"));
    EXPECT_TRUE(cut) << "the silent subscribers were not cut; the hub logged:\n"
                     << logged;
    if (cut && dropped)
        EXPECT_LE(*cut - *dropped, cutWithin) << "the silent subscribers were cut " << after(cut) - after(dropped)
                                              << " s after messages were first dropped; the hub logged:\n"
                                              << logged;
    EXPECT_EQ(large, expected) << "the pausing reader lost relayed calls";
    EXPECT_EQ(ends, 0u) << "the pausing reader was cut";
    // A reader whose socket's queue is full sees no cut: the hub's count tells.
    EXPECT_EQ(slowEnds, std::vector<std::size_t>(slow.size(), 0)) << "a slow reader was cut";
    EXPECT_LE(loggedCuts(run.log.path), silentCount + 1) << "more were cut than the silent ones and the stopped client";
    EXPECT_GT(honest.updates.load(), 0u);
    EXPECT_EQ(honest.outOfOrder.load(), 0u) << "updates were lost";
    EXPECT_EQ(honest.closings.load(), 0u) << "the opening ended";
    EXPECT_EQ(honest.calls.failed, 0u) << "of " << honest.calls.made;
    EXPECT_LT(honest.calls.longestMs(), 1000.0);
    if (residentMemoryTells)
        EXPECT_LT(peak.grown(), bound + bound / 4 + stalledQuarantine) << "the hub passed its bound";
}

INSTANTIATE_TEST_SUITE_P(HostilePeers, SilentSubscribersBesideSlowReaders, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "tcp" : "ipc"); });

}  // namespace
