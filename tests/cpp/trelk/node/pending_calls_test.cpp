// The table of calls waiting for their answers: each call is taken out once, by its
// answer, a failure or expiry, and the count follows.
#include "support/bytes.hpp"
#include "trelk/node/pending_calls.hpp"
#include "trelk/node/rpc.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace trelk;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t ownNode = 3;

// A call to `storeId` whose handlers note what reached them.
struct Noted {
    std::vector<std::string> seen;
    std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);

    messages::Call call(std::uint64_t storeId, StoreCommand command = StoreCommand::call) {
        messages::Call call;
        call.header = {0, storeId, 1, command, 0};
        call.onResponse = [this](std::istream& stream) { seen.push_back("response " + deserializeElement<std::string>(stream)); };
        call.onError = [this](const CallError& error) {
            seen.push_back("error " + std::to_string(int(error.kind)) + " " + error.text);
        };
        call.abandoned = abandoned;
        return call;
    }
};

std::uint64_t fileOut(PendingCalls& calls, messages::Call call) {
    std::string why;
    const auto counter = calls.fileOutgoing(call, why);
    EXPECT_TRUE(counter) << why;
    return counter.value_or(noId);
}

bool answer(PendingCalls& calls, std::uint64_t counter, StoreCommand command, const Buffer& body) {
    ByteInputStream stream(body);
    return calls.answer(counter, command, stream);
}

std::chrono::steady_clock::time_point sweepAt(std::chrono::milliseconds after) {
    return std::chrono::steady_clock::now() + after;
}

}  // namespace

TEST(PendingCalls, NumbersEveryCallAndFilesThoseThatWait) {
    PendingCalls calls(ownNode, nullptr);
    Noted noted;
    EXPECT_EQ(fileOut(calls, noted.call(8)), 0u);
    messages::Call local = noted.call(ownNode);
    EXPECT_EQ(calls.fileLocal(local), 1u);
    messages::Call plain;  // nobody waits: numbered, not filed, its handlers stay
    plain.header.storeId = 8;
    plain.onError = [](const CallError&) {};
    EXPECT_EQ(fileOut(calls, std::move(plain)), 2u);
    EXPECT_EQ(calls.size(), 2u);
    using Filing = PendingCalls::Filing;
    EXPECT_EQ(calls.filing(0, noted.abandoned.get()), Filing::under);
    EXPECT_EQ(calls.filing(0, nullptr), Filing::other);
    EXPECT_EQ(calls.filing(2, nullptr), Filing::none);
}

// An answer runs the handler once; the error kinds an error answer may carry.
TEST(PendingCalls, EachCallIsAnsweredOnce) {
    PendingCalls calls(ownNode, nullptr);
    Noted noted;
    const std::uint64_t first = fileOut(calls, noted.call(8));
    EXPECT_TRUE(answer(calls, first, StoreCommand::response, serializeToBuffer(std::string("five"))));
    EXPECT_FALSE(answer(calls, first, StoreCommand::response, serializeToBuffer(std::string("six"))));
    EXPECT_EQ(noted.seen, std::vector<std::string>{"response five"});
    EXPECT_EQ(calls.size(), 0u);

    const struct {
        Buffer body;
        const char* seen;
    } errors[] = {
        {serializeToBuffer(std::string("refused")), "error 0 refused"},  // an older node's: no kind
        {serializeToBuffer(std::string("refused"), std::uint8_t(1)), "error 1 refused"},
        {serializeToBuffer(std::string("refused"), std::uint8_t(3)), "error 3 refused"},
        {serializeToBuffer(std::string("refused"), std::uint8_t(200)), "error 0 refused"},
    };
    for (const auto& e : errors) {
        SCOPED_TRACE(e.seen);
        noted.seen.clear();
        const std::uint64_t counter = fileOut(calls, noted.call(8));
        EXPECT_TRUE(answer(calls, counter, StoreCommand::error, e.body));
        EXPECT_EQ(noted.seen, std::vector<std::string>{e.seen});
    }

    // Without an error handler the error is thrown, and the call is gone all the same.
    messages::Call bare = noted.call(8);
    bare.onError = nullptr;
    const std::uint64_t counter = fileOut(calls, std::move(bare));
    EXPECT_THROW_TEXT(answer(calls, counter, StoreCommand::error, serializeToBuffer(std::string("no"))),
                      std::runtime_error, "remote call failed: no");
    EXPECT_EQ(calls.size(), 0u);
}

// The waiter of a call dropped unanswered learns it: its promise is broken. A call kept
// until answered, or not yet due, stays; sweeps come at most ten times a second.
TEST(PendingCalls, ExpiredAndAbandonedCallsAreDroppedUnrun) {
    PendingCalls calls(ownNode, nullptr);
    struct Filed {
        std::future<void> future;
        std::shared_ptr<std::atomic<bool>> abandoned;
    };
    auto file = [&](std::chrono::milliseconds keepFor, bool abandon) {
        auto rpc = makeRPCFuture<void>();
        messages::Call call = makeCall(8, 1, StoreCommand::call, 0, {}, rpc);
        call.keepHandlersFor = keepFor;
        rpc.abandoned->store(abandon);
        fileOut(calls, std::move(call));
        return Filed{std::move(rpc.future), rpc.abandoned};
    };
    auto dropped = [](Filed& filed) {
        if (filed.future.wait_for(0s) != std::future_status::ready) return false;
        EXPECT_THROW(filed.future.get(), std::future_error);
        return true;
    };
    Filed kept = file(0ms, false);
    Filed due = file(1000ms, false);
    Filed notDue = file(60000ms, false);
    Filed abandoned = file(0ms, true);
    ASSERT_EQ(calls.size(), 4u);

    calls.dropExpired(sweepAt(2000ms));
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_TRUE(dropped(due));
    EXPECT_TRUE(dropped(abandoned));
    EXPECT_FALSE(dropped(kept));
    EXPECT_FALSE(dropped(notDue));
    // The reply of a dropped call finds nothing.
    EXPECT_FALSE(answer(calls, 1, StoreCommand::response, serializeToBuffer(std::string())));
    EXPECT_FALSE(answer(calls, 3, StoreCommand::response, serializeToBuffer(std::string())));

    kept.abandoned->store(true);
    calls.dropExpired(sweepAt(2050ms));  // too soon after the last sweep
    EXPECT_FALSE(dropped(kept));
    calls.dropExpired(sweepAt(2200ms));
    EXPECT_TRUE(dropped(kept));
    calls.dropExpired(sweepAt(50000ms));
    EXPECT_FALSE(dropped(notDue));
    calls.dropExpired(sweepAt(61000ms));
    EXPECT_TRUE(dropped(notDue));
    EXPECT_EQ(calls.size(), 0u);
}

// A closing notice fails the calls to that store and refuses new ones with an error
// handler, until the store is asked for its content.
TEST(PendingCalls, ClosedStoresFailTheirCallsUntilAskedAgain) {
    PendingCalls calls(ownNode, nullptr);
    Noted toClosed, toOther;
    fileOut(calls, toClosed.call(8));
    fileOut(calls, toOther.call(9));
    PendingCalls::runHandlers(calls.closed(8));
    EXPECT_EQ(toClosed.seen, std::vector<std::string>{"error 0 Store with ID: 8 has closed"});
    EXPECT_TRUE(toOther.seen.empty());
    EXPECT_EQ(calls.size(), 1u);

    EXPECT_EQ(calls.unreachable(8), "has closed");
    EXPECT_EQ(calls.unreachable(9), "");
    messages::Call refused = toClosed.call(8);
    std::string why;
    EXPECT_FALSE(calls.fileOutgoing(refused, why));
    EXPECT_EQ(why, "has closed");
    EXPECT_TRUE(refused.onError);  // left to the caller
    messages::Call unwatched = toClosed.call(8);
    unwatched.onError = nullptr;
    EXPECT_EQ(calls.fileOutgoing(unwatched, why), std::optional<std::uint64_t>(2));
    EXPECT_EQ(why, "");

    EXPECT_EQ(fileOut(calls, toClosed.call(8, StoreCommand::report)), 3u);
    EXPECT_EQ(calls.unreachable(8), "");
}

// A dropped link fails every call to another node once; calls to this node's store stay.
TEST(PendingCalls, ADroppedLinkFailsTheCallsToOtherNodes) {
    LinkStatus link;
    link.setEndpoint("tcp://hub:5555");
    PendingCalls calls(ownNode, &link);
    EXPECT_FALSE(calls.takeLost());
    Noted local, remote;
    messages::Call toSelf = local.call(ownNode);
    calls.fileLocal(toSelf);
    fileOut(calls, remote.call(8));
    fileOut(calls, remote.call(9));

    link.changed(false);
    const std::string lost = "is unreachable: the connection to tcp://hub:5555 was lost";
    EXPECT_EQ(calls.unreachable(8), lost);
    std::optional<PendingCalls::Failed> failed = calls.takeLost();
    ASSERT_TRUE(failed);
    PendingCalls::runHandlers(std::move(*failed));
    std::sort(remote.seen.begin(), remote.seen.end());
    EXPECT_EQ(remote.seen, (std::vector<std::string>{"error 0 Store with ID: 8 " + lost, "error 0 Store with ID: 9 " + lost}));
    EXPECT_TRUE(local.seen.empty());
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_FALSE(calls.takeLost());

    messages::Call whileDown = remote.call(8);
    std::string why;
    EXPECT_FALSE(calls.fileOutgoing(whileDown, why));
    EXPECT_EQ(why, lost);
    link.changed(true);
    EXPECT_TRUE(calls.fileOutgoing(whileDown, why));
    EXPECT_FALSE(calls.takeLost());
}

// A store counts as answering from its first answer, an error too, or a late answer to a
// call let go, until the link drops or the store closes, and again from its next answer.
TEST(PendingCalls, AStoreAnswersUntilTheLinkDropsOrItCloses) {
    LinkStatus link;
    PendingCalls calls(ownNode, &link);
    Noted noted;
    const auto answerOnce = [&](std::uint64_t storeId, StoreCommand command, const std::string& text) {
        EXPECT_TRUE(answer(calls, fileOut(calls, noted.call(storeId)), command, serializeToBuffer(text)));
    };
    fileOut(calls, noted.call(8));
    EXPECT_FALSE(calls.answeredBy(8));  // asked, not answered
    Noted given;
    const std::uint64_t late = fileOut(calls, given.call(7, StoreCommand::report));
    given.abandoned->store(true);
    calls.dropExpired(sweepAt(1000ms));
    EXPECT_FALSE(calls.answeredBy(7));
    EXPECT_FALSE(answer(calls, late, StoreCommand::response, serializeToBuffer(std::string("listed late"))));
    EXPECT_TRUE(calls.answeredBy(7));
    EXPECT_TRUE(given.seen.empty());
    answerOnce(8, StoreCommand::response, "listed");
    answerOnce(9, StoreCommand::error, "refused");
    EXPECT_TRUE(calls.answeredBy(8));
    EXPECT_TRUE(calls.answeredBy(9));
    EXPECT_FALSE(calls.answeredBy(10));

    PendingCalls::runHandlers(calls.closed(9));
    EXPECT_TRUE(calls.answeredBy(8));
    EXPECT_FALSE(calls.answeredBy(9));

    link.changed(false);
    EXPECT_FALSE(calls.answeredBy(8));
    PendingCalls::runHandlers(std::move(*calls.takeLost()));
    link.changed(true);
    EXPECT_FALSE(calls.answeredBy(8));  // on the connection before
    answerOnce(8, StoreCommand::response, "listed again");
    EXPECT_TRUE(calls.answeredBy(8));
}

// Callers file, answerers answer and one thread sweeps, all at once: every call is taken
// out exactly once, its handler runs at most once, and the count ends at zero.
TEST(PendingCalls, CountsStayRightUnderConcurrentUse) {
    constexpr int filers = 3, perFiler = 400;
    PendingCalls calls(ownNode, nullptr);
    std::vector<std::atomic<int>> runs(filers * perFiler);
    std::mutex filedMutex;
    std::deque<std::pair<std::uint64_t, int>> filed;  // counter, index into runs
    std::vector<std::uint64_t> counters;
    std::atomic<int> answered{0}, missed{0}, filing{filers};

    std::vector<std::thread> threads;
    for (int f = 0; f < filers; ++f)
        threads.emplace_back([&, f] {
            for (int i = 0; i < perFiler; ++i) {
                const int index = f * perFiler + i;
                messages::Call call;
                call.header.storeId = 8;
                call.onResponse = [&runs, index](std::istream&) { ++runs[index]; };
                auto abandoned = std::make_shared<std::atomic<bool>>(index % 3 == 0);  // every third: swept
                call.abandoned = abandoned;
                const std::uint64_t counter = fileOut(calls, std::move(call));
                std::lock_guard<std::mutex> lock(filedMutex);
                filed.emplace_back(counter, index);
                counters.push_back(counter);
            }
            --filing;
        });
    for (int a = 0; a < 2; ++a)
        threads.emplace_back([&] {
            for (;;) {
                std::pair<std::uint64_t, int> next;
                {
                    std::lock_guard<std::mutex> lock(filedMutex);
                    if (filed.empty() && filing.load() == 0) return;
                    if (filed.empty()) {
                        std::this_thread::yield();
                        continue;
                    }
                    next = filed.front();
                    filed.pop_front();
                }
                (answer(calls, next.first, StoreCommand::response, {}) ? answered : missed)++;
            }
        });
    std::thread sweeper([&] {
        for (int n = 1; filing.load() > 0 || calls.size() > 0; ++n) {
            calls.dropExpired(sweepAt(n * 100ms));
            std::this_thread::yield();
        }
    });
    for (auto& thread : threads) thread.join();
    sweeper.join();

    EXPECT_EQ(calls.size(), 0u);
    EXPECT_EQ(answered + missed, filers * perFiler);
    int ran = 0;
    for (int i = 0; i < filers * perFiler; ++i) {
        EXPECT_LE(runs[i].load(), 1) << i;
        // Only a swept call misses its answer.
        if (i % 3 != 0) EXPECT_EQ(runs[i].load(), 1) << i;
        ran += runs[i].load();
    }
    EXPECT_EQ(ran, answered.load());
    std::sort(counters.begin(), counters.end());
    EXPECT_EQ(std::adjacent_find(counters.begin(), counters.end()), counters.end());
}
