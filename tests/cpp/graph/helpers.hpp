// Shared pieces of the graph tests: a pass-through node, and draining a node's channel.
#pragma once

#include "graph/nodes/source_sink.hpp"
#include "support/wait.hpp"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace graphtest {

template <class E>
using Batch = graph::nodes::Batch<E>;

// A filter that forwards on request, exposing what the tests need.
template <class E>
struct Relay : wendle::FilterInterface<Batch<E>, Batch<E>> {
    void forward(const Batch<E>& batch) { this->forwardResult(batch); }
    std::vector<Batch<E>> drain() {
        std::vector<Batch<E>> out;
        Batch<E> b;
        while (this->inputChannel->try_dequeue(b)) out.push_back(b);
        return out;
    }
    wendle::Channel<Batch<E>>& channel() { return *this->inputChannel; }
    long channelUseCount() const { return this->inputChannel.use_count(); }
};

// Drains and flattens everything queued in the relay's channel.
template <class E>
std::vector<E> flatten(const std::vector<Batch<E>>& batches) {
    std::vector<E> out;
    for (const auto& b : batches) out.insert(out.end(), b->begin(), b->end());
    return out;
}

}  // namespace graphtest
