#include "trelk/node/zmq/frames.hpp"

#include "trelk/node/message_codec.hpp"
#include "trelk/node/sanitizers.hpp"
#include "trelk/node/zmq/transport_limits.hpp"

#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>

namespace trelk {

zmq::message_t messageHeader(std::uint64_t nodeId) {
    const std::string text = std::to_string(nodeId);
    return zmq::message_t(text.data(), text.size());
}

namespace {

std::atomic<std::size_t> queuedBytes{0};
std::atomic<std::size_t> queuedBodies{0};
std::atomic<std::uint64_t> largeLetGo{0};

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
    takenOver(hint);  // from the sending thread, through ZeroMQ's own queues
    std::unique_ptr<Body> body(static_cast<Body*>(hint));
    queuedBytes.fetch_sub(body->size, std::memory_order_relaxed);
    queuedBodies.fetch_sub(1, std::memory_order_relaxed);
    if (body->size > TransportLimits::smallMessage) largeLetGo.fetch_add(1, std::memory_order_relaxed);
    spare::give(std::move(body->bytes));
}

// A frame of the `size` bytes at `offset` of `bytes`, sent without a copy.
zmq::message_t bodyFrame(Buffer&& bytes, std::size_t offset, std::size_t size) {
    auto body = std::make_unique<Body>(Body{std::move(bytes), size});
    zmq::message_t frame(body->bytes.data() + offset, size, &releaseBody, body.get());
    handedOver(body.release());
    queuedBytes.fetch_add(size, std::memory_order_relaxed);
    queuedBodies.fetch_add(1, std::memory_order_relaxed);
    return frame;
}

}  // namespace

std::size_t queuedBodyBytes() { return queuedBytes.load(std::memory_order_relaxed); }
std::size_t queuedCost() {
    return queuedBodyBytes() + queuedBodies.load(std::memory_order_relaxed) * TransportLimits::messageOverhead;
}
std::uint64_t largeBodiesLetGo() { return largeLetGo.load(std::memory_order_relaxed); }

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

}  // namespace trelk
