// The event cameras, reached through proxies of a device node's store.
#include "bindings/shared_classes.hpp"
#include "camera/inivation.hpp"
#include "trelk/python/bind.hpp"

TRELK_PYTHON_BOUND_ELSEWHERE(camera::event::DvsEvent)
TRELK_PYTHON_REMOTE_BOUND_ELSEWHERE(graph::nodes::BasicSourceNode<camera::event::DvsEvent>)

TRELK_PYTHON_REMOTE(camera::inivation::Davis);
TRELK_PYTHON_REMOTE(camera::inivation::DvXplorer);
