#include "trelk/python/python_node.hpp"

#include "trelk/python/released_lock.hpp"
#include "trelk/python/remote_binding.hpp"
#include "trelk/reflect/scope_guard.hpp"

#include <Python.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <iterator>

namespace py = pybind11;

namespace trelk {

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

// The element's proxy, its class made first where none is bound (which may run Python
// code); none for one named like a dunder attribute, which is left out with a
// RuntimeWarning.
py::object makeProxy(py::module& sub, const remote::ChannelRef& link, const ElementDescription& element) {
    if (!reservedName(element.name)) return stoppedHere([&] { return Remote::makeProxy(sub, link, element); });
    const std::string text = "Element '" + element.name + "' of store " + std::to_string(element.ref.storeId) +
                             " is not bound: the name belongs to the store module itself";
    if (stoppedHere([&] { return PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1); }) != 0)
        throw py::error_already_set();
    return py::object();
}

// The attribute, or none where it is absent. Only an AttributeError means absent: any other
// exception that the lookup raised (in a module class's __getattr__: SystemExit,
// KeyboardInterrupt, any error) is thrown.
py::object lookUp(py::handle object, const char* name) {
    PyObject* found = stoppedHere([&] { return PyObject_GetAttrString(object.ptr(), name); });
    if (found == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return py::reinterpret_steal<py::object>(found);
}

// Sets the attribute, or takes it away (value none: one absent already is left so); nonzero
// with the Python error set.
int setOrDelete(py::handle module, const std::string& name, py::handle value) {
    if (value) return stoppedHere([&] { return PyObject_SetAttrString(module.ptr(), name.c_str(), value.ptr()); });
    if (stoppedHere([&] { return PyObject_DelAttrString(module.ptr(), name.c_str()); }) == 0) return 0;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    return 0;
}

// A write of a binder into a submodule while it runs, and what newer binders did to that
// submodule meanwhile (Python code the write ran may close the opening and open the store
// again). Under the interpreter lock; the writes of every node, which may share a submodule.
struct PendingWrite {
    PyObject* module;
    const std::string* name;
    std::uint64_t generation;
    bool rewritten = false;  // a binder wrote the name meanwhile: `latest`, none for taken away
    bool rebound = false;    // an opening began binding the submodule anew meanwhile
    Held<> latest{};
};

std::vector<PendingWrite*>& pendingWrites() {
    static auto* writes = new std::vector<PendingWrite*>();
    return *writes;
}

// Tells the writes under way of a binder's write of `name` (none: of a binding of the
// submodule begun anew).
void noteWrite(PyObject* module, const std::string* name, PyObject* value) {
    std::vector<Held<>> replaced;  // let go once the list is left
    for (PendingWrite* write : pendingWrites()) {
        // Those of a parent's threads, in a forked child, are not under way.
        if (write->module != module || inheritedThroughFork(write->generation)) continue;
        if (name == nullptr) {
            write->rebound = true;
        } else if (*write->name == *name) {
            write->rewritten = true;
            replaced.emplace_back(std::move(write->latest));
            write->latest = Held<>(py::reinterpret_borrow<py::object>(value));
        }
    }
    for (auto& value : replaced) value.letGo();
}

// Takes the proxies an earlier opening bound off the submodule, which sys.modules kept:
// after an opening, its elements are those of the store. Letting one go may run Python code
// that closes the opening and binds the submodule anew: it stops once `current` is false.
void dropFormerProxies(py::module& sub, const std::function<bool()>& current) {
    noteWrite(sub.ptr(), nullptr, nullptr);
    PyObject* attributes = PyModule_GetDict(sub.ptr());
    // Letting a proxy go runs its finalizers, which the interpreter's end may stop.
    const Held<py::list> names(py::reinterpret_steal<py::list>(PyDict_Keys(attributes)));
    if (!names.get()) throw py::error_already_set();
    for (const py::handle name : names.get()) {
        PyObject* value = PyDict_GetItemWithError(attributes, name.ptr());
        if (value == nullptr && PyErr_Occurred()) throw py::error_already_set();
        if (value == nullptr || !isProxy(value)) continue;
        if (!current()) return;
        if (const char* text = PyUnicode_Check(name.ptr()) ? PyUnicode_AsUTF8(name.ptr()) : nullptr) {
            const std::string taken = text;
            noteWrite(sub.ptr(), &taken, nullptr);
        } else {
            PyErr_Clear();
        }
        if (stoppedHere([&] { return PyDict_DelItem(attributes, name.ptr()); }) != 0) throw py::error_already_set();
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
      openings_(std::make_shared<RemoteOpenings>(processGeneration())),
      link_(std::make_shared<remote::ChannelLink>(channel)),
      updates_([this](ContentUpdates::Update& update) { applyUpdate(update); }) {
    link_->setAnswerBarrier(updates_.answerBarrier());
    // On the dispatcher's thread, which the node stops before it is freed. The update waits
    // for the thread of the updates, with the opening it is for: one taken while its store's
    // opening is not filed yet has nothing to change. An opening whose updates no longer fit
    // ends: its submodule could not show the store's elements any more.
    dispatcher.setOnResponseMessageCommandCallback(StoreCommand::contentUpdate, [this](std::istream& stream) {
        auto elements = deserializeElement<std::vector<ElementDescription>>(stream);
        if (closing_ || elements.empty()) return;
        const std::size_t bytes = ContentUpdates::bytesOf(elements);
        const std::uint64_t storeId = elements.front().ref.storeId;
        const std::shared_ptr<RemoteOpening> opening = openings_->find(storeId);
        if (!opening || opening->offer(std::move(elements), updates_)) return;
        const std::string bound = std::to_string(ContentUpdates::maxWaitingBytes >> 20) + " MB";
        const std::string text =
            (bytes > ContentUpdates::maxWaitingBytes
                 ? "one update of " + std::to_string(bytes >> 20) + " MB was larger than the bound of " + bound +
                       " on the updates that wait for the program"
                 : "more than " + bound + " of updates waited for the program") +
            "; the opening of store " + std::to_string(storeId) + " ends";
        reportUpdateFailure(id(), text.c_str());
    });
    dispatcher.setOnResponseMessageCommandCallback(StoreCommand::storeClosed, [open = openings_](std::istream& stream) {
        const auto storeId = deserializeElement<std::uint64_t>(stream);
        if (const std::shared_ptr<RemoteOpening> opening = open->find(storeId)) opening->storeClosed();
    });
}

PythonNode::~PythonNode() {
    (void)retire(Retirement::exit);
    // Its threads are the parent's in a forked child (the dispatcher and the updates let
    // their handles go there themselves).
    if (!inherited()) stopThreads();
}

bool PythonNode::onMessageThread() const { return messageThreadOf == this; }

// Under the interpreter lock, which the thread of the updates took with its own state.
// `this` outlives the call even when the Python code it runs retires the node: the node
// stops this thread before it is freed.
void PythonNode::applyUpdate(ContentUpdates::Update& update) {
    if (!closing_) applyOpen(update);
    // Retired meanwhile, the node no call holds goes once this returns, without waiting for a
    // later call of the module.
    if (retired_) PythonNodeSingleton::releaseAfterUpdate(*this);
}

void PythonNode::applyOpen(ContentUpdates::Update& update) {
    const std::shared_ptr<RemoteOpening>& opening = update.opening;
    if (opening->hold(update.elements)) return;
    // Taken for an opening that ended, or that a later one replaced: its elements are
    // another store's.
    if (opening->state() != RemoteOpening::State::open || !openings_->current(*opening)) return;
    const OnMessageThread mark(this);
    applyElements(opening, std::move(update.elements));
}

void PythonNode::applyElements(const std::shared_ptr<RemoteOpening>& opening,
                               std::vector<ElementDescription>&& elements) {
    try {
        updateRemoteElements(opening, std::move(elements));
    } catch (py::error_already_set& error) {
        // In a child forked in the update, SystemExit ends the child as it ends a program.
        if (inherited() && error.matches(PyExc_SystemExit)) {
            error.restore();
            PyErr_PrintEx(0);
        }
        // The program's code raised while the update was bound: its submodule may not show
        // the store's elements any more.
        if (retired_ || !openings_->current(*opening)) return reportUpdateFailure(id(), error.what());
        opening->end(RemoteOpening::End::gone);
        const std::string text =
            std::string(error.what()) + "; the opening of store " + std::to_string(opening->storeId()) + " ends";
        reportUpdateFailure(id(), text.c_str());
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

std::exception_ptr PythonNode::retire(Retirement why) {
    if (retired_) return nullptr;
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
    openings_->nodeAlive = false;
    // The submodules this node bound leave the root module with it: their names are free
    // for the next node. Taken out first: deleting them runs Python code. (In a forked child
    // the tables are used without their locks, which a thread of the parent may have held.)
    std::vector<std::shared_ptr<RemoteOpening>> openings = openings_->takeAll();
    for (const auto& opening : openings) opening->end(RemoteOpening::End::nodeRetired);
    // The first exception the program's code raised meanwhile (other than an AttributeError
    // of a lookup) is the caller's, once every submodule is gone.
    std::exception_ptr failure;
    if (holdsInterpreterLock()) {
        for (const auto& opening : openings) {
            const std::exception_ptr failed = failureOf([&] {
                // The lookup and the deletion run Python code, which may open the name anew
                // through the node that replaced this one, in the submodule the two share:
                // that binding stays.
                PyObject* module = opening->module();
                if (!stillBound(*opening) || boundByCurrentNode(module)) return;
                if (setOrDelete(rootModule_, opening->name(), py::handle()) != 0) throw py::error_already_set();
                if (boundByCurrentNode(module) && !lookUp(rootModule_, opening->name().c_str()) &&
                    setOrDelete(rootModule_, opening->name(), module) != 0)
                    throw py::error_already_set();
            });
            if (!failure) failure = failed;
            // Maybe the module's last reference: its proxies' finalizers run.
            opening->takeModule().letGo();
        }
    }
    // Without the interpreter their objects are left alone.
    openings.clear();
    // A thread that waits for another node's thread to stop (which may be waiting for this
    // one) leaves this node's threads to the destructor, run from another thread.
    if (!forked && !messageThreadWaits()) stopThreads();
    return failure;
}

void PythonNode::checkServing(const char* function) const {
    if (retired_) {
        if (retirement_ == Retirement::replaced)
            throw std::runtime_error(std::string("The local node was replaced by setup_local_node while ") + function +
                                     " ran");
        throw std::runtime_error(std::string("The local node ended with the program while ") + function + " ran");
    }
    // The end began while this thread ran the call: its exit handler waits for it to leave,
    // which it does at once, running no more of the program's code.
    if (use::refused()) use::refuse(function);
}

std::size_t PythonNode::closeUnbound(const char* function, const std::string* name) {
    std::size_t closed = 0;
    for (const auto& opening : openings_->all()) {
        if (opening->module() == nullptr || (name != nullptr && opening->name() != *name)) continue;
        // Held while the lookup runs Python code.
        Held<> module(py::reinterpret_borrow<py::object>(opening->module()));
        const bool bound = stillBound(*opening);
        checkServing(function);
        // The lookup ran Python code, which may have closed or opened stores.
        if (!bound && openings_->current(*opening) && opening->module() == module.ptr()) {
            closeStore(*opening);
            ++closed;
        }
        // Maybe the module's last reference: its proxies' finalizers run.
        module.letGo();
    }
    return closed;
}

namespace {
// Why an opening of the store is refused while `holder` holds it.
std::runtime_error heldBy(const RemoteOpening& holder) {
    const std::string store = "Remote store id = " + std::to_string(holder.storeId());
    if (!holder.ended()) return std::runtime_error(store + " already bound!");
    return std::runtime_error(store + " is held by the ended opening '" + holder.name() + "': close_remote_node('" +
                              holder.name() + "') frees it");
}
}  // namespace

void PythonNode::checkCurrent(const RemoteOpening& opening, const char* function) const {
    checkServing(function);
    if (!openings_->current(opening))
        throw std::runtime_error("The opening of store " + std::to_string(opening.storeId()) + " as '" +
                                 opening.name() + "' was closed while " + function + " bound it");
}

bool PythonNode::boundByCurrentNode(PyObject* module) const {
    const std::shared_ptr<PythonNode>& current = PythonNodeSingleton::instance;
    if (module == nullptr || !current || current.get() == this) return false;
    const auto openings = current->openings_->all();
    return std::any_of(openings.begin(), openings.end(), [&](const auto& other) { return other->module() == module; });
}

bool PythonNode::ours(const RemoteOpening& opening) const {
    return !retired_ && !use::refused() && openings_->current(opening);
}

void PythonNode::writeAttribute(const RemoteOpening& opening, py::handle module, const std::string& name,
                                py::handle value) {
    noteWrite(module.ptr(), &name, value.ptr());
    PendingWrite write{module.ptr(), &name, generation_};
    auto& writes = pendingWrites();
    writes.push_back(&write);
    // The write throws nothing. Should the interpreter's end unwind this thread meanwhile
    // (without the interpreter lock), the list is left as it is: no binder runs once the
    // interpreter finalizes.
    const int result = setOrDelete(module, name, value);
    writes.erase(std::find(writes.begin(), writes.end(), &write));
    Held<> latest(std::move(write.latest));
    if (result != 0) throw py::error_already_set();
    // Closed while the write ran, by Python code that may then have written what it was given
    // over the newer opening's binding: that binding is put back.
    if (!ours(opening) && PyDict_GetItemString(PyModule_GetDict(module.ptr()), name.c_str()) == value.ptr()) {
        if (write.rewritten || (write.rebound && value)) {
            noteWrite(module.ptr(), &name, latest.ptr());
            if (setOrDelete(module, name, latest.get()) != 0) throw py::error_already_set();
        }
    }
    latest.letGo();
}

bool PythonNode::bindElement(const RemoteOpening& opening, py::module& sub, const remote::ChannelRef& link,
                             const ElementDescription& element) {
    Held<> proxy(makeProxy(sub, link, element));
    const bool current = ours(opening);
    if (current && proxy.ptr() != nullptr) writeAttribute(opening, sub, element.name, proxy.get());
    proxy.letGo();
    return current;
}

void PythonNode::openRemoteNode(std::uint64_t storeId, const std::string& name) {
    constexpr const char* function = "open_remote_node";
    if (storeId == id()) throw std::runtime_error("Trying to load local store as remote!");
    // A forked child can ask nothing: refused before the openings it inherited are touched.
    link_->checkAnswerable();
    // The module lives as long as the process.
    const py::handle root = rootModule_;
    // Every lookup and assignment on a module may run Python code (a module's __getattr__,
    // a module class's __setattr__), which may replace this node, close its stores or let
    // another thread open them.
    // A submodule the program took away itself (`del velto.r`) no longer holds its store;
    // an opening that ended leaves its store and its name to this one.
    closeUnbound(function);
    closeEnded(function, storeId, name);
    const bool taken = bool(lookUp(root, name.c_str()));
    checkServing(function);
    if (taken) throw std::runtime_error("Trying to use an already taken remote store name!");
    // Filed before its request leaves, with no Python code between the check and the filing:
    // another opening of the store, on another thread, in a signal handler or in what this
    // one runs, meets it and is refused.
    const auto opening = std::make_shared<RemoteOpening>(storeId, name, generation_);
    if (const auto holder = openings_->claim(opening)) throw heldBy(*holder);
    // Held: the interpreter's end may stop this thread in Python code that a step runs.
    Held<> sub;
    OnScopeFailure undo([&] {
        opening->end(RemoteOpening::End::closedHere);
        // Closed by Python code meanwhile, it leaves the store's next opening whole, also
        // in the submodule they share; one that its node's retirement took out leaves the
        // root module as that node's others did, unless the node that replaced it bound the
        // submodule meanwhile.
        const bool ours = openings_->release(*opening) || (retired_ && !boundByCurrentNode(sub.ptr()));
        Held<> module = opening->takeModule();
        if (sub.ptr() != nullptr && ours) {
            PyObject* bound = stoppedHere([&] { return PyObject_GetAttrString(root.ptr(), name.c_str()); });
            if (bound == nullptr) PyErr_Clear();
            if (bound == sub.ptr() && setOrDelete(root, name, py::handle()) != 0) PyErr_Clear();
            if (bound != nullptr) Held<>(py::reinterpret_steal<py::object>(bound)).letGo();
        }
        module.letGo();
    });
    const remote::ChannelRef link = link_;
    // The proxies of this opening send through a link of its own, which ends with it. Made
    // on the node's thread as the content is taken: the updates behind it are held for it;
    // a closing notice that comes meanwhile ends it.
    auto file = [opening, link, receiverLink = &receiver.link()](const StoreContent& content) {
        opening->file(link, content.incarnation, receiverLink);
    };
    StoreContent content;
    if (const std::exception_ptr failure = failureOf([&] {
            content = runGuarded(
                [&] { return requestStoreContent(*link, storeId, remote::TimeLimits::contentRequest(), file,
                                                 [&] { return dispatcher.answeredBy(storeId); }); });
        })) {
        checkServing(function);
        std::rethrow_exception(failure);
    }
    checkCurrent(*opening, function);  // other threads and signal handlers ran while the lock was released
    const remote::ChannelRef proxies = opening->link();
    if (!proxies) throw std::runtime_error("The local node ended while " + std::string(function) + " ran");
    // A store that closed meanwhile leaves the opening ended, and bound as it was.
    opening->beginBinding();
    const bool nameTaken = bool(lookUp(root, name.c_str()));
    checkCurrent(*opening, function);
    if (nameTaken) throw std::runtime_error("Trying to use an already taken remote store name!");

    const char* base = PyModule_GetName(root.ptr());
    if (base == nullptr) throw py::error_already_set();
    PyObject* raw = PyImport_AddModule((std::string(base) + "." + name).c_str());
    if (raw == nullptr) throw py::error_already_set();
    sub = Held<>(py::reinterpret_borrow<py::object>(raw));
    Held<py::module> subModule(py::reinterpret_borrow<py::module>(raw));
    // Every step that writes into the submodule comes after a check: Python code that ran
    // before it (a module class's __setattr__, a collection's callbacks) may have closed the
    // opening and bound the submodule anew, which is left whole.
    checkCurrent(*opening, function);
    {
        Held<> doc(py::str("Automatically generated submodule."));
        writeAttribute(*opening, sub.get(), "__doc__", doc.get());
        doc.letGo();
    }
    checkCurrent(*opening, function);
    dropFormerProxies(subModule.get(), [&] { return ours(*opening); });
    checkCurrent(*opening, function);
    if (setOrDelete(root, name, sub.get()) != 0) throw py::error_already_set();
    checkCurrent(*opening, function);
    opening->setModule(sub.get());
    Held<> isOpen(isOpenFunction(subModule.get(), opening));
    checkCurrent(*opening, function);
    writeAttribute(*opening, sub.get(), "is_open", isOpen.get());
    isOpen.letGo();
    checkCurrent(*opening, function);
    for (auto& element : content.elements) {
        bindElement(*opening, subModule.get(), proxies, element);
        checkCurrent(*opening, function);
    }
    applyHeld(opening, function);
    subModule.letGo();
    sub.letGo();
}

void PythonNode::applyHeld(const std::shared_ptr<RemoteOpening>& opening, const char* function) {
    // Applying runs Python code, and the thread of the updates may hold more meanwhile. What
    // that code raises is the caller's.
    while (std::optional<std::vector<ElementDescription>> elements = opening->takeHeld()) {
        updateRemoteElements(opening, std::move(*elements));
        checkCurrent(*opening, function);
    }
}

py::object PythonNode::isOpenFunction(py::module& sub, std::shared_ptr<RemoteOpening> opening) {
    auto open = openings_;
    // False once the store closed, its node's connection was lost, or the submodule was
    // closed: the proxies then refuse to send.
    return py::cpp_function(
        [open, opening]() {
            if (!open->nodeAlive)
                throw std::runtime_error("The local node that opened this store no longer exists.");
            return !opening->ended();
        },
        py::name("is_open"), py::scope(sub));
}

void PythonNode::closeEnded(const char* function, std::uint64_t storeId, const std::string& name) {
    if (const auto holder = openings_->find(storeId); holder && holder->ended()) closeWhole(function, *holder);
    for (const auto& opening : openings_->all()) {
        if (opening->name() == name && opening->module() != nullptr && opening->ended()) {
            closeWhole(function, *opening);
            return;
        }
    }
}

void PythonNode::closeWhole(const char* function, RemoteOpening& opening) {
    Held<> module(py::reinterpret_borrow<py::object>(opening.module()));  // held while Python code runs
    closeStore(opening);
    // The lookup runs Python code, which may bind the name anew: that binding stays.
    const std::exception_ptr failure = failureOf([&] {
        if (module.ptr() != nullptr && lookUp(rootModule_, opening.name().c_str()).ptr() == module.ptr() &&
            setOrDelete(rootModule_, opening.name(), py::handle()) != 0)
            throw py::error_already_set();
    });
    module.letGo();  // by a call: what it runs may end the thread
    if (failure) std::rethrow_exception(failure);
    checkServing(function);
}

bool PythonNode::stillBound(const RemoteOpening& opening) const {
    const py::object bound = lookUp(rootModule_, opening.name().c_str());
    return bound && bound.ptr() == opening.module();
}

void PythonNode::closeStore(RemoteOpening& opening) {
    // What was made through it refuses from now on, even after the node is opened again:
    // the object ids it names may then hold other objects.
    opening.end(RemoteOpening::End::closedHere);
    openings_->release(opening);
    // Let go once it left the table.
    opening.takeModule().letGo();
}

void PythonNode::closeRemoteNode(const std::string& name) {
    constexpr const char* function = "close_remote_node";
    const py::handle root = rootModule_;
    Held<> attribute(lookUp(root, name.c_str()));
    checkServing(function);
    if (!attribute.ptr()) {
        // The program deleted the submodule itself: its store is closed all the same.
        if (closeUnbound(function, &name) == 0) throw std::runtime_error("Specified name doesen't exists!");
        return;
    }
    for (const auto& opening : openings_->all()) {
        if (opening->module() == attribute.ptr()) {
            closeStore(*opening);
            if (stoppedHere([&] { return PyObject_DelAttrString(root.ptr(), name.c_str()); }) != 0)
                throw py::error_already_set();
            // Maybe the module's last reference: its proxies' finalizers run.
            attribute.letGo();
            checkServing(function);
            return;
        }
    }
    throw std::runtime_error("Specified submodule is not a remote store proxy!");
}

void PythonNode::updateRemoteElements(const std::shared_ptr<RemoteOpening>& opening,
                                      std::vector<ElementDescription> elements) {
    if (opening->module() == nullptr) return;
    // Held here: binding runs Python code, which may close the store meanwhile.
    Held<py::module> held(py::reinterpret_borrow<py::module>(opening->module()));
    py::module& sub = held.get();
    const remote::ChannelRef link = opening->link();
    for (auto& element : elements) {
        // Binding and removing run Python code, which may retire the node or close the store:
        // each write comes after a check.
        if (!ours(*opening)) break;
        if (element.status == ElementStatus::present || element.ref.storeId != opening->storeId()) continue;
        if (element.status == ElementStatus::inserted) {
            if (!bindElement(*opening, sub, link, element)) break;
        } else if (element.status == ElementStatus::removed && !reservedName(element.name)) {
            // The module's own function comes back when an element that took its name goes.
            Held<> replacement(element.name == "is_open" ? isOpenFunction(sub, opening) : py::object());
            if (!replacement.ptr() && !lookUp(sub, element.name.c_str())) continue;
            if (!ours(*opening)) break;
            writeAttribute(*opening, sub, element.name, replacement.get());
            replacement.letGo();
        }
    }
    held.letGo();
}

// Leaked as the retired nodes are: in a child forked from a thread of the program, that
// thread's end runs the C library's exit, and freeing the node there would wait on what the
// parent's threads held at the fork.
std::shared_ptr<PythonNode>& PythonNodeSingleton::instance = *new std::shared_ptr<PythonNode>();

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
    std::exception_ptr failure;
    if (former) {
        retiredNodes().push_back(former);
        failure = former->retire(why);
    }
    former.reset();
    release();
    // The threads of the updates of nodes that retired on them, or whose stop waits.
    if (programEnds) ContentUpdates::endPython();
    if (failure) std::rethrow_exception(failure);
}

void PythonNodeSingleton::releaseAfterUpdate(const PythonNode& node) {
    // One that ended with the program is left to the process's end, as release() leaves it
    // to the main thread: freed meanwhile, it would race the C library's exit.
    if (node.endedWithProgram() || ContentUpdates::pythonEnded()) return;
    auto& nodes = retiredNodes();
    const auto found = std::find_if(nodes.begin(), nodes.end(), [&](const std::shared_ptr<PythonNode>& retired) {
        return retired.get() == &node && retired.use_count() == 1 && !node.messageThreadWaits() && !node.inherited();
    });
    if (found == nodes.end()) return;
    // Freed on a thread of its own, which waits for this one to end, without the interpreter
    // lock (its end takes it to delete its state). Counted meanwhile: the program's end waits
    // for it, and once the end has begun the node is left to the process's end.
    auto* freed = new std::shared_ptr<PythonNode>(std::move(*found));
    nodes.erase(found);
    try {
        std::thread([freed] {
            if (!use::enter()) return;
            delete freed;
            use::leave();
        }).detach();
    } catch (const std::system_error&) {
        nodes.push_back(std::move(*freed));
        delete freed;
    }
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
