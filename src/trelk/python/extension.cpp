/*
 * Hands out the address of one static table as a Python capsule, and on the importing side fetches
 * it, compares its size and only then joins the remote rules.
 */
#include "trelk/python/extension.hpp"

#include "trelk/node/dispatcher.hpp"
#include "trelk/node/zmq/transport_limits.hpp"

#include <stdexcept>

namespace trelk::python {

namespace {
// PyCapsule_Import splits this name at the dot into module and attribute, so the last part must
// stay the name the capsule is added under.
constexpr const char* capsuleName = "velto._C_API";
}  // namespace

void publishExtensionApi(pybind11::module& velto) {
    // The capsule keeps this address, not a copy, so the table must outlive it.
    static const ExtensionApi api = [] {
        ExtensionApi table;
        table.remoteRules = &Remote::rules();
        table.binder = &Binder::getInstance();
        table.setTimeLimits = &remote::TimeLimits::set;
        table.setTransportLimits = &TransportLimits::set;
        table.setReportTakenHook = &setReportTakenHook;
        table.interpreterNode = []() -> PythonNode* { return PythonNodeSingleton::instance.get(); };
        return table;
    }();
    velto.add_object("_C_API", pybind11::capsule(&api, capsuleName));
}

const ExtensionApi& adoptExtensionApi() {
    pybind11::module::import("velto");
    const auto* api = static_cast<const ExtensionApi*>(PyCapsule_Import(capsuleName, 0));
    if (api == nullptr) throw pybind11::error_already_set();
    if (api->size != sizeof(ExtensionApi))
        throw std::runtime_error("velto was built from other sources than this module");
    Remote::share(*api->remoteRules);
    return *api;
}

}  // namespace trelk::python
