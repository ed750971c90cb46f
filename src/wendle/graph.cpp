/*
 * Runs the nodes of a graph in topological order, one pass at a time, and changes the wiring
 * between them. An edge inside the graph is kept in `dag` and in the nodes themselves; one that
 * leaves it is kept as an input handle in `outside`, so that cycle searches can follow it into the
 * graph owning that input. Functions needing both locks take the process-wide wiring lock first,
 * then one graphLock at a time. Changes set `orderStale`, and the next pass rebuilds its list of
 * nodes from that.
 */
#include "wendle/graph.hpp"

#include "trelk/node/thread_end.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_set>
#include <utility>
#include <vector>
#include <stdexcept>
#include <string>

namespace wendle {

namespace {
// Every graph of the process. The wiring lock is held while wiring changes, so that a check
// spanning graphs sees each of them as it stays until the change is made.
struct Graphs {
    SpinLock wiring;
    std::unordered_set<Graph*> all;
};
Graphs& graphs() {
    // Allocated once and never deleted, so a graph destroyed during static destruction still finds
    // the registry to leave.
    static auto* registry = new Graphs();
    return *registry;
}
}  // namespace

Graph::Graph() {
    std::lock_guard<SpinLock> wiring(graphs().wiring);
    graphs().all.insert(this);
}

// Leaves the registry first: a search that holds the wiring lock finishes before the erase, and
// later ones no longer meet this graph.
Graph::~Graph() {
    {
        std::lock_guard<SpinLock> wiring(graphs().wiring);
        graphs().all.erase(this);
    }
    dag = detail::DAG<unsigned long>();
    // A channel still held elsewhere would otherwise keep this graph's address as the owner of its
    // lane.
    for (auto& entry : nodes)
        if (PassLane* lane = entry.second->inputLane()) lane->release(this);
    nodes.clear();
}

// Called with graphLock held. `ordered` holds plain pointers into `nodes`, so whatever adds or
// removes a node must set orderStale. The flag is needed beside isSorted(): connect() sorts the
// dag itself, after which isSorted() alone would not show that `ordered` is out of date.
void Graph::refreshOrder() {
    if (!dag.isSorted()) {
        dag.computeTopologicalSort();
        orderStale = true;
    }
    if (!orderStale) return;
    ordered.clear();
    for (unsigned long id : dag.order()) {
        const auto it = nodes.find(id);
        if (it != nodes.end()) ordered.emplace_back(id, it->second.get());
    }
    orderStale = false;
}

template <class F>
void Graph::pass(F&& applyOne) {
    // A pass that finds the lock taken does nothing instead of waiting; callers get no sign that
    // it was skipped.
    std::unique_lock<SpinLock> lock(graphLock, std::try_to_lock);
    if (!lock.owns_lock()) return;
    refreshOrder();
    // Declared after the lock, hence destroyed before it: the lanes spill into their queues while
    // graphLock is still held, also when a node throws.
    PassScope scope(this, laneList);
    for (const auto& [id, node] : ordered) applyOne(id, *node);
}

void Graph::ringOnInput(const std::shared_ptr<Doorbell>& doorbell) {
    std::lock_guard<SpinLock> lock(graphLock);
    // Remembered so that add() can give the same bell to nodes that join later.
    bell = doorbell;
    for (auto& entry : nodes) entry.second->ringOnInput(doorbell);
}

bool Graph::inputPending() {
    std::unique_lock<SpinLock> lock(graphLock, std::try_to_lock);
    // With the lock taken nothing can be examined, so the answer is true: a caller may look once
    // too often but does not miss input.
    if (!lock.owns_lock()) return true;
    refreshOrder();
    for (const auto& entry : ordered)
        if (entry.second->inputPending()) return true;
    return false;
}

void Graph::compute() {
    pass([](unsigned long, NodeInterface& node) { node.apply(); });
}

// Unlike compute(), where an exception ends the pass, a failing node is reported and the nodes
// after it still run. onError is called with graphLock held, within the pass.
void Graph::computeReporting(const ErrorHandler& onError) {
    pass([&](unsigned long id, NodeInterface& node) {
        if (!node.inputPending()) return;
        if (const std::exception_ptr failure = trelk::failureOf([&] { node.apply(); })) onError(id, failure);
    });
}

// The reference carries no ownership: it stays good only while something holds the node.
// findNode() returns a share instead.
NodeInterface& Graph::getNode(unsigned long id) const {
    NodeInterface* node = nullptr;
    {
        std::lock_guard<SpinLock> lock(graphLock);
        const auto it = nodes.find(id);
        if (it != nodes.end()) node = it->second.get();
    }
    if (node == nullptr) throw std::out_of_range("No node with id " + std::to_string(id));
    return *node;
}

bool Graph::add(unsigned long id, std::shared_ptr<NodeInterface> node) {
    if (!node || hasNode(id)) return false;
    std::lock_guard<SpinLock> lock(graphLock);
    // Checked again because hasNode() took and released the lock by itself, and another thread may
    // have added the id since.
    if (nodes.count(id)) return false;
    // The bell and the lane are set up before the move below, which leaves `node` null.
    if (bell) node->ringOnInput(bell);
    if (PassLane* lane = node->inputLane()) lane->claim(this);
    nodes.emplace(id, std::move(node));
    dag.addVertex(id);
    orderStale = true;
    return true;
}

bool Graph::remove(unsigned long id) {
    std::shared_ptr<NodeInterface> released;
    {
        std::lock_guard<SpinLock> lock(graphLock);
        const auto it = nodes.find(id);
        if (it == nodes.end()) return false;
        released = std::move(it->second);
        if (PassLane* lane = released->inputLane()) lane->release(this);
        nodes.erase(it);
        outside.erase(id);
        dag.removeVertex(id);
        orderStale = true;
    }
    return true;  // the node goes here, outside the lock, when the graph held it last
}

bool Graph::hasNode(unsigned long id) const noexcept {
    std::lock_guard<SpinLock> lock(graphLock);
    return nodes.count(id) != 0 && dag.hasVertex(id);
}

bool Graph::hasEdge(unsigned long from, unsigned long to) const {
    std::lock_guard<SpinLock> lock(graphLock);
    return dag.hasEdge(from, to);
}

// Records the edge in the dag first, where a cycle shows, and takes it back when the cycle check
// or the source node refuses. Connecting an existing edge answers true and changes nothing.
bool Graph::connect(unsigned long from, unsigned long to) {
    if (!hasNode(from) || !hasNode(to)) return false;
    std::lock_guard<SpinLock> wiring(graphs().wiring);
    // Must come before graphLock is taken, since leadsTo() locks the graphs it visits, this one
    // included.
    if (from != to && leadsTo(to, *this, from)) return false;  // through other graphs too
    std::lock_guard<SpinLock> lock(graphLock);
    if (from == to) return false;
    const auto a = nodes.find(from), b = nodes.find(to);
    if (a == nodes.end() || b == nodes.end()) return false;
    // Connecting again would hand the destination a second entry (every batch twice) or,
    // for a node that refuses duplicates, erase the edge that stays connected.
    if (dag.hasEdge(from, to)) return true;
    dag.addEdge(from, to);
    orderStale = true;
    dag.computeTopologicalSort();
    if (!dag.isSorted()) {  // the edge closed a cycle
        dag.removeEdge(from, to);
        return false;
    }
    if (a->second->connectTo(*b->second)) return true;
    dag.removeEdge(from, to);
    return false;
}

bool Graph::disconnect(unsigned long from, unsigned long to) {
    if (!hasNode(from) || !hasNode(to)) return false;
    std::lock_guard<SpinLock> lock(graphLock);
    const auto a = nodes.find(from), b = nodes.find(to);
    if (a == nodes.end() || b == nodes.end()) return false;
    if (!dag.hasEdge(from, to)) return false;
    // The node is asked first; when it refuses, the dag keeps the edge and both still agree.
    if (!a->second->disconnectFrom(*b->second)) return false;
    dag.removeEdge(from, to);
    orderStale = true;
    return true;
}

std::shared_ptr<NodeInterface> Graph::findNode(unsigned long id) const {
    std::lock_guard<SpinLock> lock(graphLock);
    const auto it = nodes.find(id);
    return it == nodes.end() ? nullptr : it->second;
}

std::optional<unsigned long> Graph::inputOwner(const std::any* handle) const {
    // Without this, a null handle would match a node whose getInputChannel() is null. Handles are
    // compared by address, not by content.
    if (handle == nullptr) return std::nullopt;
    std::lock_guard<SpinLock> lock(graphLock);
    for (const auto& [id, node] : nodes)
        if (node->getInputChannel() == handle) return id;
    return std::nullopt;
}

// Sees this graph's edges only. With 1 to 2 and 2 to 3 connected, closesCycle(3, 1) is true
// because 1 already reaches 3.
bool Graph::closesCycle(unsigned long from, unsigned long to) const {
    std::lock_guard<SpinLock> lock(graphLock);
    return from == to || dag.reaches(to, from);
}

// Depth-first walk from `from` in this graph to `target` in `owner`, crossing graphs through
// `outside`. The caller holds the wiring lock, which keeps the registry still, and no graphLock. A
// vertex is a graph with an id, as two graphs may use the same id. The start counts as reached,
// and `seen` makes the walk end even where paths meet again.
bool Graph::leadsTo(unsigned long from, const Graph& owner, unsigned long target) const {
    using Vertex = std::pair<const Graph*, unsigned long>;
    std::vector<Vertex> pending{{this, from}};
    std::set<Vertex> seen{{this, from}};
    while (!pending.empty()) {
        const auto [graph, id] = pending.back();
        pending.pop_back();
        if (graph == &owner && id == target) return true;
        std::vector<Vertex> next;
        std::vector<const std::any*> handles;
        {
            // Targets and handles are copied out under this lock, which ends before inputOwner()
            // below locks graphs in turn, possibly this same one.
            std::lock_guard<SpinLock> lock(graph->graphLock);
            if (const auto* targets = graph->dag.targets(id))
                for (unsigned long to : *targets) next.emplace_back(graph, to);
            if (const auto it = graph->outside.find(id); it != graph->outside.end()) handles = it->second;
        }
        for (const std::any* handle : handles)
            for (const Graph* other : graphs().all)
                if (const auto to = other->inputOwner(handle)) next.emplace_back(other, *to);
        for (const Vertex& vertex : next)
            if (seen.insert(vertex).second) pending.push_back(vertex);
    }
    return false;
}

// Takes the wiring lock itself, so the caller must not hold it. If node 1 here would feed node 5
// of another graph, the answer is whether 5 already leads back to 1. False when no other graph
// owns the handle.
bool Graph::closesCycleAcross(unsigned long from, const std::any* handle) const {
    std::lock_guard<SpinLock> wiring(graphs().wiring);
    for (const Graph* other : graphs().all)
        if (other != this)
            if (const auto to = other->inputOwner(handle)) return other->leadsTo(*to, *this, from);
    return false;
}

// `id` is written only when the node is found.
Graph* Graph::holding(const NodeInterface& node, unsigned long& id) {
    std::lock_guard<SpinLock> wiring(graphs().wiring);
    for (Graph* graph : graphs().all) {
        std::lock_guard<SpinLock> lock(graph->graphLock);
        for (const auto& [key, held] : graph->nodes)
            if (held.get() == &node) {
                id = key;
                return graph;
            }
    }
    return nullptr;
}

bool Graph::addDestination(unsigned long id, const std::any* handle) {
    // An input of this graph becomes an ordinary edge. This comes before the wiring lock because
    // connect() takes that lock itself.
    if (const auto to = inputOwner(handle)) return connect(id, *to);
    std::lock_guard<SpinLock> wiring(graphs().wiring);
    const auto node = findNode(id);
    if (!node) return false;
    for (const Graph* other : graphs().all)
        if (other != this)
            if (const auto to = other->inputOwner(handle)) {
                // The wiring lock stays held from this search until the handle is recorded, so two
                // graphs being joined in opposite directions cannot both pass the check. A handle
                // that no graph owns is handed to the node without a search.
                if (other->leadsTo(*to, *this, id)) return false;
                break;
            }
    if (!node->addDestination(handle)) return false;
    std::lock_guard<SpinLock> lock(graphLock);
    // The node may have been removed since findNode(); its id must not then gain an entry in
    // `outside`.
    if (nodes.count(id)) outside[id].push_back(handle);
    return true;
}

bool Graph::removeDestination(unsigned long id, const std::any* handle) {
    // Only an edge known to the dag goes through disconnect(); any other handle is taken off the
    // node directly.
    if (const auto to = inputOwner(handle); to && hasEdge(id, *to)) return disconnect(id, *to);
    const auto node = findNode(id);
    if (!node || !node->removeDestination(handle)) return false;
    std::lock_guard<SpinLock> lock(graphLock);
    if (const auto it = outside.find(id); it != outside.end()) {
        auto& handles = it->second;
        // Drops every entry equal to the handle, so cycle searches stop following it.
        handles.erase(std::remove(handles.begin(), handles.end(), handle), handles.end());
    }
    return true;
}

const std::any* Graph::getTypeErasedNodeInputChannel(unsigned long id) const {
    std::lock_guard<SpinLock> lock(graphLock);
    const auto it = nodes.find(id);
    return it == nodes.end() ? nullptr : it->second->getInputChannel();
}

}  // namespace wendle
