// Output events of the simulated tarn2 chip streamed through the dev kit's daughter board:
// the chip's packets dispatched as the board's transfer thread hands them over, decoded by
// the chip module on the model's thread and forwarded by its source node into a buffer
// sink. Next to it, bare decoding of the same words: the same packets dispatched into one
// queue, taken and decoded in place on the benchmark's thread.
#include "plexo/packet_dispatcher.hpp"
#include "sim/memory_endpoint.hpp"
#include "sim/tarn2_chip.hpp"
#include "tarn2/codec.hpp"
#include "tarn2/daughter_board.hpp"

#include "../support/ratio_main.hpp"

#include <cstring>

namespace {

constexpr std::size_t wordsPerPacket = 32, packetsPerRun = 50000, eventsPerRun = wordsPerPacket * packetsPerRun;

// The chip's output: spikes of every layer and DVS events, 32 words to a packet.
const std::vector<std::vector<std::uint64_t>>& chipPackets() {
    static const auto packets = [] {
        std::vector<std::vector<std::uint64_t>> all(packetsPerRun);
        std::uint32_t t = 0;
        for (auto& words : all)
            for (std::size_t i = 0; i < wordsPerPacket; ++i, ++t)
                words.push_back(i % 4 == 3 ? sim::Tarn2Chip::dvsWord(t & 1, t % 128, (t / 128) % 128, t)
                                           : sim::Tarn2Chip::spikeWord(t % 9, t % 1024, t % 64, (t / 64) % 64, t));
        return all;
    }();
    return packets;
}

// The chip's packets as the transfer thread hands them to the dispatcher.
void dispatchAll(const plexo::PacketDispatcher& dispatcher) {
    for (const auto& words : chipPackets()) {
        auto packet = plexo::Plexo::getEmptyPacketBuffer();
        packet->header = std::uint32_t(words.size() * 8 - 1) | std::uint32_t(tarn2::Tarn2BoardIds::chipInterface) << 8;
        std::memcpy(packet->payload, words.data(), words.size() * 8);
        packet->byteCount = words.size() * 8;
        dispatcher.dispatch(std::move(packet));
    }
}

void BM_Tarn2ModelToBufferSink(benchmark::State& state) {
    sim::Tarn2KitFirmware kit("BENCH");
    sim::MemoryPlexoEndpoint endpoint(kit.board);
    plexo::PacketQueue tx, rx;
    plexo::PlexoReaderWriter readerWriter(endpoint, tx, rx);
    tarn2::Tarn2DaughterBoard board(0, readerWriter, tx);
    graph::nodes::BufferSinkNode<tarn2::event::OutputEvent> sink;
    board.getModelSourceNode().addDestination(sink.getInputChannel());
    const auto dispatcher = readerWriter.getPacketDispatcher();
    std::uint64_t checksum = 0;
    for (auto _ : state) {
        dispatchAll(*dispatcher);
        std::size_t received = 0;
        while (received < eventsPerRun) {
            const auto events = sink.getNEvents(eventsPerRun - received, std::chrono::seconds(60), {});
            if (events.empty()) break;
            received += events.size();
            checksum += events.back().index();
        }
        if (received != eventsPerRun) state.SkipWithError("events lost");
    }
    benchmark::DoNotOptimize(checksum);
    state.SetItemsProcessed(std::int64_t(state.iterations() * eventsPerRun));
}

void BM_BareDecoding(benchmark::State& state) {
    plexo::PacketDispatcher dispatcher;
    plexo::PacketQueue queue;
    dispatcher.setDispatchEntryEv32(tarn2::Tarn2BoardIds::chipInterface,
                                    [&queue](std::unique_ptr<plexo::PacketBuffer> p) { queue.enqueue(std::move(p)); });
    std::uint64_t checksum = 0;
    for (auto _ : state) {
        dispatchAll(dispatcher);
        std::vector<tarn2::event::OutputEvent> events;
        while (auto packet = queue.dequeue()) {
            std::uint64_t words[wordsPerPacket];
            std::memcpy(words, (*packet)->payload, sizeof words);
            tarn2::event::decodeOutputEvents(words, wordsPerPacket, events);
            plexo::Plexo::putPacketBuffer(std::move(*packet));
        }
        checksum += events.back().index() + events.size();
        benchmark::DoNotOptimize(events.data());
    }
    benchmark::DoNotOptimize(checksum);
    state.SetItemsProcessed(std::int64_t(state.iterations() * eventsPerRun));
}

// The same with the output sized beforehand and reused: the decoding alone, for reference.
void BM_BareDecodingPresized(benchmark::State& state) {
    const auto& packets = chipPackets();
    std::vector<tarn2::event::OutputEvent> events;
    events.reserve(eventsPerRun);
    for (auto _ : state) {
        events.clear();
        for (const auto& words : packets) tarn2::event::decodeOutputEvents(words.data(), words.size(), events);
        benchmark::DoNotOptimize(events.data());
    }
    state.SetItemsProcessed(std::int64_t(state.iterations() * eventsPerRun));
}

BENCHMARK(BM_Tarn2ModelToBufferSink)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareDecoding)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BareDecodingPresized)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    return benchsupport::runWithRatios(argc, argv, {{"BM_Tarn2ModelToBufferSink", "BM_BareDecoding"}},
                                       benchsupport::Clock::real);
}
