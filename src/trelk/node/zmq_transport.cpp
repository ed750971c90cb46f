#include "trelk/node/zmq_transport.hpp"

#include "util/sanitizers.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace trelk {

zmq::message_t messageHeader(std::uint64_t nodeId) {
    const std::string text = std::to_string(nodeId);
    return zmq::message_t(text.data(), text.size());
}

namespace {

// Little-endian fields written as the binary archive writes them.
class FrameWriter {
public:
    explicit FrameWriter(std::uint8_t* at) : begin_(at), at_(at) {}
    template <class T>
    void put(T value) {
        static_assert(std::is_integral<T>::value || std::is_enum<T>::value, "a number");
        std::memcpy(at_, &value, sizeof value);
        at_ += sizeof value;
    }
    std::size_t written() const { return std::size_t(at_ - begin_); }

private:
    std::uint8_t* begin_;
    std::uint8_t* at_;
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "frames are written in the host's byte order");

std::atomic<std::size_t> maxMessageBytes{TransportLimits::defaultMaxMessageSize};
std::atomic<std::size_t> maxQueued{TransportLimits::defaultMaxQueuedBytes};
std::atomic<std::size_t> queuedBytes{0};

// A body's memory, owned by its frame until ZeroMQ lets it go; large ones are then kept
// for the next large payloads (see spare::give), so that their memory is not mapped
// and faulted in anew for every message.
struct Body {
    Buffer bytes;
    std::size_t size;
};

// Bodies are counted until ZeroMQ lets them go, so that the bytes held in socket queues
// are known.
void releaseBody(void*, void* hint) {
    util::takenOver(hint);  // from the sending thread, through ZeroMQ's own queues
    std::unique_ptr<Body> body(static_cast<Body*>(hint));
    queuedBytes.fetch_sub(body->size, std::memory_order_relaxed);
    spare::give(std::move(body->bytes));
}

// A frame of the `size` bytes at `offset` of `bytes`, sent without a copy.
zmq::message_t bodyFrame(Buffer&& bytes, std::size_t offset, std::size_t size) {
    auto body = std::make_unique<Body>(Body{std::move(bytes), size});
    zmq::message_t frame(body->bytes.data() + offset, size, &releaseBody, body.get());
    util::handedOver(body.release());
    queuedBytes.fetch_add(size, std::memory_order_relaxed);
    return frame;
}

// The body's fields in front of the payload: the kind, then the header (or a response's
// destination and command), then the payload's length.
std::size_t writeFront(const Message& message, std::uint8_t* out) {
    FrameWriter put(out);
    put.put(static_cast<std::int32_t>(message.index()));
    std::visit(
        [&](const auto& m) {
            if constexpr (std::is_same<std::decay_t<decltype(m)>, messages::Response>::value) {
                put.put(m.destination);
                put.put(static_cast<std::int32_t>(m.command));
            } else {
                const messages::Header& h = m.header;
                put.put(h.routeId);
                put.put(h.storeId);
                put.put(h.objId);
                put.put(static_cast<std::int32_t>(h.command));
                put.put(h.memberIndex);
            }
            put.put(static_cast<std::uint64_t>(m.payload.size()));
        },
        message);
    return put.written();
}

static_assert(4 + messages::headerSize + 8 == Payload::frameRoom, "a header fits the room in front of payloads");

}  // namespace

std::size_t TransportLimits::maxMessageSize() { return maxMessageBytes.load(); }
std::size_t TransportLimits::maxQueuedBytes() { return maxQueued.load(); }
void TransportLimits::set(std::size_t maxMessageSize, std::size_t maxQueuedBytes) {
    maxMessageBytes = maxMessageSize;
    maxQueued = maxQueuedBytes;
}
void TransportLimits::reset() { set(defaultMaxMessageSize, defaultMaxQueuedBytes); }

std::size_t queuedBodyBytes() { return queuedBytes.load(std::memory_order_relaxed); }

std::size_t bodySize(const Message& message) {
    return std::visit(
        [](const auto& m) -> std::size_t {
            if constexpr (std::is_same<std::decay_t<decltype(m)>, messages::Response>::value)
                return 4 + 8 + 4 + 8 + m.payload.size();
            else
                return 4 + messages::headerSize + 8 + m.payload.size() +
                       (m.incarnation != 0 ? incarnationTrailerSize : 0);
        },
        message);
}

void checkBodySize(std::size_t size) {
    const std::size_t limit = TransportLimits::maxMessageSize();
    if (size > limit)
        throw std::length_error("A message of " + std::to_string(size) + " bytes exceeds the limit of " +
                                std::to_string(limit) + " bytes");
}

// A payload encoded behind room for the fields in front becomes the frame itself; any
// other is copied once into a frame, and its memory stays with the thread for the next
// large payload.
zmq::message_t messageBody(Message msg) {
    std::uint8_t front[Payload::frameRoom];
    const std::size_t frontSize = writeFront(msg, front);
    Payload& payload = std::visit([](auto& m) -> Payload& { return m.payload; }, msg);
    // Behind the payload whose length the front holds.
    appendIncarnationTrailer(payload, incarnationOf(msg));
    const std::size_t size = frontSize + payload.size();
    if (payload.room() >= frontSize) {
        const std::size_t offset = payload.room() - frontSize;
        Buffer bytes = payload.release();
        std::memcpy(bytes.data() + offset, front, frontSize);
        return bodyFrame(std::move(bytes), offset, size);
    }
    Buffer bytes = spare::take(size);
    bytes.reserve(size);
    bytes.insert(bytes.end(), front, front + frontSize);
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    recyclePayload(msg);
    return bodyFrame(std::move(bytes), 0, size);
}

Message deserializeZMQMessage(zmq::message_t frame) {
    auto held = std::make_shared<zmq::message_t>(std::move(frame));
    return decodeMessage(held->data(), held->size(), held);
}

EndpointError::EndpointError(int number, const std::string& endpoint)
    : EndpointError(number, endpoint, zmq_strerror(number)) {}

EndpointError::EndpointError(int number, const std::string& endpoint, const std::string& reason)
    : zmq::error_t(number), text_(reason + " (" + endpoint + ")") {}

// ZeroMQ takes a tcp port modulo 2^16 and a negative one as its complement; only "*" and
// 1 to 65535 are ports.
void checkEndpoint(const std::string& endpoint) {
    const std::string scheme = "tcp://";
    if (endpoint.compare(0, scheme.size(), scheme) != 0) return;
    const auto colon = endpoint.rfind(':');
    const std::string port = colon == std::string::npos || colon < scheme.size() ? "" : endpoint.substr(colon + 1);
    if (port == "*") return;
    const bool digits = !port.empty() && port.size() <= 5 &&
                        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    const long value = digits ? std::stol(port) : 0;
    if (value < 1 || value > 65535) throw EndpointError(EINVAL, endpoint, "Port not in 1 to 65535");
}

namespace {

// 0 when a process listens on the unix socket at `path`, else why a connection failed.
int connectError(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int result = 0;
    while ((result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address)) != 0 && errno == EINTR) {
    }
    // A listener whose backlog is full answers EAGAIN: it is alive all the same.
    const int error = result == 0 || errno == EAGAIN ? 0 : errno;
    ::close(fd);
    return error;
}

}  // namespace

void checkBindEndpoint(const std::string& endpoint) {
    static const std::string scheme = "ipc://";
    if (endpoint.compare(0, scheme.size(), scheme) != 0) return;
    const std::string path = endpoint.substr(scheme.size());
    // "*" makes ZeroMQ choose a fresh path; "@" names an abstract socket without a file.
    if (path.empty() || path == "*" || path[0] == '@') return;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return;  // nothing there to replace
    if (!S_ISSOCK(info.st_mode))
        throw EndpointError(EEXIST, endpoint, "Refusing to bind: the path exists and is not a socket");
    const int error = connectError(path);
    if (error == 0) throw EndpointError(EADDRINUSE, endpoint);
    // Refused: nobody listens, the socket was left behind and may go. Too long a path
    // ZeroMQ refuses itself. Anything else leaves it unknown whether the socket is in use.
    if (error != ECONNREFUSED && error != ENOENT && error != ENAMETOOLONG)
        throw EndpointError(error, endpoint,
                            std::string("Refusing to bind: the socket on the path cannot be checked: ") + std::strerror(error));
}

void attachSocket(zmq::socket_t& socket, const std::string& endpoint, std::int32_t mode) {
    if (mode == 0 || mode == 1) checkEndpoint(endpoint);
    if (mode == 1) checkBindEndpoint(endpoint);
    try {
        if (mode == 0)
            socket.connect(endpoint);
        else if (mode == 1)
            socket.bind(endpoint);
    } catch (const zmq::error_t& error) {
        throw EndpointError(error.num(), endpoint);
    }
}

ZMQSender::ZMQSender(zmq::context_t& context, const std::string& endpoint, SocketProperties properties)
    : socket_(context, properties.socketType), publisher_(properties.socketType == ZMQ_PUB), endpoint_(endpoint) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.set(zmq::sockopt::sndhwm, TransportLimits::highWaterMark);
    socket_.set(zmq::sockopt::sndtimeo, TransportLimits::sendTimeoutMs);
    // A publisher reports a full subscriber queue instead of dropping silently.
    if (publisher_) socket_.set(zmq::sockopt::xpub_nodrop, 1);
    attachSocket(socket_, endpoint, properties.mode);
    endpoint_ = socket_.get(zmq::sockopt::last_endpoint);
}

ZMQSender::~ZMQSender() {
    // Frames already handed over get a short, bounded time to leave.
    try {
        socket_.set(zmq::sockopt::linger, TransportLimits::closingLingerMs);
    } catch (...) {
    }
}

std::uint64_t ZMQSender::send(zmq::message_t frame) {
    const auto sent = socket_.send(frame, zmq::send_flags::none);
    if (!sent) throw zmq::error_t();
    return *sent;
}

std::uint64_t ZMQSender::sendMultipart(zmq::message_t first, zmq::message_t second) {
    const std::size_t size = first.size() + second.size();
    const bool overBound = second.size() > TransportLimits::smallMessage &&
                           queuedBodyBytes() > TransportLimits::maxQueuedBytes() + second.size();
    if (publisher_) {
        if (overBound) {
            droppedOne("more than the byte bound queued");
            return 0;
        }
        return publishWithoutWaiting(first, second) ? size : 0;
    }
    if (overBound)
        throw std::runtime_error("Not sent to " + endpoint_ + ": " + std::to_string(queuedBodyBytes()) +
                                 " bytes already queued (limit " + std::to_string(TransportLimits::maxQueuedBytes()) +
                                 ")");
    const auto a = socket_.send(first, zmq::send_flags::sndmore);
    if (!a) throw zmq::error_t();
    const auto b = socket_.send(second, zmq::send_flags::none);
    if (!b) throw zmq::error_t();
    return *a + *b;
}

// A full queue of a subscriber the message is for refuses the whole message at once;
// it then goes out to the other subscribers only, which is what a publisher normally
// does without telling.
bool ZMQSender::publishWithoutWaiting(zmq::message_t& first, zmq::message_t& second) {
    if (socket_.send(first, zmq::send_flags::sndmore | zmq::send_flags::dontwait)) {
        if (!socket_.send(second, zmq::send_flags::none)) throw zmq::error_t();
        return true;
    }
    socket_.set(zmq::sockopt::xpub_nodrop, 0);
    const auto a = socket_.send(first, zmq::send_flags::sndmore);
    const auto b = a ? socket_.send(second, zmq::send_flags::none) : a;
    socket_.set(zmq::sockopt::xpub_nodrop, 1);
    if (!b) throw zmq::error_t();
    droppedOne("a subscriber does not read");
    return false;
}

void ZMQSender::droppedOne(const char* why) {
    const auto total = dropped_.fetch_add(1) + 1;
    const auto now = std::chrono::steady_clock::now();
    const bool newEpisode = now - lastDrop_ > std::chrono::seconds(1);
    lastDrop_ = now;
    if (newEpisode)
        std::fprintf(stderr, "velto: dropping messages on %s: %s (%llu dropped in all)\n", endpoint_.c_str(), why,
                     static_cast<unsigned long long>(total));
}

ZMQReceiver::ZMQReceiver(zmq::context_t& context, ZMQMessageParserInterface& parser, const std::string& endpoint,
                         std::chrono::milliseconds timeout, SocketProperties properties, const std::string& topic,
                         Polling polling)
    : parser_(parser), socket_(context, properties.socketType) {
    socket_.set(zmq::sockopt::linger, 0);
    socket_.set(zmq::sockopt::rcvhwm, TransportLimits::receiveHighWaterMark);
    // Room for the destination frame too, when a peer sends both.
    socket_.set(zmq::sockopt::maxmsgsize, static_cast<std::int64_t>(TransportLimits::maxMessageSize() + 64));
    if (properties.mode == 0) {
        // Watched from before the connect, so that the first connection is seen too.
        static std::atomic<std::uint64_t> monitors{0};
        const std::string address = "inproc://velto-link-" + std::to_string(monitors.fetch_add(1));
        if (zmq_socket_monitor(socket_.handle(), address.c_str(), ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED) != 0)
            throw zmq::error_t();
        monitor_.emplace(context, ZMQ_PAIR);
        monitor_->set(zmq::sockopt::linger, 0);
        monitor_->connect(address);
        link_.setEndpoint(endpoint);
    }
    attachSocket(socket_, endpoint, properties.mode);
    if (properties.mode == 0 && properties.socketType == ZMQ_SUB)
        socket_.set(zmq::sockopt::subscribe, std::string(topic.c_str()));
    endpoint_ = socket_.get(zmq::sockopt::last_endpoint);
    socketFd_ = socket_.get(zmq::sockopt::fd);
    if (monitor_) monitorFd_ = monitor_->get(zmq::sockopt::fd);
    if (polling == Polling::ownThread) thread_ = std::thread([this, timeout] { poll(timeout); });
}

ZMQReceiver::~ZMQReceiver() {
    running_.store(false);
    if (thread_.joinable()) thread_.join();
    if (monitor_) zmq_socket_monitor(socket_.handle(), nullptr, 0);
}

int ZMQReceiver::pollItems(zmq::pollitem_t* items) {
    items[0] = {static_cast<void*>(socket_), 0, ZMQ_POLLIN, 0};
    if (!monitor_) return 1;
    items[1] = {static_cast<void*>(*monitor_), 0, ZMQ_POLLIN, 0};
    return 2;
}

bool ZMQReceiver::receive(int limit) {
    int taken = 0;
    try {
        taken = receiveReady(limit);
    } catch (const zmq::error_t&) {
        failures_.fetch_add(1);
    } catch (const std::exception& error) {
        failures_.fetch_add(1);
        std::fprintf(stderr, "velto: dropped a received message: %s\n", error.what());
    } catch (...) {
        failures_.fetch_add(1);
    }
    return taken > 0;
}

bool ZMQReceiver::readable() {
    try {
        return socket_.get(zmq::sockopt::events) & ZMQ_POLLIN;
    } catch (const zmq::error_t&) {
        failures_.fetch_add(1);
        return false;
    }
}

void ZMQReceiver::takeLinkEvents() {
    if (!monitor_) return;
    try {
        linkEvents();
    } catch (const zmq::error_t&) {
        failures_.fetch_add(1);
    }
}

// Sleeps in poll for up to `timeout` between messages; the monitor's events come in
// through the same poll.
void ZMQReceiver::poll(std::chrono::milliseconds timeout) {
    zmq::pollitem_t items[2];
    const int count = pollItems(items);
    while (running_.load()) {
        try {
            zmq::poll(items, count, timeout);
        } catch (const zmq::error_t& error) {
            if (error.num() == ETERM) return;
            failures_.fetch_add(1);
            continue;
        }
        if (items[0].revents & ZMQ_POLLIN) receive(1024);
        if (count == 2 && (items[1].revents & ZMQ_POLLIN)) takeLinkEvents();
    }
}

// A monitor event is two frames: the event number (u16) and a value (u32), then the
// peer's address.
void ZMQReceiver::linkEvents() {
    for (;;) {
        zmq::message_t event;
        if (!monitor_->recv(event, zmq::recv_flags::dontwait)) return;
        zmq::message_t address;
        if (event.more() && !monitor_->recv(address, zmq::recv_flags::none)) return;
        if (event.size() < 2) continue;
        std::uint16_t number = 0;
        std::memcpy(&number, event.data(), sizeof number);
        if (number == ZMQ_EVENT_CONNECTED) link_.changed(true);
        if (number == ZMQ_EVENT_DISCONNECTED) link_.changed(false);
    }
}

// Takes the messages that are ready, a bounded number per wake-up so the running flag
// is seen. A message of more than two frames is dropped whole.
int ZMQReceiver::receiveReady(int limit) {
    int n = 0;
    for (; n < limit && running_.load(); ++n) {
        if (parser_.backlogged()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return n;
        }
        zmq::message_t first;
        if (!socket_.recv(first, zmq::recv_flags::dontwait)) return n;
        if (!first.more()) {
            parser_.parseMessageHeader(std::move(first));
            continue;
        }
        zmq::message_t second;
        if (!socket_.recv(second, zmq::recv_flags::none)) return n;
        if (second.more()) {
            zmq::message_t rest;
            do {
                if (!socket_.recv(rest, zmq::recv_flags::none)) break;
            } while (rest.more());
            failures_.fetch_add(1);
            continue;
        }
        parser_.parseMessageHeader(std::move(first));
        try {
            parser_.parseMessageBody(std::move(second));
        } catch (const std::exception& error) {
            failures_.fetch_add(1);
            std::fprintf(stderr, "velto: dropped a received message: %s\n", error.what());
        }
    }
    return n;
}

void DispatcherMessageParser::parseMessageHeader(zmq::message_t&& frame) {
    accepted_ = !exactTopic_ || (frame.size() == exactTopic_->size() &&
                                 std::equal(exactTopic_->begin(), exactTopic_->end(), frame.data<char>()));
}

bool DispatcherMessageParser::backlogged() const {
    if (sink_ != nullptr) return false;
    const double queued = double(channel_.size_approx());
    return queued > TransportLimits::highWaterMark ||
           queued * averageBodySize_ > double(TransportLimits::maxQueuedBytes()) / 4;
}

void DispatcherMessageParser::parseMessageBody(zmq::message_t&& frame) {
    averageBodySize_ += (double(frame.size()) - averageBodySize_) / 16;
    if (!accepted_) return;
    if (sink_ != nullptr) return sink_->take(deserializeZMQMessage(std::move(frame)));
    channel_.enqueue(deserializeZMQMessage(std::move(frame)));
}

}  // namespace trelk
