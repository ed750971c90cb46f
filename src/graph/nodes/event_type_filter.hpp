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
template <class V, class Seq>
struct DestinationChannelOf;
template <class V, std::size_t... I>
struct DestinationChannelOf<V, std::index_sequence<I...>> {
    using type = std::variant<std::weak_ptr<wendle::Channel<Batch<V>>>,
                              std::weak_ptr<wendle::Channel<Batch<std::variant_alternative_t<I, V>>>>...>;
};
}  // namespace detail

template <class V>
class EventTypeFilterNode : public wendle::NodeInterface {
public:
    static constexpr std::size_t N = std::variant_size<V>::value;
    using DestinationChannel = typename detail::DestinationChannelOf<V, std::make_index_sequence<N>>::type;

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
    std::optional<DestinationChannel> parseDestinationChannel(const std::any* handle) const;
    bool existingDestination(const DestinationChannel& channel) const;
    template <std::size_t K, class B>
    void sendToDestinations(const B& batch);
    template <std::size_t... I>
    void applySelected(std::int32_t selected, const std::vector<V>& kept, std::index_sequence<I...>);
    void removeExpiredDestinations();

    std::shared_ptr<wendle::Channel<Batch<V>>> inputChannel_;
    trelk::BoxedAny inputHandle_;
    std::mutex destinationsMutex_;
    std::vector<DestinationChannel> destinations_;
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
        return std::make_tuple(trelk::method("setDesiredType", &T::setDesiredType),
                               trelk::method("getDesiredType", &T::getDesiredType),
                               trelk::method("getAvailableTypes", &T::getAvailableTypes));
    }
};
