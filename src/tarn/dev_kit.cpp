#include "tarn/dev_kit.hpp"

#include "plexo/modules/module_support.hpp"

#include <stdexcept>
#include <utility>

namespace tarn {

namespace {

plexo::pktfunc into(plexo::PacketQueue& queue) {
    return [&queue](std::unique_ptr<plexo::PacketBuffer> packet) { queue.enqueue(std::move(packet)); };
}

}  // namespace

TarnDevKitWrapper::TarnDevKitWrapper(std::unique_ptr<fxtree::FxTreeDevice> device) : device(std::move(device)) {
    if (!this->device) throw std::invalid_argument("tarn::TarnDevKitWrapper needs an FX3 device.");
}

std::vector<std::uint8_t> TarnDevKitWrapper::readPlexoEndpoint(int blocks) {
    return device->readGpif(int(plexo::checkedBlockBytes(blocks)));
}

std::size_t TarnDevKitWrapper::readPlexoBlocks(int blocks, std::vector<std::uint8_t>& data) {
    return device->readGpif(int(plexo::checkedBlockBytes(blocks)), data);
}

template <class Model, class Module>
FxDevKit<Model, Module>::FxDevKit(std::unique_ptr<fxtree::FxTreeDevice> device)
    : wrapper(std::move(device)),
      readerWriter(wrapper, txQueue, rxQueue),
      model(newChipModule()),
      i2cMaster(Ids::i2cMaster, txQueue),
      cluster(Ids::cluster, txQueue, rxQueue),
      atis(Ids::atis, txQueue, rxQueue) {
    const auto dispatcher = readerWriter.getPacketDispatcher();
    dispatcher->setDispatchEntryRaw(Ids::i2cMaster, [this](std::unique_ptr<plexo::PacketBuffer> packet) {
        i2cMaster.getLinkDispatcher().dispatch(std::move(packet));
    });
    dispatcher->setDispatchEntryEv32(Ids::chipInterface, into(chipModule->getRxQueue()));
    dispatcher->setDispatchEntryRaw(Ids::chipInterface, into(chipModule->getRxQueue()));
    for (const std::uint8_t module : {Ids::cluster, Ids::atis}) {
        dispatcher->setDispatchEntryEv32(module, into(rxQueue));
        dispatcher->setDispatchEntryRaw(module, into(rxQueue));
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

template class FxDevKit<TarnModel, PlexoModule>;

}  // namespace tarn
