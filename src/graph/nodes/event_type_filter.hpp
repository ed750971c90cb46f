// Passes a chip's output stream whole or only the events of one chosen alternative.
// Destinations are of 1 + N kinds: kind 0 takes batches of the whole variant, kind k
// batches of alternative k-1 as that record type itself.
#pragma once

#include "graph/nodes/source_sink.hpp"
#include "trelk/reflect/reflection.hpp"
#include "trelk/reflect/type_name.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace graph::nodes {

namespace detail {
// The batches of destination kind K (0: the whole variant V, k: its alternative k-1).
template <class V, std::size_t K>
struct KindBatch {
    using type = Batch<std::variant_alternative_t<K - 1, V>>;
};
template <class V>
struct KindBatch<V, 0> {
    using type = Batch<V>;
};

// The destination list of an event type filter, whatever its event type: channels known
// by their kind (the batches they take) and their owner only. Not locked: its node holds
// the lock.
class KindedDestinations {
public:
    // False when the channel is listed already, under any kind.
    bool add(std::size_t kind, std::weak_ptr<wendle::ChannelBase> channel);
    // Erases the channel; false when it was not listed.
    bool remove(const std::weak_ptr<wendle::ChannelBase>& channel);
    void removeExpired();
    // Enqueues a copy of *batch, a batch of `kind`, in every live channel of that kind, in
    // list order.
    void send(std::size_t kind, const void* batch) const;

private:
    struct Entry {
        std::size_t kind;
        std::weak_ptr<wendle::ChannelBase> channel;
    };
    std::vector<Entry> entries_;
};
}  // namespace detail

template <class V>
class EventTypeFilterNode : public wendle::NodeInterface {
public:
    static constexpr std::size_t N = std::variant_size<V>::value;

    EventTypeFilterNode();
    ~EventTypeFilterNode() override;

    const std::any* getInputChannel() const override { return inputHandle_.get(); }
    bool connectTo(wendle::NodeInterface& next) override { return addDestination(next.getInputChannel()); }
    bool disconnectFrom(wendle::NodeInterface& next) override { return removeDestination(next.getInputChannel()); }
    // A channel already listed, under any kind, is refused.
    bool addDestination(const std::any* handle) override;
    bool removeDestination(const std::any* handle) override;
    void apply() override;
    bool inputPending() const override { return inputChannel_->size_approx() != 0; }
    void ringOnInput(const std::shared_ptr<wendle::Doorbell>& bell) override { inputChannel_->ringOnEnqueue(bell); }
    wendle::PassLane* inputLane() noexcept override { return inputChannel_.get(); }

    // Throws std::runtime_error for a name that getAvailableTypes does not list.
    void setDesiredType(std::string name) const;
    // The selected alternative's name; empty when nothing or the whole variant is selected.
    std::string getDesiredType() const;
    const std::array<std::string, N + 1>& getAvailableTypes() const { return availableTypes_; }

private:
    // A destination's kind and channel.
    using Destination = std::pair<std::size_t, std::weak_ptr<wendle::ChannelBase>>;
    std::optional<Destination> parseDestinationChannel(const std::any* handle) const;
    template <std::size_t... I>
    void applySelected(std::int32_t selected, const std::vector<V>& kept, std::index_sequence<I...>);

    std::shared_ptr<wendle::Channel<Batch<V>>> inputChannel_;
    trelk::BoxedAny inputHandle_;
    std::mutex destinationsMutex_;
    detail::KindedDestinations destinations_;
    std::array<std::string, N + 1> availableTypes_;
    mutable std::atomic<std::int32_t> desiredType_{-1};
};

}  // namespace graph::nodes

template <class V>
struct trelk::Reflect<graph::nodes::EventTypeFilterNode<V>> : trelk::Declaration<graph::nodes::EventTypeFilterNode<V>> {
    using T = graph::nodes::EventTypeFilterNode<V>;
    using constructors = trelk::Constructors<trelk::Args<>>;
    using bases = trelk::Bases<wendle::NodeInterface>;
    static std::string name() { return graph::nodes::detail::nodeName<V>("graph::nodes::EventTypeFilter_"); }
    static constexpr auto methods() {
        return trelk::entries(trelk::method("setDesiredType", &T::setDesiredType),
                              trelk::method("getDesiredType", &T::getDesiredType),
                              trelk::method("getAvailableTypes", &T::getAvailableTypes));
    }
};
