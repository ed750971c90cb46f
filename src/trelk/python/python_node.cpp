#include "trelk/python/python_node.hpp"

#include "trelk/node/rpc.hpp"
#include "trelk/python/remote_binding.hpp"
#include "trelk/reflect/scope_guard.hpp"

#include <Python.h>

#include <cstdio>
#include <iterator>

namespace py = pybind11;

namespace trelk {

std::future<std::vector<ElementDescription>> getStoreContent(remote::ChannelLink& channel, std::uint64_t storeId) {
    auto rpc = makeRPCFuture<std::vector<ElementDescription>>();
    messages::Call call;
    call.header = messages::Header{0, storeId, noId, StoreCommand::report, 0};
    call.onResponse = std::move(rpc.onResponse);
    call.onError = std::move(rpc.onError);
    call.keepHandlersFor = remote::TimeLimits::contentRequest();
    channel.enqueue(Message(std::move(call)));
    return std::move(rpc.future);
}

StoreContent requestStoreContent(remote::ChannelLink& channel, std::uint64_t storeId, std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    struct Answer {
        std::promise<StoreContent> promise;
        std::atomic<bool> given{false};
        std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
        // Why the local node could not send the latest request; empty once one left.
        std::mutex mutex;
        std::string refusal;
    };
    auto answer = std::make_shared<Answer>();
    auto future = answer->promise.get_future();
    const auto start = Clock::now();
    const auto deadline = start + limit;
    const auto refusalsEnd = start + std::min<std::chrono::milliseconds>(limit, reconnectGrace);
    auto resendIn = std::chrono::milliseconds(50);
    for (;;) {
        messages::Call call;
        call.header = messages::Header{0, storeId, noId, StoreCommand::report, 0};
        call.onResponse = [answer](std::istream& stream) {
            if (answer->given.exchange(true)) return;
            try {
                StoreContent content;
                content.elements = deserializeElement<std::vector<ElementDescription>>(stream);
                // A node that knows incarnations tells its store's after the content.
                if (stream.peek() != std::char_traits<char>::eof())
                    content.incarnation = deserializeElement<std::uint64_t>(stream);
                answer->promise.set_value(std::move(content));
            } catch (...) {
                answer->promise.set_exception(std::current_exception());
            }
        };
        // The local node refused to send (no connection to the hub, the store closed): a
        // node restarting on the same endpoints may be connected to shortly, so the
        // request is made again for a while.
        call.onError = [answer](const std::string& text) {
            std::lock_guard<std::mutex> lock(answer->mutex);
            answer->refusal = text;
        };
        {
            std::lock_guard<std::mutex> lock(answer->mutex);
            answer->refusal.clear();
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        call.keepHandlersFor = std::max(left, std::chrono::milliseconds(1));
        call.abandoned = answer->abandoned;
        channel.enqueue(Message(std::move(call)));
        // The first answer ends the wait; the handlers of the other requests are dropped.
        OnScopeExit dropRest([&] { answer->abandoned->store(true); });
        const auto resendAt = std::min(Clock::now() + resendIn, deadline);
        for (auto now = Clock::now(); now < resendAt; now = Clock::now()) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(resendAt - now);
            if (future.wait_for(std::min<std::chrono::microseconds>(left, remote::waitCheckInterval)) ==
                std::future_status::ready)
                return future.get();
            remote::runWaitCheck();
        }
        if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return future.get();
        std::string refusal;
        {
            std::lock_guard<std::mutex> lock(answer->mutex);
            refusal = answer->refusal;
        }
        const auto now = Clock::now();
        if (!refusal.empty() && now >= refusalsEnd) throw std::runtime_error(refusal);
        if (now >= deadline)
            throw std::runtime_error("Store with ID: " + std::to_string(storeId) + " timed out on content request");
        // Unanswered: the reply may have been published before the hub knew this node's
        // subscription. Ask again, keeping the earlier requests' handlers.
        dropRest.dismiss();
        if (refusal.empty()) resendIn = std::min(resendIn * 2, std::chrono::milliseconds(400));
    }
}

namespace python {

void checkSignals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

namespace {
unsigned long mainThread = 0;

// Signal handlers run only on the main thread: other threads never take the lock here.
void checkSignalsWhileWaiting() {
    if (PyThread_get_thread_ident() != mainThread || !Py_IsInitialized() || _Py_IsFinalizing()) return;
    py::gil_scoped_acquire gil;
    checkSignals();
}
}  // namespace

void installWaitCheck() {
    mainThread = py::module::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    remote::setWaitCheck(&checkSignalsWhileWaiting);
}

namespace {

// Python's own attributes of a module (__doc__, __name__, ...): an element never takes
// them. Any other name, the module's is_open function included, is the element's.
bool reservedName(const std::string& name) {
    return name.size() > 4 && name.compare(0, 2, "__") == 0 && name.compare(name.size() - 2, 2, "__") == 0;
}

// Binds the element's proxy under its name; one named like a dunder attribute is left
// out with a RuntimeWarning.
void bindElement(py::module& sub, const remote::ChannelRef& link, const ElementDescription& element) {
    if (!reservedName(element.name)) return Remote::executeBindingRule(sub, link, element);
    const std::string text = "Element '" + element.name + "' of store " + std::to_string(element.ref.storeId) +
                             " is not bound: the name belongs to the store module itself";
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0) throw py::error_already_set();
}

void reportUpdateFailure(std::uint64_t node, const char* text) {
    std::fprintf(stderr, "velto interpreter node %llu: content update not applied: %s\n",
                 static_cast<unsigned long long>(node), text);
}
}  // namespace

PythonNode::PythonNode(const std::string& senderEndpoint, const std::string& requestsEndpoint, std::uint64_t nodeId,
                       py::handle rootModule)
    : ClientNode(senderEndpoint, requestsEndpoint, nodeId, 100),
      rootModule_(rootModule),
      openStores_(std::make_shared<OpenStores>()),
      link_(std::make_shared<remote::ChannelLink>(channel)) {
    dispatcher.setOnResponseMessageCommandCallback(StoreCommand::contentUpdate, [this](std::istream& stream) {
        auto elements = deserializeElement<std::vector<ElementDescription>>(stream);
        if (closing_ || !Py_IsInitialized()) return;
        py::gil_scoped_acquire gil;
        if (closing_) return;
        try {
            updateRemoteElements(std::move(elements));
        } catch (py::error_already_set& error) {
            reportUpdateFailure(id(), error.what());
        } catch (const std::exception& error) {
            reportUpdateFailure(id(), error.what());
        }
    });
    auto open = openStores_;
    dispatcher.setOnResponseMessageCommandCallback(StoreCommand::storeClosed, [open](std::istream& stream) {
        const auto storeId = deserializeElement<std::uint64_t>(stream);
        std::lock_guard<std::mutex> lock(open->mutex);
        const auto found = open->openings.find(storeId);
        if (found == open->openings.end()) return;
        found->second->end(false);
        open->openings.erase(found);
    });
}

PythonNode::~PythonNode() {
    closing_ = true;
    // Before the dispatcher stops below: the base class's notices would find it stopped.
    try {
        announceClosing();
    } catch (...) {
    }
    link_->cut();
    {
        std::lock_guard<std::mutex> lock(openStores_->mutex);
        openStores_->nodeAlive = false;
        openStores_->openings.clear();
    }
    // The submodules this node bound leave the root module with it: their names are free
    // for the next node.
    if (Py_IsInitialized() && PyGILState_Check()) {
        for (const auto& store : remoteStores_) {
            if (stillBound(store.second) && PyObject_DelAttrString(rootModule_.ptr(), store.second.name.c_str()) != 0)
                PyErr_Clear();
        }
    }
    remoteStores_.clear();
    // The dispatcher may be waiting for the interpreter lock in a content update.
    if (Py_IsInitialized() && PyGILState_Check()) {
        ReleasedLock release;
        dispatcher.stop(std::chrono::milliseconds(200));
    } else {
        dispatcher.stop(std::chrono::milliseconds(200));
    }
}

void PythonNode::openRemoteNode(std::uint64_t storeId, const std::string& name) {
    if (storeId == id()) throw std::runtime_error("Trying to load local store as remote!");
    py::module root = py::reinterpret_borrow<py::module>(rootModule_);
    auto checkFree = [&] {
        if (py::hasattr(root, name.c_str()))
            throw std::runtime_error("Trying to use an already taken remote store name!");
        if (remoteStores_.count(storeId))
            throw std::runtime_error("Remote store id = " + std::to_string(storeId) + " already bound!");
    };
    // A submodule the program took away itself (`del velto.r`) no longer holds its store.
    for (auto it = remoteStores_.begin(); it != remoteStores_.end();) it = stillBound(it->second) ? std::next(it) : closeStore(it);
    checkFree();
    const StoreContent content =
        runGuarded([&] { return requestStoreContent(*link_, storeId, remote::TimeLimits::contentRequest()); });
    checkFree();  // other threads ran while the lock was released
    // The proxies of this opening send through a link of its own, which ends with it.
    auto opening = std::make_shared<remote::ChannelLink>(link_, storeId, content.incarnation, &receiver.link());
    // Filed at once: a closing notice that comes while the proxies are made ends it.
    {
        std::lock_guard<std::mutex> lock(openStores_->mutex);
        openStores_->openings[storeId] = opening;
    }

    OnScopeFailure undo([&] {
        try {
            if (py::hasattr(root, name.c_str())) py::delattr(root, name.c_str());
        } catch (...) {
            PyErr_Clear();
        }
        remoteStores_.erase(storeId);
        opening->end(true);
        std::lock_guard<std::mutex> lock(openStores_->mutex);
        openStores_->openings.erase(storeId);
    });

    const char* base = PyModule_GetName(root.ptr());
    if (base == nullptr) throw py::error_already_set();
    PyObject* raw = PyImport_AddModule((std::string(base) + "." + name).c_str());
    if (raw == nullptr) throw py::error_already_set();
    py::module sub = py::reinterpret_borrow<py::module>(raw);
    sub.attr("__doc__") = "Automatically generated submodule.";
    root.attr(name.c_str()) = sub;

    defineIsOpen(sub, opening);
    remoteStores_[storeId] = RemoteStore{sub.ptr(), opening, name};

    for (auto& element : content.elements) bindElement(sub, opening, element);
}

void PythonNode::defineIsOpen(py::module& sub, remote::ChannelRef opening) {
    auto open = openStores_;
    // False once the store closed, its node's connection was lost, or the submodule was
    // closed: the proxies then refuse to send.
    sub.attr("is_open") = py::cpp_function(
        [open, opening]() {
            std::lock_guard<std::mutex> lock(open->mutex);
            if (!open->nodeAlive)
                throw std::runtime_error("The local node that opened this store no longer exists.");
            return !opening->ended();
        },
        py::name("is_open"), py::scope(sub));
}

bool PythonNode::stillBound(const RemoteStore& store) const {
    PyObject* bound = PyObject_GetAttrString(rootModule_.ptr(), store.name.c_str());
    if (bound == nullptr) PyErr_Clear();
    Py_XDECREF(bound);
    return bound == store.module.ptr();
}

PythonNode::RemoteStores::iterator PythonNode::closeStore(RemoteStores::iterator store) {
    // What was made through it refuses from now on, even after the node is opened again:
    // the object ids it names may then hold other objects.
    store->second.opening->end(true);
    {
        std::lock_guard<std::mutex> lock(openStores_->mutex);
        openStores_->openings.erase(store->first);
    }
    return remoteStores_.erase(store);
}

void PythonNode::closeRemoteNode(const std::string& name) {
    py::module root = py::reinterpret_borrow<py::module>(rootModule_);
    if (!py::hasattr(root, name.c_str())) {
        // The program deleted the submodule itself: its store is closed all the same.
        for (auto it = remoteStores_.begin(); it != remoteStores_.end(); ++it)
            if (it->second.name == name && !stillBound(it->second)) {
                closeStore(it);
                return;
            }
        throw std::runtime_error("Specified name doesen't exists!");
    }
    py::object attribute = root.attr(name.c_str());
    for (auto it = remoteStores_.begin(); it != remoteStores_.end(); ++it) {
        if (it->second.module.ptr() == attribute.ptr()) {
            closeStore(it);
            py::delattr(root, name.c_str());
            return;
        }
    }
    throw std::runtime_error("Specified submodule is not a remote store proxy!");
}

void PythonNode::updateRemoteElements(std::vector<ElementDescription> elements) {
    for (auto& element : elements) {
        if (element.status == ElementStatus::present) continue;
        const auto bound = remoteStores_.find(element.ref.storeId);
        if (bound == remoteStores_.end()) continue;
        py::module sub = py::reinterpret_borrow<py::module>(bound->second.module);
        // Held here: binding runs Python code, which may close the store meanwhile.
        const remote::ChannelRef opening = bound->second.opening;
        if (element.status == ElementStatus::inserted) {
            bindElement(sub, opening, element);
        } else if (element.status == ElementStatus::removed && !reservedName(element.name)) {
            // The module's own function comes back when an element that took its name goes.
            if (element.name == "is_open")
                defineIsOpen(sub, opening);
            else if (py::hasattr(sub, element.name.c_str()))
                py::delattr(sub, element.name.c_str());
        }
    }
}

std::unique_ptr<PythonNode> PythonNodeSingleton::instance;

PythonNode& PythonNodeSingleton::getInstance() {
    if (!instance) throw std::runtime_error("Local node not initialized! Please setup_local_node(...) first!");
    return *instance;
}

}  // namespace python
}  // namespace trelk
