// Python surface of the tarn2 chip family's events: the event records and their
// variants, the word codec functions, the graph nodes over the events, and the remote
// rules of each and of the chip module. The configuration records (tarn2_configuration.cpp)
// and the dev kit that takes them (tarn2_dev_kit.cpp) are bound apart: a change to the
// configuration's declarations does not compile this unit again.
#include "bindings/graph_nodes.hpp"
#include "bindings/shared_classes.hpp"
#include "tarn2/codec.hpp"
#include "tarn2/events.hpp"
#include "tarn2/events_serialization.hpp"
#include "tarn2/graph_nodes.hpp"
#include "tarn2/plexo_module.hpp"
#include "trelk/python/bind.hpp"

TARN2_EVENT_RECORDS(TRELK_PYTHON_BOUND_HERE)
TRELK_PYTHON_REMOTE_BOUND_HERE(tarn2::PlexoModule)

TRELK_PYTHON_FUNCTION_AS("tarn2::event::decodeContextSensitiveEventAsReadoutEvent",
                         tarn2::event::decodeContextSensitiveEventAsReadoutEvent);
TRELK_PYTHON_FUNCTION_AS("tarn2::event::decodeContextSensitiveEvent", tarn2::event::decodeContextSensitiveEvent);
TRELK_PYTHON_FUNCTION_AS("tarn2::event::decodeOutputEvent", tarn2::event::decodeOutputEvent);
TRELK_PYTHON_FUNCTION_AS("tarn2::event::encodeInputInterfaceEvents", tarn2::event::encodeInputInterfaceEvents);
TRELK_PYTHON_FUNCTION_AS("tarn2::event::encodeInputInterfaceEvent", tarn2::event::encodeInputInterfaceEvent);
TRELK_PYTHON_FUNCTION_AS("tarn2::event::decodeInputInterfaceEvents", tarn2::event::decodeInputInterfaceEvents);
TRELK_PYTHON_FUNCTION_AS("tarn2::event::assembleRequestToMatchEvents", tarn2::event::assembleRequestToMatchEvents);
TRELK_PYTHON_FUNCTION_AS("tarn2EncodeInputInterfaceEvent", tarn2::event::encodeInputInterfaceEvent);

TRELK_PYTHON_VARIANT_TYPE(tarn2::event::InputEvent);
TRELK_PYTHON_REMOTE(tarn2::event::InputEvent);
TRELK_PYTHON_VARIANT_TYPE(tarn2::event::OutputEvent);
TRELK_PYTHON_REMOTE(tarn2::event::OutputEvent);
TRELK_PYTHON_VARIANT_TYPE(tarn2::event::Measurement);
TRELK_PYTHON_REMOTE(tarn2::event::Measurement);

TRELK_PYTHON_LOCAL(graph::nodes::BufferSinkNode<tarn2::event::OutputEvent>);
TRELK_PYTHON_CLASS(graph::nodes::EventCounterSink<tarn2::event::OutputEvent>);
TRELK_PYTHON_CLASS(graph::nodes::EventCounterSink<tarn2::event::InputEvent>);
TRELK_PYTHON_LOCAL(graph::nodes::EventTypeFilterNode<tarn2::event::OutputEvent>);
TRELK_PYTHON_LOCAL(graph::nodes::MemberSelectNode<tarn2::event::OutputEvent>);

TRELK_PYTHON_REMOTE(tarn2::PlexoModule);
