// The device node and the boards it opens by USB bus and address (its Python class is
// registered in src/bindings/core.cpp).
#include "module/velto_node.hpp"

#include "device/departure_watch.hpp"
#include "device/device_controller.hpp"
#include "oskel2/boards.hpp"
#include "oskel2/serialization.hpp"
#include "tarn/dev_kit.hpp"
#include "tarn/serialization.hpp"
#include "tarn/testboard.hpp"
#include "trelk/node/invoker.hpp"

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

TRELK_SERVE(oskel2::Oskel2DevBoard);
TRELK_SERVE(oskel2::Oskel2Stack);
TRELK_SERVE(tarn::OkTestboardDriver);
TRELK_SERVE(tarn::TarnDevKit);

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

// The endpoint, refused with std::invalid_argument when it holds a NUL character: the
// messaging library would bind the text before it.
const std::string& endpointText(const std::string& endpoint, const char* what) {
    if (endpoint.find('\0') != std::string::npos)
        throw std::invalid_argument(std::string(what) + " holds a NUL character, which it cannot hold");
    return endpoint;
}

}  // namespace

VeltoNode::VeltoNode(const std::string& senderEndpoint, const std::string& requestsEndpoint, std::uint64_t nodeId)
    : trelk::ServerNode(endpointText(senderEndpoint, "sender_endpoint"),
                        endpointText(requestsEndpoint, "requests_endpoint"), nodeId, 100) {
    device::storeDeviceController(store);
}

namespace {

// Stores a board opened by USB location under `name`; the node closes it once it is gone.
template <class T>
void storeBoard(trelk::Store& store, const std::string& name, std::unique_ptr<T> board) {
    T& held = *board;
    const trelk::StoreRef ref = store.insert(name, std::move(board));
    device::eraseOnDeparture(held, store, ref, name);
}

}  // namespace

void VeltoNode::openOskel2DevBoard(std::uint32_t bus, std::uint32_t address) {
    auto board = std::make_unique<oskel2::Oskel2DevBoard>(boardInfo(bus, address, "OSKEL2 DevBoard"));
    storeBoard(store, "Oskel2DevBoard", std::move(board));
}

void VeltoNode::openOskel2Stack(std::uint32_t bus, std::uint32_t address, std::uint32_t chips) {
    auto board = std::make_unique<oskel2::Oskel2Stack>(boardInfo(bus, address, "OSKEL Stack"));
    board->setNumberOfChips(chips);
    storeBoard(store, "Oskel2Stack", std::move(board));
}

void VeltoNode::openTarnTestboard(std::int32_t bus, std::int32_t address) {
    for (auto [name, value] : {std::pair{"bus number", bus}, std::pair{"device address", address}})
        if (value < 0 || value > 0xFFFF)
            throw std::out_of_range(std::string("Error: the test board's USB ") + name + " " + std::to_string(value) +
                                    " is outside 0..65535");
    storeBoard(store, "TarnTestBoard", tarn::openTestboard(std::uint16_t(bus), std::uint16_t(address)));
}

void VeltoNode::openDevKit() {
    const auto devices =
        usb::getDevicesWithVidPid(usb::VendorId(tarn::DEV_KIT_VENDOR_ID), usb::ProductId(tarn::DEV_KIT_PRODUCT_ID));
    if (devices.size() != 1) {
        std::cout << "Reopening failed to find device" << std::endl;
        return;
    }
    auto usbDevice = std::make_unique<usb::LibUSBDevice>(std::uint16_t(devices[0].usb_bus_number),
                                                         std::uint16_t(devices[0].usb_device_address));
    auto kit = std::make_unique<tarn::TarnDevKit>(std::make_unique<fxtree::FxTreeDevice>(std::move(usbDevice)));
    storeBoard(store, "TarnDevKit", std::move(kit));
}
