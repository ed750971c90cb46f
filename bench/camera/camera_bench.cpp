// Camera events through the camera-access layer (a simulated DAVIS 346 on the emulated
// USB bus, streaming as fast as it is read, its reader thread writing batches to a buffer
// sink) next to the bare simulated source: the same pattern events written in batches of
// the same size straight into a source node with the same sink; and next to bare reads of
// the same simulated camera through libusb (the emulated bus alone, no decoding, no
// batches). Run under umockdev-wrapper.
#include "../support/ratio_main.hpp"
#include "camera/access/protocol.hpp"
#include "camera/inivation.hpp"
#include "sim/event_camera.hpp"
#include "sim/umockdev_bus.hpp"
#include "usb/libusb_device.hpp"

#include <chrono>
#include <cstdio>

namespace {

constexpr std::size_t batch = 2000;  // events of one full container
constexpr std::size_t perIteration = 1 << 18;

// A Davis 346 streaming full containers of polarity events as fast as they are read.
std::shared_ptr<sim::EventCamera> unthrottledCamera(const std::string& serial) {
    sim::CameraOptions options;
    options.eventsPerSecond = 0;
    options.eventsPerContainer = batch;
    options.otherPackets = false;
    return std::make_shared<sim::EventCamera>(sim::CameraModel::davis346(), serial, options);
}

void CameraPath(benchmark::State& state) {
    if (!sim::UmockdevBus::available()) {
        state.SkipWithError("run under umockdev-wrapper");
        return;
    }
    auto camera = unthrottledCamera("BENCH");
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

// Containers read as they come, counted by their size: what the emulated bus costs.
void BareUsbReads(benchmark::State& state) {
    if (!sim::UmockdevBus::available()) {
        state.SkipWithError("run under umockdev-wrapper");
        return;
    }
    namespace protocol = camera::access::protocol;
    auto camera = unthrottledCamera("BARE");
    auto plugged = sim::UmockdevBus::instance().plug(camera);
    {
        usb::LibUSBDevice device(plugged->busNumber(), plugged->deviceAddress());
        const std::vector<std::uint8_t> none;
        std::vector<std::uint8_t> buffer(protocol::maxContainerBytes);
        std::size_t bytes = 0;
        for (auto _ : state) {
            device.controlWrite({protocol::requestOut, protocol::dataStart, 0, 0}, none.begin(), none.end(), 100);
            for (std::size_t events = 0; events < perIteration;) {
                const int got = device.bulkRead(protocol::dataEndpoint, buffer.begin(), buffer.end(), 100);
                if (got > 0) {
                    bytes += std::size_t(got);
                    events += batch;
                }
            }
            device.controlWrite({protocol::requestOut, protocol::dataStop, 0, 0}, none.begin(), none.end(), 100);
        }
        benchmark::DoNotOptimize(bytes);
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
BENCHMARK(BareUsbReads)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BareSimulatedSource)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// Both paths run on several threads: their ratio compares wall-clock times.
int main(int argc, char** argv) {
    const int result = benchsupport::runWithRatios(argc, argv, {{"CameraPath", "BareUsbReads"}, {"CameraPath", "BareSimulatedSource"}}, benchsupport::Clock::real);
    sim::UmockdevBus::shutdown();
    return result;
}
