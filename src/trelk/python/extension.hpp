// Modules that extend velto from outside it (the test module velto_sim) are built with
// their own copy of the binding layer. What must be one per process they reach through
// this table, which velto publishes as the capsule velto._C_API: the remote rules its
// interpreter node applies, its binding registry, its remote time limits, its transport
// limits, the hook of its content reports and its interpreter node.
#pragma once

#include "trelk/python/binder.hpp"
#include "trelk/python/python_node.hpp"
#include "trelk/python/remote_binding.hpp"

#include <chrono>
#include <cstddef>

namespace trelk::python {

struct ExtensionApi {
    std::size_t size = sizeof(ExtensionApi);
    std::unordered_map<std::string, Remote::Rule>* remoteRules = nullptr;
    const Binder* binder = nullptr;
    void (*setTimeLimits)(std::chrono::milliseconds memberRead, std::chrono::milliseconds methodCall,
                          std::chrono::milliseconds contentRequest) = nullptr;
    void (*setTransportLimits)(std::size_t maxMessageSize, std::size_t maxQueuedBytes) = nullptr;
    // A function its dispatchers call as each takes a content report (setReportTakenHook).
    void (*setReportTakenHook)(void (*hook)()) = nullptr;
    // The interpreter node; nullptr before setup_local_node.
    PythonNode* (*interpreterNode)() = nullptr;
};

// Adds velto's table to its module.
void publishExtensionApi(pybind11::module& velto);

// In an extending module: imports velto, takes its table and makes this copy of the
// binding layer file remote rules into velto's. Throws std::runtime_error when the
// table is missing or of another layout.
const ExtensionApi& adoptExtensionApi();

}  // namespace trelk::python
