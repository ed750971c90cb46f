// Splits one stream of records into several: each destination is registered under the
// name of a predicate and receives only the records that predicate accepts.
#pragma once

#include "graph/nodes/source_sink.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace graph::nodes {

template <class E>
class SplittingNode : public wendle::FilterInterface<Batch<E>, Batch<E>> {
    using Base = wendle::FilterInterface<Batch<E>, Batch<E>>;
    using ChannelPtr = std::shared_ptr<wendle::Channel<Batch<E>>>;

public:
    using Predicate = std::function<bool(E)>;
    using Base::addDestination;

    ~SplittingNode() override = default;

    // A name already present keeps its first predicate.
    void addPredicate(const std::string& name, Predicate predicate);

    // Registers a destination under a predicate name. Refused (false): an unknown name,
    // a box that does not designate a live channel of these batches, or a channel
    // already registered under any name.
    bool addDestination(const std::string& name, trelk::BoxedPtr handle);
    bool removeDestination(trelk::BoxedPtr handle);
    // Also forgets the predicate of the destination.
    bool removeDestination(const std::any* handle) override;

    trelk::BoxedPtr getInput() const noexcept { return detail::boxHandle(this->getInputChannel()); }

    // Merges every waiting batch; each destination then gets one new batch of the
    // records its predicate accepts (possibly empty). A destination added without a
    // predicate name receives every record. Destinations whose channel has closed are
    // dropped, also when nothing waits.
    void apply() override;

private:
    // Forgets the predicates of closed channels, once the base has dropped them; under
    // nodeMutex_.
    void forgetClosedLocked();

    std::mutex nodeMutex_;
    std::unordered_map<std::string, Predicate> predicates_;
    // Holds each destination's channel as the base's list does, and lets go of it with it.
    std::unordered_map<ChannelPtr, std::string> destinationPredicates_;
};

}  // namespace graph::nodes

template <class E>
struct trelk::Reflect<graph::nodes::SplittingNode<E>> : trelk::Declaration<graph::nodes::SplittingNode<E>> {
    using T = graph::nodes::SplittingNode<E>;
    using bases = trelk::Bases<wendle::NodeInterface>;
    using constructors = trelk::Constructors<trelk::Args<>>;
    static std::string name() { return "SplittingNode_" + trelk::RegisterImplementation<E>::registerName(); }
    static constexpr auto methods() {
        return trelk::entries(
            trelk::method("addDestination", trelk::select<bool(const std::string&, trelk::BoxedPtr)>(&T::addDestination)),
            trelk::method("removeDestination", trelk::select<bool(trelk::BoxedPtr)>(&T::removeDestination)),
            trelk::method("getInputChannel", &T::getInput));
    }
};
