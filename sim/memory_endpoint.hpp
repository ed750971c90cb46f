// A board endpoint wired straight to a simulated board's GPIF endpoints, without USB.
#pragma once

#include "fx_board.hpp"
#include "plexo/plexo_endpoint.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace sim {

class MemoryPlexoEndpoint : public plexo::PlexoEndpoint {
public:
    // A read waits at most waitLimit for the board to answer, then reports nothing.
    explicit MemoryPlexoEndpoint(std::shared_ptr<FxBoard> board,
                                 std::chrono::milliseconds waitLimit = std::chrono::milliseconds(10000));
    ~MemoryPlexoEndpoint() override;

    std::vector<std::uint8_t> readPlexoEndpoint(int blocks) override;
    void writePlexoEndpoint(const std::vector<std::uint8_t>& data) override;
    std::size_t readPlexoBlocks(int blocks, std::vector<std::uint8_t>& data) override;
    void cancelPlexoTransfers() override;

    FxBoard& board() { return *target; }

private:
    std::shared_ptr<FxBoard> target;
    const std::chrono::milliseconds limit;
    std::mutex mutex;
    std::condition_variable wake;
    std::uint64_t readyGeneration = 0;
    std::uint64_t cancelGeneration = 0;
};

}  // namespace sim
