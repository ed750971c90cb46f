#include "fixtures.hpp"
#include "support/bytes.hpp"
#include "trelk/node/dispatcher.hpp"
#include "trelk/node/rpc.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

using namespace trelk;
using namespace std::chrono_literals;
using testutil::bytes;
using testutil::hex;

namespace {

struct Forwarded {
    std::uint64_t destination;
    Message message;
};

// Records what the dispatcher sends out.
class RecordingForwarder : public MessageForwarderInterface {
public:
    void forward(std::uint64_t destination, Message&& msg) override {
        std::unique_lock<std::mutex> lock(mutex_);
        if (std::exchange(failNext_, false)) throw std::runtime_error("peer gone");
        if (destination == heldFor_) {
            // Keeps the sending thread here until let go.
            held_ = true;
            changed_.notify_all();
            changed_.wait_for(lock, 20s, [&] { return heldFor_ != destination; });
            held_ = false;
        }
        const auto* notice = std::get_if<messages::Response>(&msg);
        if (failNotices_ && notice != nullptr &&
            (notice->command == StoreCommand::contentUpdate || notice->command == StoreCommand::storeClosed))
            throw std::runtime_error("no room");
        sent_.push_back({destination, std::move(msg)});
    }
    // Waits (bounded) until n messages were sent and returns them.
    std::vector<Forwarded> await(std::size_t n) {
        for (int i = 0; i < 2000; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (sent_.size() >= n) return sent_;
            }
            std::this_thread::sleep_for(1ms);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    void failNext() {
        std::lock_guard<std::mutex> lock(mutex_);
        failNext_ = true;
    }
    // The next message for `destination` keeps its sender inside forward() until letGo().
    void holdFor(std::uint64_t destination) {
        std::lock_guard<std::mutex> lock(mutex_);
        heldFor_ = destination;
    }
    // Waits (bounded) until a sender is kept there.
    bool awaitHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, 20s, [&] { return held_; });
    }
    void letGo() {
        std::lock_guard<std::mutex> lock(mutex_);
        heldFor_ = noId;
        changed_.notify_all();
    }
    // Content updates and closing notices fail while set.
    void failNotices(bool fail) {
        std::lock_guard<std::mutex> lock(mutex_);
        failNotices_ = fail;
    }

private:
    std::mutex mutex_;
    std::vector<Forwarded> sent_;
    bool failNext_ = false;
    bool failNotices_ = false;
    std::condition_variable changed_;
    std::uint64_t heldFor_ = noId;
    bool held_ = false;
};

struct DispatcherTest : ::testing::Test {
    MessageChannel channel;
    Store store{channel, 3};
    RecordingForwarder forwarder;
    StoreRef controller = store.insert("controller", std::make_unique<fixture::Controller>(store));
    Dispatcher dispatcher{3, channel, forwarder, &store};

    template <class R>
    std::future<R> call(std::uint64_t storeId, std::uint64_t objId, std::uint64_t index, Buffer args,
                        StoreCommand command = StoreCommand::call) {
        auto rpc = makeRPCFuture<R>();
        channel.enqueue(makeCall(storeId, objId, command, index, std::move(args), rpc));
        return std::move(rpc.future);
    }

    // Waits, bounded, for a condition that another thread makes true.
    template <class F>
    bool eventually(F&& condition) {
        for (int i = 0; i < 2000; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }
};

std::string cidOf(const Buffer& payload) {
    // The correlation id is the last 36 bytes of a call's payload.
    return std::string(payload.end() - 36, payload.end());
}

}  // namespace

TEST_F(DispatcherTest, OutgoingCallsGetCorrelationIdsAndReplyAddresses) {
    auto first = call<std::uint64_t>(8, 1, 2, serializeToBuffer(std::uint64_t(4)));
    messages::Call plain;
    plain.header = {0, 8, 1, StoreCommand::call, 2};
    plain.payload = bytes("AA BB");
    channel.enqueue(plain);
    auto third = call<void>(8, 1, 1, {});
    const auto sent = forwarder.await(3);
    ASSERT_EQ(sent.size(), 3u);
    const auto& a = std::get<messages::Call>(sent[0].message);
    const auto& b = std::get<messages::Call>(sent[1].message);
    const auto& c = std::get<messages::Call>(sent[2].message);
    EXPECT_EQ(sent[0].destination, 8u);
    EXPECT_EQ(a.header.routeId, 8u);
    EXPECT_EQ(a.payload.size(), 8u + 52u);
    EXPECT_EQ(hex(Buffer(a.payload.begin() + 8, a.payload.begin() + 24)), "03 00 00 00 00 00 00 00 24 00 00 00 00 00 00 00");
    EXPECT_EQ(cidOf(a.payload), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(b.payload, bytes("AA BB"));  // no handler: nothing appended
    EXPECT_EQ(cidOf(c.payload), "00000000-0000-0000-0000-000000000002");

    // Answers come back as responses addressed to this node; each handler runs once.
    channel.enqueue(ResponseMessage(3, correlationId(0), std::uint64_t(77)));
    EXPECT_EQ(first.get(), 77u);
    channel.enqueue(ResponseMessage(3, correlationId(2)));
    EXPECT_EQ(third.wait_for(2s), std::future_status::ready);
}

TEST_F(DispatcherTest, ResponsesAreRoutedByCorrelationIdThenCommand) {
    std::atomic<int> updates{0}, oldClosed{0}, newClosed{0};
    dispatcher.setOnResponseMessageCommandCallback(StoreCommand::contentUpdate, [&](std::istream&) { ++updates; });
    dispatcher.setOnResponseMessageCommandCallback(StoreCommand::storeClosed, [&](std::istream&) { ++oldClosed; });
    dispatcher.setOnResponseMessageCommandCallback(StoreCommand::storeClosed, [&](std::istream& s) {
        if (deserializeElement<std::uint64_t>(s) == 8) ++newClosed;
    });
    auto answered = call<std::uint64_t>(8, 0, 2, serializeToBuffer(std::uint64_t(1)));
    forwarder.await(1);

    channel.enqueue(ResponseMessage(3, correlationId(0), std::uint64_t(5)));
    channel.enqueue(ResponseMessage(3, correlationId(0), std::uint64_t(6)));  // second answer: dropped
    channel.enqueue(messages::Response{3, StoreCommand::contentUpdate, serializeToBuffer(std::string())});
    channel.enqueue(messages::Response{3, StoreCommand::contentUpdate, serializeToBuffer(std::string())});
    channel.enqueue(messages::Response{3, StoreCommand::storeClosed, serializeToBuffer(std::string(), std::uint64_t(8))});
    // Addressed elsewhere: forwarded unchanged, even with a filed correlation id.
    const messages::Response elsewhere = ResponseMessage(9, correlationId(0), std::uint64_t(1));
    channel.enqueue(elsewhere);

    EXPECT_EQ(answered.get(), 5u);
    EXPECT_TRUE(eventually([&] { return newClosed == 1 && updates == 2; }));
    EXPECT_EQ(oldClosed, 0);
    const auto sent = forwarder.await(2);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].destination, 9u);
    EXPECT_EQ(std::get<messages::Response>(sent[1].message).payload, elsewhere.payload);
}

TEST_F(DispatcherTest, LocalCallsAndContentRequests) {
    EXPECT_EQ(call<std::uint64_t>(3, controller.objId, 2, serializeToBuffer(std::uint64_t(10))).get(), 31u);

    // A content request from this node adds no observer; its answer is the listing.
    auto listing = call<std::vector<ElementDescription>>(3, noId, 0, {}, StoreCommand::report).get();
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0].name, "controller");
    EXPECT_TRUE(store.getObserverNodes().empty());

    // From node 5: node 5 becomes an observer and the answer leaves towards it.
    messages::Call fromFive;
    fromFive.header = {0, 3, noId, StoreCommand::report, 0};
    fromFive.payload = serializeToBuffer(std::uint64_t(5), correlationId(40));
    channel.enqueue(fromFive);
    // A Set with command report is dropped.
    channel.enqueue(messages::Set{{0, 3, noId, StoreCommand::report, 0}, {}});
    const auto sent = forwarder.await(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destination, 5u);
    ByteInputStream stream(std::get<messages::Response>(sent[0].message).payload);
    EXPECT_EQ(deserializeElement<std::string>(stream), correlationId(40));
    EXPECT_EQ(deserializeElement<std::vector<ElementDescription>>(stream).size(), 1u);
    EXPECT_EQ(store.getObserverNodes(), (std::unordered_set<std::uint64_t>{5}));
}

// Every failure of a call with a reply address reaches the caller as an error at once;
// the dispatcher goes on with the next message.
TEST_F(DispatcherTest, FailuresAreAnsweredWithErrors) {
    const struct {
        const char* what;
        std::uint64_t objId;
        std::uint64_t index;
        Buffer args;
        const char* text;
    } cases[] = {
        {"method throws", controller.objId, 3, serializeToBuffer(std::string("bad configuration")), "bad configuration"},
        {"arguments do not decode", controller.objId, 3, bytes("FF FF FF FF FF FF FF 7F"),
         "Invalid size 9223372036854775807 read from input stream! Only 52 bytes remain"},
        {"index out of range", controller.objId, 5, {}, "Method index 5 is out of range for fixture::Controller (5 entries)"},
        {"no such object", 42, 0, {}, "No element with object id 42 in store 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto future = call<std::uint64_t>(3, c.objId, c.index, c.args);
        ASSERT_EQ(future.wait_for(5s), std::future_status::ready);
        EXPECT_THROW_TEXT(future.get(), std::runtime_error, c.text);
    }

    // A handler that throws does not stop the dispatcher.
    messages::Call throwing;
    throwing.header = {0, 3, controller.objId, StoreCommand::call, 2};
    throwing.payload = serializeToBuffer(std::uint64_t(1));
    throwing.onResponse = [](std::istream&) { throw std::runtime_error("handler failed"); };
    channel.enqueue(std::move(throwing));
    // A call that cannot be sent fails at once.
    forwarder.failNext();
    auto unsent = call<void>(12, 0, 0, {});
    ASSERT_EQ(unsent.wait_for(5s), std::future_status::ready);
    EXPECT_THROW_TEXT(unsent.get(), std::runtime_error, "Sending to node 12 failed: peer gone");
    EXPECT_EQ(call<std::uint64_t>(3, controller.objId, 2, serializeToBuffer(std::uint64_t(2))).get(), 7u);
}

// The caller throws the kind of exception the served call threw (Python then raises
// ValueError, IndexError or RuntimeError); a reply without the kind, as older nodes send,
// or with a kind unknown here, is a runtime error.
TEST_F(DispatcherTest, ServedExceptionsKeepTheirKind) {
    const auto kindOf = [](std::future<std::uint64_t>& future) -> std::string {
        if (future.wait_for(5s) != std::future_status::ready) return "no answer";
        try {
            future.get();
        } catch (const std::invalid_argument& e) {
            return std::string("invalid_argument: ") + e.what();
        } catch (const std::out_of_range& e) {
            return std::string("out_of_range: ") + e.what();
        } catch (const std::runtime_error& e) {
            return std::string("runtime_error: ") + e.what();
        } catch (...) {
        }
        return "other";
    };
    const struct {
        const char* text;
        const char* caught;
    } served[] = {
        {"argument: chip 4", "invalid_argument: argument: chip 4"},
        {"range: index 9", "out_of_range: range: index 9"},
        {"bad configuration", "runtime_error: bad configuration"},
    };
    for (const auto& c : served) {
        auto future = call<std::uint64_t>(3, controller.objId, 3, serializeToBuffer(std::string(c.text)));
        EXPECT_EQ(kindOf(future), c.caught);
    }

    const struct {
        const char* what;
        Buffer tail;  // after the empty id, the correlation id and the text
        const char* caught;
    } replies[] = {
        {"older node", {}, "runtime_error: refused"},
        {"argument", serializeToBuffer(std::uint8_t(1)), "invalid_argument: refused"},
        {"unknown kind", serializeToBuffer(std::uint8_t(200)), "runtime_error: refused"},
    };
    for (std::size_t i = 0; i < std::size(replies); ++i) {
        SCOPED_TRACE(replies[i].what);
        auto future = call<std::uint64_t>(12, 0, 0, {});
        const auto sent = forwarder.await(i + 1);
        ASSERT_EQ(sent.size(), i + 1);
        Buffer payload = serializeToBuffer(std::string(), cidOf(std::get<messages::Call>(sent[i].message).payload),
                                           std::string("refused"));
        payload.insert(payload.end(), replies[i].tail.begin(), replies[i].tail.end());
        channel.enqueue(messages::Response{3, StoreCommand::error, std::move(payload)});
        EXPECT_EQ(kindOf(future), replies[i].caught);
    }
}

TEST(Dispatcher, ChecksItsStoreAndDropsPendingHandlersUnrun) {
    MessageChannel channel;
    Store store(channel, 4);
    RecordingForwarder forwarder;
    EXPECT_THROW_TEXT(Dispatcher(3, channel, forwarder, &store), std::runtime_error,
                      "Dispatcher cannot be initialized with store == nullptr or storeId != dispatcherId!");
    EXPECT_THROW_TEXT(Dispatcher(4, channel, forwarder, nullptr), std::runtime_error,
                      "Dispatcher cannot be initialized with store == nullptr or storeId != dispatcherId!");
    bool ran = false;
    {
        Dispatcher dispatcher(4, channel, forwarder, &store);
        messages::Call call;
        call.header = {0, 9, 0, StoreCommand::call, 0};
        call.onResponse = [&](std::istream&) { ran = true; };
        call.onError = [&](const std::string&) { ran = true; };
        channel.enqueue(std::move(call));
        forwarder.await(1);
    }
    EXPECT_FALSE(ran);
}

// The future of a call watches briefly before it sleeps; it must still behave as a
// std::future: results, errors and timeouts of any length.
TEST(CallFuture, BehavesAsAFutureAroundItsWatch) {
    {
        auto rpc = makeRPCFuture<std::uint64_t>();
        std::thread answer([&] {
            std::this_thread::sleep_for(5ms);  // past the watch: the waiter sleeps
            rpc.onResponse(*std::make_unique<std::istringstream>(std::string("\x07\0\0\0\0\0\0\0", 8)));
        });
        EXPECT_EQ(rpc.future.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(rpc.future.get(), 7u);
        answer.join();
    }
    {
        auto rpc = makeRPCFuture<void>();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(rpc.future.wait_for(0ms), std::future_status::timeout);
        EXPECT_EQ(rpc.future.wait_for(2ms), std::future_status::timeout);
        EXPECT_EQ(rpc.future.wait_until(std::chrono::steady_clock::now() + 100us), std::future_status::timeout);
        EXPECT_GE(std::chrono::steady_clock::now() - start, 2ms);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        rpc.onError("rejected");
        std::future<void> plain = std::move(rpc.future);
        EXPECT_THROW_TEXT(plain.get(), std::runtime_error, "rejected");
    }
    {
        auto rpc = makeRPCFuture<std::string>();
        rpc.onResponse(*std::make_unique<std::istringstream>(std::string("\x02\0\0\0\0\0\0\0ok", 10)));
        rpc.future.wait();
        EXPECT_EQ(rpc.future.get(), "ok");
        EXPECT_FALSE(rpc.future.valid());
    }
}

// A message meant for another incarnation of the store reaches no element: the object id
// it names may hold another object here. Without an incarnation, or with this store's,
// it is served.
TEST_F(DispatcherTest, MessagesForAnotherIncarnationAreRefused) {
    const std::uint64_t own = store.incarnation();
    ASSERT_NE(own, 0u);
    const StoreRef board = store.insert("board", std::make_unique<fixture::Board>());
    fixture::takeNotes();
    const std::string refusal = "Store with ID: 3 refused the message for object " + std::to_string(board.objId) +
                                ": the proxy belongs to a node that has ended: open the node again and use its new "
                                "proxies";
    const struct {
        std::uint64_t incarnation;
        bool served;
    } cases[] = {{0, true}, {own, true}, {own ^ 0x5A5A, false}, {~own, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.incarnation);
        // A call with a reply address is answered with the refusal.
        auto rpc = makeRPCFuture<void>();
        messages::Call answered = makeCall(3, board.objId, StoreCommand::call, 1, {}, rpc);
        answered.incarnation = c.incarnation;
        channel.enqueue(std::move(answered));
        ASSERT_EQ(rpc.future.wait_for(5s), std::future_status::ready);
        if (c.served)
            EXPECT_NO_THROW(rpc.future.get());
        else
            EXPECT_THROW_TEXT(rpc.future.get(), std::runtime_error, refusal);

        // Refused, one without a reply address is dropped, and so is a write: counted as
        // failures. (Served, the call fails to read its reply address before the method.)
        const auto failuresBefore = dispatcher.failures();
        messages::Call unanswered;
        unanswered.header = {0, 3, board.objId, StoreCommand::call, 1};
        unanswered.incarnation = c.incarnation;
        channel.enqueue(std::move(unanswered));
        messages::Set set{{0, 3, board.objId, StoreCommand::set, 0}, {}, c.incarnation};
        channel.enqueue(std::move(set));
        // Served in order: once this echo is answered, both were handled.
        EXPECT_EQ(call<std::uint64_t>(3, controller.objId, 2, serializeToBuffer(std::uint64_t(1))).get(), 4u);
        if (!c.served) EXPECT_EQ(dispatcher.failures() - failuresBefore, 2u);
        EXPECT_EQ(fixture::takeNotes(), c.served ? std::vector<std::string>{"Board::reset_fpga"}
                                                 : std::vector<std::string>{});
    }

    // A content request names no incarnation: it reaches whichever store has the id, and
    // its answer tells this store's behind the content.
    messages::Call report;
    report.header = {0, 3, noId, StoreCommand::report, 0};
    report.payload = serializeToBuffer(std::uint64_t(5), correlationId(41));
    report.incarnation = ~own;
    channel.enqueue(report);
    const auto sent = forwarder.await(1);
    ASSERT_EQ(sent.size(), 1u);
    ByteInputStream stream(std::get<messages::Response>(sent[0].message).payload);
    EXPECT_EQ(deserializeElement<std::string>(stream), correlationId(41));
    EXPECT_EQ(deserializeElement<std::vector<ElementDescription>>(stream).size(), 2u);
    EXPECT_EQ(deserializeElement<std::uint64_t>(stream), own);
    EXPECT_EQ(stream.peek(), std::char_traits<char>::eof());

    // Another store of the same id is another incarnation.
    MessageChannel otherChannel;
    EXPECT_NE(Store(otherChannel, 3).incarnation(), own);
}

namespace {

// An insert and a removal that another thread makes while a report's reply is not queued
// yet, given a while to be made there.
struct HeldChanges {
    Store* store;
    StoreRef removed;
    std::atomic<bool> made{false};
    std::thread thread;
};
HeldChanges* heldChanges = nullptr;

void changeBetweenReportAndReply() {
    HeldChanges& held = *heldChanges;
    if (held.thread.joinable()) return;
    held.thread = std::thread([&held] {
        held.store->insert("late", std::make_unique<fixture::Board>());
        held.store->erase(held.removed);
        held.made = true;
    });
    for (int i = 0; i < 300 && !held.made; ++i) std::this_thread::sleep_for(1ms);
}

}  // namespace

// The reply holds the store as it was, and the updates of what changed since follow it.
TEST_F(DispatcherTest, ChangesMadeWhileAReportIsTakenFollowItsReply) {
    const StoreRef board = store.insert("board", std::make_unique<fixture::Board>());
    HeldChanges held;
    held.store = &store;
    held.removed = board;
    heldChanges = &held;
    setReportTakenHook(&changeBetweenReportAndReply);
    messages::Call report;
    report.header = {0, 3, noId, StoreCommand::report, 0};
    report.payload = serializeToBuffer(std::uint64_t(5), correlationId(42));
    channel.enqueue(report);
    const auto sent = forwarder.await(3);
    setReportTakenHook(nullptr);
    if (held.thread.joinable()) held.thread.join();
    ASSERT_EQ(sent.size(), 3u);
    std::vector<std::string> seen;
    for (const auto& message : sent) {
        const auto& response = std::get<messages::Response>(message.message);
        ByteInputStream stream(response.payload);
        const auto first = deserializeElement<std::string>(stream);
        std::string line = first.empty() ? "update:" : "reply:";
        for (const auto& element : deserializeElement<std::vector<ElementDescription>>(stream))
            line += " " + element.name + (element.status == ElementStatus::inserted  ? "+"
                                          : element.status == ElementStatus::removed ? "-"
                                                                                     : "");
        seen.push_back(line);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"reply: controller board", "update: late+", "update: board-"}));
}

namespace {

// What each message sent says, as "<destination> <what>": a reply with the names it lists, an
// update with the names it changes (+ inserted, - removed), a closing with its store.
std::vector<std::string> told(const std::vector<Forwarded>& sent) {
    std::vector<std::string> lines;
    for (const auto& message : sent) {
        const auto& response = std::get<messages::Response>(message.message);
        ByteInputStream stream(response.payload);
        std::string line = std::to_string(message.destination);
        const auto first = deserializeElement<std::string>(stream);
        if (response.command == StoreCommand::storeClosed) {
            lines.push_back(line + " closed " + std::to_string(deserializeElement<std::uint64_t>(stream)));
            continue;
        }
        line += first.empty() ? " update:" : " reply:";
        for (const auto& element : deserializeElement<std::vector<ElementDescription>>(stream))
            line += " " + element.name + (element.status == ElementStatus::inserted  ? "+"
                                          : element.status == ElementStatus::removed ? "-"
                                                                                     : "");
        lines.push_back(line);
    }
    return lines;
}

messages::Call contentRequest(std::uint64_t from, std::uint64_t counter) {
    messages::Call report;
    report.header = {0, 3, noId, StoreCommand::report, 0};
    report.payload = serializeToBuffer(from, correlationId(counter));
    return report;
}

}  // namespace

// An update of this store that does not leave for an observer lets that observer go, and
// it is told that the store closed: its opening ends instead of missing the update. Owed
// while it cannot be sent, the notice goes before the reply of the observer's next
// content request, whose opening it leaves alone.
TEST_F(DispatcherTest, AnUpdateThatDoesNotLeaveEndsItsObserversOpening) {
    channel.enqueue(contentRequest(5, 50));
    forwarder.await(1);
    forwarder.failNext();
    store.insert("lost", std::make_unique<fixture::Board>());
    EXPECT_EQ(told(forwarder.await(2)), (std::vector<std::string>{"5 reply: controller", "5 closed 3"}));
    EXPECT_TRUE(eventually([&] { return store.getObserverNodes().empty(); }));
    // Let go: what changes next goes to other observers only.
    store.insert("unseen", std::make_unique<fixture::Board>());
    channel.enqueue(contentRequest(6, 51));
    forwarder.await(3);
    store.insert("seen", std::make_unique<fixture::Board>());
    EXPECT_EQ(told(forwarder.await(4)),
              (std::vector<std::string>{"5 reply: controller", "5 closed 3", "6 reply: controller lost unseen",
                                        "6 update: seen+"}));

    // Owed while nothing can be sent to it (nor to 6, which is told too).
    channel.enqueue(contentRequest(5, 52));
    forwarder.await(5);
    forwarder.failNotices(true);
    store.insert("missed", std::make_unique<fixture::Board>());
    forwarder.failNotices(false);
    channel.enqueue(contentRequest(5, 53));
    std::vector<std::string> toFive, toSix;
    const auto since = [&](std::size_t fives) {
        return eventually([&] {
            const auto sent = told(forwarder.await(0));
            toFive.clear();
            toSix.clear();
            for (std::size_t i = 5; i < sent.size(); ++i) (sent[i].front() == '5' ? toFive : toSix).push_back(sent[i]);
            return toFive.size() >= fives;
        });
    };
    ASSERT_TRUE(since(2));
    store.insert("after", std::make_unique<fixture::Board>());
    ASSERT_TRUE(since(3));
    EXPECT_EQ(toFive, (std::vector<std::string>{"5 closed 3", "5 reply: controller lost unseen seen missed",
                                                "5 update: after+"}));
    EXPECT_TRUE(eventually([&] { return since(3) && !toSix.empty() && toSix.back() == "6 closed 3"; })) << toSix.size();
}

// An update on its way to another node that does not leave owes that node a notice only
// where it is of this store; what a peer sends is read in place, and short or lying
// lengths are of no store.
TEST_F(DispatcherTest, OnlyAnUpdateOfThisStoreThatDoesNotLeaveOwesANotice) {
    const auto lengthThen = [](std::uint64_t length, std::size_t rest) {
        Buffer bytes(8 + rest, 0);
        std::memcpy(bytes.data(), &length, 8);
        return bytes;
    };
    const auto updateOf = [](std::uint64_t storeId) {
        return serializeToBuffer(std::string(), std::vector<ElementDescription>{ElementDescription(StoreRef{storeId, 1}, "t", "n")});
    };
    const std::vector<Buffer> owingNothing = {
        Buffer{},
        Buffer(7, 0),
        lengthThen(~std::uint64_t(0), 16),
        lengthThen(17, 16),
        lengthThen(1, 16),
        lengthThen(0, 15),
        serializeToBuffer(std::string(), std::vector<ElementDescription>{}),
        updateOf(77),
    };
    std::size_t sent = 0;
    const auto failToLeave = [&](std::uint64_t destination, Buffer payload) {
        forwarder.failNext();
        channel.queue(messages::Response{destination, StoreCommand::contentUpdate, std::move(payload)});
        // Its turn is over once the next message left.
        channel.queue(messages::Response{500, StoreCommand::response, serializeToBuffer(std::string("mark"))});
        ASSERT_GE(forwarder.await(++sent).size(), sent);
    };
    for (std::size_t i = 0; i < owingNothing.size(); ++i) failToLeave(10 + i, owingNothing[i]);
    failToLeave(99, updateOf(3));
    std::vector<std::uint64_t> closedFor;
    ASSERT_TRUE(eventually([&] {
        closedFor.clear();
        for (const auto& f : forwarder.await(0))
            if (std::get<messages::Response>(f.message).command == StoreCommand::storeClosed) closedFor.push_back(f.destination);
        return !closedFor.empty();
    }));
    EXPECT_EQ(closedFor, std::vector<std::uint64_t>{99});
}

// The notice owed to an observer that asks for the content anew goes before the reply, also
// when the update that did not leave and the request come one behind the other, with no
// turn of the dispatcher's own between them to send it first: the dispatcher's thread is
// kept sending a message meanwhile, and handles both in one batch once let go.
TEST_F(DispatcherTest, AClosingOwedWhenTheObserverAsksAgainGoesBeforeItsReply) {
    channel.enqueue(contentRequest(5, 60));
    ASSERT_EQ(forwarder.await(1).size(), 1u);
    forwarder.holdFor(8);
    channel.queue(messages::Response{8, StoreCommand::response, serializeToBuffer(std::string("elsewhere"), std::vector<ElementDescription>{})});
    ASSERT_TRUE(forwarder.awaitHeld());
    // Queued behind the message being sent, in this order: the update fails to leave.
    forwarder.failNext();
    store.insert("lost", std::make_unique<fixture::Board>());
    channel.enqueue(contentRequest(5, 61));
    forwarder.letGo();
    std::vector<std::string> toFive;
    ASSERT_TRUE(eventually([&] {
        toFive.clear();
        for (const auto& line : told(forwarder.await(0)))
            if (line.front() == '5') toFive.push_back(line);
        return toFive.size() >= 3;
    }));
    EXPECT_EQ(toFive, (std::vector<std::string>{"5 reply: controller", "5 closed 3", "5 reply: controller lost"}));
}
