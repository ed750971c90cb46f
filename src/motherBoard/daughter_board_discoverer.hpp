// Discovery of the dev kits built on the FX-tree mother board (0x04B4:0x5BC2): every kit
// carries one daughter board, told apart by the chip-set id the board reports. Families
// derive one discoverer each, with their chip-set id and device-type name.
#pragma once

#include "device/discoverer.hpp"
#include "device/usb_identities.hpp"
#include "fxtree/fx_tree_device.hpp"
#include "motherBoard/mother_board.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace motherBoard {

class DaughterBoardDiscoverer : public device::UsbDiscoverer {
public:
    DaughterBoardDiscoverer(std::uint8_t chipSetId, std::string typeName)
        : UsbDiscoverer(device::usb_ids::fx3VendorId, device::usb_ids::motherBoardProductId, std::move(typeName)),
          chipSetId_(chipSetId) {}

    std::uint8_t chipSetId() const { return chipSetId_; }

protected:
    // Opens the board to read its chip-set id; a board that cannot be opened or asked
    // ends the discovery with its error. Boards a mother board of this process holds
    // open are not opened again, and not listed.
    bool accept(device::DeviceInfo& info) const override {
        const auto bus = usbLocation(info.usb_bus_number, "bus number");
        const auto address = usbLocation(info.usb_device_address, "device address");
        if (HeldLocation::isHeld({bus, address})) return false;
        fxtree::FxTreeDevice board(std::make_unique<usb::LibUSBDevice>(bus, address));
        if (board.getDaughterBoardChipSetId() != chipSetId_) return false;
        info.daughter_board_num = 1;
        return true;
    }

private:
    std::uint8_t chipSetId_;
};

}  // namespace motherBoard
