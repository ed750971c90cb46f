// SPI commands of the pelmo chip: consecutive register or memory accesses merged into
// commands, and the frame of one command on the bus.
//
// One command travels in one board packet (format 0x4000, extended format 14) whose
// payload is spiCommandPayload(command): u16 LE 0, u16 LE 0, then the frame. A packet
// payload holds at most SPI_MAX_PAYLOAD bytes, so a memory command holds at most
// SPI_MAX_WORDS data words.
#pragma once

#include "pelmo/event.hpp"
#include "trelk/reflect/enum.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pelmo {

inline constexpr std::uint32_t SPI_FIRST_MEMORY_ADDRESS = 256;
inline constexpr std::size_t SPI_MAX_WORDS = 60;
inline constexpr std::size_t SPI_MAX_PAYLOAD = 256;
// The word-count field of a register instruction has 5 bits.
inline constexpr std::size_t SPI_MAX_REGISTER_WORDS = 31;

struct SpiCommand {
    enum class Mode : std::uint32_t { Read = 0, Write = 1 };

    Mode mode = Mode::Read;
    std::uint32_t address = 0;        // first register or memory word
    std::vector<std::uint32_t> data;  // one element per word; reads hold placeholders of 0

    bool isMemory() const { return address >= SPI_FIRST_MEMORY_ADDRESS; }
};

bool operator==(const SpiCommand& a, const SpiCommand& b);
inline bool operator!=(const SpiCommand& a, const SpiCommand& b) { return !(a == b); }

// Merges accesses in arrival order: an access to the address right behind the last
// command, of the same mode and in the same space (registers below 256, memory from
// 256), extends it until it holds the maximum of words (at most 31 for registers).
// Commands are never reordered.
class SpiAccumulator {
public:
    explicit SpiAccumulator(std::size_t maxWords = SPI_MAX_WORDS) : maxWords_(maxWords) {}

    SpiCommand& getCommand(SpiCommand::Mode mode, std::uint32_t address);
    void addWrite(std::uint32_t address, std::uint32_t value);
    void addRead(std::uint32_t address);

    // Adds the access an event stands for; false (nothing added) for a Spike.
    bool add(const event::InputEvent& event);

    const std::vector<SpiCommand>& commands() const { return commands_; }
    std::size_t maxWords() const { return maxWords_; }
    // Moves the command list out and leaves the accumulator empty.
    std::vector<SpiCommand> takeCommands();

private:
    std::vector<SpiCommand> commands_;
    std::size_t maxWords_;
};

// The commands of a list of register and memory accesses; a Spike in the list is
// refused with std::invalid_argument.
std::vector<SpiCommand> toSpiCommands(const std::vector<event::InputEvent>& events,
                                      std::size_t maxWords = SPI_MAX_WORDS);

// Big-endian writer into a byte vector that refuses to grow beyond a limit with
// std::length_error "Attempt to exceed max size of Plexo packet.".
class SpiByteWriter {
public:
    explicit SpiByteWriter(std::vector<std::uint8_t>& bytes, std::size_t maxSize = SPI_MAX_PAYLOAD)
        : bytes_(bytes), maxSize_(maxSize) {}

    void writeInstruction(std::uint16_t instruction) {
        reserve(2);
        const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(instruction >> 8),
                                       static_cast<std::uint8_t>(instruction)};
        bytes_.insert(bytes_.end(), bytes, bytes + 2);
    }

    void writeData(std::uint32_t data) {
        reserve(4);
        const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(data >> 24), static_cast<std::uint8_t>(data >> 16),
                                       static_cast<std::uint8_t>(data >> 8), static_cast<std::uint8_t>(data)};
        bytes_.insert(bytes_.end(), bytes, bytes + 4);
    }

private:
    void reserve(std::size_t count) {
        if (bytes_.size() + count > maxSize_) exceeded();
    }
    [[noreturn]] static void exceeded();
    std::vector<std::uint8_t>& bytes_;
    std::size_t maxSize_;
};

// Reads big-endian values of a received payload; an offset past its end throws
// std::out_of_range.
class ConstSpiByteReader {
public:
    ConstSpiByteReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    explicit ConstSpiByteReader(const std::vector<std::uint8_t>& bytes)
        : ConstSpiByteReader(bytes.data(), bytes.size()) {}

    std::uint16_t readInstruction(std::size_t offset) const;
    std::uint32_t readData(std::size_t offset) const;
    std::size_t size() const { return size_; }

private:
    void require(std::size_t offset, std::size_t width) const;
    const std::uint8_t* data_;
    std::size_t size_;
};

// The instruction word of a command: 0xE000 / 0x6000 for memory; for registers bit 15
// write, bit 14 burst, bits 8-12 word count, bits 0-7 address. A register command of
// more than 31 words, or one that runs past register 255, is refused with
// std::invalid_argument instead of being encoded wrongly.
std::uint16_t spiInstruction(const SpiCommand& command);

// Writes the frame of one command through any writer with writeInstruction(u16) and
// writeData(u32) (big-endian on the bus): for memory 0xC20A, address, word count; then
// the instruction word and the data words.
template <class Writer>
void writeSpiFrame(const SpiCommand& command, Writer& writer) {
    const auto instruction = spiInstruction(command);
    if (command.isMemory()) {
        writer.writeInstruction(0xC20A);
        writer.writeData(command.address);
        writer.writeData(static_cast<std::uint32_t>(command.data.size()));
    }
    writer.writeInstruction(instruction);
    for (auto word : command.data) writer.writeData(word);
}

// Size in bytes of the frame of a command.
std::size_t spiFrameSize(const SpiCommand& command);

// The payload of the board packet that carries one command: u16 LE 0, u16 LE 0, then
// the frame; at most SPI_MAX_PAYLOAD bytes (std::length_error beyond).
std::vector<std::uint8_t> spiCommandPayload(const SpiCommand& command);

// The values a reply to `command` carries (payload as received, prefix included): for a
// read at memory address a, one MemoryValue per word from byte 16; for a register read,
// one RegisterValue per word from byte 6; nothing for a write. A reply too short for
// the command throws std::out_of_range.
std::vector<event::OutputEvent> decodeSpiReply(const SpiCommand& command, const std::uint8_t* payload,
                                               std::size_t size);

}  // namespace pelmo

TRELK_ENUM(pelmo::SpiCommand::Mode, Read, Write);
