// Event-graph nodes. A node receives batches (shared vectors of events) on its own
// input channel and hands the batches it produces to the input channels of its
// destinations. Nodes are wired through a type-erased handle: the address of a
// std::any of the receiving node (a trelk::BoxedAny) that holds a weak reference to its
// channel.
// A sender accepts a handle only for a channel of exactly its own output batches, and
// holds the channel until it finds it closed (its node gone).
#pragma once

#include "trelk/node/boxed_ptr.hpp"
#include "wendle/channel.hpp"
#include "wendle/spin_lock.hpp"

#include <algorithm>
#include <any>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace wendle {

class NodeInterface {
public:
    virtual ~NodeInterface() = default;
    // One step of the node's own work; nodes driven from outside keep this empty step.
    virtual void apply() {}
    virtual const std::any* getInputChannel() const = 0;
    virtual bool connectTo(NodeInterface& next) = 0;
    virtual bool disconnectFrom(NodeInterface& next) = 0;
    virtual bool addDestination(const std::any* handle) = 0;
    virtual bool removeDestination(const std::any* handle) = 0;

    // Whether batches wait in the node's input. A node that cannot tell answers true, so
    // that whoever runs it never waits for input on its behalf.
    virtual bool inputPending() const { return true; }
    // From now on rings `bell` when a batch arrives in the node's input (null: no longer).
    virtual void ringOnInput(const std::shared_ptr<Doorbell>& bell) { (void)bell; }
    // The lane of the node's input channel, null when it has none.
    virtual PassLane* inputLane() noexcept { return nullptr; }
};

// The type name under which input handles are boxed for Python and remote calls.
inline constexpr const char* handleTypeName = "const std::any*";

// True when `handle` is the input handle of a node that is alive in this process. Every
// node registers its handle for its whole life, so a stale or forged address is refused
// before it is dereferenced.
inline bool isLiveHandle(const std::any* handle) {
    if (handle == nullptr) return false;
    trelk::BoxedPtr box{static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(handle)),
                        trelk::detail::currentPid(), handleTypeName};
    return box.tryGet<const std::any*>() != nullptr;
}

// Extracts the weak channel reference of type W from a handle; empty for a null,
// unknown or differently typed handle.
template <class W>
W channelOfHandle(const std::any* handle) {
    if (!isLiveHandle(handle)) return W();
    if (const W* held = std::any_cast<W>(handle)) return *held;
    return W();
}

namespace detail {

template <class In>
struct InputPart {
    InputPart()
        : inputChannel(std::make_shared<Channel<In>>()),
          inputHandle(std::weak_ptr<Channel<In>>(inputChannel)) {}
    InputPart(const InputPart&) = delete;
    InputPart& operator=(const InputPart&) = delete;
    ~InputPart() { inputChannel->close(); }

    std::shared_ptr<Channel<In>> inputChannel;
    trelk::BoxedAny inputHandle;
};

template <>
struct InputPart<void> {
    std::any inputHandle;
};

// Keeps forwarding, edits and pruning of one node's destination list apart. They seldom
// meet (edits are rare); a free lock costs one exchange and one store.
using DestinationLock = SpinLock;

template <class Out>
struct OutputPart {
    // Guarded by destinationsMutex.
    std::vector<std::shared_ptr<Channel<Out>>> destinations;
    mutable DestinationLock destinationsMutex;
};

template <>
struct OutputPart<void> {};

}  // namespace detail

// A node with one input channel of In batches and destinations of Out batches; either
// may be void. The destination list takes a per-node lock, so destinations may be
// edited from any thread while another forwards.
template <class In, class Out>
class FilterInterface : public NodeInterface, protected detail::InputPart<In>, protected detail::OutputPart<Out> {
public:
    using InputBatch = In;
    using OutputBatch = Out;

    FilterInterface() = default;
    FilterInterface(const FilterInterface&) = delete;
    FilterInterface& operator=(const FilterInterface&) = delete;
    ~FilterInterface() override = default;

    const std::any* getInputChannel() const override {
        if constexpr (std::is_void<In>::value)
            return &this->inputHandle;
        else
            return this->inputHandle.get();
    }

    bool inputPending() const override {
        if constexpr (std::is_void<In>::value)
            return false;
        else
            return this->inputChannel->size_approx() != 0;
    }
    void ringOnInput(const std::shared_ptr<Doorbell>& bell) override {
        if constexpr (!std::is_void<In>::value) this->inputChannel->ringOnEnqueue(bell);
    }
    PassLane* inputLane() noexcept override {
        if constexpr (std::is_void<In>::value)
            return nullptr;
        else
            return this->inputChannel.get();
    }

    bool connectTo(NodeInterface& next) override { return addDestination(next.getInputChannel()); }
    bool disconnectFrom(NodeInterface& next) override { return removeDestination(next.getInputChannel()); }

    bool addDestination(const std::any* handle) override {
        if constexpr (std::is_void<Out>::value) {
            return false;
        } else {
            auto channel = parseDestinationChannel(handle).lock();
            if (!channel || channel->closed()) return false;  // no channel, or one that is gone
            std::lock_guard<detail::DestinationLock> lock(this->destinationsMutex);
            this->destinations.push_back(std::move(channel));
            return true;
        }
    }

    bool removeDestination(const std::any* handle) override {
        if constexpr (std::is_void<Out>::value) {
            return false;
        } else {
            const auto channel = parseDestinationChannel(handle).lock();
            std::lock_guard<detail::DestinationLock> lock(this->destinationsMutex);
            const auto before = this->destinations.size();
            this->destinations.erase(std::remove(this->destinations.begin(), this->destinations.end(), channel),
                                     this->destinations.end());
            return this->destinations.size() != before;
        }
    }

    // The number of destinations listed, closed ones included until the next prune.
    std::size_t destinationCount() const {
        if constexpr (std::is_void<Out>::value) {
            return 0;
        } else {
            std::lock_guard<detail::DestinationLock> lock(this->destinationsMutex);
            return this->destinations.size();
        }
    }

protected:
    template <class O = Out>
    static std::weak_ptr<Channel<O>> parseDestinationChannel(const std::any* handle) {
        return channelOfHandle<std::weak_ptr<Channel<O>>>(handle);
    }

    // Offers the batch to every open destination, in list order, then prunes. A batch
    // handed over as an rvalue is moved into the last destination.
    template <class T>
    void forwardResult(T&& batch) {
        static_assert(!std::is_void<Out>::value, "a sink has no destinations");
        if constexpr (std::is_rvalue_reference<T&&>::value && !std::is_const<std::remove_reference_t<T>>::value) {
            std::lock_guard<detail::DestinationLock> lock(this->destinationsMutex);
            forwardLocked(std::move(batch));
        } else {
            forEachDestination([&](Channel<Out>& channel) { channel.enqueue(batch); });
        }
    }

    // forwardResult of an rvalue, under the destination lock.
    template <class O = Out>
    void forwardLocked(O&& batch) {
        Channel<Out>* previous = nullptr;
        bool expired = false;
        for (const auto& channel : this->destinations) {
            if (channel->closed()) {
                expired = true;
                continue;
            }
            if (previous) previous->enqueue(batch);
            previous = channel.get();
        }
        if (previous) previous->enqueue(std::move(batch));
        if (expired) pruneLocked();
    }

    // Calls f(channel) for every open destination in list order under the destination
    // lock, then drops the closed ones; true when it dropped any.
    template <class F>
    bool forEachDestination(F&& f) {
        std::lock_guard<detail::DestinationLock> lock(this->destinationsMutex);
        bool expired = false;
        for (const auto& channel : this->destinations) {
            if (!channel->closed())
                f(*channel);
            else
                expired = true;
        }
        if (expired) pruneLocked();
        return expired;
    }

    // Drops the closed destinations; true when there were any.
    bool removeExpiredDestinations() {
        if constexpr (std::is_void<Out>::value) {
            return false;
        } else {
            std::lock_guard<detail::DestinationLock> lock(this->destinationsMutex);
            return pruneLocked();
        }
    }

private:
    bool pruneLocked() {
        const auto before = this->destinations.size();
        this->destinations.erase(std::remove_if(this->destinations.begin(), this->destinations.end(),
                                                [](const auto& d) { return d->closed(); }),
                                 this->destinations.end());
        return this->destinations.size() != before;
    }
};

template <class Out>
class SourceInterface : public FilterInterface<void, Out> {
public:
    ~SourceInterface() override = default;
};

template <class In>
class SinkInterface : public FilterInterface<In, void> {
public:
    ~SinkInterface() override = default;
};

}  // namespace wendle
