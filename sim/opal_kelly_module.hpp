// A simulated Opal Kelly FPGA module: its USB firmware (wire-ins and wire-outs, block
// pipes with their setup blocks, the FPGA configuration stream) in front of an FPGA image
// that gives the wires and pipes their meaning.
#pragma once

#include "fx_board.hpp"
#include "usb_function.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

// The logic loaded into the module's FPGA. Runs on the transport's thread: must not block.
class OkFpgaImage {
public:
    virtual ~OkFpgaImage() = default;
    // The host sent all 32 wire-ins.
    virtual void wireInsUpdated(const std::array<std::uint32_t, 32>& wireIns) {}
    // The 32 wire-outs the host reads.
    virtual std::array<std::uint32_t, 32> wireOuts() { return {}; }
    // One whole pipe-in chunk; false refuses it (the transfer stalls).
    virtual bool pipeIn(std::uint8_t pipe, std::size_t blockSize, const std::vector<std::uint8_t>& data) { return false; }
    // Exactly `size` bytes for one pipe-out chunk; false refuses it.
    virtual bool pipeOut(std::uint8_t pipe, std::size_t blockSize, std::size_t size, std::vector<std::uint8_t>& out) {
        return false;
    }
};

// An image that carries the board packet stream over pipe-in 0x80 and pipe-out 0xA0 in
// 1024-byte blocks (credit word first), with firmware modules by module id as on an FX board.
class OkPacketImage : public OkFpgaImage {
public:
    static constexpr std::uint8_t packetPipeIn = 0x80;
    static constexpr std::uint8_t packetPipeOut = 0xA0;

    OkPacketImage();
    // Modules, credit and statistics of the packet stream.
    FxBoard& board() { return *packets; }

    bool pipeIn(std::uint8_t pipe, std::size_t blockSize, const std::vector<std::uint8_t>& data) override;
    bool pipeOut(std::uint8_t pipe, std::size_t blockSize, std::size_t size, std::vector<std::uint8_t>& out) override;

private:
    std::unique_ptr<FxBoard> packets;
    // Pipe-in data is one word stream: packets run on across chunks, zero words between
    // packets are padding.
    std::mutex streamMutex;
    std::vector<std::uint32_t> partial;  // the words so far of a packet cut by a chunk's end
    std::size_t partialWords = 0;        // the whole packet's words
};

// One exchange with the module's firmware, as the host made it.
struct OkTransfer {
    enum class Kind { wireIn, wireOut, pipeInSetup, pipeOutSetup, pipeInData, pipeOutData, flashSetup, configuration };
    Kind kind;
    std::vector<std::uint8_t> bytes;  // control data and pipe-in data; pipe-out data only by size
    std::size_t size = 0;
};

struct OkModuleStats {
    std::uint64_t refusedRequests = 0;  // setup blocks or data that did not fit the protocol
    std::uint64_t configurations = 0;   // complete configuration streams received
};

class OpalKellyModule : public UsbFunction {
public:
    static constexpr std::uint16_t vendorId = 0x151F;
    static constexpr std::uint16_t devBoardProductId = 0x012B;
    static constexpr std::uint16_t stackProductId = 0x0130;
    static constexpr std::size_t logLimit = 20000;

    OpalKellyModule(std::uint16_t productId, std::string serialNumber,
                    std::shared_ptr<OkFpgaImage> image = std::make_shared<OkFpgaImage>());

    std::vector<std::uint8_t> deviceDescriptor() const override;
    std::vector<std::uint8_t> configDescriptor() const override;
    std::optional<std::string> stringDescriptor(std::uint8_t index) const override;
    bool bulkOut(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size) override;
    InResult bulkIn(std::uint8_t endpoint, std::size_t maxLength, std::vector<std::uint8_t>& out) override;

    void setImage(std::shared_ptr<OkFpgaImage> image);
    // While set, wire-in requests stall (as a module that stopped answering).
    void refuseWireIns(bool refuse);
    std::array<std::uint32_t, 32> wireIns() const;
    // The last complete configuration stream.
    std::vector<std::uint8_t> configurationStream() const;
    OkModuleStats stats() const;
    // Exchanges in order (the oldest beyond logLimit are dropped); clearLog starts afresh.
    std::vector<OkTransfer> log() const;
    void clearLog();

private:
    ControlReply wireInRequest(const SetupPacket& setup, const std::vector<std::uint8_t>& data);
    ControlReply wireOutRequest(const SetupPacket& setup);
    ControlReply pipeSetupRequest(const SetupPacket& setup, const std::vector<std::uint8_t>& data);
    ControlReply flashSetupRequest(const SetupPacket& setup, const std::vector<std::uint8_t>& data);
    void record(OkTransfer::Kind kind, std::vector<std::uint8_t> bytes, std::size_t size);
    std::shared_ptr<OkFpgaImage> currentImage() const;

    const std::uint16_t product;
    const std::string serial;

    mutable std::mutex mutex;
    std::shared_ptr<OkFpgaImage> image;
    std::array<std::uint32_t, 32> wires{};
    // The pipe chunk the last setup block announced.
    struct PipeChunk {
        bool active = false;
        std::uint8_t pipe = 0;
        std::size_t length = 0;
        std::size_t blockSize = 0;
        std::vector<std::uint8_t> data;  // pipe-in bytes so far, or pipe-out bytes still to send
    };
    PipeChunk pipeInChunk, pipeOutChunk;
    bool configuring = false;
    bool wireInsRefused = false;
    std::size_t configurationSize = 0;
    std::vector<std::uint8_t> configurationBytes, lastConfiguration;
    OkModuleStats counters;
    std::vector<OkTransfer> transfers;
};

}  // namespace sim
