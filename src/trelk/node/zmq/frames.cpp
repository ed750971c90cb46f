#include "trelk/node/zmq/frames.hpp"

#include "trelk/node/message_codec.hpp"
#include "trelk/node/process_generation.hpp"
#include "trelk/node/sanitizers.hpp"
#include "trelk/node/zmq/transport_limits.hpp"

#include <malloc.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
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

// What this process queued: a child of fork starts at nothing, since what its parent's
// sockets held is not its to send, and a body it inherited is not counted when let go there.
std::atomic<std::size_t> queuedBytes{0};
std::atomic<std::size_t> queuedBodies{0};
std::atomic<std::size_t> entryBytes{0};
std::atomic<std::uint64_t> largeLetGo{0};
std::atomic<std::size_t> freeing{0};  // bytes let go that wait to be freed
std::atomic<std::uint64_t> bodiesMade{0};

void countFromNothing() {
    queuedBytes.store(0);
    queuedBodies.store(0);
    entryBytes.store(0);
    largeLetGo.store(0);
    freeing.store(0);
}
[[maybe_unused]] const bool countedAnewAtFork = pthread_atfork(nullptr, nullptr, &countFromNothing) == 0;

// A body's memory, owned by its frame until ZeroMQ lets it go; large ones are then kept
// for the next large payloads (see spare::give), so that their memory is not mapped
// and faulted in anew for every message.
struct Body {
    Buffer bytes;
    std::size_t size;
    std::uint64_t generation = processGeneration();  // the fork it was counted in
};

// Whether this thread is one of ZeroMQ's own (its I/O threads and its reaper, "ZMQbg/...").
bool onLibraryThread() {
    thread_local const bool library = [] {
        char name[32] = {};
        return pthread_getname_np(pthread_self(), name, sizeof name) == 0 && std::strstr(name, "ZMQbg") != nullptr;
    }();
    return library;
}

// Large buffers that a socket's thread lets go, past those it frees in place, are freed on
// a thread of their own: a cut subscriber's queue may hold a gigabyte, whose
// freeing would hold that thread, and with it every socket it serves, for a second. The
// thread runs only while there is something to free, and ends once it has had nothing for a
// while. When asked (returnFreedMemory: a cut let a queue go), the allocator's free blocks
// go back to the system too if they are many (it would keep them for later), once the node
// is idle, never by itself: in steady traffic the next bodies would fault the same memory in
// again. What waits to be freed is counted in queuedCost. Never destroyed: ZeroMQ may let frames go while
// the process exits.
class Freer {
public:
    // A child of fork makes one of its own: its parent's lock may be held, and its thread
    // is not there.
    static Freer& instance() {
        static std::atomic<Freer*> freer{new Freer};
        Freer* current = freer.load();
        if (inheritedThroughFork(current->generation_)) {
            Freer* fresh = new Freer;
            // Of two threads that make one at once, one's is kept; the other's is never used.
            if (!freer.compare_exchange_strong(current, fresh)) return *current;
            current = fresh;
        }
        return *current;
    }
    // Takes `bytes` over.
    void take(Buffer&& bytes) {
        const std::size_t size = bytes.capacity();
        freeing.fetch_add(size, std::memory_order_relaxed);
        wake([&] { waiting_.push_back(Waiting{std::move(bytes), size}); });
    }
    // Gives the allocator's free blocks back to the system, if they are many, once no body
    // was made for a while.
    void trimSoon() {
        wake([&] {
            if (trim_) return;
            trim_ = true;
            madeAtAsk_ = bodiesMade.load(std::memory_order_relaxed);
            idleSince_ = Clock::now();
        });
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Waiting {
        Buffer bytes;
        std::size_t size;
    };
    // Free blocks the allocator may keep: a few large bodies' worth come and go in steady
    // traffic, and giving them back would have the next ones fault the same memory in again.
    static constexpr std::size_t keptFree = std::size_t(32) << 20;
    // How long no body must have been made before the blocks go back.
    static constexpr auto idleFor = std::chrono::seconds(2);
    // While work keeps coming, it looks every couple of milliseconds, so that those who
    // give it seldom wake it; it ends once none came for `settled` and no trim waits.
    static constexpr auto lookEvery = std::chrono::milliseconds(2);
    static constexpr auto settled = std::chrono::milliseconds(200);

    Freer() = default;

    // Runs `give` under the lock and wakes the thread, or starts it.
    template <class Give>
    void wake(Give&& give) {
        bool notify = false, start = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            give();
            lastGiven_ = Clock::now();
            start = !running_;
            running_ = true;
            notify = asleep_;
            asleep_ = false;
        }
        if (notify) wake_.notify_one();
        if (start) try {
                std::thread([this] { run(); }).detach();
            } catch (const std::system_error&) {
                // No thread to be had: what waits is freed here, this once.
                std::vector<Waiting> taken;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    taken.swap(waiting_);
                    trim_ = false;
                    running_ = false;
                }
                for (const Waiting& w : taken) freeing.fetch_sub(w.size, std::memory_order_relaxed);
            }
    }

    void run() {
        pthread_setname_np(pthread_self(), "velto-free");  // not its starter's
        std::vector<Waiting> taken;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (!waiting_.empty()) {
                taken.swap(waiting_);
                lock.unlock();
                for (Waiting& w : taken) {
                    Buffer().swap(w.bytes);
                    freeing.fetch_sub(w.size, std::memory_order_relaxed);
                }
                taken.clear();
                lock.lock();
                continue;
            }
            wake_.wait_for(lock, lookEvery, [&] { return !waiting_.empty(); });
            if (!waiting_.empty()) continue;
            const auto now = Clock::now();
            if (trim_) {
                const std::uint64_t made = bodiesMade.load(std::memory_order_relaxed);
                if (made != madeAtAsk_) {
                    madeAtAsk_ = made;
                    idleSince_ = now;
                } else if (now - idleSince_ >= idleFor) {
                    trim_ = false;
                    lastGiven_ = now;
                    lock.unlock();
                    if (mallinfo2().fordblks >= keptFree) malloc_trim(0);
                    lock.lock();
                    continue;
                }
                asleep_ = true;
                wake_.wait_for(lock, idleFor / 4, [&] { return !waiting_.empty(); });
                asleep_ = false;
                continue;
            }
            if (now - lastGiven_ >= settled) {
                running_ = false;
                return;
            }
            asleep_ = true;
            wake_.wait_until(lock, lastGiven_ + settled, [&] { return !waiting_.empty() || trim_; });
            asleep_ = false;
        }
    }

    const std::uint64_t generation_ = processGeneration();
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Waiting> waiting_;
    Clock::time_point lastGiven_{};
    std::uint64_t madeAtAsk_ = 0;  // bodies made when a trim was asked, or at its last look
    Clock::time_point idleSince_{};
    bool running_ = false;
    bool asleep_ = false;
    bool trim_ = false;
};

// Whether a large buffer that a socket's thread lets go is freed there: the first of every
// 10 ms, and those behind it up to 16 MB in all. Steady traffic's go back to the allocator
// at once, to be taken by the next encode; a cut queue's go mostly to the freeing thread.
bool freedInPlace(std::size_t size) {
    constexpr std::size_t most = std::size_t(16) << 20;
    constexpr auto window = std::chrono::milliseconds(10);
    thread_local std::chrono::steady_clock::time_point since{};
    thread_local std::size_t freed = 0;
    const auto now = std::chrono::steady_clock::now();
    if (now - since >= window) {
        since = now;
        freed = 0;
    }
    if (freed != 0 && freed + size > most) return false;
    freed += size;
    return true;
}

// Bodies are counted until ZeroMQ lets them go, so that the bytes held in socket queues
// are known. A large one's memory goes to the spare buffers where it is let go (the next
// large encode takes it, mapped already); what they do not keep is freed here, or, past
// what a socket's thread frees in place, on the freeing thread.
void releaseBody(void*, void* hint) {
    takenOver(hint);  // from the sending thread, through ZeroMQ's own queues
    std::unique_ptr<Body> body(static_cast<Body*>(hint));
    const bool large = body->size > TransportLimits::smallMessage;
    if (!inheritedThroughFork(body->generation)) {
        queuedBytes.fetch_sub(body->size, std::memory_order_relaxed);
        queuedBodies.fetch_sub(1, std::memory_order_relaxed);
        if (large) largeLetGo.fetch_add(1, std::memory_order_relaxed);
    }
    spare::give(std::move(body->bytes));
    // A small one goes back to the allocator here (freed on another thread, the allocator
    // keeps the memory of many of them from the system), and so does a large one let go on
    // a thread that serves no socket.
    const std::size_t left = body->bytes.capacity();
    if (left > TransportLimits::smallMessage && onLibraryThread() && !freedInPlace(left))
        Freer::instance().take(std::move(body->bytes));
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
    bodiesMade.fetch_add(1, std::memory_order_relaxed);
    return frame;
}

}  // namespace

std::size_t queuedBodyBytes() { return queuedBytes.load(std::memory_order_relaxed); }
std::size_t queuedBodyCount() { return queuedBodies.load(std::memory_order_relaxed); }
std::size_t queuedCost() {
    return queuedBodyBytes() + queuedBodyCount() * TransportLimits::messageOverhead +
           entryBytes.load(std::memory_order_relaxed) + freeing.load(std::memory_order_relaxed);
}
// Never below nothing: a child of fork that lets go of a sender it inherited takes away
// what was counted before the fork.
void addQueuedEntries(std::ptrdiff_t bytes) {
    std::size_t counted = entryBytes.load(std::memory_order_relaxed);
    std::size_t next = 0;
    do {
        next = bytes >= 0 ? counted + std::size_t(bytes) : counted - std::min(counted, std::size_t(-bytes));
    } while (!entryBytes.compare_exchange_weak(counted, next, std::memory_order_relaxed));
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

bool hasSplitPayload(const Message& msg) {
    return std::visit([](const auto& m) { return m.payload.split(); }, msg);
}

std::pair<zmq::message_t, zmq::message_t> messageBodyParts(Message msg) {
    Payload& payload = std::visit([](auto& m) -> Payload& { return m.payload; }, msg);
    if (!payload.split() || incarnationOf(msg) != 0) return {messageBody(std::move(msg)), zmq::message_t()};
    std::uint8_t front[Payload::frameRoom];
    const std::size_t frontSize = writeFront(msg, front);
    if (payload.room() < frontSize) return {messageBody(std::move(msg)), zmq::message_t()};
    const std::size_t offset = payload.room() - frontSize;
    auto [first, rest] = payload.releaseParts();
    std::memcpy(first.data() + offset, front, frontSize);
    const std::size_t firstSize = first.size() - offset, restSize = rest.size();
    zmq::message_t head = bodyFrame(std::move(first), offset, firstSize);
    return {std::move(head), bodyFrame(std::move(rest), 0, restSize)};
}

Message deserializeZMQMessage(zmq::message_t frame) {
    auto held = std::make_shared<zmq::message_t>(std::move(frame));
    return decodeMessage(held->data(), held->size(), held);
}

}  // namespace trelk
