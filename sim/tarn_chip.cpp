/*
 * Keeps the words a simulated chip receives and answers reads from the values that earlier writes
 * or setProbeValue stored. onPacket records route, configuration and action packets directly; it
 * splits other packets into words of the size wordBytes gives, and collects replies for
 * sendAnswers. The mutex guards the stored data and is released before replies are sent.
 * TarnKitFirmware puts the chip, an I2C master and its monitors on one board.
 */
#include "tarn_chip.hpp"

#include <algorithm>
#include <stdexcept>

namespace sim {

namespace {

// Gives the size of one word in a packet of this kind. The default covers register and memory
// writes, memory reads and any number without a name in Kind.
std::size_t wordBytes(TarnChip::Kind kind) {
    switch (kind) {
        case TarnChip::inputInterface: return 6;
        case TarnChip::registerRead:
        case TarnChip::probeRead: return 2;
        case TarnChip::spike: return 8;
        default: return 4;
    }
}

// Raw packets of 32-bit answer words, 64 to a packet.
void sendAnswers(FxBoard& board, std::uint8_t extendedFormat, const std::vector<std::uint32_t>& words) {
    // Splits 130 words into packets of 64, 64 and 2, each word low byte first, and hands them over
    // in one call. Without words nothing is sent, so onPacket can call this for writes too.
    std::vector<Packet> packets;
    for (std::size_t first = 0; first < words.size(); first += 64) {
        const std::size_t count = std::min<std::size_t>(64, words.size() - first);
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = first; i < first + count; ++i)
            for (int b = 0; b < 4; ++b) bytes.push_back(std::uint8_t(words[i] >> (8 * b)));
        packets.push_back(Packet::make(TarnChip::moduleId, Packet::rawFormat, extendedFormat, std::move(bytes)));
    }
    if (!packets.empty()) board.sendToHost(packets);
}

}  // namespace

TarnChip::TarnChip(std::weak_ptr<FxBoard> board) : board(std::move(board)) {}

void TarnChip::emit(const std::vector<std::uint64_t>& words) {
    if (const auto target = board.lock()) target->sendToHost(Packet::ev64(moduleId, words));
}

// Collects the replies in a local list inside the locked block and sends them after it, so the
// chip is not locked during the send.
void TarnChip::onPacket(FxBoard& target, const Packet& packet) {
    const auto& bytes = packet.payload;
    std::vector<std::uint32_t> answers;
    std::uint8_t answerFormat = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (packet.format() == 0x8000) {
            for (std::size_t at = 0; at + 2 <= bytes.size(); at += 2) routeWords.push_back(le16(bytes, at));
            return;
        }
        if (packet.format() == 0xC000) {
            for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4)
                configs.emplace_back(le16(bytes, at), le16(bytes, at + 2));
            return;
        }
        // Has to come before the kind is worked out: an action packet would otherwise be split
        // into four-byte words of kind 0.
        if (packet.format() == 0x4000 && packet.extendedFormat() == 0) {
            if (bytes.size() >= 2) actionCodes.push_back(le16(bytes, 0));
            return;
        }
        // Kind has a fixed 8-bit underlying type, so any extended format is a valid value. Kinds
        // without a case below are only recorded.
        const Kind kind = packet.format() == 0x0000 ? spike : Kind(packet.extendedFormat());
        const std::size_t size = wordBytes(kind);
        auto& words = received[kind];
        // Bytes at the end that do not fill a word are ignored.
        for (std::size_t at = 0; at + size <= bytes.size(); at += size) {
            std::uint64_t word = 0;
            for (std::size_t b = 0; b < size; ++b) word |= std::uint64_t(bytes[at + b]) << (8 * b);
            words.push_back(word);
            switch (kind) {
                // Layer from bit 22, index in bits 16 to 21, data in the low 16 bits: 0x00C50012
                // stores 0x12 in register 5 of layer 3.
                case registerWrite: registers[{int(word >> 22), int(word >> 16 & 0x3F)}] = std::uint16_t(word); break;
                // The address takes 13 bits from bit 9 and the data the low 9: 0x400607 stores 7
                // at address 3 of layer 1.
                case memoryWrite: memories[{int(word >> 22), int(word >> 9 & 0x1FFF)}] = word & 0x1FF; break;
                case registerRead: {
                    // A request has only 16 bits, with the layer above a 6-bit index: 0xC5 asks
                    // for layer 3, index 5.
                    const int layer = int(word >> 6), index = int(word & 0x3F);
                    const auto found = registers.find({layer, index});
                    // A reply carries 9 data bits, although the register keeps 16: after writing
                    // 0x1234 the host reads 0x34, while registerValue returns 0x1234.
                    const std::uint32_t data = found == registers.end() ? 0 : found->second & 0x1FF;
                    answers.push_back(data | std::uint32_t(index) << 16 | std::uint32_t(layer) << 22);
                    answerFormat = 8;
                    break;
                }
                case memoryRead: {
                    // The layer sits above a 13-bit address, so 0x2003 asks for layer 1, address
                    // 3. The reply has the layout of the memory write word.
                    const int layer = int(word >> 13), address = int(word & 0x1FFF);
                    const auto found = memories.find({layer, address});
                    const std::uint32_t data = found == memories.end() ? 0 : found->second;
                    answers.push_back(data | std::uint32_t(address) << 9 | std::uint32_t(layer) << 22);
                    answerFormat = 9;
                    break;
                }
                case probeRead: {
                    const auto found = probes.find(int(word));
                    // The probe value fills the low five bits and the low four bits of the request
                    // follow: value 9 for core 2 gives 73.
                    answers.push_back(std::uint32_t(found == probes.end() ? 0 : found->second & 0x1F) |
                                      std::uint32_t(word & 0xF) << 5);
                    // All words of a packet share one kind, so a single reply format serves the
                    // whole packet.
                    answerFormat = 11;
                    break;
                }
                default: break;
            }
        }
    }
    sendAnswers(target, answerFormat, answers);
}

std::vector<std::uint64_t> TarnChip::words(Kind kind) const {
    std::lock_guard<std::mutex> lock(mutex);
    // Uses find because operator[] would insert an entry, which a const method cannot do. A kind
    // never received gives an empty list.
    const auto found = received.find(kind);
    return found == received.end() ? std::vector<std::uint64_t>{} : found->second;
}

std::vector<std::uint16_t> TarnChip::actions() const {
    std::lock_guard<std::mutex> lock(mutex);
    return actionCodes;
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> TarnChip::configWrites() const {
    std::lock_guard<std::mutex> lock(mutex);
    return configs;
}

std::vector<std::uint16_t> TarnChip::routes() const {
    std::lock_guard<std::mutex> lock(mutex);
    return routeWords;
}

// Returns all 16 stored bits. Data is never negative, so -1 stands apart from a written 0.
int TarnChip::registerValue(std::uint8_t layer, std::uint8_t index) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = registers.find({layer, index});
    return found == registers.end() ? -1 : found->second;
}

int TarnChip::memoryValue(std::uint8_t layer, std::uint16_t address) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = memories.find({layer, address});
    return found == memories.end() ? -1 : found->second;
}

// The value lasts until it is set again. Replies carry only its low five bits, so 40 is read back
// as 8.
void TarnChip::setProbeValue(std::uint8_t core, std::uint8_t value) {
    std::lock_guard<std::mutex> lock(mutex);
    probes[core] = value;
}

TarnKitFirmware::TarnKitFirmware(const std::string& serial, const std::vector<std::uint32_t>& monitorAddresses)
    : board(std::make_shared<FxBoard>(FxBoard::devKitProductId, serial)),
      fxTree(FxTreeFirmware::install(*board)),
      chip(std::make_shared<TarnChip>(board)) {
    for (const auto address : monitorAddresses) {
        // The map shares ownership of each monitor, so monitor() can reach it after it was handed
        // to the I2C master.
        monitors[address] = std::make_shared<Ina226Chip>();
        i2c->addChip(address, monitors[address]);
    }
    board->addModule(TarnKitIds::i2cMaster, i2c);
    board->addModule(TarnChip::moduleId, chip);
}

// The reference stays valid while the kit holds the monitor. The error text gives the address in
// decimal, so 0x40 appears as 64.
Ina226Chip& TarnKitFirmware::monitor(std::uint32_t address) const {
    const auto found = monitors.find(address);
    if (found == monitors.end()) throw std::out_of_range("No INA226 at I2C address " + std::to_string(address));
    return *found->second;
}

}  // namespace sim
