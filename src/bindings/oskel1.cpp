// Python surface of the oskel1 family: its configuration records, events and synapse
// types, the stimulus record, the graph nodes over its events, and the proxies of the
// board's model, interface and stimulus generators.
#include "bindings/graph_nodes.hpp"
#include "bindings/shared_classes.hpp"
#include "oskel1/graph_nodes.hpp"
#include "oskel1/model.hpp"
#include "oskel1/serialization.hpp"
#include "trelk/python/bind.hpp"

template <>
struct trelk::python::PythonExtras<graph::nodes::Oskel1NeuronSelectNode<oskel1::Oskel1Event>>
    : trelk::python::FilterHandles<graph::nodes::Oskel1NeuronSelectNode<oskel1::Oskel1Event>> {};

OSKEL1_CONFIGURATION_RECORDS(TRELK_PYTHON_CLASS_X)
TRELK_PYTHON_VARIANT_TYPE(oskel1::Oskel1Event);
TRELK_PYTHON_REMOTE(oskel1::Oskel1Event);
TRELK_PYTHON_CLASS(oskel1::FpgaSpikeEvent);
TRELK_PYTHON_REMOTE(oskel1::Oskel1Model);
TRELK_PYTHON_REMOTE(oskel1::Oskel1Interface);
TRELK_PYTHON_REMOTE(oskel1::Oskel1PoissonGen);
TRELK_PYTHON_REMOTE(oskel1::Oskel1FpgaSpikeGen);
TRELK_PYTHON_LOCAL(graph::nodes::BufferSinkNode<oskel1::Oskel1Event>);
TRELK_PYTHON_LOCAL(graph::nodes::Oskel1NeuronSelectNode<oskel1::Oskel1Event>);
TRELK_PYTHON_ENUM(oskel1::Oskel1SynType);
TRELK_PYTHON_REMOTE(oskel1::Oskel1SynType);
