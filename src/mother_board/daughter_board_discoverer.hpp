// Discovery of FX-tree mother boards (0x04B4:0x5BC2) by the chip set of their daughter
// board: each board is opened, asked for its daughter board's chip-set id and closed again;
// the boards of one id are kept, in enumeration order, each with one daughter board.
#pragma once

#include "device/discoverer.hpp"
#include "device/usb_identities.hpp"
#include "fxtree/fx_tree_device.hpp"
#include "mother_board/mother_board.hpp"

#include <memory>
#include <string>

namespace motherBoard {

class DaughterBoardDiscoverer : public device::UsbDiscoverer {
public:
    DaughterBoardDiscoverer(int chipSetId, std::string typeName)
        : UsbDiscoverer(device::usb_ids::fx3VendorId, device::usb_ids::motherBoardProductId, std::move(typeName)),
          chipSetId_(chipSetId) {}

    int chipSetId() const { return chipSetId_; }

protected:
    // A board that this or another process holds open cannot be asked and is not listed
    // (one a mother board of this process holds is not even opened again); a board that
    // refuses the chip-set id request ends the discovery with its error; one that is gone or
    // gives no answer is not listed.
    bool accept(device::DeviceInfo& info) const override {
        const auto bus = usbLocation(info.usb_bus_number, "bus number");
        const auto address = usbLocation(info.usb_device_address, "device address");
        if (HeldLocation::isHeld({bus, address})) return false;
        std::unique_ptr<usb::LibUSBDevice> usbDevice;
        try {
            usbDevice = std::make_unique<usb::LibUSBDevice>(bus, address);
        } catch (const std::runtime_error&) {
            return false;
        }
        fxtree::FxTreeDevice board(std::move(usbDevice));
        try {
            if (board.getDaughterBoardChipSetId() != chipSetId_) return false;
        } catch (const fxtree::TransferError& e) {
            if (e.result == -1) throw;  // refused by the board
            return false;               // gone, or no answer: not a board of this chip set
        }
        info.daughter_board_num = 1;
        return true;
    }

private:
    int chipSetId_;
};

}  // namespace motherBoard
