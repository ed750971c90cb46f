// Calling-side handles against a bare channel (what they enqueue) and against a real
// hub (time limits, error answers, handlers of abandoned calls).
#include "trelk/node/node.hpp"
#include "trelk/node/remote.hpp"

#include "support/bytes.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fixture {
struct Gauge {
    double level = 0;
    std::string label;
    std::vector<int> marks;
    int scale(int by, const std::string&) const { return by; }
    void reset() {}
};
}  // namespace fixture

// Members and methods are numbered separately from 0 in the order listed here, so marks is member
// 2 and reset is method 1. Reordering a list changes the indices sent on the wire and the numbers
// the handle tests expect.
TRELK_REFLECT(fixture::Gauge) {
    TRELK_MEMBERS(level, label, marks);
    TRELK_METHODS(scale, reset);
};

namespace {

using namespace std::chrono_literals;
using trelk::Buffer;
using trelk::StoreCommand;
using trelk::messages::Header;
namespace remote = trelk::remote;

// Holds time limits for one scope. They are set through static functions and so outlast a test;
// the destructor resets them even when an exception or a failed ASSERT leaves the test early.
struct Limits {
    Limits(std::chrono::milliseconds read, std::chrono::milliseconds call) { remote::TimeLimits::set(read, call, 1000ms); }
    ~Limits() { remote::TimeLimits::reset(); }
};

// Plays the receiving side by taking the next queued message. After 5 seconds it throws, so a
// message that was never enqueued gives an error and not a hang.
trelk::Message next(trelk::MessageChannel& channel) {
    trelk::Message message;
    if (!channel.wait_dequeue_timed(message, std::chrono::seconds(5))) throw std::runtime_error("no message");
    return message;
}

Buffer concat(std::initializer_list<Buffer> parts) {
    Buffer out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// No node reads this channel: a test takes the messages out itself and decides whether they are
// answered. The link is built from the channel, so the channel has to be declared first.
struct Bare : ::testing::Test {
    trelk::MessageChannel channel;
    remote::ChannelRef link = std::make_shared<remote::ChannelLink>(channel);
};

TEST_F(Bare, SubObjectMessagesCarryTheWholePath) {
    // Two steps lead down from object 5 of store 1: index 3, reached with the argument 7, and then
    // index 2 without arguments. The reference stays that of the top-level object, because the
    // steps travel in the message.
    const remote::Element top(link, trelk::StoreRef{1, 5});
    const remote::Element child(top, 3, std::make_tuple(std::int32_t{7}));
    const remote::Element grandchild(child, 2, std::tuple<>());
    EXPECT_EQ(grandchild.getReference(), (trelk::StoreRef{1, 5}));

    trelk::messages::Set set;
    set.header = Header{0, 1, 5, StoreCommand::set, 4};
    set.payload = {0xAA};
    grandchild.send(std::move(set));
    // The set arrives wrapped in a call whose own header is the outermost step. The payload reads
    // from the outside in: the argument 7 of step 3, the header of step 2, which adds no argument
    // bytes, the header of the original set with index 4, and last the set's payload AA.
    auto wrapped = std::get<trelk::messages::Call>(next(channel));
    EXPECT_EQ(trelk::serializeToBuffer(wrapped.header), trelk::serializeToBuffer(Header{1, 1, 5, StoreCommand::internal, 3}));
    EXPECT_EQ(testutil::hex(wrapped.payload),
              testutil::hex(concat({trelk::serializeToBuffer(std::int32_t{7}),
                                    trelk::serializeToBuffer(Header{1, 1, 5, StoreCommand::internal, 2}),
                                    trelk::serializeToBuffer(Header{0, 1, 5, StoreCommand::set, 4}), Buffer{0xAA}})));
    EXPECT_FALSE(wrapped.onResponse);

    // A top-level write goes out as the set itself.
    trelk::messages::Set direct;
    direct.header = Header{0, 1, 5, StoreCommand::set, 4};
    top.send(std::move(direct));
    EXPECT_TRUE(std::holds_alternative<trelk::messages::Set>(next(channel)));
}

// One handle per member and method, by name, numbered in table order (the wire index),
// typed as declared and on the object's path.
TEST_F(Bare, RemoteObjectsHaveAHandlePerMemberAndMethod) {
    using trelk::traits::getTypeInfo;
    const remote::Element top(link, trelk::StoreRef{1, 5});
    const remote::Class<fixture::Gauge> gauge(remote::Element(top, 3, std::tuple<>()));
    const struct {
        const char* name;
        trelk::traits::TypeInfo type;
    } members[] = {{"level", getTypeInfo<double>()},
                   {"label", getTypeInfo<std::string>()},
                   {"marks", getTypeInfo<std::vector<int>>()}};
    ASSERT_EQ(gauge.members.size(), std::size(members));
    for (std::size_t i = 0; i < std::size(members); ++i) {
        SCOPED_TRACE(members[i].name);
        const remote::Member& member = gauge.members.at(members[i].name);
        EXPECT_EQ(member.id(), i);
        EXPECT_TRUE(member.type() == members[i].type) << member.type()();
        // The path holds the one step that leads to the gauge, index 3; the member's own index is
        // its id and is not part of the path.
        EXPECT_EQ(member.path().size(), 1u);
        EXPECT_EQ(member.getReference(), (trelk::StoreRef{1, 5}));
    }
    const struct {
        const char* name;
        const char* text;
    } methods[] = {
        {"scale",
         "trelk::remote::MemberFunction{ return = trelk::traits::TypeInfo {name = int, meta = 983048}, param = "
         "trelk::traits::TypeInfo {name = trelk::FunctionParams<int, const std::basic_string<char, "
         "std::char_traits<char>, std::allocator<char> >&>, meta = 1573120}, id = 0, ref = trelk::StoreRef{ storeId "
         "= 1, objId = 5}}"},
        {"reset",
         "trelk::remote::MemberFunction{ return = trelk::traits::TypeInfo {name = void, meta = 65538}, param = "
         "trelk::traits::TypeInfo {name = trelk::FunctionParams<>, meta = 1573120}, id = 1, ref = trelk::StoreRef{ "
         "storeId = 1, objId = 5}}"},
    };
    ASSERT_EQ(gauge.memberFuncs.size(), std::size(methods));
    for (const auto& method : methods) EXPECT_EQ(gauge.memberFuncs.at(method.name)(), method.text);
    // A copy has handles of its own, on the same path.
    const remote::Class<fixture::Gauge> copy = gauge;
    EXPECT_EQ(copy.members.at("marks").id(), 2u);
    EXPECT_EQ(copy.memberFuncs.at("reset").path().size(), 1u);
}

TEST_F(Bare, PrintableFormsAndMismatchTexts) {
    const remote::Member member(link, trelk::StoreRef{1, 5}, trelk::traits::getTypeInfo<int>(), 2);
    EXPECT_EQ(member(),
              "trelk::remote::Member{ type = trelk::traits::TypeInfo {name = int, meta = 983048}, id = 2, ref = "
              "trelk::StoreRef{ storeId = 1, objId = 5}}");
    // noId is the largest unsigned 64-bit value and is printed as that plain number.
    const remote::Member whole(link, trelk::StoreRef{1, 5}, trelk::traits::getTypeInfo<int>(), trelk::noId);
    EXPECT_NE(whole().find("id = 18446744073709551615"), std::string::npos);

    EXPECT_THROW_TEXT(member.get<unsigned>(), std::runtime_error,
                      "Type mismatch in setting member. Member = " + member() + ", provided =  " +
                          trelk::traits::getTypeInfo<unsigned>()() + " was provided.");
    EXPECT_THROW_TEXT(member.set<double>(1.0), std::runtime_error,
                      "Type mismatch in setting member. Member = " + member() + ", provided =  " +
                          trelk::traits::getTypeInfo<double>()() + " was provided.");

    const remote::MemberFunction method(link, trelk::StoreRef{1, 5}, trelk::traits::getTypeInfo<bool>(),
                                        trelk::traits::getTypeInfo<trelk::FunctionParams<const std::string&>>(), 1);
    using Wrong = trelk::FunctionParams<std::string>;
    // The return type matches and the parameter list alone differs: std::string by value is not
    // const std::string&. The extra parentheses keep the commas of the template arguments from
    // splitting the macro's arguments.
    EXPECT_THROW_TEXT((method.invoke<bool, std::string>("x")), std::runtime_error,
                      "Type mismatch in member function invokation.\nThis = " + method() +
                          ".\nGiven return = " + trelk::traits::getTypeInfo<bool>()() +
                          ".\nGiven param = " + trelk::traits::getTypeInfo<Wrong>()() + ".\n");
    // The type checks come before anything is enqueued, so the refused uses leave the channel
    // empty.
    trelk::Message nothing;
    EXPECT_FALSE(channel.try_dequeue(nothing));
}

TEST_F(Bare, CallsWaitForTheirAnswerOrError) {
    const remote::MemberFunction method(link, trelk::StoreRef{1, 5}, trelk::traits::getTypeInfo<int>(),
                                        trelk::traits::getTypeInfo<trelk::FunctionParams<int, int>>(), 3);
    // invoke blocks until its answer comes, so the answering side needs its own thread. It serves
    // the calls in order: the first gets the sum of its arguments, 2 + 3 = 5, through onResponse,
    // the second an error text through onError.
    std::thread server([&] {
        auto call = std::get<trelk::messages::Call>(next(channel));
        EXPECT_EQ(call.header.command, StoreCommand::call);
        EXPECT_EQ(call.header.memberIndex, 3u);
        const auto args = trelk::deserializeBuffer<std::tuple<int, int>>(call.payload);
        auto answer = trelk::sstreamFromBuffer(trelk::serializeToBuffer(std::get<0>(args) + std::get<1>(args)));
        call.onResponse(answer);
        auto failing = std::get<trelk::messages::Call>(next(channel));
        failing.onError("served failure");
    });
    EXPECT_EQ((method.invoke<int, int, int>(2, 3)), 5);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_THROW_TEXT((method.invoke<int, int, int>(2, 3)), std::runtime_error, "served failure");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    server.join();
}

TEST_F(Bare, ReadsTimeOutAndCutLinksRefuse) {
    Limits limits(50ms, 50ms);
    const remote::Member member(link, trelk::StoreRef{1, 5}, trelk::traits::getTypeInfo<int>(), 0);
    EXPECT_THROW_TEXT(member.get<int>(), std::runtime_error, "RPC timeout!");
    // The request is still queued after the time-out, since nobody took it, and it carries the
    // caller's limit of 50 ms along with its handlers.
    auto call = std::get<trelk::messages::Call>(next(channel));
    EXPECT_EQ(call.header.command, StoreCommand::get);
    EXPECT_EQ(call.keepHandlersFor, 50ms);
    // A late answer is harmless.
    auto late = trelk::sstreamFromBuffer(trelk::serializeToBuffer(1));
    // get has already returned by now, so the handler must not depend on anything that lived on
    // the caller's stack.
    call.onResponse(late);

    link->cut();
    EXPECT_THROW_TEXT(member.set<int>(3), std::runtime_error,
                      "The local node this handle was made through no longer exists; open the remote node again.");
}

// The proxies of one opening of a store send through its own link: their messages to
// the store name its incarnation, and once the opening ends nothing leaves.
TEST_F(Bare, OpeningsStampTheirMessagesAndRefuseOnceEnded) {
    // This link is layered on the node's link and stands for one opening of store 1 with
    // incarnation 0xABCD. A handle made through it can still name another store, as elsewhere does
    // with store 4.
    const auto opening = std::make_shared<remote::ChannelLink>(link, 1, 0xABCDull);
    const remote::Element top(opening, trelk::StoreRef{1, 5});
    const remote::Element child(top, 3, std::tuple<>());
    const remote::MemberFunction method(opening, trelk::StoreRef{1, 5}, trelk::traits::getTypeInfo<void>(),
                                        trelk::traits::getTypeInfo<trelk::FunctionParams<>>(), 2);
    const remote::Member elsewhere(opening, trelk::StoreRef{4, 5}, trelk::traits::getTypeInfo<int>(), 0);

    top.send(trelk::messages::Set{Header{0, 1, 5, StoreCommand::set, 4}, {}});
    child.send(trelk::messages::Set{Header{0, 1, 5, StoreCommand::set, 4}, {}});
    elsewhere.set<int>(3);
    // Read in the order sent: the direct set and the set wrapped in a call both carry 0xABCD,
    // while the write to store 4 carries 0, because the opening's incarnation concerns store 1.
    EXPECT_EQ(trelk::incarnationOf(next(channel)), 0xABCDu);
    EXPECT_EQ(trelk::incarnationOf(next(channel)), 0xABCDu);
    EXPECT_EQ(trelk::incarnationOf(next(channel)), 0u);  // another store's
    EXPECT_FALSE(opening->ended());

    const std::string ended =
        ": the proxy belongs to a node that has ended: open the node again and use its new proxies";
    const std::string closed =
        ": the proxy belongs to a remote node that was closed with close_remote_node: open the node again and use "
        "its new proxies";
    opening->end(true);
    EXPECT_TRUE(opening->ended());
    EXPECT_THROW_TEXT(top.send(trelk::messages::Set{Header{0, 1, 5, StoreCommand::set, 4}, {}}), std::runtime_error,
                      "Store with ID: 1 (object 5)" + closed);
    EXPECT_THROW_TEXT((method.invoke<void>()), std::runtime_error, "Store with ID: 1 (object 5)" + closed);
    // The store went away as well: that is what the proxy says from now on.
    opening->end(false);
    EXPECT_THROW_TEXT((method.invoke<void>()), std::runtime_error, "Store with ID: 1 (object 5)" + ended);
    // Here the two reasons come in the opposite order. The text for a store that went away still
    // wins, so a later close does not replace it.
    const auto gone = std::make_shared<remote::ChannelLink>(link, 1, 7);
    gone->end(false);
    gone->end(true);
    const auto write = [](const remote::ChannelRef& through, std::uint64_t store, std::uint64_t object) {
        remote::Element(through, trelk::StoreRef{store, object})
            .send(trelk::messages::Set{Header{0, store, object, StoreCommand::set, 0}, {}});
    };
    EXPECT_THROW_TEXT(write(gone, 1, 2), std::runtime_error, "Store with ID: 1 (object 2)" + ended);
    trelk::Message nothing;
    EXPECT_FALSE(channel.try_dequeue(nothing));

    // An opening's cut ends it alone; the node's cut ends every opening.
    const auto other = std::make_shared<remote::ChannelLink>(link, 2, 9);
    const auto third = std::make_shared<remote::ChannelLink>(link, 3, 9);
    other->cut();
    EXPECT_TRUE(other->ended());
    EXPECT_TRUE(link->alive() && !third->ended());
    // An opening depends on the node's link as well as on its own state, so third ends here
    // although nobody ended it directly. Its error then names the missing local node and not the
    // ended opening.
    link->cut();
    EXPECT_TRUE(third->ended() && !third->alive());
    EXPECT_THROW_TEXT(write(third, 3, 0), std::runtime_error,
                      "The local node this handle was made through no longer exists; open the remote node again.");
}

// The local node went while the call waited (its link is cut, its dispatcher destroyed
// the handlers): the broken promise is the answer, at once.
TEST_F(Bare, ACallWhoseNodeWentEndsWithTheBrokenPromise) {
    std::promise<int> promise;
    auto future = promise.get_future();
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    // The cut comes before the promise is destroyed, so waitFor finds the link already cut when
    // the promise breaks and lets broken_promise through. Without a link the same broken promise
    // is reported as a time-out, as the WaitFor test below shows.
    link->cut();
    { const std::promise<int> gone = std::move(promise); }
    const auto start = std::chrono::steady_clock::now();
    try {
        remote::waitFor(future, 10s, abandoned, link.get());
        ADD_FAILURE() << "no error";
    } catch (const std::future_error& error) {
        EXPECT_EQ(error.code(), std::future_errc::broken_promise);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// The same through the handles: the node's link is cut and the call's handlers are
// destroyed unanswered while a read or a call waits; the read or call ends at once.
TEST_F(Bare, AReadOrCallWhoseHandlersWentEndsAtOnce) {
    // The limits are longer than the 2 seconds allowed below, so a read or call that merely timed
    // out would fail the check on elapsed time.
    Limits limits(3000ms, 3000ms);
    const std::vector<std::function<void(const remote::ChannelRef&)>> waits{
        [](const remote::ChannelRef& through) {
            remote::Member(through, trelk::StoreRef{1, 5}, trelk::traits::getTypeInfo<int>(), 0).get<int>();
        },
        [](const remote::ChannelRef& through) {
            remote::MemberFunction(through, trelk::StoreRef{1, 5}, trelk::traits::getTypeInfo<int>(),
                                   trelk::traits::getTypeInfo<trelk::FunctionParams<>>(), 1)
                .invoke<int>();
        }};
    for (const auto& wait : waits) {
        const auto own = std::make_shared<remote::ChannelLink>(channel);
        std::thread node([&] {
            // The order matters: the message is held in dropped while the link is cut, and its
            // handlers are destroyed when the thread function returns. The waiting side therefore
            // sees its promise break after the cut.
            const trelk::Message dropped = next(channel);
            own->cut();
        });
        const auto start = std::chrono::steady_clock::now();
        try {
            wait(own);
            ADD_FAILURE() << "no error";
        } catch (const std::future_error& error) {
            EXPECT_EQ(error.code(), std::future_errc::broken_promise);
        } catch (const std::exception& error) {
            // A time-out arrives here as a runtime_error and is reported with its text.
            // std::future_error also derives from std::exception, so its handler has to stand
            // first.
            ADD_FAILURE() << error.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        node.join();
    }
}

// Handlers let go before the caller saw its deadline: a time-out, not a broken promise.
TEST(WaitFor, AnswerLetGoBeforeTheDeadlineIsATimeOut) {
    std::promise<int> promise;
    auto future = promise.get_future();
    auto abandoned = std::make_shared<std::atomic<bool>>(false);
    { const std::promise<int> gone = std::move(promise); }
    // No link is passed, so nothing tells waitFor that a node went, and it reports a time-out at
    // once without waiting the 10 seconds. The abandoned flag is set as well.
    EXPECT_THROW_TEXT(remote::waitFor(future, 10s, abandoned), std::runtime_error, "RPC timeout!");
    EXPECT_TRUE(abandoned->load());
}

TEST(Dispatcher, HandlersOfAbandonedCallsAreLetGo) {
    // Long enough a wait that the call is seen pending while it is waited for.
    Limits limits(2000ms, 2000ms);
    // Port * lets the system pick free ports, and lastEndpoint gives the client the addresses
    // really bound.
    trelk::ServerNode hub("tcp://127.0.0.1:*", "tcp://127.0.0.1:*", 1, 100);
    trelk::ClientNode client(hub.receiver.lastEndpoint(), hub.forwarder.sender().lastEndpoint(), 2, 100);
    auto link = std::make_shared<remote::ChannelLink>(client.channel);
    // Store 99 does not exist: no answer ever comes.
    const remote::Member member(link, trelk::StoreRef{99, 0}, trelk::traits::getTypeInfo<int>(), 0);
    // The dispatcher counts on its own thread: wait for it rather than read at once.
    const auto pending = [&](std::size_t n) { return [&client, n] { return client.dispatcher.pendingCalls() == n; }; };
    for (int call = 0; call < 2; ++call) {
        // get blocks for up to 2 seconds, so it runs on another thread while this one watches the
        // count rise to 1. The future carries the time-out back to this thread. The second round
        // shows that counting works again from 0.
        auto waiting = std::async(std::launch::async, [&] { return member.get<int>(); });
        EXPECT_TRUE(testutil::waitUntil(pending(1), 10s));
        EXPECT_THROW_TEXT(waiting.get(), std::runtime_error, "RPC timeout!");
        // The abandoned call's handler is let go.
        EXPECT_TRUE(testutil::waitUntil(pending(0), 10s));
    }
}

}  // namespace
