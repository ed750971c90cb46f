/*
 * Collects binding functions that static initializers file through fileBinding, and replays them
 * into a Python module when bindModule is called.
 */
#include "trelk/python/binder.hpp"

#include <stdexcept>

namespace trelk::python {

Binder& Binder::getInstance() {
    // Built on first use, so a registration made during static initialization finds it ready
    // whatever order the source files initialize in.
    static Binder instance;
    return instance;
}

bool Binder::addBindingFunction(const std::string& key, BindingFunction function) {
    if (!functions_.emplace(key, std::move(function)).second)
        throw std::runtime_error("Binding function for \"" + key + "\" was already registered!\n");
    return true;
}

void Binder::bindModule(pybind11::module& module) {
    // The map sorts by full key, so the prefixes set the phases: trelk_bind_free_ sorts before
    // trelk_bind_local_, and that before trelk_bind_remote_.
    for (auto& entry : functions_) {
        if (!entry.second) throw std::bad_function_call();
        entry.second(module);
    }
    for (auto& function : handWritten_) function(module);
}

bool Binder::addHandWrittenClass(BindingFunction function) {
    // There is no key here, so a function added twice runs twice.
    handWritten_.push_back(std::move(function));
    return true;
}

std::vector<std::string> Binder::keys() const {
    std::vector<std::string> out;
    for (const auto& entry : functions_) out.push_back(entry.first);
    return out;
}

bool operator+(const std::string& key, BindingFunction&& function) {
    return Binder::getInstance().addBindingFunction(key, std::move(function));
}

bool fileBinding(const char* prefix, std::string_view text, void (*function)(pybind11::module&)) {
    return Binder::getInstance().addBindingFunction(std::string(prefix).append(text), BindingFunction(function));
}

}  // namespace trelk::python
