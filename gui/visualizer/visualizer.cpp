#include "visualizer/visualizer.hpp"

#include "visualizer/graph_elements.hpp"
#include "visualizer/gui_window.hpp"
#include "visualizer/plot_composer.hpp"
#include "visualizer/split_predicates.hpp"

#include <X11/Xlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <thread>

TRELK_SERVED_ELSEWHERE(graph::nodes::PlotComposerNode);
TRELK_SERVED_ELSEWHERE(visualizer::Receiver);
TRELK_SERVED_ELSEWHERE(visualizer::Splitter);

namespace visualizer {

namespace {

std::atomic<bool> alive{true};

// Installs a handler for SIGINT and SIGTERM, then takes them on the calling thread (one held
// blocked until then comes now), and puts the previous handlers and mask back.
class SignalHandlers {
public:
    SignalHandlers() {
        struct sigaction action {};
        action.sa_handler = &gracefulExit;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &previousInt_);
        sigaction(SIGTERM, &action, &previousTerm_);
        sigset_t both;
        sigemptyset(&both);
        sigaddset(&both, SIGINT);
        sigaddset(&both, SIGTERM);
        pthread_sigmask(SIG_UNBLOCK, &both, &previousMask_);
    }
    ~SignalHandlers() {
        pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
        sigaction(SIGINT, &previousInt_, nullptr);
        sigaction(SIGTERM, &previousTerm_, nullptr);
    }
    SignalHandlers(const SignalHandlers&) = delete;
    SignalHandlers& operator=(const SignalHandlers&) = delete;

private:
    struct sigaction previousInt_ {};
    struct sigaction previousTerm_ {};
    sigset_t previousMask_{};
};

void (*flushOnQuietEnd)() = nullptr;
XIOErrorHandler xlibIoErrorHandler = nullptr;

// The connection to the display broke. Ctrl-C in a terminal interrupts the whole process
// group, xvfb-run's X server with it: when a stop was asked (or is asked within a moment,
// its signal racing the server's end) the process ends quietly, with the status a stop
// gives (0); otherwise Xlib reports the error and exits.
int onDisplayLost(Display* display) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    while (alive.load() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!alive.load()) {
        if (flushOnQuietEnd != nullptr) flushOnQuietEnd();
        std::fflush(nullptr);
        std::_Exit(0);  // Xlib's handler must not return; nothing more can be drawn
    }
    return xlibIoErrorHandler(display);
}

// Installs onDisplayLost as Xlib's I/O error handler and puts the previous one back.
class DisplayLossHandler {
public:
    DisplayLossHandler() { xlibIoErrorHandler = XSetIOErrorHandler(&onDisplayLost); }
    ~DisplayLossHandler() { XSetIOErrorHandler(xlibIoErrorHandler); }
    DisplayLossHandler(const DisplayLossHandler&) = delete;
    DisplayLossHandler& operator=(const DisplayLossHandler&) = delete;
};

// The rest of the sleep is slept when a signal cuts it short.
void sleepFrame() {
    timespec remaining{0, 5000000};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

// Fails the widget requests of remote calls once no frame will run them, so that the
// dispatcher thread can be joined.
class StopTasksOnExit {
public:
    explicit StopTasksOnExit(graph::nodes::WidgetHost& host) : host_(host) {}
    ~StopTasksOnExit() { host_.stopTasks(); }
    StopTasksOnExit(const StopTasksOnExit&) = delete;
    StopTasksOnExit& operator=(const StopTasksOnExit&) = delete;

private:
    graph::nodes::WidgetHost& host_;
};

}  // namespace

GUINode::~GUINode() = default;

void gracefulExit(int) { alive.store(false); }

void flushOnQuietEndWith(void (*flush)()) { flushOnQuietEnd = flush; }

int runVisualizer() {
    SignalHandlers handlers;
    DisplayLossHandler displayLoss;
    graph::nodes::GUIWindow window(1920, 1080, "Visualizer", 1);
    GUINode node(pushEndpoint, subscribeEndpoint, nodeId);
    StopTasksOnExit stopTasks(window);

    node.store.insert("receiver", std::make_unique<Receiver>());
    auto composer = std::make_unique<graph::nodes::PlotComposerNode>(window, node.store);
    graph::nodes::PlotComposerNode& plots = *composer;
    node.store.insert("plots", std::move(composer));
    auto splitter = std::make_unique<Splitter>();
    for (auto& [name, predicate] : splitPredicates()) splitter->addPredicate(name, std::move(predicate));
    Splitter& split = *splitter;
    node.store.insert("splitter", std::move(splitter));

    while (window.windowIsOpen() && alive.load()) {
        window.prepareNewFrame();
        split.apply();
        plots.render();
        window.renderFrame();
        sleepFrame();
    }
    return 0;
}

}  // namespace visualizer
