/*
 * Builds the greeting, commands and frame headers a publishing side sends, and reads a
 * subscriber's byte stream with a state machine that accepts input cut at any point. After the
 * greeting, take goes through header, size and body for each frame, and frameDone passes the body
 * to command or, for a 3.0 subscription, straight to subscribe or cancel. Those two keep the
 * counted topics that matches consults. Changes and PONGs pile up until the caller takes them.
 */
#include "trelk/node/zmq/zmtp.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace trelk::zmtp {

namespace {

constexpr std::uint8_t moreFlag = 0x01;
constexpr std::uint8_t longFlag = 0x02;
constexpr std::uint8_t commandFlag = 0x04;

// The name's length must fit in its one byte; the value's takes four, high byte first. Socket-Type
// with PUB becomes 0B, the 11 characters, 00 00 00 03, then PUB.
void appendProperty(std::string& out, std::string_view name, std::string_view value) {
    out += char(name.size());
    out += name;
    for (int shift = 24; shift >= 0; shift -= 8) out += char((value.size() >> shift) & 0xFF);
    out += value;
}

// Peer text bound for an error message: at most 32 bytes, with control and non-ASCII bytes shown
// as question marks.
std::string printable(std::string_view text) {
    std::string shown;
    for (const char c : text.substr(0, 32)) shown += c >= 0x20 && c < 0x7F ? c : '?';
    return shown;
}

}  // namespace

std::string greeting() {
    // The zero fill is part of the greeting: it pads the mechanism name to the 20 bytes that
    // SubscriberReader, too, compares whole.
    std::string out(greetingSize, '\0');
    out[0] = char(0xFF);
    out[8] = 1;  // the signature's length, that of an empty identity, as a PUB socket writes it
    out[9] = 0x7F;
    out[10] = 3;
    out[11] = 1;
    std::memcpy(&out[12], "NULL", 4);
    return out;
}

void appendFrameHeader(std::string& out, std::size_t size, bool more, bool command) {
    const std::uint8_t flags = (more ? moreFlag : 0) | (command ? commandFlag : 0);
    // One size byte reaches 255, so a body of 255 bytes gets a 2-byte header and one of 256 a
    // 9-byte header: the flags with 0x02, then 00 00 00 00 00 00 01 00.
    if (size <= 255) {
        out += char(flags);
        out += char(size);
        return;
    }
    out += char(flags | longFlag);
    for (int shift = 56; shift >= 0; shift -= 8) out += char((std::uint64_t(size) >> shift) & 0xFF);
}

void appendFrameHeader(std::string& out, std::size_t size, bool more) { appendFrameHeader(out, size, more, false); }

std::string pingCommand(std::uint32_t context) {
    // The explicit 7 keeps the two zero bytes of the time to live, at which a plain literal would
    // end. The context adds four, so the whole frame is 2 + 11 bytes.
    std::string body = std::string("\x04PING\0\0", 7);
    for (int shift = 24; shift >= 0; shift -= 8) body += char((context >> shift) & 0xFF);
    std::string out;
    appendFrameHeader(out, body.size(), false, true);
    return out + body;
}

std::string readyCommand(std::string_view socketType) {
    std::string body = "\x05READY";
    appendProperty(body, "Socket-Type", socketType);
    std::string out;
    appendFrameHeader(out, body.size(), false, true);
    return out + body;
}

// Moves what the part under way still needs from the input into the buffer; true once it
// is whole.
bool SubscriberReader::fill(const std::uint8_t*& data, std::size_t& size) {
    const std::size_t n = std::min(size, needed_ - buffer_.size());
    buffer_.append(reinterpret_cast<const char*>(data), n);
    data += n;
    size -= n;
    return buffer_.size() == needed_;
}

void SubscriberReader::take(const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        switch (state_) {
        case State::greeting: {
            const std::size_t n = std::min(size, greetingSize - buffer_.size());
            buffer_.append(reinterpret_cast<const char*>(data), n);
            data += n;
            size -= n;
            // The signature is judged as soon as it came, the version next: a peer of
            // another protocol waits for nothing.
            if (std::uint8_t(buffer_[0]) != 0xFF || (buffer_.size() >= 10 && (buffer_[9] & 1) == 0))
                throw ProtocolError("not a ZMTP greeting");
            if (buffer_.size() >= 11 && std::uint8_t(buffer_[10]) < 3)
                throw ProtocolError("ZMTP version " + std::to_string(int(std::uint8_t(buffer_[10]))) + " (3 is needed)");
            if (buffer_.size() < greetingSize) break;
            minor_ = std::uint8_t(buffer_[11]);
            const std::string_view mechanism(&buffer_[12], 20);
            if (mechanism != std::string_view("NULL\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20))
                throw ProtocolError("security mechanism \"" + printable(mechanism.substr(0, mechanism.find('\0'))) +
                                    "\" (NULL is needed)");
            buffer_.clear();
            state_ = State::header;
            break;
        }
        case State::header:
            flags_ = *data++;
            --size;
            if ((flags_ & ~(moreFlag | longFlag | commandFlag)) != 0) throw ProtocolError("reserved frame flags set");
            if ((flags_ & commandFlag) && (flags_ & moreFlag)) throw ProtocolError("a command frame with MORE");
            if ((flags_ & commandFlag) && inMessage_) throw ProtocolError("a command within a message");
            // Short and long sizes share one state; only the count of bytes to gather differs.
            if (flags_ & longFlag) {
                state_ = State::size;
                needed_ = 8;
                break;
            }
            state_ = State::size;
            needed_ = 1;
            break;
        case State::size: {
            if (!fill(data, size)) break;
            std::uint64_t length = 0;
            for (const char c : buffer_) length = (length << 8) | std::uint8_t(c);
            buffer_.clear();
            // Judged before any body byte is buffered and while still 64 bits wide, so naming a
            // huge size cannot make the buffer grow past 65536 bytes.
            if (length > maxFrame)
                throw ProtocolError("a frame of " + std::to_string(length) + " bytes (at most " +
                                    std::to_string(maxFrame) + " are read)");
            needed_ = std::size_t(length);
            state_ = State::body;
            // An empty body needs no further input, and the loop may end here; left to the body
            // state, the frame could wait for the peer's next byte.
            if (needed_ == 0) frameDone();
            break;
        }
        case State::body:
            if (fill(data, size)) frameDone();
            break;
        }
    }
}

void SubscriberReader::frameDone() {
    // Emptied at once, since the next size is gathered in the same buffer; the local copy keeps
    // the views passed on below valid.
    const std::string body = std::exchange(buffer_, std::string());
    state_ = State::header;
    if (flags_ & commandFlag) {
        command(body);
        return;
    }
    if (!handshaken_) throw ProtocolError("a message before READY");
    const bool first = !inMessage_;
    inMessage_ = (flags_ & moreFlag) != 0;
    // A subscription of 3.0 is a message of one frame; any other message is let go.
    if (first) skipping_ = inMessage_ || body.empty() || (body[0] != 0 && body[0] != 1);
    // The flag stays set for the later frames of a message, so a last frame that begins with 1 is
    // not taken for a subscription.
    if (skipping_) return;
    if (body[0] == 1)
        subscribe(std::string_view(body).substr(1));
    else
        cancel(std::string_view(body).substr(1));
}

void SubscriberReader::command(std::string_view body) {
    // The first byte is the name's length, and the name must end within the body. SUBSCRIBE is 09
    // and nine letters; what follows is the topic.
    if (body.empty() || std::size_t(std::uint8_t(body[0])) + 1 > body.size())
        throw ProtocolError("a malformed command");
    const std::string_view name = body.substr(1, std::uint8_t(body[0]));
    std::string_view rest = body.substr(1 + name.size());
    if (!handshaken_) {
        if (name == "ERROR") throw ProtocolError("the peer reported an error");
        if (name != "READY") throw ProtocolError("command \"" + printable(name) + "\" before READY");
        std::string socketType;
        bool typed = false;
        while (!rest.empty()) {
            const std::size_t nameSize = std::uint8_t(rest[0]);
            // Ensures that the four size bytes can be read and that the subtraction below cannot
            // wrap.
            if (nameSize == 0 || rest.size() < 1 + nameSize + 4) throw ProtocolError("a malformed READY property");
            const std::string_view property = rest.substr(1, nameSize);
            std::size_t valueSize = 0;
            for (std::size_t i = 0; i < 4; ++i) valueSize = (valueSize << 8) | std::uint8_t(rest[1 + nameSize + i]);
            if (rest.size() - 1 - nameSize - 4 < valueSize) throw ProtocolError("a malformed READY property");
            const std::string_view value = rest.substr(1 + nameSize + 4, valueSize);
            // Property names are case-insensitive.
            const bool isType = property.size() == 11 && std::equal(property.begin(), property.end(), "socket-type",
                                                                    [](char a, char b) { return std::tolower(a) == b; });
            if (isType) {
                socketType = std::string(value);
                typed = true;
            }
            rest.remove_prefix(1 + nameSize + 4 + valueSize);
        }
        // A type that is absent fails here, one that is present but empty at the next check.
        if (!typed) throw ProtocolError("READY without a socket type");
        if (socketType != "SUB" && socketType != "XSUB")
            throw ProtocolError("socket type \"" + printable(socketType) + "\" (SUB or XSUB is needed)");
        handshaken_ = true;
        return;
    }
    if (name == "SUBSCRIBE") {
        subscribe(rest);
    } else if (name == "CANCEL") {
        cancel(rest);
    } else if (name == "PING") {
        // TTL (2 bytes), then a context of at most 16 bytes, which the PONG returns.
        if (rest.size() < 2 || rest.size() > 18) throw ProtocolError("a malformed PING");
        const std::string pong = "\x04PONG" + std::string(rest.substr(2));
        appendFrameHeader(replies_, pong.size(), false, true);
        replies_ += pong;
        // A PING with a full context is owed 23 bytes (2 of header, 5 of name, 16 of context), so
        // 178 such replies may wait untaken and the next one throws.
        if (replies_.size() > 4096) throw ProtocolError("PINGs faster than they are answered");
    } else if (name == "PONG") {
        // A context of another size is not one of this side's PINGs.
        if (rest.size() == 4) {
            std::uint32_t context = 0;
            for (const char c : rest) context = (context << 8) | std::uint8_t(c);
            pong_ = context;
        }
    } else if (name == "READY" || name == "ERROR") {
        throw ProtocolError("command \"" + std::string(name) + "\" after READY");
    }
    // Others (commands of later versions) are let go.
}

void SubscriberReader::subscribe(std::string_view topic) {
    // Repeats count too: one topic subscribed 1000 times uses up the whole allowance.
    if (count_ >= maxSubscriptions) throw ProtocolError("more than " + std::to_string(maxSubscriptions) + " subscriptions");
    auto it = topics_.find(topic);
    if (it == topics_.end()) {
        if (topicBytes_ + topic.size() > maxTopicBytes)
            throw ProtocolError("more than " + std::to_string(maxTopicBytes) + " bytes of subscribed topics");
        topicBytes_ += topic.size();
        it = topics_.emplace(std::string(topic), 0).first;
        // Only a topic's first subscription is reported, and cancel reports only the end of its
        // last: subscribing twice and cancelling twice gives one true and one false.
        changes_.push_back({true, it->first});
    }
    ++it->second;
    ++count_;
}

void SubscriberReader::cancel(std::string_view topic) {
    const auto it = topics_.find(topic);
    // Cancelling a topic not held changes nothing, so count_ cannot fall below zero.
    if (it == topics_.end()) return;
    --count_;
    if (--it->second > 0) return;
    topicBytes_ -= it->first.size();
    changes_.push_back({false, it->first});
    topics_.erase(it);
}

bool SubscriberReader::matches(std::string_view topic) const {
    if (topics_.empty()) return false;
    // Looks up each prefix, the empty one included: topic 12 tries the empty text, 1 and 12. A
    // subscription to the empty topic thus matches everything, and the number of lookups depends
    // on the topic's length, not on how many subscriptions there are.
    for (std::size_t length = 0; length <= topic.size(); ++length)
        if (topics_.find(topic.substr(0, length)) != topics_.end()) return true;
    return false;
}

}  // namespace trelk::zmtp
