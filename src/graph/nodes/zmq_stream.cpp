/*
 * Carries event batches over ZeroMQ as two-frame messages: an 8-byte header, then the raw bytes of
 * the events. The streaming node takes batches from its input channel and publishes them. On the
 * receiving side a subscriber feeds frames to a parser, whose signal hands each rebuilt batch to
 * packetCallback and so to the node's destinations. Both ends must agree on the memory layout of
 * E, since events are copied as bytes.
 */
#include "graph/nodes/zmq_stream.hpp"

#include "trelk/node/sanitizers.hpp"
#include "vor/event.hpp"

#include <cstring>
#include <stdexcept>

#if defined(VELTO_TSAN)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

namespace graph::nodes {

namespace detail {

// Throws before ignoring begins, so the two ThreadSanitizer annotations stay paired. A zero size
// skips memcpy, which must not be given a null pointer even for no bytes.
void copyFrameBytes(void* destination, const zmq::message_t& frame, std::size_t size) {
    if (size > frame.size()) throw std::length_error("copy past the end of a frame");
#if defined(VELTO_TSAN)
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
#endif
    if (size != 0) std::memcpy(destination, frame.data(), size);
#if defined(VELTO_TSAN)
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
}

std::string frameBytes(const zmq::message_t& frame) {
    std::string out(frame.size(), '\0');
    copyFrameBytes(out.data(), frame, frame.size());
    return out;
}

}  // namespace detail

// ---- streaming node ----

template <class E>
ZMQStreamingNode<E>::ZMQStreamingNode() : context_(std::make_shared<zmq::context_t>()) {}

// In a child of fork the messaging library's threads are gone: closing a socket or ending
// the context would wait for them for ever. Both are left to the process's end.
template <class E>
ZMQStreamingNode<E>::~ZMQStreamingNode() {
    // Releasing the socket and moving the context reference into a heap object that is never
    // deleted keeps either destructor from running in the child.
    if (trelk::inheritedThroughFork(generation_)) {
        (void)socket_.release();
        new std::shared_ptr<zmq::context_t>(std::move(context_));
        return;
    }
    std::lock_guard<std::mutex> lock(nodeMutex_);
    // Closed before context_ goes, because ending a context waits for its open sockets.
    socket_.reset();
}

template <class E>
void ZMQStreamingNode<E>::setStreamerEndpoint(std::string endpoint) {
    // Set up outside the lock, so apply can go on sending through the old socket. With a linger of
    // 0, closing discards unsent messages instead of holding up the end of the context. After the
    // swap this local owns the old socket and closes it on return, once the lock is released.
    auto socket = std::make_unique<zmq::socket_t>(*context_, zmq::socket_type::pub);
    trelk::setUninterrupted(*socket, zmq::sockopt::linger, 0);
    // A failure closes the new socket and keeps the old one.
    trelk::BoundSocketFile file = trelk::attachSocket(*socket, endpoint, trelk::SocketRole::bind);
    std::lock_guard<std::mutex> lock(nodeMutex_);
    socket_.swap(socket);
    socketFile_ = std::move(file);
}

template <class E>
std::string ZMQStreamingNode<E>::boundEndpoint() const {
    std::lock_guard<std::mutex> lock(nodeMutex_);
    // The endpoint as ZeroMQ resolved it, so a wildcard port reads back as the real one; empty
    // before an endpoint is set.
    return socket_ ? trelk::getUninterrupted(*socket_, zmq::sockopt::last_endpoint) : std::string();
}

template <class E>
void ZMQStreamingNode<E>::apply() {
    std::lock_guard<std::mutex> lock(nodeMutex_);
    // Without a socket nothing is dequeued, and batches stay in the channel.
    if (!socket_) return;
    // The bound keeps a steady producer from holding the pass and nodeMutex_ for ever; the pass
    // also ends once 1 ms goes by without a batch.
    for (std::size_t sent = 0; sent < maxBatchesPerApply; ++sent) {
        Batch<E> batch;
        if (!this->inputChannel->wait_dequeue_timed(batch, std::chrono::milliseconds(1))) return;
        if (!batch) continue;
        unsigned char header[8];
        const std::uint64_t value = streamerHeader_.load();
        // Lowest byte first whatever the host's byte order: 513 becomes 1, 2 and six zeros.
        for (int i = 0; i < 8; ++i) header[i] = static_cast<unsigned char>(value >> (8 * i));
        zmq::message_t first(header, sizeof header);
        zmq::message_t second(batch->data(), batch->size() * sizeof(E));
        // sndmore joins both frames into one message. If the header is not accepted the body is
        // skipped too, as it would otherwise go out as a message of its own.
        if (!socket_->send(first, zmq::send_flags::sndmore | zmq::send_flags::dontwait)) continue;
        (void)socket_->send(second, zmq::send_flags::dontwait);
    }
}

// ---- parser ----

namespace detail {

template <class E>
void ZMQEventParser<E>::parseMessageHeader(zmq::message_t&& frame) {
    // The result is kept for the body that follows; a header of another size leaves header_
    // unchanged and gets that body dropped.
    headerValid_ = frame.size() == 8;
    if (!headerValid_) return;
    unsigned char bytes[8];
    copyFrameBytes(bytes, frame, sizeof bytes);
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    header_.store(value);
}

template <class E>
void ZMQEventParser<E>::parseMessageBody(zmq::message_t&& frame) {
    // Taking the flag uses the header up, so a second body without a new header counts as dropped.
    const bool headerValid = std::exchange(headerValid_, false);
    // Only whole events are accepted: if E took 16 bytes, a 40-byte body would be dropped and a
    // 32-byte one would give two events.
    if (!headerValid || frame.size() % sizeof(E) != 0) {
        dropped_.fetch_add(1);
        return;
    }
    const std::size_t n = frame.size() / sizeof(E);
    auto batch = std::make_shared<std::vector<E>>(n);
    copyFrameBytes(static_cast<void*>(batch->data()), frame, n * sizeof(E));
    signal.emit(static_cast<unsigned long>(header_.load()), std::move(batch));
}

}  // namespace detail

// ---- receiving node ----

template <class E>
struct ZMQReceivingNode<E>::Subscription {
    Subscription(ZMQReceivingNode& node, zmq::context_t& context, const std::string& endpoint) {
        // Connected before the subscriber exists, so that its first message already finds the
        // callback.
        parser.signal.connect(&node, &ZMQReceivingNode::packetCallback);
        subscriber = std::make_unique<trelk::Subscriber>(context, parser, endpoint, std::chrono::milliseconds(5), "");
    }
    ~Subscription() { subscriber.reset(); }  // thread joined before the parser goes

    detail::ZMQEventParser<E> parser;
    std::unique_ptr<trelk::Subscriber> subscriber;
};

template <class E>
ZMQReceivingNode<E>::ZMQReceivingNode() : context_(std::make_shared<zmq::context_t>()) {}

// In a child of fork the receive thread is not there to join (see ~ZMQStreamingNode).
template <class E>
ZMQReceivingNode<E>::~ZMQReceivingNode() {
    if (trelk::inheritedThroughFork(generation_)) {
        (void)receiver_.release();
        new std::shared_ptr<zmq::context_t>(std::move(context_));
        return;
    }
    std::lock_guard<std::mutex> lock(receiverMutex_);
    receiver_.reset();
}

template <class E>
void ZMQReceivingNode<E>::setReceiverEndpoint(std::string endpoint) {
    // Built before the lock is taken: if this throws, the current subscription stays in place.
    auto next = std::make_unique<Subscription>(*this, *context_, endpoint);
    std::unique_ptr<Subscription> previous;
    {
        std::lock_guard<std::mutex> lock(receiverMutex_);
        previous = std::exchange(receiver_, std::move(next));
    }
    if (!previous) return;
    previous->subscriber.reset();  // stops and joins the old receive thread
    // Read after the join, when the old count can no longer grow. If it ended at 3 and the new
    // parser has dropped 2, droppedMessages gives 5.
    droppedBefore_.fetch_add(previous->parser.droppedMessages());
}

template <class E>
std::uint64_t ZMQReceivingNode<E>::droppedMessages() const {
    std::lock_guard<std::mutex> lock(receiverMutex_);
    return droppedBefore_.load() + (receiver_ ? receiver_->parser.droppedMessages() : 0);
}

template <class E>
void ZMQReceivingNode<E>::packetCallback(unsigned long, Batch<E> batch) {
    // The header value goes unused; the batch goes on to the destinations.
    this->forwardResult(batch);
}

template class ZMQStreamingNode<vor::Event>;
template class ZMQReceivingNode<vor::Event>;
template class detail::ZMQEventParser<vor::Event>;

}  // namespace graph::nodes
