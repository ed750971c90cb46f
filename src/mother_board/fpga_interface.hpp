// A board whose FPGA the host can program and reset.
#pragma once

#include <cstdint>
#include <vector>

namespace board {

class FpgaInterface {
public:
    virtual ~FpgaInterface() = default;
    virtual void programFpga(const std::vector<std::uint8_t>& bitstream) = 0;
    virtual void resetFpga() = 0;
};

}  // namespace board
