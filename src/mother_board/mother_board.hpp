// The FX-tree mother board of a dev kit: its USB device, the packet transport (queues and
// the reader-writer with its dispatcher) and one daughter board of type D per board
// present. D is built as D(index, readerWriter, txQueue): it creates its modules on the
// transmit queue and registers their handlers in the reader-writer's dispatcher.
#pragma once

#include "device/device_info.hpp"
#include "fxtree/fx_tree_device.hpp"
#include "mother_board/fpga_interface.hpp"
#include "plexo/plexo.hpp"
#include "plexo/plexo_endpoint.hpp"
#include "plexo/plexo_reader_writer.hpp"
#include "trelk/reflect/naming.hpp"
#include "trelk/reflect/reflection.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace motherBoard {

inline std::uint16_t usbLocation(std::uint32_t value, const char* what) {
    if (value > 0xFFFF) throw std::out_of_range(std::string("USB ") + what + " " + std::to_string(value) + " is out of range.");
    return static_cast<std::uint16_t>(value);
}

// The USB locations (bus number, device address) that mother boards of this process hold
// open. Discovery leaves them alone: a second handle on an open board cannot claim it.
class HeldLocation {
public:
    using Location = std::pair<std::uint16_t, std::uint16_t>;

    explicit HeldLocation(Location location) : location(location) {
        std::lock_guard<std::mutex> lock(mutex());
        locations().insert(location);
    }
    ~HeldLocation() {
        std::lock_guard<std::mutex> lock(mutex());
        locations().erase(location);
    }
    HeldLocation(const HeldLocation&) = delete;
    HeldLocation& operator=(const HeldLocation&) = delete;

    static bool isHeld(Location location) {
        std::lock_guard<std::mutex> lock(mutex());
        return locations().count(location) != 0;
    }

private:
    static std::multiset<Location>& locations() {
        static std::multiset<Location> held;
        return held;
    }
    static std::mutex& mutex() {
        static std::mutex guard;
        return guard;
    }
    Location location;
};

template <class D>
class MotherBoard : public board::FpgaInterface, public plexo::PlexoEndpoint {
public:
    explicit MotherBoard(const device::DeviceInfo& info)
        : fxTreeDevice(std::make_unique<usb::LibUSBDevice>(usbLocation(info.usb_bus_number, "bus number"),
                                                           usbLocation(info.usb_device_address, "device address"))),
          held({std::uint16_t(info.usb_bus_number), std::uint16_t(info.usb_device_address)}),
          readerWriter(*this, boardPlexo.txQueue, boardPlexo.rxQueue) {
        daughterBoards.reserve(info.daughter_board_num);
        for (std::uint8_t i = 0; i < info.daughter_board_num; ++i)
            daughterBoards.push_back(std::make_unique<D>(i, readerWriter, boardPlexo.txQueue));
    }

    // No handler of a daughter board runs once it is gone: the transfer thread stops first.
    ~MotherBoard() override {
        readerWriter.stop();
        for (auto& daughterBoard : daughterBoards) daughterBoard.reset();
        daughterBoards.clear();
    }

    MotherBoard(const MotherBoard&) = delete;
    MotherBoard& operator=(const MotherBoard&) = delete;

    void programFpga(const std::vector<std::uint8_t>& bitstream) override { fxTreeDevice.programFpgaPc(bitstream); }
    void resetFpga() override { fxTreeDevice.resetFpgaFromPc(); }
    void writeFlash(const std::vector<std::uint8_t>& data, int address) { fxTreeDevice.writeSpiFlash(data, address); }
    std::vector<std::uint8_t> readFlash(int size, int address) { return fxTreeDevice.readSpiFlash(size, address); }
    void eraseFlash(int sector) { fxTreeDevice.eraseSpiFlash(sector); }

    std::vector<std::uint8_t> readPlexoEndpoint(int blocks) override {
        return fxTreeDevice.readGpif(int(plexo::checkedBlockBytes(blocks)));
    }
    void writePlexoEndpoint(const std::vector<std::uint8_t>& data) override { fxTreeDevice.writeGpif(data); }
    std::size_t readPlexoBlocks(int blocks, std::vector<std::uint8_t>& data) override {
        return fxTreeDevice.readGpif(int(plexo::checkedBlockBytes(blocks)), data);
    }
    void cancelPlexoTransfers() override { fxTreeDevice.usbDevice().cancelTransfers(); }
    bool plexoBoardGone() override { return fxTreeDevice.usbDevice().gone(); }

    void programFpgaFromFlash(int first, int second) { fxTreeDevice.configFpgaFromFlash(first, second); }
    void startReaderWriter() { readerWriter.start(); }
    void stopReaderWriter() { readerWriter.stop(); }
    // One transfer cycle; refused (std::logic_error) while the transfer thread runs.
    void readWrite() { readerWriter.singleShotReadWrite(); }

    D& getDaughterBoard(std::uint8_t index) {
        if (index >= daughterBoards.size()) throw std::runtime_error("Daughter board id exceeds the limit.");
        return *daughterBoards[index];
    }

    std::size_t getDaughterBoardCount() const { return daughterBoards.size(); }
    plexo::PlexoReaderWriter& getReaderWriter() { return readerWriter; }
    plexo::PacketQueue& getTxQueue() { return boardPlexo.txQueue; }
    fxtree::FxTreeDevice& getFxTreeDevice() { return fxTreeDevice; }

private:
    fxtree::FxTreeDevice fxTreeDevice;
    HeldLocation held;
    plexo::Plexo boardPlexo;
    plexo::PlexoReaderWriter readerWriter;
    std::vector<std::unique_ptr<D>> daughterBoards;
};

}  // namespace motherBoard

template <class D>
struct trelk::Reflect<motherBoard::MotherBoard<D>> : ::trelk::Declaration<motherBoard::MotherBoard<D>> {
    using T = motherBoard::MotherBoard<D>;
    // "motherBoard::MotherBoard_" and the snake case of the daughter board's name.
    static std::string name() {
        return "motherBoard::MotherBoard_" + trelk::snakeCase(trelk::RegisterImplementation<D>::registerName());
    }
    static constexpr auto methods() {
        return trelk::entries(
            trelk::method("program_fpga", &T::programFpga), trelk::method("reset_fpga", &T::resetFpga),
            trelk::method("write_flash", &T::writeFlash), trelk::method("read_flash", &T::readFlash),
            trelk::method("erase_flash", &T::eraseFlash), trelk::method("read_plexo_endpoint", &T::readPlexoEndpoint),
            trelk::method("write_plexo_endpoint", &T::writePlexoEndpoint),
            trelk::method("program_fpga_from_flash", &T::programFpgaFromFlash),
            trelk::method("start_reader_writer", &T::startReaderWriter),
            trelk::method("stop_reader_writer", &T::stopReaderWriter), trelk::method("read_write", &T::readWrite),
            trelk::method("get_daughter_board", &T::getDaughterBoard));
    }
};
