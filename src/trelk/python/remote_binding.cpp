#include "trelk/python/remote_binding.hpp"

namespace trelk::python {

std::unordered_map<std::string, Remote::Rule>& Remote::rules() {
    static auto* table = new std::unordered_map<std::string, Rule>();
    return *table;
}

bool Remote::reservedName(const std::string& name) {
    const bool dunder = name.size() > 4 && name.compare(0, 2, "__") == 0 && name.compare(name.size() - 2, 2, "__") == 0;
    return name == "is_open" || dunder;
}

void Remote::executeBindingRule(py::module& module, const remote::ChannelRef& channel, ElementDescription element) {
    if (element.name.empty()) throw std::runtime_error("Trying to bind element with empty name!");
    if (reservedName(element.name)) {
        // The store module's own names stay; the element is left out, with a warning.
        const std::string text = "Element '" + element.name + "' of store " + std::to_string(element.ref.storeId) +
                                 " is not bound: the name belongs to the store module itself";
        if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) throw py::error_already_set();
        return;
    }
    const auto found = rules().find(element.typeName);
    if (found == rules().end())
        throw std::runtime_error("No remote binding rule has been provided for element type: " + element.typeName);
    found->second(module, channel, std::move(element));
}

}  // namespace trelk::python
