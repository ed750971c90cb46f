// The board side of the packet pump: read and write whole 1024-byte blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace plexo {

constexpr std::size_t blockBytes = 1024;
constexpr std::size_t blockWords = blockBytes / 4;
// Largest read a caller may ask an endpoint for (1 MiB); block counts come from remote
// callers, so they are checked before anything is allocated.
constexpr int maxReadBlocks = 1024;

// blocks x 1024, or std::out_of_range for a count below 0 or above maxReadBlocks.
inline std::size_t checkedBlockBytes(int blocks) {
    if (blocks < 0 || blocks > maxReadBlocks)
        throw std::out_of_range("Block count " + std::to_string(blocks) + " is outside 0.." +
                                std::to_string(maxReadBlocks) + ".");
    return static_cast<std::size_t>(blocks) * blockBytes;
}

class PlexoEndpoint {
public:
    virtual ~PlexoEndpoint() = default;
    // blocks x 1024 bytes; bytes the board did not send are 0.
    virtual std::vector<std::uint8_t> readPlexoEndpoint(int blocks) = 0;
    // A whole number of blocks.
    virtual void writePlexoEndpoint(const std::vector<std::uint8_t>& data) = 0;

    // Reads like readPlexoEndpoint into `data` and returns how many of its bytes the board
    // actually sent (the zero fill after a short read is not data). Endpoints that cannot
    // tell report the whole buffer.
    virtual std::size_t readPlexoBlocks(int blocks, std::vector<std::uint8_t>& data) {
        data = readPlexoEndpoint(blocks);
        return data.size();
    }
    // Ends reads and writes in flight early (they report what they moved so far); used to
    // stop a transfer thread that waits on a silent board. Default: nothing to cancel.
    virtual void cancelPlexoTransfers() {}
    // True once the board is known to be gone (unplugged): nothing moves any more.
    virtual bool plexoBoardGone() { return false; }
};

}  // namespace plexo
