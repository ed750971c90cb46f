// The largest valid tarn configuration applied through the model of a dev kit to the
// simulated board: validation, translation, the chip module's packets and their transfer
// by the board's reader/writer. Next to it, the bare path: translation, each event's word
// packed straight into input-interface packets, and the same transfer. The second pair
// compares the two paths up to the transmit queue.
#include "largest_configuration.hpp"

#include "plexo/plexo_reader_writer.hpp"
#include "sim/memory_endpoint.hpp"
#include "sim/tarn_chip.hpp"
#include "tarn/model.hpp"
#include "tarn/plexo_module.hpp"

#include "../support/ratio_main.hpp"

#include <cstring>

namespace {

using namespace tarnbench;

// The simulated kit and the host's transfer engine over it.
struct Board {
    sim::TarnKitFirmware kit{"BENCH"};
    sim::MemoryPlexoEndpoint endpoint{kit.board};
    plexo::PacketQueue tx, rx;
    plexo::PlexoReaderWriter readerWriter{endpoint, tx, rx};

    Board() { kit.board->setCreditWords(1u << 20); }
    // Moves every queued packet to the board.
    void transfer() {
        while (!tx.empty()) readerWriter.singleShotReadWrite();
    }
};

void BM_ApplyThroughModel(benchmark::State& state) {
    const auto& config = largest<TarnFamily>();
    Board board;
    tarn::TarnModel model(std::make_unique<tarn::PlexoModule>(board.tx));
    for (auto _ : state) {
        model.applyConfiguration(config);
        board.transfer();
    }
}

// The bare path: the translation's events, each as its input-interface word, 42 to a packet.
void translateAndPack(const tarn::configuration::TarnConfiguration& config, plexo::PacketQueue& tx) {
    const auto events = tarn::event::tarnConfigurationToEvent(config);
    for (std::size_t first = 0; first < events.size(); first += 42) {
        const std::size_t count = std::min<std::size_t>(42, events.size() - first);
        auto packet = plexo::Plexo::getRawPacketBuffer(2, plexo::HdrExtFmt(1), plexo::Raw);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint64_t word = tarn::event::encodeInputInterfaceEvent(events[first + i]);
            std::memcpy(packet->payload + 6 * i, &word, 6);
        }
        packet->byteCount = 6 * count;
        packet->prepToSend();
        tx.enqueue(std::move(packet));
    }
}

void BM_BareTranslateAndWrite(benchmark::State& state) {
    const auto& config = largest<TarnFamily>();
    Board board;
    for (auto _ : state) {
        translateAndPack(config, board.tx);
        board.transfer();
    }
}

void dropQueued(plexo::PacketQueue& tx) {
    while (auto packet = tx.dequeue()) plexo::Plexo::putPacketBuffer(std::move(*packet));
}

// The same two paths up to the transmit queue, without the transfer.
void BM_ApplyWithoutTransfer(benchmark::State& state) {
    const auto& config = largest<TarnFamily>();
    plexo::PacketQueue tx;
    tarn::TarnModel model(std::make_unique<tarn::PlexoModule>(tx));
    for (auto _ : state) {
        model.applyConfiguration(config);
        dropQueued(tx);
    }
}

void BM_BareTranslateAndPack(benchmark::State& state) {
    const auto& config = largest<TarnFamily>();
    plexo::PacketQueue tx;
    for (auto _ : state) {
        translateAndPack(config, tx);
        dropQueued(tx);
    }
}

BENCHMARK(BM_ApplyThroughModel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareTranslateAndWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ApplyWithoutTransfer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareTranslateAndPack)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    return benchsupport::runWithRatios(argc, argv,
                                       {{"BM_ApplyThroughModel", "BM_BareTranslateAndWrite"},
                                        {"BM_ApplyWithoutTransfer", "BM_BareTranslateAndPack"}},
                                       benchsupport::Clock::real);
}
