// Python surface shared by the CNN chip families (tarn, mirel), for the family's binding
// unit: the graph nodes over its events and the event variants (cnnFamilyClasses), the
// probe-point enumerations with their remote rules (VELTO_CNN_PYTHON_ENUM_X over
// VELTO_CNN_FAMILY_ENUMS). The unit registers its configuration records and free functions itself.
#pragma once

#include "bindings/graph_nodes.hpp"
#include "cnn/record_lists.hpp"
#include "trelk/python/bind.hpp"

#include <string>

// One enumeration of a family's list, with its remote rule.
#define VELTO_CNN_PYTHON_ENUM_X(...) \
    TRELK_PYTHON_ENUM(__VA_ARGS__);  \
    TRELK_PYTHON_REMOTE(__VA_ARGS__);

namespace bindings {

// Registers the local classes of the family's graph nodes, with the remote rules of its
// event counters and event variants, keyed as one registration line per type names them
// (the events by their registered names: "graph::nodes::BufferSinkNode<tarn::event::OutputEvent>").
template <class InputEvent, class OutputEvent>
bool cnnFamilyClasses() {
    namespace py = trelk::python;
    namespace nodes = graph::nodes;
    const std::string in = trelk::RegisterImplementation<InputEvent>::registerName();
    const std::string out = trelk::RegisterImplementation<OutputEvent>::registerName();
    const auto local = [](const std::string& key, py::BindingFunction bind) {
        return py::operator+("trelk_bind_local_type_" + key, std::move(bind));
    };
    const auto remote = [](const std::string& key, py::BindingFunction bind) {
        return py::operator+("trelk_bind_remote_type_" + key, std::move(bind));
    };
    local("graph::nodes::BufferSinkNode<" + out + ">", &py::bindLocalType<nodes::BufferSinkNode<OutputEvent>>);
    local("graph::nodes::EventCounterSink<" + in + ">", &py::bindLocalType<nodes::EventCounterSink<InputEvent>>);
    remote("graph::nodes::EventCounterSink<" + in + ">", &py::bindRemoteType<nodes::EventCounterSink<InputEvent>>);
    local("graph::nodes::EventCounterSink<" + out + ">", &py::bindLocalType<nodes::EventCounterSink<OutputEvent>>);
    remote("graph::nodes::EventCounterSink<" + out + ">",
           &py::bindRemoteType<nodes::EventCounterSink<OutputEvent>>);
    local("graph::nodes::EventTypeFilterNode<" + out + ">",
          &py::bindLocalType<nodes::EventTypeFilterNode<OutputEvent>>);
    local("graph::nodes::MemberSelectNode<" + out + ">", &py::bindLocalType<nodes::MemberSelectNode<OutputEvent>>);
    local(in, &py::bindVariantType<InputEvent>);
    remote(in, &py::bindRemoteType<InputEvent>);
    local(out, &py::bindVariantType<OutputEvent>);
    remote(out, &py::bindRemoteType<OutputEvent>);
    return true;
}

}  // namespace bindings
