// End points of the event graph: sources that producers write into, sinks that
// consumers read from, and the boxed form of input handles used across Python and
// remote calls.
#pragma once

#include "graph/nodes/batch_pool.hpp"
#include "graph/nodes/event_copy.hpp"
#include "trelk/node/boxed_ptr.hpp"
#include "trelk/reflect/naming.hpp"
#include "trelk/reflect/reflection.hpp"
#include "wendle/node_interface.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace graph::nodes {

template <class E>
using Batch = std::shared_ptr<std::vector<E>>;

namespace detail {
// The handle a box designates, or null when the box is refused (null address, another
// process, another type, or a node that no longer exists).
inline const std::any* unboxHandle(const trelk::BoxedPtr& box) noexcept {
    return box.tryGet<const std::any*>();
}

inline trelk::BoxedPtr boxHandle(const std::any* handle) {
    return trelk::BoxedPtr{static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle)),
                           trelk::detail::currentPid(), wendle::handleTypeName};
}
}  // namespace detail

template <class Out>
class SourceNode : public wendle::SourceInterface<Out> {
public:
    using wendle::SourceInterface<Out>::addDestination;
    using wendle::SourceInterface<Out>::removeDestination;
    ~SourceNode() override = default;

    bool addDestination(trelk::BoxedPtr box) { return this->addDestination(detail::unboxHandle(box)); }
    bool removeDestination(trelk::BoxedPtr box) { return this->removeDestination(detail::unboxHandle(box)); }
};

template <class In>
class SinkNode : public wendle::SinkInterface<In> {
public:
    ~SinkNode() override = default;

    // A box of this node's input handle, honoured only in this process while the node lives.
    trelk::BoxedPtr getInput() const noexcept { return detail::boxHandle(this->getInputChannel()); }
};

// A batch that a source still adds to grows to at most this many events: what a rewriting
// pass takes at once, so that the first node of a graph takes it whole.
inline constexpr std::size_t openBatchRoom = std::size_t{1} << 12;

template <class E>
class BasicSourceNode : public SourceNode<Batch<E>> {
public:
    ~BasicSourceNode() override { closeOpen(); }

    // Sends a copy of the events on; empty: nothing. While the batch this source sent last
    // to its one destination waits there untaken (the reader lags), this thread sent it
    // and the destination takes events as one stream (a rewriting filter), the events are
    // added to it, up to openBatchRoom events: a lagging reader takes fewer and larger
    // batches, in order. Otherwise they go as a new batch shared by every
    // destination, in a vector that comes back to this node once every destination is done
    // with it, so a warm source allocates nothing per batch; beyond what the node keeps (a
    // long backlog), in a new one.
    void write(const std::vector<E>& events) {
        if (events.empty()) return;
        std::lock_guard<wendle::detail::DestinationLock> lock(this->destinationsMutex);
        if (addToOpen(events)) return;
        const std::size_t room = opens(events.size()) ? openBatchRoom : events.size();
        Batch<E> batch = pool_.tryTake(room);
        if (!batch) batch = std::make_shared<std::vector<E>>();
        batch->reserve(room);
        detail::assignEvents(*batch, events.data(), events.size());
        send(std::move(batch));
    }

    // Sends the events on as they are, without a copy: for producers that build a fresh
    // vector per batch anyway. Empty: nothing. Added to the batch waiting untaken, as
    // write does, when they fit in it.
    void writeOwned(std::vector<E>&& events) {
        if (events.empty()) return;
        std::lock_guard<wendle::detail::DestinationLock> lock(this->destinationsMutex);
        if (addToOpen(events)) return;
        send(std::make_shared<std::vector<E>>(std::move(events)));
    }

private:
    using Channel = wendle::Channel<Batch<E>>;

    // The rest is under the destination lock.

    // Whether a batch of `count` events sent now is left open to what follows.
    bool opens(std::size_t count) const {
        if (count >= openBatchRoom || this->destinations.size() != 1) return false;
        const Channel& channel = *this->destinations.front();
        return channel.acceptsOpenItems() && !channel.closed();
    }

    bool addToOpen(const std::vector<E>& events) {
        if (openTicket_ == 0) return false;
        if (this->destinations.size() != 1 || this->destinations.front() != openChannel_ ||
            openThread_ != std::this_thread::get_id())
            return false;
        std::vector<E>& batch = *openBatch_;  // alive while open: its channel holds it
        const bool added = openChannel_->addToOpen(openTicket_, [&] {
            if (events.size() > std::min(batch.capacity(), openBatchRoom) - batch.size()) return false;
            detail::appendEvents(batch, events.data(), events.size());  // within its capacity
            return true;
        });
        if (!added) forgetOpen();
        return added;
    }

    // Sends a new batch after what was sent before, left open when opens() says so.
    void send(Batch<E>&& batch) {
        closeOpen();
        if (!opens(batch->size())) {
            this->forwardLocked(std::move(batch));
            return;
        }
        std::vector<E>* const events = batch.get();
        const std::shared_ptr<Channel>& channel = this->destinations.front();
        if (const std::uint64_t ticket = channel->enqueueOpen(std::move(batch))) {
            openTicket_ = ticket;
            openChannel_ = channel;
            openBatch_ = events;
            openThread_ = std::this_thread::get_id();
        }
    }

    void closeOpen() noexcept {
        if (openTicket_ != 0) openChannel_->closeOpen(openTicket_);
        forgetOpen();
    }
    void forgetOpen() noexcept {
        openTicket_ = 0;
        openChannel_.reset();
        openBatch_ = nullptr;
    }

    // Room for a backlog of several thousand small batches (8 MiB of events), so that a
    // producer running ahead of the graph recycles rather than allocating against the
    // thread that frees.
    BatchPool<E> pool_{8192, std::size_t{8} << 20};
    // The batch last sent, while it may be open in its channel.
    std::uint64_t openTicket_ = 0;
    std::shared_ptr<Channel> openChannel_;
    std::vector<E>* openBatch_ = nullptr;
    std::thread::id openThread_;
};

template <class E>
class BasicSinkNode : public SinkNode<Batch<E>> {
public:
    ~BasicSinkNode() override = default;

    // Takes at most one batch, waiting up to 10 ms for it.
    void apply() override {
        std::lock_guard<std::mutex> lock(nodeMutex_);
        Batch<E> batch;
        if (this->inputChannel->wait_dequeue_timed(batch, std::chrono::milliseconds(10)) && batch)
            detail::appendEvents(buffer_, batch->data(), batch->size());
    }

    std::vector<E> getEventBuf() {
        this->apply();
        return takeEventBuf();
    }

    // The buffered events, without waiting for more; leaves the buffer empty.
    std::vector<E> takeEventBuf() {
        std::lock_guard<std::mutex> lock(nodeMutex_);
        return std::exchange(buffer_, std::vector<E>());
    }

private:
    std::mutex nodeMutex_;
    std::vector<E> buffer_;
};

// Read by its owner; running it in a graph does nothing. One reader at a time.
template <class E>
class BufferSinkNode : public SinkNode<Batch<E>> {
public:
    using Timeout = std::optional<std::chrono::milliseconds>;
    using Interrupt = std::function<bool()>;
    // Waits between checks; a caller that holds a lock other threads need lets it go here.
    using Pause = void (*)(std::chrono::milliseconds);

    ~BufferSinkNode() override = default;

    // Drains the input until n events are buffered, the time-out has passed (steady
    // clock) or the interrupt answers true, checking every 10 ms.
    void waitForNEvents(std::size_t n, Timeout timeout, const Interrupt& interrupt, Pause pause = &sleepFor) {
        const auto start = std::chrono::steady_clock::now();
        const Interrupt check = interrupt;
        for (;;) {
            drain();
            if (buffered_ >= n) return;
            if (timeout && std::chrono::steady_clock::now() - start > *timeout) return;
            if (check && check()) return;
            pause(std::chrono::milliseconds(10));
        }
    }

    static void sleepFor(std::chrono::milliseconds interval) { std::this_thread::sleep_for(interval); }

    std::vector<E> getEvents() {
        waitForNEvents(0, std::nullopt, Interrupt());
        return takeVector(buffered_);
    }

    std::vector<E> getEventsBlocking(Timeout timeout, const Interrupt& interrupt) {
        waitForNEvents(1, timeout, interrupt);
        return takeVector(buffered_);
    }

    std::vector<E> getNEvents(std::size_t n, Timeout timeout, const Interrupt& interrupt) {
        waitForNEvents(n, timeout, interrupt);
        return takeVector(n);
    }

    bool isEmpty() const noexcept { return buffered_ == 0; }

    // Its batches wait for its reader, not for a pass of a graph it is in.
    bool inputPending() const override { return false; }

    // The events buffered, drained from the input by the last wait.
    std::size_t bufferedEvents() const noexcept { return buffered_; }

    // Hands the first n buffered events (or all, when fewer) to visit(const E* first,
    // std::size_t count) in runs, in order, and lets each batch go once it is read.
    template <class Visit>
    void takeEvents(std::size_t n, Visit&& visit) {
        for (n = std::min(n, buffered_); n > 0;) {
            const std::vector<E>& batch = *held_.front();
            const std::size_t count = std::min(n, batch.size() - read_);
            visit(batch.data() + read_, count);
            n -= count;
            buffered_ -= count;
            read_ += count;
            if (read_ == batch.size()) {
                held_.pop_front();
                read_ = 0;
                if (held_.empty()) ownLast_ = false;
            }
        }
    }

private:
    // Batches of fewer events are copied onto the end of a vector of the sink's own, of
    // room for ownRoom events, so that a trickle of small batches costs the buffer no more
    // than its events; larger ones are held as they came, without a copy.
    static constexpr std::size_t copiedBelow = 256;
    static constexpr std::size_t ownRoom = 4096;

    std::vector<E> takeVector(std::size_t n) {
        std::vector<E> events;
        events.reserve(std::min(n, buffered_));
        takeEvents(n, [&](const E* first, std::size_t count) { detail::appendEvents(events, first, count); });
        return events;
    }

    // Every batch queued now, also past the n events awaited: what a read leaves stays
    // in the buffer, where isEmpty sees it. Batches queued meanwhile wait for the next pass.
    void drain() {
        Batch<E> batch;
        for (std::size_t left = this->inputChannel->size_approx(); left > 0 && this->inputChannel->try_dequeue(batch);
             --left)
            if (batch && !batch->empty()) hold(std::move(batch));
    }

    void hold(Batch<E> batch) {
        const std::size_t count = batch->size();
        if (count >= copiedBelow) {
            held_.push_back(std::move(batch));
            ownLast_ = false;
        } else {
            if (!ownLast_ || held_.back()->size() + count > ownRoom) {
                held_.push_back(std::make_shared<std::vector<E>>());
                held_.back()->reserve(ownRoom);
                ownLast_ = true;
            }
            detail::appendEvents(*held_.back(), batch->data(), count);
        }
        buffered_ += count;
    }

    std::deque<Batch<E>> held_;  // in order; the sink's own vector last when ownLast_
    std::size_t read_ = 0;       // events of the first batch already read
    std::size_t buffered_ = 0;
    bool ownLast_ = false;
};

template <class E>
class EventCounterSink : public SinkNode<Batch<E>> {
public:
    ~EventCounterSink() override = default;

    void apply() override {
        std::lock_guard<std::mutex> lock(nodeMutex_);
        Batch<E> batch;
        if (this->inputChannel->wait_dequeue_timed(batch, std::chrono::milliseconds(10)) && batch)
            count_ += batch->size();
    }

    // Events counted since the previous call, queued ones included; resets the count.
    std::uint64_t getCount() {
        std::lock_guard<std::mutex> lock(nodeMutex_);
        this->inputChannel->takeQueued([this](Batch<E> batch) {
            if (batch) count_ += batch->size();
        });
        return std::exchange(count_, 0);
    }

private:
    std::mutex nodeMutex_;
    std::uint64_t count_ = 0;
};

}  // namespace graph::nodes

namespace graph::nodes::detail {
// Registered name of a node over events E: the prefix and the snake case of E's
// registered name ("BufferSinkNode_" for tarn::event::OutputEvent gives
// "BufferSinkNode_tarn_event_output_event").
template <class E>
std::string nodeName(const char* prefix) {
    return prefix + trelk::snakeCase(trelk::RegisterImplementation<E>::registerName());
}
}  // namespace graph::nodes::detail

// The common base of the Python node classes; it has no constructor of its own.
template <>
struct trelk::Reflect<wendle::NodeInterface> : trelk::Declaration<wendle::NodeInterface> {
    static constexpr auto methods() { return trelk::entries(); }
};

template <class E>
struct trelk::Reflect<graph::nodes::BasicSourceNode<E>> : trelk::Declaration<graph::nodes::BasicSourceNode<E>> {
    using T = graph::nodes::BasicSourceNode<E>;
    using constructors = trelk::Constructors<trelk::Args<>>;
    using bases = trelk::Bases<wendle::NodeInterface>;
    static std::string name() { return graph::nodes::detail::nodeName<E>("BasicSourceNode_"); }
    static constexpr auto methods() {
        return trelk::entries(trelk::method("write", &T::write),
                              trelk::method("addDestination", trelk::select<bool(trelk::BoxedPtr)>(&T::addDestination)));
    }
};

template <class E>
struct trelk::Reflect<graph::nodes::BasicSinkNode<E>> : trelk::Declaration<graph::nodes::BasicSinkNode<E>> {
    using T = graph::nodes::BasicSinkNode<E>;
    using constructors = trelk::Constructors<trelk::Args<>>;
    using bases = trelk::Bases<wendle::NodeInterface>;
    static std::string name() { return graph::nodes::detail::nodeName<E>("BasicSinkNode_"); }
    static constexpr auto methods() {
        return trelk::entries(trelk::method("getEventBuf", &T::getEventBuf), trelk::method("getInputNode", &T::getInput));
    }
};

// No reflected methods and no remote form: the methods of its Python class (is_empty, the
// reads, get_input_channel) are added by the binding units (src/bindings/graph_nodes.hpp).
template <class E>
struct trelk::Reflect<graph::nodes::BufferSinkNode<E>> : trelk::Declaration<graph::nodes::BufferSinkNode<E>> {
    using constructors = trelk::Constructors<trelk::Args<>>;
    using bases = trelk::Bases<wendle::NodeInterface>;
    static constexpr auto methods() { return trelk::entries(); }
    static std::string name() { return graph::nodes::detail::nodeName<E>("BufferSinkNode_"); }
};

template <class E>
struct trelk::Reflect<graph::nodes::EventCounterSink<E>> : trelk::Declaration<graph::nodes::EventCounterSink<E>> {
    using T = graph::nodes::EventCounterSink<E>;
    using constructors = trelk::Constructors<trelk::Args<>>;
    using bases = trelk::Bases<wendle::NodeInterface>;
    static constexpr auto methods() {
        return trelk::entries(trelk::method("getCount", &T::getCount), trelk::method("getInputChannel", &T::getInput));
    }
    static std::string name() { return graph::nodes::detail::nodeName<E>("EventCounterSink_"); }
};
