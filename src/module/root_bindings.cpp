// The Python classes of the root node and the boxed handles.
#include "module/velto_node.hpp"

#include "trelk/boxed_ptr.hpp"
#include "trelk/python/bind.hpp"

TRELK_PYTHON_CLASS(VeltoNode);
TRELK_PYTHON_CLASS(trelk::BoxedPtr);
