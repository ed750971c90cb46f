#include "support/bytes.hpp"
#include "trelk/node/messages.hpp"
#include "trelk/node/remote.hpp"
#include "trelk/node/zmq/transport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

using namespace trelk;
using testutil::bytes;
using testutil::hex;

namespace {

std::string frameText(const zmq::message_t& frame) { return std::string(frame.data<char>(), frame.size()); }
Buffer frameBytes(const zmq::message_t& frame) {
    return Buffer(frame.data<std::uint8_t>(), frame.data<std::uint8_t>() + frame.size());
}

const char* const setFrame50 =
    "00 00 00 00  00 00 00 00 00 00 00 00  03 00 00 00 00 00 00 00  01 00 00 00 00 00 00 00"
    "  01 00 00 00  02 00 00 00 00 00 00 00  02 00 00 00 00 00 00 00  AB CD";

}  // namespace

TEST(Frames, DestinationFrameIsDecimalText) {
    EXPECT_EQ(frameText(messageHeader(3)), "3");
    EXPECT_EQ(frameText(messageHeader(0)), "0");
    EXPECT_EQ(frameText(messageHeader(noId)), "18446744073709551615");
}

TEST(Frames, BodyFramesAreByteExact) {
    messages::Set set;
    set.header = {0, 3, 1, StoreCommand::set, 2};
    set.payload = bytes("AB CD");
    EXPECT_EQ(hex(frameBytes(messageBody(set))), hex(bytes(setFrame50)));

    messages::Response notice{7, StoreCommand::contentUpdate, {}};
    EXPECT_EQ(hex(frameBytes(messageBody(notice))), "03 00 00 00 07 00 00 00 00 00 00 00 09 00 00 00 00 00 00 00 00 00 00 00");

    // A Call differs from a Set with the same fields only in its first byte; its
    // handlers leave no trace.
    messages::Call call;
    call.header = {0, 3, 1, StoreCommand::set, 2};
    call.payload = bytes("AB CD");
    call.onResponse = [](std::istream&) {};
    call.onError = [](const std::string&) {};
    Buffer expected = bytes(setFrame50);
    expected[0] = 2;
    EXPECT_EQ(hex(encodeMessage(call)), hex(expected));
    const Message decoded = deserializeZMQMessage(messageBody(call));
    ASSERT_TRUE(std::holds_alternative<messages::Call>(decoded));
    EXPECT_FALSE(std::get<messages::Call>(decoded).onResponse);
    EXPECT_EQ(std::get<messages::Call>(decoded).payload, bytes("AB CD"));
}

TEST(Frames, EveryKindSurvivesTheRoundTrip) {
    const Buffer payloads[] = {{}, bytes("01"), Buffer(300, 0x5A)};
    for (const Buffer& payload : payloads) {
        const messages::Header header{9, 4, noId, StoreCommand::internal, 77};
        const Message messages_[] = {messages::Set{header, payload}, messages::Connect{header, payload},
                                      messages::Call{header, nullptr, payload, nullptr},
                                      messages::Response{12, StoreCommand::storeClosed, payload}};
        for (const Message& original : messages_) {
            const Buffer frame = encodeMessage(original);
            // The binary archive's form of the variant.
            EXPECT_EQ(frame, serializeToBuffer(original));
            const Message back = decodeMessage(frame.data(), frame.size());
            ASSERT_EQ(back.index(), original.index());
            EXPECT_EQ(encodeMessage(back), frame);
            // Bytes after the message are ignored.
            Buffer longer = frame;
            longer.insert(longer.end(), {1, 2, 3});
            EXPECT_EQ(encodeMessage(decodeMessage(longer.data(), longer.size())), frame);
        }
    }
}

// A response's command is read from its front; a message of another kind with the same
// command in its header, or a front cut short, has none.
TEST(Frames, AResponsesCommandIsReadFromItsFrontAlone) {
    const messages::Header header{9, 4, 5, StoreCommand::contentUpdate, 77};
    const Buffer update = encodeMessage(messages::Response{12, StoreCommand::contentUpdate, Buffer(300, 0x5A)});
    // Its destination is contentUpdate's number: read in place of the command, it would pass.
    const Buffer closed =
        encodeMessage(messages::Response{std::uint64_t(StoreCommand::contentUpdate), StoreCommand::storeClosed, {}});
    EXPECT_EQ(responseCommand(update.data(), update.size()), StoreCommand::contentUpdate);
    EXPECT_EQ(responseCommand(closed.data(), closed.size()), StoreCommand::storeClosed);
    EXPECT_EQ(responseCommand(update.data(), 16), StoreCommand::contentUpdate);
    EXPECT_EQ(responseCommand(update.data(), 15), std::nullopt);
    for (const Message& other : {Message(messages::Set{header, {}}), Message(messages::Connect{header, {}}),
                                 Message(messages::Call{header, nullptr, {}, nullptr})}) {
        const Buffer frame = encodeMessage(other);
        EXPECT_EQ(responseCommand(frame.data(), frame.size()), std::nullopt) << other.index();
    }
}

// An incarnation travels behind the payload: a reader of the layout without it (the
// plain variant reader) reads the same message and leaves the trailer unread; a decoder
// takes it only behind its tag.
TEST(Frames, IncarnationsTravelBehindThePayload) {
    const messages::Header header{0, 3, 1, StoreCommand::call, 2};
    const std::uint64_t incarnation = 0x0123456789ABCDEFull;
    const Message messages_[] = {messages::Set{header, bytes("AB CD"), incarnation},
                                  messages::Connect{header, bytes("AB CD"), incarnation},
                                  messages::Call{header, nullptr, bytes("AB CD"), nullptr, {}, {}, incarnation}};
    for (const Message& original : messages_) {
        SCOPED_TRACE(original.index());
        const Buffer frame = frameBytes(messageBody(original));
        EXPECT_EQ(frame, encodeMessage(original));
        EXPECT_EQ(frame.size(), bodySize(original));
        Buffer without = bytes(setFrame50);
        without[0] = std::uint8_t(original.index());
        without[28] = 2;  // the command
        EXPECT_EQ(hex(frame), hex(without) + " 49 4E 43 31 EF CD AB 89 67 45 23 01");

        ByteInputStream stream(frame.data(), frame.size());
        const Message old = deserializeElement<Message>(stream);
        EXPECT_EQ(encodeMessage(old), without);
        EXPECT_EQ(stream.position(), without.size());

        const Message back = decodeMessage(frame.data(), frame.size());
        EXPECT_EQ(incarnationOf(back), incarnation);
        EXPECT_EQ(encodeMessage(back), frame);
    }
    // Other bytes behind a payload are no trailer.
    Buffer wrongTag = encodeMessage(messages_[0]);
    wrongTag[50] ^= 1;
    Buffer cutShort = encodeMessage(messages_[0]);
    cutShort.pop_back();
    for (const Buffer& frame : {wrongTag, cutShort})
        EXPECT_EQ(incarnationOf(decodeMessage(frame.data(), frame.size())), 0u);
    // Responses have none.
    EXPECT_EQ(incarnationOf(Message(messages::Response{7, StoreCommand::response, bytes("01")})), 0u);
}

TEST(Frames, MalformedFramesThrowClearErrors) {
    Buffer cut = bytes(setFrame50);
    cut.resize(30);
    Buffer shortPayload = bytes(setFrame50);
    shortPayload[40] = 10;
    shortPayload.insert(shortPayload.end(), {0xEF, 0x01});
    Buffer hugePayload = bytes(setFrame50);
    for (int i = 40; i < 48; ++i) hugePayload[i] = 0xFF;
    const struct {
        Buffer frame;
        const char* text;
    } cases[] = {
        {bytes("04 00 00 00"), "Invalid 'index' selector when deserializing std::variant"},
        {bytes("FF FF FF FF"), "Error traversing variant during load"},
        {bytes("00 00 00"), "Failed to read 4 bytes from input stream! Read 3"},
        {cut, "Failed to read 4 bytes from input stream! Read 2"},
        // A declared payload length is checked against the frame before anything is sized.
        {shortPayload, "Invalid size 10 read from input stream! Only 4 bytes remain"},
        {hugePayload, "Invalid size 18446744073709551615 read from input stream! Only 2 bytes remain"},
    };
    for (const auto& c : cases)
        EXPECT_THROW_TEXT(decodeMessage(c.frame.data(), c.frame.size()), cereal::Exception, c.text);
}

// The decoder reads bodies field by field: every prefix of every kind of body, and of
// bodies with bytes or a trailer behind them, decodes to what the archive reads from it,
// or fails with the archive's own error.
TEST(Frames, EveryPrefixDecodesAsTheArchiveReadsIt) {
    const messages::Header header{9, 4, 5, StoreCommand::internal, 77};
    const std::uint64_t incarnation = 0x0123456789ABCDEFull;
    std::vector<Message> originals;
    for (const Buffer& payload : {Buffer{}, bytes("01"), Buffer(70, 0x5A)}) {
        originals.push_back(messages::Set{header, payload, incarnation});
        originals.push_back(messages::Connect{header, payload});
        originals.push_back(messages::Call{header, nullptr, payload, nullptr, {}, {}, incarnation});
        originals.push_back(messages::Response{12, StoreCommand::storeClosed, payload});
    }
    std::size_t read = 0;
    for (const Message& original : originals) {
        Buffer whole = encodeMessage(original);
        whole.insert(whole.end(), {0xEE, 0x01, 0x02});
        for (std::size_t size = 0; size <= whole.size(); ++size) {
            SCOPED_TRACE(testing::Message() << "kind " << original.index() << ", " << size << " of " << whole.size());
            const Buffer cut(whole.begin(), whole.begin() + std::ptrdiff_t(size));
            std::string expected;
            Buffer archived;
            try {
                ByteInputStream stream(cut.data(), cut.size());
                archived = encodeMessage(deserializeElement<Message>(stream));
            } catch (const cereal::Exception& error) {
                expected = error.what();
            }
            if (!expected.empty()) {
                EXPECT_THROW_TEXT(decodeMessage(cut.data(), cut.size()), cereal::Exception, expected);
                continue;
            }
            ++read;
            const auto held = std::make_shared<Buffer>(cut);
            for (const bool holding : {false, true}) {
                const Message back = holding ? decodeMessage(held->data(), held->size(), held)
                                             : decodeMessage(cut.data(), cut.size());
                ASSERT_EQ(back.index(), original.index());
                // The trailer is read when it is whole.
                const bool trailed = incarnationOf(original) != 0 && size >= bodySize(original);
                EXPECT_EQ(incarnationOf(back), trailed ? incarnation : 0u);
                EXPECT_EQ(encodeMessage(back), trailed ? encodeMessage(original) : archived);
                const Payload& payload = std::visit([](const auto& m) -> const Payload& { return m.payload; }, back);
                // A held frame is viewed in place, any other copied.
                if (!holding) EXPECT_FALSE(payload.isView());
                if (holding && !payload.empty()) {
                    EXPECT_TRUE(payload.isView());
                    EXPECT_GE(payload.data(), held->data());
                    EXPECT_LE(payload.data() + payload.size(), held->data() + held->size());
                }
            }
        }
    }
    EXPECT_GE(read, originals.size() * 4);
}

TEST(Messages, DefaultMessagesNameNoStoreOrObject) {
    const Message message;
    ASSERT_TRUE(std::holds_alternative<messages::Set>(message));
    const auto& set = std::get<messages::Set>(message);
    EXPECT_EQ(set.header.storeId, noId);
    EXPECT_EQ(set.header.objId, noId);
    EXPECT_EQ(set.header.routeId, 0u);
    EXPECT_EQ(set.header.memberIndex, 0u);
    EXPECT_EQ(set.header.command, StoreCommand::set);
    EXPECT_TRUE(set.payload.empty());
    EXPECT_EQ(messages::Connect().header.command, StoreCommand::connect);
    EXPECT_EQ(messages::Call().header.command, StoreCommand::call);
    EXPECT_EQ(messages::Response().command, StoreCommand::response);
    EXPECT_EQ(serializeToBuffer(messages::Header{}).size(), messages::headerSize);
}

TEST(Messages, CommandNamesAreEnumeratorNamesOrEmpty) {
    const std::pair<int, const char*> names[] = {{0, "connect"},      {3, "response"},      {5, "connectToDirect"},
                                                 {9, "contentUpdate"}, {10, "storeClosed"}, {11, "error"},
                                                 {12, ""},             {-1, ""}};
    for (const auto& [value, name] : names) EXPECT_EQ(commandName(static_cast<StoreCommand>(value)), name);
}

TEST(Messages, CorrelationIdsFormatAndParseTheCallNumber) {
    const std::pair<std::uint64_t, const char*> ids[] = {
        {0, "00000000-0000-0000-0000-000000000000"},
        {1, "00000000-0000-0000-0000-000000000001"},
        {2, "00000000-0000-0000-0000-000000000002"},
        {std::uint64_t(1) << 32, "00000000-0000-0000-0000-000100000000"},
        {std::uint64_t(1) << 48, "00000000-0000-0000-0001-000000000000"},
        {0x0123456789abcdefull, "00000000-0000-0000-0123-456789abcdef"},
        {noId, "00000000-0000-0000-ffff-ffffffffffff"},
    };
    for (const auto& [counter, text] : ids) {
        EXPECT_EQ(correlationId(counter), text);
        EXPECT_TRUE(isCorrelationId(text));
        EXPECT_EQ(correlationCounter(text, 36), counter);
    }
    EXPECT_FALSE(isCorrelationId("00000000-0000-0000-0000-00000000000G"));
    EXPECT_FALSE(isCorrelationId(""));
}

TEST(Messages, ReplyAddressIsFoundOnlyAtTheEnd) {
    const std::string cid = correlationId(5);
    Buffer payload = serializeToBuffer(std::uint32_t(2), std::uint32_t(7));
    EXPECT_FALSE(messages::peekReplyAddress(payload));
    const Buffer address = serializeToBuffer(std::uint64_t(42), cid);
    EXPECT_EQ(address.size(), 52u);
    payload.insert(payload.end(), address.begin(), address.end());
    const auto reply = messages::peekReplyAddress(payload);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->destination, 42u);
    EXPECT_EQ(reply->correlationId, cid);
    payload.push_back(0);
    EXPECT_FALSE(messages::peekReplyAddress(payload));
}

TEST(Messages, WithInternalMessageAppendsHeaderAndPayload) {
    messages::Call outer;
    outer.header = {0, 1, 2, StoreCommand::internal, 11};
    outer.payload = bytes("00");
    messages::Call inner;
    inner.header = {0, 0, 0, StoreCommand::get, 2};
    inner.payload = bytes("AA");
    const messages::Call joined = outer.withInternalMessage(inner);
    EXPECT_EQ(hex(joined.payload), "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 08 00 00 "
                                   "00 02 00 00 00 00 00 00 00 AA");
    EXPECT_EQ(joined.header.memberIndex, 11u);
}

TEST(Messages, SstreamFromBuffer) {
    std::stringstream empty = sstreamFromBuffer({});
    EXPECT_EQ(empty.get(), std::char_traits<char>::eof());
    std::stringstream three = sstreamFromBuffer(bytes("01 02 03"));
    char out[4] = {};
    EXPECT_EQ(three.read(out, 4).gcount(), 3);
    EXPECT_EQ(hex(std::string(out, 3)), "01 02 03");
}

// Large bodies reuse the memory of released ones: each frame still holds exactly its own
// message, whatever the sizes that came before, and every byte is given back.
TEST(Frames, LargeBodiesOfChangingSizesStayExact) {
    const std::size_t base = queuedBodyBytes();
    const std::size_t sizes[] = {200 << 10, 100 << 10, 300 << 10, 70 << 10, 300 << 10, 1 << 20, 16};
    std::uint8_t seed = 1;
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        Buffer payload(size);
        for (std::size_t i = 0; i < size; ++i) payload[i] = std::uint8_t(i * 7 + seed);
        const Message original = messages::Response{3, StoreCommand::response, payload};
        {
            zmq::message_t frame = messageBody(original);
            EXPECT_EQ(frame.size(), bodySize(original));
            EXPECT_EQ(queuedBodyBytes(), base + frame.size());
            const Message back = decodeMessage(frame.data(), frame.size());
            EXPECT_EQ(std::get<messages::Response>(back).payload, payload);
        }
        EXPECT_EQ(queuedBodyBytes(), base);
        ++seed;
    }
}

// A payload encoded behind room for the header becomes its frame without a copy; the
// payload of a received frame is read where it lies, keeps the frame alive, and is
// copied only when something is appended to it.
TEST(Frames, PayloadsTravelInTheirFrames) {
    const std::size_t base = queuedBodyBytes();
    for (const std::size_t size : {std::size_t(0), std::size_t(100), std::size_t(1) << 20}) {
        SCOPED_TRACE(size);
        Buffer value(size);
        for (std::size_t i = 0; i < size; ++i) value[i] = std::uint8_t(i * 13 + 5);
        const Buffer encoded = serializeToBuffer(value);

        messages::Call call;
        call.header = {0, 3, 1, StoreCommand::call, 2};
        call.payload = serializeToPayload(value);
        const std::uint8_t* at = call.payload.data();
        const Buffer address = serializeToBuffer(std::uint64_t(9), correlationId(4));
        call.payload.append(address);
        EXPECT_EQ(call.payload.data(), at);
        const Buffer body = encodeMessage(Message(call));
        zmq::message_t frame = messageBody(Message(std::move(call)));
        EXPECT_TRUE(call.payload.empty());
        EXPECT_EQ(frame.data<std::uint8_t>() + 48, at);
        EXPECT_EQ(frame.size(), 48 + encoded.size() + address.size());
        EXPECT_EQ(queuedBodyBytes(), base + frame.size());

        const std::uint8_t* sent = frame.data<std::uint8_t>();
        Message back = deserializeZMQMessage(std::move(frame));
        const Payload& view = std::get<messages::Call>(back).payload;
        EXPECT_TRUE(view.isView());
        EXPECT_EQ(view.data(), sent + 48);
        EXPECT_EQ(deserializeBuffer<Buffer>(view), value);
        ASSERT_TRUE(messages::peekReplyAddress(view));
        EXPECT_EQ(messages::peekReplyAddress(view)->correlationId, correlationId(4));

        Message copy = back;
        Payload& grown = std::get<messages::Call>(copy).payload;
        EXPECT_EQ(grown.data(), view.data());
        grown.append(bytes("EE"));
        EXPECT_FALSE(grown.isView());
        EXPECT_EQ(grown.size(), view.size() + 1);
        EXPECT_EQ(Buffer(grown.begin(), grown.end() - 1), Buffer(view));
        EXPECT_EQ(grown.back(), 0xEE);
        EXPECT_EQ(encodeMessage(back), body);

        // The frame goes when the last view of it does.
        Message kept = back;
        back = Message();
        EXPECT_EQ(queuedBodyBytes(), base + body.size());
        EXPECT_EQ(encodeMessage(kept), body);
        kept = Message();
        EXPECT_EQ(queuedBodyBytes(), base);
    }
}

// A reply whose result is a large byte vector given up holds it as its payload's second
// part: its body, in two frames or in one, and its payload as any reader reads it, are byte
// for byte those of the reply made from a copy of it; the second frame is the vector's own
// memory. A smaller one, or one kept by the caller, is copied in as before.
TEST(Frames, ALargeByteResultGoesInAFrameOfItsOwn) {
    const std::string id = correlationId(7);
    for (const std::size_t size : {splitResultFrom - 1, splitResultFrom, std::size_t(3) << 20}) {
        SCOPED_TRACE(size);
        Buffer result(size);
        for (std::size_t i = 0; i < size; ++i) result[i] = std::uint8_t(i * 7 + 1);
        const Message copied = ResponseMessage(4, id, result);
        const Buffer whole = encodeMessage(copied);
        const std::uint8_t* memory = result.data();
        const auto reply = [&, kept = result] { return Message(ResponseMessage(4, id, Buffer(kept))); };

        Message given(ResponseMessage(4, id, std::move(result)));
        const Payload& payload = std::get<messages::Response>(given).payload;
        EXPECT_EQ(payload.split(), size >= splitResultFrom);
        EXPECT_EQ(payload.size(), std::get<messages::Response>(copied).payload.size());
        EXPECT_EQ(bodySize(given), whole.size());
        auto [first, second] = messageBodyParts(std::move(given));
        EXPECT_EQ(frameBytes(first).size() + second.size(), whole.size());
        Buffer joined = frameBytes(first);
        joined.insert(joined.end(), second.data<std::uint8_t>(), second.data<std::uint8_t>() + second.size());
        EXPECT_EQ(joined, whole);
        if (size >= splitResultFrom) EXPECT_EQ(second.data<std::uint8_t>(), memory);
        else EXPECT_EQ(second.size(), 0u);
        // Read where it was made (a reply to a call of this node), copied, or sent whole.
        Message read = reply();
        EXPECT_EQ(std::get<messages::Response>(read).payload, std::get<messages::Response>(copied).payload);
        Message copy = reply();
        Message other = copy;
        EXPECT_EQ(encodeMessage(other), whole);
        EXPECT_EQ(frameBytes(messageBody(reply())), whole);
        Message grown = reply();
        std::get<messages::Response>(grown).payload.append(bytes("EE"));
        EXPECT_EQ(std::get<messages::Response>(grown).payload.size(), whole.size() - 24 + 1);
        EXPECT_EQ(std::get<messages::Response>(grown).payload.back(), 0xEE);
        EXPECT_EQ(std::get<messages::Response>(decodeMessage(whole.data(), whole.size())).payload,
                  std::get<messages::Response>(copied).payload);
    }
}

// The memory of a large frame ZeroMQ let go of is taken by the next payload of about
// its size that any thread encodes.
TEST(Frames, ReleasedFramesKeepTheirMemoryForTheNextLargePayload) {
    const Buffer value(1 << 20, 3);
    // Every kept buffer taken first, whatever its size (an earlier test's may fill the shared ones).
    for (std::size_t size = spare::smallest; size <= spare::largest; size *= 2)
        while (spare::take(size).capacity() > 0) {
        }
    messages::Response reply{3, StoreCommand::response, serializeToPayload(value)};
    const std::uint8_t* memory = reply.payload.data();
    std::thread([&] { messageBody(Message(std::move(reply))); }).join();
    const Payload next = serializeToPayload(value);
    EXPECT_EQ(next.data(), memory);
    EXPECT_EQ(deserializeBuffer<Buffer>(next), value);
}

// A sub-object's call or set goes out as one call whose payload is the path, the message's
// header, then its payload, byte for byte as the archive lays them down, however the
// payload was made: encoded by the handle (the path is written into its room, no copy),
// encoded without that room or received (copied once). Either way what the node appends
// then (reply address, trailer) fits behind it, and the frame is the payload's memory.
TEST(SubObjectMessages, CarryTheWholePathInTheFrameThatIsSent) {
    MessageChannel channel;
    const remote::ChannelRef link = std::make_shared<remote::ChannelLink>(channel);
    const remote::Element top(link, StoreRef{1, 5});
    const remote::Element child(top, 3, std::make_tuple(std::int32_t{7}));
    const remote::Element grandchild(child, 2, std::tuple<>());
    const messages::Header step3{1, 1, 5, StoreCommand::internal, 3}, step2{1, 1, 5, StoreCommand::internal, 2};
    const struct {
        const char* name;
        const remote::Element* element;
        Buffer path;  // in front of the message's header
    } elements[] = {{"child", &child, serializeToBuffer(std::int32_t{7})},
                    {"grandchild", &grandchild, serializeToBuffer(std::int32_t{7}, step2)}};
    enum class Made { byHandle, plain, received };
    const Buffer address = serializeToBuffer(std::uint64_t(9), correlationId(4));
    for (const auto& element : elements)
        for (const std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(70), std::size_t(64 << 10) + 3,
                                       std::size_t(1) << 20})
            for (const Made made : {Made::byHandle, Made::plain, Made::received})
                for (const bool isCall : {true, false}) {
                    SCOPED_TRACE(std::string(element.name) + " " + std::to_string(size) + " made " +
                                 std::to_string(int(made)) + (isCall ? " call" : " set"));
                    Buffer value(size);
                    for (std::size_t i = 0; i < size; ++i) value[i] = std::uint8_t(i * 29 + size);
                    const Buffer encoded = serializeToBuffer(value);
                    Payload payload;
                    const std::uint8_t* own = nullptr;
                    std::weak_ptr<const void> received;
                    if (made == Made::byHandle) {
                        payload = element.element->encode(value);
                        own = payload.data();
                    } else if (made == Made::plain) {
                        payload = serializeToPayload(value);
                    } else {
                        auto frame = std::make_shared<const Buffer>(encoded);
                        received = frame;
                        payload = Payload(frame, frame->data(), frame->size());
                    }
                    ASSERT_EQ(Buffer(payload), encoded);
                    const messages::Header header{0, 1, 5, isCall ? StoreCommand::call : StoreCommand::set, 4};
                    bool answered = false;
                    if (isCall) {
                        messages::Call call;
                        call.header = header;
                        call.payload = std::move(payload);
                        element.element->send(std::move(call), [&](std::istream&) { answered = true; });
                    } else {
                        messages::Set set;
                        set.header = header;
                        set.payload = std::move(payload);
                        element.element->send(std::move(set));
                    }
                    // A received frame is not held once its bytes are copied.
                    EXPECT_TRUE(received.expired());
                    Message sent;
                    ASSERT_TRUE(channel.try_dequeue(sent));
                    auto* outer = std::get_if<messages::Call>(&sent);
                    ASSERT_NE(outer, nullptr);
                    EXPECT_EQ(hex(serializeToBuffer(outer->header)), hex(serializeToBuffer(step3)));
                    EXPECT_EQ(bool(outer->onResponse), isCall);
                    if (isCall) {
                        std::istringstream none;
                        outer->onResponse(none);
                        EXPECT_TRUE(answered);
                    }
                    Buffer expected = element.path;
                    appendToBuffer(expected, header);
                    expected.insert(expected.end(), encoded.begin(), encoded.end());
                    const Buffer carried(outer->payload);
                    ASSERT_EQ(carried.size(), expected.size());
                    EXPECT_EQ(std::mismatch(carried.begin(), carried.end(), expected.begin()).first - carried.begin(),
                              std::ptrdiff_t(carried.size()));
                    if (own != nullptr) EXPECT_EQ(outer->payload.data() + expected.size() - encoded.size(), own);

                    const std::uint8_t* at = outer->payload.data();
                    outer->payload.append(address);
                    outer->incarnation = 11;
                    EXPECT_EQ(outer->payload.data(), at);
                    const Buffer body = encodeMessage(sent);
                    const zmq::message_t frame = messageBody(std::move(sent));
                    EXPECT_TRUE(frameBytes(frame) == body);
                    EXPECT_EQ(frame.data<std::uint8_t>() + 48, at);
                }
}
