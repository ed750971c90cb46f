// The tarn chip model: the chip module, the sink node the graph feeds the chip through,
// the source node that hands the chip's output to the graph, and the thread between them.
#pragma once

#include "cnn/model.hpp"
#include "graph/nodes/source_sink.hpp"
#include "tarn/cnn_traits.hpp"
#include "trelk/reflect/reflection.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace tarn {

// The model's input: buffers the batches sent to the chip until the model's thread takes them.
class TarnModelSink : public graph::nodes::BasicSinkNode<event::InputEvent> {};

// The source node type that remote stores may report for the chip's output.
class TarnModelSource : public graph::nodes::BasicSourceNode<event::OutputEvent> {};

}  // namespace tarn

extern template class cnn::Model<tarn::CnnTraits>;

namespace tarn {

class TarnModel : public cnn::Model<CnnTraits> {
public:
    using Model::Model;
};

using TarnModelInterface = cnn::ModelInterface<CnnTraits>;

}  // namespace tarn

TRELK_REFLECT(tarn::TarnModelSink) {
    static std::string name() { return "tarn::TarnModelSink"; }
    using bases = trelk::Bases<wendle::NodeInterface>;
    static constexpr auto methods() {
        return trelk::entries(trelk::method("getEventBuf", &T::getEventBuf), trelk::method("getinputNode", &T::getInput));
    }
};

TRELK_REFLECT(tarn::TarnModelSource) {
    static std::string name() { return "tarn::TarnModelSource"; }
    using bases = trelk::Bases<wendle::NodeInterface>;
    static constexpr auto methods() {
        return trelk::entries(trelk::method("write", &T::write),
                              trelk::method("addDestination", trelk::select<bool(trelk::BoxedPtr)>(&T::addDestination)));
    }
};

TRELK_REFLECT(tarn::TarnModel) {
    static std::string name() { return "tarn::TarnModel"; }
    static constexpr auto methods() {
        return trelk::entries(trelk::method("read", &T::read), trelk::method("write", &T::write),
                              trelk::method("apply_configuration", &T::applyConfiguration),
                              trelk::method("getSourceNode", &T::getSourceNode),
                              trelk::method("getSinkNode", &T::getSinkNode));
    }
};
