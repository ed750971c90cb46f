// The device node: the hub other nodes connect to, serving a store that holds the
// device controller under "DeviceController".
#pragma once

#include "trelk/node.hpp"
#include "trelk/reflection.hpp"

#include <cstdint>
#include <string>
#include <utility>

class VeltoNode : public trelk::ServerNode {
public:
    // Binds the publishing socket at the first endpoint and the pulling socket at the
    // second; throws zmq::error_t when either cannot be bound.
    VeltoNode(const std::string& senderEndpoint, const std::string& requestsEndpoint, std::uint64_t nodeId);

    std::pair<std::uint16_t, std::uint16_t> getOskel2DevBoardVidAndPid() { return {0x151F, 0x012B}; }
    std::pair<std::uint16_t, std::uint16_t> getOskel2StackVidAndPid() { return {0x151F, 0x0130}; }
};

// The board openers join this table at their places (open_oskel2_dev_board after the
// first entry, open_oskel2_stack after the second, then open_tarn_testboard and
// open_dev_kit) as their boards are built.
TRELK_REFLECT(VeltoNode) {
    using constructors = trelk::Constructors<trelk::Args<std::string, std::string, std::uint64_t>>;
    static constexpr auto methods() {
        return std::make_tuple(trelk::method("get_oskel2_dev_board_vid_and_pid", &T::getOskel2DevBoardVidAndPid),
                               trelk::method("get_oskel2_stack_vid_and_pid", &T::getOskel2StackVidAndPid));
    }
};
