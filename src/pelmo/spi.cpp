/*
 * Packs register and memory accesses into SPI burst commands, encodes these as packet payloads and
 * decodes the replies to reads. Events pass through SpiAccumulator, which joins neighbouring
 * accesses while keeping their order; spiCommandPayload then builds the bytes of one command.
 * decodeSpiReply needs the command that was sent, because its mode, address and word count
 * determine how the reply is read.
 */
#include "pelmo/spi.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace pelmo {

bool operator==(const SpiCommand& a, const SpiCommand& b) {
    return a.mode == b.mode && a.address == b.address && a.data == b.data;
}

SpiCommand& SpiAccumulator::getCommand(SpiCommand::Mode mode, std::uint32_t address) {
    if (!commands_.empty()) {
        auto& last = commands_.back();
        // Registers and memory use different frames and burst limits, so a run ends at the
        // boundary even when the addresses are consecutive.
        const bool memory = address >= SPI_FIRST_MEMORY_ADDRESS;
        const std::size_t limit = memory ? maxWords_ : std::min(maxWords_, SPI_MAX_REGISTER_WORDS);
        // Only the last command can grow, which preserves the order of accesses. A command at
        // address 10 with 3 words accepts address 13 next, if the mode matches and there is room.
        // The sum is 64 bits wide so that a run ending at the highest 32-bit address does not wrap
        // round to 0.
        if (last.mode == mode && last.isMemory() == memory &&
            std::uint64_t{last.address} + last.data.size() == address && last.data.size() < limit)
            return last;
    }
    // Starts without data; addWrite and addRead append the word at once, so even a limit of 0
    // yields commands of one word.
    commands_.push_back(SpiCommand{mode, address, {}});
    return commands_.back();
}

void SpiAccumulator::addWrite(std::uint32_t address, std::uint32_t value) {
    getCommand(SpiCommand::Mode::Write, address).data.push_back(value);
}

// The 0 is a placeholder: the size of data is the word count for reads too, used for joining,
// frame size and decoding.
void SpiAccumulator::addRead(std::uint32_t address) { getCommand(SpiCommand::Mode::Read, address).data.push_back(0); }

bool SpiAccumulator::add(const event::InputEvent& event) {
    return std::visit(
        [this](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same<E, event::WriteRegisterValue>::value ||
                          std::is_same<E, event::WriteMemoryValue>::value) {
                addWrite(e.address, e.data);
                return true;
            } else if constexpr (std::is_same<E, event::ReadRegisterValue>::value ||
                                 std::is_same<E, event::ReadMemoryValue>::value) {
                addRead(e.address);
                return true;
            } else {
                return false;
            }
        },
        event);
}

// The swap leaves the accumulator empty, so later events start a new command.
std::vector<SpiCommand> SpiAccumulator::takeCommands() {
    std::vector<SpiCommand> taken;
    taken.swap(commands_);
    return taken;
}

std::vector<SpiCommand> toSpiCommands(const std::vector<event::InputEvent>& events, std::size_t maxWords) {
    SpiAccumulator accumulator(maxWords);
    for (const auto& event : events)
        if (!accumulator.add(event)) throw std::invalid_argument("A Spike event is not a register or memory access.");
    return accumulator.takeCommands();
}

void SpiByteWriter::exceeded() { throw std::length_error("Attempt to exceed max size of Plexo packet."); }

void ConstSpiByteReader::require(std::size_t offset, std::size_t width) const {
    // The offset is compared first because the unsigned subtraction would wrap if it exceeded the
    // size. With 10 bytes, a 4-byte value fits at offset 6 but not at 7.
    if (offset > size_ || size_ - offset < width)
        throw std::out_of_range("SPI payload of " + std::to_string(size_) + " bytes has no " + std::to_string(width) +
                                "-byte value at offset " + std::to_string(offset) + ".");
}

std::uint16_t ConstSpiByteReader::readInstruction(std::size_t offset) const {
    require(offset, 2);
    return static_cast<std::uint16_t>(data_[offset] << 8 | data_[offset + 1]);
}

std::uint32_t ConstSpiByteReader::readData(std::size_t offset) const {
    require(offset, 4);
    return std::uint32_t{data_[offset]} << 24 | std::uint32_t{data_[offset + 1]} << 16 |
           std::uint32_t{data_[offset + 2]} << 8 | std::uint32_t{data_[offset + 3]};
}

// A memory command has a fixed instruction without address or length. A register instruction packs
// both: writing 3 words at register 5 gives 0x8000, 0x4000, 0x0300 and 0x05, together 0xC305.
std::uint16_t spiInstruction(const SpiCommand& command) {
    const bool write = command.mode == SpiCommand::Mode::Write;
    if (command.isMemory()) return write ? 0xE000 : 0x6000;
    const auto words = command.data.size();
    if (words > SPI_MAX_REGISTER_WORDS)
        throw std::invalid_argument("SPI register command of " + std::to_string(words) +
                                    " words exceeds the 31-word burst limit.");
    // The test for zero words keeps words - 1 from wrapping. Six words at 250 end at register 255
    // and pass; seven throw.
    if (words > 0 && command.address + words - 1 >= SPI_FIRST_MEMORY_ADDRESS)
        throw std::invalid_argument("SPI register command at " + std::to_string(command.address) + " of " +
                                    std::to_string(words) + " words runs past register 255.");
    return static_cast<std::uint16_t>((write ? 0x8000 : 0) | (words > 1 ? 0x4000 : 0) | words << 8 | command.address);
}

// Three words take 14 bytes as a register command and 24 as a memory command.
std::size_t spiFrameSize(const SpiCommand& command) {
    return (command.isMemory() ? 10 : 0) + 2 + 4 * command.data.size();
}

std::vector<std::uint8_t> spiCommandPayload(const SpiCommand& command) {
    if (4 + spiFrameSize(command) > SPI_MAX_PAYLOAD)
        throw std::length_error("Attempt to exceed max size of Plexo packet.");
    // Sized once and filled in place: the size was checked above.
    struct InPlace {
        std::uint8_t* at;
        void writeInstruction(std::uint16_t value) {
            *at++ = static_cast<std::uint8_t>(value >> 8);
            *at++ = static_cast<std::uint8_t>(value);
        }
        void writeData(std::uint32_t value) {
            // Most significant byte first, the order readData expects.
            for (int shift = 24; shift >= 0; shift -= 8) *at++ = static_cast<std::uint8_t>(value >> shift);
        }
    };
    std::vector<std::uint8_t> payload(4 + spiFrameSize(command), 0);
    // The frame starts after four bytes that stay zero. The writer checks no bounds, so
    // writeSpiFrame and spiFrameSize must agree on the length.
    InPlace writer{payload.data() + 4};
    writeSpiFrame(command, writer);
    return payload;
}

std::vector<event::OutputEvent> decodeSpiReply(const SpiCommand& command, const std::uint8_t* payload,
                                               std::size_t size) {
    std::vector<event::OutputEvent> values;
    if (command.mode != SpiCommand::Mode::Read) return values;
    const ConstSpiByteReader reader(payload, size);
    // Data follows the 4 leading bytes and the 2-byte instruction, hence 6; the 10 extra bytes of
    // a memory frame make it 16.
    const std::size_t first = command.isMemory() ? 16 : 6;
    const auto words = command.data.size();
    if (words > 0) reader.readData(first + 4 * (words - 1));  // the whole reply must be there
    values.reserve(words);
    for (std::size_t i = 0; i < words; ++i) {
        const auto data = reader.readData(first + 4 * i);
        if (command.isMemory())
            values.emplace_back(event::MemoryValue{static_cast<std::uint32_t>(command.address + i), data});
        else
            values.emplace_back(event::RegisterValue{static_cast<std::uint8_t>(command.address + i), data});
    }
    return values;
}

}  // namespace pelmo
