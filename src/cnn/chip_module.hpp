// The chip module of a CNN chip family: the chip's device API on the board packet
// protocol. Input events leave as board packets for the chip interface (module 2), grouped
// by kind; the packets routed back to the chip interface decode into output events. A
// template over the family's traits, instanced in the family's plexo_module.cpp.
#pragma once

#include "plexo/plexo.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace cnn {

// What every family's chip module sends the same way: actions and configuration writes.
class ChipInterface {
public:
    static constexpr std::uint8_t moduleId = 2;
    enum Action : std::uint16_t { resetRegistersAction = 2, assertResetAction = 4, deassertResetAction = 5,
                                  pulseReadoutClkAction = 7 };

    explicit ChipInterface(plexo::PacketQueue& txQueue) : txQueue(txQueue) {}

    void writeConfig(std::uint16_t address, std::uint16_t value);
    void assertReset() { action(assertResetAction); }
    void deassertReset() { action(deassertResetAction); }
    void resetRegisters() { action(resetRegistersAction); }
    void pulseReadoutClk() { action(pulseReadoutClkAction); }

    plexo::PacketQueue& getRxQueue() { return rxQueue; }

protected:
    void action(std::uint16_t code);

    // The packet kinds the chip interface takes, in flush order.
    enum Kind : std::size_t { inputInterfaceKind, registerWriteKind, registerReadKind, memoryWriteKind,
                              memoryReadKind, spikeKind, probeReadKind, kindCount };
    using OpenPackets = std::array<std::vector<std::unique_ptr<plexo::PacketBuffer>>, kindCount>;
    // Appends the word to the open packet of its kind, opening one when it is full.
    static void pack(OpenPackets& packets, std::uint64_t word, Kind kind);
    // Queues the packets kind by kind, in flush order.
    void flush(OpenPackets& packets);
    // Bytes [at, at + n) of the payload, least significant first; 0 past the byte count.
    static std::uint64_t payloadBytes(const plexo::PacketBuffer& packet, std::size_t bytes, std::size_t at,
                                      std::size_t n);

    plexo::PacketQueue rxQueue;
    plexo::PacketQueue& txQueue;
};

template <class Traits>
class ChipModule : public Traits::DeviceAPI, public ChipInterface {
public:
    using InputEvent = typename Traits::InputEvent;
    using OutputEvent = typename Traits::OutputEvent;

    // Queues nothing: the dev kit routes the chip interface.
    explicit ChipModule(plexo::PacketQueue& txQueue) : ChipInterface(txQueue) {}
    ~ChipModule() override = default;
    ChipModule(const ChipModule&) = delete;
    ChipModule& operator=(const ChipModule&) = delete;

    // Every packet received so far, decoded in arrival order; other packets are dropped.
    std::vector<OutputEvent> read() override;
    // Input-interface, register-write, register-read, memory-write, memory-read, spike and
    // probe-read packets, in that order; within a kind the events keep their order.
    void write(const std::vector<InputEvent>& events) override;

private:
    // The word of an event and the kind of packet it travels in.
    static std::uint64_t wordOf(const InputEvent& e, Kind& kind);
};

}  // namespace cnn
