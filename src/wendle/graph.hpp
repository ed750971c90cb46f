// A set of nodes under ids chosen by the caller, wired as a directed acyclic graph: a
// connection that would close a cycle is refused, and one compute pass applies every
// node once, upstream nodes first. A cycle through several graphs (a node's destination
// that is the input of a node of another graph) is refused too.
#pragma once

#include "wendle/node_interface.hpp"
#include "wendle/spin_lock.hpp"

#include <any>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace wendle {

namespace detail {

template <class V>
class DAG {
public:
    bool hasVertex(const V& v) const { return edges.count(v) != 0; }
    void addVertex(const V& v) {
        edges.emplace(v, std::unordered_set<V>());
        sorted = false;
    }
    void removeVertex(const V& v) {
        for (auto& [from, targets] : edges) targets.erase(v);
        edges.erase(v);
        sorted = false;
    }
    // The vertices v feeds; null for an absent one.
    const std::unordered_set<V>* targets(const V& v) const {
        const auto it = edges.find(v);
        return it == edges.end() ? nullptr : &it->second;
    }
    bool hasEdge(const V& from, const V& to) const {
        const auto it = edges.find(from);
        return it != edges.end() && it->second.count(to) != 0;
    }
    void addEdge(const V& from, const V& to) {
        edges[from].insert(to);
        sorted = false;
    }
    void removeEdge(const V& from, const V& to) {
        const auto it = edges.find(from);
        if (it != edges.end()) it->second.erase(to);
        sorted = false;
    }
    // Whether a path of edges leads from `from` to `to` (a vertex reaches itself).
    bool reaches(const V& from, const V& to) const {
        std::vector<V> pending{from};
        std::unordered_set<V> seen{from};
        while (!pending.empty()) {
            const V v = pending.back();
            pending.pop_back();
            if (v == to) return true;
            const auto it = edges.find(v);
            if (it == edges.end()) continue;
            for (const V& w : it->second)
                if (seen.insert(w).second) pending.push_back(w);
        }
        return false;
    }
    bool isSorted() const { return sorted; }
    const std::vector<V>& order() const { return topologicalOrder; }

    // Empty order when the edges hold a cycle.
    void computeTopologicalSort() const {
        topologicalOrder.assign(edges.size(), V());
        std::unordered_set<V> finished;
        for (const auto& entry : edges) {
            if (finished.count(entry.first)) continue;
            std::unordered_set<V> path;
            if (!dfsVisit(entry.first, finished, path)) {
                sorted = false;
                topologicalOrder.clear();
                return;
            }
        }
        sorted = true;
    }

    // Visits v depth first; false when a cycle is met. Finished vertices are put at the
    // front of the order, so the order is the reverse of the finishing order.
    bool dfsVisit(const V& v, std::unordered_set<V>& finished, std::unordered_set<V>& path) const {
        path.insert(v);
        for (const V& w : edges.at(v)) {
            if (path.count(w)) return false;
            if (finished.count(w)) continue;
            if (!dfsVisit(w, finished, path)) return false;
        }
        path.erase(v);
        finished.insert(v);
        topologicalOrder.insert(topologicalOrder.begin(), v);
        topologicalOrder.pop_back();
        return true;
    }

private:
    mutable bool sorted = false;
    mutable std::vector<V> topologicalOrder;
    std::unordered_map<V, std::unordered_set<V>> edges;
};

}  // namespace detail

class Graph {
public:
    Graph();
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;
    virtual ~Graph();

    // One pass: every node's apply once, upstream first. Returns at once, applying
    // nothing, while another thread holds the graph. An exception from a node leaves
    // the pass with the remaining nodes not applied.
    virtual void compute();
    // std::out_of_range for an absent id.
    virtual NodeInterface& getNode(unsigned long id) const;
    virtual bool add(unsigned long id, std::shared_ptr<NodeInterface> node);
    virtual bool remove(unsigned long id);
    virtual bool hasNode(unsigned long id) const noexcept;
    // Refuses an absent id, a self-connection, a cycle and a node that refuses the
    // connection. An existing edge is kept as it is and reported as connected.
    virtual bool connect(unsigned long from, unsigned long to);
    virtual bool disconnect(unsigned long from, unsigned long to);
    // A handle that is the input of a node of this graph makes a connection within it,
    // recorded and refused like `connect` (so no cycle closes through it); removing it is
    // `disconnect`. Any other handle is an outside destination of the node.
    virtual bool addDestination(unsigned long id, const std::any* handle);
    virtual bool removeDestination(unsigned long id, const std::any* handle);
    // Null for an absent id.
    virtual const std::any* getTypeErasedNodeInputChannel(unsigned long id) const;

    // Whether from feeds to in the recorded edges.
    bool hasEdge(unsigned long from, unsigned long to) const;
    // The id of the node whose input `handle` is; empty when it is no node's of this graph.
    std::optional<unsigned long> inputOwner(const std::any* handle) const;
    // Whether an edge from -> to would close a cycle (from == to included).
    bool closesCycle(unsigned long from, unsigned long to) const;
    // Whether `handle` is the input of a node of another graph from which this graph's
    // node `from` is reached: a destination that would close a cycle through the graphs.
    bool closesCycleAcross(unsigned long from, const std::any* handle) const;
    // The graph that holds `node`, with the node's id there in `id`; null when none does.
    static Graph* holding(const NodeInterface& node, unsigned long& id);

protected:
    using ErrorHandler = std::function<void(unsigned long id, std::exception_ptr error)>;
    // A pass over the nodes whose input holds batches (or that cannot tell): a node with
    // nothing to take would only hand empty batches on. It hands each node's exception to
    // onError and goes on with the next node.
    void computeReporting(const ErrorHandler& onError);
    // Every node, those added later included, rings `bell` when a batch reaches its input;
    // null: none does.
    void ringOnInput(const std::shared_ptr<Doorbell>& bell);
    // Whether a batch waits in the input of any node; true while another thread holds the
    // graph, as a pass might then have work.
    bool inputPending();

private:
    // The node under `id` (null when there is none), taken under the graph lock; the
    // caller uses it without the lock.
    std::shared_ptr<NodeInterface> findNode(unsigned long id) const;
    template <class F>
    void pass(F&& applyOne);
    // Brings `ordered` up to date with the table; under the graph lock.
    void refreshOrder();
    // Whether node `from` of this graph leads to node `target` of `owner`, through the
    // graphs' connections and the outside destinations that are inputs of other graphs'
    // nodes. Under the process's wiring lock; takes each graph's lock in turn.
    bool leadsTo(unsigned long from, const Graph& owner, unsigned long target) const;

    mutable SpinLock graphLock;
    std::unordered_map<unsigned long, std::shared_ptr<NodeInterface>> nodes;
    detail::DAG<unsigned long> dag;
    // The nodes in topological order, so that a pass looks nothing up; rebuilt after every
    // change of the table.
    std::vector<std::pair<unsigned long, NodeInterface*>> ordered;
    bool orderStale = true;
    // The lanes holding items during a pass (see PassScope).
    std::vector<PassLane*> laneList;
    std::shared_ptr<Doorbell> bell;
    // The outside destinations added through addDestination, by node; under the graph lock.
    std::unordered_map<unsigned long, std::vector<const std::any*>> outside;
};

}  // namespace wendle
