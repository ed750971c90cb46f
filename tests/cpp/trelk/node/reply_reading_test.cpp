// Callers that wait for an answer read the node's receiving socket themselves while the
// node's thread has nothing to read: what they guarantee to the node's other traffic.
#include "node_support.hpp"
#include "support/wait.hpp"
#include "trelk/node/invoker.hpp"
#include "trelk/node/messages.hpp"
#include "trelk/node/rpc.hpp"
#include "trelk/node/remote.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace trelk;
using namespace nodetest;
using namespace std::chrono_literals;

namespace {

// Served by the client: a call that holds the node's thread until released, and a
// record of the order in which calls and notices were handled.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    bool entered = false;
    std::vector<std::uint64_t> seen;

    void hold() {
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait_for(lock, 30s, [&] { return open; });
    }
    void record(std::uint64_t value) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(value);
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    bool awaitEntered() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return entered; });
    }
};

}  // namespace

namespace {

// Served by the hub: a call whose answer is its argument reversed, and one that fails
// with its argument in the text.
struct Mirror {
    std::vector<std::uint8_t> turn(std::vector<std::uint8_t> bytes) const {
        std::reverse(bytes.begin(), bytes.end());
        return bytes;
    }
    std::uint64_t refuse(std::uint64_t tag) const {
        throw std::invalid_argument("refused " + std::to_string(tag));
    }
};

}  // namespace

namespace {

// Served by the hub and reached as a sub-object: a mirror with a shelf of bytes.
struct Shelf {
    std::vector<std::uint8_t> kept;
    std::vector<std::uint8_t> turn(std::vector<std::uint8_t> bytes) const { return Mirror().turn(std::move(bytes)); }
};
struct Cabinet {
    Shelf shelf;
    Shelf& top() { return shelf; }
};

}  // namespace

TRELK_REFLECT(Shelf) {
    TRELK_MEMBERS(kept);
    TRELK_METHODS(turn);
};
TRELK_SERVE(Shelf);
TRELK_REFLECT(Cabinet) { TRELK_METHODS(top); };
TRELK_SERVE(Cabinet);
TRELK_REFLECT(Gate) { TRELK_METHODS(hold, record); };
TRELK_SERVE(Gate);
TRELK_REFLECT(Mirror) { TRELK_METHODS(turn, refuse); };
TRELK_SERVE(Mirror);

namespace {

constexpr std::uint64_t hubId = 0, clientId = 5, peerId = 6;
constexpr std::uint64_t echoIndex = 2, holdIndex = 0, recordIndex = 1;

// A hub serving the echo controller, a client with a gate, and the way a proxy calls
// from the client: through its link, waiting as every caller waits.
struct Reading : ::testing::Test {
    void SetUp() override {
        hub = makeHub(hubId);
        hub->store.insert("controller", std::make_unique<fixture::Controller>(hub->store));
        client = makeClient(*hub, clientId);
        auto hubGate = std::make_unique<Gate>();
        remoteGate = hubGate.get();
        hub->store.insert("gate", std::move(hubGate));
        client = makeClient(*hub, clientId);
        auto owned = std::make_unique<Gate>();
        gate = owned.get();
        client->store.insert("gate", std::move(owned));
        link = std::make_shared<remote::ChannelLink>(client->channel);
    }
    void TearDown() override {
        gate->release();
        if (hub) remoteGate->release();
        link->cut();
    }

    // Calls a method on the hub from this thread as a proxy does; the thread its handler
    // ran on goes to ranOn.
    template <class R>
    R callHub(std::uint64_t objId, std::uint64_t index, Buffer args, std::thread::id* ranOn = nullptr,
              std::chrono::milliseconds limit = 20s) {
        auto rpc = makeRPCFuture<R>();
        auto onResponse = std::move(rpc.onResponse);
        rpc.onResponse = [ranOn, onResponse](std::istream& stream) {
            if (ranOn != nullptr) *ranOn = std::this_thread::get_id();
            onResponse(stream);
        };
        messages::Call call = makeCall(hubId, objId, StoreCommand::call, index, std::move(args), rpc);
        call.keepHandlersFor = limit;
        link->enqueue(std::move(call));
        return remote::waitFor(rpc.future, limit, rpc.abandoned, link.get());
    }
    std::uint64_t echo(std::uint64_t value, std::thread::id* ranOn = nullptr) {
        return callHub<std::uint64_t>(0, echoIndex, serializeToBuffer(value), ranOn);
    }

    std::unique_ptr<ServerNode> hub;
    std::unique_ptr<ClientNode> client;
    Gate* gate = nullptr;        // served by the client
    Gate* remoteGate = nullptr;  // served by the hub
    remote::ChannelRef link;
};

// How often the thread of that name went to sleep, as the process's task list tells.
std::optional<long> sleepsOf(const std::string& name) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return std::nullopt;
    std::optional<long> sleeps;
    while (const dirent* task = readdir(tasks)) {
        const std::string dir = std::string("/proc/self/task/") + task->d_name;
        std::string comm;
        std::getline(std::ifstream(dir + "/comm"), comm);
        if (comm != name) continue;
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sleeps = std::stol(line.substr(line.find(':') + 1));
    }
    closedir(tasks);
    return sleeps;
}

TEST_F(Reading, TheAnswerWakesTheCallerItself) {
    // The pings that found the hub may still wait.
    const std::size_t pending = client->dispatcher.pendingCalls();
    int readByCaller = 0;
    for (std::uint64_t i = 0; i < 200; ++i) {
        std::thread::id ranOn;
        ASSERT_EQ(echo(i, &ranOn), i * 3 + 1);
        if (ranOn == std::this_thread::get_id()) ++readByCaller;
    }
    // The node's thread may still read an answer that came before it gave the socket up.
    EXPECT_GT(readByCaller, 0);
    EXPECT_LE(client->dispatcher.pendingCalls(), pending);
}

// Answers their callers read leave the node's thread asleep: it wakes for its idle
// turns and for the odd call that finds it awake, not once per call.
TEST_F(Reading, AnswersReadByTheirCallersLeaveTheNodesThreadAsleep) {
    const std::string thread = "velto-node-" + std::to_string(clientId);
    const auto before = sleepsOf(thread);
    ASSERT_TRUE(before) << "no thread named " << thread;
    constexpr long calls = 300;
    for (std::uint64_t i = 0; i < calls; ++i) ASSERT_EQ(echo(i), i * 3 + 1);
    EXPECT_LT(*sleepsOf(thread) - *before, calls / 2);
}

// A caller's answer comes while the node's thread serves a long call from its own
// process: the caller reads it and goes on.
TEST_F(Reading, AnswersArriveWhileTheThreadServesACall) {
    std::atomic<bool> answered{false};
    std::thread caller([&] {
        callHub<void>(1, holdIndex, {});
        answered = true;
    });
    // The caller's call has left: the hub holds it.
    ASSERT_TRUE(remoteGate->awaitEntered());
    auto held = call<void>(*client, clientId, 0, holdIndex, {});
    ASSERT_TRUE(gate->awaitEntered());
    remoteGate->release();
    EXPECT_TRUE(testutil::waitUntil([&] { return answered.load(); }));
    EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);
    gate->release();
    caller.join();
    EXPECT_EQ(held.wait_for(30s), std::future_status::ready);
}

// Calls to the client from another node arrive on the socket between callers' answers:
// every one is served, in the order sent.
TEST_F(Reading, OtherTrafficIsHandledInOrderOnTheNodesThread) {
    auto peer = makeClient(*hub, peerId);
    constexpr std::uint64_t sent = 300;
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c)
        callers.emplace_back([&] {
            try {
                for (std::uint64_t i = 0; !stop.load(); ++i) EXPECT_EQ(echo(i), i * 3 + 1);
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
            }
        });
    std::vector<std::future<void>> served;
    for (std::uint64_t i = 0; i < sent; ++i)
        served.push_back(call<void>(*peer, clientId, 0, recordIndex, serializeToBuffer(i)));
    for (auto& answer : served) EXPECT_EQ(answer.wait_for(30s), std::future_status::ready);
    stop = true;
    for (auto& t : callers) t.join();
    std::lock_guard<std::mutex> lock(gate->mutex);
    ASSERT_EQ(gate->seen.size(), sent);
    for (std::uint64_t i = 0; i < sent; ++i) ASSERT_EQ(gate->seen[i], i);
}

// Unanswered calls end at their time limit; the socket goes back, and later calls and
// other traffic still get through.
TEST_F(Reading, TimedOutCallersGiveTheSocketBack) {
    auto rpc = makeRPCFuture<std::uint64_t>();
    // Store 99 does not exist on any node: no answer ever comes.
    link->enqueue(makeCall(99, 0, StoreCommand::call, 0, {}, rpc));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(remote::waitFor(rpc.future, 150ms, rpc.abandoned, link.get()), std::runtime_error);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_EQ(echo(4), 13u);
    auto peer = makeClient(*hub, peerId);
    EXPECT_EQ(call<void>(*peer, clientId, 0, recordIndex, serializeToBuffer(std::uint64_t(1))).wait_for(30s),
              std::future_status::ready);
}

// The node stops while a caller reads its socket: stopping does not wait for the
// caller's answer, and the caller's wait ends at its time limit.
TEST_F(Reading, StoppingTakesTheSocketBack) {
    auto rpc = makeRPCFuture<std::uint64_t>();
    link->enqueue(makeCall(99, 0, StoreCommand::call, 0, {}, rpc));
    std::atomic<bool> waiting{true};
    std::thread caller([&] {
        EXPECT_THROW(remote::waitFor(rpc.future, 3s, rpc.abandoned, link.get()), std::runtime_error);
        waiting = false;
    });
    std::this_thread::sleep_for(50ms);  // lets the caller take the socket, or not
    const auto start = std::chrono::steady_clock::now();
    client->dispatcher.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(testutil::waitUntil([&] { return !waiting.load(); }, 30s));
    caller.join();
}

// The hub goes away while a caller reads the socket: the call fails at once.
TEST_F(Reading, ALostHubEndsABorrowedWait) {
    auto rpc = makeRPCFuture<std::uint64_t>();
    link->enqueue(makeCall(99, 0, StoreCommand::call, 0, {}, rpc));
    std::atomic<bool> waiting{true};
    std::thread caller([&] {
        EXPECT_THROW(remote::waitFor(rpc.future, 60s, rpc.abandoned, link.get()), std::runtime_error);
        waiting = false;
    });
    std::this_thread::sleep_for(50ms);  // lets the caller take the socket, or not
    hub.reset();
    EXPECT_TRUE(testutil::waitUntil([&] { return !waiting.load(); }, 30s));
    caller.join();
}

// After a burst of calls from several threads at once, the nodes sleep.
// Threads calling through one node's proxy handles at once, with payloads of every size
// (inline in a frame to several of them) and failures between them: whoever reads an
// answer, each caller gets its own, once, in its own order.
TEST_F(Reading, ConcurrentCallersThroughHandlesGetTheirOwnAnswers) {
    constexpr int threads = 8, calls = 60;
    const std::size_t sizes[] = {0, 1, 8, 33, 4096, 70000};
    // A lost answer fails its call instead of holding the test.
    remote::TimeLimits::set(20s, 20s, 1s);
    struct Reset {
        ~Reset() { remote::TimeLimits::reset(); }
    } reset;
    const StoreRef ref = hub->store.insert("mirror", std::make_unique<Mirror>());
    const remote::Class<Mirror> mirror(link, ref);
    const remote::MemberFunction& turn = mirror.memberFuncs.at("turn");
    const remote::MemberFunction& refuse = mirror.memberFuncs.at("refuse");
    std::atomic<int> wrong{0}, refused{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < calls; ++i) {
                const std::uint64_t tag = std::uint64_t(t) * 1000 + std::uint64_t(i);
                if (i % 5 == 4) {
                    try {
                        refuse.invoke<std::uint64_t, std::uint64_t>(tag);
                        ++wrong;
                    } catch (const std::invalid_argument& error) {
                        if (error.what() != "refused " + std::to_string(tag)) ++wrong;
                        ++refused;
                    }
                    continue;
                }
                std::vector<std::uint8_t> bytes(sizes[std::size_t(i + t) % std::size(sizes)]);
                for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = std::uint8_t(tag * 31 + k * 7);
                try {
                    std::vector<std::uint8_t> answer =
                        turn.invoke<std::vector<std::uint8_t>, std::vector<std::uint8_t>>(bytes);
                    std::reverse(answer.begin(), answer.end());
                    if (answer != bytes) ++wrong;
                } catch (const std::exception&) {
                    ++wrong;
                }
            }
        });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(refused.load(), threads * calls / 5);
    // (The set-up's lost pings expire on the node's next sweep.)
    EXPECT_TRUE(testutil::waitUntil([&] { return client->dispatcher.pendingCalls() == 0; }, 20s));
}

// Callers with answers of mixed sizes share the socket while others give up on their
// calls after a moment, so that answers nobody waits for any more keep coming while
// callers read and wait their turns: every answer that ends a wait is its caller's own,
// every other wait ends with the time-out, and no call is left filed.
TEST_F(Reading, AnswersOfCallsGivenUpReachNobodyElse) {
    constexpr int patient = 4, hasty = 4, calls = 80;
    const std::size_t sizes[] = {0, 8, 4096, 70000, 1 << 20};
    const StoreRef ref = hub->store.insert("mirror", std::make_unique<Mirror>());
    std::atomic<int> wrong{0}, timedOut{0}, answered{0};
    std::mutex mutex;
    std::vector<std::string> unexpected;
    std::vector<std::thread> callers;
    for (int t = 0; t < patient + hasty; ++t)
        callers.emplace_back([&, t] {
            const bool isHasty = t >= patient;
            for (int i = 0; i < calls; ++i) {
                const std::uint64_t tag = std::uint64_t(t) * 1000 + std::uint64_t(i);
                std::vector<std::uint8_t> bytes(sizes[std::size_t(i * 3 + t) % std::size(sizes)]);
                for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = std::uint8_t(tag * 31 + k * 7);
                // The hasty give up after 0 to 3 ms: some in their turn's wait, some reading.
                const auto limit = isHasty ? std::chrono::milliseconds(i % 4) : std::chrono::milliseconds(60s);
                try {
                    auto answer = callHub<std::vector<std::uint8_t>>(ref.objId, 0, serializeToBuffer(bytes), nullptr,
                                                                     limit);
                    std::reverse(answer.begin(), answer.end());
                    if (answer != bytes) ++wrong;
                    ++answered;
                } catch (const std::exception& error) {
                    if (isHasty && std::string(error.what()) == "RPC timeout!") {
                        ++timedOut;
                        continue;
                    }
                    std::lock_guard<std::mutex> lock(mutex);
                    unexpected.push_back(error.what());
                }
            }
        });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(unexpected, std::vector<std::string>{});
    EXPECT_GE(answered.load(), patient * calls);
    EXPECT_EQ(answered.load() + timedOut.load(), (patient + hasty) * calls);
    EXPECT_TRUE(testutil::waitUntil([&] { return client->dispatcher.pendingCalls() == 0; }, 20s));
    EXPECT_EQ(echo(4), 13u);
}

// Bodies are read field by field: payloads that look like framing themselves (a trailer's
// tag, a whole body, lengths around the room in front of a payload) reach the right
// callers intact, from several callers at once, and no call is left filed.
TEST_F(Reading, AnswersThatLookLikeFramingReachTheirCallers) {
    const StoreRef ref = hub->store.insert("mirror", std::make_unique<Mirror>());
    Buffer tagged = serializeToBuffer(incarnationTrailerTag, std::uint64_t(7));
    const Buffer body = encodeMessage(messages::Set{{0, 3, 1, StoreCommand::set, 2}, Buffer(9, 0xAB), 77});
    std::vector<Buffer> payloads = {{}, Buffer(1, 0), tagged, body, Buffer(47, 0x49), Buffer(48, 0xFF), Buffer(49, 0)};
    tagged.insert(tagged.begin(), body.begin(), body.end());
    payloads.push_back(tagged);
    constexpr int threads = 4, rounds = 25;
    std::atomic<int> wrong{0}, answered{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; i < rounds; ++i)
                for (std::size_t k = 0; k < payloads.size(); ++k) {
                    // Each caller's own mark in front tells its answers apart.
                    Buffer mine = payloads[(k + std::size_t(t)) % payloads.size()];
                    mine.insert(mine.begin(), {std::uint8_t(t), std::uint8_t(i)});
                    // A caller stops at its first wrong or missing answer.
                    try {
                        auto answer = callHub<std::vector<std::uint8_t>>(ref.objId, 0, serializeToBuffer(mine));
                        std::reverse(answer.begin(), answer.end());
                        if (answer != mine) return void(++wrong);
                        ++answered;
                    } catch (const std::exception&) {
                        return void(++wrong);
                    }
                }
        });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(answered.load(), threads * rounds * int(payloads.size()));
    EXPECT_TRUE(testutil::waitUntil([&] { return client->dispatcher.pendingCalls() == 0; }, 20s));
}

// Calls and sets of a sub-object carry its path in front of their payloads: from four
// callers at once, payloads of every size, encoded by the handle (the path written in
// front of them) or not (copied once behind it), each answer reaches its own caller
// intact, and what a set leaves is what was sent.
TEST_F(Reading, SubObjectAnswersOfEverySizeReachTheirCallers) {
    using Bytes = std::vector<std::uint8_t>;
    // A lost or mangled answer fails its call instead of holding the test.
    struct Limits {
        Limits() { remote::TimeLimits::set(20s, 20s, 1s); }
        ~Limits() { remote::TimeLimits::reset(); }
    } limits;
    const StoreRef ref = hub->store.insert("cabinet", std::make_unique<Cabinet>());
    const remote::Class<Cabinet> cabinet(link, ref);
    const remote::Class<Shelf> shelf(remote::Element(cabinet, 0, std::make_tuple()));
    const remote::MemberFunction& turn = shelf.memberFuncs.at("turn");
    const std::size_t sizes[] = {0, 1, 47, (64 << 10) - 1, (64 << 10) + 5, (1 << 20) + 3};
    constexpr int threads = 4, rounds = 3;
    // How many of one caller's answers, turned back, are its own arguments; a call that
    // fails throws out of the caller.
    const auto caller = [&](int t) {
        int intact = 0;
        for (int i = 0; i < rounds; ++i)
            for (std::size_t k = 0; k < std::size(sizes); ++k) {
                Bytes mine(sizes[(k + std::size_t(t)) % std::size(sizes)]);
                for (std::size_t b = 0; b < mine.size(); ++b) mine[b] = std::uint8_t(b * 7 + std::size_t(t) * 31 + i);
                Bytes answer;
                if ((k + std::size_t(i)) % 2 == 0)
                    answer = turn.invoke<Bytes, Bytes>(mine);
                else
                    answer = std::move(*static_cast<Bytes*>(
                        turn.invoke(serializeToPayload(mine), &remote::decodeBoxed<Bytes>).get()));
                std::reverse(answer.begin(), answer.end());
                intact += answer == mine ? 1 : 0;
            }
        return intact;
    };
    std::vector<std::future<int>> callers;
    for (int t = 0; t < threads; ++t) callers.push_back(std::async(std::launch::async, caller, t));
    for (auto& answers : callers) EXPECT_EQ(answers.get(), rounds * int(std::size(sizes)));

    const remote::Member& kept = shelf.members.at("kept");
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        Bytes value(size);
        for (std::size_t b = 0; b < size; ++b) value[b] = std::uint8_t(b * 11 + size);
        kept.set(value);
        EXPECT_TRUE(kept.get<Bytes>() == value);
        kept.set(serializeToPayload(Bytes(size, 0x5A)));
        EXPECT_TRUE(kept.get<Bytes>() == Bytes(size, 0x5A));
    }
    EXPECT_TRUE(testutil::waitUntil([&] { return client->dispatcher.pendingCalls() == 0; }, 20s));
}

// A set that cannot leave for the byte bound, sent from its caller's thread, is refused to
// that caller instead of being dropped; once there is room, the next one goes.
TEST_F(Reading, ASetPastTheByteBoundIsRefusedToItsCaller) {
    using Bytes = std::vector<std::uint8_t>;
    struct Limits {
        Limits() { TransportLimits::set(TransportLimits::defaultMaxMessageSize, 1 << 20); }
        ~Limits() { TransportLimits::reset(); }
    } limits;
    const remote::Class<Shelf> shelf(link, hub->store.insert("shelf", std::make_unique<Shelf>()));
    const remote::Member& kept = shelf.members.at("kept");
    const Bytes value(100 << 10, 7);
    {
        // Counted as queued until let go: more than a large body may join, room for small ones.
        messages::Set other;
        other.payload = Payload(Buffer((1 << 20) + (100 << 10), 1));
        const zmq::message_t held = messageBody(std::move(other));
        try {
            kept.set(value);
            ADD_FAILURE() << "the set returned";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find("bytes already queued"), std::string::npos) << error.what();
        }
    }
    kept.set(value);
    EXPECT_TRUE(kept.get<Bytes>() == value);
}

TEST_F(Reading, ManyCallersAtOnceThenIdle) {
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int c = 0; c < 6; ++c)
        callers.emplace_back([&, c] {
            for (std::uint64_t i = 0; i < 150; ++i)
                if (echo(c * 1000 + i) != (c * 1000 + i) * 3 + 1) ++wrong;
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    const auto before = processCpuTime();
    std::this_thread::sleep_for(500ms);
    // A single spinning thread would take about 500 ms.
    EXPECT_LT(processCpuTime() - before, 100ms);
}

}  // namespace
