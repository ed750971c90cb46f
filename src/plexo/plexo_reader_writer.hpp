// The packet pump of a board: reads blocks, cuts them into packets for the dispatcher and
// sends queued packets within the credit the board reported.
#pragma once

#include "plexo/packet_dispatcher.hpp"
#include "plexo/plexo_endpoint.hpp"
#include "plexo/plexo.hpp"
#include "trelk/reflect/reflection.hpp"
#include "util/departure.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace plexo {

// How a reader-writer meets its board.
struct ReaderWriterOptions {
    int readBlocks = 8;              // blocks asked for per read
    bool ownDispatcher = true;       // false: received packets go to the receive queue until a dispatcher is set
    bool idleWithoutPackets = false; // for boards that always answer: a cycle that moved no packet counts as idle
};

class PlexoReaderWriter {
public:
    static constexpr int readBlocks = 8;
    static constexpr std::uint32_t maxWriteBlocks = 16;

    PlexoReaderWriter(PlexoEndpoint& endpoint, PacketQueue& txQueue, PacketQueue& rxQueue,
                      ReaderWriterOptions options = {});
    PlexoReaderWriter(const PlexoReaderWriter&) = delete;
    PlexoReaderWriter& operator=(const PlexoReaderWriter&) = delete;
    ~PlexoReaderWriter();

    // Null while received packets go to the receive queue.
    std::shared_ptr<PacketDispatcher> getPacketDispatcher() const { return dispatcher; }
    // False, and no change, while the transfer thread runs.
    bool setPacketDispatcher(std::shared_ptr<PacketDispatcher> newDispatcher);

    // The transfer thread ends by itself once the board is gone (the endpoint says so),
    // closing the transmit queue: every later write to the board throws.
    void start();
    // Clears the running flag, cancels the endpoint transfer in flight and joins the thread.
    void stop();
    bool isRunning() const { return running.load(); }

    // One transfer cycle on the caller's thread; throws std::logic_error while the transfer
    // thread runs.
    void singleShotReadWrite();
    void threadReadWrite();

    // Cuts the whole blocks of `data` into packets and dispatches them.
    void processReadBlocks(const std::vector<std::uint8_t>& data);
    void copyToCurrentPacket(const std::uint32_t* words, std::uint32_t count);
    void dispatchCurrentPacket();
    // Sends queued packets within the credit.
    void write();

    std::uint32_t getDeviceCredit() const { return deviceCredit; }

    // Reported when a transfer cycle finds the board gone (on the transfer thread, or on
    // the caller of a single cycle).
    util::Departure& departure() { return departure_; }

private:
    void cycle();
    void processBlocks(const std::uint8_t* data, std::size_t size);

    const ReaderWriterOptions options;
    std::size_t packetsMoved = 0;  // packets received and sent in the current cycle
    PlexoEndpoint& endpoint;
    PacketQueue& txQueue;
    PacketQueue& rxQueue;
    std::shared_ptr<PacketDispatcher> dispatcher;
    std::unique_ptr<PacketBuffer> currentPacket;
    std::uint32_t deviceCredit = 0;
    std::uint32_t writePosition = 0;  // next word of currentPacket, counting from its header
    std::uint32_t remainingWords = 0;
    std::atomic<bool> running{false};
    util::Departure departure_;
    std::thread transferThread;

    std::mutex cycleMutex;      // one cycle at a time
    std::mutex controlMutex;    // start/stop/setPacketDispatcher
    std::mutex idleMutex;       // back-off wait after an empty read, woken by stop
    std::condition_variable idleWake;
    std::size_t lastReadBytes = 0;
    std::vector<std::uint8_t> readBuffer;
    std::vector<std::uint8_t> writeBuffer;
    std::vector<std::uint8_t> partialBlock;  // bytes of a block whose rest has not arrived
};
// Reached from Python through the boards that own one; it offers no methods there.
TRELK_REFLECT_HERE(PlexoReaderWriter) {
    static std::string name() { return "plexo::PlexoReaderWriter"; }
    static constexpr auto methods() { return trelk::entries(); }
};

}  // namespace plexo
