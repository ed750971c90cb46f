/*
 * Decodes host packets by format into per-chip configuration words, logs and replies, and builds
 * the module that carries this decoder. onPacket works under the mutex, gathers its replies in a
 * local list and sends them once the lock is released; the two setters do the same through the
 * board given at construction. Both paths share sadcEnabled, which decides whether new samples go
 * out at once or wait until the host switches the output on.
 */
#include "oskel2_fpga.hpp"

#include <stdexcept>

namespace sim {

namespace {
constexpr std::uint8_t errorExt = 0x20;
constexpr std::uint8_t sadcExt = 7;
constexpr std::uint8_t rateExt = 0xAA;

// Lowest byte first: 0x01020304 becomes 04 03 02 01.
std::vector<std::uint8_t> wordBytes(const std::vector<std::uint32_t>& words) {
    std::vector<std::uint8_t> bytes;
    for (auto w : words)
        for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * b)));
    return bytes;
}
}  // namespace

// Samples and rates start at zero. The board is kept by reference and has to outlive this object.
Oskel2Fpga::Oskel2Fpga(FxBoard& board, bool stack, std::uint32_t chips)
    : board(board), stack(stack), chipCount(chips), chipWords(chips), sadc(chips), rates(chips) {}

void Oskel2Fpga::onPacket(FxBoard& host, const Packet& packet) {
    std::vector<Packet> replies;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto& p = packet.payload;
        if (packet.format() == Packet::configFormat && p.size() >= 4) {
            const std::uint16_t key = static_cast<std::uint16_t>(p[0] | p[1] << 8);
            const std::uint16_t value = static_cast<std::uint16_t>(p[2] | p[3] << 8);
            configLog.emplace_back(key, value);
            if (key == 0) {  // Global, ENABLE_MASK
                const bool enable = (value >> 7 & 1) != 0;
                // Samples go out on the change from off to on, so the old state is tested before
                // it is overwritten; a second write of 0x0080 sends nothing.
                if (enable && !sadcEnabled) sendSamplesLocked(replies);
                sadcEnabled = enable;
            } else if (key >> 12 == 14) {  // SadcRateCalc: high, then low half of the period
                // Each write replaces one half and keeps the other: key 0xE000 with 0x0001, then
                // 0xE001 with 0x86A0, gives 0x000186A0, or 100000 ticks.
                periodTicks = (key & 0xFFF) == 0 ? (periodTicks & 0xFFFF) | std::uint32_t(value) << 16
                                                 : (periodTicks & 0xFFFF0000) | value;
            }
        } else if (packet.format() == Packet::rawFormat && packet.extendedFormat() == 1) {
            // Five bytes hold a 40-bit word; a stack adds a sixth with the chip index. An
            // incomplete word at the end is ignored, as is a word for a chip the board lacks.
            const std::size_t bytesPerWord = stack ? 6 : 5;
            for (std::size_t at = 0; at + bytesPerWord <= p.size(); at += bytesPerWord) {
                std::uint64_t word = 0;
                for (std::size_t b = 0; b < 5; ++b) word |= std::uint64_t(p[at + b]) << (8 * b);
                const std::uint32_t chip = stack ? p[at + 5] : 0;
                if (chip < chipCount) chipWords[chip].push_back(word);
            }
        } else if (packet.format() == Packet::rawFormat && packet.extendedFormat() == 0 && p.size() >= 4) {
            const std::uint32_t word = packet.payloadWord(0);
            // Two bits of type, then a four-bit chip mask: 0x16 is type 2 for chips 0 and 2. A dev
            // board clears its one chip whatever the mask says.
            const Reset r{word & 3, (word >> 2) & 0xF};
            resetLog.push_back(r);
            if (r.type >= 2)  // configuration reset or power cycle: the chip forgets its configuration
                for (std::uint32_t c = 0; c < chipCount; ++c)
                    if (!stack || (r.chips >> c & 1)) chipWords[c].clear();
        } else if (packet.format() == 0) {
            std::vector<std::uint32_t> echoed;
            std::vector<std::uint8_t> errors;
            // Takes whole pairs: 20 bytes are five words, so the fifth is dropped.
            for (std::size_t i = 0; i + 1 < p.size() / 4; i += 2) {
                const std::uint32_t first = packet.payloadWord(i), second = packet.payloadWord(i + 1);
                const std::uint32_t bus = first >> 29;
                const std::uint32_t chip = stack ? (first >> 23) & 0x3F : 0;
                eventLog.push_back({chip, bus, first, second});
                if (bus == 1) {
                    echoed.insert(echoed.end(), {first, second});
                } else {
                    // The first word fills the low half, so the dev board's five bytes are that
                    // word and the lowest byte of the second.
                    const std::uint64_t error = std::uint64_t(second) << 32 | first;
                    for (std::size_t b = 0; b < (stack ? 8u : 5u); ++b) errors.push_back(std::uint8_t(error >> (8 * b)));
                }
            }
            if (!echoed.empty()) replies.push_back(Packet::ev32(1, echoed));
            for (std::size_t at = 0; at < errors.size(); at += 250) {
                const std::size_t n = std::min<std::size_t>(250, errors.size() - at) / (stack ? 8 : 5) * (stack ? 8 : 5);
                replies.push_back(Packet::make(1, Packet::rawFormat, errorExt,
                                               std::vector<std::uint8_t>(errors.begin() + at, errors.begin() + at + n)));
            }
        }
    }
    if (!replies.empty()) host.sendToHost(replies);
}

// The caller holds the mutex and sends `out` after releasing it. A stack of two chips yields 34
// packets, one of samples and 16 of rates per chip; a dev board yields its samples alone.
void Oskel2Fpga::sendSamplesLocked(std::vector<Packet>& out) const {
    for (std::uint32_t chip = 0; chip < chipCount; ++chip) {
        std::vector<std::uint32_t> words(sadc[chip].begin(), sadc[chip].end());
        if (stack) words[0] = (words[0] & 0x3FFFFFF) | chip << 26;
        out.push_back(Packet::make(1, Packet::rawFormat, sadcExt, wordBytes(words)));
        if (!stack) continue;
        for (std::uint32_t core = 0; core < 4; ++core)
            for (std::uint32_t q = 0; q < 4; ++q) {
                std::vector<std::uint32_t> r(rates[chip][core].begin() + 64 * q, rates[chip][core].begin() + 64 * q + 64);
                // The first rate of a block keeps its low 20 bits and carries the block's place
                // above them: chip 1, core 2, q 3 and a rate of 5 give 0x06C00005.
                r[0] = (r[0] & 0xFFFFF) | chip << 26 | core << 24 | q << 22;
                out.push_back(Packet::make(1, Packet::rawFormat, rateExt, wordBytes(r)));
            }
    }
}

// An unknown chip throws std::out_of_range before anything is stored. While the output is on, the
// samples of every chip are sent again, not just the changed ones.
void Oskel2Fpga::setSadcValues(std::uint32_t chip, const std::array<std::uint32_t, 64>& values) {
    std::vector<Packet> out;
    {
        std::lock_guard<std::mutex> lock(mutex);
        sadc.at(chip) = values;
        if (sadcEnabled) sendSamplesLocked(out);
    }
    if (!out.empty()) board.sendToHost(out);
}

void Oskel2Fpga::setFiringRates(std::uint32_t chip, std::uint32_t core, const std::array<std::uint32_t, 256>& r) {
    std::vector<Packet> out;
    {
        std::lock_guard<std::mutex> lock(mutex);
        rates.at(chip).at(core) = r;
        if (sadcEnabled) sendSamplesLocked(out);
    }
    if (!out.empty()) board.sendToHost(out);
}

std::vector<std::uint64_t> Oskel2Fpga::words(std::uint32_t chip) const {
    std::lock_guard<std::mutex> lock(mutex);
    return chipWords.at(chip);
}

std::size_t Oskel2Fpga::wordCount(std::uint32_t chip) const {
    std::lock_guard<std::mutex> lock(mutex);
    return chipWords.at(chip).size();
}

std::vector<Oskel2Fpga::Reset> Oskel2Fpga::resets() const {
    std::lock_guard<std::mutex> lock(mutex);
    return resetLog;
}

std::vector<Oskel2Fpga::EventPair> Oskel2Fpga::events() const {
    std::lock_guard<std::mutex> lock(mutex);
    return eventLog;
}

std::vector<std::pair<std::uint16_t, std::uint16_t>> Oskel2Fpga::moduleConfigs() const {
    std::lock_guard<std::mutex> lock(mutex);
    return configLog;
}

std::vector<std::vector<std::uint8_t>> Oskel2Fpga::calibrationDacWrites() const {
    std::lock_guard<std::mutex> lock(mutex);
    return dacLog;
}

std::uint32_t Oskel2Fpga::sadcPeriodTicks() const {
    std::lock_guard<std::mutex> lock(mutex);
    return periodTicks;
}

namespace {
// Keeps the calibration DAC writes of module 2 in the oskel2 image's record.
class CalibrationDac : public BoardModule {
public:
    explicit CalibrationDac(std::function<void(const Packet&)> sink) : sink(std::move(sink)) {}
    void onPacket(FxBoard&, const Packet& packet) override { sink(packet); }

private:
    std::function<void(const Packet&)> sink;
};
}  // namespace

Oskel2Module makeOskel2Module(bool stack, std::uint32_t chips, const std::string& serial) {
    if (chips == 0 || chips > 4 || (!stack && chips != 1)) throw std::invalid_argument("An oskel2 board has 1 to 4 chips.");
    Oskel2Module m;
    m.image = std::make_shared<OkPacketImage>();
    // The image comes first because the FPGA keeps a reference to its board.
    m.fpga = std::make_shared<Oskel2Fpga>(m.image->board(), stack, chips);
    m.image->board().addModule(1, m.fpga);
    // The DAC handler does not own the FPGA: a write that arrives after it is gone is dropped.
    std::weak_ptr<Oskel2Fpga> fpga = m.fpga;
    m.image->board().addModule(2, std::make_shared<CalibrationDac>([fpga](const Packet& p) {
        if (auto f = fpga.lock()) f->recordDac(p.payload);
    }));
    m.module = std::make_shared<OpalKellyModule>(
        stack ? OpalKellyModule::stackProductId : OpalKellyModule::devBoardProductId, serial, m.image);
    return m;
}

}  // namespace sim
