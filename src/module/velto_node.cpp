// The device node and the boards it opens by USB bus and address (its Python class is
// registered in src/bindings/core.cpp).
#include "module/velto_node.hpp"

#include "device/device_controller.hpp"
#include "oskel2/boards.hpp"
#include "trelk/invoker.hpp"

#include <memory>

TRELK_SERVE(oskel2::Oskel2DevBoard);
TRELK_SERVE(oskel2::Oskel2Stack);

namespace {

device::DeviceInfo boardInfo(std::uint32_t bus, std::uint32_t address, const char* typeName) {
    device::DeviceInfo info;
    info.usb_bus_number = bus;
    info.usb_device_address = address;
    info.logic_version = 0;
    info.device_type_name = typeName;
    info.daughter_board_num = 0;
    return info;
}

}  // namespace

VeltoNode::VeltoNode(const std::string& senderEndpoint, const std::string& requestsEndpoint, std::uint64_t nodeId)
    : trelk::ServerNode(senderEndpoint, requestsEndpoint, nodeId, 100) {
    device::storeDeviceController(store);
}

void VeltoNode::openOskel2DevBoard(std::uint32_t bus, std::uint32_t address) {
    auto board = std::make_unique<oskel2::Oskel2DevBoard>(boardInfo(bus, address, "OSKEL2 DevBoard"));
    store.insert("Oskel2DevBoard", std::move(board));
}

void VeltoNode::openOskel2Stack(std::uint32_t bus, std::uint32_t address, std::uint32_t chips) {
    auto board = std::make_unique<oskel2::Oskel2Stack>(boardInfo(bus, address, "OSKEL Stack"));
    board->setNumberOfChips(chips);
    store.insert("Oskel2Stack", std::move(board));
}
