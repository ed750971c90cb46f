// Classes that many binding units reach through members, parameters and results: the
// boxed handle and the shared value types. Each is compiled once, in the unit that
// registers it (core.cpp, shared_values.cpp), and only called from the units that
// include this list.
#pragma once

#include "trelk/node/boxed_ptr.hpp"
#include "trelk/python/bind.hpp"
#include "util/tensor.hpp"
#include "util/vec2.hpp"

#include <cstdint>

#define VELTO_SHARED_VALUE_CLASSES(X)       \
    X(util::tensor::Array<std::int8_t, 2>)  \
    X(util::tensor::Array<std::int8_t, 4>)  \
    X(util::tensor::Array<bool, 4>)         \
    X(util::tensor::Array<std::int16_t, 1>) \
    X(util::tensor::Array<bool, 1>)         \
    X(util::tensor::Array<std::int16_t, 3>) \
    X(util::tensor::Array<bool, 3>)         \
    X(util::Vec2<unsigned char>)            \
    X(util::Vec2<bool>)                     \
    X(util::Vec2<unsigned int>)             \
    X(util::Vec2<int>)

TRELK_PYTHON_BOUND_ELSEWHERE(trelk::BoxedPtr)
VELTO_SHARED_VALUE_CLASSES(TRELK_PYTHON_BOUND_ELSEWHERE)
