/*
 * Plays the chip end of the link: host packets are sorted by format into spikes, configuration
 * writes, actions and SPI frames, and recorded for a test to read back. SPI frames go on to
 * onSpiCommand, which runs them against the register and memory maps and turns the request itself
 * into the reply. One mutex guards the state, and it is released before anything is sent to the
 * host. Packet headers are little-endian, while the SPI frames inside them are big-endian.
 */
#include "pelmo_chip.hpp"

namespace sim {

namespace {

constexpr std::uint8_t spiExtendedFormat = 14, actionExtendedFormat = 0;

std::uint16_t be16(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}
// Reads without a bounds check, so callers test the size first. The casts keep a top byte of 0x80
// or more from being shifted into the sign bit of an int.
std::uint32_t be32(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 | std::uint32_t(bytes[at + 2]) << 8 |
           bytes[at + 3];
}
void putBe32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
}

}  // namespace

void PelmoChipModule::onPacket(FxBoard& board, const Packet& packet) {
    const auto& bytes = packet.payload;
    if (packet.format() == Packet::ev32Format) {
        std::vector<std::uint32_t> words;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // An event is eight bytes: the neuron in byte 0, the timestamp in bytes 4 to 7. A
            // shorter rest is ignored.
            for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
                const PelmoInputSpike spike{bytes[at], std::uint32_t(le16(bytes, at + 4) | le16(bytes, at + 6) << 16)};
                spikes.push_back(spike);
                words.push_back(spike.neuron);
                // The sum wraps at 32 bits: 0xFFFFFFFF with a delay of 1 comes back as 0.
                words.push_back(spike.timestamp + spikeDelay);
            }
        }
        if (!words.empty()) board.sendToHost(Packet::ev32(moduleId, words));
        return;
    }
    if (packet.format() == Packet::configFormat && bytes.size() >= 4) {
        std::lock_guard<std::mutex> lock(mutex);
        configs.emplace_back(le16(bytes, 0), le16(bytes, 2));
        return;
    }
    if (packet.format() == Packet::rawFormat && packet.extendedFormat() == actionExtendedFormat && bytes.size() >= 2) {
        const std::uint16_t code = le16(bytes, 0);
        std::vector<std::uint8_t> readout;
        {
            std::lock_guard<std::mutex> lock(mutex);
            actionCodes.push_back(code);
            if (code == 2) {
                // The number goes to bytes 4 to 7 and four words to bytes 10 to 25. Each word
                // packs two values, and the 16-bit cast stops a negative one from spilling into
                // its neighbour: 1 and -1 give 0x0001FFFF.
                readout.assign(26, 0);
                readout[2] = 2;
                putBe32(readout, 4, readouts++);
                for (std::size_t i = 0; i < 4; ++i)
                    putBe32(readout, 10 + 4 * i,
                            std::uint32_t(std::uint16_t(readoutValues[2 * i])) << 16 | std::uint16_t(readoutValues[2 * i + 1]));
            }
        }
        // Goes out even when answering is false, which silences SPI commands alone.
        if (!readout.empty()) board.sendToHost(Packet::make(moduleId, Packet::rawFormat, spiExtendedFormat, std::move(readout)));
        return;
    }
    if (packet.format() == Packet::rawFormat && packet.extendedFormat() == spiExtendedFormat && bytes.size() >= 4) {
        const std::uint16_t kind = le16(bytes, 2);
        if (kind == 0) return onSpiCommand(board, packet);
        if (kind == 1) {
            std::lock_guard<std::mutex> lock(mutex);
            raw.emplace_back(bytes.begin() + 4, bytes.end());
            return;
        }
    }
    if (packet.format() == 0x8000) return;  // the module's route announcement
    std::lock_guard<std::mutex> lock(mutex);
    ++malformed;
}

// The reply starts as a copy of the request, so the header and written words return unchanged and
// just the words of a read are replaced.
void PelmoChipModule::onSpiCommand(FxBoard& board, const Packet& packet) {
    std::vector<std::uint8_t> reply = packet.payload;
    PelmoSpiCommand command;
    std::size_t dataAt = 0, words = 0;
    // A register write of two words to 0x0A also starts with 0xC20A, but it fills just 14 bytes,
    // so the size test keeps it out of this branch.
    if (reply.size() >= 16 && be16(reply, 4) == 0xC20A) {
        command.memory = true;
        command.address = be32(reply, 6);
        words = be32(reply, 10);
        const std::uint16_t instruction = be16(reply, 14);
        command.write = instruction == 0xE000;
        // An unknown instruction gets a count that the limit below is sure to reject.
        if (!command.write && instruction != 0x6000) words = ~std::size_t(0);
        dataAt = 16;
    } else if (reply.size() >= 6) {
        const std::uint16_t instruction = be16(reply, 4);
        command.write = (instruction & 0x8000) != 0;
        command.address = instruction & 0xFF;
        // Five bits of count, so at most 31 words: 0x8310 writes three registers from 0x10.
        words = (instruction >> 8) & 0x1F;
        dataAt = 6;
    }
    std::unique_lock<std::mutex> lock(mutex);
    // The limit is tested before the multiplication, so a huge count cannot overflow it. A
    // rejected frame gets no reply and does not count for waitForCommands; a count of zero is
    // accepted.
    if (dataAt == 0 || words > 60 || reply.size() < dataAt + 4 * words) {
        ++malformed;
        return;
    }
    for (std::size_t i = 0; i < words; ++i) {
        // Words go to consecutive addresses. A register address is cut to eight bits, so a run
        // that passes 0xFF goes on at 0x00.
        const std::uint32_t address = command.address + std::uint32_t(i);
        const std::uint32_t word = be32(reply, dataAt + 4 * i);
        command.data.push_back(word);
        if (command.write) {
            if (command.memory)
                memory[address] = word;
            else
                registers[static_cast<std::uint8_t>(address)] = word;
        } else {
            // An address that was never written reads as zero, and the lookup adds no entry for
            // it.
            std::uint32_t value = 0;
            if (command.memory) {
                const auto found = memory.find(address);
                if (found != memory.end()) value = found->second;
            } else {
                const auto found = registers.find(static_cast<std::uint8_t>(address));
                if (found != registers.end()) value = found->second;
            }
            putBe32(reply, dataAt + 4 * i, value);
        }
    }
    // Recorded in the same locked section as the writes, so a test that sees the command also
    // finds its values. The waiter may wake before the reply is sent.
    received.push_back(std::move(command));
    const bool answer = answering;
    lock.unlock();
    arrived.notify_all();
    if (answer) board.sendToHost(Packet::make(moduleId, Packet::rawFormat, spiExtendedFormat, std::move(reply)));
}

std::vector<PelmoSpiCommand> PelmoChipModule::commands() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

std::vector<PelmoInputSpike> PelmoChipModule::inputSpikes() const {
    std::lock_guard<std::mutex> lock(mutex);
    return spikes;
}

std::vector<std::vector<std::uint8_t>> PelmoChipModule::rawSpi() const {
    std::lock_guard<std::mutex> lock(mutex);
    return raw;
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> PelmoChipModule::configWrites() const {
    std::lock_guard<std::mutex> lock(mutex);
    return configs;
}

std::vector<std::uint16_t> PelmoChipModule::actions() const {
    std::lock_guard<std::mutex> lock(mutex);
    return actionCodes;
}

std::uint64_t PelmoChipModule::malformedPackets() const {
    std::lock_guard<std::mutex> lock(mutex);
    return malformed;
}

std::uint32_t PelmoChipModule::registerValue(std::uint8_t address) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = registers.find(address);
    return found == registers.end() ? 0 : found->second;
}

std::uint32_t PelmoChipModule::memoryValue(std::uint32_t address) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = memory.find(address);
    return found == memory.end() ? 0 : found->second;
}

void PelmoChipModule::setSpikeDelay(std::uint32_t delay) {
    std::lock_guard<std::mutex> lock(mutex);
    spikeDelay = delay;
}

// Missing values become zero and those past the eighth are ignored, so the readout can rely on
// eight entries.
void PelmoChipModule::setReadoutValues(const std::vector<std::int16_t>& values) {
    std::lock_guard<std::mutex> lock(mutex);
    readoutValues.assign(8, 0);
    for (std::size_t i = 0; i < values.size() && i < 8; ++i) readoutValues[i] = values[i];
}

void PelmoChipModule::setAnswering(bool answer) {
    std::lock_guard<std::mutex> lock(mutex);
    answering = answer;
}

// Counts commands since construction, not since this call, so it returns at once if enough are
// already there. False means the limit ran out first.
bool PelmoChipModule::waitForCommands(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, limit, [&] { return received.size() >= count; });
}

}  // namespace sim
