/*
 * Plays the modules behind a simulated board: it sorts the packets each module gets into logs a
 * test can read, and builds the packets that go back to the host. Each onPacket first offers its
 * packet to take(), which files control packets; what it refuses is cut into words by the chip
 * interface, kept whole by the DAC and dropped by the BIST module. A module's log and its own data
 * share one non-recursive mutex, so take() must have returned before the caller locks it. Readers
 * get copies made under that mutex.
 */
#include "tarn_test_board.hpp"

#include <algorithm>

namespace sim {

namespace {

constexpr std::uint32_t ev32 = 0x0000, raw = 0x4000, route = 0x8000, config = 0xC000;

// Lowest byte first: F0 00 gives 240. Bytes past the end of the payload count as zero, so a short
// payload gives a smaller value and no error.
std::uint64_t little(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t b = 0; b < size && offset + b < bytes.size(); ++b) value |= std::uint64_t(bytes[offset + b]) << (8 * b);
    return value;
}

// Bytes per word of the chip interface's raw packets; 0 for other kinds.
std::size_t wordBytes(std::uint8_t extendedFormat) {
    switch (extendedFormat) {
    case 1: return 6;
    case 3: case 5: case 6: return 4;
    case 4: case 10: return 2;
    default: return 0;
    }
}

}  // namespace

bool ModuleControlLog::take(const Packet& packet) {
    std::lock_guard<std::mutex> lock(mutex);
    if (packet.format() == raw && packet.extendedFormat() == 0) {
        actionCodes.push_back(std::uint16_t(little(packet.payload, 0, 2)));
    } else if (packet.format() == route) {
        std::vector<std::uint16_t> words;
        // Writing the test as i + 2 <= size drops an odd last byte; each route packet still adds
        // one entry, even an empty one.
        for (std::size_t i = 0; i + 2 <= packet.payload.size(); i += 2) words.push_back(std::uint16_t(little(packet.payload, i, 2)));
        routeWords.push_back(std::move(words));
    } else if (packet.format() == config) {
        // Four bytes make one pair: 01 00 34 12 is stored as (1, 0x1234). A shorter tail is
        // ignored.
        for (std::size_t i = 0; i + 4 <= packet.payload.size(); i += 4)
            configs.emplace_back(std::uint16_t(little(packet.payload, i, 2)), std::uint16_t(little(packet.payload, i + 2, 2)));
    } else {
        return false;
    }
    arrived.notify_all();
    return true;
}

std::vector<std::uint16_t> ModuleControlLog::actions() const {
    std::lock_guard<std::mutex> lock(mutex);
    return actionCodes;
}

std::vector<std::vector<std::uint16_t>> ModuleControlLog::routes() const {
    std::lock_guard<std::mutex> lock(mutex);
    return routeWords;
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> ModuleControlLog::configWrites() const {
    std::lock_guard<std::mutex> lock(mutex);
    return configs;
}

void TarnChipInterface::onPacket(FxBoard&, const Packet& packet) {
    if (take(packet)) return;
    std::lock_guard<std::mutex> lock(mutex);
    std::size_t size = 0;
    int kind = 0;
    if (packet.format() == ev32) {
        size = 8;
        kind = TarnChipWord::spikeWords;
    } else {
        size = wordBytes(packet.extendedFormat());
        kind = packet.extendedFormat();
    }
    // The zero test must come first, as it keeps the remainder from dividing by zero. A bad length
    // rejects the whole packet: 12 bytes of 8-byte words leave 4 over, so not even the first word
    // is kept.
    if (size == 0 || packet.payload.size() % size != 0) {
        ++malformed;
        return;
    }
    for (std::size_t i = 0; i < packet.payload.size(); i += size) received.push_back({kind, little(packet.payload, i, size)});
    arrived.notify_all();
}

std::vector<TarnChipWord> TarnChipInterface::words() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

// The count is a total since construction, because received never shrinks; to wait for new words,
// add them to the number already there. Control packets also wake this wait, but the predicate
// sends it back to sleep. False means the limit passed first.
bool TarnChipInterface::waitForWords(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex);
    return arrived.wait_for(lock, limit, [&] { return received.size() >= count; });
}

// Also counts packets of a known kind whose length is not a whole number of words.
std::uint64_t TarnChipInterface::malformedPackets() const {
    std::lock_guard<std::mutex> lock(mutex);
    return malformed;
}

// 70 words leave as packets of 32, 32 and 6; an empty list sends nothing.
void TarnChipInterface::emit(const std::vector<std::uint64_t>& words) {
    for (std::size_t first = 0; first < words.size(); first += 32) {
        std::vector<std::uint8_t> bytes;
        for (std::size_t w = first; w < std::min(words.size(), first + 32); ++w)
            for (int b = 0; b < 8; ++b) bytes.push_back(std::uint8_t(words[w] >> (8 * b)));
        board.sendToHost(Packet::make(moduleId, ev32, 0, std::move(bytes)));
    }
}

// 64 words of 4 bytes fill the same 256 bytes as a full packet from emit().
void TarnChipInterface::emitValues(std::uint8_t extendedFormat, const std::vector<std::uint32_t>& words) {
    for (std::size_t first = 0; first < words.size(); first += 64) {
        std::vector<std::uint8_t> bytes;
        for (std::size_t w = first; w < std::min(words.size(), first + 64); ++w)
            for (int b = 0; b < 4; ++b) bytes.push_back(std::uint8_t(words[w] >> (8 * b)));
        board.sendToHost(Packet::make(moduleId, raw, extendedFormat, std::move(bytes)));
    }
}

void TarnBistModule::onPacket(FxBoard& board, const Packet& packet) {
    // The result is ignored because the start action is itself a control packet: it is logged here
    // and answered below.
    take(packet);
    if (packet.format() != raw || packet.extendedFormat() != 0 || little(packet.payload, 0, 2) != startAction) return;
    std::vector<std::uint8_t> bytes;
    {
        // The records are copied out so that the mutex is free again before sendToHost runs. They
        // stay set, so a later start action gets them again.
        std::lock_guard<std::mutex> lock(mutex);
        for (auto record : results)
            for (int b = 0; b < 6; ++b) bytes.push_back(std::uint8_t(record >> (8 * b)));
    }
    if (!bytes.empty()) board.sendToHost(Packet::make(moduleId, raw, 12, std::move(bytes)));
}

void TarnBistModule::setResults(std::vector<std::uint64_t> records) {
    // Checked before anything changes, so a refused list leaves the former records in place. 42
    // records of 6 bytes take 252 bytes.
    if (records.size() > 42) throw std::invalid_argument("A BIST packet holds at most 42 records.");
    std::lock_guard<std::mutex> lock(mutex);
    results = std::move(records);
}

void TarnDacModule::onPacket(FxBoard&, const Packet& packet) {
    if (take(packet)) return;
    std::lock_guard<std::mutex> lock(mutex);
    kept.push_back(packet);
}

std::vector<Packet> TarnDacModule::packets() const {
    std::lock_guard<std::mutex> lock(mutex);
    return kept;
}

// The image comes first because the chip interface and the ADC are built on its board; the chip
// interface keeps a reference to that board for emit().
TarnTestBoard::TarnTestBoard(const std::string& serial) : image(std::make_shared<OkPacketImage>()) {
    chip = std::make_shared<TarnChipInterface>(image->board());
    bist = std::make_shared<TarnBistModule>();
    dac = std::make_shared<TarnDacModule>();
    adc = std::make_shared<AdcModule>(image->board(), 1);
    image->board().addModule(TarnChipInterface::moduleId, chip);
    image->board().addModule(TarnBistModule::moduleId, bist);
    image->board().addModule(TarnDacModule::moduleId, dac);
    image->board().addModule(1, adc);
    module = std::make_shared<OpalKellyModule>(OpalKellyModule::devBoardProductId, serial, image);
}

}  // namespace sim
