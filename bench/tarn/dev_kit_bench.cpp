// The largest valid tarn configuration applied through the model of a dev kit to the
// simulated board: validation, translation, the chip module's packets and their transfer
// by the board's reader/writer. Next to it, the bare path: translation, each event's word
// packed straight into input-interface packets, and the same transfer.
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

void BM_BareTranslateAndWrite(benchmark::State& state) {
    const auto& config = largest<TarnFamily>();
    Board board;
    for (auto _ : state) {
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
            board.tx.enqueue(std::move(packet));
        }
        board.transfer();
    }
}

BENCHMARK(BM_ApplyThroughModel)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareTranslateAndWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    return benchsupport::runWithRatios(argc, argv, {{"BM_ApplyThroughModel", "BM_BareTranslateAndWrite"}},
                                       benchsupport::Clock::real);
}
