// The packet pump of an Opal Kelly board: board packets in 1024-byte blocks through block
// pipe-in 0x80 and block pipe-out 0xA0, on the same engine as the FX-tree boards.
#pragma once

#include "plexo/plexo_reader_writer.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace plexo {

// The pipes of an Opal Kelly module as a board endpoint. D offers writeToBlockPipeIn,
// readFromBlockPipeOut, cancelTransfers and usbDevice.
template <class D>
class OkPipeEndpoint : public PlexoEndpoint {
public:
    static constexpr std::uint8_t pipeIn = 0x80;
    static constexpr int pipeOut = 0xA0;
    static constexpr int blockSize = static_cast<int>(blockBytes);

    explicit OkPipeEndpoint(D* device = nullptr) : device(device) {}
    void setDevice(D* d) { device = d; }
    D* getDevice() const { return device; }

    std::vector<std::uint8_t> readPlexoEndpoint(int blocks) override {
        std::vector<std::uint8_t> data;
        readPlexoBlocks(blocks, data);
        return data;
    }
    // The module answers every read in full; a failed read brings nothing.
    std::size_t readPlexoBlocks(int blocks, std::vector<std::uint8_t>& data) override {
        const std::size_t bytes = checkedBlockBytes(blocks);
        if (device) data = device->readFromBlockPipeOut(pipeOut, blockSize, static_cast<int>(bytes));
        if (!device || data.size() != bytes) {
            data.assign(bytes, 0);
            return 0;
        }
        return bytes;
    }
    void writePlexoEndpoint(const std::vector<std::uint8_t>& data) override {
        // A failed write is not retried: its packets are already back in the pool.
        if (device) device->writeToBlockPipeIn(pipeIn, blockSize, data);
    }
    void cancelPlexoTransfers() override {
        if (device) device->cancelTransfers();
    }
    bool plexoBoardGone() override { return device && device->usbDevice().gone(); }

private:
    D* device;
};

// Reads 16 blocks per cycle; received packets go to the receive queue until a dispatcher is
// set. Stopping and destruction end the transfer thread, cancelling a transfer in flight.
template <class D>
class OkReaderWriter {
public:
    static constexpr int readBlocks = 16;

    OkReaderWriter(D* device, PacketQueue& txQueue, PacketQueue& rxQueue)
        : endpoint(device), engine(endpoint, txQueue, rxQueue, ReaderWriterOptions{readBlocks, false, true}) {}
    OkReaderWriter(D& device, PacketQueue& txQueue, PacketQueue& rxQueue) : OkReaderWriter(&device, txQueue, rxQueue) {}
    OkReaderWriter(const OkReaderWriter&) = delete;
    OkReaderWriter& operator=(const OkReaderWriter&) = delete;
    ~OkReaderWriter() { engine.stop(); }

    // Accepted only while the transfer thread is not running.
    bool setDevice(D* device) {
        std::lock_guard<std::mutex> lock(control);
        if (engine.isRunning()) return false;
        endpoint.setDevice(device);
        return true;
    }
    D* getDevice() const { return endpoint.getDevice(); }
    bool setPacketDispatcher(std::shared_ptr<PacketDispatcher> dispatcher) {
        return engine.setPacketDispatcher(std::move(dispatcher));
    }
    std::shared_ptr<PacketDispatcher> getPacketDispatcher() const { return engine.getPacketDispatcher(); }

    // Nothing happens when the thread runs already or no device is set.
    void start() {
        std::lock_guard<std::mutex> lock(control);
        if (endpoint.getDevice()) engine.start();
    }
    void stop() { engine.stop(); }
    bool isRunning() const { return engine.isRunning(); }
    // One read-dispatch-write step on the caller's thread; std::logic_error while the thread runs.
    void singleShotReadWrite() { engine.singleShotReadWrite(); }
    std::uint32_t getDeviceCredit() const { return engine.getDeviceCredit(); }
    // Reported when a transfer cycle finds the module gone.
    util::Departure& departure() { return engine.departure(); }

private:
    std::mutex control;
    OkPipeEndpoint<D> endpoint;
    PlexoReaderWriter engine;
};

}  // namespace plexo
