/*
 * Guards the edits of a node graph with one atomic flag and drives its passes from a compute
 * thread. start sets the flag, hooks the doorbell to the inputs and launches run; stop clears the
 * flag, wakes the thread and joins it, so that no pass is under way when it returns. The plain
 * edits answer a refusal with false or an empty optional, and the OrThrow forms call them first
 * and work out the reason only after a refusal.
 */
#include "graph/event_filter_graph.hpp"

#include "graph/factory.hpp"
#include "graph/nodes/source_sink.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace graph {

namespace {
// How long the compute thread keeps looking for input after its last pass, and how long
// it then sleeps at most before it looks again.
constexpr std::chrono::microseconds spinAfterWork{50};
constexpr std::chrono::microseconds sleepLimit{100000};

// Tells the processor that this is a spin-wait loop; where that instruction is not available the
// thread gives up its time slice instead.
inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#else
    std::this_thread::yield();
#endif
}
}  // namespace

// Stopping here, before the base class is destroyed, keeps the nodes alive until the last pass has
// ended. A std::thread destroyed while still joinable would also terminate the program.
EventFilterGraph::~EventFilterGraph() { stop(); }

bool EventFilterGraph::start() {
    // The exchange lets just one of several simultaneous callers start the thread; the others get
    // false. The flag must be set before the thread exists, since run ends as soon as it reads
    // false.
    if (running.exchange(true)) return false;
    try {
        // The doorbell is attached before the thread starts, so it is in place by the time run can
        // first go to sleep.
        ringOnInput(bell_);
        computeGeneration_ = trelk::processGeneration();
        computeThread = std::thread([this] { run(); });
    } catch (...) {
        // If the thread cannot be created, the graph returns to its stopped state, still editable,
        // and the caller gets the exception.
        ringOnInput(nullptr);
        running.store(false);
        throw;
    }
    return true;
}

bool EventFilterGraph::stop() {
    if (!running.load()) return false;
    if (computeThread.joinable()) {
        // Cleared before the wake-up: the sleeper tests this flag when it looks again, and would
        // go back to sleep if it still read true.
        running.store(false);
        if (trelk::inheritedThroughFork(computeGeneration_)) {
            // A child of fork that inherited the running graph: its compute thread is not
            // here. The doorbell it slept on counts it as a sleeper, and stays with it.
            trelk::abandonThread(computeThread);
            // This heap copy is deliberately never deleted: it keeps a reference to the old
            // doorbell, so its destructor does not run with a sleeper counted that this process
            // does not have.
            new std::shared_ptr<wendle::Doorbell>(std::move(bell_));
            bell_ = std::make_shared<wendle::Doorbell>();
        } else {
            bell_->wake();
            computeThread.join();
        }
        ringOnInput(nullptr);
    }
    return true;
}

bool EventFilterGraph::isRunning() const { return running.load(); }

void EventFilterGraph::run() {
    const ErrorHandler report = [this](unsigned long id, std::exception_ptr error) {
        // Every failure is counted, but only the first of each node is printed. The set is not
        // cleared by stop, so a node reported in one run stays silent in the next.
        applyFailures_.fetch_add(1);
        if (!reportedNodes_.insert(id).second) return;
        std::string what = "unknown exception";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        std::fprintf(stderr, "velto: node %lu of the event filter graph failed in apply: %s\n", id, what.c_str());
    };
    // Passes run while batches wait; after the last one the thread looks for more for a
    // while (a steady flow never waits for a wake-up), then sleeps until a batch arrives.
    // A wake-up comes from a ring, from stop, or every sleep limit.
    using Clock = std::chrono::steady_clock;
    auto lastWork = Clock::now();
    unsigned idleLooks = 0;
    while (running.load()) {
        if (inputPending()) {
            computeReporting(report);
            idleLooks = 0;
            continue;
        }
        if (idleLooks++ == 0) lastWork = Clock::now();
        // The clock is read only on every 64th idle look, which keeps the spin cheap. Looks 1 to
        // 63 just pause; look 64 compares the time since the first idle look with spinAfterWork
        // and either spins on or falls through to the sleep.
        if ((idleLooks & 63) != 0 || Clock::now() - lastWork < spinAfterWork) {
            spinPause();
            continue;
        }
        // The condition covers both reasons to wake, so a batch or a stop that comes just before
        // the sleep is not missed. Resetting the count afterwards gives each wake-up a new
        // spinning period.
        bell_->sleep(sleepLimit, [this] { return !running.load() || inputPending(); });
        idleLooks = 0;
    }
}

std::optional<unsigned long> EventFilterGraph::addFilterNode(std::string name) {
    if (running.load()) return std::nullopt;
    auto node = EventFilterNodeFactory::getInstance().buildEventFilterNode(name);
    if (!node) return std::nullopt;
    if (!add(nextNodeId, std::shared_ptr<wendle::NodeInterface>(std::move(node)))) return std::nullopt;
    // The id advances only after add has accepted the node, so a refused or unknown name uses up
    // no number.
    return nextNodeId++;
}

trelk::BoxedPtr EventFilterGraph::getNodeInput(unsigned long id) const {
    return nodes::detail::boxHandle(getTypeErasedNodeInputChannel(id));
}

bool EventFilterGraph::connect(unsigned long from, unsigned long to) {
    // While the graph runs, the base class is not called at all, so the connections the compute
    // thread walks stay untouched. disconnect and remove follow the same pattern.
    return !running.load() && wendle::Graph::connect(from, to);
}

bool EventFilterGraph::disconnect(unsigned long from, unsigned long to) {
    return !running.load() && wendle::Graph::disconnect(from, to);
}

bool EventFilterGraph::remove(unsigned long id) { return !running.load() && wendle::Graph::remove(id); }

bool EventFilterGraph::addDestination(unsigned long id, trelk::BoxedPtr handle) {
    if (running.load()) return false;
    return wendle::Graph::addDestination(id, nodes::detail::unboxHandle(handle));
}

bool EventFilterGraph::removeDestination(unsigned long id, trelk::BoxedPtr handle) {
    if (running.load()) return false;
    return wendle::Graph::removeDestination(id, nodes::detail::unboxHandle(handle));
}

namespace {
// Being noreturn, it lets functions with a result end in a refusal without a return statement.
[[noreturn]] void refuse(const std::string& text) { throw std::invalid_argument(text); }
}  // namespace

unsigned long EventFilterGraph::addFilterNodeOrThrow(const std::string& name) {
    if (auto id = addFilterNode(name)) return *id;
    refuse(isRunning() ? "Cannot add node while graph is running!" : "Unknown type: " + name);
}

trelk::BoxedPtr EventFilterGraph::getNodeInputOrThrow(unsigned long id) const {
    trelk::BoxedPtr box = getNodeInput(id);
    // A null address means the id is absent; a box is also refused when its process id is not that
    // of the calling process.
    if (box.address == 0 || box.pid != trelk::detail::currentPid())
        refuse("Node " + std::to_string(id) + " doesn't exist!");
    return box;
}

void EventFilterGraph::connectOrThrow(unsigned long from, unsigned long to) {
    if (connect(from, to)) return;
    refuse(isRunning() ? std::string("Cannot connect nodes while graph is running!")
                       : "Cannot create connection " + std::to_string(from) + " -> " + std::to_string(to));
}

void EventFilterGraph::disconnectOrThrow(unsigned long from, unsigned long to) {
    if (disconnect(from, to)) return;
    refuse(isRunning() ? std::string("Cannot disconnect nodes while graph is running!")
                       : "Cannot disconnect " + std::to_string(from) + " -> " + std::to_string(to));
}

void EventFilterGraph::removeOrThrow(unsigned long id) {
    if (remove(id)) return;
    refuse(isRunning() ? std::string("Cannot remove node while graph is running!")
                       : "Cannot remove node " + std::to_string(id));
}

void EventFilterGraph::addDestinationOrThrow(unsigned long id, trelk::BoxedPtr handle) {
    if (addDestination(id, handle)) return;
    // The running graph is ruled out first, because then the arguments were not the cause. The
    // tests after it only choose the message; the edit has already been refused.
    if (isRunning()) refuse("Cannot add destination to node while graph is running!");
    const auto to = inputOwner(nodes::detail::unboxHandle(handle));
    // With 0 -> 1 in place, adding the input of node 0 as a destination of node 1 ends here,
    // naming the connection 1 -> 0. An unknown id skips both cycle tests and gets the general
    // text.
    if (to && hasNode(id) && closesCycle(id, *to))
        refuse("Cannot add destination! It is the input of node " + std::to_string(*to) +
               " of this graph, and the connection " + std::to_string(id) + " -> " + std::to_string(*to) +
               " would close a cycle.");
    if (hasNode(id) && closesCycleAcross(id, nodes::detail::unboxHandle(handle)))
        refuse("Cannot add destination! It is the input of a node of another graph that leads back to node " +
               std::to_string(id) + ": the connection would close a cycle across graphs.");
    refuse("Cannot add destination!");
}

void EventFilterGraph::removeDestinationOrThrow(unsigned long id, trelk::BoxedPtr handle) {
    if (removeDestination(id, std::move(handle))) return;
    refuse(isRunning() ? "Cannot remove destination to node while graph is running!" : "Cannot remove destination!");
}

}  // namespace graph
