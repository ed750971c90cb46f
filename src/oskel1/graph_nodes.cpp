// Graph nodes over the oskel1 board's events and their three factory builders.
#include "oskel1/graph_nodes.hpp"

#include "graph/factory.hpp"
#include "graph/nodes/source_sink.hpp"
#include "oskel1/events.hpp"

namespace graph::nodes {

// Explicit instantiation compiles the members of these templates for Oskel1Event here, so an error
// in a member that no one calls still stops the build.
template class BasicSourceNode<oskel1::Oskel1Event>;
template class BufferSinkNode<oskel1::Oskel1Event>;
template class Oskel1NeuronSelectNode<oskel1::Oskel1Event>;

VELTO_REGISTER_NODE_BUILDERS(oskel1) {
    using E = oskel1::Oskel1Event;
    factory.registerNodeBuilder("Oskel1NeuronSelect", &defaultConstructibleFilter<Oskel1NeuronSelectNode<E>>);
    // Takes batches of E but puts out batches of vor::Event, so the node behind it must accept
    // display records; the wrap filter below keeps E on both sides.
    factory.registerNodeBuilder("Oskel1EventToRawConverter", [] {
        return std::unique_ptr<wendle::NodeInterface>(
            std::make_unique<FunctionFilter<Batch<E>, Batch<vor::Event>>>(&conversion::oskel1EventToRaw<E>));
    });
    factory.registerNodeBuilder("Oskel1TimestampWrapEventFilter", [] {
        return std::unique_ptr<wendle::NodeInterface>(
            std::make_unique<FunctionFilter<Batch<E>, Batch<E>>>(&conversion::oskel1TimestampWrapFilter<E>));
    });
}

}  // namespace graph::nodes
