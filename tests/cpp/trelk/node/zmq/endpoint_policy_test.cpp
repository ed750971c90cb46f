// Which endpoints a node socket takes: tcp ports in range only, and for binding, no ipc
// path that something else owns.
#include "support/bytes.hpp"
#include "trelk/node/zmq/endpoint_policy.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace trelk;

namespace {

// A private directory for ipc paths, removed with what is left in it.
struct PolicyDir {
    // mkdtemp writes the chosen name over the X characters in place, so it needs a writable
    // string; the path is copied after that.
    PolicyDir() {
        std::string pattern = ::testing::TempDir() + "/velto-policy-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        path = pattern;
    }
    ~PolicyDir() {
        // The error_code overload reports a failed removal here instead of throwing from a
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// A unix stream socket bound at `path`, listening with `backlog`; closed with the object
// (the file stays, as a process that ends leaves it).
struct UnixListener {
    UnixListener(const std::string& path, int backlog) : fd(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds; with the structure zeroed above, the
        // path stays terminated.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, backlog) != 0)
            throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
    }
    ~UnixListener() {
        for (const int client : clients) ::close(client);
        if (fd >= 0) ::close(fd);
    }
    // Connects until the backlog refuses more (EAGAIN); false when it never does.
    bool fillBacklog(const std::string& path) {
        // The connections are left open and unaccepted, which is what keeps the backlog full for
        // as long as this object lives.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        for (int i = 0; i < 256; ++i) {
            // Non-blocking, because a blocking connect would wait on a full backlog instead of
            // returning EAGAIN.
            const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (client < 0) return false;
            // Stored before connecting, so the destructor also closes the descriptor whose connect
            // fails.
            clients.push_back(client);
            if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
                return errno == EAGAIN;
        }
        return false;
    }
    int fd;
    std::vector<int> clients;
};

// Passes when the attempt throws an EndpointError with exactly this number and text. It is caught
// as the base zmq::error_t, so an error of the plain base type is reported as a mismatch rather
// than escaping.
void expectEndpointError(const std::function<void()>& attempt, int number, const std::string& text) {
    try {
        attempt();
        ADD_FAILURE() << "accepted";
    } catch (const zmq::error_t& error) {
        EXPECT_NE(dynamic_cast<const EndpointError*>(&error), nullptr);
        EXPECT_EQ(error.num(), number);
        EXPECT_EQ(std::string(error.what()), text);
    }
}

}  // namespace

TEST(EndpointPolicy, TcpPortsAreStarOrOneTo65535) {
    // A port may have leading zeros up to five digits: 00080 passes, while 000080 below is
    // refused. The ipc, inproc and unknown protocols pass whatever follows their colon, since only
    // tcp ports are checked.
    for (const char* endpoint : {"tcp://127.0.0.1:*", "tcp://127.0.0.1:1", "tcp://127.0.0.1:65535", "tcp://127.0.0.1:00080",
                                 "tcp://[::1]:1", "tcp://:5", "ipc:///tmp/x:99999", "inproc://a:0", "nonsense://x:0"}) {
        SCOPED_TRACE(endpoint);
        EXPECT_NO_THROW(checkEndpoint(endpoint));
    }
    for (const char* endpoint : {"tcp://127.0.0.1:0", "tcp://127.0.0.1:65536", "tcp://127.0.0.1:99999",
                                 "tcp://127.0.0.1:000080", "tcp://127.0.0.1:-5", "tcp://127.0.0.1:+5", "tcp://127.0.0.1: 5",
                                 "tcp://127.0.0.1:", "tcp://127.0.0.1:8o", "tcp://[::1]", "tcp://localhost", "tcp://5",
                                 "tcp://"}) {
        SCOPED_TRACE(endpoint);
        expectEndpointError([&] { checkEndpoint(endpoint); }, EINVAL,
                            "Port not in 1 to 65535 (" + std::string(endpoint) + ")");
    }
}

// What lies at an ipc path decides whether binding may take it.
TEST(EndpointPolicy, BindingTakesOnlyIpcPathsNobodyOwns) {
    const PolicyDir dir;
    // One path for each kind of thing a bind may find: a plain file, a directory, a symbolic link,
    // a listening socket, one with a full backlog, and a socket file left behind.
    const std::string file = dir.path + "/file", folder = dir.path + "/folder", link = dir.path + "/link",
                      live = dir.path + "/live", busy = dir.path + "/busy", stale = dir.path + "/stale";
    std::ofstream(file) << "keep me";
    std::filesystem::create_directory(folder);
    // Kept as a named object so that it goes on listening until the test ends.
    const UnixListener liveListener(live, 4);
    std::filesystem::create_symlink(live, link);
    UnixListener busyListener(busy, 0);
    // The busy case means nothing unless the backlog is really full, so the test stops here if it
    // cannot be filled.
    ASSERT_TRUE(busyListener.fillBacklog(busy));
    // A temporary, destroyed at the end of this statement: the descriptor is closed but the socket
    // file remains with nobody listening, so binding there is accepted.
    UnixListener(stale, 1);

    const std::string notSocket = "Refusing to bind: the path exists and is not a socket";
    const struct {
        std::string endpoint;
        int number;  // 0: accepted
        std::string reason;
    } cases[] = {
        {"ipc://" + dir.path + "/absent", 0, ""},
        {"ipc://*", 0, ""},
        {"ipc://@velto-abstract", 0, ""},
        {"ipc://", 0, ""},
        {"tcp://127.0.0.1:*", 0, ""},
        {"ipc://" + stale, 0, ""},
        {"ipc://" + file, EEXIST, notSocket},
        {"ipc://" + folder, EEXIST, notSocket},
        // The link itself would be replaced, not the socket it names.
        {"ipc://" + link, EEXIST, notSocket},
        {"ipc://" + live, EADDRINUSE, zmq_strerror(EADDRINUSE)},
        // A listener whose backlog is full is alive all the same.
        {"ipc://" + busy, EADDRINUSE, zmq_strerror(EADDRINUSE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        if (c.number == 0)
            EXPECT_NO_THROW(checkBindEndpoint(c.endpoint));
        else
            expectEndpointError([&] { checkBindEndpoint(c.endpoint); }, c.number, c.reason + " (" + c.endpoint + ")");
    }
    // A refused check must also leave what it found in place: the file keeps its text and the
    // folder is still a directory.
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
    EXPECT_TRUE(std::filesystem::is_directory(folder));
}

// Each role checks what it needs: connecting never runs the bind check, an unattached
// socket runs none.
TEST(EndpointPolicy, EachRoleChecksWhatItNeeds) {
    const PolicyDir dir;
    const std::string file = dir.path + "/file";
    std::ofstream(file) << "keep me";
    zmq::context_t context;
    zmq::socket_t holder(context, ZMQ_PULL);
    // With linger at 0, closing the context does not wait for unsent messages.
    holder.set(zmq::sockopt::linger, 0);
    holder.bind("tcp://127.0.0.1:*");
    // The socket was bound with a wildcard port, so the real address has to be asked for. The
    // table uses it as an endpoint that can be connected to but not bound again.
    const std::string taken = holder.get(zmq::sockopt::last_endpoint);
    const std::string protocol = std::string(zmq_strerror(EPROTONOSUPPORT)) + " (nonsense://x)";

    // The same endpoint appears under different roles to show that the role decides: the plain
    // file is accepted for connect and gives EEXIST for bind, and port 0 passes only when
    // unattached.
    const struct {
        SocketRole role;
        std::string endpoint;
        int number;  // 0: accepted
        std::string text;
    } cases[] = {
        {SocketRole::unattached, "tcp://127.0.0.1:0", 0, ""},
        {SocketRole::unattached, "nonsense://x", 0, ""},
        {SocketRole::connect, "tcp://127.0.0.1:0", EINVAL, "Port not in 1 to 65535 (tcp://127.0.0.1:0)"},
        {SocketRole::bind, "tcp://127.0.0.1:0", EINVAL, "Port not in 1 to 65535 (tcp://127.0.0.1:0)"},
        {SocketRole::connect, "ipc://" + file, 0, ""},
        {SocketRole::bind, "ipc://" + file, EEXIST,
         "Refusing to bind: the path exists and is not a socket (ipc://" + file + ")"},
        {SocketRole::connect, taken, 0, ""},
        {SocketRole::bind, taken, EADDRINUSE, std::string(zmq_strerror(EADDRINUSE)) + " (" + taken + ")"},
        {SocketRole::connect, "nonsense://x", EPROTONOSUPPORT, protocol},
        {SocketRole::bind, "nonsense://x", EPROTONOSUPPORT, protocol},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint + " as " + std::to_string(int(c.role)));
        // A fresh socket for each case, so that last_endpoint cannot show an endpoint from an
        // earlier one.
        zmq::socket_t socket(context, ZMQ_PUSH);
        socket.set(zmq::sockopt::linger, 0);
        if (c.number == 0) {
            EXPECT_NO_THROW(attachSocket(socket, c.endpoint, c.role));
            // Shows that accepted roles really acted: last_endpoint is empty for an unattached
            // socket and filled after a connect or bind.
            EXPECT_EQ(socket.get(zmq::sockopt::last_endpoint).empty(), c.role == SocketRole::unattached);
        } else {
            expectEndpointError([&] { attachSocket(socket, c.endpoint, c.role); }, c.number, c.text);
        }
    }
    // The file was the target of both a connect and a refused bind, and neither may change its
    // content.
    std::ifstream in(file);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
}
