// The interpreter's own node: connects to a hub, opens the stores of other nodes as
// submodules of proxies and follows their content.
#pragma once

#include "trelk/node/node.hpp"
#include "trelk/node/remote.hpp"
#include "trelk/python/content_updates.hpp"
#include "trelk/python/released_lock.hpp"
#include "trelk/python/remote_opening.hpp"

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace trelk {

namespace python {

// Throws std::invalid_argument (ValueError in Python) when `text`, the argument `what`,
// holds a NUL character, which the C strings it becomes would cut there.
void refuseNul(const std::string& text, const char* what);

// Throws std::runtime_error, naming `function`, outside the main interpreter.
void refuseSubinterpreter(const char* function);

// Runs pending signal handlers; throws the Python error one of them raised.
void checkSignals();

// Makes every wait for a remote answer run the signal handlers of the interpreter's main
// thread at least every 100 ms (Ctrl-C ends the wait with KeyboardInterrupt).
void installWaitCheck();

// Held by a shared reference while one of its methods runs (PythonNodeSingleton::hold): a
// node replaced meanwhile is retired at once (its stores closed, its submodules gone, its
// link cut) and freed once no call holds it. A method that finds its node retired after
// running Python code or waiting throws std::runtime_error saying so.
class PythonNode : public ClientNode {
public:
    PythonNode(const std::string& senderEndpoint, const std::string& requestsEndpoint, std::uint64_t nodeId,
               pybind11::handle rootModule);
    ~PythonNode() override;

    void openRemoteNode(std::uint64_t storeId, const std::string& name);
    void closeRemoteNode(const std::string& name);
    // Binds and removes the elements in the opening's submodule while the opening stays its
    // store's (Python code that each runs may close it).
    void updateRemoteElements(const std::shared_ptr<RemoteOpening>& opening, std::vector<ElementDescription> elements);

    // Why the node no longer serves the program, as it ends a call's error text.
    enum class Retirement { replaced, exit };
    // Ends what the program sees of the node, under the interpreter lock, once; the node's
    // threads stop (the thread of the updates, when this runs on it, once the update returns).
    // The first exception that the program's code raised as the submodules were taken away
    // (an AttributeError of a lookup aside), for the caller.
    [[nodiscard]] std::exception_ptr retire(Retirement why);
    // Stops the thread of the updates and the dispatcher's, once; gives the interpreter lock
    // up meanwhile. A thread of the updates inside an update (or running this) ends by itself
    // once that returns: a later stop waits for it.
    void stopThreads();
    // Whether the thread of the updates ended (stopThreads waits for none inside an update).
    bool threadsStopped() const { return threadsStopped_; }
    // Whether the thread of the updates is inside an update, or the current one.
    bool updatesBusy() const { return updates_.busy(); }
    // Whether the current thread is the one that applies this node's content updates,
    // running Python code.
    bool onMessageThread() const;
    // Whether the thread that handles this node's messages is itself waiting for another
    // node's thread to stop: stopping this node's thread then would wait for it in turn.
    bool messageThreadWaits() const { return messageThreadWaits_.load() != 0; }
    // Whether this process is a forked child of the one that made the node: the node's
    // threads do not run here, and it is never freed (that would join them).
    bool inherited() const { return inheritedThroughFork(generation_); }
    // Whether the node ended with the program (at the interpreter's exit).
    bool endedWithProgram() const { return retired_ && retirement_ == Retirement::exit; }

    const remote::ChannelRef& link() const { return link_; }

private:
    // Ends an opening as closeRemoteNode does, attribute aside: it leaves the table, and its
    // submodule is let go, which may run Python code.
    void closeStore(RemoteOpening& opening);
    // Ends it and takes its submodule away from the root module, if that still holds it.
    void closeWhole(const char* function, RemoteOpening& opening);
    // Whether the root module still holds the opening's submodule under its name.
    bool stillBound(const RemoteOpening& opening) const;
    // Throws unless the opening is still its store's: Python code that ran meanwhile closed
    // it (and may have opened the store anew, which is left whole).
    void checkCurrent(const RemoteOpening& opening, const char* function) const;
    // Whether an opening of the node that replaced this one holds the submodule.
    bool boundByCurrentNode(PyObject* module) const;
    // Whether the opening is still its store's, and the node serves (the program's end has
    // not begun under the current thread's call or update).
    bool ours(const RemoteOpening& opening) const;
    // Sets `name` of the opening's submodule to value (none: takes it away), the opening being
    // its store's. Python code that the write runs may close it and bind the submodule anew;
    // what that code then writes under the name with the value it was given gives way to
    // the newer binding (the newest binder's value, or none where a newer opening began
    // binding the submodule and bound nothing under that name).
    void writeAttribute(const RemoteOpening& opening, pybind11::handle module, const std::string& name,
                        pybind11::handle value);
    // Makes the element's proxy and binds it under its name, unless the opening stopped
    // being its store's meanwhile: false then, and nothing written.
    bool bindElement(const RemoteOpening& opening, pybind11::module& sub, const remote::ChannelRef& link,
                     const ElementDescription& element);

    // The submodule's is_open function: whether this node still follows the store.
    pybind11::object isOpenFunction(pybind11::module& sub, std::shared_ptr<RemoteOpening> opening);
    // Throws the error of a call of `function` that found the node retired, or that goes on
    // while the program's end waits for it (python_use.hpp).
    void checkServing(const char* function) const;
    // Closes the stores whose submodules the program took away itself (those under `name`
    // only, when given); how many it closed.
    std::size_t closeUnbound(const char* function, const std::string* name = nullptr);
    // Closes the ended opening of the store, and the one under `name`, taking their
    // submodules away as closeRemoteNode does: the store and the name are free again.
    void closeEnded(const char* function, std::uint64_t storeId, const std::string& name);
    // Applies the update, on the thread of the updates, unless the node retired or its
    // opening is no longer its store's open one (applyOpen); a node retired by then is let
    // go. While its opening is being bound, the update is held for the opener.
    void applyUpdate(ContentUpdates::Update& update);
    void applyOpen(ContentUpdates::Update& update);
    // Binds and removes what the update tells of, while the opening stays its store's; a
    // failure is logged, and one of the program's code ends the opening.
    void applyElements(const std::shared_ptr<RemoteOpening>& opening, std::vector<ElementDescription>&& elements);
    // Applies, once the opening's content is bound, the updates held for it meanwhile, and
    // then lets the thread of the updates apply the later ones. Throws what applying threw.
    void applyHeld(const std::shared_ptr<RemoteOpening>& opening, const char* function);

    pybind11::handle rootModule_;
    // Shared with the dispatcher's callbacks and the submodules' is_open functions.
    const std::shared_ptr<RemoteOpenings> openings_;
    remote::ChannelRef link_;
    std::atomic<bool> closing_{false};
    // Stops of other nodes' threads that this node's message thread waits in.
    mutable std::atomic<int> messageThreadWaits_{0};
    bool retired_ = false;  // under the interpreter lock
    std::atomic<bool> threadsStopped_{false};
    Retirement retirement_ = Retirement::replaced;
    std::uint64_t generation_ = processGeneration();
    // After the members its handlers use: it ends before them.
    ContentUpdates updates_;
};

// The interpreter node, replaced by setup_local_node and ended at the program's exit. Every
// function here runs under the interpreter lock.
struct PythonNodeSingleton {
    static std::shared_ptr<PythonNode>& instance;
    // The current node, held for one call; throws when there is none.
    static std::shared_ptr<PythonNode> hold();
    // Throws std::runtime_error once the program's exit handlers ran (ContentUpdates::
    // endPython): a node made then would run Python code on its threads while the
    // interpreter finalizes. Made under the interpreter lock, which it does not give up, a
    // node checked for before is one made in time.
    static void checkProgramRuns();
    // Makes `next` the interpreter node (none: at the exit, when no other thread of the
    // updates runs Python code any more once it returns); the former one is retired, and
    // freed once no call holds it.
    static void replace(std::shared_ptr<PythonNode> next, PythonNode::Retirement why);
    // Frees the retired nodes that no call holds any more (not on their own threads, nor
    // those whose thread waits for another node's to stop, nor those a forked child
    // inherited; one that ended with the program only on the main thread).
    static void release();
    // On the thread of the updates of `node`, retired, at the end of an update: frees it on a
    // thread of its own unless a call holds it (or its thread waits for another node's, a
    // forked child inherited it, or the program is ending).
    static void releaseAfterUpdate(const PythonNode& node);
};

}  // namespace python
}  // namespace trelk
