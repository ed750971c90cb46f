#include "trelk/node/zmq/frames.hpp"

#include "trelk/node/message_codec.hpp"
#include "trelk/node/process_generation.hpp"
#include "trelk/node/sanitizers.hpp"
#include "trelk/node/zmq/transport_limits.hpp"

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace trelk {

zmq::message_t messageHeader(std::uint64_t nodeId) {
    const std::string text = std::to_string(nodeId);
    return zmq::message_t(text.data(), text.size());
}

namespace {

std::atomic<std::size_t> queuedBytes{0};
std::atomic<std::size_t> queuedBodies{0};
std::atomic<std::size_t> entryBytes{0};
std::atomic<std::uint64_t> largeLetGo{0};

// A body's memory, owned by its frame until ZeroMQ lets it go; large ones are then kept
// for the next large payloads (see spare::give), so that their memory is not mapped
// and faulted in anew for every message.
struct Body {
    Buffer bytes;
    std::size_t size;
};

std::atomic<std::size_t> freeing{0};  // bytes let go that wait to be freed

// Whether this thread is one of ZeroMQ's own (its I/O threads and its reaper, "ZMQbg/...").
bool onLibraryThread() {
    thread_local const bool library = [] {
        char name[32] = {};
        return pthread_getname_np(pthread_self(), name, sizeof name) == 0 && std::strstr(name, "ZMQbg") != nullptr;
    }();
    return library;
}

// Large bodies that ZeroMQ lets go on its own threads are freed on a thread of their own: a
// cut subscriber's queue may hold a gigabyte, whose freeing would hold ZeroMQ's I/O thread,
// and with it every socket of the node, for a second. What waits to be freed is counted in
// queuedCost; what went back to the allocator, when it is much, goes back to the system too
// (the allocator would keep its blocks for later). Never destroyed: ZeroMQ may let frames go
// while the process exits.
class Freer {
public:
    // A child of fork makes one of its own: its parent's has no thread there.
    static Freer& instance() {
        static std::atomic<Freer*> freer{new Freer};
        Freer* current = freer.load();
        if (inheritedThroughFork(current->generation_)) {
            Freer* fresh = new Freer;
            // Of two threads that make one at once, one's is kept; the other's waits for ever.
            if (!freer.compare_exchange_strong(current, fresh)) return *current;
            current = fresh;
        }
        return *current;
    }
    // Takes `body` over.
    bool take(Body* body) {
        freeing.fetch_add(body->size, std::memory_order_relaxed);
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            waiting_.push_back(body);
            wake = asleep_;
            asleep_ = false;
        }
        if (wake) wake_.notify_one();
        return true;
    }
    // Gives the allocator's free blocks back to the system soon.
    void trimSoon() {
        bool wake = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            trim_ = true;
            wake = asleep_;
            asleep_ = false;
        }
        if (wake) wake_.notify_one();
    }

private:
    Freer() : thread_([this] { run(); }) { thread_.detach(); }
    // While bodies keep coming, it looks every couple of milliseconds, so that those who give
    // them seldom wake it.
    void run() {
        constexpr std::size_t manyBytes = std::size_t(8) << 20;
        constexpr auto lookEvery = std::chrono::milliseconds(2);
        std::vector<Body*> taken;
        std::size_t freed = 0;
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(mutex_);
                if (waiting_.empty()) wake_.wait_for(lock, lookEvery, [&] { return !waiting_.empty() || trim_; });
                if (waiting_.empty() && (freed >= manyBytes || trim_)) {
                    trim_ = false;
                    lock.unlock();
                    malloc_trim(0);
                    freed = 0;
                    lock.lock();
                }
                if (waiting_.empty() && !trim_) {
                    asleep_ = true;
                    wake_.wait(lock, [&] { return !waiting_.empty() || trim_; });
                }
                taken.swap(waiting_);
            }
            for (Body* body : taken) {
                const std::size_t size = body->size;
                freed += size;
                spare::give(std::move(body->bytes));
                delete body;
                freeing.fetch_sub(size, std::memory_order_relaxed);
            }
            taken.clear();
        }
    }

    const std::uint64_t generation_ = processGeneration();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Body*> waiting_;
    bool asleep_ = false;
    bool trim_ = false;
    std::thread thread_;
};

// Bodies are counted until ZeroMQ lets them go, so that the bytes held in socket queues
// are known.
void releaseBody(void*, void* hint) {
    takenOver(hint);  // from the sending thread, through ZeroMQ's own queues
    auto* body = static_cast<Body*>(hint);
    queuedBytes.fetch_sub(body->size, std::memory_order_relaxed);
    queuedBodies.fetch_sub(1, std::memory_order_relaxed);
    if (body->size > TransportLimits::smallMessage) largeLetGo.fetch_add(1, std::memory_order_relaxed);
    // A small one goes back where it came from at once: freed on another thread, the
    // allocator keeps the memory of many of them from the system.
    if (body->size > TransportLimits::smallMessage && onLibraryThread() && Freer::instance().take(body)) return;
    std::unique_ptr<Body> owned(body);
    spare::give(std::move(owned->bytes));
}

}  // namespace

void startBodyFreeing() { Freer::instance(); }
void returnFreedMemory() { Freer::instance().trimSoon(); }

namespace {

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
std::size_t queuedBodyCount() { return queuedBodies.load(std::memory_order_relaxed); }
std::size_t queuedCost() {
    return queuedBodyBytes() + queuedBodyCount() * TransportLimits::messageOverhead +
           entryBytes.load(std::memory_order_relaxed) + freeing.load(std::memory_order_relaxed);
}
void addQueuedEntries(std::ptrdiff_t bytes) {
    entryBytes.fetch_add(std::size_t(bytes), std::memory_order_relaxed);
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
