// A real visualizer process under a virtual X server, driven from a hub node in this
// process as the main module drives it: plots are added, fed through the receiver and
// the splitter, flipped and removed, and each step is checked on a screenshot.
#include "support/bytes.hpp"
#include "trelk/node/boxed_ptr.hpp"
#include "trelk/node/node.hpp"
#include "trelk/node/rpc.hpp"

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace std::chrono_literals;
using trelk::StoreCommand;

namespace {

const char* const pythonDir = VELTO_TEST_PYTHON_DIR;

bool onPath(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A child process that is ended and reaped if the test leaves it running: SIGTERM first
// (an X server removes its lock and socket then), SIGKILL when it is still there after 10 s.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
        std::vector<std::string> env(extraEnv);
        for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            if (waitExit(10s) == -1) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
    }
    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    void signal(int number) const { kill(pid_, number); }

    // The exit status, or -1 when the process has not ended within the time.
    int waitExit(std::chrono::milliseconds within) {
        const auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
};

// Starts a virtual X server on a free display; empty display when none could start.
class VirtualDisplay {
public:
    VirtualDisplay() {
        int fds[2];
        if (pipe(fds) != 0) return;
        // The server writes the display number it chose to the inherited descriptor. It
        // listens on an abstract socket only, in this test's network namespace: a socket file
        // would take the place of another server's of the same number on the machine.
        server_ = std::make_unique<Child>(
            std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24",
                                     "-nolisten", "tcp", "-nolisten", "unix", "-noreset"},
            std::vector<std::string>{});
        close(fds[1]);
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        std::string number;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            char c;
            const ssize_t n = read(fds[0], &c, 1);
            if (n == 1 && c == '\n') break;
            if (n == 1) number += c;
            if (n == 0) break;
            if (n < 0) std::this_thread::sleep_for(10ms);
        }
        close(fds[0]);
        if (!number.empty()) display_ = ":" + number;
    }
    const std::string& name() const { return display_; }

private:
    std::unique_ptr<Child> server_;
    std::string display_;
};

// The resident memory of a process in bytes; 0 when it cannot be read.
std::size_t residentBytes(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

struct Image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    // 'W' a lit (bright grey to white) pixel, 'K' black, 'G' the grey clear colour, '?'
    // anything else.
    char at(int x, int y) const {
        const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
        if (p[0] >= 160 && p[1] == p[0] && p[2] == p[0]) return 'W';
        if (p[0] == 0 && p[1] == 0 && p[2] == 0) return 'K';
        if (p[0] >= 126 && p[0] <= 129 && p[1] == p[0] && p[2] == p[0]) return 'G';
        return '?';
    }
};

Image screenshot(const std::string& display, const std::string& path) {
    Image image;
    const std::string command = "import -display " + display + " -window root -depth 8 ppm:" + path + " 2>/dev/null";
    if (std::system(command.c_str()) != 0) return image;
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxValue = 0;
    in >> magic >> image.width >> image.height >> maxValue;
    in.get();
    if (magic != "P6" || maxValue != 255 || image.width <= 0 || image.height <= 0 || image.width > 8192 ||
        image.height > 8192)
        return Image{};
    image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
    in.read(reinterpret_cast<char*>(image.rgb.data()), static_cast<std::streamsize>(image.rgb.size()));
    if (!in) return Image{};
    return image;
}

struct Notices {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<trelk::ElementDescription> updates;
    std::vector<std::uint64_t> closed;

    void listen(trelk::Dispatcher& dispatcher) {
        dispatcher.setOnResponseMessageCommandCallback(StoreCommand::contentUpdate, [this](std::istream& s) {
            auto listing = trelk::deserializeElement<std::vector<trelk::ElementDescription>>(s);
            std::lock_guard<std::mutex> lock(mutex);
            updates.insert(updates.end(), listing.begin(), listing.end());
            changed.notify_all();
        });
        dispatcher.setOnResponseMessageCommandCallback(StoreCommand::storeClosed, [this](std::istream& s) {
            const auto id = trelk::deserializeElement<std::uint64_t>(s);
            std::lock_guard<std::mutex> lock(mutex);
            closed.push_back(id);
            changed.notify_all();
        });
    }
    bool has(const std::string& name, trelk::ElementStatus status) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, 10s, [&] {
            for (const auto& u : updates)
                if (u.name == name && u.status == status) return true;
            return false;
        });
    }
};

constexpr std::uint64_t visualizerNode = 3;

// A display record as the receiver takes it.
struct Record {
    std::uint64_t a, row, column, d;
    std::uint32_t e, f;
};
static_assert(sizeof(Record) == 40, "the display record is 40 bytes");
using Report = std::vector<std::tuple<std::uint64_t, std::string, std::string>>;

class Visualizer : public ::testing::Test {
protected:
    template <class R>
    R call(std::uint64_t objId, std::uint64_t index, trelk::Buffer args,
           StoreCommand command = StoreCommand::call) {
        auto rpc = trelk::makeRPCFuture<R>();
        hub.channel.enqueue(trelk::makeCall(visualizerNode, objId, command, index, std::move(args), rpc));
        if (rpc.future.wait_for(10s) != std::future_status::ready)
            throw std::runtime_error("no answer from the visualizer");
        return rpc.future.get();
    }

    // The visualizer's store listing, once it answers (within 20 s); the report also
    // makes the hub an observer of its store.
    std::vector<trelk::ElementDescription> listing() {
        std::vector<trelk::ElementDescription> listed;
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (listed.empty() && std::chrono::steady_clock::now() < end) {
            auto rpc = trelk::makeRPCFuture<std::vector<trelk::ElementDescription>>();
            hub.channel.enqueue(trelk::makeCall(visualizerNode, trelk::noId, StoreCommand::report, 0, {}, rpc));
            if (rpc.future.wait_for(200ms) == std::future_status::ready) listed = rpc.future.get();
        }
        return listed;
    }

    // Takes screenshots until `check` accepts one, for at most 10 s.
    bool screenUntil(const std::function<bool(const Image&)>& check) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            const Image image = screenshot(display.name(), shotPath);
            if (image.width >= 1920 && image.height >= 1080 && check(image)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // The visualizer's fixed endpoints, bound on loopback.
    trelk::ServerNode hub{"tcp://127.0.0.1:33336", "tcp://127.0.0.1:33335", 0, 100};
    VirtualDisplay display;
    std::string shotPath = "/tmp/velto_visualizer_" + std::to_string(getpid()) + ".ppm";
};

std::string pixels(const Image& image, const std::vector<std::pair<int, int>>& points) {
    std::string out;
    for (const auto& [x, y] : points) out += image.at(x, y);
    return out;
}

// Where a plot's map lies on screen, found from its black top row, which spans `columns`
// map pixels of one scale between the row ticks and the colour bar.
struct MapPlacement {
    int left = 0;
    int top = 0;
    double scale = 0;
    bool found() const { return scale > 0; }
    // The screen pixel at the centre of map pixel (column, row).
    std::pair<int, int> centre(int column, int row) const {
        return {left + static_cast<int>((column + 0.5) * scale), top + static_cast<int>((row + 0.5) * scale)};
    }
};

MapPlacement findMap(const Image& image, int columns) {
    MapPlacement map;
    // Below the caption: the first black pixel going down, then the black run it lies in.
    const int probe = 600;
    for (int y = 16; y < image.height / 2 && !map.found(); ++y) {
        if (image.at(probe, y) != 'K' || image.at(probe, y + 1) != 'K') continue;
        int left = probe, right = probe;
        while (left > 0 && image.at(left - 1, y + 1) == 'K') --left;
        while (right + 1 < image.width && image.at(right + 1, y + 1) == 'K') ++right;
        map.left = left;
        map.top = y;
        map.scale = static_cast<double>(right + 1 - left) / columns;
    }
    return map;
}

}  // namespace

TEST_F(Visualizer, DrawsStreamedEventsAndObeysTheMainModule) {
    ASSERT_TRUE(onPath("Xvfb") && onPath("import")) << "Xvfb and ImageMagick's import are needed";
    ASSERT_FALSE(display.name().empty()) << "the virtual X server did not start";
    Notices notices;
    notices.listen(hub.dispatcher);

    // A second run after the signal returns at once; then Python's own SIGINT handling
    // is back.
    const char* const script =
        "import os, signal, sys, time, veltogui\n"
        "first = veltogui.runVisualizer()\n"
        "second = veltogui.runVisualizer()\n"
        "try:\n"
        "    os.kill(os.getpid(), signal.SIGINT)\n"
        "    time.sleep(5)\n"
        "except KeyboardInterrupt:\n"
        "    sys.exit(first + second)\n"
        "sys.exit(3)\n";
    Child visualizer({"/usr/bin/python3", "-c", script},
                     {"DISPLAY=" + display.name(), "PYTHONPATH=" + std::string(pythonDir), "LIBGL_ALWAYS_SOFTWARE=1"});
    ASSERT_TRUE(visualizer.started());

    const std::vector<trelk::ElementDescription> listing = this->listing();
    ASSERT_EQ(listing.size(), 3u) << "the visualizer did not answer";
    const std::vector<std::tuple<std::uint64_t, std::string, std::string>> expected{
        {0, "receiver", "ZMQReceivingNode_vor::Event"},
        {1, "plots", "graph::nodes::PlotComposerNode"},
        {2, "splitter", "SplittingNode_vor::Event"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(listing[i].ref.storeId, visualizerNode);
        EXPECT_EQ(std::make_tuple(listing[i].ref.objId, listing[i].name, listing[i].typeName), expected[i]);
    }

    // Only the grey clear colour before any plot.
    ASSERT_TRUE(screenUntil([](const Image& image) { return pixels(image, {{16, 16}, {1000, 800}}) == "GG"; }));

    // A plot of 32 rows and 200 columns; its input fed by the splitter's "col_lower_100".
    EXPECT_EQ(call<std::uint64_t>(1, 1, trelk::serializeToBuffer(std::uint32_t(200), std::uint32_t(32), std::string("ab"))),
              0u);
    EXPECT_TRUE(notices.has("plot_0", trelk::ElementStatus::inserted));
    zmq::context_t context;
    zmq::socket_t stream(context, zmq::socket_type::pub);
    stream.set(zmq::sockopt::linger, 0);
    stream.bind("tcp://127.0.0.1:*");
    const std::string streamEndpoint = stream.get(zmq::sockopt::last_endpoint);
    call<void>(0, 0, trelk::serializeToBuffer(streamEndpoint));
    const auto splitterInput = call<trelk::BoxedPtr>(2, 2, {});
    EXPECT_EQ(splitterInput.type, "const std::any*");
    EXPECT_TRUE(call<bool>(0, 1, trelk::serializeToBuffer(splitterInput)));
    const auto plotInput = call<trelk::BoxedPtr>(1, 3, trelk::serializeToBuffer(std::uint64_t(0)));
    EXPECT_TRUE(call<bool>(2, 0, trelk::serializeToBuffer(std::string("col_lower_100"), plotInput)));
    // A box of this process means nothing there.
    const trelk::BoxedPtr foreign{0x1000, static_cast<std::int32_t>(getpid()), "const std::any*"};
    EXPECT_FALSE(call<bool>(0, 1, trelk::serializeToBuffer(foreign)));

    // Events at (column, row): (3, 2) and (10, 5) pass; (150, 1) has column > 100.
    const std::vector<Record> records{{0, 2, 3, 0, 0, 0}, {0, 5, 10, 0, 0, 0}, {0, 1, 150, 0, 0, 0}};
    const std::uint64_t header = 0;
    // Subscriptions take a moment to reach the stream, and lit pixels fade: send until
    // the events show.
    auto send = [&] {
        stream.send(zmq::buffer(&header, sizeof header), zmq::send_flags::sndmore);
        stream.send(zmq::buffer(records.data(), records.size() * sizeof(Record)), zmq::send_flags::none);
    };
    // The map fills the window's width (aspect kept): the two events lit, a dark pixel
    // between them, the dropped event's place dark, the clear colour far below the map.
    MapPlacement map;
    EXPECT_TRUE(screenUntil([&](const Image& image) {
        send();
        map = findMap(image, 200);
        if (!map.found() || map.scale < 4) return false;
        return pixels(image, {map.centre(3, 2), map.centre(10, 5), map.centre(4, 2), map.centre(150, 1),
                              {1000, image.height - 8}}) == "WWKKG";
    })) << "scale " << map.scale;

    // Flipped: rows count from the bottom of the 32-row map.
    call<void>(3, 0, {});
    EXPECT_TRUE(screenUntil([&](const Image& image) {
        send();
        return pixels(image, {map.centre(3, 31 - 2), map.centre(10, 31 - 5), map.centre(3, 2), map.centre(10, 5)}) ==
               "WWKK";
    }));

    EXPECT_TRUE(call<bool>(1, 2, trelk::serializeToBuffer(std::uint64_t(0))));
    EXPECT_TRUE(notices.has("plot_0", trelk::ElementStatus::removed));
    EXPECT_TRUE(screenUntil([&](const Image& image) {
        return pixels(image, {map.centre(3, 31 - 2), map.centre(10, 31 - 5)}) == "GG";
    }));
    EXPECT_TRUE(call<Report>(1, 0, {}).empty());

    visualizer.signal(SIGTERM);
    EXPECT_EQ(visualizer.waitExit(10s), 0);
    std::lock_guard<std::mutex> lock(notices.mutex);
    EXPECT_EQ(notices.closed, std::vector<std::uint64_t>{visualizerNode});
    std::remove(shotPath.c_str());
}

// A plot fed through the receiver and the splitter is removed while records still come:
// the visualizer's memory stays flat as the stream goes on. Each round sends a block of
// records only the removed plot took, then a marker that a plot kept on screen shows;
// once the marker is drawn, the splitter has handled the block before it.
TEST_F(Visualizer, ARemovedPlotKeepsNothingOfTheStreamThatFollows) {
    ASSERT_TRUE(onPath("Xvfb") && onPath("import")) << "Xvfb and ImageMagick's import are needed";
    ASSERT_FALSE(display.name().empty()) << "the virtual X server did not start";
    Child visualizer({"/usr/bin/python3", "-c", "import veltogui; veltogui.runVisualizer()"},
                     {"DISPLAY=" + display.name(), "PYTHONPATH=" + std::string(pythonDir), "LIBGL_ALWAYS_SOFTWARE=1"});
    ASSERT_TRUE(visualizer.started());
    ASSERT_EQ(listing().size(), 3u) << "the visualizer did not answer";

    zmq::context_t context;
    zmq::socket_t stream(context, zmq::socket_type::pub);
    stream.set(zmq::sockopt::linger, 0);
    stream.set(zmq::sockopt::sndhwm, 0);  // every record reaches the visualizer, none is dropped here
    stream.bind("tcp://127.0.0.1:*");
    call<void>(0, 0, trelk::serializeToBuffer(std::string(stream.get(zmq::sockopt::last_endpoint))));
    ASSERT_TRUE(call<bool>(0, 1, trelk::serializeToBuffer(call<trelk::BoxedPtr>(2, 2, {}))));
    auto send = [&](const std::vector<Record>& records) {
        const std::uint64_t header = 0;
        stream.send(zmq::buffer(&header, sizeof header), zmq::send_flags::sndmore);
        stream.send(zmq::buffer(records.data(), records.size() * sizeof(Record)), zmq::send_flags::none);
    };
    // 1000 records a message, columns below 100.
    std::vector<Record> block(1000);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = Record{0, i % 32, i % 100, 0, 0, 0};

    // Plot 0 takes every record, and shows them.
    ASSERT_EQ(call<std::uint64_t>(1, 1, trelk::serializeToBuffer(std::uint32_t(200), std::uint32_t(32), std::string("a"))),
              0u);
    const auto removedInput = call<trelk::BoxedPtr>(1, 3, trelk::serializeToBuffer(std::uint64_t(0)));
    ASSERT_TRUE(call<bool>(2, 0, trelk::serializeToBuffer(std::string("passthrough"), removedInput)));
    MapPlacement map;
    ASSERT_TRUE(screenUntil([&](const Image& image) {
        send({{0, 2, 3, 0, 0, 0}});
        map = findMap(image, 200);
        return map.found() && map.scale >= 4 && pixels(image, {map.centre(3, 2)}) == "W";
    })) << "the records did not reach the plot";

    // Removed with records on their way; plot 1 shows only the markers, in columns over 100.
    for (int i = 0; i < 50; ++i) send(block);
    ASSERT_TRUE(call<bool>(1, 2, trelk::serializeToBuffer(std::uint64_t(0))));
    ASSERT_EQ(call<std::uint64_t>(1, 1, trelk::serializeToBuffer(std::uint32_t(200), std::uint32_t(32), std::string("b"))),
              1u);
    const auto keptInput = call<trelk::BoxedPtr>(1, 3, trelk::serializeToBuffer(std::uint64_t(1)));
    ASSERT_TRUE(call<bool>(2, 0, trelk::serializeToBuffer(std::string("col_greater_100"), keptInput)));

    constexpr int rounds = 8, blockMessages = 400;  // 16 MB of records a round
    constexpr std::size_t roundBytes = blockMessages * 1000 * sizeof(Record);
    std::vector<std::size_t> resident;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < blockMessages; ++i) send(block);
        const std::uint64_t column = 150 + static_cast<std::uint64_t>(round);
        ASSERT_TRUE(screenUntil([&](const Image& image) {
            send({{0, 1, column, 0, 0, 0}});
            map = findMap(image, 200);
            // Lit in any colour: earlier markers may still be the busier pixels.
            if (!map.found()) return false;
            const char marker = pixels(image, {map.centre(static_cast<int>(column), 1)})[0];
            return marker != 'K' && marker != 'G';
        })) << "round " << round << ": the marker did not show";
        resident.push_back(residentBytes(visualizer.pid()));
    }
    // A plot kept would hold every round's block: from round 1 on, 16 MB more a round. The
    // visualizer's own memory steps with the backlog it last had (by about 20 MB), so the
    // lower of the last two rounds is set against round 1, the first after the removal
    // settled, with room for such a step.
    std::string figures;
    for (const std::size_t bytes : resident) figures += " " + std::to_string(bytes / 1000000) + " MB";
    EXPECT_LT(std::min(resident[rounds - 2], resident[rounds - 1]), resident[1] + 2 * roundBytes)
        << "resident after each round:" << figures;

    visualizer.signal(SIGTERM);
    EXPECT_EQ(visualizer.waitExit(10s), 0);
    std::remove(shotPath.c_str());
}

// Without a display the window cannot open: Python gets the failure's text and no node
// is made.
TEST(VisualizerWithoutDisplay, RaisesTheWindowError) {
    const char* const script =
        "import sys, veltogui\n"
        "try:\n"
        "    veltogui.runVisualizer()\n"
        "except RuntimeError as error:\n"
        "    sys.exit(0 if str(error).startswith('glfwInit() failed!') and str(error).endswith('\\n') else 2)\n"
        "sys.exit(3)\n";
    Child python({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "/usr/bin/python3", "-c", script},
                 {"PYTHONPATH=" + std::string(pythonDir)});
    ASSERT_TRUE(python.started());
    EXPECT_EQ(python.waitExit(20s), 0);
}
