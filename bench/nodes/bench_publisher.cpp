// The hub's publisher against a bare libzmq PUB socket of the same messages: 100 B, 4 KB,
// 64 KB, 1 MB and 8 MB bodies behind a short topic, to 1, 5, 20 and 100 libzmq subscribers
// over tcp on loopback and over ipc, each reading all it can on a thread of its own. Both
// run side by side, each with readers of its own, taking turns, in turn first, after one
// round of each not counted:
// - a flood round publishes --round-mb over the readers (2 messages at least) at once and
//   waits until every reader took every message: MB/s, 10^6 body bytes delivered over all
//   readers a second;
// - a paced round publishes one message at a time, stamped with the time of its publish, and
//   waits until every reader took it before the next: latency, from the publish to a
//   reader's receipt of the whole message, over every reader's receipts.
// Prints, for each case, both sides' median MB/s and the median of the rounds' ratios (ours
// over bare: below 1 where ours is slower), both sides' p50 and p99 latency and the ratio of
// the p99s (above 1 where ours is slower), and each side's median of the page faults a
// flood round took.
//
//   taskset -c 0,1 bench_publisher [--sizes=100,4096,65536,1048576,8388608] [--readers=1,5,20,100]
//                                  [--transports=tcp,ipc] [--rounds=5] [--round-mb=128]
//                                  [--benchmark_filter=Pair_tcp_100B_to_20] [--apart=yes] [--reader-heap=kept]
//
// `--apart=yes` runs each side's readers in a process of their own (as a hub's subscribers
// are), the two sides still taking turns: the allocator of one process then serves the
// publisher alone, whose memory its own readers' large messages otherwise share. Two more
// columns then give the median of the readers' process's page faults a flood round.
//
// `--reader-heap=kept` (with --apart=yes or --only) has the readers' processes keep the
// memory they free (their heaps never trimmed, large messages taken from them): their
// allocator otherwise gives back and takes again, in page faults, what their messages used,
// as often as the timing of what they are sent has it. This shows the publishers without it.
//
// `--only=ours|bare --transport=tcp --size=100 --readers=20 --messages=M` publishes M
// messages on one side, the readers in a process of their own, and stops, for counting the
// publisher's system calls and context switches:
//   taskset -c 0,1 strace -f -b execve -c -o ours.txt bench_publisher --only=ours --size=100 --readers=20 --messages=100000
// (the tracer lets go of the readers' process as it starts its program) against the same
// with --only=bare, and both with --messages=0 for what setting up costs. It prints the
// publisher's process's processor time and context switches a message (getrusage) too.
#include "trelk/node/zmq/transport.hpp"

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <zmq.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::size_t kibibyte = 1024, mebibyte = kibibyte * kibibyte;
// Every wait for the readers ends after this.
constexpr auto waitLimit = 60s;
// A body's first 8 bytes: its publish time (steady clock, ns) where byte 8 is `stamped`.
constexpr std::size_t stampBytes = 9;
constexpr char stamped = 1;

struct Settings {
    std::size_t roundBytes = 128 * mebibyte;
    int rounds = 5;
    std::string folder;  // of the ipc endpoints
    bool apart = false;     // each side's readers in a process of their own
    bool keptHeap = false;  // the readers' processes keep the memory they free
};
Settings settings;

std::int64_t nanosNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// What a reader took: its messages, and the latencies of the stamped ones (the latest
// stampKept, by their number), in this process or shared with the readers' own.
constexpr std::size_t stampKept = 4096;
struct alignas(64) Count {
    std::atomic<std::size_t> messages{0};
    std::atomic<std::size_t> stamps{0};
    double latencies[stampKept];
};

// Shared memory for `count` readers' counts, at a descriptor of its own (-1 where it failed).
Count* sharedCounts(int count, int& fd) {
    fd = memfd_create("publisher-readers", MFD_CLOEXEC);
    const std::size_t bytes = sizeof(Count) * std::size_t(count);
    if (fd < 0 || ftruncate(fd, off_t(bytes)) != 0) return nullptr;
    void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return at == MAP_FAILED ? nullptr : static_cast<Count*>(at);
}

// A process of this program's readers of `endpoint`, counting in the shared memory at `memfd`
// until the descriptor returned (its standard input) is closed; -1 where it did not start.
int spawnReaders(const std::string& endpoint, int count, int memfd, pid_t& pid) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_adddup2(&actions, memfd, 3);
    std::vector<std::string> args = {self, "--readers-process=" + std::to_string(count), "--endpoint=" + endpoint};
    if (settings.keptHeap) args.push_back("--reader-heap=kept");
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int failed = posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    if (failed != 0) {
        close(fds[1]);
        return -1;
    }
    return fds[1];
}

struct Readers {
    // `counts`: where to count (`count` of them), or null for counts of their own. `apart`:
    // the readers run in a process of their own (counts of their own only).
    Readers(const std::string& endpoint, int count, Count* counts = nullptr, bool apart = false)
        : counts(counts), readers(count) {
        if (!counts) {
            if (apart) {
                this->counts = sharedCounts(count, memfd);
                if (!this->counts || (keepGoing = spawnReaders(endpoint, count, memfd, child)) < 0)
                    throw std::runtime_error("the readers' process did not start");
                return;
            }
            ownCounts = std::make_unique<Count[]>(std::size_t(count));
            this->counts = ownCounts.get();
        }
        context = std::make_unique<zmq::context_t>();
        for (int i = 0; i < count; ++i) {
            sockets.push_back(std::make_unique<zmq::socket_t>(*context, zmq::socket_type::sub));
            sockets.back()->set(zmq::sockopt::linger, 0);
            sockets.back()->set(zmq::sockopt::rcvhwm, 0);
            sockets.back()->connect(endpoint);
            sockets.back()->set(zmq::sockopt::subscribe, "1");
        }
        for (int i = 0; i < count; ++i) {
            threads.emplace_back([this, i] {
                zmq::socket_t& socket = *sockets[std::size_t(i)];
                Count& mine = this->counts[i];
                zmq::pollitem_t item{static_cast<void*>(socket), 0, ZMQ_POLLIN, 0};
                while (running.load()) {
                    if (zmq::poll(&item, 1, 20ms) == 0) continue;
                    for (zmq::message_t part; socket.recv(part, zmq::recv_flags::dontwait);) {
                        if (part.more()) continue;
                        if (part.size() >= stampBytes && part.data<char>()[8] == stamped) {
                            std::int64_t sent = 0;
                            std::memcpy(&sent, part.data(), sizeof sent);
                            const std::size_t n = mine.stamps.load(std::memory_order_relaxed);
                            mine.latencies[n % stampKept] = double(nanosNow() - sent) / 1e3;
                            mine.stamps.store(n + 1, std::memory_order_release);
                        }
                        mine.messages.fetch_add(1, std::memory_order_release);
                    }
                }
            });
        }
    }
    ~Readers() {
        running = false;
        for (auto& thread : threads) thread.join();
        if (keepGoing >= 0) {
            close(keepGoing);
            int status = 0;
            waitpid(child, &status, 0);
        }
        if (memfd >= 0) {
            munmap(counts, sizeof(Count) * std::size_t(readers));
            close(memfd);
        }
    }
    bool allHave(std::size_t n) const {
        for (int i = 0; i < readers; ++i)
            if (counts[i].messages.load(std::memory_order_acquire) - base[std::size_t(i)] < n) return false;
        return true;
    }
    // Counts and latencies from now on.
    void restart() {
        base.assign(std::size_t(readers), 0);
        stampBase.assign(std::size_t(readers), 0);
        for (int i = 0; i < readers; ++i) {
            base[std::size_t(i)] = counts[i].messages.load();
            stampBase[std::size_t(i)] = counts[i].stamps.load();
        }
    }
    // Until every reader took n since the restart, within waitLimit; `idle` sleeps between looks.
    bool waitFor(std::size_t n, bool idle) const {
        const auto until = Clock::now() + waitLimit;
        while (!allHave(n)) {
            if (Clock::now() >= until) return false;
            if (idle)
                std::this_thread::sleep_for(20us);
            else
                std::this_thread::yield();
        }
        return true;
    }
    // The readers' latencies since the restart (the latest stampKept of each), once every
    // reader took what it was sent.
    std::vector<double> latencies() const {
        std::vector<double> all;
        for (int i = 0; i < readers; ++i) {
            const std::size_t end = counts[i].stamps.load(std::memory_order_acquire);
            for (std::size_t k = std::max(stampBase[std::size_t(i)], end - std::min(end, stampKept)); k < end; ++k)
                all.push_back(counts[i].latencies[k % stampKept]);
        }
        return all;
    }
    std::size_t size() const { return std::size_t(readers); }

    std::unique_ptr<zmq::context_t> context;  // where the readers run in this process
    Count* counts;
    const int readers;
    std::unique_ptr<Count[]> ownCounts;
    int memfd = -1, keepGoing = -1;  // the readers' process's shared memory and standard input
    pid_t child = -1;
    std::vector<std::unique_ptr<zmq::socket_t>> sockets;
    std::vector<std::size_t> base, stampBase;
    std::vector<std::thread> threads;
    std::atomic<bool> running{true};
};

struct Usage {
    double cpuMicros = 0, switches = 0;
};
// Processor time and context switches of this process so far.
Usage usageNow() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec),
            double(u.ru_nvcsw + u.ru_nivcsw)};
}

// Minor page faults of the whole process so far.
double faultsSoFar() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_minflt);
}

// Minor page faults of another process so far (its /proc stat's tenth field), 0 where unknown.
double faultsOf(pid_t pid) {
    if (pid <= 0) return 0;
    FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!file) return 0;
    char text[1024] = {};
    const std::size_t got = std::fread(text, 1, sizeof text - 1, file);
    std::fclose(file);
    text[got] = 0;
    const char* field = std::strrchr(text, ')');  // past the name, which may hold spaces
    // Fields 3 to 9 after it, then the minor faults.
    for (int skip = 0; skip < 8 && field; ++skip) field = std::strchr(field + 1, ' ');
    return field ? std::strtod(field + 1, nullptr) : 0;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double quantile(std::vector<double>& sorted, double q) {
    if (sorted.empty()) return 0;
    return sorted[std::min(sorted.size() - 1, std::size_t(double(sorted.size()) * q))];
}

// A publisher: ours, or a bare PUB socket.
class Publishing {
public:
    Publishing(bool ours, zmq::context_t& context, const std::string& endpoint) {
        if (ours) {
            own_ = std::make_unique<trelk::Publisher>(context, endpoint);
            return;
        }
        bare_ = std::make_unique<zmq::socket_t>(context, zmq::socket_type::pub);
        bare_->set(zmq::sockopt::linger, 0);
        bare_->set(zmq::sockopt::sndhwm, 0);
        bare_->bind(endpoint);
    }
    std::string endpoint() const { return own_ ? own_->lastEndpoint() : bare_->get(zmq::sockopt::last_endpoint); }
    void publish(zmq::message_t body) {
        if (own_) {
            own_->sendMultipart(zmq::message_t("1", 1), std::move(body));
            return;
        }
        bare_->send(zmq::str_buffer("1"), zmq::send_flags::sndmore);
        bare_->send(body, zmq::send_flags::none);
    }
    // The body made first, then stamped, then published.
    void publishStamped(const std::string& bytes) {
        zmq::message_t body(bytes.data(), bytes.size());
        const std::int64_t now = nanosNow();
        std::memcpy(body.data(), &now, sizeof now);
        body.data<char>()[8] = stamped;
        publish(std::move(body));
    }

private:
    std::unique_ptr<trelk::Publisher> own_;
    std::unique_ptr<zmq::socket_t> bare_;
};

// A publisher with its readers.
struct Side {
    Publishing publisher;
    std::unique_ptr<Readers> readers;
    std::vector<double> rates;      // MB/s of each flood round
    std::vector<double> faults;     // of each flood round
    std::vector<double> readerFaults;  // of the readers' process, each flood round (apart)
    std::vector<double> latencies;  // of every paced round, us
    bool failed = false;

    // Publishes until every reader took a message: then the subscriptions are in; those on
    // their way are let come before the counts start.
    bool connect() {
        readers->restart();
        const auto until = Clock::now() + waitLimit;
        while (!readers->allHave(1)) {
            if (Clock::now() >= until) return false;
            publisher.publish(zmq::message_t(1));
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(300ms);
        return true;
    }
    // MB/s over the readers.
    double flood(const std::string& bytes, std::size_t batch) {
        readers->restart();
        const double before = faultsSoFar(), readersBefore = faultsOf(readers->child);
        const auto start = Clock::now();
        for (std::size_t i = 0; i < batch; ++i) publisher.publish(zmq::message_t(bytes.data(), bytes.size()));
        if (!readers->waitFor(batch, false)) failed = true;
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        faults.push_back(faultsSoFar() - before);
        readerFaults.push_back(faultsOf(readers->child) - readersBefore);
        return double(bytes.size()) * double(batch) * double(readers->size()) / seconds / 1e6;
    }
    void paced(const std::string& bytes, std::size_t count) {
        readers->restart();
        for (std::size_t i = 1; i <= count && !failed; ++i) {
            publisher.publishStamped(bytes);
            if (!readers->waitFor(i, true)) failed = true;
        }
        const std::vector<double> taken = readers->latencies();
        latencies.insert(latencies.end(), taken.begin(), taken.end());
    }
};

struct Result {
    std::string transport;
    std::size_t size;
    int readers;
    double oursRate, bareRate, rateRatio, oursP50, bareP50, oursP99, bareP99, oursFaults, bareFaults;
    double oursReaderFaults, bareReaderFaults;
    bool failed;
};
std::vector<Result> results;

std::string endpointFor(const std::string& transport, const std::string& name) {
    return transport == "ipc" ? "ipc://" + settings.folder + "/" + name : "tcp://127.0.0.1:*";
}

std::string sizeName(std::size_t size) {
    if (size >= mebibyte && size % mebibyte == 0) return std::to_string(size / mebibyte) + "MB";
    if (size >= kibibyte && size % kibibyte == 0) return std::to_string(size / kibibyte) + "KB";
    return std::to_string(size) + "B";
}

void pair(benchmark::State& state, const std::string& transport, std::size_t size, int count) {
    static int pairs = 0;
    const std::string tag = std::to_string(pairs++);
    zmq::context_t context;
    Side ours{Publishing(true, context, endpointFor(transport, "ours-" + tag)), {}, {}, {}, {}, {}};
    Side bare{Publishing(false, context, endpointFor(transport, "bare-" + tag)), {}, {}, {}, {}, {}};
    ours.readers = std::make_unique<Readers>(ours.publisher.endpoint(), count, nullptr, settings.apart);
    bare.readers = std::make_unique<Readers>(bare.publisher.endpoint(), count, nullptr, settings.apart);
    if (!ours.connect() || !bare.connect()) {
        state.SkipWithError("the readers did not connect");
        return;
    }
    const std::size_t delivered = size * std::size_t(count);
    const std::size_t batch = std::max<std::size_t>(2, settings.roundBytes / delivered);
    const std::size_t paced = std::clamp<std::size_t>(2 * settings.roundBytes / delivered, 5, 100);
    std::string bytes(size, 'x');
    bytes[8] = 0;
    std::vector<double> ratios;
    for (auto _ : state) {
        ours.flood(bytes, batch);
        bare.flood(bytes, batch);
        for (Side* side : {&ours, &bare}) {
            side->faults.clear();
            side->readerFaults.clear();
        }
        for (int r = 0; r < settings.rounds; ++r) {
            Side& first = r % 2 ? bare : ours;
            Side& second = r % 2 ? ours : bare;
            for (Side* side : {&first, &second}) side->rates.push_back(side->flood(bytes, batch));
            ratios.push_back(ours.rates.back() / bare.rates.back());
            for (Side* side : {&first, &second}) side->paced(bytes, paced);
        }
    }
    std::sort(ours.latencies.begin(), ours.latencies.end());
    std::sort(bare.latencies.begin(), bare.latencies.end());
    Result r{transport,
             size,
             count,
             median(ours.rates),
             median(bare.rates),
             median(ratios),
             quantile(ours.latencies, 0.5),
             quantile(bare.latencies, 0.5),
             quantile(ours.latencies, 0.99),
             quantile(bare.latencies, 0.99),
             median(ours.faults),
             median(bare.faults),
             median(ours.readerFaults),
             median(bare.readerFaults),
             ours.failed || bare.failed};
    state.counters["ours_MBps"] = r.oursRate;
    state.counters["bare_MBps"] = r.bareRate;
    state.counters["ratio"] = r.rateRatio;
    state.counters["ours_p99_us"] = r.oursP99;
    state.counters["bare_p99_us"] = r.bareP99;
    if (r.failed) state.SkipWithError("readers missed messages within the wait");
    results.push_back(r);
}

// The value of `--name=` (taken out of the arguments), or `fallback`.
std::string takeOption(int& argc, char** argv, const std::string& name, const std::string& fallback) {
    const std::string prefix = "--" + name + "=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) != 0) continue;
        const std::string value = argv[i] + prefix.size();
        std::copy(argv + i + 1, argv + argc, argv + i);
        --argc;
        return value;
    }
    return fallback;
}

std::vector<std::string> listOf(const std::string& list) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        out.push_back(list.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

// The readers' process of --only and --apart: counts in the shared memory at descriptor 3,
// until its standard input ends.
int readersProcess(const std::string& endpoint, int count, bool keptHeap) {
    if (keptHeap) {
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
    }
    void* at = mmap(nullptr, sizeof(Count) * std::size_t(count), PROT_READ | PROT_WRITE, MAP_SHARED, 3, 0);
    if (at == MAP_FAILED) return 1;
    Readers readers(endpoint, count, static_cast<Count*>(at));
    for (char byte = 0;;) {
        const ssize_t got = read(0, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return 0;
    }
}

// One side alone, its readers in a process of their own.
int onlyOneSide(bool ours, const std::string& transport, std::size_t size, int count, std::size_t messages) {
    zmq::context_t context;
    Publishing publisher(ours, context, endpointFor(transport, ours ? "ours" : "bare"));
    std::unique_ptr<Readers> readers;
    try {
        readers = std::make_unique<Readers>(publisher.endpoint(), count, nullptr, true);
    } catch (const std::runtime_error&) {
        return 1;
    }
    bool ok = true;
    auto until = Clock::now() + waitLimit;
    readers->restart();
    while (!readers->allHave(1) && (ok = Clock::now() < until)) {
        publisher.publish(zmq::message_t(1));
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(300ms);
    readers->restart();
    const std::string bytes(size, 'x');
    const Usage before = usageNow();
    const auto start = Clock::now();
    for (std::size_t i = 0; i < messages && ok; ++i) publisher.publish(zmq::message_t(bytes.data(), bytes.size()));
    until = Clock::now() + waitLimit;
    while (ok && !readers->allHave(messages) && (ok = Clock::now() < until)) std::this_thread::sleep_for(50us);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const Usage after = usageNow();
    readers.reset();  // its process ends
    const double n = double(std::max<std::size_t>(1, messages));
    std::printf("%s: %zu messages of %zu B to %d readers over %s in %.3f s, %.1f MB/s; the publisher's process: "
                "%.2f us of processor and %.3f context switches a message%s\n",
                ours ? "ours" : "bare", messages, size, count, transport.c_str(), seconds,
                double(size * messages) * count / seconds / 1e6, (after.cpuMicros - before.cpuMicros) / n,
                (after.switches - before.switches) / n, ok ? "" : ", not all taken within the wait");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string readersOf = takeOption(argc, argv, "readers-process", "");
    if (!readersOf.empty())
        return readersProcess(takeOption(argc, argv, "endpoint", ""), std::stoi(readersOf),
                              takeOption(argc, argv, "reader-heap", "system") == "kept");
    signal(SIGPIPE, SIG_IGN);
    char folder[] = "/tmp/velto-publisher-XXXXXX";
    if (!mkdtemp(folder)) return 1;
    settings.folder = folder;
    const std::string only = takeOption(argc, argv, "only", "");
    const std::vector<std::string> sizes = listOf(takeOption(argc, argv, "sizes", "100,4096,65536,1048576,8388608"));
    const std::vector<std::string> readers = listOf(takeOption(argc, argv, "readers", "1,5,20,100"));
    const std::vector<std::string> transports = listOf(takeOption(argc, argv, "transports", "tcp,ipc"));
    settings.rounds = std::max(1, std::stoi(takeOption(argc, argv, "rounds", "5")));
    settings.roundBytes = std::size_t(std::stod(takeOption(argc, argv, "round-mb", "128")) * double(mebibyte));
    settings.apart = takeOption(argc, argv, "apart", "no") == "yes";
    const std::string heap = takeOption(argc, argv, "reader-heap", "system");
    settings.keptHeap = heap == "kept";
    if ((heap != "system" && !settings.keptHeap) || (settings.keptHeap && !settings.apart && only.empty())) {
        std::fprintf(stderr, "bench_publisher: --reader-heap is system or kept, and kept only with --apart=yes or --only "
                             "(where the readers have a process of their own), not '%s' here\n", heap.c_str());
        return 2;
    }
    int status = 0;
    if (!only.empty()) {
        status = onlyOneSide(only == "ours", takeOption(argc, argv, "transport", "tcp"),
                             std::stoull(takeOption(argc, argv, "size", "100")),
                             std::stoi(readers.front()),
                             std::stoull(takeOption(argc, argv, "messages", "100000")));
    } else {
        benchmark::Initialize(&argc, argv);
        for (const std::string& transport : transports)
            for (const std::string& count : readers)
                for (const std::string& size : sizes) {
                    const std::size_t bytes = std::max<std::size_t>(stampBytes, std::stoull(size));
                    const int n = std::stoi(count);
                    benchmark::RegisterBenchmark(("Pair_" + transport + "_" + sizeName(bytes) + "_to_" + count).c_str(),
                                                 [=](benchmark::State& state) { pair(state, transport, bytes, n); })
                        ->UseRealTime()
                        ->Unit(benchmark::kMillisecond)
                        ->Iterations(1);
                }
        benchmark::RunSpecifiedBenchmarks();
        std::printf("\n%-4s %6s %7s %10s %10s %6s %10s %10s %10s %10s %6s %9s %9s%s\n", "", "size", "readers", "ours MB/s",
                    "bare MB/s", "ratio", "ours p50", "bare p50", "ours p99", "bare p99", "ratio", "ours flt", "bare flt",
                    settings.apart ? "  ours rflt  bare rflt" : "");
        for (const Result& r : results) {
            std::printf("%-4s %6s %7d %10.1f %10.1f %6.2f %10.1f %10.1f %10.1f %10.1f %6.2f %9.0f %9.0f",
                        r.transport.c_str(), sizeName(r.size).c_str(), r.readers, r.oursRate, r.bareRate, r.rateRatio,
                        r.oursP50, r.bareP50, r.oursP99, r.bareP99, r.bareP99 > 0 ? r.oursP99 / r.bareP99 : 0,
                        r.oursFaults, r.bareFaults);
            if (settings.apart) std::printf(" %10.0f %10.0f", r.oursReaderFaults, r.bareReaderFaults);
            std::printf("%s\n", r.failed ? "  (missed within the wait)" : "");
        }
        std::printf("MB/s ratio: ours over bare, median of the rounds' (target >= 0.9); p50, p99: latency in us of paced "
                    "messages, from publish to a reader's receipt (target: p99 ratio <= 1.5)\n");
        benchmark::Shutdown();
    }
    // The ipc endpoints' files, then their folder.
    if (DIR* dir = opendir(folder)) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') unlink((std::string(folder) + "/" + entry->d_name).c_str());
        closedir(dir);
    }
    rmdir(folder);
    return status;
}
