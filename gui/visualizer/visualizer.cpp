#include "visualizer/visualizer.hpp"

#include "visualizer/graph_elements.hpp"
#include "visualizer/gui_window.hpp"
#include "visualizer/plot_composer.hpp"
#include "visualizer/split_predicates.hpp"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <memory>

TRELK_SERVED_ELSEWHERE(graph::nodes::PlotComposerNode);
TRELK_SERVED_ELSEWHERE(visualizer::Receiver);
TRELK_SERVED_ELSEWHERE(visualizer::Splitter);

namespace visualizer {

namespace {

std::atomic<bool> alive{true};

// Installs a handler for SIGINT and SIGTERM and puts the previous ones back.
class SignalHandlers {
public:
    SignalHandlers() {
        struct sigaction action {};
        action.sa_handler = &gracefulExit;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, &previousInt_);
        sigaction(SIGTERM, &action, &previousTerm_);
    }
    ~SignalHandlers() {
        sigaction(SIGINT, &previousInt_, nullptr);
        sigaction(SIGTERM, &previousTerm_, nullptr);
    }
    SignalHandlers(const SignalHandlers&) = delete;
    SignalHandlers& operator=(const SignalHandlers&) = delete;

private:
    struct sigaction previousInt_ {};
    struct sigaction previousTerm_ {};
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

int runVisualizer() {
    SignalHandlers handlers;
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
