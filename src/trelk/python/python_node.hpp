// The interpreter's own node: connects to a hub, opens the stores of other nodes as
// submodules of proxies and follows their content.
#pragma once

#include "trelk/node/node.hpp"
#include "trelk/node/remote.hpp"

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace trelk {

// Asks the store with that id for its content; the handler reads the answer.
std::future<std::vector<ElementDescription>> getStoreContent(remote::ChannelLink& channel, std::uint64_t storeId);

struct StoreContent {
    std::vector<ElementDescription> elements;
    // The store's incarnation (Store::incarnation); 0 from a node that does not tell it.
    std::uint64_t incarnation = 0;
};

// How long a content request keeps asking while the local node knows the store cannot be
// reached (its connection to the hub is lost): a node that restarts on the same endpoints
// is connected to again within that time.
inline constexpr std::chrono::milliseconds reconnectGrace{250};

// The content of the store with that id, asked for again and again until answered or
// `limit` has passed. Throws std::runtime_error on a time-out, and with the local node's
// reason when the store stays unreachable for reconnectGrace.
StoreContent requestStoreContent(remote::ChannelLink& channel, std::uint64_t storeId, std::chrono::milliseconds limit);

namespace python {

// Runs pending signal handlers; throws the Python error one of them raised.
void checkSignals();

// Makes every wait for a remote answer run the signal handlers of the interpreter's main
// thread at least every 100 ms (Ctrl-C ends the wait with KeyboardInterrupt).
void installWaitCheck();

class PythonNode : public ClientNode {
public:
    PythonNode(const std::string& senderEndpoint, const std::string& requestsEndpoint, std::uint64_t nodeId,
               pybind11::handle rootModule);
    ~PythonNode() override;

    void openRemoteNode(std::uint64_t storeId, const std::string& name);
    void closeRemoteNode(const std::string& name);
    void updateRemoteElements(std::vector<ElementDescription> elements);

    const remote::ChannelRef& link() const { return link_; }

private:
    // Shared with the is_open functions, which may outlive the node, and read by the
    // dispatcher's thread: the links of the open stores' proxies, by store id.
    struct OpenStores {
        std::mutex mutex;
        std::unordered_map<std::uint64_t, remote::ChannelRef> openings;
        bool nodeAlive = true;
    };
    struct RemoteStore {
        pybind11::handle module;
        remote::ChannelRef opening;
        std::string name;  // of the root module's attribute
    };
    using RemoteStores = std::unordered_map<std::uint64_t, RemoteStore>;

    // Ends a bound store as closeRemoteNode does, attribute aside; the next entry.
    RemoteStores::iterator closeStore(RemoteStores::iterator store);
    // Whether the root module still holds the store's submodule under its name.
    bool stillBound(const RemoteStore& store) const;

    // The submodule's is_open function: whether this node still follows the store.
    void defineIsOpen(pybind11::module& sub, remote::ChannelRef opening);

    pybind11::handle rootModule_;
    RemoteStores remoteStores_;
    std::shared_ptr<OpenStores> openStores_;
    remote::ChannelRef link_;
    std::atomic<bool> closing_{false};
};

struct PythonNodeSingleton {
    static std::unique_ptr<PythonNode> instance;
    static PythonNode& getInstance();
};

}  // namespace python
}  // namespace trelk
