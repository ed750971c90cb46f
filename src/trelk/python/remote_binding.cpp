#include "trelk/python/remote_binding.hpp"
#include "trelk/python/released_lock.hpp"

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <unordered_set>

namespace trelk::python {

namespace {
std::unordered_map<std::string, Remote::Rule>*& rulesSlot() {
    static auto* table = new std::unordered_map<std::string, Remote::Rule>();
    return table;
}
}  // namespace

std::unordered_map<std::string, Remote::Rule>& Remote::rules() { return *rulesSlot(); }

void Remote::share(std::unordered_map<std::string, Rule>& table) { rulesSlot() = &table; }

void Remote::addRule(const std::string& name, std::string_view typeText, RuleFunction rule) {
    if (name.empty()) throw std::runtime_error("Type = " + std::string(typeText) + " registered with empty name!");
    if (rules().count(name)) return;
    rules().emplace(name, rule);
}

py::object Remote::makeProxy(py::module& module, const remote::ChannelRef& channel, const ElementDescription& element) {
    if (element.name.empty()) throw std::runtime_error("Trying to bind element with empty name!");
    const auto found = rules().find(element.typeName);
    if (found == rules().end())
        throw std::runtime_error("No remote binding rule has been provided for element type: " + element.typeName);
    return found->second(module, channel, element);
}

namespace {
// The classes of whole values' proxies, in the data that pybind11 shares between modules.
std::unordered_set<const PyTypeObject*>& valueProxyClasses() {
    static auto& classes =
        py::get_or_create_shared_data<std::unordered_set<const PyTypeObject*>>("trelk_value_proxy_classes_v1");
    return classes;
}
}  // namespace

bool isProxy(PyObject* value) {
    static PyObject* const marker = PyUnicode_InternFromString("__trelk_proxy_object__");
    PyTypeObject* type = Py_TYPE(value);
    // Looked up in the class and its bases' dictionaries, not through getattr: no descriptor runs.
    return (marker != nullptr && _PyType_Lookup(type, marker) == Py_True) || valueProxyClasses().count(type) != 0;
}

namespace detail {

namespace {

const std::type_info* const noTextTypes[] = {nullptr};

using Arguments = std::vector<std::unique_ptr<ProxyArgument>>;

// The arguments back to back, as their tuple's binary form.
void saveArguments(Buffer& bytes, const Arguments& arguments) {
    BufferStreamBuf buffer(bytes);
    std::ostream stream(&buffer);
    cereal::ComposablePortableBinaryOutputArchive archive(stream);
    for (const auto& argument : arguments) argument->save(archive);
}

// The arguments behind room for the frame's header and `element`'s path, which the
// element then writes in front of them instead of copying them (see Element::encode).
Payload argumentPayload(const remote::Element& element, const Arguments& arguments) {
    const std::size_t front = Payload::frameRoom + element.pathRoom();
    Buffer bytes;
    bytes.reserve(256 + front);
    bytes.resize(front);
    saveArguments(bytes, arguments);
    return Payload(std::move(bytes), front);
}

const ValueType& storeReferenceType() { return valueType<std::tuple<std::uint64_t, std::uint64_t>>(); }

// The call of every proxy function. The arguments are converted before the receiver is
// looked up, since converting them may run Python code that reshapes its owner; their
// values are taken once all are converted.
py::handle callProxy(py::detail::function_call& call) {
    const ProxyEntry& entry = *static_cast<const ProxyEntry*>(call.func.data[1]);
    const ProxyClass& owner = *entry.owner;
    if (!matchSelf(call)) return PYBIND11_TRY_NEXT_OVERLOAD;
    const use::Entry inside("a proxy's call");
    Arguments arguments(entry.params.size());
    bool loaded = true;
    // Converting and taking the values may run the program's code (__index__, a mapping's keys()).
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        arguments[i] = stoppedHere([&] { return entry.params[i]->load(call.args[i + 1], call.args_convert[i + 1]); });
        loaded = loaded && arguments[i] != nullptr;
    }
    if (!loaded) return PYBIND11_TRY_NEXT_OVERLOAD;
    void* self = resolveSelf(call);
    if (self == nullptr) throw py::reference_cast_error();
    try {
        stoppedHere([&] {
            for (auto& argument : arguments) argument->take();
        });
    } catch (const py::reference_cast_error&) {
        // None for a record argument: the failed overload match the binding library
        // reports, unless the function (a member's setter) or the argument's type takes
        // None for no value at all, which raises a RuntimeError with an empty text.
        // A member of a type that refuses None gives the failed overload match.
        if (entry.kind == ProxyEntry::Kind::set && !owner.refusesNone) throw std::runtime_error("");
        if (entry.kind != ProxyEntry::Kind::propertySet) {
            std::vector<const std::type_info*> types;
            for (const ValueType* param : entry.params) types.push_back(param->type);
            if (givesNoneForNoValue(call, types.data(), types.size())) throw std::runtime_error("");
        }
        throw;
    }
    std::shared_ptr<void> result;
    switch (entry.kind) {
    case ProxyEntry::Kind::get:
    case ProxyEntry::Kind::propertyGet: {
        const remote::Member& member = owner.member(self, entry.name);
        result = runGuarded([&] { return member.get(entry.result->decode); });
        break;
    }
    case ProxyEntry::Kind::set:
    case ProxyEntry::Kind::propertySet: {
        arguments[0]->requireEnumerators(entry.name);
        // A set is not answered: what the value's rules refuse is refused here, as a local
        // set refuses it, before anything is sent.
        arguments[0]->checkRules(owner.valueRule != nullptr ? owner.valueRule(self) : entry.rule);
        const remote::Member& member = owner.member(self, entry.name);
        member.set(argumentPayload(member, arguments));
        return py::none().release();
    }
    case ProxyEntry::Kind::call: {
        result = runGuarded([&] {
            for (const auto& argument : arguments) argument->requireEnumerators(nullptr);
            const remote::MemberFunction& method = owner.method(self, entry.name);
            return method.invoke(argumentPayload(method, arguments), entry.result->decode);
        });
        break;
    }
    case ProxyEntry::Kind::subObject: {
        for (const auto& argument : arguments) argument->requireEnumerators(nullptr);
        const remote::MemberFunction& method = owner.method(self, entry.name);
        Buffer bytes;
        saveArguments(bytes, arguments);
        return entry.handle(remote::Element(owner.element(self), method.id(), std::move(bytes)), entry.rule).release();
    }
    case ProxyEntry::Kind::storeReference: {
        const StoreRef ref = owner.element(self).getReference();
        result = std::make_shared<std::tuple<std::uint64_t, std::uint64_t>>(ref.storeId, ref.objId);
        return storeReferenceType().toPython(result, call.func.policy, call.parent);
    }
    }
    return entry.result->toPython(result, call.func.policy, call.parent);
}

// The binding library's function object of one entry, its signature text that of a
// function taking the class itself and the entry's types.
class ProxyFunction : public py::cpp_function {
public:
    template <class... Extra>
    ProxyFunction(const ProxyEntry& entry, const Extra&... extra) {
        using namespace py::detail;
        auto record = make_function_record();
        function_record* rec = record.get();
        rec->data[0] = const_cast<std::type_info*>(entry.owner->type);
        rec->data[1] = const_cast<ProxyEntry*>(&entry);
        rec->impl = &callProxy;
        rec->nargs_pos = static_cast<std::uint16_t>(entry.params.size() + 1);
        process_attributes<Extra...>::init(extra..., rec);
        std::string text = "({%}";
        std::vector<const std::type_info*> types{entry.owner->type};
        auto add = [&](const ValueType& type) {
            text += type.text;
            types.insert(types.end(), type.textTypes, type.textTypes + type.textTypeCount);
        };
        for (const ValueType* param : entry.params) {
            text += ", {";
            add(*param);
            text += "}";
        }
        text += ") -> ";
        if (entry.kind == ProxyEntry::Kind::subObject) {
            text += "%";
            types.push_back(entry.handleType);
        } else if (entry.kind == ProxyEntry::Kind::storeReference) {
            add(storeReferenceType());
        } else if (entry.result != nullptr) {
            add(*entry.result);
        } else {
            add(voidValueType());
        }
        types.push_back(nullptr);
        initialize_generic(std::move(record), text.c_str(), types.data(), entry.params.size() + 1);
    }
};

// The class whose functions define properties on any proxy class.
struct AnyProxy {};

}  // namespace

const ValueType voidValue{&typeid(void), "None", noTextTypes, 0, nullptr, nullptr,
                          [](std::shared_ptr<void>&, py::return_value_policy, py::handle) {
                              return py::none().release();
                          }};

const ValueType& voidValueType() { return voidValue; }

py::object ownedObject(void* value, const std::type_info& type, void (*drop)(void*)) {
    const py::detail::type_info* info = py::detail::get_type_info(type);
    py::handle object;
    if (info != nullptr)
        object = py::detail::type_caster_generic::cast(value, py::return_value_policy::take_ownership, py::handle(),
                                                       info, nullptr, nullptr);
    if (!object) {
        drop(value);
        if (info == nullptr) throw py::cast_error("an unbound proxy class");
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(object);
}

namespace {
// No collection, nor the callbacks and finalizers it runs, while it lives.
class CollectorPaused {
public:
    CollectorPaused() {
#if PY_VERSION_HEX >= 0x030A0000
        wasEnabled_ = PyGC_Disable() != 0;
#else
        py::module gc = py::module::import("gc");
        wasEnabled_ = gc.attr("isenabled")().cast<bool>();
        gc.attr("disable")();
#endif
    }
    CollectorPaused(const CollectorPaused&) = delete;
    CollectorPaused& operator=(const CollectorPaused&) = delete;
    ~CollectorPaused() {
        if (!wasEnabled_) return;
#if PY_VERSION_HEX >= 0x030A0000
        PyGC_Enable();
#else
        const py::error_scope kept;
        if (PyObject* gc = PyImport_ImportModule("gc")) {
            PyObject* done = PyObject_CallMethod(gc, "enable", nullptr);
            Py_XDECREF(done);
            Py_DECREF(gc);
        }
        PyErr_Clear();
#endif
    }

private:
    bool wasEnabled_ = false;
};

}  // namespace

void prepareProxyClass(const ProxyClassPlan& plan, std::vector<const std::type_info*>& seen) {
    if (py::detail::get_type_info(*plan.type) != nullptr) return;
    if (std::find(seen.begin(), seen.end(), plan.type) != seen.end()) return;
    seen.push_back(plan.type);
    for (const ProxyEntryPlan* entry = plan.entries; entry != plan.entries + plan.count; ++entry) {
        entry->ensureBound(rootModule());
        if (entry->resultClass != nullptr) entry->resultClass->prepare(seen);
    }
}

void makeProxyClass(py::module& module, const std::string& name, const ClassLayout& layout, bool wholeValue,
                    const std::function<ProxyClass*()>& table, MadeClasses& made) {
    if (py::detail::get_type_info(*layout.type) != nullptr) return;
    // In a plain module of the same name: making the class there runs no module class's
    // __getattr__ or __setattr__.
    PyObject* moduleName = PyModule_GetNameObject(module.ptr());
    if (moduleName == nullptr) throw py::error_already_set();
    const auto scopeName = py::reinterpret_steal<py::object>(moduleName);
    PyObject* scope = PyModule_NewObject(scopeName.ptr());
    if (scope == nullptr) throw py::error_already_set();
    py::object cls = makeClass(py::reinterpret_steal<py::object>(scope), name.c_str(), layout);
    cls.inc_ref();  // kept for the process
    if (wholeValue) valueProxyClasses().insert(reinterpret_cast<PyTypeObject*>(cls.ptr()));
    made.emplace_back(name, cls);
    defineProxyFunctions(cls, *table());
}

void makeProxyClass(py::module& module, const ProxyClassPlan& plan, MadeClasses& made) {
    // Filed before the classes of its entries' results are made: one of them may need it.
    makeProxyClass(module, proxyClassPrefix + plan.registerName() + "__", *plan.layout, false, [&] {
        auto* table = new ProxyClass{plan.type, plan.member, plan.method, plan.element, {}};
        table->refusesNone = refusesNone(*plan.owner);
        for (const ProxyEntryPlan* entry = plan.entries; entry != plan.entries + plan.count; ++entry) {
            if (entry->kind == ProxyEntry::Kind::get) {
                table->add(ProxyEntry::Kind::get, entry->name).result = entry->result;
                ProxyEntry& setter = table->add(ProxyEntry::Kind::set, entry->name);
                setter.params = {entry->result};
                setter.rule = entry->rule;
                continue;
            }
            if (entry->resultClass != nullptr) entry->resultClass->make(module, made);
            ProxyEntry& added = table->add(entry->kind, entry->name);
            added.params.assign(entry->params, entry->params + entry->paramCount);
            added.result = entry->result;
            added.handle = entry->handle;
            added.handleType = entry->handleType;
            added.rule = entry->rule;
        }
        table->add(ProxyEntry::Kind::storeReference, "get_store_reference");
        return table;
    }, made);
}

void makeAndPublish(py::module& module, void (*make)(py::module& module, MadeClasses& made)) {
    MadeClasses made;
    {
        const CollectorPaused paused;
        make(module, made);
    }
    for (const auto& cls : made)
        if (stoppedHere([&] { return PyObject_SetAttrString(module.ptr(), cls.first.c_str(), cls.second.ptr()); }) !=
            0)
            throw py::error_already_set();
}

void defineProxyFunctions(py::handle cls, const ProxyClass& table) {
    auto proxyClass = py::reinterpret_borrow<py::class_<AnyProxy>>(cls);
    for (auto entry = table.entries.begin(); entry != table.entries.end(); ++entry) {
        switch (entry->kind) {
        case ProxyEntry::Kind::get: {
            ProxyFunction getter(*entry);
            ++entry;  // the member's setter
            ProxyFunction setter(*entry);
            proxyClass.def_property(snakeCase(entry->name).c_str(), static_cast<const py::cpp_function&>(getter),
                                    static_cast<const py::cpp_function&>(setter));
            break;
        }
        case ProxyEntry::Kind::propertyGet:
        case ProxyEntry::Kind::propertySet: {
            const char* name = entry->kind == ProxyEntry::Kind::propertyGet ? "get" : "set";
            ProxyFunction function(*entry, py::name(name), py::is_method(cls),
                                   py::sibling(py::getattr(cls, name, py::none())));
            py::detail::add_class_method(proxyClass, name, function);
            break;
        }
        default: {
            const std::string name = entry->kind == ProxyEntry::Kind::storeReference ? entry->name : snakeCase(entry->name);
            ProxyFunction function(*entry, py::name(name.c_str()), py::is_method(cls),
                                   py::sibling(py::getattr(cls, name.c_str(), py::none())));
            py::setattr(cls, name.c_str(), function);
        }
        }
    }
    if (table.element != nullptr) cls.attr("__trelk_proxy_object__") = true;
}

}  // namespace detail

}  // namespace trelk::python
