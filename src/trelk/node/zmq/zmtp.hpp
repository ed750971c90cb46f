// The ZMTP 3 wire of a publishing endpoint: what it sends a subscriber first, the frames
// of each message, and the reading of what a subscriber sends (its greeting, READY, and
// its subscriptions as 3.0 messages or 3.1 commands).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace trelk::zmtp {

// A peer broke the protocol; the text says how. Its connection is to be closed.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr std::size_t greetingSize = 64;

// This side's greeting: version 3.1, the NULL mechanism, not as server.
std::string greeting();
// A READY command naming `socketType`.
std::string readyCommand(std::string_view socketType);
// A PING command with no time to live and `context` (which its PONG returns).
std::string pingCommand(std::uint32_t context);
// The flags and size of a frame of `size` bytes (short or long), MORE when `more`.
void appendFrameHeader(std::string& out, std::size_t size, bool more);

// What a subscriber's connection sent, read as it comes in pieces of any size. Bounded:
// a frame of more than maxFrame bytes, more than maxSubscriptions subscriptions or more than
// maxTopicBytes of their topics break the protocol, as every malformed greeting, command or
// frame does (take throws ProtocolError; nothing read after it counts).
class SubscriberReader {
public:
    static constexpr std::size_t maxFrame = 64 * 1024;
    static constexpr std::size_t maxSubscriptions = 1000;
    static constexpr std::size_t maxTopicBytes = 64 * 1024;

    void take(const std::uint8_t* data, std::size_t size);
    // Its READY came: it may be sent messages.
    bool ready() const { return handshaken_; }
    // The minor version its greeting named.
    int minorVersion() const { return minor_; }
    // Whether a subscription of its is a prefix of `topic`.
    bool matches(std::string_view topic) const;
    std::size_t subscriptions() const { return count_; }
    // Its subscribed topics, and what became subscribed (true) or not (false) since the
    // last take, in their order: a topic subscribed twice is one subscription there.
    const std::map<std::string, std::size_t, std::less<>>& topics() const { return topics_; }
    using Change = std::pair<bool, std::string>;
    std::vector<Change> takeChanges() { return std::exchange(changes_, {}); }
    // Commands owed to it (PONGs), taken.
    std::string takeReplies() { return std::exchange(replies_, std::string()); }
    // The context of the last PONG of 4 bytes it sent since the last take (see pingCommand).
    std::optional<std::uint32_t> takePong() { return std::exchange(pong_, std::nullopt); }

private:
    enum class State { greeting, header, size, body };
    bool fill(const std::uint8_t*& data, std::size_t& size);
    void frameDone();
    void command(std::string_view body);
    void subscribe(std::string_view topic);
    void cancel(std::string_view topic);

    State state_ = State::greeting;
    bool handshaken_ = false;  // READY taken
    int minor_ = 0;
    std::string buffer_;       // the greeting, a long size, or a frame's body so far
    std::uint8_t flags_ = 0;
    std::size_t needed_ = 0;   // bytes of the part under way
    bool inMessage_ = false;   // a frame with MORE came: the message goes on
    bool skipping_ = false;    // the message under way is not a subscription
    std::map<std::string, std::size_t, std::less<>> topics_;  // with their counts
    std::size_t count_ = 0;
    std::size_t topicBytes_ = 0;
    std::string replies_;
    std::optional<std::uint32_t> pong_;
    std::vector<Change> changes_;
};

}  // namespace trelk::zmtp
