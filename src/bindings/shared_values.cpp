// Python classes of the shared value types: the tensor arrays and the two-component
// vectors records hold as members. Records bind them on demand as well; registering
// them here makes them available before any record that uses them is bound.
#include "bindings/shared_classes.hpp"
#include "trelk/python/bind.hpp"
#include "util/tensor.hpp"
#include "util/vec2.hpp"

#include <cstdint>

VELTO_SHARED_VALUE_CLASSES(TRELK_PYTHON_BOUND_HERE)

TRELK_PYTHON_LOCAL(util::tensor::Array<std::int8_t, 2>);
TRELK_PYTHON_LOCAL(util::tensor::Array<std::int8_t, 4>);
TRELK_PYTHON_LOCAL(util::tensor::Array<bool, 4>);
TRELK_PYTHON_LOCAL(util::tensor::Array<std::int16_t, 1>);
TRELK_PYTHON_LOCAL(util::tensor::Array<bool, 1>);
TRELK_PYTHON_LOCAL(util::tensor::Array<std::int16_t, 3>);
TRELK_PYTHON_LOCAL(util::tensor::Array<bool, 3>);
TRELK_PYTHON_LOCAL(util::Vec2<unsigned char>);
TRELK_PYTHON_LOCAL(util::Vec2<bool>);
TRELK_PYTHON_LOCAL(util::Vec2<unsigned int>);
TRELK_PYTHON_LOCAL(util::Vec2<int>);
