// Entry of the velto module: the interpreter check, the three module functions, the
// binding registry run, and the announcement. Any failure becomes ImportError.
#include "trelk/python/binder.hpp"
#include "trelk/python/extension.hpp"
#include "trelk/python/fork_count.hpp"
#include "trelk/python/instances.hpp"
#include "trelk/python/local.hpp"
#include "trelk/python/module_entry.hpp"
#include "trelk/reflect/naming.hpp"
#include "trelk/python/python_node.hpp"
#include "trelk/python/python_use.hpp"
#include "trelk/python/released_lock.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <Python.h>

#include <exception>
#include <memory>
#include <string>

namespace py = pybind11;

namespace trelk::python {

namespace {

// Indents each part by its number of spaces and puts a newline between parts, none at the end. The
// parts {1, "a"}, {0, ""}, {12, "b"} give " a", an empty line, and "b" after twelve spaces; {12,
// ""} gives a line of twelve spaces.
std::string lines(std::initializer_list<std::pair<int, const char*>> parts) {
    std::string text;
    bool first = true;
    for (const auto& part : parts) {
        if (!first) text += '\n';
        first = false;
        text += std::string(static_cast<std::size_t>(part.first), ' ') + part.second;
    }
    return text;
}

const std::string& setupDoc() {
    // Built on the first call and kept until the program ends, so the pointer that bindModuleBase
    // takes from it stays valid.
    static const std::string doc = lines({
        {1, "Creates the trelk node associated to the python interpreter."},
        {0, ""},
        {12, "Parameters:"},
        {20, "sender_endpoint (string): the hub's pull endpoint, where this node sends its requests and answers. "
             "Example \"tcp://127.0.0.1:15556\""},
        {20, "requests_endpoint (string): the hub's publishing endpoint, where this node receives the messages for "
             "it. Example \"tcp://127.0.0.1:15555\""},
        {20, "nodeID (int): ID associated to the interpreter node."},
        {0, ""},
        {12, "Returns:"},
        {20, "Nothing."},
        {12, ""},
    });
    return doc;
}

const std::string& openDoc() {
    static const std::string doc = lines({
        {1, "Retrieves the content of a remote store by its ID."},
        {12, "Creates a submodule 'name' with instances that will allow the interaction with objects in the remote "
             "store."},
        {12, ""},
        {12, "Parameters:"},
        {20, "nodeID (int): ID associated to the remote node."},
        {20, "name (string): Name that should be given to the submodule holding remote content proxies."},
        {0, ""},
        {12, "Returns:"},
        {20, "Nothing.        "},
        {12, "Throws:"},
        {20, "If the nodeID is not reacheable (tip: check the ZMQ endpoints and their order)."},
        {20, "If the chosen name is already in use."},
        {12, ""},
    });
    return doc;
}

const std::string& closeDoc() {
    static const std::string doc = lines({
        {1, "Removes the content of an already bound remote store by its name."},
        {12, ""},
        {12, "Parameters:"},
        {20, "name (string): Name with which the remote store was registered."},
        {0, ""},
        {12, "Returns:"},
        {20, "Nothing.        "},
        {12, "Throws:"},
        {20, "If the chosen name doesen't exist."},
        {20, "If the chosen name refers to a module that doesen't hold a remote store content."},
        {12, ""},
    });
    return doc;
}

}  // namespace

// Runs one method of the interpreter node, which the call holds meanwhile; the nodes that no
// call holds any more are freed after it.
template <class F>
void withNode(const char* function, F&& method) {
    // The interpreter check comes before the node is touched. The entry made next lives until this
    // function returns, so it also spans the release below.
    refuseSubinterpreter(function);
    const use::Entry entry(function);
    std::shared_ptr<PythonNode> node = PythonNodeSingleton::hold();
    // The exception is kept rather than let through, so the node is given back on failure as well;
    // it is rethrown last.
    const std::exception_ptr failure = failureOf([&] { method(*node); });
    // This call's own reference has to go before release() runs, or the node would still count as
    // held by it.
    node.reset();
    PythonNodeSingleton::release();
    if (failure) std::rethrow_exception(failure);
}

void bindModuleBase(py::module& module) {
    // The setup function captures this handle by value. It holds its own reference to the module,
    // whereas the parameter is gone once binding ends.
    py::module self = module;
    module.def(
        "setup_local_node",
        [self](const std::string& senderEndpoint, const std::string& requestsEndpoint, std::uint64_t nodeId) {
            // Arguments are checked before the node is touched, so a refused endpoint leaves the
            // current node in use.
            refuseNul(senderEndpoint, "sender_endpoint");
            refuseNul(requestsEndpoint, "requests_endpoint");
            refuseSubinterpreter("setup_local_node");
            const use::Entry entry("setup_local_node");
            PythonNodeSingleton::checkProgramRuns();
            // The new node is an argument and is therefore complete before replace() is entered;
            // if its constructor throws, no replacement takes place.
            PythonNodeSingleton::replace(
                std::make_shared<PythonNode>(senderEndpoint, requestsEndpoint, nodeId, self),
                PythonNode::Retirement::replaced);
        },
        setupDoc().c_str());
    module.def(
        "open_remote_node",
        [](std::uint64_t nodeId, const std::string& name) {
            refuseNul(name, "name");
            // Capturing by reference is enough here, because withNode runs the method before it
            // returns.
            withNode("open_remote_node", [&](PythonNode& node) { node.openRemoteNode(nodeId, name); });
        },
        openDoc().c_str());
    module.def(
        "close_remote_node",
        [](const std::string& name) {
            refuseNul(name, "name");
            withNode("close_remote_node", [&](PythonNode& node) { node.closeRemoteNode(name); });
        },
        closeDoc().c_str());
}

}  // namespace trelk::python

// Two levels are needed because # does not expand its operand: used directly on PY_MAJOR_VERSION
// it would give that name instead of its number.
#define VELTO_STRINGIFY2_(x) #x
#define VELTO_STRINGIFY_(x) VELTO_STRINGIFY2_(x)

// The interpreter finds this function by name, so the part after PyInit_ has to match the module
// name. It returns a new reference, or null with a Python error set.
extern "C" PYBIND11_EXPORT PyObject* PyInit_velto() {
    // Adjacent literals join into one string: major 3 and minor 11 give "3.11".
    static const char* builtFor = VELTO_STRINGIFY_(PY_MAJOR_VERSION) "." VELTO_STRINGIFY_(PY_MINOR_VERSION);
    const char* version = Py_GetVersion();
    // Checked before any pybind11 object is made, using only the interpreter's C API.
    if (!trelk::python::versionAccepted(version, builtFor)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, but the interpreter version is "
                     "incompatible: %s.",
                     builtFor, version);
        return nullptr;
    }
    // No error is set on this path, so the called check has to set one itself when it returns
    // false.
    if (!trelk::python::importedInMainInterpreter("velto")) return nullptr;
    // Static because the interpreter keeps using the definition for as long as the module exists.
    static PyModuleDef definition{};
    PyObject* made = nullptr;
    // No C++ exception may cross into the interpreter, which calls this as a C function; a failure
    // is carried out as a pointer and translated below.
    const std::exception_ptr failure = trelk::failureOf([&] {
        trelk::python::shareForkCount();
        trelk::python::use::share();
        py::module module = py::module::create_extension_module("velto", nullptr, &definition);
        // Set before the bindings are made; the failure path at the end clears it again.
        trelk::python::setRootModule(module);
        trelk::python::protectInstances();
        trelk::python::bindModuleBase(module);
        trelk::python::publishExtensionApi(module);
        trelk::python::installWaitCheck();
        trelk::python::Binder::getInstance().bindModule(module);
        // The interpreter node ends while the interpreter still runs.
        py::module::import("atexit").attr("register")(
            py::cpp_function([] {
                trelk::python::PythonNodeSingleton::replace(nullptr, trelk::python::PythonNode::Retirement::exit);
            }));
        py::print("finished bindings");
        // Hands the reference over to the interpreter. As the last step, it leaves the result null
        // if anything earlier threw.
        made = module.release().ptr();
    });
    if (!failure) return made;
    try {
        // Rethrown only to select a handler by type. The Python error comes before std::exception,
        // its base class, which would otherwise catch it first.
        std::rethrow_exception(failure);
    } catch (py::error_already_set& error) {
        const std::string text = error.what();
        // The original Python type survives only in the text: a ValueError raised during binding
        // reaches the importer as an ImportError that mentions it.
        PyErr_SetString(PyExc_ImportError, text.c_str());
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_ImportError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_ImportError, "unknown error while importing velto");
    }
    // Puts an empty handle in place of the root module, so a failed import does not keep the
    // partly bound module referenced there.
    trelk::python::setRootModule(py::module());
    return nullptr;
}
