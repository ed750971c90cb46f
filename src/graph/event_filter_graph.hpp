// A node graph built by builder names, run by a compute thread of its own. While the
// thread runs the graph is frozen: nodes and destinations can be neither added,
// connected, disconnected nor removed. The thread runs passes while batches wait in the
// nodes' inputs, each applying only the nodes with input waiting, keeps looking for a
// short while after the last one, and then sleeps until a batch arrives: an idle graph
// costs no processor, and an idle branch gets no empty batches. A buffer sink of the
// graph, read by its owner, keeps it awake for nothing it holds. A forked child that
// inherits a running graph has no compute thread: stop() ends the run there, joining
// nothing, and the graph may then be edited and started again.
#pragma once

#include "trelk/node/boxed_ptr.hpp"
#include "graph/nodes/source_sink.hpp"
#include "trelk/reflect/reflection.hpp"
#include "trelk/node/process_generation.hpp"
#include "wendle/graph.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>

namespace graph {

class EventFilterGraph : public wendle::Graph {
public:
    EventFilterGraph() = default;
    ~EventFilterGraph() override;

    bool start();
    bool stop();
    bool isRunning() const;

    // The new node's id (0, 1, 2, ... never reused); empty while running or for an
    // unknown builder name.
    std::optional<unsigned long> addFilterNode(std::string name);
    // A box of the node's input handle; its address is null for an absent id.
    trelk::BoxedPtr getNodeInput(unsigned long id) const;

    bool connect(unsigned long from, unsigned long to) override;
    bool disconnect(unsigned long from, unsigned long to) override;
    bool remove(unsigned long id) override;
    using wendle::Graph::addDestination;
    using wendle::Graph::removeDestination;
    bool addDestination(unsigned long id, trelk::BoxedPtr handle);
    bool removeDestination(unsigned long id, trelk::BoxedPtr handle);

    // The same operations for the Python layer: a refusal throws std::invalid_argument
    // whose text says whether the running graph or the arguments refused it.
    unsigned long addFilterNodeOrThrow(const std::string& name);
    trelk::BoxedPtr getNodeInputOrThrow(unsigned long id) const;
    void connectOrThrow(unsigned long from, unsigned long to);
    void disconnectOrThrow(unsigned long from, unsigned long to);
    void removeOrThrow(unsigned long id);
    void addDestinationOrThrow(unsigned long id, trelk::BoxedPtr handle);
    void removeDestinationOrThrow(unsigned long id, trelk::BoxedPtr handle);

    // Exceptions thrown by nodes' apply on the compute thread; each is reported on the
    // standard error stream the first time its node fails, and the graph goes on.
    std::uint64_t applyFailures() const { return applyFailures_.load(); }

private:
    void run();

    std::uint64_t nextNodeId = 0;
    std::atomic<bool> running{false};
    std::thread computeThread;
    std::atomic<std::uint64_t> applyFailures_{0};
    // Rung by the nodes' inputs while the graph runs; the compute thread sleeps on it.
    std::shared_ptr<wendle::Doorbell> bell_ = std::make_shared<wendle::Doorbell>();
    std::unordered_set<unsigned long> reportedNodes_;  // compute thread only
    // The fork the compute thread was started in (trelk::processGeneration): a forked child
    // that inherits the running graph has no compute thread, and stopping it joins none.
    std::uint64_t computeGeneration_ = 0;
};
// Python reaches the edits through their throwing forms (bound by hand); the rest is
// reflected.
TRELK_REFLECT_HERE(EventFilterGraph) {
    static std::string name() { return "graph::EventFilterGraph"; }
    using constructors = trelk::Constructors<trelk::Args<>>;
    static constexpr auto methods() {
        return trelk::entries(trelk::method("getNode", &wendle::Graph::getNode),
                              trelk::method("hasNode", &wendle::Graph::hasNode), trelk::method("start", &T::start),
                              trelk::method("stop", &T::stop));
    }
};

}  // namespace graph
