#include "trelk/python/remote_binding.hpp"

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

void Remote::executeBindingRule(py::module& module, const remote::ChannelRef& channel, ElementDescription element) {
    if (element.name.empty()) throw std::runtime_error("Trying to bind element with empty name!");
    const auto found = rules().find(element.typeName);
    if (found == rules().end())
        throw std::runtime_error("No remote binding rule has been provided for element type: " + element.typeName);
    found->second(module, channel, std::move(element));
}

}  // namespace trelk::python
