// A simulated FX3 board: USB identity, vendor control requests and the GPIF packet stream
// (1024-byte blocks with a credit word, board packets addressed to firmware modules).
#pragma once

#include "usb_function.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sim {

// One board packet as the firmware sees it: header word and payload bytes.
struct Packet {
    static constexpr std::uint32_t ev32Format = 0x0000, rawFormat = 0x4000, configFormat = 0xC000;

    std::uint32_t header = 0;
    std::vector<std::uint8_t> payload;

    std::uint8_t moduleId() const { return static_cast<std::uint8_t>((header >> 8) & 0x3F); }
    std::uint32_t format() const { return header & 0xC000; }
    std::uint8_t extendedFormat() const { return static_cast<std::uint8_t>(header >> 24); }
    // Builds a packet with consistent length fields; payload of 1 to 256 bytes.
    static Packet make(std::uint8_t moduleId, std::uint32_t format, std::uint8_t extendedFormat,
                       std::vector<std::uint8_t> payload);
    static Packet ev32(std::uint8_t moduleId, const std::vector<std::uint32_t>& words);
    // Event-word packets of 64-bit words (low half first), 32 words to a full packet.
    static std::vector<Packet> ev64(std::uint8_t moduleId, const std::vector<std::uint64_t>& words);
    // Header and payload as wire words (payload zero-padded).
    std::vector<std::uint32_t> words() const;
    std::uint32_t payloadWord(std::size_t index) const;
};

// The little-endian 16-bit value at bytes[at].
inline std::uint16_t le16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

class FxBoard;

// A firmware module of the board. onPacket runs on the transport's thread, one packet at a
// time, in arrival order, without board locks held: it may call board.sendToHost.
class BoardModule {
public:
    virtual ~BoardModule() = default;
    virtual void onPacket(FxBoard& board, const Packet& packet) = 0;
    // Called by the board before it goes, while it is still whole: a module with a thread
    // of its own that calls the board ends that thread here.
    virtual void stop() {}
};

// Sends every packet back to the host unchanged.
class LoopbackModule : public BoardModule {
public:
    void onPacket(FxBoard& board, const Packet& packet) override;
};

// Keeps every packet it receives.
class RecordingModule : public BoardModule {
public:
    void onPacket(FxBoard& board, const Packet& packet) override;
    std::vector<Packet> packets() const;
    // Waits (bounded) until at least `count` packets arrived.
    bool waitFor(std::size_t count, std::chrono::milliseconds limit) const;

private:
    mutable std::mutex mutex;
    mutable std::condition_variable arrived;
    std::vector<Packet> received;
};

struct FxBoardStats {
    std::uint64_t packetsFromHost = 0;
    std::uint64_t wordsFromHost = 0;
    std::uint64_t packetsToHost = 0;
    std::uint64_t blocksToHost = 0;
    std::uint64_t creditOverruns = 0;  // packets that arrived beyond the reported credit
    std::uint64_t unroutedPackets = 0; // packets for a module id without module
    std::uint64_t malformedWrites = 0; // writes that are not whole blocks or cut a packet
};

class FxBoard : public UsbFunction {
public:
    static constexpr std::uint16_t vendorId = 0x04B4;
    static constexpr std::uint16_t devKitProductId = 0x5BC1;
    static constexpr std::uint16_t motherBoardProductId = 0x5BC2;
    static constexpr std::uint16_t bootLoaderProductId = 0x00F3;
    static constexpr std::uint8_t gpifOut = 0x01;
    static constexpr std::uint8_t gpifIn = 0x81;

    // The board answers a read within idleBlockInterval even when it has nothing to send (a
    // block with its credit only), as the firmware keeps reporting its free space; zero makes
    // a board that stays silent until it has packets or new credit.
    FxBoard(std::uint16_t productId, std::string serialNumber,
            std::chrono::milliseconds idleBlockInterval = std::chrono::milliseconds(2));
    ~FxBoard() override;
    FxBoard(const FxBoard&) = delete;
    FxBoard& operator=(const FxBoard&) = delete;

    std::vector<std::uint8_t> deviceDescriptor() const override;
    std::vector<std::uint8_t> configDescriptor() const override;
    std::optional<std::string> stringDescriptor(std::uint8_t index) const override;
    bool bulkOut(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size) override;
    InResult bulkIn(std::uint8_t endpoint, std::size_t maxLength, std::vector<std::uint8_t>& out) override;

    std::uint16_t productId() const { return product; }
    const std::string& serialNumber() const { return serial; }

    // Module of a module id (0..63); replaces an earlier one.
    void addModule(std::uint8_t moduleId, std::shared_ptr<BoardModule> module);
    // Queues a packet for the host; it leaves with the next read of the GPIF endpoint.
    void sendToHost(const Packet& packet);
    void sendToHost(const std::vector<Packet>& packets);
    // Free input space reported in every block (words); the host must not exceed it.
    void setCreditWords(std::uint32_t words);
    std::uint32_t getCreditWords() const;
    // Words of queued packets not yet sent to the host.
    std::size_t pendingWordsToHost() const;
    FxBoardStats stats() const;

private:
    void buildBlocks(std::size_t blocks, std::vector<std::uint8_t>& out);

    const std::uint16_t product;
    const std::string serial;

    mutable std::mutex mutex;
    std::map<std::uint8_t, std::shared_ptr<BoardModule>> modules;
    std::deque<std::uint32_t> toHost;  // words of queued packets, back to back
    std::size_t continuationWords = 0; // words at the front of toHost that continue a packet
    std::uint32_t creditWords = 4096;
    std::uint64_t creditLeft = 0;      // reported credit less the words received since
    bool creditToReport = true;        // the host has not seen the current credit
    FxBoardStats counters;
    std::mutex deliveryMutex;          // modules see packets one at a time, in order

    void idleBlocks();
    const std::chrono::milliseconds idleInterval;
    std::chrono::steady_clock::time_point lastBlockSent;
    bool stopping = false;
    std::condition_variable idleWake;  // stopping, or a block went out
    std::thread idleThread;
};

}  // namespace sim
