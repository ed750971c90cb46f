/*
 * Joins a caller's blocking reads and writes to the board's bulk endpoints in memory. A read polls
 * the board and, when there is nothing yet, sleeps until the ready listener or a cancel wakes it,
 * or the time limit passes. Both events are counted under one mutex, so one that comes while a
 * read is busy polling is still seen.
 */
#include "memory_endpoint.hpp"

#include <algorithm>
#include <cstring>

namespace sim {

MemoryPlexoEndpoint::MemoryPlexoEndpoint(std::shared_ptr<FxBoard> board, std::chrono::milliseconds waitLimit)
    : target(std::move(board)), limit(waitLimit) {
    target->setInReadyListener([this] {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++readyGeneration;
        }
        wake.notify_all();
    });
}

MemoryPlexoEndpoint::~MemoryPlexoEndpoint() { target->setInReadyListener(nullptr); }

std::vector<std::uint8_t> MemoryPlexoEndpoint::readPlexoEndpoint(int blocks) {
    std::vector<std::uint8_t> data;
    readPlexoBlocks(blocks, data);
    return data;
}

std::size_t MemoryPlexoEndpoint::readPlexoBlocks(int blocks, std::vector<std::uint8_t>& data) {
    data.assign(plexo::checkedBlockBytes(blocks), 0);
    if (data.empty()) return 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(mutex);
    // A cancel ends the reads already waiting; a read that starts later takes the new count as its
    // base and is not affected.
    const std::uint64_t cancelAtStart = cancelGeneration;
    std::vector<std::uint8_t> reply;
    while (true) {
        // Noted before the poll: if data becomes ready between the poll and the wait, the count
        // differs and the wait returns at once.
        const std::uint64_t seen = readyGeneration;
        lock.unlock();
        const auto answer = target->bulkIn(FxBoard::gpifIn, data.size(), reply);
        lock.lock();
        if (answer == UsbFunction::InResult::stall) return 0;
        if (answer == UsbFunction::InResult::data) {
            const std::size_t n = std::min(reply.size(), data.size());
            std::memcpy(data.data(), reply.data(), n);
            return n;
        }
        if (!wake.wait_until(lock, deadline,
                             [&] { return readyGeneration != seen || cancelGeneration != cancelAtStart; }))
            return 0;
        if (cancelGeneration != cancelAtStart) return 0;
    }
}

void MemoryPlexoEndpoint::writePlexoEndpoint(const std::vector<std::uint8_t>& data) {
    target->bulkOut(FxBoard::gpifOut, data.data(), data.size());
}

void MemoryPlexoEndpoint::cancelPlexoTransfers() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++cancelGeneration;
    }
    wake.notify_all();
}

}  // namespace sim
