// Declarations the reflection refuses to compile, one case a macro (REFUSAL_<case>); with
// none defined every declaration here is sound and the file must compile. A table is
// checked where it is used, so each case uses its own. reflection_refusals.cmake compiles
// each case and checks the compiler's message.
#include "trelk/reflect/reflection.hpp"

#include <variant>

namespace refusals {

struct Body {
    int channel = 0;
    double value = 0;
};

// A record named for its base's body: its fields are the base's.
struct Measurement : Body {};
TRELK_REFLECT_HERE(Measurement) { TRELK_MEMBERS(channel, value); };

struct Layer {
    int layer = 0;
    bool enable = false;
    int size() const { return layer; }
};
TRELK_REFLECT_HERE(Layer) {
    TRELK_MEMBERS(layer, enable);
    TRELK_METHODS(size);
};

struct Stacked : Layer {
    int depth = 0;
};

using Either = std::variant<Layer, Measurement>;
TRELK_REFLECT_HERE(Either) {};

struct Nested {
    struct Inner {
        int x = 0;
    };
};
TRELK_REFLECT_HERE(Nested::Inner) { TRELK_MEMBERS(x); };

struct Other {
    int layer = 0;
};

}  // namespace refusals

struct Global {
    int g = 0;
};
TRELK_REFLECT_HERE(Global) { TRELK_MEMBERS(g); };

namespace refusals {
struct Spelled {
    int s = 0;
};
}  // namespace refusals
TRELK_REFLECT(refusals::Spelled) { TRELK_MEMBERS(s); };

#if defined(REFUSAL_BASE_FIELD)
// A field of the base beside the record's own.
namespace refusals {
TRELK_REFLECT_HERE(Stacked) { TRELK_MEMBERS(depth, layer); };
}  // namespace refusals
static_assert(trelk::getNumMembers<refusals::Stacked>() == 2);
#elif defined(REFUSAL_OTHER_TYPE)
// A table written for another record.
namespace refusals {
struct Lone {
    int layer = 0;
};
TRELK_REFLECT_HERE(Lone) {
    static constexpr auto members() { return trelk::entries(trelk::member("layer", &Other::layer)); }
};
}  // namespace refusals
static_assert(trelk::getNumMembers<refusals::Lone>() == 1);
#elif defined(REFUSAL_MISSING_FIELD)
namespace refusals {
TRELK_REFLECT_HERE(Other) { TRELK_MEMBERS(layer, enable); };
}  // namespace refusals
static_assert(trelk::getNumMembers<refusals::Other>() == 2);
#elif defined(REFUSAL_OTHER_METHOD)
namespace refusals {
TRELK_REFLECT_HERE(Other) {
    static constexpr auto methods() { return trelk::entries(trelk::method("size", &Layer::size)); }
};
}  // namespace refusals
static_assert(trelk::getNumMethods<refusals::Other>() == 1);
#elif defined(REFUSAL_TUPLE_TABLE)
// A table of another form than trelk::entries.
#include <tuple>
namespace refusals {
TRELK_REFLECT_HERE(Other) {
    static constexpr auto members() { return std::make_tuple(trelk::member("layer", &Other::layer)); }
};
}  // namespace refusals
static_assert(trelk::getNumMembers<refusals::Other>() == 1);
#elif defined(REFUSAL_FOREIGN_NAMESPACE)
namespace elsewhere {
TRELK_REFLECT_HERE(refusals::Other) { TRELK_MEMBERS(layer); };
}  // namespace elsewhere
#elif defined(REFUSAL_TWICE)
TRELK_REFLECT(refusals::Layer) { TRELK_MEMBERS(layer); };
#elif defined(REFUSAL_TWICE_HERE)
namespace refusals {
TRELK_REFLECT_HERE(Layer) { TRELK_MEMBERS(layer); };
}  // namespace refusals
#elif defined(REFUSAL_AFTER_USE)
static_assert(!trelk::isReflected<refusals::Other>());
namespace refusals {
TRELK_REFLECT_HERE(Other) { TRELK_MEMBERS(layer); };
}  // namespace refusals
#endif

static_assert(trelk::getNumMembers<refusals::Measurement>() == 2);
static_assert(trelk::getNumMembers<refusals::Layer>() == 2 && trelk::getNumMethods<refusals::Layer>() == 1);
static_assert(trelk::isReflected<refusals::Nested::Inner>() && trelk::isReflected<Global>());
static_assert(trelk::isReflected<refusals::Spelled>());
