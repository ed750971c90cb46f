// The binding registry: every binding unit files, while the library loads, one function
// per local class, remote rule and free function it provides; the module entry runs
// them in key order at import.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace trelk::python {

using BindingFunction = std::function<void(pybind11::module&)>;

class Binder {
public:
    static Binder& getInstance();

    // Throws std::runtime_error when the key is taken.
    bool addBindingFunction(const std::string& key, BindingFunction function);
    // Runs every function with the module, in ascending key order, then the hand-written
    // classes in the order they were added.
    void bindModule(pybind11::module& module);
    bool addHandWrittenClass(BindingFunction function);
    std::vector<std::string> keys() const;

private:
    Binder() = default;
    std::map<std::string, BindingFunction> functions_;
    std::vector<BindingFunction> handWritten_;
};

bool operator+(const std::string& key, BindingFunction&& function);
// Files function under the key prefix + text: what a registration line compiles to.
bool fileBinding(const char* prefix, std::string_view text, void (*function)(pybind11::module&));

}  // namespace trelk::python
