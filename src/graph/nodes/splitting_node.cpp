/*
 * Passes queued records on to destinations, each through the predicate registered under its name.
 * A destination's entry stores the name alone, and apply looks the predicate up again on each
 * pass. nodeMutex_ guards both maps, and the methods here that add or drop a destination update
 * the base's list and destinationPredicates_ under that one lock, to keep the two in step.
 */
#include "graph/nodes/splitting_node.hpp"

#include "vor/event.hpp"

#include <iterator>

namespace graph::nodes {

template <class E>
void SplittingNode<E>::addPredicate(const std::string& name, Predicate predicate) {
    std::lock_guard<std::mutex> lock(nodeMutex_);
    predicates_.emplace(name, std::move(predicate));
}

template <class E>
bool SplittingNode<E>::addDestination(const std::string& name, trelk::BoxedPtr handle) {
    std::lock_guard<std::mutex> lock(nodeMutex_);
    if (predicates_.find(name) == predicates_.end()) return false;
    const std::any* raw = detail::unboxHandle(handle);
    // The strong reference keeps the channel alive through the checks and then becomes the map
    // key.
    ChannelPtr channel = Base::parseDestinationChannel(raw).lock();
    if (!channel) return false;
    if (destinationPredicates_.count(channel) != 0) return false;
    // The base decides first, so a refusal leaves no predicate entry behind.
    if (!Base::addDestination(raw)) return false;
    destinationPredicates_.emplace(std::move(channel), name);
    return true;
}

template <class E>
bool SplittingNode<E>::removeDestination(trelk::BoxedPtr handle) {
    return removeDestination(detail::unboxHandle(handle));
}

template <class E>
bool SplittingNode<E>::removeDestination(const std::any* handle) {
    std::lock_guard<std::mutex> lock(nodeMutex_);
    // Resolved before the base lets go of the channel, as it is the key of the entry to erase.
    ChannelPtr channel = Base::parseDestinationChannel(handle).lock();
    if (!Base::removeDestination(handle)) return false;
    if (channel) destinationPredicates_.erase(channel);
    return true;
}

template <class E>
void SplittingNode<E>::apply() {
    std::vector<E> records;
    // Batches are collected before nodeMutex_ is taken, which keeps the lock for the routing
    // itself.
    this->inputChannel->takeQueued([&records](Batch<E> batch) {
        if (batch) records.insert(records.end(), batch->begin(), batch->end());
    });
    std::lock_guard<std::mutex> lock(nodeMutex_);
    if (records.empty()) {
        // A destination whose reader has gone is let go even while nothing streams.
        if (this->removeExpiredDestinations()) forgetClosedLocked();
        return;
    }
    std::shared_ptr<std::vector<E>> all;
    // Predicates run under nodeMutex_, so one that called addPredicate on this node would
    // deadlock.
    const bool dropped = this->forEachDestination([&](wendle::Channel<Batch<E>>& channel) {
        const Predicate* predicate = nullptr;
        // Keys compare by address: an owner-less alias of the channel finds its entry.
        const auto entry = destinationPredicates_.find(ChannelPtr(ChannelPtr(), &channel));
        if (entry != destinationPredicates_.end()) {
            const auto it = predicates_.find(entry->second);
            if (it != predicates_.end()) predicate = &it->second;
        }
        if (predicate == nullptr) {
            // Copied once, on first need, then shared by every destination without a predicate.
            if (!all) all = std::make_shared<std::vector<E>>(records);
            channel.enqueue(all);
            return;
        }
        auto out = std::make_shared<std::vector<E>>();
        for (const E& record : records)
            if ((*predicate)(record)) out->push_back(record);
        channel.enqueue(std::move(out));
    });
    if (dropped) forgetClosedLocked();
}

template <class E>
void SplittingNode<E>::forgetClosedLocked() {
    for (auto it = destinationPredicates_.begin(); it != destinationPredicates_.end();)
        it = it->first->closed() ? destinationPredicates_.erase(it) : std::next(it);
}

// The template bodies are in this source file, so another event type needs its own instantiation
// here.
template class SplittingNode<vor::Event>;

}  // namespace graph::nodes
