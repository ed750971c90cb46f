/*
 * Carries messages from producer threads to a consumer that may sleep, and converts errors,
 * correlation ids and whole messages to and from the forms they travel in. enqueue offers a
 * message to the route when nothing is unfinished; otherwise queue() stores it and signals an
 * eventfd if the consumer sleeps. The consumer calls prepareSleep, polls the descriptor and then
 * calls woke, as waitDequeue does. The codec leaves the body to the archive and handles the
 * incarnation trailer itself.
 */
#include "trelk/node/messages.hpp"

#include <sys/eventfd.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <type_traits>

namespace trelk {

std::string commandName(StoreCommand command) { return std::string(enumName(command)); }

ErrorKind CallError::kindOf(const std::exception& error) noexcept {
    if (dynamic_cast<const std::invalid_argument*>(&error) != nullptr) return ErrorKind::invalidArgument;
    if (dynamic_cast<const std::out_of_range*>(&error) != nullptr) return ErrorKind::outOfRange;
    if (dynamic_cast<const StaleIncarnation*>(&error) != nullptr) return ErrorKind::staleIncarnation;
    return ErrorKind::runtime;
}

std::exception_ptr CallError::exception() const {
    switch (kind) {
        case ErrorKind::invalidArgument: return std::make_exception_ptr(std::invalid_argument(text));
        case ErrorKind::outOfRange: return std::make_exception_ptr(std::out_of_range(text));
        // Kinds without a case, staleIncarnation among them, come back as std::runtime_error with
        // the text alone to tell them apart.
        default: return std::make_exception_ptr(std::runtime_error(text));
    }
}

// The counter's top 16 bits fill the fourth group and its low 48 bits the fifth:
// 0x0001000000000002 becomes 00000000-0000-0000-0001-000000000002.
std::string correlationId(std::uint64_t counter) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-0000-%04" PRIx64 "-%012" PRIx64, counter >> 48,
                  static_cast<std::uint64_t>(counter & 0xFFFFFFFFFFFFull));
    return std::string(text, 36);
}

bool isCorrelationId(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The inverse of correlationId; none for an id with other leading groups. The size is tested first
// so that memcmp stays within the text, and the 16 digits fill the 64 bits exactly.
std::optional<std::uint64_t> correlationCounter(const char* text, std::size_t size) {
    static constexpr char zeros[] = "00000000-0000-0000-";
    if (size != 36 || std::memcmp(text, zeros, sizeof zeros - 1) != 0 || text[23] != '-') return std::nullopt;
    std::uint64_t counter = 0;
    for (std::size_t i = sizeof zeros - 1; i < 36; ++i) {
        if (i == 23) continue;
        const char c = text[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) return std::nullopt;
        counter = counter << 4 | std::uint64_t(digit);
    }
    return counter;
}

// Non-blocking, so that woke() cannot hang on a read when the count is already zero.
MessageChannel::MessageChannel() : wakeFd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (wakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

MessageChannel::~MessageChannel() { close(wakeFd_); }

bool MessageChannel::enqueue(Message&& message) {
    if (routed_.load(std::memory_order_acquire)) {
        std::shared_lock<std::shared_mutex> lock(routeMutex_);
        // A direct send while a queued message is unfinished could overtake it. route_ is tested
        // under the lock because setRoute may have cleared it since routed_ was read.
        if (route_ != nullptr && unfinished_.load() == 0 && route_->routeDirectly(message)) return true;
    }
    return queue(std::move(message));
}

void MessageChannel::checkSendable(const Message& message) {
    if (!routed_.load(std::memory_order_acquire)) return;
    std::shared_lock<std::shared_mutex> lock(routeMutex_);
    if (route_ != nullptr) route_->checkSendable(message);
}

// Counted unfinished before it is visible, so that a direct send after it waits; posted
// after, so that the consumer does not stay awake for a message it cannot take yet. A
// consumer that armed its sleep before the count sees it, or is woken.
bool MessageChannel::queue(Message&& message) {
    unfinished_.fetch_add(1);
    if (!queue_.enqueue(std::move(message))) {
        // A refused message takes its count back; left standing, it would keep direct sends off.
        unfinished_.fetch_sub(1);
        return false;
    }
    posted_.fetch_add(1);
    if (sleeping_.load() && sleeping_.exchange(false)) wake();
    return true;
}

// Leaves the message counted as unfinished, which keeps direct sends off; try_dequeue calls
// finished() at once.
bool MessageChannel::take(Message& message) {
    if (!queue_.try_dequeue(message)) return false;
    taken_.fetch_add(1, std::memory_order_relaxed);
    return true;
}

bool MessageChannel::try_dequeue(Message& message) {
    if (!take(message)) return false;
    finished();
    return true;
}

// sleeping_ is set before posted_ is read, while queue() raises posted_ before it reads sleeping_;
// in sequentially consistent order at least one side sees the other. The test is > because a
// message can be taken before its producer has counted it posted, leaving taken_ ahead for a
// moment.
bool MessageChannel::prepareSleep() {
    sleeping_.store(true);
    if (posted_.load() > taken_.load(std::memory_order_relaxed)) {
        sleeping_.store(false);
        return false;
    }
    return true;
}

void MessageChannel::woke(bool signalled) {
    sleeping_.store(false);
    if (!signalled) return;
    std::uint64_t count = 0;
    // One read sets the eventfd's count back to zero, however many wakes it gathered.
    while (read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

void MessageChannel::wake() {
    const std::uint64_t one = 1;
    while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void MessageChannel::setRoute(MessageRoute* route) {
    // Waits until no thread is inside the old route, so the channel no longer uses it once this
    // returns. A route must not call this from its own callbacks, which run under the shared lock.
    std::unique_lock<std::shared_mutex> lock(routeMutex_);
    route_ = route;
    routed_.store(route != nullptr, std::memory_order_release);
}

bool MessageChannel::awaitReply(const std::atomic<bool>* call, const std::function<bool()>& ready,
                                std::chrono::steady_clock::time_point until) {
    if (!routed_.load(std::memory_order_acquire)) return false;
    std::shared_lock<std::shared_mutex> lock(routeMutex_);
    // The shared lock is held for the whole wait, so setRoute blocks until the route's awaitReply
    // returns.
    return route_ != nullptr && route_->awaitReply(call, ready, until);
}

bool MessageChannel::waitDequeue(Message& message, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (try_dequeue(message)) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        if (!prepareSleep()) continue;
        pollfd wait{wakeFd_, POLLIN, 0};
        // The time left was cut to whole milliseconds, so one is added to avoid polling with 0
        // just before the deadline. The cap keeps the value within int: a timeout of 2500 sleeps
        // in about three turns.
        const int ready = ::poll(&wait, 1, int(std::min<std::int64_t>(left.count() + 1, 1000)));
        woke(ready > 0 && (wait.revents & POLLIN));
    }
}

namespace messages {

Call Call::withInternalMessage(const Call& inner) const {
    Call outer = *this;
    outer.payload.append(serializeToBuffer(inner.header));
    outer.payload.append(inner.payload);
    return outer;
}

ReplyAddress deserializeDestinationAndUUID(std::istream& stream) {
    ReplyAddress address;
    address.destination = deserializeElement<std::uint64_t>(stream);
    address.correlationId = deserializeElement<std::string>(stream);
    return address;
}

// Reads the last 52 bytes without an archive: destination, string length, 36 characters, in the
// order deserializeDestinationAndUUID takes them. In a payload of 60 bytes they start at byte 8.
// The length and id checks turn away payloads that end in something else.
std::optional<ReplyAddress> peekReplyAddress(const Payload& payload) {
    constexpr std::size_t size = 8 + 8 + 36;
    if (payload.size() < size) return std::nullopt;
    const std::uint8_t* tail = payload.data() + payload.size() - size;
    std::uint64_t length = 0;
    std::memcpy(&length, tail + 8, 8);
    if (length != 36) return std::nullopt;
    ReplyAddress address;
    std::memcpy(&address.destination, tail, 8);
    address.correlationId.assign(reinterpret_cast<const char*>(tail + 16), 36);
    if (!isCorrelationId(address.correlationId)) return std::nullopt;
    return address;
}

}  // namespace messages

void recyclePayload(Message& message) {
    std::visit([](auto& m) { spare::keep(m.payload.release()); }, message);
}

std::uint64_t incarnationOf(const Message& message) {
    return std::visit(
        [](const auto& m) -> std::uint64_t {
            if constexpr (std::is_same<std::decay_t<decltype(m)>, messages::Response>::value)
                return 0;
            else
                return m.incarnation;
        },
        message);
}

void appendIncarnationTrailer(Payload& payload, std::uint64_t incarnation) {
    if (incarnation == 0) return;
    std::uint8_t trailer[incarnationTrailerSize];
    std::memcpy(trailer, &incarnationTrailerTag, 4);
    std::memcpy(trailer + 4, &incarnation, 8);
    payload.append(trailer, trailer + sizeof trailer);
}

Buffer encodeMessage(const Message& message) {
    Buffer bytes = serializeToBuffer(message);
    if (const std::uint64_t incarnation = incarnationOf(message)) {
        Payload trailer;
        appendIncarnationTrailer(trailer, incarnation);
        // Added behind the serialized body, so the payload's length does not count the trailer.
        bytes.insert(bytes.end(), trailer.begin(), trailer.end());
    }
    return bytes;
}

Message decodeMessage(const void* data, std::size_t size, std::shared_ptr<const void> holder) {
    ByteInputStream stream(data, size, std::move(holder));
    Message message = deserializeElement<Message>(stream);
    const std::size_t at = stream.position();
    // The first comparison keeps the unsigned subtraction from wrapping; fewer than 12 bytes
    // behind the payload are ignored.
    if (at <= size && size - at >= incarnationTrailerSize) {
        const auto* tail = static_cast<const std::uint8_t*>(data) + at;
        std::uint32_t tag = 0;
        std::memcpy(&tag, tail, 4);
        if (tag == incarnationTrailerTag)
            std::visit(
                [&](auto& m) {
                    if constexpr (!std::is_same<std::decay_t<decltype(m)>, messages::Response>::value)
                        std::memcpy(&m.incarnation, tail + 4, 8);
                },
                message);
    }
    return message;
}

std::stringstream sstreamFromBuffer(const Buffer& bytes) {
    std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
    stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return stream;
}

}  // namespace trelk
