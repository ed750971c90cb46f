// A long ADC sample stream from the simulated board through libusb (run under
// umockdev-wrapper): through the mother board and its test daughter board's ADC module, and
// through a bare reader-writer whose one handler queues the sample packets, decoded in place.
#include "mother_board/mother_board.hpp"
#include "sim/test_kit_firmware.hpp"
#include "sim/umockdev_bus.hpp"
#include "sim/usb_gpif_endpoint.hpp"

#include "../support/ratio_main.hpp"

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// The simulated kit is built with this count, and both receive loops run until they have counted
// as many samples. They have no timeout, so a kit that sent fewer would keep them spinning.
constexpr std::uint64_t samplesPerRun = 20000;

using TestBoard = motherBoard::MotherBoard<sim::TestDaughterBoard>;

// Members are initialised in order, so kit exists before plugged takes its board, and destroyed in
// reverse, so the plugged handle goes first.
struct PluggedKit {
    sim::TestKitFirmware kit{"BENCH", samplesPerRun};
    std::shared_ptr<sim::PluggedDevice> plugged = sim::UmockdevBus::instance().plug(kit.board);
};

// SkipWithError marks the run as failed but does not leave the function, so the caller must return
// on false, before it plugs anything in.
bool usable(benchmark::State& state) {
    if (sim::UmockdevBus::available()) return true;
    state.SkipWithError("run under umockdev-wrapper");
    return false;
}

void BM_MotherBoardAdcStream(benchmark::State& state) {
    if (!usable(state)) return;
    {
        // Declared first and so destroyed last: the board below opens the device by this handle's
        // bus number and address.
        PluggedKit plugged;
        TestBoard board(device::DeviceInfo("BENCH", plugged.plugged->busNumber(), plugged.plugged->deviceAddress(), 0,
                                           "TestKit", 1));
        auto& adc = board.getDaughterBoard(0).getAdc();
        board.startReaderWriter();
        std::uint64_t checksum = 0;
        for (auto _ : state) {
            adc.start();
            std::uint64_t received = 0;
            while (received < samplesPerRun) {
                const auto samples = adc.getSamples();
                for (const auto& s : samples) checksum += s.channel_values[7];
                received += samples.size();
                if (samples.empty()) std::this_thread::yield();
            }
            adc.stop();
        }
        benchmark::DoNotOptimize(checksum);
        state.SetItemsProcessed(std::int64_t(state.iterations() * samplesPerRun));
    }
}

void BM_BareReaderWriterAdcStream(benchmark::State& state) {
    if (!usable(state)) return;
    {
        PluggedKit plugged;
        sim::UsbGpifEndpoint endpoint(
            std::make_unique<usb::LibUSBDevice>(plugged.plugged->busNumber(), plugged.plugged->deviceAddress()));
        // Declared ahead of readerWriter, so the queues outlive it; the handler below keeps a
        // reference to samples.
        plexo::PacketQueue tx, rx, samples;
        plexo::PlexoReaderWriter readerWriter(endpoint, tx, rx);
        readerWriter.getPacketDispatcher()->setDispatchEntryRaw(
            sim::TestBoardIds::adc, [&samples](std::unique_ptr<plexo::PacketBuffer> p) { samples.enqueue(std::move(p)); });
        // Value 1 goes out before the receive loop and 0 after it, where the other benchmark calls
        // adc.start() and adc.stop(). prepToSend() comes once both fields are in the packet.
        auto command = [&tx](std::uint16_t value) {
            auto p = plexo::Plexo::getRawPacketBuffer(sim::TestBoardIds::adc, plexo::ExtAction, plexo::PktFmt::Config);
            p->push_back(value, 2);
            p->push_back(0x2000, 2);
            p->prepToSend();
            tx.enqueue(std::move(p));
        };
        readerWriter.start();
        std::uint64_t checksum = 0;
        for (auto _ : state) {
            command(1);
            std::uint64_t received = 0;
            while (received < samplesPerRun) {
                auto p = samples.dequeue();
                if (!p) {
                    std::this_thread::yield();
                    continue;
                }
                // memcpy reads bytes 18 and 19 of the payload without needing them aligned. One
                // packet counts as one sample here, whereas getSamples() returns a group.
                std::uint16_t last;
                std::memcpy(&last, (*p)->payload + 18, 2);
                checksum += last;
                ++received;
            }
            command(0);
        }
        readerWriter.stop();
        benchmark::DoNotOptimize(checksum);
        state.SetItemsProcessed(std::int64_t(state.iterations() * samplesPerRun));
    }
}

BENCHMARK(BM_MotherBoardAdcStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareReaderWriterAdcStream)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    const int result = benchsupport::runWithRatios(
        argc, argv, {{"BM_MotherBoardAdcStream", "BM_BareReaderWriterAdcStream"}}, benchsupport::Clock::real);
    // Each benchmark's plugged device is local to its function, so it has been released by now.
    if (sim::UmockdevBus::available()) sim::UmockdevBus::shutdown();
    return result;
}
