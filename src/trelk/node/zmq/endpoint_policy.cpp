#include "trelk/node/zmq/endpoint_policy.hpp"

#include "trelk/node/zmq/uninterrupted.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace trelk {

EndpointError::EndpointError(int number, const std::string& endpoint)
    : EndpointError(number, endpoint, zmq_strerror(number)) {}

EndpointError::EndpointError(int number, const std::string& endpoint, const std::string& reason)
    : zmq::error_t(number), text_(reason + " (" + endpoint + ")") {}

// ZeroMQ takes a tcp port modulo 2^16 and a negative one as its complement; only "*" and
// 1 to 65535 are ports.
void checkEndpoint(const std::string& endpoint) {
    const std::string scheme = "tcp://";
    if (endpoint.compare(0, scheme.size(), scheme) != 0) return;
    const auto colon = endpoint.rfind(':');
    const std::string port = colon == std::string::npos || colon < scheme.size() ? "" : endpoint.substr(colon + 1);
    if (port == "*") return;
    const bool digits = !port.empty() && port.size() <= 5 &&
                        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    const long value = digits ? std::stol(port) : 0;
    if (value < 1 || value > 65535) throw EndpointError(EINVAL, endpoint, "Port not in 1 to 65535");
}

namespace {

// 0 when a process listens on the unix socket at `path`, else why a connection failed.
int connectError(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return ENAMETOOLONG;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    int result = 0;
    while ((result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address)) != 0 && errno == EINTR) {
    }
    // A listener whose backlog is full answers EAGAIN: it is alive all the same.
    const int error = result == 0 || errno == EAGAIN ? 0 : errno;
    ::close(fd);
    return error;
}

}  // namespace

void checkBindEndpoint(const std::string& endpoint) {
    static const std::string scheme = "ipc://";
    if (endpoint.compare(0, scheme.size(), scheme) != 0) return;
    const std::string path = endpoint.substr(scheme.size());
    // "*" makes ZeroMQ choose a fresh path; "@" names an abstract socket without a file.
    if (path.empty() || path == "*" || path[0] == '@') return;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return;  // nothing there to replace
    if (!S_ISSOCK(info.st_mode))
        throw EndpointError(EEXIST, endpoint, "Refusing to bind: the path exists and is not a socket");
    const int error = connectError(path);
    if (error == 0) throw EndpointError(EADDRINUSE, endpoint);
    // Refused: nobody listens, the socket was left behind and may go. Too long a path
    // ZeroMQ refuses itself. Anything else leaves it unknown whether the socket is in use.
    if (error != ECONNREFUSED && error != ENOENT && error != ENAMETOOLONG)
        throw EndpointError(error, endpoint,
                            std::string("Refusing to bind: the socket on the path cannot be checked: ") + std::strerror(error));
}

namespace {
// The path of an ipc endpoint with a file of its own; empty for any other.
std::string socketFilePath(const std::string& endpoint) {
    static const std::string scheme = "ipc://";
    if (endpoint.compare(0, scheme.size(), scheme) != 0) return {};
    std::string path = endpoint.substr(scheme.size());
    // "*" is a path in a directory of ZeroMQ's own, which removes both.
    if (path.empty() || path == "*" || path[0] == '@') return {};
    return path;
}
}  // namespace

BoundSocketFile::BoundSocketFile(const std::string& endpoint) {
    const std::string path = socketFilePath(endpoint);
    struct stat info {};
    if (path.empty() || ::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return;
    path_ = path;
    device_ = info.st_dev;
    inode_ = info.st_ino;
}

BoundSocketFile& BoundSocketFile::operator=(BoundSocketFile&& other) noexcept {
    if (this == &other) return *this;
    remove();
    path_ = std::exchange(other.path_, std::string());
    device_ = other.device_;
    inode_ = other.inode_;
    generation_ = other.generation_;
    return *this;
}

void BoundSocketFile::remove() noexcept {
    if (path_.empty() || inheritedThroughFork(generation_)) return;
    struct stat info {};
    if (::lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_)
        ::unlink(path_.c_str());
    path_.clear();
}

BoundSocketFile attachSocket(zmq::socket_t& socket, const std::string& endpoint, SocketRole role) {
    if (role == SocketRole::unattached) return {};
    checkEndpoint(endpoint);
    if (role == SocketRole::bind) checkBindEndpoint(endpoint);
    try {
        if (role == SocketRole::connect) {
            uninterrupted([&] { socket.connect(endpoint); });
            return {};
        }
        uninterrupted([&] { socket.bind(endpoint); });
    } catch (const zmq::error_t& error) {
        throw EndpointError(error.num(), endpoint);
    }
    return BoundSocketFile(endpoint);
}

}  // namespace trelk
