// The member table of a local Python class: one constant entry per reflected member that
// points to the member's accessors and to a description of its value type shared by
// every member of that type. Properties and the class setup (local_table.cpp) and
// dictionary assignment (dictionary_assignment.cpp) are served by functions compiled once
// that reach the type only through the table. Include only in binding units: it
// instantiates per type.
#pragma once

#include "trelk/archive/json.hpp"
#include "trelk/python/dictionary_assignment.hpp"
#include "trelk/python/record_list.hpp"
#include "trelk/python/views.hpp"
#include "trelk/reflect/enum_check.hpp"
#include "trelk/reflect/reflection.hpp"

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace trelk::python {

namespace py = pybind11;

// A type as the binding library spells it in a signature text.
struct TypeSpelling {
    const char* text = "";
    const std::type_info* const* types = nullptr;  // what its '%' stand for, in order
    std::size_t typeCount = 0;
};

// How a local class handles the values of one member type M: one for each type
// (localValue<M>), which every member of that type shares. Values are passed as
// pointers to an M.
struct LocalValue {
    // The value converted (None for a record raising as a member's setter does), its
    // enumerators checked against the member; null when it does not convert. Null for a
    // type that cannot be copied: dictionaries leave such members alone.
    std::shared_ptr<void> (*convert)(const py::handle& value, const std::type_info& owner, const char* member) = nullptr;
    std::shared_ptr<void> (*copy)(const void* value) = nullptr;
    void (*moveAssign)(void* target, void* source) = nullptr;
    // Of a reflected record: its own table, which nested dictionaries write through.
    const LocalTable& (*table)() = nullptr;
    std::string (*dictionaryText)() = nullptr;  // its name in a failed dictionary line
    // Of a type that to_json writes in a form its property does not take (an enumeration's
    // number, a fixed array's {"value0": ...}, a map's key and value pairs, records in a
    // container): a new value read from the document {"value0": form} as from_json reads it,
    // its enumerators checked against the member (throws as they do), and the document of a
    // value (null: of a default one).
    std::shared_ptr<void> (*readJsonForm)(std::string_view document, const char* member) = nullptr;
    std::string (*jsonForm)(const void* value) = nullptr;
};

// One reflected member of a local class. The accessors take the table entry of the
// reflected declaration (`member`) and an object of the owner.
struct LocalMember {
    const char* name = nullptr;      // the declared name
    const void* member = nullptr;    // the reflected entry
    const std::type_info* owner = nullptr;
    void* (*field)(void* self, const void* member) = nullptr;
    // Moves a value into the field through the declared setter; null: a plain field.
    void (*assign)(void* self, const void* member, void* value) = nullptr;
    const LocalValue* value = nullptr;
    // The rules (trelk/reflect/reflection.hpp): check throws when the value at `value`
    // breaks the member's rule or its type's, checkOwner when self breaks its type's;
    // null where there is none.
    void (*check)(const void* member, const void* value) = nullptr;
    void (*checkOwner)(const void* self) = nullptr;
    // Of a member with a Python conversion pair: the value converted to its Python setter's
    // type as convert does (null when it does not convert), and the write through that
    // setter of such a value to self.
    std::shared_ptr<void> (*convertShown)(const py::handle& value, const std::type_info& owner,
                                          const char* member) = nullptr;
    void (*writeShown)(void* self, const void* member, const void* value) = nullptr;

    // The property of a member local classes show; null for a hidden one.
    void (*ensureBound)(py::module& root) = nullptr;  // what its value needs to reach Python
    const TypeSpelling* getterResult = nullptr;
    py::handle (*get)(const LocalMember& entry, void* self, py::handle object, py::return_value_policy policy,
                      py::handle parent) = nullptr;
    // Writes value (converted first) to the member of self, the object of `object`.
    void (*set)(const LocalMember& entry, void* self, py::handle object, py::object& value) = nullptr;

    void* of(void* self) const { return field(self, member); }
    bool hasRules() const { return check != nullptr || checkOwner != nullptr; }
    // Throws when the member of self, or self, breaks its rules.
    void checkWritten(void* self) const {
        if (check != nullptr) check(member, of(self));
        if (checkOwner != nullptr) checkOwner(self);
    }
    // Moves the M at value into the member of self.
    void write(void* self, void* value) const {
        if (assign != nullptr)
            assign(self, member, value);
        else
            this->value->moveAssign(of(self), value);
    }
};

struct LocalTable {
    const std::type_info* type = nullptr;
    const LocalMember* entries = nullptr;  // in declared order, hidden ones too
    std::size_t count = 0;

    const LocalMember* begin() const { return entries; }
    const LocalMember* end() const { return entries + count; }
};

// A property for each shown member of the table on cls, in order, each once the classes its
// value needs are bound.
void defineProperties(py::module& root, py::handle cls, const LocalTable& table);

// How the objects of a bound class (local or proxy) hold their value: a T owned by a
// std::unique_ptr<T> (BoundClass<T, B...>::layout), with the class's bases. The class and
// its instances are made and dropped by functions compiled once, as the binding library's
// class template does it.
struct ClassBase {
    const std::type_info* type;
    void* (*cast)(void* object);  // a T* to the base's
};
struct ClassLayout {
    const std::type_info* type = nullptr;
    std::size_t size = 0;
    std::size_t align = 0;
    std::size_t holderSize = 0;
    void* (*operatorNew)(std::size_t) = nullptr;  // of the class's own, if any
    void (*initInstance)(py::detail::instance* instance, const void* holder) = nullptr;
    void (*dealloc)(py::detail::value_and_holder& value) = nullptr;
    // Makes the holder at storage of value, or moved from existing when that is given.
    void (*makeHolder)(void* storage, void* value, void* existing) = nullptr;
    void (*dropHolder)(void* storage) = nullptr;
    const ClassBase* bases = nullptr;
    std::size_t baseCount = 0;
};

// The new class under scope, registered for layout's type; its instances take new
// attributes unless told otherwise.
py::object makeClass(py::handle scope, const char* name, const ClassLayout& layout, bool dynamicAttributes = true);
void initInstance(py::detail::instance* instance, const void* holder, const ClassLayout& layout);
void deallocate(py::detail::value_and_holder& value, const ClassLayout& layout);

namespace detail {
template <class T, class = void>
struct HasOperatorNew : std::false_type {};
template <class T>
struct HasOperatorNew<T, std::void_t<decltype(static_cast<void* (*)(std::size_t)>(T::operator new))>>
    : std::true_type {};
}  // namespace detail

template <class T, class... B>
struct BoundClass {
    static_assert(!py::detail::has_operator_delete<T>::value && !py::detail::has_operator_delete_size<T>::value,
                  "bound classes are freed by the global operator delete");
    using Holder = std::unique_ptr<T>;

    static void makeHolder(void* storage, void* value, void* existing) {
        if (existing != nullptr)
            new (storage) Holder(std::move(*static_cast<Holder*>(existing)));
        else
            new (storage) Holder(static_cast<T*>(value));
    }
    static void dropHolder(void* storage) { static_cast<Holder*>(storage)->~Holder(); }
    static void init(py::detail::instance* instance, const void* holder) { initInstance(instance, holder, layout); }
    static void dealloc(py::detail::value_and_holder& value) { deallocate(value, layout); }
    template <class Base>
    static void* toBase(void* object) {
        return static_cast<Base*>(static_cast<T*>(object));
    }
    using OperatorNew = void* (*)(std::size_t);
    static constexpr OperatorNew operatorNew() {
        if constexpr (detail::HasOperatorNew<T>::value)
            return static_cast<OperatorNew>(&T::operator new);
        else
            return nullptr;
    }

    static constexpr ClassBase bases[] = {{&typeid(B), &toBase<B>}..., {nullptr, nullptr}};
    static constexpr ClassLayout layout{&typeid(T), sizeof(T),  alignof(T&), sizeof(Holder), operatorNew(),
                                        &init,      &dealloc,   &makeHolder, &dropHolder,    bases,
                                        sizeof...(B)};
};

// `to_json` and `from_json` on the class of `type`.
void defineJsonState(py::object& cls, const std::type_info& type, Signature<std::string>::Access save,
                     Signature<void, std::string_view>::Access load);

// Raises the error of a type registered with an empty name.
[[noreturn]] void refuseEmptyName(std::string_view typeText);

template <class T>
const LocalTable& localTable();

namespace detail {

// A class member, not a variable template: g++ gives a variable template of a standard
// type (std::array) default visibility, and so one definition per process.
template <class X>
struct SpelledTypes {
    static constexpr auto value = decltype(py::detail::make_caster<X>::name)::types();
};

template <class X>
inline constexpr TypeSpelling spellingOf{py::detail::make_caster<X>::name.text, SpelledTypes<X>::value.data(),
                                         SpelledTypes<X>::value.size() - 1};

template <class M>
std::shared_ptr<void> convertValue(const py::handle& value, const std::type_info& owner, const char* member) {
    if (auto converted = tryCast<M>(value, owner)) {
        requireEnumerators(*converted, member);
        return std::make_shared<M>(std::move(*converted));
    }
    return nullptr;
}

template <class M>
std::shared_ptr<void> copyValue(const void* value) {
    return std::make_shared<M>(*static_cast<const M*>(value));
}

template <class M>
void moveValue(void* target, void* source) {
    *static_cast<M*>(target) = std::move(*static_cast<M*>(source));
}

template <class T, class Mem>
void* fieldOf(void* self, const void* member) {
    return &static_cast<const Mem*>(member)->of(*static_cast<T*>(self));
}

template <class Mem>
void checkMemberValue(const void* member, const void* value) {
    static_cast<const Mem*>(member)->check(*static_cast<const typename Mem::ValueType*>(value));
}

template <class T>
void checkOwnerRules(const void* self) {
    checkRules(*static_cast<const T*>(self));
}

template <class T, class Mem>
void assignThrough(void* self, const void* member, void* value) {
    using M = typename Mem::ValueType;
    static_cast<const Mem*>(member)->assign(*static_cast<T*>(self), std::move(*static_cast<M*>(value)));
}

// Getters: a copy of the value, the conversion of a converted member, or views into the
// owner for records (and lists and maps of them) and enumerations.
template <class M>
py::handle copyOf(const LocalMember& entry, void* self, py::handle, py::return_value_policy policy,
                  py::handle parent) {
    M value(*static_cast<const M*>(entry.of(self)));
    return py::detail::make_caster<M>::cast(
        std::move(value), py::detail::return_value_policy_override<M>::policy(policy), parent);
}

template <class T, class Mem>
py::handle convertedValue(const LocalMember& entry, void* self, py::handle, py::return_value_policy policy,
                          py::handle parent) {
    using G = typename Mem::PyGet;
    G value = static_cast<const Mem*>(entry.member)->pyGetter(*static_cast<const T*>(self));
    return py::detail::make_caster<G>::cast(
        std::move(value), py::detail::return_value_policy_override<G>::policy(policy), parent);
}

PathPtr memberPath(const LocalMember& entry);

template <class M>
py::handle viewsOfMember(const LocalMember& entry, void* self, py::handle object, py::return_value_policy,
                         py::handle) {
    // A collection started while the views are made could run finalizers that reshape
    // the member being walked.
    const PathPtr path = memberPath(entry);
    const CollectorPause pause;
    return viewsOf(object, *entry.owner, path, *static_cast<M*>(entry.of(self))).release();
}

// Runs write, which changes the member of self, keeping the rules: when the member or self
// then breaks them, the member's old value is put back and the refusal raised.
void keepRules(const LocalMember& entry, void* self, void (*write)(void* context), void* context);

template <class W>
void keepingRules(const LocalMember& entry, void* self, W&& write) {
    if (!entry.hasRules()) {
        write();
        return;
    }
    keepRules(entry, self, [](void* context) { (*static_cast<std::remove_reference_t<W>*>(context))(); }, &write);
}

// Moves value into the member of self: through the declared setter, or straight into the
// field.
template <class M>
void writeValue(const LocalMember& entry, void* self, M& value) {
    keepingRules(entry, self, [&] {
        if (entry.assign != nullptr)
            entry.assign(self, entry.member, &value);
        else
            *static_cast<M*>(entry.of(self)) = std::move(value);
    });
}

// Builtin scalars with no conversion of their own: an exact int, float or bool (a number),
// or an exact str (a string), converts without running Python code or allocating anything
// the collector tracks, so nothing can reshape the owner on the way.
template <class M>
constexpr bool isPlainScalar() {
    using C = std::remove_cv_t<M>;
    return (std::is_arithmetic<C>::value && !std::is_same<C, char>::value && !std::is_same<C, wchar_t>::value &&
            !std::is_same<C, char16_t>::value && !std::is_same<C, char32_t>::value) ||
           std::is_same<C, std::string>::value;
}

// A plain scalar written to a plain scalar member goes to self, which the dispatcher has
// just resolved; false when the value is of another type or does not convert: nothing is
// written.
template <class M>
bool assignPlainScalar(const LocalMember& entry, void* self, const py::handle& value) {
    if constexpr (isPlainScalar<M>()) {
        PyObject* const source = value.ptr();
        if constexpr (std::is_same<M, std::string>::value) {
            if (!PyUnicode_CheckExact(source)) return false;
        } else {
            if (!PyLong_CheckExact(source) && !PyFloat_CheckExact(source) && !PyBool_Check(source)) return false;
        }
        py::detail::make_caster<M> caster;
        if (!caster.load(value, true)) return false;
        M converted = py::detail::cast_op<M&&>(std::move(caster));
        writeValue(entry, self, converted);
        return true;
    } else {
        (void)entry;
        (void)self;
        (void)value;
        return false;
    }
}

// Setters: the value is converted first (which may run Python code, reshaping the owner of
// a view), then the object is looked up again and written. A value that does not convert
// is taken as a dict (or pairs that name members): it assigns a record member's own
// members; a member of another type refuses it.
template <class M>
void setFromDictionary(const LocalMember& entry, py::handle object, const py::handle& value) {
    if constexpr (std::is_class<M>::value && isReflected<M>()) {
        const auto writes = dictionaryWrites(localTable<M>(), value, &dictionaryTypeText<M>);
        void* self = resolveAs(object, *entry.owner);
        keepingRules(entry, self, [&] { applyDictionary(entry.of(self), writes); });
    } else {
        toDict(value);
        refuseDictionary(dictionaryTypeText<M>());
    }
}

template <class M>
void setValue(const LocalMember& entry, void* self, py::handle object, py::object& value) {
    if (assignPlainScalar<M>(entry, self, value)) return;
    if constexpr (std::is_copy_constructible<M>::value) {
        if (auto converted = tryCast<M>(value, *entry.owner)) {
            requireEnumerators(*converted, entry.name);
            writeValue(entry, resolveAs(object, *entry.owner), *converted);
            return;
        }
    }
    setFromDictionary<M>(entry, object, value);
}

template <class T, class Mem>
void writeShownValue(void* self, const void* member, const void* value) {
    static_cast<const Mem*>(member)->pySetter(*static_cast<T*>(self), *static_cast<const typename Mem::PySet*>(value));
}

template <class T, class Mem>
void setConverted(const LocalMember& entry, void*, py::handle object, py::object& value) {
    const Mem& member = *static_cast<const Mem*>(entry.member);
    if (auto converted = tryCast<typename Mem::PySet>(value, typeid(T))) {
        requireEnumerators(*converted, member.name);
        T& self = resolved<T>(object);
        keepingRules(entry, &self, [&] { member.pySetter(self, *converted); });
        return;
    }
    setFromDictionary<typename Mem::ValueType>(entry, object, value);
}

}  // namespace detail

namespace detail {
template <class M>
constexpr bool hasOwnJsonForm() {
    if constexpr (isPlainScalar<M>() || (std::is_class<M>::value && isReflected<M>()))
        return false;
    else if constexpr (IsVector<M>::value)
        return !isPlainScalar<typename M::value_type>();
    else
        return std::is_default_constructible<M>::value && std::is_copy_constructible<M>::value;
}

template <class M>
std::shared_ptr<void> readJsonForm(std::string_view document, const char* member) {
    auto value = std::make_shared<M>();
    loadStateFromJSON(*value, document);
    requireEnumerators(*value, member);
    return value;
}

template <class M>
std::string jsonForm(const void* value) {
    return saveStateToJSON(value != nullptr ? *static_cast<const M*>(value) : M());
}

template <class M>
constexpr LocalValue makeLocalValue() {
    LocalValue made;
    if constexpr (std::is_copy_constructible<M>::value) {
        made.convert = &convertValue<M>;
        made.copy = &copyValue<M>;
    }
    if constexpr (std::is_move_assignable<M>::value) made.moveAssign = &moveValue<M>;
    if constexpr (std::is_class<M>::value && isReflected<M>()) made.table = &localTable<M>;
    made.dictionaryText = &dictionaryTypeText<M>;
    if constexpr (hasOwnJsonForm<M>()) {
        made.readJsonForm = &readJsonForm<M>;
        made.jsonForm = &jsonForm<M>;
    }
    return made;
}
}  // namespace detail

template <class M>
inline constexpr LocalValue localValue = detail::makeLocalValue<M>();

}  // namespace trelk::python
