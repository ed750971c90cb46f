// The ZMTP 3 reading of a subscriber's connection: greetings, READY, subscriptions of 3.0
// and 3.1, in pieces of any size; malformed or oversized input is refused, never taken.
#include "trelk/node/zmq/zmtp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace trelk::zmtp;

namespace {

// Builds the 64-byte greeting a peer opens with: signature in bytes 0 to 9, version in 10 and 11,
// then the mechanism name from byte 12. The defaults are a valid 3.1 NULL peer, so a test changes
// just the part it wants refused.
std::string peerGreeting(int major = 3, int minor = 1, const std::string& mechanism = "NULL") {
    std::string g(greetingSize, '\0');
    g[0] = char(0xFF);
    g[9] = 0x7F;
    g[10] = char(major);
    g[11] = char(minor);
    // Replaces as many zero bytes as the name is long, so the greeting keeps its size and the rest
    // of the mechanism field stays zero padding.
    g.replace(12, mechanism.size(), mechanism);
    return g;
}

// Flag bit 0 is MORE, bit 1 a long size and bit 2 a command. Bodies up to 255 bytes get a one-byte
// size, longer ones an 8-byte size, high byte first. forceLong gives a small body the long form
// too, which a reader must also accept.
std::string frame(const std::string& body, bool more = false, bool command = false, bool forceLong = false) {
    std::string out;
    const char flags = char((more ? 1 : 0) | (command ? 4 : 0));
    if (body.size() <= 255 && !forceLong) {
        out += flags;
        out += char(body.size());
    } else {
        out += char(flags | 2);
        for (int shift = 56; shift >= 0; shift -= 8) out += char((std::uint64_t(body.size()) >> shift) & 0xFF);
    }
    return out + body;
}

// A property is a one-byte name length, the name, a 4-byte value length with the high byte first,
// and the value. SUB is thus preceded by 00 00 00 03.
std::string readyProperty(const std::string& name, const std::string& value) {
    std::string out(1, char(name.size()));
    out += name;
    for (int shift = 24; shift >= 0; shift -= 8) out += char((value.size() >> shift) & 0xFF);
    return out + value;
}

// The command is sent in the long form although its body is short, so handshakes built with it
// also cover 8-byte sizes.
std::string ready(const std::string& type = "SUB", const std::string& propertyName = "Socket-Type") {
    return frame("\x05READY" + readyProperty(propertyName, type) + readyProperty("Identity", ""), false, true);
}

// A piece of 0 hands over everything in one call. Otherwise the last call gets what remains: 64
// bytes in pieces of 7 make nine calls of 7 and one of 1.
void take(SubscriberReader& reader, const std::string& bytes, std::size_t piece = 0) {
    if (piece == 0) piece = bytes.size();
    for (std::size_t at = 0; at < bytes.size(); at += piece)
        reader.take(reinterpret_cast<const std::uint8_t*>(bytes.data()) + at, std::min(piece, bytes.size() - at));
}

}  // namespace

TEST(Zmtp, OurGreetingAndReadyAreWhatAPublisherSends) {
    const std::string g = greeting();
    ASSERT_EQ(g.size(), 64u);
    // Plain char may be signed, and 0xFF would then compare as -1, hence the cast.
    EXPECT_EQ(std::uint8_t(g[0]), 0xFF);
    EXPECT_EQ(g[9], 0x7F);
    EXPECT_EQ(g[10], 3);
    EXPECT_EQ(g.substr(12, 20), std::string("NULL") + std::string(16, '\0'));
    // The size byte 0x19 is 25: 6 for the command name, 12 for the property name, 4 for the value
    // length and 3 for PUB. The explicit 27 adds the two header bytes and keeps the embedded
    // zeros, at which a plain literal would end.
    EXPECT_EQ(readyCommand("PUB"), std::string("\x04\x19\x05READY\x0bSocket-Type\0\0\0\x03PUB", 27));
    std::string header;
    appendFrameHeader(header, 255, true);
    appendFrameHeader(header, 256, false);
    // 255 is the largest size for the short form, here with MORE set; 256 takes the long flag and
    // eight size bytes.
    EXPECT_EQ(header, std::string("\x01\xff\x02\0\0\0\0\0\0\x01\0", 11));
}

// 3.0 peers subscribe with messages, 3.1 peers with commands; both count, any way the
// bytes are cut, and a topic is matched by prefix.
TEST(Zmtp, SubscriptionsOfBothVersionsMatchByPrefixInPiecesOfAnySize) {
    for (const int minor : {0, 1})
        for (const std::size_t piece : {std::size_t(0), std::size_t(1), std::size_t(7)}) {
            SCOPED_TRACE("3." + std::to_string(minor) + ", pieces of " + std::to_string(piece));
            SubscriberReader reader;
            const auto sub = [&](const std::string& topic, bool on) {
                // The CANCEL literal is split because C is a hex digit and would be read as part
                // of the escape.
                return minor == 0 ? frame(std::string(1, on ? '\1' : '\0') + topic)
                                  : frame(std::string(on ? "\x09SUBSCRIBE" : "\x06" "CANCEL") + topic, false, true);
            };
            take(reader, peerGreeting(3, minor), piece);
            // The greeting alone is not enough: the peer's READY must follow.
            EXPECT_FALSE(reader.ready());
            take(reader, ready("SUB"), piece);
            ASSERT_TRUE(reader.ready());
            EXPECT_EQ(reader.minorVersion(), minor);
            EXPECT_FALSE(reader.matches("12"));
            take(reader, sub("1", true) + sub("1", true) + sub("77", true), piece);
            EXPECT_TRUE(reader.matches("12"));
            EXPECT_TRUE(reader.matches("1"));
            EXPECT_TRUE(reader.matches("770"));
            // The topic must begin with the subscription, not the reverse: 77 takes 770 but not 7.
            EXPECT_FALSE(reader.matches("7"));
            EXPECT_FALSE(reader.matches(""));
            // Two subscriptions to one topic need two cancels.
            take(reader, sub("1", false), piece);
            EXPECT_TRUE(reader.matches("12"));
            // Cancelling a topic that was never subscribed is let go without an error.
            take(reader, sub("1", false) + sub("nothing", false), piece);
            EXPECT_FALSE(reader.matches("12"));
            take(reader, sub("", true), piece);
            EXPECT_TRUE(reader.matches("anything"));
            // What remains is 77 and the empty topic. The empty one matches everything, so from
            // here the count, not a match, shows whether a subscription was added.
            EXPECT_EQ(reader.subscriptions(), 2u);
            // Other messages, single or of several frames, are let go.
            take(reader, frame("\x01" "a", true) + frame("x") + frame("plain") + frame(""), piece);
            EXPECT_EQ(reader.subscriptions(), 2u);
        }
}

// The two bytes after the name PING are its time to live; they are not returned, and the PONG
// carries just ctx. Taking the replies empties them, so the second call returns nothing.
TEST(Zmtp, APingIsAnsweredWithItsContext) {
    SubscriberReader reader;
    take(reader, peerGreeting() + ready("XSUB") + frame(std::string("\x04PING\0\x0a" "ctx", 10), false, true));
    EXPECT_EQ(reader.takeReplies(), frame("\x04PONGctx", false, true));
    EXPECT_EQ(reader.takeReplies(), "");
}

// This side's PING carries a context of 4 bytes; a PONG that returns one is taken, the last
// of those since the last take, and a PONG of another context or none is let go.
TEST(Zmtp, APongReturnsThePingsContext) {
    EXPECT_EQ(pingCommand(0x01020304), frame(std::string("\x04PING\0\0\x01\x02\x03\x04", 11), false, true));
    SubscriberReader reader;
    take(reader, peerGreeting() + ready());
    EXPECT_EQ(reader.takePong(), std::nullopt);
    take(reader, frame(std::string("\x04PONG\x00\x00\x00\x07", 9), false, true) +
                     frame(std::string("\x04PONG\xff\x00\x00\x08", 9), false, true));
    // Both PONGs arrive in one call, and the later replaces the earlier. Its context, high byte
    // first, needs all 32 bits.
    EXPECT_EQ(reader.takePong(), std::optional<std::uint32_t>(0xff000008));
    EXPECT_EQ(reader.takePong(), std::nullopt);
    // Contexts of 0, 5 and 3 bytes do not have the length this side sends, and none of them ends
    // the connection.
    take(reader, frame("\x04PONG", false, true) + frame("\x04PONGhello", false, true) + frame("\x04PONG\x01\x02\x03", false, true));
    EXPECT_EQ(reader.takePong(), std::nullopt);
    EXPECT_EQ(reader.takeReplies(), "");
}

TEST(Zmtp, MalformedOrOversizedInputIsRefused) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // A complete handshake, so that a case built on it is refused for what follows; cases about
    // the handshake itself start from the greeting alone.
    const std::string hello = peerGreeting() + ready();
    // The first two cases are shorter than a greeting, so they must be refused before 64 bytes
    // have come. The two oversized frames consist of a header alone, so the announced size must be
    // enough to refuse them. With 2^64 - 1, adding the 9 header bytes would wrap round to 8.
    const std::vector<Case> cases{
        {"an HTTP request", "GET / HTTP/1.1\r\n\r\n"},
        {"no 0x7F in the signature", std::string("\xff\0\0\0\0\0\0\0\0\0", 10)},
        {"version 2", peerGreeting(2, 0)},
        {"the PLAIN mechanism", peerGreeting(3, 0, "PLAIN")},
        {"a message before READY", peerGreeting() + frame("\x01")},
        {"another command before READY", peerGreeting() + frame("\x09SUBSCRIBE", false, true)},
        {"an ERROR", peerGreeting() + frame("\x05" "ERROR\x03" "bad", false, true)},
        {"a PUB peer", peerGreeting() + ready("PUB")},
        {"a REQ peer", peerGreeting() + ready("REQ")},
        {"READY without a type", peerGreeting() + frame("\x05READY" + readyProperty("Identity", "x"), false, true)},
        {"a READY property past its frame",
         peerGreeting() + frame(std::string("\x05READY\x0bSocket-Type\0\0\0\x09SUB", 25), false, true)},
        {"an empty command", peerGreeting() + frame("", false, true)},
        {"a command name past its frame", peerGreeting() + frame("\x09SUB", false, true)},
        {"a second READY", hello + ready()},
        {"reserved flags", hello + std::string("\x08\x01x", 3)},
        {"a command with MORE", hello + std::string("\x05\x01x", 3)},
        {"a command within a message", hello + frame("a", true) + frame("\x04PING", false, true)},
        {"a frame above the limit", hello + std::string("\x02\0\0\0\0\0\x01\0\x01", 9)},
        {"a frame of 2^64 - 1 bytes", hello + std::string("\x02\xff\xff\xff\xff\xff\xff\xff\xff", 9)},
        {"a malformed PING", hello + frame("\x04PING", false, true)},
    };
    for (const Case& c : cases)
        for (const std::size_t piece : {std::size_t(0), std::size_t(1)}) {
            SCOPED_TRACE(std::string(c.name) + (piece ? ", byte by byte" : ""));
            // A new reader for each run, so no state is carried over from an earlier refusal.
            SubscriberReader reader;
            EXPECT_THROW(take(reader, c.bytes, piece), ProtocolError);
        }
}

// A peer cannot make the reader hold more than its limits: a frame's size is checked before
// its body is read, and subscriptions are counted.
TEST(Zmtp, SubscriptionsAreBounded) {
    SubscriberReader many;
    take(many, peerGreeting() + ready());
    std::string subscriptions;
    // The bound is inclusive, which makes one subscription more than the maximum, and the number
    // makes each topic different.
    for (std::size_t i = 0; i <= SubscriberReader::maxSubscriptions; ++i) subscriptions += frame("\x01t" + std::to_string(i));
    EXPECT_THROW(take(many, subscriptions), ProtocolError);

    SubscriberReader large;
    take(large, peerGreeting() + ready());
    std::string topics;
    // Few topics but long ones: 17 of them hold over 1,105,000 bytes together, while each frame
    // stays below the 65537 bytes refused above.
    for (int i = 0; i < 17; ++i) topics += frame("\x01" + std::to_string(i) + std::string(65000, 'x'));
    EXPECT_THROW(take(large, topics), ProtocolError);
}
