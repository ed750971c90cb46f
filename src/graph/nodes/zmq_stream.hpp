// Batches of display records between processes over ZeroMQ: the streaming node
// publishes every batch it receives on a PUB socket it binds, the receiving node
// subscribes to such a stream and forwards every batch it receives. One message per
// batch: frame 1 is the 8-byte header (little-endian), frame 2 the records as they lie
// in memory.
#pragma once

#include "graph/nodes/source_sink.hpp"
#include "trelk/node/process_generation.hpp"
#include "trelk/node/zmq/transport.hpp"
#include "wendle/signal.hpp"

#include <zmq.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace graph::nodes {

template <class E>
class ZMQStreamingNode : public SinkNode<Batch<E>> {
    static_assert(std::is_trivially_copyable<E>::value, "records travel as raw memory");

public:
    // Batches sent per apply at most, so a steady feed cannot hold a graph pass.
    static constexpr std::size_t maxBatchesPerApply = 256;

    ZMQStreamingNode();
    ~ZMQStreamingNode() override;

    // Binds a new PUB socket (see trelk::checkBindEndpoint); on failure the previous
    // socket stays in use.
    void setStreamerEndpoint(std::string endpoint);
    void setStreamerHeader(unsigned long header) noexcept { streamerHeader_.store(header); }

    // The endpoint bound last ("tcp://127.0.0.1:*" resolves its port); empty when unbound.
    std::string boundEndpoint() const;

    // Sends the batches that arrive, waiting up to 1 ms for each.
    void apply() override;

private:
    const std::uint64_t generation_ = trelk::processGeneration();
    mutable std::mutex nodeMutex_;
    std::shared_ptr<zmq::context_t> context_;
    std::unique_ptr<zmq::socket_t> socket_;
    trelk::BoundSocketFile socketFile_;
    std::atomic<std::uint64_t> streamerHeader_{0};
};

namespace detail {

// Copies bytes out of a received frame. ZeroMQ hands a frame over through its own
// uninstrumented queues, so the race detector is told not to track these reads.
void copyFrameBytes(void* destination, const zmq::message_t& frame, std::size_t size);
std::string frameBytes(const zmq::message_t& frame);

template <class E>
class ZMQEventParser : public trelk::ZMQMessageParserInterface {
public:
    void parseMessageHeader(zmq::message_t&& frame) override;
    // A body whose length is not a whole number of records, or that follows a header
    // of the wrong size, is dropped and counted.
    void parseMessageBody(zmq::message_t&& frame) override;

    std::uint64_t droppedMessages() const { return dropped_.load(); }

    wendle::Signal<unsigned long, Batch<E>> signal;

private:
    std::atomic<std::uint64_t> header_{0};
    bool headerValid_ = false;
    std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace detail

template <class E>
class ZMQReceivingNode : public SourceNode<Batch<E>> {
    static_assert(std::is_trivially_copyable<E>::value, "records travel as raw memory");

public:
    ZMQReceivingNode();
    ~ZMQReceivingNode() override;

    // Subscribes to every message of the endpoint; on failure the previous
    // subscription stays.
    void setReceiverEndpoint(std::string endpoint);

    // Messages dropped as malformed since construction.
    std::uint64_t droppedMessages() const;

    void packetCallback(unsigned long header, Batch<E> batch);

private:
    struct Subscription;

    const std::uint64_t generation_ = trelk::processGeneration();
    std::shared_ptr<zmq::context_t> context_;
    mutable std::mutex receiverMutex_;
    std::unique_ptr<Subscription> receiver_;
    std::atomic<std::uint64_t> droppedBefore_{0};
};

}  // namespace graph::nodes

template <class E>
struct trelk::Reflect<graph::nodes::ZMQStreamingNode<E>> : trelk::Declaration<graph::nodes::ZMQStreamingNode<E>> {
    using T = graph::nodes::ZMQStreamingNode<E>;
    using bases = trelk::Bases<wendle::NodeInterface>;
    using constructors = trelk::Constructors<trelk::Args<>>;
    static std::string name() { return "ZMQStreamingNode_" + trelk::RegisterImplementation<E>::registerName(); }
    static constexpr auto methods() {
        return trelk::entries(trelk::method("setStreamerEndpoint", &T::setStreamerEndpoint),
                              trelk::method("setStreamerHeader", &T::setStreamerHeader),
                              trelk::method("getInput", &T::getInput));
    }
};

template <class E>
struct trelk::Reflect<graph::nodes::ZMQReceivingNode<E>> : trelk::Declaration<graph::nodes::ZMQReceivingNode<E>> {
    using T = graph::nodes::ZMQReceivingNode<E>;
    using bases = trelk::Bases<wendle::NodeInterface>;
    using constructors = trelk::Constructors<trelk::Args<>>;
    static std::string name() { return "ZMQReceivingNode_" + trelk::RegisterImplementation<E>::registerName(); }
    static constexpr auto methods() {
        return trelk::entries(
            trelk::method("setReceiverEndpoint", &T::setReceiverEndpoint),
            trelk::method("addDestination", trelk::select<bool(trelk::BoxedPtr)>(&T::addDestination)),
            trelk::method("removeDestination", trelk::select<bool(trelk::BoxedPtr)>(&T::removeDestination)));
    }
};
