#include "fixtures.hpp"
#include "support/bytes.hpp"
#include "trelk/node/invoker.hpp"
#include "trelk/node/store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Counts its copies; moves are free.
struct Tally {
    static inline int copies = 0;
    std::uint32_t value = 0;

    Tally() = default;
    Tally(const Tally& other) : value(other.value) { ++copies; }
    Tally(Tally&&) = default;
    Tally& operator=(const Tally& other) {
        value = other.value;
        ++copies;
        return *this;
    }
    Tally& operator=(Tally&&) = default;
};

struct Taker {
    std::uint32_t byValue(Tally tally) { return kept(std::move(tally)); }
    std::uint32_t byRvalue(Tally&& tally) { return kept(std::move(tally)); }
    std::uint32_t byConstReference(const Tally& tally) { return tally.value; }
    std::uint32_t byReference(Tally& tally) { return ++tally.value; }

    std::uint32_t kept(Tally&& tally) {
        last = std::move(tally);
        return last.value;
    }
    Tally last;
};

}  // namespace

TRELK_REFLECT(Tally) { TRELK_MEMBERS(value); };
TRELK_REFLECT(Taker) { TRELK_METHODS(byValue, byRvalue, byConstReference, byReference); };
TRELK_SERVE(Taker);

using namespace trelk;
using testutil::bytes;
using testutil::hex;

namespace {

constexpr std::uint64_t caller = 5;

Buffer concat(std::initializer_list<Buffer> parts) {
    Buffer out;
    for (const Buffer& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Buffer replyAddress(std::uint64_t counter) { return serializeToBuffer(caller, correlationId(counter)); }
Buffer header(StoreCommand command, std::uint64_t index, std::uint64_t junk = 0) {
    return serializeToBuffer(messages::Header{junk, junk, junk, command, index});
}

template <class T>
T* keep(std::unique_ptr<T>& owner, T* raw) {
    owner.reset(raw);
    return raw;
}

// A store holding a board, a model and a controller, served without a dispatcher.
struct Served : ::testing::Test {
    MessageChannel channel;
    Store store{channel, 3};
    fixture::Board* boardObject = new fixture::Board();
    fixture::Model* modelObject = new fixture::Model();
    StoreRef board = store.insert("board", std::unique_ptr<fixture::Board>(boardObject));
    StoreRef model = store.insert("model", std::unique_ptr<fixture::Model>(modelObject));
    StoreRef controller = store.insert("controller", std::make_unique<fixture::Controller>(store));

    void SetUp() override { fixture::takeNotes(); }

    void send(StoreRef ref, StoreCommand command, std::uint64_t index, Buffer payload) {
        ASSERT_TRUE(store.receiveMsg(messages::Header{0, ref.storeId, ref.objId, command, index}, std::move(payload)));
    }

    std::vector<messages::Response> replies() {
        std::vector<messages::Response> out;
        Message message;
        while (channel.try_dequeue(message)) out.push_back(std::get<messages::Response>(message));
        return out;
    }

    messages::Response onlyReply() {
        auto all = replies();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? messages::Response{} : all.front();
    }

    // The configuration kept by the model of daughter board 0.
    fixture::Configuration& configuration() {
        return const_cast<fixture::Configuration&>(boardObject->get_daughter_board(0).getModel().getConfiguration());
    }
};

}  // namespace

// The worked payloads of calls and their responses, byte for byte.
TEST_F(Served, WorkedCallAndResponsePayloads) {
    const std::string cid1 = hex(std::string("00000000-0000-0000-0000-000000000001"));
    const std::string cid2 = hex(std::string("00000000-0000-0000-0000-000000000002"));

    const Buffer sadc = concat({serializeToBuffer(std::uint32_t(2), std::uint32_t(7)), replyAddress(1)});
    EXPECT_EQ(sadc.size(), 60u);
    EXPECT_EQ(hex(sadc), "02 00 00 00 07 00 00 00 05 00 00 00 00 00 00 00 24 00 00 00 00 00 00 00 " + cid1);
    send(model, StoreCommand::call, 3, sadc);
    auto reply = onlyReply();
    EXPECT_EQ(reply.destination, caller);
    EXPECT_EQ(reply.command, StoreCommand::response);
    EXPECT_EQ(hex(reply.payload), "24 00 00 00 00 00 00 00 " + cid1 + " 2C 01 00 00");
    EXPECT_EQ(reply.payload.size(), 48u);

    send(controller, StoreCommand::call, 0, concat({serializeToBuffer(std::string("abcd")), replyAddress(0)}));
    replies();
    const Buffer close = concat({serializeToBuffer(std::string("abcd")), replyAddress(2)});
    EXPECT_EQ(close.size(), 64u);
    EXPECT_EQ(hex(close), "04 00 00 00 00 00 00 00 61 62 63 64 05 00 00 00 00 00 00 00 24 00 00 00 00 00 00 00 " + cid2);
    send(controller, StoreCommand::call, 1, close);
    reply = onlyReply();
    EXPECT_EQ(hex(reply.payload), "24 00 00 00 00 00 00 00 " + cid2);
    EXPECT_EQ(reply.payload.size(), 44u);

    const Buffer values = concat({serializeToBuffer(std::uint32_t(0)), replyAddress(3)});
    EXPECT_EQ(values.size(), 56u);
    send(model, StoreCommand::call, 4, values);
    reply = onlyReply();
    ASSERT_EQ(reply.payload.size(), 300u);
    ByteInputStream stream(reply.payload);
    EXPECT_EQ(deserializeElement<std::string>(stream), correlationId(3));
    const auto array = deserializeElement<std::array<std::uint32_t, 64>>(stream);
    EXPECT_EQ(array[0], 0u);
    EXPECT_EQ(array[63], 63u);
}

// What follows the correlation id depends on the result: nothing for void and for
// references (the getter is not even run), the value otherwise.
TEST_F(Served, ResponsePayloadByResultKind) {
    const struct {
        const char* what;
        std::uint64_t index;
        Buffer args;
        std::size_t replyBytes;
        std::vector<std::string> notes;
    } cases[] = {
        {"void, no parameters: the reply address is the whole payload", 1, {}, 44, {"Board::reset_fpga"}},
        {"method of a base class", 0, serializeToBuffer(Buffer{1, 2, 3}), 44, {"program_fpga 3"}},
        {"value result", 5, serializeToBuffer(int(9)), 44 + 8 + 1, {}},
        {"reference result: not called, arguments consumed", 11, serializeToBuffer(std::uint8_t(200)), 44, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Buffer payload = concat({c.args, replyAddress(7), bytes("EE EE")});  // trailing bytes are ignored
        send(board, StoreCommand::call, c.index, payload);
        const auto reply = onlyReply();
        EXPECT_EQ(reply.payload.size(), c.replyBytes);
        EXPECT_EQ(reply.destination, caller);
        EXPECT_EQ(fixture::takeNotes(), c.notes);
    }
}

TEST_F(Served, NonConstReferenceArgumentsAreNotSentBack) {
    send(model, StoreCommand::call, 5,
         concat({serializeToBuffer(fixture::Parameter{12}, std::uint8_t(1)), replyAddress(0)}));
    EXPECT_EQ(onlyReply().payload.size(), 44u);
    EXPECT_EQ(fixture::takeNotes(), std::vector<std::string>{"updateParameter 12 1"});
}

// Failures before or inside the method leave no reply on the channel; the exception goes
// to the dispatcher, which answers it with an error response.
TEST_F(Served, FailingCallsQueueNothing) {
    const Buffer full = concat({serializeToBuffer(std::uint32_t(2), std::uint32_t(7)), replyAddress(0)});
    fixture::Configuration invalid;
    invalid.time_resolution_wrap = 5000;
    const struct {
        const char* what;
        StoreRef ref;
        std::uint64_t index;
        Buffer payload;
        const char* text;
    } cases[] = {
        {"arguments but no reply address", model, 3, serializeToBuffer(std::uint32_t(2), std::uint32_t(7)),
         "Failed to read 8 bytes from input stream! Read 0"},
        {"cut inside the correlation id", model, 3, Buffer(full.begin(), full.end() - 1),
         "Invalid size 36 read from input stream! Only 35 bytes remain"},
        {"method throws", board, 10, replyAddress(0), "reader/writer is not running"},
        {"index past the method table", board, 12, replyAddress(0),
         "Method index 12 is out of range for fixture::MotherBoard (12 entries)"},
        {"invalid configuration", model, 0, concat({serializeToBuffer(invalid), replyAddress(0)}),
         "time_resolution_wrap must not exceed 1000, got 5000"},
        {"member command on a class without members", board, 0, replyAddress(0),
         "Member index 0 is out of range for fixture::MotherBoard (0 entries)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const StoreCommand command = c.ref.objId == board.objId && c.index == 0 ? StoreCommand::get : StoreCommand::call;
        EXPECT_THROW_TEXT(send(c.ref, command, c.index, c.payload), std::runtime_error, c.text);
        EXPECT_TRUE(replies().empty());
    }
    EXPECT_TRUE(fixture::takeNotes().empty());
}

TEST_F(Served, IgnoredCommandsReadAndQueueNothing) {
    for (const int command : {0, 3, 5, 6, 9, 10, 11, 12, -1}) {
        SCOPED_TRACE(command);
        send(board, static_cast<StoreCommand>(command), 0, replyAddress(0));
        EXPECT_TRUE(replies().empty());
    }
    EXPECT_FALSE(store.receiveMsg(messages::Header{0, 3, 99, StoreCommand::call, 0}, replyAddress(0)));
    EXPECT_TRUE(replies().empty());
}

// Walks: board -> daughter board 0 -> model -> configuration or rate vector. The nested
// headers' route, store and object ids are ignored.
TEST_F(Served, InternalWalksReachSubObjects) {
    auto toModel = [&](std::initializer_list<Buffer> tail) {
        Buffer payload = concat({serializeToBuffer(std::uint8_t(0)), header(StoreCommand::internal, 0, 0xDEADBEEF)});
        for (const Buffer& part : tail) payload.insert(payload.end(), part.begin(), part.end());
        return payload;
    };
    configuration().time_resolution_wrap = 0x1234;

    send(board, StoreCommand::internal, 11,
         toModel({header(StoreCommand::internal, 1), header(StoreCommand::get, 2), replyAddress(4)}));
    auto reply = onlyReply();
    EXPECT_EQ(hex(reply.payload), hex(concat({serializeToBuffer(correlationId(4)), bytes("34 12")})));

    fixture::ReservoirConfig reservoir;
    reservoir.weights = {1, -2, 3};
    reservoir.neurons = {7};
    send(board, StoreCommand::internal, 11,
         toModel({header(StoreCommand::internal, 1), header(StoreCommand::set, 5), serializeToBuffer(reservoir)}));
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(configuration().reservoir.weights, (std::vector<std::int8_t>{1, -2, 3}));
    EXPECT_EQ(configuration().reservoir.neurons, (std::vector<std::uint16_t>{7}));

    send(board, StoreCommand::internal, 11,
         toModel({header(StoreCommand::internal, 1), header(StoreCommand::directSet, 0), bytes("01")}));
    EXPECT_TRUE(configuration().manual_mode);

    // A call at the end of the walk runs the model's method with its arguments.
    fixture::Configuration applied;
    applied.time_resolution_wrap = 10;
    send(board, StoreCommand::internal, 11,
         toModel({header(StoreCommand::call, 0), serializeToBuffer(applied), replyAddress(5)}));
    EXPECT_EQ(onlyReply().payload.size(), 44u);
    EXPECT_EQ(configuration().time_resolution_wrap, 10);

    // The rate vector is a whole value: get returns it all, set replaces it.
    send(board, StoreCommand::internal, 11,
         toModel({header(StoreCommand::internal, 2), header(StoreCommand::set, 99), serializeToBuffer(std::vector<double>{1.5, 2.5})}));
    send(board, StoreCommand::internal, 11,
         toModel({header(StoreCommand::internal, 2), header(StoreCommand::get, 0), replyAddress(6)}));
    reply = onlyReply();
    ByteInputStream stream(reply.payload);
    EXPECT_EQ(deserializeElement<std::string>(stream), correlationId(6));
    EXPECT_EQ(deserializeElement<std::vector<double>>(stream), (std::vector<double>{1.5, 2.5}));
    send(board, StoreCommand::internal, 11,
         toModel({header(StoreCommand::internal, 2), header(StoreCommand::directSet, 0), serializeToBuffer(std::vector<double>{})}));
    EXPECT_EQ(modelObject->getRates().size(), 4u);  // the board's own model, not this one
    EXPECT_EQ(boardObject->get_daughter_board(0).getModel().getRates().size(), 2u);
}

TEST_F(Served, FailingWalksAnswerWithTheirErrorText) {
    const struct {
        const char* what;
        Buffer payload;
        std::uint64_t index;
        const char* text;
    } cases[] = {
        {"index past the table", replyAddress(0), 12, "Tuple index out of range!"},
        {"getter throws", concat({serializeToBuffer(std::uint8_t(1)), header(StoreCommand::call, 0)}), 11,
         "Daughter board id exceeds the limit."},
        {"nested header cut short", concat({serializeToBuffer(std::uint8_t(0)), bytes("00 00")}), 11,
         "Failed to read 8 bytes from input stream! Read 2"},
        {"class without methods at the end",
         concat({serializeToBuffer(std::uint8_t(0)), header(StoreCommand::internal, 0), header(StoreCommand::internal, 1),
                 header(StoreCommand::internal, 0)}),
         11, "Tuple index out of range!"},
        {"not a getter", concat({serializeToBuffer(Buffer{1}), header(StoreCommand::call, 0)}), 0,
         "Method program_fpga of fixture::MotherBoard does not lead to a sub-object"},
        {"set past the member table",
         concat({serializeToBuffer(std::uint8_t(0)), header(StoreCommand::internal, 0), header(StoreCommand::internal, 1),
                 header(StoreCommand::set, 8), bytes("01")}),
         11, "Member index 8 is out of range for fixture::Configuration (8 entries)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW_TEXT(send(board, StoreCommand::internal, c.index, c.payload), std::runtime_error, c.text);
        EXPECT_TRUE(replies().empty());
    }
    EXPECT_TRUE(fixture::takeNotes().empty());
    // A nested command the configuration ignores ends the walk quietly.
    for (const StoreCommand ignored : {StoreCommand::connect, StoreCommand::report, StoreCommand::response}) {
        send(board, StoreCommand::internal, 11,
             concat({serializeToBuffer(std::uint8_t(0)), header(StoreCommand::internal, 0),
                     header(StoreCommand::internal, 1), header(ignored, 4)}));
        EXPECT_TRUE(replies().empty());
    }
}

// Decoded arguments are handed to the method as its parameters take them: a by-value or
// rvalue-reference parameter gets the decoded object itself, never a copy.
TEST_F(Served, DecodedArgumentsAreMovedIntoTheCall) {
    const StoreRef taker = store.insert("taker", std::make_unique<Taker>());
    for (std::uint64_t method = 0; method < 4; ++method) {
        SCOPED_TRACE(method);
        Tally::copies = 0;
        Tally tally;
        tally.value = 41;
        send(taker, StoreCommand::call, method, concat({serializeToBuffer(tally), replyAddress(method)}));
        const auto reply = onlyReply();
        ByteInputStream stream(reply.payload);
        EXPECT_EQ(deserializeElement<std::string>(stream), correlationId(method));
        EXPECT_EQ(deserializeElement<std::uint32_t>(stream), method == 3 ? 42u : 41u);
        EXPECT_EQ(Tally::copies, 0);
    }
}

// The tables behind the dispatch, run directly: entry i of a class's invoker table is
// method i, entry i of a member table member i; the tables have the classes' sizes.
TEST_F(Served, InvokerAndMemberTablesServeByIndex) {
    const auto& boardTable = MethodInvokerHolder<fixture::Board>::MethodInvokerHolders;
    EXPECT_EQ(boardTable.size(), 12u);
    EXPECT_EQ(MethodInvokerHolder<fixture::Model>::MethodInvokerHolders.size(), 6u);
    EXPECT_EQ(MethodInvokerHolder<fixture::Configuration>::MethodInvokerHolders.size(), 0u);

    // A virtual method declared in the base runs the override.
    Buffer buffer = replyAddress(1);
    ByteInputStream resetPayload(buffer);
    boardTable[1](*boardObject, channel, resetPayload);
    EXPECT_EQ(onlyReply().payload, serializeToBuffer(correlationId(1)));
    EXPECT_EQ(fixture::takeNotes(), std::vector<std::string>{"Board::reset_fpga"});

    // read_flash: two int arguments, a byte vector back.
    boardObject->flash_[5] = 0xAB;
    buffer = concat({serializeToBuffer(int(5), int(2)), replyAddress(2)});
    ByteInputStream readPayload(buffer);
    boardTable[3](*boardObject, channel, readPayload);
    EXPECT_EQ(onlyReply().payload, serializeToBuffer(correlationId(2), std::vector<std::uint8_t>{0xAB, 0}));

    using Tables = MemberHolder<fixture::Configuration>;
    EXPECT_EQ(Tables::getters.size(), 8u);
    EXPECT_EQ(Tables::emittingSetters.size(), 8u);
    EXPECT_EQ(Tables::directSetters.size(), 8u);
    EXPECT_EQ(MemberSignalConnectorHolder<fixture::Configuration>::signalConnectors.size(), 8u);
    EXPECT_EQ(MemberHolder<fixture::Board>::getters.size(), 0u);

    fixture::Configuration value;
    const struct {
        const char* what;
        const std::array<MemberSetter<fixture::Configuration>, 8>& table;
        std::size_t index;
        Buffer payload;
    } setters[] = {
        {"emitting setter of time_resolution_wrap", Tables::emittingSetters, 2, bytes("34 12")},
        {"direct setter of manual_mode", Tables::directSetters, 0, bytes("01")},
        {"emitting setter of a whole sub-record", Tables::emittingSetters, 6, bytes("07")},
    };
    for (const auto& c : setters) {
        SCOPED_TRACE(c.what);
        ByteInputStream payload(c.payload);
        c.table[c.index](value, payload);
        EXPECT_TRUE(replies().empty());
    }
    EXPECT_EQ(value.time_resolution_wrap, 0x1234);
    EXPECT_TRUE(value.manual_mode);
    EXPECT_EQ(value.readout.weight_bit_shift, 7);

    buffer = replyAddress(3);
    ByteInputStream getPayload(buffer);
    Tables::getters[2](value, channel, getPayload);
    EXPECT_EQ(hex(onlyReply().payload), hex(concat({serializeToBuffer(correlationId(3)), bytes("34 12")})));

    // A connector reads nothing, and its connection changes nothing and queues nothing.
    buffer = bytes("AA BB");
    ByteInputStream connectPayload(buffer);
    const auto connection = MemberSignalConnectorHolder<fixture::Configuration>::signalConnectors[4](connectPayload);
    connection(value, channel, true);
    EXPECT_EQ(connectPayload.get(), 0xAA);
    EXPECT_TRUE(replies().empty());
    EXPECT_EQ(value.time_resolution_wrap, 0x1234);
}

// The call adapter of a descriptor calls the method on the object it is given: a base
// class's virtual method runs the override, const methods take their arguments.
TEST(MethodDescriptors, MakeInvokerCallsTheMethodOnTheObject) {
    fixture::takeNotes();
    fixture::Board board;
    const auto& methods = MetaFunctionHolder<fixture::Board>::memberFuncs;
    trelk::entry<1>(methods).makeInvoker<fixture::Board>(FunctionParams<>{})(board);
    EXPECT_EQ(fixture::takeNotes(), std::vector<std::string>{"Board::reset_fpga"});

    fixture::Model model;
    const auto sadc = trelk::entry<3>(MetaFunctionHolder<fixture::Model>::memberFuncs)
                          .makeInvoker<fixture::Model>(FunctionParams<std::uint32_t, std::uint32_t>{});
    EXPECT_EQ(sadc(model, 2, 7), 300u);

    // A reference result stays a reference to the object's own part.
    fixture::Daughter& daughter = trelk::entry<11>(methods).makeInvoker<fixture::Board>(FunctionParams<std::uint8_t>{})(board, 0);
    EXPECT_EQ(&daughter, board.daughters_[0].get());
}
