/*
 * Keeps one entry per activity plot, tied to the plot object in the store. Adding a plot registers
 * the entry, has the GUI thread build the widget, stores it and only then sets the function that
 * render calls. widgetsMutex guards the entries and stays held while an add waits for the GUI
 * thread, so that thread must never block on it.
 */
#include "visualizer/plot_composer.hpp"

#include "trelk/reflect/scope_guard.hpp"

#include <future>
#include <stdexcept>

TRELK_SERVED_ELSEWHERE(vor::imgui::ActivityPlot);

namespace graph::nodes {

PlotComposerNode::PlotComposerNode(WidgetHost& host, trelk::Store& s) : guiWindow(host), store(s) {}

PlotComposerNode::~PlotComposerNode() = default;

std::pair<PlotComposerNode::PlotWidget&, std::uint64_t> PlotComposerNode::addWidget(std::string name,
                                                                                    std::string kind) {
    if (widgets.count(nextId) != 0) throw std::runtime_error("Cannot add element to PlotNodeComposer!");
    const std::uint64_t id = nextId;
    auto placed = widgets.try_emplace(id, std::move(name), std::move(kind));
    ++nextId;
    return {placed.first->second, id};
}

std::uint64_t PlotComposerNode::addActivityPlot(std::uint32_t plotArgA, std::uint32_t plotArgB, std::string name) {
    std::lock_guard<std::mutex> lock(widgetsMutex);
    auto [entry, id] = addWidget(name, "Activity Map");
    const std::uint64_t entryId = id;
    // Declared after the lock, so a throw erases the entry while the mutex is still held.
    trelk::OnScopeFailure dropEntry([this, entryId] { widgets.erase(entryId); });

    // nextId is already one past id: id 2 gives "###3", which the plot turns back into slot 2,
    // origin 16 + 24 * 2 = 64.
    const std::string label = name + "###" + std::to_string(nextId);
    auto future = guiWindow.requestWidget<vor::imgui::ActivityPlot>(plotArgB, plotArgA, guiWindow.getWindow(), label);
    // After a timeout the queued task may still run; its plot then dies with the task on the GUI
    // thread.
    if (future.wait_for(buildTimeout) != std::future_status::ready)
        throw std::runtime_error("The GUI thread did not build the plot in time");
    std::unique_ptr<vor::imgui::ActivityPlot> plot;
    try {
        plot = future.get();
    } catch (const std::future_error&) {
        throw std::runtime_error("The GUI thread has stopped; the plot was not built");
    }

    // The store owns the plot; this raw pointer is good only while it stays there.
    vor::imgui::ActivityPlot* const drawn = plot.get();
    const trelk::StoreRef ref = store.insert("plot_" + std::to_string(id), std::move(plot));
    if (ref.objId == trelk::noId) throw std::runtime_error("Cannot store plot_" + std::to_string(id));
    entry.plotRef = ref;
    entry.drawFn = [drawn, channel = entry.channel] {
        channel->takeQueued([drawn](Batch batch) {
            if (batch) drawn->addEvents(*batch);
        });
        drawn->draw();
    };
    return id;
}

bool PlotComposerNode::removePlot(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(widgetsMutex);
    const auto found = widgets.find(id);
    if (found == widgets.end()) return false;
    // Taken out before the erase, which destroys plotRef; the pool then lets the plot die on the
    // GUI thread.
    std::unique_ptr<trelk::Storable> holder = store.extract(found->second.plotRef);
    widgets.erase(found);
    if (holder) guiWindow.addToReleasePool(std::shared_ptr<void>(std::move(holder)));
    return true;
}

trelk::BoxedPtr PlotComposerNode::getPlotInput(std::uint64_t id) const noexcept {
    std::lock_guard<std::mutex> lock(widgetsMutex);
    const auto found = widgets.find(id);
    if (found == widgets.end()) return trelk::BoxedPtr{};
    try {
        return found->second.input.box();
    } catch (...) {
        return trelk::BoxedPtr{};
    }
}

PlotComposerNode::Report PlotComposerNode::report() const {
    std::lock_guard<std::mutex> lock(widgetsMutex);
    Report rows;
    rows.reserve(widgets.size());
    for (const auto& [id, entry] : widgets) rows.emplace_back(id, entry.name, entry.kind);
    return rows;
}

void PlotComposerNode::render() {
    // Waiting here would stall against an add that itself waits for this thread, until its
    // timeout.
    std::unique_lock<std::mutex> lock(widgetsMutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    for (auto& [id, entry] : widgets)
        if (entry.drawFn) entry.drawFn();
}

}  // namespace graph::nodes
