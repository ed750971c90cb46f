// The device node: the hub other nodes connect to, serving a store that holds the
// device controller under "DeviceController".
#pragma once

#include "trelk/node/node.hpp"
#include "trelk/reflect/reflection.hpp"

#include <cstdint>
#include <string>
#include <utility>

class VeltoNode : public trelk::ServerNode {
public:
    // Binds the publishing socket at the first endpoint and the pulling socket at the
    // second; throws zmq::error_t when either cannot be bound.
    VeltoNode(const std::string& senderEndpoint, const std::string& requestsEndpoint, std::uint64_t nodeId);

    std::pair<std::uint16_t, std::uint16_t> getOskel2DevBoardVidAndPid() { return {0x151F, 0x012B}; }
    // Opens the single-chip oskel2 board at that USB bus and address into the store as
    // "Oskel2DevBoard"; a failure leaves nothing stored.
    void openOskel2DevBoard(std::uint32_t bus, std::uint32_t address);
    std::pair<std::uint16_t, std::uint16_t> getOskel2StackVidAndPid() { return {0x151F, 0x0130}; }
    // Likewise the stack, as "Oskel2Stack", with its number of chips set (0 leaves it unset).
    void openOskel2Stack(std::uint32_t bus, std::uint32_t address, std::uint32_t chips);
    // Opens the tarn test board at that USB bus and address (its FPGA not loaded) into the
    // store as "TarnTestBoard"; std::out_of_range for a bus or address outside 0..65535.
    void openTarnTestboard(std::int32_t bus, std::int32_t address);
    // Opens the one tarn dev kit attached (USB 0x04B4:0x5BC1) into the store as
    // "TarnDevKit"; with none or several attached it says so on standard output and opens
    // nothing.
    void openDevKit();
};

// The board openers, after the oskel2 entries.
TRELK_REFLECT(VeltoNode) {
    using constructors = trelk::Constructors<trelk::Args<std::string, std::string, std::uint64_t>>;
    static constexpr auto methods() {
        return trelk::entries(trelk::method("get_oskel2_dev_board_vid_and_pid", &T::getOskel2DevBoardVidAndPid),
                              trelk::method("open_oskel2_dev_board", &T::openOskel2DevBoard),
                              trelk::method("get_oskel2_stack_vid_and_pid", &T::getOskel2StackVidAndPid),
                              trelk::method("open_oskel2_stack", &T::openOskel2Stack),
                              trelk::method("open_tarn_testboard", &T::openTarnTestboard),
                              trelk::method("open_dev_kit", &T::openDevKit));
    }
};
