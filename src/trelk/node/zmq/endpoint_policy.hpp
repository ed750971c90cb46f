// Which endpoints a node socket may bind or connect to, and the errors that name them.
#pragma once

#include "trelk/node/process_generation.hpp"

#include <zmq.hpp>

#include <cstdint>
#include <string>
#include <utility>

namespace trelk {

// A ZeroMQ error whose text names the endpoint it concerns: ZeroMQ's own text, then
// " (endpoint)". Caught as zmq::error_t, with the same error number.
class EndpointError : public zmq::error_t {
public:
    EndpointError(int number, const std::string& endpoint);
    EndpointError(int number, const std::string& endpoint, const std::string& reason);
    const char* what() const noexcept override { return text_.c_str(); }

private:
    std::string text_;
};

// Throws EndpointError (EINVAL) for a tcp endpoint whose port is neither "*" nor 1 to 65535.
void checkEndpoint(const std::string& endpoint);

// Throws EndpointError for an ipc endpoint that binding would take from someone: its path
// names a file that is not a socket (EEXIST; binding would unlink it), or a socket that
// a live process listens on (EADDRINUSE, as a tcp port in use; the listener would lose
// it silently). A socket nobody listens on, left behind by a process that ended, may be
// replaced.
void checkBindEndpoint(const std::string& endpoint);

// How a socket is attached to its endpoint; an unattached one is left as it is made.
enum class SocketRole : std::int32_t { connect, bind, unattached };

struct SocketProperties {
    std::int32_t socketType;  // ZMQ_PUB, ZMQ_SUB, ZMQ_PULL or ZMQ_PUSH
    SocketRole role;
};

// The socket file that binding made at an ipc path, removed when this goes (its socket
// going too) unless another file took its place meanwhile. ZeroMQ leaves it behind.
class BoundSocketFile {
public:
    BoundSocketFile() = default;
    // The file now at the path of `endpoint`, when it is an ipc one with a file.
    explicit BoundSocketFile(const std::string& endpoint);
    BoundSocketFile(BoundSocketFile&& other) noexcept { *this = std::move(other); }
    BoundSocketFile& operator=(BoundSocketFile&& other) noexcept;
    ~BoundSocketFile() { remove(); }

private:
    void remove() noexcept;

    std::string path_;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
    std::uint64_t generation_ = processGeneration();  // a forked child leaves its parent's file
};

// Binds (after checkBindEndpoint) or connects a socket, as its role says; throws
// EndpointError. A bound socket's file is the result's.
BoundSocketFile attachSocket(zmq::socket_t& socket, const std::string& endpoint, SocketRole role);

}  // namespace trelk
