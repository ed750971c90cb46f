/*
 * Records the packets a simulated chip receives, decodes its input words and sends the replies.
 * onPacket sorts packets by format; event packets add words to received, decodePending turns those
 * past decodedUpTo into input events, and answer applies each event to the stored registers and
 * memories and builds the output words. One mutex guards this state: onPacket and the getters take
 * it, while decodePending, answer and passesSensorEvents expect it to be held already.
 * Tarn2KitFirmware builds the board and attaches the chip and the I2C devices.
 */
#include "tarn2_chip.hpp"

#include "tarn2/codec.hpp"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string>

namespace sim {

namespace {

constexpr std::uint8_t eventPacketFormat = 15;
constexpr int dvsLayer = 15;

// The timestamp is widened before the shift, because shifting a 32-bit value by 32 is undefined.
std::uint64_t withTime(std::uint32_t low, std::uint32_t timestamp) { return std::uint64_t(timestamp) << 32 | low; }

}  // namespace

Tarn2Chip::Tarn2Chip(std::weak_ptr<FxBoard> board) : board(std::move(board)) {}

// Packs the layer from bit 22, ten feature bits from bit 12, six y bits from bit 6 and six x bits.
// Layer 2, feature 5, y 3, x 1 gives 0x8050C1 in the low half.
std::uint64_t Tarn2Chip::spikeWord(std::uint8_t layer, std::uint16_t feature, std::uint8_t y, std::uint8_t x,
                                   std::uint32_t timestamp) {
    // Larger layer numbers would collide with other output words: 10 in the same bits marks a DVS
    // word and 15 a context-sensitive one.
    if (layer > 8) throw std::invalid_argument("Spikes of layers 0 to 8 only.");
    return withTime(std::uint32_t(layer) << 22 | std::uint32_t(feature & 0x3FF) << 12 | std::uint32_t(y & 0x3F) << 6 |
                        (x & 0x3F),
                    timestamp);
}

// Polarity sits at bit 14, above seven bits each of y and x, so p true, y 2, x 3 gives 0x2804103
// below the timestamp.
std::uint64_t Tarn2Chip::dvsWord(bool p, std::uint8_t y, std::uint8_t x, std::uint32_t timestamp) {
    return withTime(10u << 22 | std::uint32_t(p) << 14 | std::uint32_t(y & 0x7F) << 7 | (x & 0x7F), timestamp);
}

// Keeps the low 21 bits of the value and sets bit 21 above them: the value 0x10 becomes 0x3E00010.
std::uint64_t Tarn2Chip::contextSensitiveWord(std::uint32_t value, std::uint32_t timestamp) {
    return withTime(15u << 22 | 1u << 21 | (value & 0x1FFFFF), timestamp);
}

// Takes no lock, since it touches only the weak board pointer. Once the board is gone the words
// are dropped silently.
void Tarn2Chip::emit(const std::vector<std::uint64_t>& words) {
    if (const auto target = board.lock()) target->sendToHost(Packet::ev64(moduleId, words));
}

void Tarn2Chip::onPacket(FxBoard& board, const Packet& packet) {
    const auto& bytes = packet.payload;
    std::lock_guard<std::mutex> lock(mutex);
    switch (packet.format()) {
        case 0x4000:
            if (packet.extendedFormat() == eventPacketFormat) {
                // Three bytes make one word, low byte first, so 01 02 03 is 0x030201. One or two
                // bytes left at the end of a packet are ignored, not carried over.
                for (std::size_t at = 0; at + 3 <= bytes.size(); at += 3)
                    received.push_back(std::uint64_t(bytes[at]) | std::uint64_t(bytes[at + 1]) << 8 |
                                       std::uint64_t(bytes[at + 2]) << 16);
                // Decoding runs under the lock taken above, so a getter sees either none or all of
                // a packet's effects.
                decodePending(board);
            } else if (packet.extendedFormat() == 0 && bytes.size() >= 2) {
                actionCodes.push_back(std::uint16_t(bytes[0] | bytes[1] << 8));
            }
            break;
        case 0xC000:
            for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4)
                configs.emplace_back(std::uint16_t(bytes[at] | bytes[at + 1] << 8),
                                     std::uint16_t(bytes[at + 2] | bytes[at + 3] << 8));
            break;
        case 0x8000:
            for (std::size_t at = 0; at + 2 <= bytes.size(); at += 2)
                routeWords.push_back(std::uint16_t(bytes[at] | bytes[at + 1] << 8));
            break;
        default: break;
    }
}

// Register and memory runs end with their exit word, which no other word equals: the words
// up to the last one decode on their own. Words after it (DVS and other runs streaming in)
// decode once they form whole runs; a run cut by a packet boundary waits for the rest.
void Tarn2Chip::decodePending(FxBoard& target) {
    // Decodes the words from decodedUpTo to end and moves the mark there. On a decoding error the
    // whole range yields no events, counts as one malformed run and is skipped, so bad words are
    // not decoded again.
    const auto decodeUpTo = [this](std::size_t end, bool waitForMore) {
        std::vector<tarn2::event::InputEvent> events;
        try {
            events = tarn2::event::decodeInputInterfaceEvents(tarn2::event::Words(
                received.begin() + std::ptrdiff_t(decodedUpTo), received.begin() + std::ptrdiff_t(end)));
        } catch (const std::runtime_error& error) {
            // Returns no events and leaves the mark in place. Whole runs ahead of the cut are
            // retried too, as the decoder threw before handing over any events.
            if (waitForMore && std::string(error.what()).rfind("Unexpected end", 0) == 0) return events;
            ++malformed;
        }
        decodedUpTo = end;
        return events;
    };
    std::vector<tarn2::event::InputEvent> events;
    // Searches backwards, but only over words not yet decoded. With 10 words, a mark of 4 and the
    // exit word at index 7, rend() - exit is 8, so words 4 to 7 are decoded here and 8 to 9 as the
    // streamed part.
    const auto exit = std::find(received.rbegin(), received.rend() - std::ptrdiff_t(decodedUpTo),
                                tarn2::event::REG_MEM_EXIT_CMD);
    if (exit != received.rend() - std::ptrdiff_t(decodedUpTo)) events = decodeUpTo(std::size_t(received.rend() - exit), false);
    if (decodedUpTo < received.size()) {
        auto streamed = decodeUpTo(received.size(), true);
        // Streamed events go after those of the closed runs, which keeps the order of arrival.
        events.insert(events.end(), streamed.begin(), streamed.end());
    }
    if (events.empty()) return;
    std::vector<std::uint64_t> answers;
    for (const auto& event : events) answer(event, answers);
    decoded.insert(decoded.end(), events.begin(), events.end());
    // The mutex is still held here, unlike in emit, so replies leave in the order their requests
    // were decoded.
    if (!answers.empty()) target.sendToHost(Packet::ev64(moduleId, answers));
}

void Tarn2Chip::answer(const tarn2::event::InputEvent& event, std::vector<std::uint64_t>& answers) {
    using namespace tarn2::event;
    // Writes are stored before any request is answered, so a read later in the same packet finds
    // the new data.
    if (const auto* w = std::get_if<WriteRegisterValue>(&event)) registers[{w->layer, w->type, w->index}] = w->data;
    if (const auto* w = std::get_if<WriteMemoryValue>(&event))
        memories[{w->dataSel, w->id, w->layer, w->type, w->address}] = w->data;
    if (const auto* dvs = std::get_if<DvsEvent>(&event)) {
        ++dvsEvents;
        // The register is checked for each event, so a write decoded earlier in the same batch
        // already counts. Events not passed on are still counted but use no clock tick.
        if (passesSensorEvents()) answers.push_back(dvsWord(dvs->p, dvs->y, dvs->x, clock++));
        return;
    }
    // A write is answered with its own data, a read with the stored data, or 0 when nothing was
    // written there.
    const auto valueOf = [this](const InputEvent& request) -> std::uint32_t {
        if (const auto* w = std::get_if<WriteRegisterValue>(&request)) return w->data;
        if (const auto* r = std::get_if<ReadRegisterValue>(&request)) {
            const auto found = registers.find({r->layer, r->type, r->index});
            return found == registers.end() ? 0 : found->second;
        }
        if (const auto* r = std::get_if<ReadMemoryValue>(&request)) {
            const auto found = memories.find({r->dataSel, r->id, r->layer, r->type, r->address});
            return found == memories.end() ? 0 : found->second;
        }
        return 0;
    };
    std::deque<InputEvent> requests;
    // The returned state is kept for the next event, so request matching carries over from packet
    // to packet.
    requestMatching = assembleRequestToMatchEventsImpl(requests, requestMatching, {event});
    const bool isRead = std::holds_alternative<ReadRegisterValue>(event) || std::holds_alternative<ReadMemoryValue>(event);
    // A read is answered once even when request matching produced nothing for it.
    if (requests.empty() && isRead) requests.push_back(event);
    for (const auto& request : requests) answers.push_back(contextSensitiveWord(valueOf(request), clock++));
}

// Bit 4 of the DVS layer's register 9 passes sensor events on to the output.
bool Tarn2Chip::passesSensorEvents() const {
    // A register that was never written counts as off.
    const auto found = registers.find({dvsLayer, 0, 9});
    return found != registers.end() && (found->second & 0x10) != 0;
}

// Copies under the lock, so the caller can go through the result while packets keep arriving.
std::vector<std::uint64_t> Tarn2Chip::words() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

std::vector<tarn2::event::InputEvent> Tarn2Chip::events() const {
    std::lock_guard<std::mutex> lock(mutex);
    return decoded;
}

// Spares the copy of the whole list that events() makes, which matters when polling during a long
// stream.
std::size_t Tarn2Chip::eventCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return decoded.size();
}

std::size_t Tarn2Chip::dvsEventCount() const {
    std::lock_guard<std::mutex> lock(mutex);
    return dvsEvents;
}

std::vector<std::uint16_t> Tarn2Chip::actions() const {
    std::lock_guard<std::mutex> lock(mutex);
    return actionCodes;
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> Tarn2Chip::configWrites() const {
    std::lock_guard<std::mutex> lock(mutex);
    return configs;
}

std::vector<std::uint16_t> Tarn2Chip::routes() const {
    std::lock_guard<std::mutex> lock(mutex);
    return routeWords;
}

// Stored values are 16 bits wide, so -1 cannot be mistaken for data. A read by the host gets 0 in
// that case instead.
int Tarn2Chip::registerValue(std::uint8_t layer, std::uint8_t type, std::uint8_t index) const {
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = registers.find({layer, type, index});
    return found == registers.end() ? -1 : found->second;
}

std::uint64_t Tarn2Chip::malformedRuns() const {
    std::lock_guard<std::mutex> lock(mutex);
    return malformed;
}

// Forgets what was recorded but keeps the chip's state: registers, memories, request matching, the
// clock and the malformed count stay.
void Tarn2Chip::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    received.clear();
    // Must go back to 0 together with received, as decodePending uses it as an offset into that
    // vector.
    decodedUpTo = 0;
    decoded.clear();
    dvsEvents = 0;
    actionCodes.clear();
    configs.clear();
    routeWords.clear();
}

// The board is declared first in the struct and so exists before fxTree and chip, which are built
// from it. The chip holds it only weakly and does not keep it alive.
Tarn2KitFirmware::Tarn2KitFirmware(const std::string& serial, std::uint8_t chipSetId)
    : board(std::make_shared<FxBoard>(FxBoard::motherBoardProductId, serial)),
      fxTree(FxTreeFirmware::install(*board)),
      chip(std::make_shared<Tarn2Chip>(board)) {
    fxTree->setChipSetId(chipSetId);
    i2c->addChip(Tarn2KitIds::dac7678, dac7678);
    i2c->addChip(Tarn2KitIds::ioAdc, ioAdc);
    i2c->addChip(Tarn2KitIds::coreAdc, coreAdc);
    board->addModule(Tarn2KitIds::i2cMaster, i2c);
    board->addModule(Tarn2Chip::moduleId, chip);
}

}  // namespace sim
