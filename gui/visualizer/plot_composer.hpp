// The visualizer's "plots" element: the activity plots the window shows, each with an
// event input of its own. Remote callers add, list and remove plots and fetch a plot's
// input handle on the node's dispatcher thread; the GUI thread draws them every frame.
#pragma once

#include "graph/nodes/source_sink.hpp"
#include "trelk/node/boxed_ptr.hpp"
#include "trelk/node/store.hpp"
#include "visualizer/widget_host.hpp"
#include "vor/event.hpp"
#include "vor/imgui/activity_plot.hpp"
#include "wendle/channel.hpp"

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace graph::nodes {

// Its own input is never read: events reach the plots through the plots' own inputs.
class PlotComposerNode : public SinkNode<Batch<vor::Event>> {
public:
    using Batch = graph::nodes::Batch<vor::Event>;
    using BatchChannel = wendle::Channel<Batch>;
    using Report = std::vector<std::tuple<std::uint64_t, std::string, std::string>>;

    // How long a remote addActivityPlot waits for the GUI thread to build the plot.
    static constexpr std::chrono::seconds buildTimeout{10};

    PlotComposerNode(WidgetHost& host, trelk::Store& store);
    ~PlotComposerNode() override;
    PlotComposerNode(const PlotComposerNode&) = delete;
    PlotComposerNode& operator=(const PlotComposerNode&) = delete;

    // Builds an activity plot of plotArgB rows and plotArgA columns on the GUI thread and
    // stores it as "plot_" + id. A plot that cannot be built or stored leaves no entry
    // behind (its id stays used) and the error is thrown.
    std::uint64_t addActivityPlot(std::uint32_t plotArgA, std::uint32_t plotArgB, std::string name);
    bool removePlot(std::uint64_t id);
    // The plot's input handle; the empty box for an id without plot. The handle stops
    // resolving when the plot is removed, and its channel closes.
    trelk::BoxedPtr getPlotInput(std::uint64_t id) const noexcept;
    Report report() const;

    // GUI thread: feeds every plot the batches waiting at its input, then draws it. Skips
    // the frame when a remote call holds the composer.
    void render();

private:
    struct PlotWidget {
        PlotWidget(std::string n, std::string k)
            : name(std::move(n)), kind(std::move(k)), channel(std::make_shared<BatchChannel>()),
              input(std::weak_ptr<BatchChannel>(channel)) {}
        PlotWidget(const PlotWidget&) = delete;
        PlotWidget& operator=(const PlotWidget&) = delete;
        // Closes the input: what it holds goes now, and every node that feeds it lets go
        // of it at its next delivery (the splitter at its next apply).
        ~PlotWidget() { channel->close(); }

        trelk::StoreRef plotRef{0, 0};
        std::string name;
        std::string kind;
        std::shared_ptr<BatchChannel> channel;
        trelk::BoxedAny input;
        std::function<void()> drawFn;
    };

    // The caller holds widgetsMutex.
    std::pair<PlotWidget&, std::uint64_t> addWidget(std::string name, std::string kind);

    WidgetHost& guiWindow;
    trelk::Store& store;
    std::uint64_t nextId = 0;
    mutable std::mutex widgetsMutex;
    std::map<std::uint64_t, PlotWidget> widgets;
};

}  // namespace graph::nodes

TRELK_REFLECT(graph::nodes::PlotComposerNode) { TRELK_METHODS(report, addActivityPlot, removePlot, getPlotInput); };
