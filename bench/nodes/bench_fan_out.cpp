// Content updates of one hub's store mirrored to N client nodes, each in a process of its
// own and an observer of the store (every change goes to every observer), while the hub's
// main thread inserts and erases elements, next to a bare libzmq PUB that sends the same
// update frames (the topic, then the same body bytes) to N libzmq SUB readers, each in a
// process of its own too. Both sides' clients stay up for a client count while the two take
// turns in timed rounds (after one of each not counted), in turn first; the hub keeps at most
// --window changes ahead of the slowest client, so that nothing is dropped. Client node ids
// are 1000 and up: none is a prefix of another (subscriptions match by prefix).
//
// Prints, per client count, each side's median updates mirrored a second (changes that
// reached every client) and deliveries a second (updates times clients), their ratio (ours
// over bare; the spread of the rounds' ratios beside it), the hub's and the clients'
// processor time per delivery, and the hub's and the clients' context switches per delivery.
// The last lines give ours deliveries at each count above 4 over those at 4: from the table,
// whose counts are measured one after the other, and from rounds of each count alternated
// with rounds of 4 clients kept up beside it (the median of the pairs' ratios and their
// spread), which a machine whose speed drifts between the counts' turns moves less.
//
//   taskset -c 0,1 bench_fan_out [--clients=1,4,16,64,200] [--rounds=3] [--seconds=0.5]
//                                [--transport=tcp|ipc] [--window=1000]
//
// `--only=ours|bare --clients=N --changes=C` makes C changes to N clients on one side and
// stops, for counting system calls and wake-ups of one side alone:
//   taskset -c 0,1 strace -f -b execve -c -o hub.txt bench_fan_out --only=ours --clients=64 --changes=800
//       (the hub alone: the tracer lets go of each client as it starts its program)
//   taskset -c 0,1 strace -f -c -o all.txt bench_fan_out --only=ours --clients=64 --changes=800
//       (hub and clients; the clients' share is the difference)
//   taskset -c 0,1 perf stat -e context-switches bench_fan_out --only=ours --clients=64 --changes=800
//       (hub and clients)
// against the same with --only=bare, and both with --changes=0 for what starting costs. It
// prints its own counts too: processor time and context switches (getrusage) of the hub's
// process and of the clients' over the changes alone.
#include "trelk/node/invoker.hpp"
#include "trelk/node/message_channel.hpp"
#include "trelk/node/node.hpp"
#include "trelk/node/rpc.hpp"
#include "trelk/node/store.hpp"
#include "trelk/node/zmq/frames.hpp"
#include "trelk/node/zmq/transport_limits.hpp"

#include <zmq.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace {

struct Part {
    std::uint64_t id(std::uint64_t value) const { return value; }
};

}  // namespace

TRELK_REFLECT(Part) { TRELK_METHODS(id); };
TRELK_SERVE(Part);

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t firstClientId = 1000;
constexpr int maxClients = 1000;  // ids stay at four digits
// A client's end in the descriptors it is started with.
constexpr int commandFd = 3, slotsFd = 4;

// What a client shares with the hub's process, one cache line each.
struct alignas(64) Slot {
    std::atomic<std::uint64_t> received;  // content updates taken
    std::atomic<std::uint32_t> ready;     // opened the store (a bare reader: first message taken)
    std::atomic<std::uint32_t> reports;   // usage reports written
    std::atomic<std::int64_t> cpuMicros;  // at the last report
    std::atomic<std::int64_t> switches;   // voluntary and involuntary, at the last report
};

struct Usage {
    double cpuMicros = 0, switches = 0;
};

Usage usageOf(int who) {
    rusage u{};
    getrusage(who, &u);
    return {double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec),
            double(u.ru_nvcsw + u.ru_nivcsw)};
}

std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
    const std::string prefix = "--" + name + "=";
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) return argv[i] + prefix.size();
    return fallback;
}

std::vector<int> numbers(const std::string& list) {
    std::vector<int> out;
    for (std::size_t at = 0; at < list.size();) {
        const std::size_t comma = std::min(list.find(',', at), list.size());
        out.push_back(std::stoi(list.substr(at, comma - at)));
        at = comma + 1;
    }
    return out;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

Slot* mapSlots(int fd, int count) {
    void* at = mmap(nullptr, sizeof(Slot) * std::size_t(count), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (at == MAP_FAILED) throw std::runtime_error("mmap of the clients' slots failed");
    return static_cast<Slot*>(at);
}

// A client's loop on its command pipe: a byte asks for a usage report, the pipe's end (the
// hub's process closed it or ended) ends the client. `other`, when not null, is served
// beside it in the same poll.
template <class Other>
void serveCommands(Slot& slot, zmq::socket_t* other, Other&& onOther) {
    while (true) {
        zmq::pollitem_t items[2] = {{nullptr, commandFd, ZMQ_POLLIN, 0}, {other ? other->handle() : nullptr, 0, ZMQ_POLLIN, 0}};
        zmq::poll(items, other ? 2 : 1, 1000ms);
        if (other && (items[1].revents & ZMQ_POLLIN)) onOther();
        if (!(items[0].revents & (ZMQ_POLLIN | ZMQ_POLLERR))) continue;
        char command = 0;
        const ssize_t got = read(commandFd, &command, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        const Usage usage = usageOf(RUSAGE_SELF);
        slot.cpuMicros.store(std::int64_t(usage.cpuMicros));
        slot.switches.store(std::int64_t(usage.switches));
        slot.reports.fetch_add(1);
    }
}

// A client node that opens the hub's store and counts the updates it is sent.
int nodeClient(Slot& slot, std::uint64_t id, const std::string& pull, const std::string& pub) {
    trelk::ClientNode client(pull, pub, id, 100);
    client.dispatcher.setOnResponseMessageCommandCallback(trelk::StoreCommand::contentUpdate, [&slot](std::istream& s) {
        const auto listing = trelk::deserializeElement<std::vector<trelk::ElementDescription>>(s);
        if (!listing.empty()) slot.received.fetch_add(1, std::memory_order_relaxed);
    });
    // Opens the store until one opening is answered: a request that left before the
    // client's subscription reached the hub gets no answer, and one refused at once (the
    // link not up yet) is tried again a step later.
    const auto step = 20ms;
    for (int attempt = 0; attempt < 1500 && !slot.ready.load(); ++attempt) {
        auto rpc = trelk::makeRPCFuture<std::vector<trelk::ElementDescription>>();
        trelk::messages::Call call = trelk::makeCall(0, trelk::noId, trelk::StoreCommand::report, 0, {}, rpc);
        call.keepHandlersFor = step;
        const auto sent = Clock::now();
        client.channel.enqueue(std::move(call));
        if (rpc.future.wait_for(step) != std::future_status::ready) continue;
        try {
            rpc.future.get();
            slot.ready.store(1);
        } catch (const std::exception&) {
            std::this_thread::sleep_until(sent + step);
        }
    }
    serveCommands(slot, nullptr, [] {});
    return 0;
}

// A bare SUB reader of its own topic, counting the messages it takes.
int bareClient(Slot& slot, std::uint64_t id, const std::string& pub) {
    zmq::context_t context;
    zmq::socket_t sub(context, zmq::socket_type::sub);
    sub.set(zmq::sockopt::linger, 0);
    sub.set(zmq::sockopt::rcvhwm, trelk::TransportLimits::receiveHighWaterMark);
    sub.connect(pub);
    sub.set(zmq::sockopt::subscribe, std::to_string(id));
    serveCommands(slot, &sub, [&] {
        for (zmq::message_t part; sub.recv(part, zmq::recv_flags::dontwait);)
            if (!part.more()) {
                slot.received.fetch_add(1, std::memory_order_relaxed);
                slot.ready.store(1, std::memory_order_relaxed);
            }
    });
    return 0;
}

enum class Kind { ours, bare };
const char* nameOf(Kind kind) { return kind == Kind::ours ? "ours" : "bare"; }

// N client processes of one kind, started from this program.
class Clients {
public:
    Clients(Kind kind, int count, const std::string& pull, const std::string& pub) : count_(count) {
        memfd_ = memfd_create("fan-out-slots", MFD_CLOEXEC);
        if (memfd_ < 0 || ftruncate(memfd_, off_t(sizeof(Slot) * std::size_t(count))) != 0)
            throw std::runtime_error("no shared memory for the clients");
        slots_ = mapSlots(memfd_, count);
        char self[4096] = {};
        const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
        if (length <= 0) throw std::runtime_error("cannot find this program");
        for (int i = 0; i < count; ++i) {
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_adddup2(&actions, fds[0], commandFd);
            posix_spawn_file_actions_adddup2(&actions, memfd_, slotsFd);
            std::vector<std::string> args = {self,
                                             std::string("--client=") + nameOf(kind),
                                             "--id=" + std::to_string(firstClientId + std::uint64_t(i)),
                                             "--slot=" + std::to_string(i),
                                             "--slots=" + std::to_string(count),
                                             "--pull=" + pull,
                                             "--pub=" + pub};
            std::vector<char*> argv;
            for (auto& arg : args) argv.push_back(arg.data());
            argv.push_back(nullptr);
            pid_t pid = -1;
            const int failed = posix_spawn(&pid, self, &actions, nullptr, argv.data(), environ);
            posix_spawn_file_actions_destroy(&actions);
            close(fds[0]);
            if (failed != 0) {
                close(fds[1]);
                throw std::runtime_error("cannot start a client");
            }
            pids_.push_back(pid);
            commands_.push_back(fds[1]);
        }
    }
    ~Clients() {
        for (const int fd : commands_) close(fd);
        const auto until = Clock::now() + 5s;
        for (const pid_t pid : pids_) {
            int status = 0;
            while (waitpid(pid, &status, WNOHANG) == 0) {
                if (Clock::now() >= until) {
                    kill(pid, SIGKILL);
                    waitpid(pid, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(1ms);
            }
        }
        munmap(slots_, sizeof(Slot) * std::size_t(count_));
        close(memfd_);
    }
    Clients(const Clients&) = delete;
    Clients& operator=(const Clients&) = delete;

    int count() const { return count_; }
    Slot& slot(int i) { return slots_[i]; }
    std::uint64_t id(int i) const { return firstClientId + std::uint64_t(i); }

    // Whether every client is ready within `limit`; `poke` is run every 2 ms for those not yet.
    template <class Poke>
    bool awaitReady(std::chrono::milliseconds limit, Poke&& poke) {
        const auto until = Clock::now() + limit;
        while (Clock::now() < until) {
            bool all = true;
            for (int i = 0; i < count_; ++i)
                if (!slots_[i].ready.load()) {
                    all = false;
                    poke(i);
                }
            if (all) return true;
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    // Every client's updates taken so far.
    std::vector<std::uint64_t> received() const {
        std::vector<std::uint64_t> out(static_cast<std::size_t>(count_));
        for (int i = 0; i < count_; ++i) out[std::size_t(i)] = slots_[i].received.load();
        return out;
    }
    // The fewest updates taken since `base` by any client.
    std::uint64_t fewestSince(const std::vector<std::uint64_t>& base) const {
        std::uint64_t fewest = ~std::uint64_t(0);
        for (int i = 0; i < count_; ++i) fewest = std::min(fewest, slots_[i].received.load() - base[std::size_t(i)]);
        return fewest;
    }

    // The clients' processor time and context switches so far, summed; within 5 s.
    Usage usage() {
        std::vector<std::uint32_t> before(static_cast<std::size_t>(count_));
        for (int i = 0; i < count_; ++i) before[std::size_t(i)] = slots_[i].reports.load();
        const char ask = 'u';
        for (const int fd : commands_)
            if (write(fd, &ask, 1) != 1) throw std::runtime_error("a client has gone");
        const auto until = Clock::now() + 5s;
        Usage sum;
        for (int i = 0; i < count_; ++i) {
            while (slots_[i].reports.load() == before[std::size_t(i)]) {
                if (Clock::now() >= until) throw std::runtime_error("a client did not report its usage");
                std::this_thread::sleep_for(100us);
            }
            sum.cpuMicros += double(slots_[i].cpuMicros.load());
            sum.switches += double(slots_[i].switches.load());
        }
        return sum;
    }

private:
    int count_;
    int memfd_ = -1;
    Slot* slots_ = nullptr;
    std::vector<pid_t> pids_;
    std::vector<int> commands_;
};

struct Options {
    std::string transport = "tcp";
    std::string folder;  // of the ipc endpoints
    double seconds = 0.5;
    std::uint64_t window = 1000;
};

std::string endpoint(const Options& options, const std::string& name) {
    return options.transport == "ipc" ? "ipc://" + options.folder + "/" + name : "tcp://127.0.0.1:*";
}

// One round's figures.
struct Round {
    double changes = 0, seconds = 0;
    Usage hub, clients;
    std::uint64_t lost = 0;
    double updatesPerSecond() const { return seconds > 0 ? changes / seconds : 0; }
};

// A hub that makes changes, and its clients.
class Side {
public:
    Side(Kind kind, int count, const Options& options) : kind_(kind), options_(options) {
        if (kind == Kind::ours) {
            hub_ = std::make_unique<trelk::ServerNode>(endpoint(options, "hub-in"), endpoint(options, "hub-out"), 0, 100);
            clients_ = std::make_unique<Clients>(kind, count, hub_->receiver.lastEndpoint(),
                                                 hub_->forwarder.sender().lastEndpoint());
            ready_ = clients_->awaitReady(std::chrono::milliseconds(30000 + 300 * count), [](int) {});
        } else {
            pub_.set(zmq::sockopt::linger, 0);
            pub_.set(zmq::sockopt::sndhwm, trelk::TransportLimits::highWaterMark);
            pub_.bind(endpoint(options, "bare-out"));
            clients_ = std::make_unique<Clients>(kind, count, "", pub_.get(zmq::sockopt::last_endpoint));
            frames(count);
            // Probes, until each reader took one; then those on their way are let come.
            auto lastProbe = Clock::now();
            ready_ = clients_->awaitReady(std::chrono::milliseconds(30000 + 300 * count), [&](int i) {
                pub_.send(zmq::message_t(headers_[std::size_t(i)].data(), headers_[std::size_t(i)].size()),
                          zmq::send_flags::sndmore);
                pub_.send(zmq::str_buffer("probe"), zmq::send_flags::none);
                lastProbe = Clock::now();
            });
            std::this_thread::sleep_until(lastProbe + 200ms);
        }
    }
    ~Side() {
        if (hub_)
            for (int i = 0; i < clients_->count(); ++i) hub_->store.removeObserverNode(clients_->id(i));
        clients_.reset();
    }

    bool ready() const { return ready_; }
    Kind kind() const { return kind_; }

    // Changes for `seconds` (or `changes` of them, when not negative), then waits until every
    // client took every update, for 30 s at most.
    Round round(double seconds, std::int64_t changes) {
        Round r;
        const std::vector<std::uint64_t> base = clients_->received();
        const Usage clientsBefore = clients_->usage(), hubBefore = usageOf(RUSAGE_SELF);
        const auto start = Clock::now();
        const auto stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        std::uint64_t made = 0, fewest = 0;
        while (changes < 0 ? (made % 64 != 0 || Clock::now() < stop) : made < std::uint64_t(changes)) {
            if (made - fewest >= options_.window) {
                fewest = clients_->fewestSince(base);
                if (made - fewest >= options_.window) {
                    std::this_thread::sleep_for(100us);
                    continue;
                }
            }
            change(made);
            ++made;
        }
        const auto until = Clock::now() + 30s;
        while ((fewest = clients_->fewestSince(base)) < made && Clock::now() < until) std::this_thread::sleep_for(50us);
        r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        r.changes = double(made);
        const Usage hubAfter = usageOf(RUSAGE_SELF), clientsAfter = clients_->usage();
        r.hub = {hubAfter.cpuMicros - hubBefore.cpuMicros, hubAfter.switches - hubBefore.switches};
        r.clients = {clientsAfter.cpuMicros - clientsBefore.cpuMicros, clientsAfter.switches - clientsBefore.switches};
        const std::vector<std::uint64_t> now = clients_->received();
        for (std::size_t i = 0; i < now.size(); ++i) r.lost += made - std::min<std::uint64_t>(made, now[i] - base[i]);
        return r;
    }

private:
    // Change `n`: an insert of an element, or the erase of the one inserted before.
    void change(std::uint64_t n) {
        if (kind_ == Kind::ours) {
            if (n % 2 == 0) {
                char name[16];
                std::snprintf(name, sizeof name, "e%07u", unsigned(n % 10000000));
                inserted_ = hub_->store.insert(name, std::make_unique<Part>());
            } else {
                hub_->store.erase(inserted_);
            }
            return;
        }
        for (std::size_t i = 0; i < headers_.size(); ++i) {
            pub_.send(zmq::message_t(headers_[i].data(), headers_[i].size()), zmq::send_flags::sndmore);
            pub_.send(zmq::message_t(bodies_[i].data(), bodies_[i].size()), zmq::send_flags::none);
        }
    }

    // The frames the hub sends each client for an insert.
    void frames(int count) {
        trelk::MessageChannel channel;
        trelk::Store store(channel, 0);
        store.addObserverNode(firstClientId);
        store.insert("e0000000", std::make_unique<Part>());
        trelk::Message update;
        if (!channel.try_dequeue(update)) throw std::runtime_error("the store sent no update");
        for (int i = 0; i < count; ++i) {
            std::get<trelk::messages::Response>(update).destination = clients_->id(i);
            const zmq::message_t header = trelk::messageHeader(clients_->id(i));
            const zmq::message_t body = trelk::messageBody(update);
            headers_.emplace_back(header.data<char>(), header.size());
            bodies_.emplace_back(body.data<char>(), body.size());
        }
    }

    Kind kind_;
    const Options& options_;
    std::unique_ptr<trelk::ServerNode> hub_;
    trelk::StoreRef inserted_{};
    zmq::context_t context_;
    zmq::socket_t pub_{context_, zmq::socket_type::pub};
    std::vector<std::string> headers_, bodies_;
    std::unique_ptr<Clients> clients_;
    bool ready_ = false;
};

struct Figures {
    double updates = 0, hubMicros = 0, clientMicros = 0, hubSwitches = 0, clientSwitches = 0;
};

Figures figuresOf(const std::vector<Round>& rounds, int clients) {
    std::vector<double> rates, hub, client, hubSwitches, clientSwitches;
    for (const Round& r : rounds) {
        const double deliveries = std::max(1.0, r.changes * clients);
        rates.push_back(r.updatesPerSecond());
        hub.push_back(r.hub.cpuMicros / deliveries);
        client.push_back(r.clients.cpuMicros / deliveries);
        hubSwitches.push_back(r.hub.switches / deliveries);
        clientSwitches.push_back(r.clients.switches / deliveries);
    }
    return {median(rates), median(hub), median(client), median(hubSwitches), median(clientSwitches)};
}

int onlyOneSide(const Options& options, Kind kind, int clients, std::int64_t changes) {
    Side side(kind, clients, options);
    if (!side.ready()) {
        std::fprintf(stderr, "the clients did not all start\n");
        return 1;
    }
    const Round r = side.round(0, changes);
    const double deliveries = std::max(1.0, r.changes * clients);
    std::printf("%s: %d clients, %.0f changes in %.3f s, %.0f updates/s, %.0f deliveries/s, lost %llu; per delivery: "
                "hub %.2f us and %.3f context switches, clients %.2f us and %.3f context switches\n",
                nameOf(kind), clients, r.changes, r.seconds, r.updatesPerSecond(), r.updatesPerSecond() * clients,
                static_cast<unsigned long long>(r.lost), r.hub.cpuMicros / deliveries, r.hub.switches / deliveries,
                r.clients.cpuMicros / deliveries, r.clients.switches / deliveries);
    return r.lost == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string client = option(argc, argv, "client", "");
    if (!client.empty()) {
        const int slots = std::stoi(option(argc, argv, "slots", "1"));
        Slot& slot = mapSlots(slotsFd, slots)[std::stoi(option(argc, argv, "slot", "0"))];
        const std::uint64_t id = std::stoull(option(argc, argv, "id", "1000"));
        const int status = client == "ours" ? nodeClient(slot, id, option(argc, argv, "pull", ""), option(argc, argv, "pub", ""))
                                            : bareClient(slot, id, option(argc, argv, "pub", ""));
        // The hub's process has what it needs: nothing is left to hand over.
        _exit(status);
    }
    signal(SIGPIPE, SIG_IGN);
    Options options;
    options.transport = option(argc, argv, "transport", "tcp");
    options.seconds = std::stod(option(argc, argv, "seconds", "0.5"));
    options.window = std::stoull(option(argc, argv, "window", "1000"));
    if (options.transport == "ipc") {
        char folder[] = "/tmp/velto-fan-out-XXXXXX";
        if (!mkdtemp(folder)) return 1;
        options.folder = folder;
    }
    std::vector<int> counts = numbers(option(argc, argv, "clients", "1,4,16,64,200"));
    for (int& count : counts) count = std::clamp(count, 1, maxClients);
    const std::string only = option(argc, argv, "only", "");
    int status = 0;
    if (!only.empty()) {
        status = onlyOneSide(options, only == "bare" ? Kind::bare : Kind::ours, counts.front(),
                             std::stoll(option(argc, argv, "changes", "1000")));
    } else {
        const int rounds = std::max(1, std::stoi(option(argc, argv, "rounds", "3")));
        std::printf("%s, %.2f s rounds, %d rounds a side, window %llu changes\n", options.transport.c_str(),
                    options.seconds, rounds, static_cast<unsigned long long>(options.window));
        std::printf("%7s %12s %12s %13s %13s %6s %13s %15s %17s %19s\n", "clients", "ours upd/s", "bare upd/s",
                    "ours deliv/s", "bare deliv/s", "ratio", "rounds' ratio", "hub us/deliv", "client us/deliv",
                    "ctxsw/deliv hub,cl");
        std::printf("%7s %12s %12s %13s %13s %6s %13s %15s %17s %19s\n", "", "", "", "", "", "", "", "ours bare",
                    "ours bare", "ours | bare");
        double atFour = 0;
        std::vector<std::pair<int, double>> deliveries;
        // Ours at 4 clients, kept for rounds alternated with each larger count's.
        std::unique_ptr<Side> four;
        struct Alternated {
            int count;
            double median, low, high;
        };
        std::vector<Alternated> alternated;
        for (const int count : counts) {
            std::unique_ptr<Side> ours = std::make_unique<Side>(Kind::ours, count, options);
            std::unique_ptr<Side> bare = std::make_unique<Side>(Kind::bare, count, options);
            if (!ours->ready() || !bare->ready()) {
                std::printf("%7d  the clients did not all start\n", count);
                status = 1;
                continue;
            }
            ours->round(options.seconds / 2, -1);
            bare->round(options.seconds / 2, -1);
            std::vector<Round> ourRounds, bareRounds;
            std::vector<double> ratios;
            std::uint64_t lost = 0;
            for (int r = 0; r < rounds; ++r) {
                Side& first = r % 2 ? *bare : *ours;
                Side& second = r % 2 ? *ours : *bare;
                for (Side* side : {&first, &second}) {
                    const Round round = side->round(options.seconds, -1);
                    lost += round.lost;
                    (side->kind() == Kind::ours ? ourRounds : bareRounds).push_back(round);
                }
                ratios.push_back(ourRounds.back().updatesPerSecond() / bareRounds.back().updatesPerSecond());
            }
            bare.reset();
            if (four && count > 4) {
                std::vector<double> pairs;
                for (int r = 0; r < rounds; ++r) {
                    Round at[2];
                    for (int k = 0; k < 2; ++k) {
                        const bool many = (k + r) % 2 != 0;
                        at[many ? 1 : 0] = (many ? *ours : *four).round(options.seconds, -1);
                        lost += at[many ? 1 : 0].lost;
                    }
                    pairs.push_back(at[1].updatesPerSecond() * count / (at[0].updatesPerSecond() * 4));
                }
                std::sort(pairs.begin(), pairs.end());
                alternated.push_back({count, median(pairs), pairs.front(), pairs.back()});
            }
            if (count == 4)
                four = std::move(ours);
            else
                ours.reset();
            const Figures o = figuresOf(ourRounds, count), b = figuresOf(bareRounds, count);
            std::sort(ratios.begin(), ratios.end());
            std::printf("%7d %12.0f %12.0f %13.0f %13.0f %6.2f %6.2f-%-6.2f %7.2f %7.2f %8.2f %8.2f %5.2f,%-5.2f|%4.2f,%-4.2f%s\n",
                        count, o.updates, b.updates, o.updates * count, b.updates * count, o.updates / b.updates,
                        ratios.front(), ratios.back(), o.hubMicros, b.hubMicros, o.clientMicros, b.clientMicros,
                        o.hubSwitches, o.clientSwitches, b.hubSwitches, b.clientSwitches,
                        lost ? ("  LOST " + std::to_string(lost)).c_str() : "");
            std::fflush(stdout);
            if (count == 4) atFour = o.updates * count;
            deliveries.emplace_back(count, o.updates * count);
        }
        if (atFour > 0) {
            std::printf("ours deliveries/s over those at 4 clients:");
            for (const auto& [count, rate] : deliveries)
                if (count > 4) std::printf(" %d: %.2f", count, rate / atFour);
            std::printf(" (target at 64: >= 0.9)\n");
        }
        if (!alternated.empty()) {
            std::printf("the same, rounds alternated with 4 clients' (median, spread):");
            for (const Alternated& a : alternated) std::printf(" %d: %.2f (%.2f-%.2f)", a.count, a.median, a.low, a.high);
            std::printf("\n");
        }
    }
    if (!options.folder.empty()) {
        for (const char* name : {"hub-in", "hub-out", "bare-out"}) unlink((options.folder + "/" + name).c_str());
        rmdir(options.folder.c_str());
    }
    return status;
}
