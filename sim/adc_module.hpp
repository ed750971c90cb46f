// The firmware's ADC module: configuration words (value, address) set the divider (0x2001)
// and start (value 1) or stop (0) the sample stream (0x2000); the action 0x2000 takes one
// sample, 0x1000 resets. Samples are Raw packets of extended format 7: u32 sample number and
// eight u16 readings, reading i of sample s being (8 s + i) mod 65536.
#pragma once

#include "fx_board.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace sim {

class AdcModule : public BoardModule {
public:
    // The stream runs on a thread of its own that keeps at most `backlogWords` words of
    // samples waiting for the host; `streamLimit` samples after a start end it (0: no end).
    // The module is added to `board`, which stops it before it goes.
    AdcModule(FxBoard& board, std::uint8_t moduleId, std::uint64_t streamLimit = 0, std::size_t backlogWords = 16384);
    ~AdcModule() override;

    void onPacket(FxBoard& board, const Packet& packet) override;
    void stop() override;

    static Packet samplePacket(std::uint8_t moduleId, std::uint32_t sampleNumber);

    bool streaming() const { return started.load(); }
    std::uint16_t divider() const { return clockDivider.load(); }
    std::uint64_t samplesSent() const { return sent.load(); }

private:
    void stream();

    FxBoard& board;
    const std::uint8_t id;
    const std::uint64_t limit;
    const std::size_t backlog;
    std::atomic<bool> started{false};
    std::atomic<std::uint16_t> clockDivider{10000};
    std::atomic<std::uint64_t> sent{0};
    std::atomic<std::uint64_t> runEnd{0};  // the stream stops when sent reaches it
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};

}  // namespace sim
