// Hub and client nodes on loopback with ephemeral ports.
#pragma once

#include "fixtures.hpp"
#include "trelk/node/node.hpp"
#include "trelk/node/rpc.hpp"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

namespace nodetest {

inline std::unique_ptr<trelk::ServerNode> makeHub(std::uint64_t id) {
    return std::make_unique<trelk::ServerNode>("tcp://127.0.0.1:*", "tcp://127.0.0.1:*", id, 100);
}

// Processor time the whole process has used so far.
inline std::chrono::nanoseconds processCpuTime() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A private directory for ipc endpoints, removed with what is left in it.
struct TempDir {
    TempDir() {
        char pattern[] = "/tmp/velto-ipc-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
        path = pattern;
    }
    ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
};

inline std::string publishEndpoint(const trelk::ServerNode& hub) { return hub.forwarder.sender().lastEndpoint(); }
inline std::string pullEndpoint(const trelk::ServerNode& hub) { return hub.receiver.lastEndpoint(); }

// A call whose handlers the node keeps until it is answered, or for `keepHandlersFor`.
template <class R, class Node>
std::future<R> call(Node& node, std::uint64_t storeId, std::uint64_t objId, std::uint64_t index, trelk::Buffer args,
                    trelk::StoreCommand command = trelk::StoreCommand::call,
                    std::chrono::milliseconds keepHandlersFor = std::chrono::milliseconds(0)) {
    auto rpc = trelk::makeRPCFuture<R>();
    trelk::messages::Call message = trelk::makeCall(storeId, objId, command, index, std::move(args), rpc);
    message.keepHandlersFor = keepHandlersFor;
    node.channel.enqueue(std::move(message));
    return std::move(rpc.future);
}

// A subscription reaches the hub a few milliseconds after connecting; until then its
// answers are lost. Pings the hub (a call for no element, answered with an error) until
// one answer arrives.
inline bool awaitHub(trelk::ClientNode& client, std::uint64_t hubId) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A lost ping's handlers go once its wait is over.
        auto answer = call<void>(client, hubId, trelk::noId, 0, {}, trelk::StoreCommand::call,
                                 std::chrono::milliseconds(50));
        if (answer.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) return true;
    }
    return false;
}

inline std::unique_ptr<trelk::ClientNode> makeClient(const trelk::ServerNode& hub, std::uint64_t id) {
    auto client = std::make_unique<trelk::ClientNode>(pullEndpoint(hub), publishEndpoint(hub), id, 100);
    if (!awaitHub(*client, hub.id())) throw std::runtime_error("hub not reachable");
    return client;
}

}  // namespace nodetest
