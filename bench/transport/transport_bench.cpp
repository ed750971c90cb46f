// Board packets through the reader-writer: against the in-memory endpoint, next to a bare
// memcpy of the same bytes, and through real libusb against the simulated board (run under
// umockdev-wrapper for the latter).
#include "plexo/plexo_reader_writer.hpp"
#include "sim/fx_board.hpp"
#include "sim/memory_endpoint.hpp"
#include "sim/umockdev_bus.hpp"
#include "sim/usb_gpif_endpoint.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

namespace {

// Measures packet throughput in rounds of 4096 packets: a round is made available, then
// singleShotReadWrite is called until a handler registered with the dispatcher has counted all of
// it. boardToHost holds this loop for both the in-memory and the libusb endpoint, so the two
// differ only in the endpoint below the reader-writer. The memcpy benchmark moves as many bytes as
// one such round. SummaryReporter collects the rates while the benchmarks run, and main prints
// them side by side afterwards.
constexpr std::size_t packetsPerRound = 4096;
// Must stay a multiple of four, since the packet builders fill it with payloadBytes / 4 words,
// here 16.
constexpr std::size_t payloadBytes = 64;
// Four header bytes and the payload, 68 in all; a round is 4096 * 68 = 278528 bytes.
constexpr std::size_t wireBytesPerPacket = 4 + payloadBytes;

std::vector<sim::Packet> events() {
    std::vector<sim::Packet> packets;
    for (std::uint32_t i = 0; i < packetsPerRound; ++i) {
        // Parentheses matter: this makes 16 words of value i, while braces would make a list of
        // the two numbers.
        std::vector<std::uint32_t> words(payloadBytes / 4, i);
        // The 2 must match the number under which boardToHost registers its handler, or nothing
        // would be counted.
        packets.push_back(sim::Packet::ev32(2, words));
    }
    return packets;
}

// Board-to-host: the board reports a round of event packets; the reader-writer reads the
// blocks, cuts them into packets and dispatches each to a counting handler.
void boardToHost(benchmark::State& state, sim::FxBoard& board, plexo::PlexoEndpoint& endpoint) {
    plexo::PacketQueue tx, rx;
    plexo::PlexoReaderWriter rw(endpoint, tx, rx);
    std::size_t received = 0;
    // A plain counter is enough: the reader-writer's own thread is not started here, and the
    // packets are dispatched from the singleShotReadWrite calls below.
    rw.getPacketDispatcher()->setDispatchEntryEv32(2, [&](std::unique_ptr<plexo::PacketBuffer> p) {
        ++received;
        plexo::Plexo::putPacketBuffer(std::move(p));
    });
    const auto round = events();
    rw.singleShotReadWrite();  // the first credit block
    for (auto _ : state) {
        // Handing the round to the board is preparation and stays off the clock. The counter is
        // reset before timing resumes, because the loop below ends only when the whole round has
        // arrived.
        state.PauseTiming();
        board.sendToHost(round);
        received = 0;
        state.ResumeTiming();
        while (received < packetsPerRound) rw.singleShotReadWrite();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * packetsPerRound));
    state.SetBytesProcessed(std::int64_t(state.iterations() * packetsPerRound * wireBytesPerPacket));
}

void BM_ReaderWriterMemory(benchmark::State& state) {
    auto board = std::make_shared<sim::FxBoard>(sim::FxBoard::motherBoardProductId, "BENCH-MEM");
    sim::MemoryPlexoEndpoint endpoint(board);
    boardToHost(state, *board, endpoint);
}
BENCHMARK(BM_ReaderWriterMemory)->Unit(benchmark::kMicrosecond);

// The same bytes copied once, as the floor of any transport.
void BM_Memcpy(benchmark::State& state) {
    // from is initialised before to, whose size is read from it. Both are filled here, so their
    // memory is already written when timing starts.
    std::vector<std::uint8_t> from(packetsPerRound * wireBytesPerPacket, 0x5A), to(from.size());
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), from.size());
        benchmark::DoNotOptimize(to.data());
        // Makes the compiler assume that the copied bytes are read, so it cannot drop the copy as
        // unused.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * packetsPerRound));
    state.SetBytesProcessed(std::int64_t(state.iterations() * from.size()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

// Host-to-board and back: packets queued on the host, echoed by a loopback module.
void BM_LoopbackMemory(benchmark::State& state) {
    auto board = std::make_shared<sim::FxBoard>(sim::FxBoard::motherBoardProductId, "BENCH-LOOP");
    // Module number 2 appears three times in this function: here, at the handler and in the
    // packets sent. All three must agree for the echo to be counted.
    board->addModule(2, std::make_shared<sim::LoopbackModule>());
    sim::MemoryPlexoEndpoint endpoint(board);
    plexo::PacketQueue tx, rx;
    plexo::PlexoReaderWriter rw(endpoint, tx, rx);
    std::size_t received = 0;
    rw.getPacketDispatcher()->setDispatchEntryEv32(2, [&](std::unique_ptr<plexo::PacketBuffer> p) {
        ++received;
        plexo::Plexo::putPacketBuffer(std::move(p));
    });
    for (auto _ : state) {
        received = 0;
        for (std::size_t i = 0; i < packetsPerRound; ++i) {
            // Building and queueing the packets is inside the timed loop, unlike the preparation
            // in boardToHost, so these figures cover the host's sending side as well.
            auto p = plexo::Plexo::getRawPacketBuffer(2, plexo::ExtAction, plexo::PktFmt::Ev32);
            for (std::size_t w = 0; w < payloadBytes / 4; ++w) p->push_back(i, 4);
            p->prepToSend();
            tx.enqueue(std::move(p));
        }
        while (received < packetsPerRound) rw.singleShotReadWrite();
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * packetsPerRound));
    // Each packet crosses twice, out and back, hence the factor 2: 136 bytes per packet, though it
    // counts as one item.
    state.SetBytesProcessed(std::int64_t(state.iterations() * packetsPerRound * wireBytesPerPacket * 2));
}
BENCHMARK(BM_LoopbackMemory)->Unit(benchmark::kMicrosecond);

void BM_ReaderWriterUsb(benchmark::State& state) {
    // SkipWithError does not leave the function, so the return is needed. The summary then shows
    // this benchmark as not run.
    if (!sim::UmockdevBus::available()) {
        state.SkipWithError("run under umockdev-wrapper for the libusb path");
        return;
    }
    auto board = std::make_shared<sim::FxBoard>(sim::FxBoard::motherBoardProductId, "BENCH-USB");
    {
        auto plugged = sim::UmockdevBus::instance().plug(board);
        auto endpoint = std::make_unique<sim::UsbGpifEndpoint>(
            std::make_unique<usb::LibUSBDevice>(plugged->busNumber(), plugged->deviceAddress()));
        boardToHost(state, *board, *endpoint);
        endpoint.reset();  // close libusb before the device leaves the bus
    }
    // Comes after the inner block, so that the plugged device is already released. Google
    // Benchmark may call this function several times while it looks for an iteration count; each
    // call plugs a board of its own.
    sim::UmockdevBus::shutdown();
}
BENCHMARK(BM_ReaderWriterUsb)->Unit(benchmark::kMicrosecond);

// Keeps the throughput of each run for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> bytesPerSecond, itemsPerSecond;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // A failed or skipped run leaves no entry, which is how main recognises it.
            if (run.error_occurred) continue;
            const auto bytes = run.counters.find("bytes_per_second");
            const auto items = run.counters.find("items_per_second");
            if (bytes != run.counters.end()) bytesPerSecond[run.benchmark_name()] = bytes->second;
            if (items != run.counters.end()) itemsPerSecond[run.benchmark_name()] = items->second;
        }
        // The base class still prints the usual console table.
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto& bps = reporter.bytesPerSecond;
    const auto& pps = reporter.itemsPerSecond;
    // Looking up the name in bps alone is enough before pps.at(): every benchmark here sets both
    // its items and its bytes, so a name is in both maps or in neither.
    auto show = [&](const char* label, const std::string& name) {
        if (!bps.count(name)) {
            std::printf("%-40s not run\n", label);
            return;
        }
        std::printf("%-40s %12.0f packets/s %10.1f MB/s\n", label, pps.at(name), bps.at(name) / 1e6);
    };
    std::printf("\nBoard packets (%zu-byte payload), board to host:\n", payloadBytes);
    show("reader-writer, in-memory endpoint", "BM_ReaderWriterMemory");
    show("reader-writer, libusb + simulated board", "BM_ReaderWriterUsb");
    show("memcpy of the same bytes", "BM_Memcpy");
    // A filter on the command line can leave out either benchmark, and at() would throw for a
    // missing name. The ratio tells how many times faster the plain copy is.
    if (bps.count("BM_Memcpy") && bps.count("BM_ReaderWriterMemory"))
        std::printf("memcpy / reader-writer (in-memory) ratio: %.1f\n",
                    bps.at("BM_Memcpy") / bps.at("BM_ReaderWriterMemory"));
    if (bps.count("BM_Memcpy") && bps.count("BM_ReaderWriterUsb"))
        std::printf("memcpy / reader-writer (libusb) ratio:    %.1f\n", bps.at("BM_Memcpy") / bps.at("BM_ReaderWriterUsb"));
    return 0;
}
