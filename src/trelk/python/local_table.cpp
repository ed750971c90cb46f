#include "trelk/python/local_table.hpp"
#include "trelk/python/released_lock.hpp"

#include "trelk/reflect/naming.hpp"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace trelk::python {

namespace detail {
namespace {
void* memberStep(void* object, const Path& path) { return static_cast<const LocalMember*>(path.entry)->of(object); }
}  // namespace

PathPtr memberPath(const LocalMember& entry) {
    auto path = std::make_shared<Path>(&memberStep, nullptr);
    path->entry = &entry;
    path->memberName = entry.name;
    return path;
}

void keepRules(const LocalMember& entry, void* self, void (*write)(void* context), void* context) {
    const LocalValue& type = *entry.value;
    std::shared_ptr<void> old = type.copy != nullptr ? type.copy(entry.of(self)) : nullptr;
    write(context);
    try {
        entry.checkWritten(self);
    } catch (...) {
        if (old != nullptr && type.moveAssign != nullptr) type.moveAssign(entry.of(self), old.get());
        throw;
    }
}
}  // namespace detail

namespace {
// The property functions of a member: the class, then the table entry they reach are the
// data of each function object, read back by the dispatchers below.
struct MemberFunction : py::cpp_function {
    MemberFunction(py::handle (*impl)(py::detail::function_call&), const LocalMember& member, const char* text,
                   const std::type_info* const* types, std::size_t args) {
        auto record = make_function_record();
        record->data[0] = const_cast<std::type_info*>(member.owner);
        record->data[1] = const_cast<LocalMember*>(&member);
        record->impl = impl;
        record->nargs_pos = static_cast<std::uint16_t>(args);
        initialize_generic(std::move(record), text, types, args);
    }
};

py::cpp_function memberFunction(py::handle (*impl)(py::detail::function_call&), const LocalMember& member,
                                const char* text, const std::type_info* const* types, std::size_t args) {
    MemberFunction function(impl, member, text, types, args);
    return std::move(static_cast<py::cpp_function&>(function));
}

const LocalMember& memberOf(const py::detail::function_call& call) {
    return *static_cast<const LocalMember*>(call.func.data[1]);
}

// The arguments are converted before the receiver is looked up: converting them may run
// Python code that reshapes its owner.
void* receiver(const py::detail::function_call& call) {
    void* self = detail::resolveSelf(call);
    if (self == nullptr) throw py::reference_cast_error();
    return self;
}

py::handle getMember(py::detail::function_call& call) {
    if (!detail::matchSelf(call)) return PYBIND11_TRY_NEXT_OVERLOAD;
    void* self = receiver(call);
    const LocalMember& member = memberOf(call);
    return member.get(member, self, call.args[0], call.func.policy, call.parent);
}

py::handle setMember(py::detail::function_call& call) {
    if (!detail::matchSelf(call)) return PYBIND11_TRY_NEXT_OVERLOAD;
    py::object value = py::reinterpret_borrow<py::object>(call.args[1]);
    void* self = receiver(call);
    const LocalMember& member = memberOf(call);
    member.set(member, self, call.args[0], value);
    return py::none().release();
}

py::detail::function_record* recordOf(const py::cpp_function& function) {
    const py::handle self = PyCFunction_GET_SELF(py::detail::get_function(function).ptr());
    return py::reinterpret_borrow<py::capsule>(self).get_pointer<py::detail::function_record>();
}

// A class, as the binding library's class template defines a property on it.
struct ClassObject : py::detail::generic_type {
    using generic_type::generic_type;
    using generic_type::def_property_static_impl;
    using generic_type::initialize;

    void defineProperty(const char* name, const py::cpp_function& getter, const py::cpp_function& setter) {
        for (const py::cpp_function* function : {&getter, &setter}) {
            py::detail::function_record* record = recordOf(*function);
            record->is_method = true;
            record->scope = *this;
        }
        def_property_static_impl(name, getter, setter, recordOf(getter));
    }
};
}  // namespace

void defineProperties(py::module& root, py::handle cls, const LocalTable& table) {
    using namespace py::detail;
    static constexpr auto setterText =
        const_name("(") + argument_loader<AnySelf, py::object>::arg_names + const_name(") -> ") +
        make_caster<void_type>::name;
    auto setterTypes = decltype(setterText)::types();
    static constexpr auto getterHead = const_name("(") + argument_loader<AnySelf>::arg_names + const_name(") -> ");
    auto owner = py::reinterpret_borrow<ClassObject>(cls);
    std::vector<const std::type_info*> getterTypes;
    for (const LocalMember& member : table) {
        if (member.get == nullptr) continue;
        member.ensureBound(root);
        const TypeSpelling& result = *member.getterResult;
        const std::string getterText = getterHead.text + std::string(result.text);
        getterTypes.assign({table.type});
        getterTypes.insert(getterTypes.end(), result.types, result.types + result.typeCount);
        getterTypes.push_back(nullptr);
        py::cpp_function getter = memberFunction(&getMember, member, getterText.c_str(), getterTypes.data(), 1);
        setterTypes[0] = table.type;
        py::cpp_function setter = memberFunction(&setMember, member, setterText.text, setterTypes.data(), 2);
        owner.defineProperty(snakeCase(member.name).c_str(), getter, setter);
    }
}

py::object makeClass(py::handle scope, const char* name, const ClassLayout& layout, bool dynamicAttributes) {
    py::detail::type_record record;
    record.scope = scope;
    record.name = name;
    record.type = layout.type;
    record.type_size = layout.size;
    record.type_align = layout.align;
    record.holder_size = layout.holderSize;
    record.init_instance = layout.initInstance;
    record.dealloc = layout.dealloc;
    record.default_holder = true;
    record.operator_new = layout.operatorNew;
    for (std::size_t i = 0; i < layout.baseCount; ++i) record.add_base(*layout.bases[i].type, layout.bases[i].cast);
    record.dynamic_attr = dynamicAttributes;
    ClassObject cls;
    try {
        // Bound in the scope, which may run the program's code (a module class's __setattr__).
        stoppedHere([&] { cls.initialize(record); });
    } catch (...) {
        // The interpreter's end unwinds the thread (the scope's __setattr__ gave the lock up):
        // the references are left to the process's end.
        if (!holdsInterpreterLock()) {
            record.bases.release();
            cls.release();
        }
        throw;
    }
    return std::move(cls);
}

// The holder sits right after the value pointer.
void initInstance(py::detail::instance* instance, const void* holder, const ClassLayout& layout) {
    auto value = instance->get_value_and_holder(py::detail::get_type_info(*layout.type));
    if (!value.instance_registered()) {
        py::detail::register_instance(instance, value.value_ptr(), value.type);
        value.set_instance_registered();
    }
    if (holder != nullptr || instance->owned) {
        layout.makeHolder(&value.vh[1], value.value_ptr(), const_cast<void*>(holder));
        value.set_holder_constructed();
    }
}

void deallocate(py::detail::value_and_holder& value, const ClassLayout& layout) {
    // A Python error set while the instance goes is kept from the destructor's code.
    py::error_scope scope;
    if (value.holder_constructed()) {
        layout.dropHolder(&value.vh[1]);
        value.set_holder_constructed(false);
    } else {
        py::detail::call_operator_delete(value.value_ptr(), value.type->type_size, value.type->type_align);
    }
    value.value_ptr() = nullptr;
}

void defineJsonState(py::object& cls, const std::type_info& type, Signature<std::string>::Access save,
                     Signature<void, std::string_view>::Access load) {
    defineShared(cls, "to_json", Signature<std::string>{}, type, nullptr, save);
    defineShared(cls, "from_json", Signature<void, std::string_view>{}, type, nullptr, load);
}

void refuseEmptyName(std::string_view typeText) {
    throw std::invalid_argument("The type T = " + std::string(typeText) + " is registered with an empty name!" +
                                " Ensure that the correct trelk bindings are included in the module source." +
                                " Verify the class registration and recompile the module!");
}

namespace detail {
namespace {
// The interpreter's arena allocator from the first long list on: arenas freed are kept,
// up to keptArenaBytes, and handed out again before new ones are asked of the one in place
// before; new ones are mapped ahead while a long list is made. The interpreter calls it
// with the GIL held only.
class ArenaReuse {
public:
    static ArenaReuse& installed() {
        // Never destroyed: the interpreter frees arenas until its very end.
        static ArenaReuse* const reuse = new ArenaReuse;
        return *reuse;
    }

    int prefaulting = 0;  // the ArenaPrefault scopes open

private:
    ArenaReuse() {
        kept_.reserve(keptArenaBytes / (std::size_t{256} << 10));
        PyObject_GetArenaAllocator(&previous_);
        PyObjectArenaAllocator self{this, &alloc, &release};
        PyObject_SetArenaAllocator(&self);
    }

    static void* alloc(void* context, std::size_t bytes) {
        auto& self = *static_cast<ArenaReuse*>(context);
        if (bytes == self.size_ && !self.kept_.empty()) {
            void* arena = self.kept_.back();
            self.kept_.pop_back();
            return arena;
        }
        void* arena = self.previous_.alloc(self.previous_.ctx, bytes);
        if (arena != nullptr && self.prefaulting > 0) ArenaPrefault::prefault(arena, bytes);
        return arena;
    }

    static void release(void* context, void* arena, std::size_t bytes) {
        auto& self = *static_cast<ArenaReuse*>(context);
        // Arenas are all of one size; one of another is not kept.
        if (self.kept_.empty() && bytes > 0 && bytes <= keptArenaBytes) self.size_ = bytes;
        if (arena != nullptr && bytes == self.size_ && (self.kept_.size() + 1) * bytes <= keptArenaBytes &&
            self.kept_.size() < self.kept_.capacity()) {
            self.kept_.push_back(arena);
            return;
        }
        self.previous_.free(self.previous_.ctx, arena, bytes);
    }

    PyObjectArenaAllocator previous_{};
    std::vector<void*> kept_;  // never grows past its first capacity: no allocation here
    std::size_t size_ = 0;
};
}  // namespace

ArenaPrefault::ArenaPrefault() { ++ArenaReuse::installed().prefaulting; }
ArenaPrefault::~ArenaPrefault() { --ArenaReuse::installed().prefaulting; }
}  // namespace detail

py::list unsignedIntList(const std::uint64_t* values, std::size_t count) {
    struct Made {
        std::uint64_t value;
        PyObject* object;  // borrowed from the list
    };
    constexpr std::size_t sharedFrom = 16384, slots = std::size_t{1} << 16;
    py::list list(static_cast<Py_ssize_t>(count));
    PyObject** items = reinterpret_cast<PyListObject*>(list.ptr())->ob_item;
    if (count < sharedFrom) {
        for (std::size_t i = 0; i < count; ++i)
            if ((items[i] = PyLong_FromUnsignedLongLong(values[i])) == nullptr) throw py::error_already_set();
        return list;
    }
    detail::ArenaPrefault::prefault(items, count * sizeof(PyObject*));
    const detail::ArenaPrefault arenas;
    std::vector<Made> made(slots, Made{0, nullptr});
    for (std::size_t i = 0; i < count; ++i) {
        Made& slot = made[values[i] & (slots - 1)];
        if (slot.object != nullptr && slot.value == values[i]) {
            Py_INCREF(slot.object);
            items[i] = slot.object;
        } else {
            if ((items[i] = PyLong_FromUnsignedLongLong(values[i])) == nullptr) throw py::error_already_set();
            slot = Made{values[i], items[i]};
        }
    }
    return list;
}

}  // namespace trelk::python
