#include "trelk/python/enum_class.hpp"

#include "trelk/python/init_guard.hpp"
#include "trelk/python/shared_function.hpp"
#include "trelk/python/views.hpp"

#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>

namespace trelk::python {

namespace {

using py::detail::function_call;

// The error of a state set on an enumeration's entry, by the entry's value's address; the
// values live as long as their classes.
std::unordered_map<const void*, std::string>& constantErrors() {
    static auto* values = new std::unordered_map<const void*, std::string>();
    return *values;
}

// Sets `__setstate__` on an enumeration class as an ordinary method: the binding library
// takes any function of that name for a constructor, which leaves an existing value as it is.
// The class's entries, defined before, are its constants.
void defineEnumSetState(py::object& cls, const py::cpp_function& setState) {
    const py::handle function = py::detail::get_function(setState);
    auto record = py::reinterpret_borrow<py::capsule>(PyCFunction_GET_SELF(function.ptr()));
    record.get_pointer<py::detail::function_record>()->is_constructor = false;
    py::setattr(cls, "__setstate__", setState);
    const auto* info = py::detail::get_type_info(reinterpret_cast<PyTypeObject*>(cls.ptr()));
    const std::string text = std::string(info->type->tp_name) + ".__setstate__() cannot change a constant";
    for (auto entry : py::reinterpret_borrow<py::dict>(cls.attr("__entries")))
        constantErrors()[detail::resolveAs(py::reinterpret_borrow<py::tuple>(entry.second)[0], *info->cpptype)] = text;
}

// Raises TypeError when value is one of an enumeration's constants.
void refuseConstantState(const void* value) {
    const auto found = constantErrors().find(value);
    if (found != constantErrors().end()) throw py::type_error(found->second);
}

const EnumClass& enumOf(const function_call& call) { return *static_cast<const EnumClass*>(call.func.data[1]); }

// The receiving value of a call, loaded as the casters load an enumeration: a view is
// pointed at its part when loaded and again when its value is taken.
class Receiver {
public:
    explicit Receiver(const function_call& call) : source_(call.args[0]), caster_(*enumOf(call).type) {}

    bool load(bool convert) {
        detail::resolveView(source_);
        return caster_.load(source_, convert);
    }

    void* value() {
        if (detail::isView(source_)) {
            detail::resolveView(source_);
            caster_.value = nullptr;
            caster_.load(source_, false);
        }
        if (caster_.value == nullptr) throw py::reference_cast_error();
        return caster_.value;
    }

private:
    py::handle source_;
    py::detail::type_caster_generic caster_;
};

template <class S>
S numberAt(const void* value) {
    S number;
    std::memcpy(&number, value, sizeof(S));
    return number;
}

template <class S>
py::handle number(function_call& call) {
    Receiver self(call);
    if (!self.load(call.args_convert[0])) return PYBIND11_TRY_NEXT_OVERLOAD;
    return py::detail::make_caster<S>::cast(numberAt<S>(self.value()), call.func.policy, call.parent);
}

bool isEnumerator(const EnumClass& type, std::uint64_t bits) {
    for (std::size_t i = 0; i < type.count; ++i)
        if (type.constants[i].bits == bits) return true;
    return false;
}

// Stores the int into the value it is called on (a value made by unpickling too). A value
// that stands for a member of another object writes into that object, and takes only the
// values that name an enumerator.
template <class S>
py::handle setState(function_call& call) {
    Receiver self(call);
    py::detail::make_caster<S> state;
    if (!self.load(call.args_convert[0]) || !state.load(call.args[1], call.args_convert[1]))
        return PYBIND11_TRY_NEXT_OVERLOAD;
    const S value = py::detail::cast_op<S>(state);
    void* target = self.value();
    refuseConstantState(target);
    const EnumClass& type = enumOf(call);
    if (!isEnumerator(type, static_cast<std::uint64_t>(value)))
        if (const char* member = detail::viewedMember(target)) {
            if constexpr (std::is_signed<S>::value)
                throw std::invalid_argument(
                    trelk::detail::enumeratorlessText(static_cast<long long>(value), member, type.typeName()));
            else
                throw std::invalid_argument(
                    trelk::detail::enumeratorlessText(static_cast<unsigned long long>(value), member, type.typeName()));
        }
    std::memcpy(target, &value, sizeof(S));
    return py::none().release();
}

template <class S>
void construct(py::detail::value_and_holder& holder, S& value) {
    void* made = ::operator new(sizeof(S));
    std::memcpy(made, &value, sizeof(S));
    holder.value_ptr() = made;
}

template <class S>
void* copy(const void* value) {
    void* made = ::operator new(sizeof(S));
    std::memcpy(made, value, sizeof(S));
    return made;
}

// A function of the enumeration's class, signed as taking the class itself first.
struct EnumFunction : py::cpp_function {
    template <class... Extra>
    EnumFunction(py::handle (*impl)(function_call&), const EnumClass& type, const char* text,
                 const std::type_info* const* types, std::size_t args, const Extra&... extra) {
        auto record = make_function_record();
        record->data[0] = const_cast<std::type_info*>(type.type);
        record->data[1] = const_cast<EnumClass*>(&type);
        record->impl = impl;
        record->nargs_pos = static_cast<std::uint16_t>(args);
        py::detail::process_attributes<Extra...>::init(extra..., record.get());
        initialize_generic(std::move(record), text, types, args);
    }
};

template <class Text>
std::array<const std::type_info*, 3> typesOf(const Text&, const EnumClass& type) {
    std::array<const std::type_info*, 3> types{};
    const auto spelled = Text::types();
    for (std::size_t i = 0; i < spelled.size(); ++i)
        types[i] = spelled[i] == &typeid(AnySelf) ? type.type : spelled[i];
    return types;
}

// The class's value as a read-only property, as the binding library's class template
// defines one: its getter signed as a plain function, then made a method of the class.
struct EnumClassObject : py::detail::generic_type {
    using generic_type::generic_type;
    using generic_type::def_property_static_impl;

    void defineValue(const EnumFunction& getter) {
        const py::handle self = PyCFunction_GET_SELF(py::detail::get_function(getter).ptr());
        auto* record = py::reinterpret_borrow<py::capsule>(self).get_pointer<py::detail::function_record>();
        record->is_method = true;
        record->scope = *this;
        record->policy = py::return_value_policy::reference_internal;
        def_property_static_impl("value", getter, py::cpp_function(), record);
    }
};

}  // namespace

template <class S>
void defineEnumClass(py::handle scope, const char* name, const EnumClass& type) {
    using namespace py::detail;
    py::object cls = makeClass(scope, name, *type.layout, false);
    enum_base base(cls, scope);
    base.init(false, type.convertible);

    defineSharedInit(cls, &construct<S>, py::arg("value"));

    static constexpr auto numberText =
        const_name("(") + argument_loader<AnySelf>::arg_names + const_name(") -> ") + make_caster<S>::name;
    const auto numberTypes = typesOf(numberText, type);
    py::reinterpret_borrow<EnumClassObject>(cls).defineValue(
        EnumFunction(&number<S>, type, numberText.text, numberTypes.data(), 1));
    for (const char* method : {"__int__", "__index__"}) {
        EnumFunction function(&number<S>, type, numberText.text, numberTypes.data(), 1, py::name(method),
                              py::is_method(cls), py::sibling(py::getattr(cls, method, py::none())));
        add_class_method(cls, method, function);
    }
    // Its place among the class's attributes, as the binding library's enumerations have it.
    py::setattr(cls, "__setstate__", py::none());

    const type_info* info = get_type_info(*type.type);
    for (std::size_t i = 0; i < type.count; ++i) {
        const S value = static_cast<S>(type.constants[i].bits);
        base.value(type.constants[i].name,
                   py::reinterpret_steal<py::object>(type_caster_generic::cast(
                       &value, py::return_value_policy::copy, py::handle(), info, &copy<S>, nullptr)),
                   nullptr);
    }

    static constexpr auto stateText = const_name("(") + argument_loader<AnySelf, S>::arg_names +
                                      const_name(") -> ") + make_caster<void_type>::name;
    const auto stateTypes = typesOf(stateText, type);
    defineEnumSetState(cls, EnumFunction(&setState<S>, type, stateText.text, stateTypes.data(), 2,
                                         py::name("__setstate__"), py::is_method(cls), py::arg("state")));
    // The values of an enumeration are constants: none is made anew in place.
    guardInitialisation(cls, *type.type, nullptr);
}

#define TRELK_PYTHON_ENUM_INSTANCE_(S) \
    template void defineEnumClass<S>(py::handle scope, const char* name, const EnumClass& type);
TRELK_PYTHON_ENUM_NUMBERS(TRELK_PYTHON_ENUM_INSTANCE_)
#undef TRELK_PYTHON_ENUM_INSTANCE_

}  // namespace trelk::python
