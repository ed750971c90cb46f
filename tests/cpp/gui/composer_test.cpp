// The plot composer and the activity plot on a headless Dear ImGui context: plots are
// built through the task queue, fed through their boxed inputs and drawn as white runs.
#include "gui_thread.hpp"
#include "support/bytes.hpp"
#include "support/wait.hpp"
#include "trelk/node/store.hpp"
#include "visualizer/graph_elements.hpp"
#include "visualizer/plot_composer.hpp"
#include "visualizer/split_predicates.hpp"

#include <gtest/gtest.h>
#include <imgui.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <set>
#include <thread>

TRELK_SERVED_ELSEWHERE(graph::nodes::PlotComposerNode);
TRELK_SERVED_ELSEWHERE(vor::imgui::ActivityPlot);
TRELK_SERVED_ELSEWHERE(visualizer::Receiver);
TRELK_SERVED_ELSEWHERE(visualizer::Splitter);

using namespace std::chrono_literals;
using graph::nodes::PlotComposerNode;

namespace {

using Pixel = std::pair<int, int>;

vor::Event at(std::uint64_t column, std::uint64_t row) { return vor::Event(0, row, column, 0, 0, 0); }

// A Dear ImGui context without a window: frames are built but never shown.
class HeadlessFrame {
public:
    HeadlessFrame() {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(800, 600);
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
    }
    ~HeadlessFrame() { ImGui::DestroyContext(); }

    // The white pixels that one frame of `draw` covers.
    template <class F>
    std::set<Pixel> whitePixels(F&& draw) {
        ImGui::NewFrame();
        draw();
        ImGui::Render();
        std::set<Pixel> white;
        const ImDrawData* data = ImGui::GetDrawData();
        for (int l = 0; l < data->CmdListsCount; ++l) {
            const ImDrawList* list = data->CmdLists[l];
            // Solid rectangles are four vertices of one colour.
            for (int v = 0; v + 3 < list->VtxBuffer.Size; v += 4) {
                const ImDrawVert* q = &list->VtxBuffer[v];
                if (q[0].col != IM_COL32_WHITE || q[2].col != IM_COL32_WHITE) continue;
                if (q[0].uv.x != q[2].uv.x || q[0].uv.y != q[2].uv.y) continue;  // a glyph
                for (int y = static_cast<int>(q[0].pos.y); y < static_cast<int>(q[2].pos.y); ++y)
                    for (int x = static_cast<int>(q[0].pos.x); x < static_cast<int>(q[2].pos.x); ++x)
                        white.insert({x, y});
            }
        }
        return white;
    }
};

using guitest::GuiThread;

using BatchChannel = PlotComposerNode::BatchChannel;

// The channel a box designates, as a source node resolves it.
std::shared_ptr<BatchChannel> channelOf(const trelk::BoxedPtr& box) {
    const std::any* handle = box.tryGet<const std::any*>();
    if (handle == nullptr) return nullptr;
    const auto* weak = std::any_cast<std::weak_ptr<BatchChannel>>(handle);
    return weak ? weak->lock() : nullptr;
}

class Composer : public ::testing::Test {
protected:
    Composer() {
        auto node = std::make_unique<PlotComposerNode>(host, store);
        composer = node.get();
        store.insert("plots", std::move(node));
    }

    graph::nodes::WidgetHost host;
    trelk::MessageChannel channel;
    trelk::Store store{channel, 3};
    PlotComposerNode* composer = nullptr;
};

}  // namespace

// The screen pixels of map pixels as the plot's last draw placed them (rows from the
// bottom when flipped).
std::set<Pixel> blocks(const vor::imgui::ActivityPlot& plot, const std::vector<Pixel>& mapPixels, bool flipped) {
    std::set<Pixel> out;
    const float s = plot.scale();
    for (const auto& [column, row] : mapPixels) {
        const int r = flipped ? plot.rows() - 1 - row : row;
        for (int y = static_cast<int>(plot.mapY() + s * r); y < static_cast<int>(plot.mapY() + s * (r + 1)); ++y)
            for (int x = static_cast<int>(plot.mapX() + s * column); x < static_cast<int>(plot.mapX() + s * (column + 1));
                 ++x)
                out.insert({x, y});
    }
    return out;
}

// The white pixels that lie on the plot's map (the colour bar has white too).
std::set<Pixel> onMap(const vor::imgui::ActivityPlot& plot, const std::set<Pixel>& white) {
    std::set<Pixel> out;
    const float right = plot.mapX() + plot.scale() * plot.columns(), bottom = plot.mapY() + plot.scale() * plot.rows();
    for (const auto& [x, y] : white)
        if (x >= plot.mapX() && x < right && y >= plot.mapY() && y < bottom) out.insert({x, y});
    return out;
}

// Batches pushed between frames all reach the plot, in order, before it draws; events
// outside the map are ignored; the map fills the display's free space with its aspect
// kept, its axes and colour bar beside it; flipping mirrors the rows. Pixels hit equally
// often are the busiest, white.
TEST_F(Composer, DrawsEveryEventAsAWhiteBlockOfTheMapsScale) {
    HeadlessFrame frame;
    std::uint64_t id = 0;
    {
        GuiThread gui(host);
        id = composer->addActivityPlot(40, 20, "map");  // 20 rows of 40 columns
    }
    auto input = channelOf(composer->getPlotInput(id));
    ASSERT_TRUE(input);
    input->enqueue(std::make_shared<std::vector<vor::Event>>(std::vector<vor::Event>{at(0, 0), at(5, 2), at(6, 2)}));
    input->enqueue(std::make_shared<std::vector<vor::Event>>(std::vector<vor::Event>{at(39, 19), at(40, 0), at(0, 20)}));
    input->enqueue(nullptr);

    const std::set<Pixel> white = frame.whitePixels([&] { composer->render(); });
    auto holder = store.extract({3, 1});
    auto& plot = static_cast<trelk::StoreHolder<vor::imgui::ActivityPlot>&>(*holder).object();
    // 800 x 600 display, 16 pixels of margin; the caption line above the map, the row
    // ticks left of it, the colour bar right of it: the width limits.
    EXPECT_GT(plot.mapX(), 16.0f + 20.0f);
    EXPECT_GT(plot.mapY(), 16.0f);
    EXPECT_GT(plot.scale(), (800.0f - 32.0f) / 40.0f * 0.75f);
    EXPECT_LE(plot.mapX() + plot.scale() * 40, 800.0f - 16.0f - 40.0f);
    EXPECT_LE(plot.mapY() + plot.scale() * 20, 600.0f - 16.0f);
    EXPECT_LE(plot.originX() + plot.panelWidth(), 800.0f - 16.0f + 0.5f);
    EXPECT_LE(plot.originY() + plot.panelHeight(), 600.0f - 16.0f + 0.5f);
    const std::vector<Pixel> hits{{0, 0}, {5, 2}, {6, 2}, {39, 19}};
    EXPECT_EQ(onMap(plot, white), blocks(plot, hits, false));
    // Hit again before each frame: white only while fresh (tens of milliseconds), which a
    // loaded machine may not keep between frames; fading has a test of its own. The blocks
    // expected are those of the layout the frame drew (the colour bar's labels, and with
    // them the map's scale, follow the counts), so they are taken after it.
    const auto drawnFresh = [&](bool flipped) {
        plot.addEvents({at(0, 0), at(5, 2), at(6, 2), at(39, 19)});
        const std::set<Pixel> drawn = onMap(plot, frame.whitePixels([&] { plot.draw(); }));
        EXPECT_EQ(drawn, blocks(plot, hits, flipped)) << (flipped ? "flipped" : "not flipped");
    };
    drawnFresh(false);

    plot.flipYAxis();
    drawnFresh(true);
    plot.flipYAxis();
    drawnFresh(false);
}

// A pixel's colour is its event rate (events per second, averaged over the last second)
// on a scale up to the busiest pixel's; a rate far below the top, or below the floor, is
// black. The caption shows the plot's name and its event rate, every event counted.
TEST(ActivityPlot, ColoursPixelsByTheirRateAndShowsItsRate) {
    using vor::imgui::ActivityPlot;
    ActivityPlot plot(4, 4, nullptr, "camera###2");
    EXPECT_EQ(plot.caption(), "camera   0 ev/s");
    const auto start = ActivityPlot::Clock::now();
    plot.addEvents(std::vector<vor::Event>(1500, at(1, 2)));
    plot.addEvents({at(3, 3)});
    plot.addEvents({at(9, 9)});  // outside the map: counted, not drawn
    plot.advance(start);
    EXPECT_TRUE(plot.lit(1, 2));
    EXPECT_FALSE(plot.lit(2, 1));
    EXPECT_FALSE(plot.lit(3, 3));  // 1 ev/s against 1500: black on this scale
    EXPECT_NEAR(plot.scaleTop(), 1500.0, 30.0);
    EXPECT_NEAR(plot.eventRate(), 1502.0, 30.0);
    EXPECT_EQ(plot.caption().rfind("camera   1.", 0), 0u) << plot.caption();
    EXPECT_NE(plot.caption().find(" k ev/s"), std::string::npos) << plot.caption();
    plot.advance(start + 1s);
    EXPECT_NEAR(plot.scaleTop(), 1500.0 / std::exp(1.0), 15.0);
    EXPECT_NEAR(plot.eventRate(), 1502.0 / std::exp(1.0), 15.0);
    plot.advance(start + 4s);
    EXPECT_TRUE(plot.lit(1, 2));  // the busiest pixel is the top of the scale
    plot.advance(start + 12s);    // 1500 e^-12 ev/s: below the floor
    EXPECT_FALSE(plot.lit(1, 2));
    EXPECT_EQ(plot.caption(), "camera   0 ev/s");
}

// Once the events stop, the caption's rate fades with the pixels: a picture of the plot
// never shows lit pixels under "0 ev/s" (the rate of the last whole second said so).
TEST(ActivityPlot, ItsCaptionFadesWithItsPixels) {
    using vor::imgui::ActivityPlot;
    ActivityPlot plot(4, 4, nullptr, "camera");
    const auto start = ActivityPlot::Clock::now();
    for (int tenth = 0; tenth < 10; ++tenth) plot.addEvents(std::vector<vor::Event>(100, at(1, 2)));
    for (const auto after : {0.5s, 1.0s, 1.5s, 2.0s, 3.0s, 5.0s}) {
        plot.advance(start + std::chrono::duration_cast<ActivityPlot::Clock::duration>(after));
        SCOPED_TRACE(std::to_string(after.count()) + " s after: " + plot.caption());
        ASSERT_TRUE(plot.lit(1, 2));
        EXPECT_NEAR(plot.eventRate(), plot.scaleTop(), 0.02 * plot.scaleTop());  // every event on that pixel
        EXPECT_NE(plot.caption(), "camera   0 ev/s");
    }
}

TEST(ActivityPlot, RefusesSidesOutsideItsRange) {
    for (const auto& [rows, columns] : {std::pair<int, int>{0, 10}, {10, 0}, {-1, 10}, {10, 4097}}) {
        SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(columns));
        EXPECT_THROW(vor::imgui::ActivityPlot(rows, columns, nullptr, "x"), std::invalid_argument);
    }
    vor::imgui::ActivityPlot plot(4096, 1, nullptr, "tall###3");
    EXPECT_EQ(plot.originX(), 16.0f + 48.0f);
}

TEST_F(Composer, RemovedPlotsLeaveTheStoreAndTheirBoxesStopResolving) {
    GuiThread gui(host);
    EXPECT_EQ(composer->addActivityPlot(8, 8, "a"), 0u);
    const trelk::BoxedPtr box = composer->getPlotInput(0);
    EXPECT_EQ(box.type, "const std::any*");
    ASSERT_TRUE(channelOf(box));

    EXPECT_TRUE(composer->removePlot(0));
    EXPECT_EQ(store.size(), 1u);  // "plots" alone; the plot waits in the release pool
    EXPECT_FALSE(channelOf(box));
    EXPECT_FALSE(composer->removePlot(0));
    EXPECT_FALSE(composer->removePlot(42));
    const trelk::BoxedPtr gone = composer->getPlotInput(0);
    EXPECT_EQ(gone.address, 0u);
    EXPECT_EQ(gone.pid, 0);
    EXPECT_EQ(gone.type, "");

    // Ids are never given again.
    EXPECT_EQ(composer->addActivityPlot(8, 8, "b"), 1u);
    const auto listing = store.report();
    ASSERT_EQ(listing.size(), 2u);
    EXPECT_EQ(listing[1].name, "plot_1");
    EXPECT_EQ(listing[1].ref.objId, 2u);
    EXPECT_EQ(composer->report(), (PlotComposerNode::Report{{1, "b", "Activity Map"}}));
    host.flushReleasePool();
}

// Whatever a plot's input was given to lets go of it when the plot is removed: batches
// that wait undrawn at its input, and those handed over while it goes, are freed with its
// channel, and what is sent afterwards is kept by no one. The splitter lets go also when
// nothing streams any more; the others at their next delivery.
TEST_F(Composer, ARemovedPlotsFeedersLetGoOfItsInput) {
    visualizer::Splitter splitter;
    for (auto& [name, predicate] : visualizer::splitPredicates()) splitter.addPredicate(name, predicate);
    const std::shared_ptr<BatchChannel> splitterInput = channelOf(splitter.getInput());
    ASSERT_TRUE(splitterInput);
    graph::nodes::BasicSourceNode<vor::Event> source;
    visualizer::Receiver receiver;
    const std::vector<vor::Event> records(1000, at(1, 1));
    std::weak_ptr<std::vector<vor::Event>> lastReceived;

    struct Row {
        const char* what;
        std::function<bool(const trelk::BoxedPtr&)> give;
        std::function<void()> deliver;  // one batch of records, on the thread that calls it
        std::function<std::size_t()> destinations;
    };
    const Row rows[] = {
        {"the splitter", [&](const trelk::BoxedPtr& box) { return splitter.addDestination("passthrough", box); },
         [&] {
             splitterInput->enqueue(std::make_shared<std::vector<vor::Event>>(records));
             splitter.apply();
         },
         [&] { return splitter.destinationCount(); }},
        {"a source node", [&](const trelk::BoxedPtr& box) { return source.addDestination(box); },
         [&] { source.write(records); }, [&] { return source.destinationCount(); }},
        {"the receiver", [&](const trelk::BoxedPtr& box) { return receiver.addDestination(box); },
         [&] {
             auto batch = std::make_shared<std::vector<vor::Event>>(records);
             lastReceived = batch;
             receiver.packetCallback(0, std::move(batch));
         },
         [&] { return receiver.destinationCount(); }},
    };
    GuiThread gui(host);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::uint64_t id = composer->addActivityPlot(8, 8, row.what);
        const trelk::BoxedPtr box = composer->getPlotInput(id);
        const std::weak_ptr<BatchChannel> input = channelOf(box);
        ASSERT_TRUE(row.give(box));
        for (int i = 0; i < 20; ++i) row.deliver();
        ASSERT_EQ(input.lock()->size_approx(), 20u);  // undrawn: no frame ran

        // Removed while a thread goes on delivering.
        std::atomic<int> delivered{0};
        std::atomic<bool> stop{false};
        std::thread feeding([&] {
            while (!stop.load()) {
                row.deliver();
                delivered.fetch_add(1);
            }
        });
        ASSERT_TRUE(testutil::waitUntil([&] { return delivered.load() > 20; }));
        EXPECT_TRUE(composer->removePlot(id));
        const bool letGo = testutil::waitUntil([&] { return input.expired(); }, 10s);
        const int before = delivered.load();
        testutil::waitUntil([&] { return delivered.load() > before + 20; }, 10s);
        stop.store(true);
        feeding.join();
        EXPECT_TRUE(letGo) << "the removed plot's channel is still held";
        EXPECT_EQ(row.destinations(), 0u);
    }
    // What the receiver sends now is kept by no one.
    receiver.packetCallback(0, std::make_shared<std::vector<vor::Event>>(records));
    EXPECT_TRUE(lastReceived.expired());

    // A plot removed once the stream has stopped: the splitter's next turn lets go.
    const std::uint64_t id = composer->addActivityPlot(8, 8, "idle");
    const trelk::BoxedPtr box = composer->getPlotInput(id);
    const std::weak_ptr<BatchChannel> input = channelOf(box);
    ASSERT_TRUE(splitter.addDestination("col_lower_100", box));
    rows[0].deliver();
    EXPECT_TRUE(composer->removePlot(id));
    splitter.apply();
    EXPECT_TRUE(input.expired());
    EXPECT_EQ(splitter.destinationCount(), 0u);
    host.flushReleasePool();
}

// A plot that cannot be built leaves nothing behind: render() still draws the others.
TEST_F(Composer, FailedBuildLeavesNoEntry) {
    HeadlessFrame frame;
    {
        GuiThread gui(host);
        EXPECT_THROW(composer->addActivityPlot(0, 10, "bad"), std::invalid_argument);
        EXPECT_THROW(composer->addActivityPlot(10, 5000, "big"), std::invalid_argument);
        EXPECT_EQ(composer->addActivityPlot(10, 10, "good"), 2u);
    }
    EXPECT_EQ(composer->report(), (PlotComposerNode::Report{{2, "good", "Activity Map"}}));
    EXPECT_EQ(composer->getPlotInput(0).address, 0u);
    EXPECT_NO_THROW(frame.whitePixels([&] { composer->render(); }));
    EXPECT_EQ(store.size(), 2u);
}

// Once the GUI thread stops taking tasks, a waiting addActivityPlot fails promptly
// instead of holding the dispatcher thread, and later ones fail at once.
TEST_F(Composer, StoppingTheGuiThreadFailsWaitingBuilds) {
    auto waiting = std::async(std::launch::async, [&] { return composer->addActivityPlot(8, 8, "late"); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    host.stopTasks();
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    EXPECT_THROW_TEXT(waiting.get(), std::runtime_error, "The GUI thread has stopped; the plot was not built");
    EXPECT_THROW(composer->addActivityPlot(8, 8, "after"), std::runtime_error);
    EXPECT_TRUE(composer->report().empty());
    EXPECT_EQ(store.size(), 1u);
}

// A remote call holding the composer makes the frame skip the plots instead of waiting.
TEST_F(Composer, RenderSkipsTheFrameWhileACallHoldsTheComposer) {
    HeadlessFrame frame;
    {
        GuiThread gui(host);
        composer->addActivityPlot(4, 4, "p");
    }
    channelOf(composer->getPlotInput(0))
        ->enqueue(std::make_shared<std::vector<vor::Event>>(std::vector<vor::Event>{at(1, 1)}));
    // addActivityPlot holds the composer while it waits for the (stopped) GUI thread.
    std::promise<void> started;
    auto blocked = std::async(std::launch::async, [&] {
        started.set_value();
        try {
            composer->addActivityPlot(4, 4, "held");
        } catch (...) {
        }
    });
    started.get_future().wait();
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(frame.whitePixels([&] { composer->render(); }).empty());
    host.stopTasks();
    ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
    const std::set<Pixel> white = frame.whitePixels([&] { composer->render(); });
    auto holder = store.extract({3, 1});
    ASSERT_TRUE(holder);
    const auto& plot = static_cast<trelk::StoreHolder<vor::imgui::ActivityPlot>&>(*holder).object();
    EXPECT_EQ(onMap(plot, white), blocks(plot, {{1, 1}}, false));
}

TEST_F(Composer, NamesAreUniqueInTheStore) {
    EXPECT_THROW_TEXT(store.insert("plots", std::make_unique<PlotComposerNode>(host, store)), std::runtime_error,
                      "Name: plots is already used by other element in the store!\n");
    EXPECT_EQ(store.size(), 1u);
}

TEST(SplitPredicates, ColumnDecidesAroundOneHundred) {
    const auto predicates = visualizer::splitPredicates();
    struct Row {
        std::uint64_t column;
        bool passthrough, greater, lower;
    };
    for (const Row& row : {Row{100, true, false, false}, Row{101, true, true, false}, Row{99, true, false, true},
                           Row{0, true, false, true}, Row{~0ull, true, true, false}}) {
        SCOPED_TRACE(row.column);
        const vor::Event event(1, 2, row.column, 4, 5, 6);
        EXPECT_EQ(predicates.at("passthrough")(event), row.passthrough);
        EXPECT_EQ(predicates.at("col_greater_100")(event), row.greater);
        EXPECT_EQ(predicates.at("col_lower_100")(event), row.lower);
    }
    EXPECT_EQ(predicates.size(), 3u);
}
