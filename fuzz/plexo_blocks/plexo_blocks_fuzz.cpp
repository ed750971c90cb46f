// Received board blocks, cut at arbitrary read sizes, through the reader-writer: packets must
// be dispatched whole or not at all, and nothing may read or write out of bounds.
#include "plexo/plexo_reader_writer.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

namespace {

class FuzzEndpoint : public plexo::PlexoEndpoint {
public:
    std::deque<std::vector<std::uint8_t>> reads;
    std::vector<std::uint8_t> readPlexoEndpoint(int blocks) override {
        std::vector<std::uint8_t> d;
        readPlexoBlocks(blocks, d);
        return d;
    }
    std::size_t readPlexoBlocks(int blocks, std::vector<std::uint8_t>& data) override {
        data.assign(plexo::checkedBlockBytes(blocks), 0);
        if (reads.empty()) return 0;
        auto r = std::move(reads.front());
        reads.pop_front();
        const std::size_t n = std::min(r.size(), data.size());
        std::memcpy(data.data(), r.data(), n);
        return n;
    }
    void writePlexoEndpoint(const std::vector<std::uint8_t>& data) override {
        if (data.empty() || data.size() % plexo::blockBytes != 0 || data.size() > 16 * plexo::blockBytes) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // First byte: how the bytes are cut into reads (units of 64 bytes, at least one).
    if (size == 0) return 0;
    const std::size_t cut = (std::size_t(data[0]) + 1) * 64;
    FuzzEndpoint endpoint;
    for (std::size_t at = 1; at < size; at += cut)
        endpoint.reads.emplace_back(data + at, data + std::min(size, at + cut));
    plexo::PacketQueue tx, rx;
    plexo::PlexoReaderWriter rw(endpoint, tx, rx);
    for (int i = 0; i < 3; ++i) {
        auto p = plexo::Plexo::getRawPacketBuffer(2, plexo::ExtAction, plexo::PktFmt::Ev32);
        p->push_back(std::uint32_t(i), 4);
        p->prepToSend();
        tx.enqueue(std::move(p));
    }
    auto check = [](std::unique_ptr<plexo::PacketBuffer> p) {
        if (p->byteCount != (p->header & 0xFF) + 1u) std::abort();
        plexo::Plexo::putPacketBuffer(std::move(p));
    };
    for (std::uint8_t id = 0; id < plexo::PacketDispatcher::MaxModules; ++id) {
        rw.getPacketDispatcher()->setDispatchEntryEv32(id, check);
        rw.getPacketDispatcher()->setDispatchEntryRaw(id, check);
    }
    while (!endpoint.reads.empty()) rw.singleShotReadWrite();
    return 0;
}
