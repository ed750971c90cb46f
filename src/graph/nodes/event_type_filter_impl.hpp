// Definitions of the event type filter node; included only where it is instanced.
#pragma once

#include "graph/nodes/event_type_filter.hpp"

#include <algorithm>

namespace graph::nodes {

namespace detail {
template <class V, std::size_t... I>
std::array<std::string, sizeof...(I) + 1> availableTypeNames(std::index_sequence<I...>) {
    // The whole variant's name comes first so that a position in this array is also the
    // destination kind: for alternatives A and B the array is {variant, A, B}, and B has index 2.
    return {trelk::RegisterImplementation<V>::registerName(),
            std::string(typeName<std::variant_alternative_t<I, V>>())...};
}

// Calls f(integral_constant<I>) for every I, in ascending order.
template <class F, std::size_t... I>
void forEachIndex(F&& f, std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}), ...);
}
}  // namespace detail

// The handle holds only a weak pointer, so whoever copies it does not keep the channel alive. It
// is built from inputChannel_, which must therefore stay declared before it.
template <class V>
EventTypeFilterNode<V>::EventTypeFilterNode()
    : inputChannel_(std::make_shared<wendle::Channel<Batch<V>>>()),
      inputHandle_(std::weak_ptr<wendle::Channel<Batch<V>>>(inputChannel_)),
      availableTypes_(detail::availableTypeNames<V>(std::make_index_sequence<N>{})) {}

template <class V>
EventTypeFilterNode<V>::~EventTypeFilterNode() {
    // A sender that has locked its weak pointer can keep the channel alive past this node, so the
    // channel is closed explicitly.
    inputChannel_->close();
}

template <class V>
auto EventTypeFilterNode<V>::parseDestinationChannel(const std::any* handle) const -> std::optional<Destination> {
    if (!wendle::isLiveHandle(handle)) return std::nullopt;
    std::optional<Destination> result;
    // The pointer form of any_cast gives null on a type mismatch instead of throwing, so the kinds
    // can be tried in turn. The first match wins: if the variant repeats an alternative, its
    // lowest kind is taken.
    auto tryKind = [&](auto kind) {
        constexpr std::size_t K = decltype(kind)::value;
        using W = std::weak_ptr<wendle::Channel<typename detail::KindBatch<V, K>::type>>;
        if (result) return;
        if (const W* held = std::any_cast<W>(handle)) result.emplace(K, *held);
    };
    detail::forEachIndex(tryKind, std::make_index_sequence<N + 1>{});
    return result;
}

template <class V>
bool EventTypeFilterNode<V>::addDestination(const std::any* handle) {
    auto parsed = parseDestinationChannel(handle);
    if (!parsed) return false;
    std::lock_guard<std::mutex> lock(destinationsMutex_);
    return destinations_.add(parsed->first, std::move(parsed->second));
}

template <class V>
bool EventTypeFilterNode<V>::removeDestination(const std::any* handle) {
    const auto parsed = parseDestinationChannel(handle);
    if (!parsed) return false;
    std::lock_guard<std::mutex> lock(destinationsMutex_);
    return destinations_.remove(parsed->second);
}

template <class V>
template <std::size_t... I>
void EventTypeFilterNode<V>::applySelected(std::int32_t selected, const std::vector<V>& kept,
                                           std::index_sequence<I...>) {
    // Expects every event in `kept` to hold alternative A, which apply ensures; std::get would
    // throw on another. With selected == 2 the fold below stops at I == 1, copies out alternative
    // 1 and sends it to kind 2.
    auto typed = [&](auto index) {
        constexpr std::size_t A = decltype(index)::value;
        using Record = std::variant_alternative_t<A, V>;
        auto batch = std::make_shared<std::vector<Record>>();
        batch->reserve(kept.size());
        for (const V& e : kept) batch->push_back(std::get<A>(e));
        destinations_.send(A + 1, &batch);
    };
    (void)((selected == static_cast<std::int32_t>(I + 1) ? (typed(std::integral_constant<std::size_t, I>{}), true)
                                                          : false) ||
           ...);
}

template <class V>
void EventTypeFilterNode<V>::apply() {
    // Read once, so that filtering and sending agree even if setDesiredType runs during the pass.
    // At the initial -1 nothing is taken, and batches stay queued until a type is selected.
    const std::int32_t selected = desiredType_.load();
    if (selected >= 0) {
        auto kept = std::make_shared<std::vector<V>>();
        inputChannel_->takeQueued([&kept, selected](Batch<V> batch) {
            if (!batch) return;
            if (selected == 0) {
                kept->insert(kept->end(), batch->begin(), batch->end());
            } else {
                for (const V& e : *batch)
                    if (static_cast<std::int32_t>(e.index()) == selected - 1) kept->push_back(e);
            }
        });
        if (!kept->empty()) {
            std::lock_guard<std::mutex> lock(destinationsMutex_);
            // Destinations of the whole variant also get the events when one alternative is
            // selected, filtered but still as variants.
            destinations_.send(0, &kept);
            if (selected > 0) applySelected(selected, *kept, std::make_index_sequence<N>{});
        }
    }
    // The lock above ended with its block, as it must, since std::mutex cannot be locked twice by
    // one thread. Expired channels are dropped even in a pass that sent nothing.
    std::lock_guard<std::mutex> lock(destinationsMutex_);
    destinations_.removeExpired();
}

template <class V>
void EventTypeFilterNode<V>::setDesiredType(std::string name) const {
    const auto it = std::find(availableTypes_.begin(), availableTypes_.end(), name);
    // Throws before the store, so an unknown name leaves the earlier selection in force.
    if (it == availableTypes_.end()) throw std::runtime_error("The desired type: \"" + name + "\" is unknown!");
    desiredType_.store(static_cast<std::int32_t>(it - availableTypes_.begin()));
}

template <class V>
std::string EventTypeFilterNode<V>::getDesiredType() const {
    const std::int32_t selected = desiredType_.load();
    // Both -1 and 0 end here, so a caller cannot tell no selection from the whole variant.
    if (selected <= 0 || selected > static_cast<std::int32_t>(N)) return std::string();
    return availableTypes_[static_cast<std::size_t>(selected)];
}

}  // namespace graph::nodes
