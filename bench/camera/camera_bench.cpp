// Camera events through the camera-access layer (a simulated DAVIS 346 on the emulated
// USB bus, streaming as fast as it is read, its reader thread writing batches to a buffer
// sink) next to the bare simulated source: the same pattern events written in batches of
// the same size straight into a source node with the same sink. Run under umockdev-wrapper.
#include "../support/ratio_main.hpp"
#include "camera/inivation.hpp"
#include "sim/EventCamera.hpp"
#include "sim/UmockdevBus.hpp"

#include <chrono>
#include <cstdio>

namespace {

constexpr std::size_t batch = 2000;  // events of one full container
constexpr std::size_t perIteration = 1 << 18;

void CameraPath(benchmark::State& state) {
    if (!sim::UmockdevBus::available()) {
        state.SkipWithError("run under umockdev-wrapper");
        return;
    }
    sim::CameraOptions options;
    options.eventsPerSecond = 0;
    options.eventsPerContainer = batch;
    options.otherPackets = false;
    auto camera = std::make_shared<sim::EventCamera>(sim::CameraModel::davis346(), "BENCH", options);
    auto plugged = sim::UmockdevBus::instance().plug(camera);
    {
        camera::inivation::Davis davis(device::DeviceInfo("BENCH", plugged->busNumber(), plugged->deviceAddress(), 0,
                                                          "Davis 346", 0));
        graph::nodes::BufferSinkNode<camera::event::DvsEvent> sink;
        davis.getSourceNode().addDestination(sink.getInputChannel());
        std::size_t checksum = 0;
        for (auto _ : state) {
            // Each pass streams from a start to a stop, so no backlog carries over.
            davis.start();
            const auto events = sink.getNEvents(perIteration, std::chrono::milliseconds(60000), {});
            davis.stop();
            state.PauseTiming();
            checksum += events.size() + events.back().x + sink.getEvents().size();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(checksum);
    }
    plugged.reset();
    state.SetItemsProcessed(std::int64_t(state.iterations() * perIteration));
}

void BareSimulatedSource(benchmark::State& state) {
    const sim::CameraModel model = sim::CameraModel::davis346();
    graph::nodes::BasicSourceNode<camera::event::DvsEvent> source;
    graph::nodes::BufferSinkNode<camera::event::DvsEvent> sink;
    source.addDestination(sink.getInputChannel());
    std::uint64_t k = 0;
    std::size_t checksum = 0;
    for (auto _ : state) {
        for (std::size_t written = 0; written < perIteration; written += batch) {
            std::vector<camera::event::DvsEvent> events;
            events.reserve(batch);
            for (std::size_t i = 0; i < batch; ++i, ++k) {
                const auto e = sim::patternEvent(k, model, 0, 0);
                events.push_back({e.x, e.y, e.polarity, e.timestamp});
            }
            source.write(std::move(events));
        }
        const auto events = sink.getNEvents(perIteration, std::chrono::milliseconds(60000), {});
        checksum += events.size() + events.back().x;
    }
    benchmark::DoNotOptimize(checksum);
    state.SetItemsProcessed(std::int64_t(state.iterations() * perIteration));
}

BENCHMARK(CameraPath)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BareSimulatedSource)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// Both paths run on several threads: their ratio compares wall-clock times.
int main(int argc, char** argv) {
    const int result = benchsupport::runWithRatios(argc, argv, {{"CameraPath", "BareSimulatedSource"}}, benchsupport::Clock::real);
    sim::UmockdevBus::shutdown();
    return result;
}
