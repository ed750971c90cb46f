#include "graph/factory.hpp"

#include "graph/families/tarn2.hpp"
#include "graph/nodes/converters.hpp"
#include "graph/nodes/dvs_nodes.hpp"
#include "graph/nodes/function_filter.hpp"
#include "graph/nodes/zmq_stream.hpp"

namespace graph {

namespace nodes {
void registerTarnBuilders(EventFilterNodeFactory& factory);
void registerMirelBuilders(EventFilterNodeFactory& factory);
void registerOskel1Builders(EventFilterNodeFactory& factory);
}  // namespace nodes

namespace {
// The built-in node builders.
void registerBuiltinBuilders(EventFilterNodeFactory& factory) {
    using namespace graph::nodes;
    factory.registerNodeBuilder("CameraToRawConverter", [] { return cameraToRawConverter(); });
    factory.registerNodeBuilder("Tarn2MemberSelect", &tarn2MemberSelect);
    factory.registerNodeBuilder("Tarn2DvsToRawConverter", &tarn2OutputEventToDvsRawConverter);
    factory.registerNodeBuilder("cameraToTarn2Input", &cameraToTarn2InputConverter);
    registerTarnBuilders(factory);
    registerMirelBuilders(factory);
    registerOskel1Builders(factory);
    factory.registerNodeBuilder("VorEventStreamer", &defaultConstructibleFilter<ZMQStreamingNode<viz::Event>>);
    factory.registerNodeBuilder("DvsEventCrop", &defaultConstructibleFilter<EventCropNode<camera::event::DvsEvent>>);
    factory.registerNodeBuilder("DvsEventDecimate",
                                &defaultConstructibleFilter<EventDecimateNode<camera::event::DvsEvent>>);
    factory.registerNodeBuilder("DvsEventRescale",
                                &defaultConstructibleFilter<EventRescaleNode<camera::event::DvsEvent>>);
}
}  // namespace

EventFilterNodeFactory::EventFilterNodeFactory() { registerBuiltinBuilders(*this); }

EventFilterNodeFactory& EventFilterNodeFactory::getInstance() {
    static EventFilterNodeFactory instance;
    return instance;
}

bool EventFilterNodeFactory::registerNodeBuilder(std::string name, Builder builder) {
    auto [it, inserted] = builders.try_emplace(std::move(name), builder);
    if (!inserted) it->second = std::move(builder);
    return inserted;
}

std::unique_ptr<wendle::NodeInterface> EventFilterNodeFactory::buildEventFilterNode(const std::string& name) const {
    const auto it = builders.find(name);
    if (it == builders.end()) return nullptr;
    return it->second();
}

}  // namespace graph
