/*
 * Simulates a board that stores what the host configures and sends spikes back as event packets.
 * Configuration values and word batches update the stored chip contents, FPGA memory and Poisson
 * rates, which the query methods read back. Chip writes go to the chip selected last, so the
 * selection must come before them. Starting the spike generator plays the stimulus in FPGA memory
 * as spikes. One mutex guards the stored state, and it is released before spikes are sent.
 */
#include "oskel1_board.hpp"

#include <cstring>

namespace sim {

namespace board = camera::access::oskel1;
using camera::access::ContainerWriter;
using camera::access::PacketType;

namespace {
CameraOptions boardOptions() {
    CameraOptions options;
    options.pattern = false;
    options.otherPackets = false;
    return options;
}
}  // namespace

Oskel1Board::Oskel1Board(std::string serialNumber, std::int16_t logicVersion)
    : EventCamera(CameraModel::oskel1(logicVersion), std::move(serialNumber), boardOptions()) {}

// An event holds only the low 31 bits of its time, and the packet holds the rest. A new packet
// therefore starts whenever the upper part changes: 0x80000005 goes into a packet with overflow 1,
// as time 5.
void Oskel1Board::emitSpikes(const std::vector<SpikeOut>& spikes) {
    ContainerWriter writer;
    // No time from zero up has this upper part, so the first spike opens a packet.
    std::int64_t overflow = -1;
    for (const SpikeOut& s : spikes) {
        if (s.timestamp >> 31 != overflow) {
            overflow = s.timestamp >> 31;
            writer.beginPacket(PacketType::spike, 8, 4, std::int32_t(overflow));
        }
        writer.addPolarity(board::spikeWord(s.chip, s.core, s.neuron), std::int32_t(s.timestamp & 0x7FFFFFFF));
    }
    inject(writer.finish());
}

// Sends one event whose word has the wrap mark from bit 6 up in place of a spike's address; the
// time is split as in emitSpikes.
void Oskel1Board::emitWrap(std::int64_t timestamp) {
    ContainerWriter writer;
    writer.beginPacket(PacketType::spike, 8, 4, std::int32_t(timestamp >> 31));
    writer.addPolarity(board::chipFieldWrap << 6 | 1u, std::int32_t(timestamp & 0x7FFFFFFF));
    inject(writer.finish());
}

void Oskel1Board::configured(std::int8_t module, std::uint8_t parameter, std::uint32_t value) {
    std::unique_lock<std::mutex> lock(boardMutex_);
    if (module == board::moduleChip && parameter == board::paramChipId) {
        selected_ = int(value);
    } else if (module == board::moduleChip && parameter == board::paramBias) {
        // Kept with the chip selected at that moment, in order and with repeats, even if that
        // number is outside 0 to 3.
        biasWrites_.emplace_back(selected_, value);
    } else if (module == board::moduleClearCam) {
        if (selected_ >= 0 && selected_ < 4) chips_[std::size_t(selected_)].cam.clear();
    } else if (module == board::moduleClearSram) {
        // Here the parameter names the chip, unlike the CAM clear above, which uses the selection.
        if (parameter < 4) chips_[parameter].sram.clear();
    } else if (module == board::moduleFpgaSpikeGen && parameter == 0 && value == 1) {
        // stimulate takes this mutex itself, so holding it any longer would deadlock.
        lock.unlock();
        stimulate();
    }
}

void Oskel1Board::wordsWritten(std::int8_t module, std::uint8_t parameter, const std::vector<std::uint32_t>& words) {
    std::lock_guard<std::mutex> lock(boardMutex_);
    if (module == board::moduleChip && parameter == board::paramChipContent) {
        // The batch is recorded before the range check, so batches also shows writes sent to a
        // chip that does not exist.
        batches_.push_back({selected_, words});
        if (selected_ < 0 || selected_ >= 4) return;
        Chip& chip = chips_[std::size_t(selected_)];
        for (std::uint32_t word : words) {
            if (board::isSramWord(word)) {
                const auto e = board::parseSram(word);
                // The key is the neuron with the entry's id: writing the same entry again replaces
                // it and does not raise the count from sramEntries.
                chip.sram[{e.neuronAddr, e.sramId}] = e;
            } else {
                const auto e = board::parseCam(word);
                chip.cam[{e.neuronAddr, e.camId}] = e;
            }
        }
    } else if (module == board::moduleFpgaMemory) {
        const auto write = board::parseFpgaMemory(words.data(), words.size());
        for (std::size_t i = 0; i < write.words.size(); ++i)
            fpgaMemory_[write.baseAddr + std::uint32_t(i)] = write.words[i];
    } else if (module == board::modulePoissonRates && words.size() == 2) {
        float rate = 0;
        // The second word holds the bits of a float, not a number to convert: 0x3F800000 is 1.0.
        std::memcpy(&rate, &words[1], sizeof rate);
        poissonRates_[std::uint16_t(words[0])] = rate;
        poissonRateWrites_.emplace_back(std::uint16_t(words[0]), rate);
    }
}

// One spike per stored stimulus event, from the source neuron of the event's word, one
// interval apart.
void Oskel1Board::stimulate() {
    std::uint32_t base = 0, count = 0, variable = 0, isi = 0;
    configValue(board::moduleFpgaSpikeGen, 2, base);
    configValue(board::moduleFpgaSpikeGen, 3, count);
    configValue(board::moduleFpgaSpikeGen, 1, variable);
    configValue(board::moduleFpgaSpikeGen, 4, isi);
    std::vector<SpikeOut> spikes;
    {
        std::lock_guard<std::mutex> lock(boardMutex_);
        // With variable intervals each event takes two addresses, its word and then its own
        // interval; otherwise the events are adjacent and share one interval.
        const std::uint32_t stride = variable != 0 ? 2 : 1;
        std::int64_t at = 0;
        // The count is the index of the last event, so 0 plays one event and 0xFFFFFFFF none. At
        // most 65536 are played, and the first address never written ends the run.
        for (std::uint32_t k = 0; count != 0xFFFFFFFFu && k <= count && k < 65536; ++k) {
            const auto word = fpgaMemory_.find(base + k * stride);
            if (word == fpgaMemory_.end()) break;
            std::uint32_t interval = isi;
            if (variable != 0) {
                const auto own = fpgaMemory_.find(base + k * stride + 1);
                if (own != fpgaMemory_.end()) interval = own->second;
            }
            // An interval of zero counts as one, so that no two spikes share a time.
            at += std::int64_t(interval == 0 ? 1 : interval);
            const std::uint16_t w = word->second;
            // Bits 14-15 are the chip, 6-13 the neuron and 4-5 the core: 0x4090 is chip 1, neuron
            // 2, core 1.
            spikes.push_back({std::uint8_t(w >> 14), std::uint8_t((w >> 4) & 0x3), std::uint16_t((w >> 6) & 0xFF), at});
        }
    }
    if (!spikes.empty()) emitSpikes(spikes);
}

std::vector<Oskel1Board::Batch> Oskel1Board::batches() const {
    std::lock_guard<std::mutex> lock(boardMutex_);
    return batches_;
}

// Gives nullopt for an entry not written since the last clear. A chip number out of range makes
// at() throw, and so does a negative one, which becomes a huge index.
std::optional<board::CamEntry> Oskel1Board::cam(int chip, std::uint16_t neuron, std::uint8_t camId) const {
    std::lock_guard<std::mutex> lock(boardMutex_);
    const auto& map = chips_.at(std::size_t(chip)).cam;
    const auto found = map.find({neuron, camId});
    if (found == map.end()) return std::nullopt;
    return found->second;
}

std::optional<board::SramEntry> Oskel1Board::sram(int chip, std::uint16_t neuron, std::uint8_t sramId) const {
    std::lock_guard<std::mutex> lock(boardMutex_);
    const auto& map = chips_.at(std::size_t(chip)).sram;
    const auto found = map.find({neuron, sramId});
    if (found == map.end()) return std::nullopt;
    return found->second;
}

std::size_t Oskel1Board::camEntries(int chip) const {
    std::lock_guard<std::mutex> lock(boardMutex_);
    return chips_.at(std::size_t(chip)).cam.size();
}

std::size_t Oskel1Board::sramEntries(int chip) const {
    std::lock_guard<std::mutex> lock(boardMutex_);
    return chips_.at(std::size_t(chip)).sram.size();
}

std::vector<std::pair<int, std::uint32_t>> Oskel1Board::biasWrites() const {
    std::lock_guard<std::mutex> lock(boardMutex_);
    return biasWrites_;
}

std::optional<std::uint16_t> Oskel1Board::fpgaWord(std::uint32_t address) const {
    std::lock_guard<std::mutex> lock(boardMutex_);
    const auto found = fpgaMemory_.find(address);
    if (found == fpgaMemory_.end()) return std::nullopt;
    return found->second;
}

// Gives the latest rate for the neuron; poissonRateWrites has the earlier ones too.
std::optional<float> Oskel1Board::poissonRate(std::uint16_t neuron) const {
    std::lock_guard<std::mutex> lock(boardMutex_);
    const auto found = poissonRates_.find(neuron);
    if (found == poissonRates_.end()) return std::nullopt;
    return found->second;
}

std::vector<std::pair<std::uint16_t, float>> Oskel1Board::poissonRateWrites() const {
    std::lock_guard<std::mutex> lock(boardMutex_);
    return poissonRateWrites_;
}

}  // namespace sim
