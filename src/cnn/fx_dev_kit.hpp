// The FX3 dev kit of a CNN chip: an FX3 board (fxtree::FxTreeDevice) whose FPGA speaks
// the board packet protocol, carrying the chip behind its chip interface (module 2), an
// I2C master (module 1), a cluster module (3) and an ATIS sensor module (4). A family's
// dev kit is built on it.
#pragma once

#include "device/usb_identities.hpp"
#include "fxtree/fx_tree_device.hpp"
#include "mother_board/fpga_interface.hpp"
#include "plexo/modules/cluster.hpp"
#include "plexo/modules/i2c_master.hpp"
#include "plexo/modules/module_support.hpp"
#include "plexo/plexo.hpp"
#include "plexo/plexo_endpoint.hpp"
#include "plexo/plexo_reader_writer.hpp"
#include "plexo/routes.hpp"
#include "trelk/node/boxed_ptr.hpp"
#include "trelk/reflect/reflection.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace cnn {

inline constexpr std::uint16_t DEV_KIT_VENDOR_ID = device::usb_ids::fx3VendorId,
                               DEV_KIT_PRODUCT_ID = device::usb_ids::devKitProductId;

// The board's FX3 device as the packet stream's endpoint, with its FPGA and SPI flash.
class FxDevKitWrapper : public board::FpgaInterface, public plexo::PlexoEndpoint {
public:
    explicit FxDevKitWrapper(std::unique_ptr<fxtree::FxTreeDevice> device);
    ~FxDevKitWrapper() override = default;
    FxDevKitWrapper(const FxDevKitWrapper&) = delete;
    FxDevKitWrapper& operator=(const FxDevKitWrapper&) = delete;

    void programFpga(const std::vector<std::uint8_t>& bitstream) override { device->programFpgaPc(bitstream); }
    void resetFpga() override { device->resetFpgaFromPc(); }
    // blocks x 1024 bytes; a block count outside 0 to plexo::maxReadBlocks throws std::out_of_range.
    std::vector<std::uint8_t> readPlexoEndpoint(int blocks) override;
    void writePlexoEndpoint(const std::vector<std::uint8_t>& data) override { device->writeGpif(data); }
    std::size_t readPlexoBlocks(int blocks, std::vector<std::uint8_t>& data) override;
    void cancelPlexoTransfers() override { device->usbDevice().cancelTransfers(); }
    bool plexoBoardGone() override { return device->usbDevice().gone(); }

    void writeFlash(const std::vector<std::uint8_t>& data, int address) { device->writeSpiFlash(data, address); }
    void eraseFlash(int sector) { device->eraseSpiFlash(sector); }
    std::vector<std::uint8_t> readFlash(int length, int address) { return device->readSpiFlash(length, address); }
    void programFpgaFromFlash(int first, int second) { device->configFpgaFromFlash(first, second); }
    // The board has no LED the host can switch: nothing happens.
    void setFx3Led(bool) {}

    fxtree::FxTreeDevice& getFxTreeDevice() { return *device; }

private:
    std::unique_ptr<fxtree::FxTreeDevice> device;
};

// The opened board of a CNN chip: queues, board wrapper, reader/writer, the chip
// model with its chip module, and the board modules, each received packet routed to the
// module it belongs to. Built stopped: nothing moves until the reader/writer runs or is
// stepped. The model's thread runs from construction on.
template <class Model, class Module>
class FxDevKit {
public:
    struct Ids {
        static constexpr std::uint8_t i2cMaster = 1, chipInterface = Module::moduleId, cluster = 3, atis = 4;
    };

    explicit FxDevKit(std::unique_ptr<fxtree::FxTreeDevice> device);
    // Stops the reader/writer before anything else goes.
    ~FxDevKit();
    FxDevKit(const FxDevKit&) = delete;
    FxDevKit& operator=(const FxDevKit&) = delete;

    Model& getModel() { return model; }
    // The handle of the model sink node's input channel, for a source node's addDestination.
    trelk::BoxedPtr getModelSinkNode() { return model.getSinkNode().getInput(); }
    typename Model::SourceNode& getModelSourceNode() { return model.getSourceNode(); }
    FxDevKitWrapper& getBoardWrapper() { return wrapper; }
    plexo::PlexoReaderWriter& getReaderWriter() { return readerWriter; }
    plexo::modules::cluster::Cluster& getCluster() { return cluster; }
    plexo::modules::atismodule::AtisModule& getAtisModule() { return atis; }
    void startReaderWriter() { readerWriter.start(); }
    void stopReaderWriter() { readerWriter.stop(); }
    // One transfer cycle on the calling thread; refused (std::logic_error) while the
    // reader/writer's thread runs.
    void readWrite() { readerWriter.singleShotReadWrite(); }
    Module& getIoModule() { return *chipModule; }

    plexo::modules::i2c::I2cMaster& getI2cMaster() { return i2cMaster; }
    plexo::PacketQueue& getTxQueue() { return txQueue; }
    plexo::PacketQueue& getRxQueue() { return rxQueue; }

private:
    std::unique_ptr<Module> newChipModule();

    plexo::PacketQueue txQueue;
    plexo::PacketQueue rxQueue;
    FxDevKitWrapper wrapper;
    plexo::PlexoReaderWriter readerWriter;
    Module* chipModule = nullptr;  // owned by the model
    Model model;
    plexo::modules::i2c::I2cMaster i2cMaster;
    plexo::modules::cluster::Cluster cluster;
    plexo::modules::atismodule::AtisModule atis;
};

template <class Model, class Module>
FxDevKit<Model, Module>::FxDevKit(std::unique_ptr<fxtree::FxTreeDevice> device)
    : wrapper(std::move(device)),
      readerWriter(wrapper, txQueue, rxQueue),
      model(newChipModule()),
      i2cMaster(Ids::i2cMaster, txQueue),
      cluster(Ids::cluster, txQueue, rxQueue),
      atis(Ids::atis, txQueue, rxQueue) {
    const auto dispatcher = readerWriter.getPacketDispatcher();
    dispatcher->setDispatchEntryRaw(Ids::i2cMaster, plexo::routeThroughI2c(i2cMaster.getLinkDispatcher()));
    dispatcher->setDispatchEntryEv32(Ids::chipInterface, plexo::enqueueInto(chipModule->getRxQueue()));
    dispatcher->setDispatchEntryRaw(Ids::chipInterface, plexo::enqueueInto(chipModule->getRxQueue()));
    for (const std::uint8_t module : {Ids::cluster, Ids::atis}) {
        dispatcher->setDispatchEntryEv32(module, plexo::enqueueInto(rxQueue));
        dispatcher->setDispatchEntryRaw(module, plexo::enqueueInto(rxQueue));
    }
}

// The chip module, with the chip interface's route packet queued before the model exists.
template <class Model, class Module>
std::unique_ptr<Module> FxDevKit<Model, Module>::newChipModule() {
    auto module = std::make_unique<Module>(txQueue);
    chipModule = module.get();
    plexo::modules::sendRoute(txQueue, Ids::chipInterface, {0x0040});
    return module;
}

// No handler of the dispatcher runs once the transfer thread has stopped, so the queues
// and modules it routes to may go in any order afterwards.
template <class Model, class Module>
FxDevKit<Model, Module>::~FxDevKit() {
    readerWriter.stop();
}

}  // namespace cnn

// Registered under the tarn kit's name, which the mirel kit shares.
TRELK_REFLECT(cnn::FxDevKitWrapper) {
    static std::string name() { return "tarn::TarnDevKitWrapper"; }
    static constexpr auto methods() {
        return trelk::entries(trelk::method("program_fpga", &T::programFpga), trelk::method("reset_fpga", &T::resetFpga),
                              trelk::method("read_plexo_endpoint", &T::readPlexoEndpoint),
                              trelk::method("write_plexo_endpoint", &T::writePlexoEndpoint),
                              trelk::method("set_fx3_led", &T::setFx3Led),
                              trelk::method("program_fpga_from_flash", &T::programFpgaFromFlash));
    }
};
