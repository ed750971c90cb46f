// A ZMTP peer's plain socket for tests that speak the wire themselves: connecting to a tcp
// (loopback) or ipc endpoint, the greeting of a version, and reading what comes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace testutil {

// A connected socket, its receive buffer `receiveBuffer` bytes where that is not 0.
inline int connectTo(const std::string& endpoint, int receiveBuffer = 0) {
    const bool tcp = endpoint.rfind("tcp://", 0) == 0;
    const int fd = ::socket(tcp ? AF_INET : AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    int connected = -1;
    if (tcp) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(std::uint16_t(std::stoul(endpoint.substr(endpoint.rfind(':') + 1))));
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } else {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = endpoint.substr(std::string("ipc://").size());
        std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
        connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    if (connected != 0) {
        ::close(fd);
        throw std::runtime_error("connecting to " + endpoint);
    }
    return fd;
}

// A greeting of ZMTP 3.`minor` with the NULL mechanism.
inline std::string zmtpGreeting(int minor) {
    std::string bytes(64, '\0');
    bytes[0] = char(0xFF);
    bytes[9] = 0x7F;
    bytes[10] = 3;
    bytes[11] = char(minor);
    std::memcpy(&bytes[12], "NULL", 4);
    return bytes;
}

// What comes on `fd` within `within`, up to `most` bytes, polled every 10 ms; `ended` is
// set where the connection ended.
inline std::string receiveUpTo(int fd, std::size_t most, std::chrono::milliseconds within, bool& ended) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + within;
    while (got.size() < most && std::chrono::steady_clock::now() < until) {
        pollfd item{fd, POLLIN, 0};
        if (::poll(&item, 1, 10) <= 0) continue;
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, most - got.size()), 0);
        if (n <= 0) {
            ended = true;
            break;
        }
        got.append(buffer, std::size_t(n));
    }
    return got;
}

}  // namespace testutil
