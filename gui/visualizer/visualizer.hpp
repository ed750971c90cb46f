// The visualizer process: node 3 of the remote-object protocol with a window that draws
// activity plots of the event batches streamed to it.
#pragma once

#include "trelk/node/node.hpp"

#include <cstdint>
#include <string>

namespace visualizer {

inline constexpr std::uint64_t nodeId = 3;
inline constexpr const char* pushEndpoint = "tcp://0.0.0.0:33335";
inline constexpr const char* subscribeEndpoint = "tcp://0.0.0.0:33336";

class GUINode : public trelk::ClientNode {
public:
    GUINode(const std::string& push, const std::string& sub, std::uint64_t id) : trelk::ClientNode(push, sub, id, 100) {}
    ~GUINode() override;
};

// Signal handler of SIGINT and SIGTERM: ends the frame loop at its next turn.
void gracefulExit(int signal);

// `flush` runs before the process ends quietly when the display goes away after SIGINT or
// SIGTERM (Ctrl-C under xvfb-run ends the X server too): the module flushes Python's output.
void flushOnQuietEndWith(void (*flush)());

// Runs the visualizer on the calling thread until its window closes or SIGINT or SIGTERM
// arrives; returns 0. The signal handlers it installs are put back when it returns.
int runVisualizer();

}  // namespace visualizer
