#include "trelk/python/python_node.hpp"

#include "trelk/node/rpc.hpp"
#include "trelk/python/released_lock.hpp"
#include "trelk/python/remote_binding.hpp"
#include "trelk/reflect/scope_guard.hpp"

#include <Python.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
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

StoreContent requestStoreContent(remote::ChannelLink& channel, std::uint64_t storeId, std::chrono::milliseconds limit,
                                 std::function<void(const StoreContent&)> taken) {
    channel.checkAnswerable();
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
        call.onResponse = [answer, taken](std::istream& stream) {
            if (answer->given.exchange(true)) return;
            try {
                StoreContent content;
                content.elements = deserializeElement<std::vector<ElementDescription>>(stream);
                // A node that knows incarnations tells its store's after the content.
                if (stream.peek() != std::char_traits<char>::eof())
                    content.incarnation = deserializeElement<std::uint64_t>(stream);
                if (taken) taken(content);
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

void refuseNul(const std::string& text, const char* what) {
    if (text.find('\0') != std::string::npos)
        throw std::invalid_argument(std::string(what) + " holds a NUL character, which it cannot hold");
}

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
    use::setMainThread(mainThread);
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

// Takes the proxies an earlier opening bound off the submodule, which sys.modules kept:
// after an opening, its elements are those of the store.
void dropFormerProxies(py::module& sub) {
    PyObject* attributes = PyModule_GetDict(sub.ptr());
    const auto names = py::reinterpret_steal<py::list>(PyDict_Keys(attributes));
    if (!names) throw py::error_already_set();
    for (const py::handle name : names) {
        PyObject* value = PyDict_GetItemWithError(attributes, name.ptr());
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (value != nullptr && isProxy(value) && PyDict_DelItem(attributes, name.ptr()) != 0)
            throw py::error_already_set();
    }
}

void reportUpdateFailure(std::uint64_t node, const char* text) {
    std::fprintf(stderr, "velto interpreter node %llu: content update not applied: %s\n",
                 static_cast<unsigned long long>(node), text);
}
}  // namespace

namespace {
// The node whose messages the current thread handles while it runs Python code.
thread_local const PythonNode* messageThreadOf = nullptr;

class OnMessageThread {
public:
    explicit OnMessageThread(const PythonNode* node) : previous_(messageThreadOf) { messageThreadOf = node; }
    OnMessageThread(const OnMessageThread&) = delete;
    OnMessageThread& operator=(const OnMessageThread&) = delete;
    ~OnMessageThread() { messageThreadOf = previous_; }

private:
    const PythonNode* previous_;
};
}  // namespace

PythonNode::PythonNode(const std::string& senderEndpoint, const std::string& requestsEndpoint, std::uint64_t nodeId,
                       py::handle rootModule)
    : ClientNode(senderEndpoint, requestsEndpoint, nodeId, 100),
      rootModule_(rootModule),
      openStores_(std::make_shared<OpenStores>()),
      link_(std::make_shared<remote::ChannelLink>(channel)),
      updates_([this](ContentUpdates::Update& update) { applyUpdate(update); }) {
    link_->setAnswerBarrier(updates_.answerBarrier());
    // On the dispatcher's thread, which the node stops before it is freed. The update waits
    // for the thread of the updates, with the opening it is for: one taken while no opening
    // of its store is filed has nothing to change. An opening whose updates no longer fit
    // ends: its submodule could not show the store's elements any more.
    dispatcher.setOnResponseMessageCommandCallback(StoreCommand::contentUpdate, [this](std::istream& stream) {
        ContentUpdates::Update update{deserializeElement<std::vector<ElementDescription>>(stream), nullptr};
        if (closing_ || update.elements.empty()) return;
        const std::size_t bytes = ContentUpdates::bytesOf(update);
        const std::uint64_t storeId = update.elements.front().ref.storeId;
        std::lock_guard<std::mutex> lock(openStores_->mutex);
        const auto found = openStores_->openings.find(storeId);
        if (found == openStores_->openings.end()) return;
        update.opening = found->second;
        if (updates_.add(std::move(update))) return;
        found->second->end(false);
        openStores_->openings.erase(found);
        const std::string bound = std::to_string(ContentUpdates::maxWaitingBytes >> 20) + " MB";
        const std::string text =
            (bytes > ContentUpdates::maxWaitingBytes
                 ? "one update of " + std::to_string(bytes >> 20) + " MB was larger than the bound of " + bound +
                       " on the updates that wait for the program"
                 : "more than " + bound + " of updates waited for the program") +
            "; the opening of store " + std::to_string(storeId) + " ends";
        reportUpdateFailure(id(), text.c_str());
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
    retire(Retirement::exit);
    // Its threads are the parent's in a forked child (the dispatcher and the updates let
    // their handles go there themselves).
    if (!inherited()) stopThreads();
}

bool PythonNode::onMessageThread() const { return messageThreadOf == this; }

// Under the interpreter lock, which the thread of the updates took with its own state.
// `this` outlives the call even when the Python code it runs retires the node: the node
// stops this thread before it is freed.
void PythonNode::applyUpdate(ContentUpdates::Update& update) {
    if (closing_) return;
    // (In a forked child the lock may be held by a thread of the parent: see retire.)
    if (!inherited()) {
        std::lock_guard<std::mutex> lock(openStores_->mutex);
        if (openStores_->binding.count(update.opening.get())) {
            held_[update.opening.get()].push_back(std::move(update.elements));
            return;
        }
    }
    // Taken for an opening that a later one replaced: its elements are another store's.
    const auto bound = remoteStores_.find(update.elements.front().ref.storeId);
    if (bound == remoteStores_.end() || bound->second.opening != update.opening) return;
    const OnMessageThread mark(this);
    applyElements(std::move(update.elements));
}

void PythonNode::applyElements(std::vector<ElementDescription>&& elements) {
    try {
        updateRemoteElements(std::move(elements));
    } catch (py::error_already_set& error) {
        // In a child forked in the update, SystemExit ends the child as it ends a program.
        if (inherited() && error.matches(PyExc_SystemExit)) {
            error.restore();
            PyErr_PrintEx(0);
        }
        reportUpdateFailure(id(), error.what());
    } catch (const std::exception& error) {
        reportUpdateFailure(id(), error.what());
    }
}

void PythonNode::stopThreads() {
    if (threadsStopped_) return;
    // Meanwhile the node whose messages this thread handles is stopped by no other thread:
    // this one waits for that thread, which would wait for this one.
    const PythonNode* waiting = messageThreadOf;
    if (waiting != nullptr) ++waiting->messageThreadWaits_;
    OnScopeExit waited([waiting] {
        if (waiting != nullptr) --waiting->messageThreadWaits_;
    });
    // The thread of the updates may be waiting for the interpreter lock, or, in a call of an
    // observer's, for its answer: the dispatcher ends first, and with it the calls waiting.
    // Stopped by its own thread, that one ends later: a later stop waits for it.
    // Inside an update it runs the program's code, which is never waited for: it ends by
    // itself, and the node is freed after it.
    auto stop = [this] {
        dispatcher.stop(std::chrono::milliseconds(200));
        threadsStopped_ = updates_.stop();
    };
    if (holdsInterpreterLock()) {
        ReleasedLock release;
        stop();
    } else {
        stop();
    }
}

void PythonNode::retire(Retirement why) {
    if (retired_) return;
    retired_ = true;
    retirement_ = why;
    closing_ = true;
    // A forked child announces nothing of its parent's node, and stops none of its threads.
    const bool forked = inherited();
    // Before the dispatcher stops below: the base class's notices would find it stopped.
    if (!forked) {
        try {
            announceClosing();
        } catch (...) {
        }
    }
    link_->cut();
    openStores_->nodeAlive = false;
    // In a forked child the openings stay as they are: the lock may be held by a thread of
    // the parent, and no thread here hands them closing notices.
    if (!forked) {
        std::lock_guard<std::mutex> lock(openStores_->mutex);
        openStores_->openings.clear();
        openStores_->binding.clear();
    }
    held_.clear();
    // The submodules this node bound leave the root module with it: their names are free
    // for the next node. Taken out first: deleting them runs Python code.
    RemoteStores stores = std::move(remoteStores_);
    remoteStores_.clear();
    if (holdsInterpreterLock()) {
        for (const auto& store : stores) {
            if (stillBound(store.second) && PyObject_DelAttrString(rootModule_.ptr(), store.second.name.c_str()) != 0)
                PyErr_Clear();
        }
    } else {
        // Without the interpreter its objects are left alone.
        for (auto& store : stores) store.second.module.release();
    }
    stores.clear();
    // A thread that waits for another node's thread to stop (which may be waiting for this
    // one) leaves this node's threads to the destructor, run from another thread.
    if (!forked && !messageThreadWaits()) stopThreads();
}

void PythonNode::checkServing(const char* function) const {
    if (!retired_) return;
    if (retirement_ == Retirement::replaced)
        throw std::runtime_error(std::string("The local node was replaced by setup_local_node while ") + function +
                                 " ran");
    throw std::runtime_error(std::string("The local node ended with the program while ") + function + " ran");
}

std::size_t PythonNode::closeUnbound(const char* function, const std::string* name) {
    std::vector<std::uint64_t> ids;
    ids.reserve(remoteStores_.size());
    for (const auto& store : remoteStores_)
        if (name == nullptr || store.second.name == *name) ids.push_back(store.first);
    std::size_t closed = 0;
    for (const std::uint64_t storeId : ids) {
        auto found = remoteStores_.find(storeId);
        if (found == remoteStores_.end()) continue;
        const RemoteStore store = found->second;
        const bool bound = stillBound(store);
        checkServing(function);
        if (bound) continue;
        // Looked up again: the lookup ran Python code, which may have closed or opened stores.
        found = remoteStores_.find(storeId);
        if (found == remoteStores_.end() || found->second.opening != store.opening) continue;
        closeStore(found);
        ++closed;
    }
    return closed;
}

void PythonNode::openRemoteNode(std::uint64_t storeId, const std::string& name) {
    constexpr const char* function = "open_remote_node";
    if (storeId == id()) throw std::runtime_error("Trying to load local store as remote!");
    py::module root = py::reinterpret_borrow<py::module>(rootModule_);
    // Every lookup and assignment on a module may run Python code (a module's __getattr__,
    // a module class's __setattr__), which may replace this node or close its stores.
    auto checkFree = [&] {
        const bool taken = py::hasattr(root, name.c_str());
        checkServing(function);
        if (taken) throw std::runtime_error("Trying to use an already taken remote store name!");
        if (remoteStores_.count(storeId))
            throw std::runtime_error("Remote store id = " + std::to_string(storeId) + " already bound!");
    };
    // A submodule the program took away itself (`del velto.r`) no longer holds its store.
    closeUnbound(function);
    checkFree();
    const remote::ChannelRef link = link_;
    // The proxies of this opening send through a link of its own, which ends with it. Made
    // and filed on the node's thread as the content is taken: the updates behind it find
    // it, and wait for it to be bound; a closing notice that comes meanwhile ends it.
    struct Taken {
        remote::ChannelRef opening;
        bool abandoned = false;
    };
    auto taken = std::make_shared<Taken>();
    auto fileOpening = [this, open = openStores_, taken, storeId, link](const StoreContent& content) {
        auto opening = std::make_shared<remote::ChannelLink>(link, storeId, content.incarnation, &receiver.link());
        std::lock_guard<std::mutex> lock(open->mutex);
        if (taken->abandoned || closing_) return;
        taken->opening = opening;
        open->openings[storeId] = opening;
        open->binding.insert(opening.get());
    };
    remote::ChannelRef opening;
    py::object sub;
    OnScopeFailure undo([&] {
        // A forked child files nothing, and leaves the parent's filings as they are.
        if (!inherited()) {
            std::lock_guard<std::mutex> lock(openStores_->mutex);
            taken->abandoned = true;
            opening = taken->opening;
            if (opening) {
                openStores_->binding.erase(opening.get());
                const auto filed = openStores_->openings.find(storeId);
                if (filed != openStores_->openings.end() && filed->second == opening)
                    openStores_->openings.erase(filed);
            }
        }
        if (!opening) return;
        opening->end(true);
        held_.erase(opening.get());
        const auto found = remoteStores_.find(storeId);
        if (found != remoteStores_.end() && found->second.opening == opening) remoteStores_.erase(found);
        if (!sub) return;
        PyObject* bound = PyObject_GetAttrString(root.ptr(), name.c_str());
        if (bound == nullptr) PyErr_Clear();
        if (bound == sub.ptr() && PyObject_DelAttrString(root.ptr(), name.c_str()) != 0) PyErr_Clear();
        Py_XDECREF(bound);
    });
    StoreContent content;
    if (const std::exception_ptr failure = failureOf([&] {
            content = runGuarded([&] {
                return requestStoreContent(*link, storeId, remote::TimeLimits::contentRequest(), fileOpening);
            });
        })) {
        checkServing(function);
        std::rethrow_exception(failure);
    }
    checkServing(function);  // other threads and signal handlers ran while the lock was released
    {
        std::lock_guard<std::mutex> lock(openStores_->mutex);
        opening = taken->opening;
    }
    if (!opening) throw std::runtime_error("The local node ended while " + std::string(function) + " ran");
    checkFree();

    const char* base = PyModule_GetName(root.ptr());
    if (base == nullptr) throw py::error_already_set();
    PyObject* raw = PyImport_AddModule((std::string(base) + "." + name).c_str());
    if (raw == nullptr) throw py::error_already_set();
    sub = py::reinterpret_borrow<py::object>(raw);
    py::module subModule = py::reinterpret_borrow<py::module>(raw);
    sub.attr("__doc__") = "Automatically generated submodule.";
    checkServing(function);
    dropFormerProxies(subModule);  // letting them go may run Python code
    checkServing(function);
    root.attr(name.c_str()) = sub;
    checkServing(function);
    defineIsOpen(subModule, opening);
    checkServing(function);
    if (!remoteStores_.emplace(storeId, RemoteStore{sub, opening, name}).second)
        throw std::runtime_error("Remote store id = " + std::to_string(storeId) + " already bound!");

    for (auto& element : content.elements) {
        bindElement(subModule, opening, element);
        checkServing(function);
    }
    applyHeld(opening, function);
}

void PythonNode::applyHeld(const remote::ChannelRef& opening, const char* function) {
    for (;;) {
        // Applying runs Python code, and the thread of the updates may hold more meanwhile.
        const auto held = held_.find(opening.get());
        if (held == held_.end() || held->second.empty()) {
            if (held != held_.end()) held_.erase(held);
            if (inherited()) return;
            std::lock_guard<std::mutex> lock(openStores_->mutex);
            openStores_->binding.erase(opening.get());
            return;
        }
        std::vector<ElementDescription> elements = std::move(held->second.front());
        held->second.pop_front();
        applyElements(std::move(elements));
        checkServing(function);
    }
}

void PythonNode::defineIsOpen(py::module& sub, remote::ChannelRef opening) {
    auto open = openStores_;
    // False once the store closed, its node's connection was lost, or the submodule was
    // closed: the proxies then refuse to send.
    sub.attr("is_open") = py::cpp_function(
        [open, opening]() {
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

void PythonNode::closeStore(RemoteStores::iterator store) {
    // What was made through it refuses from now on, even after the node is opened again:
    // the object ids it names may then hold other objects.
    store->second.opening->end(true);
    // In a forked child the openings stay as they are (see retire).
    if (!inherited()) {
        std::lock_guard<std::mutex> lock(openStores_->mutex);
        openStores_->openings.erase(store->first);
    }
    // Dropped once its entry is gone.
    const py::object module = std::move(store->second.module);
    remoteStores_.erase(store);
}

void PythonNode::closeRemoteNode(const std::string& name) {
    constexpr const char* function = "close_remote_node";
    py::module root = py::reinterpret_borrow<py::module>(rootModule_);
    const bool present = py::hasattr(root, name.c_str());
    checkServing(function);
    if (!present) {
        // The program deleted the submodule itself: its store is closed all the same.
        if (closeUnbound(function, &name) == 0) throw std::runtime_error("Specified name doesen't exists!");
        return;
    }
    py::object attribute = root.attr(name.c_str());
    checkServing(function);
    for (auto it = remoteStores_.begin(); it != remoteStores_.end(); ++it) {
        if (it->second.module.ptr() == attribute.ptr()) {
            closeStore(it);
            py::delattr(root, name.c_str());
            checkServing(function);
            return;
        }
    }
    throw std::runtime_error("Specified submodule is not a remote store proxy!");
}

void PythonNode::updateRemoteElements(std::vector<ElementDescription> elements) {
    for (auto& element : elements) {
        // Binding and removing run Python code, which may retire the node.
        if (retired_) return;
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

std::shared_ptr<PythonNode> PythonNodeSingleton::instance;

namespace {
// Leaked: a node still held at the process's end is never freed after the interpreter.
std::vector<std::shared_ptr<PythonNode>>& retiredNodes() {
    static auto* nodes = new std::vector<std::shared_ptr<PythonNode>>();
    return *nodes;
}
}  // namespace

std::shared_ptr<PythonNode> PythonNodeSingleton::hold() {
    if (!instance) throw std::runtime_error("Local node not initialized! Please setup_local_node(...) first!");
    return instance;
}

void refuseSubinterpreter(const char* function) {
    if (PyInterpreterState_Get() != PyInterpreterState_Main())
        throw std::runtime_error(std::string(function) +
                                 " runs in the main interpreter only: the binding library does not support velto's "
                                 "modules in sub-interpreters, whose end would leave what they bound behind");
}

void PythonNodeSingleton::checkProgramRuns() {
    if (ContentUpdates::pythonEnded())
        throw std::runtime_error("The program is ending: setup_local_node sets up no node after its exit handlers ran");
}

void PythonNodeSingleton::replace(std::shared_ptr<PythonNode> next, PythonNode::Retirement why) {
    if (next) checkProgramRuns();
    const bool programEnds = why == PythonNode::Retirement::exit && !next;
    if (programEnds) ContentUpdates::endPython();
    std::shared_ptr<PythonNode> former = std::move(instance);
    instance = std::move(next);
    if (former) {
        retiredNodes().push_back(former);
        former->retire(why);
    }
    former.reset();
    release();
    // The threads of the updates of nodes that retired on them, or whose stop waits.
    if (programEnds) ContentUpdates::endPython();
}

void PythonNodeSingleton::release() {
    auto& nodes = retiredNodes();
    for (;;) {
        // Freeing a node gives the interpreter lock up and takes it back; once finalization
        // has begun, taking it back ends any thread but the main one, there inside a
        // destructor, which aborts the process. A node that ended with the program is left
        // to the process's end by the other threads.
        const bool mainThreadHere = PyThread_get_thread_ident() == mainThread;
        const auto found = std::find_if(nodes.begin(), nodes.end(), [&](const std::shared_ptr<PythonNode>& node) {
            return node.use_count() == 1 && !node->onMessageThread() && !node->messageThreadWaits() &&
                   !node->inherited() && (mainThreadHere || !node->endedWithProgram()) && !node->updatesBusy();
        });
        if (found == nodes.end()) return;
        // Out of the list first: stopping its threads gives the interpreter lock up for a
        // while. Stopped here, where the unwind that ends a thread at the interpreter's end may
        // pass, and not in the destructor, which would abort the process.
        std::shared_ptr<PythonNode> node = std::move(*found);
        nodes.erase(found);
        node->stopThreads();
        // An update that began meanwhile runs on: the node waits in the list for its end.
        if (!node->threadsStopped()) {
            nodes.push_back(std::move(node));
            continue;
        }
        node.reset();
    }
}

}  // namespace python
}  // namespace trelk
