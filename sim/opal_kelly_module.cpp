/*
 * Plays the module's USB firmware: vendor control requests and bulk transfers come in, and wires
 * and pipe data pass to and from the loaded image. Bulk data needs a setup request first. Pipe-in
 * data is gathered until the announced length is there and then reaches the image in one piece,
 * while pipe-out data is fetched from the image during setup and handed out by later bulk reads.
 * One mutex guards the module's state and is not held while the image runs. The packet image turns
 * pipe data back into whole packets for its board.
 */
#include "opal_kelly_module.hpp"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

constexpr std::size_t wireBytes = 128;
constexpr std::size_t pipeSetupBytes = 32;
constexpr std::size_t flashSetupBytes = 4096;
constexpr std::uint32_t flashSetupMagic = 0xBE097C3D;
constexpr std::uint8_t configurationEndpoint = 0x01;
constexpr std::uint8_t pipeInEndpoint = 0x02;
constexpr std::uint8_t pipeOutEndpoint = 0x82;
constexpr std::size_t blockBytes = 1024;

// Takes at most four bytes, since the shift must stay below 32. The bytes 00 04 give 0x0400 =
// 1024.
std::uint32_t readLittleEndian(const std::uint8_t* at, std::size_t bytes) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value |= std::uint32_t(at[i]) << (8 * i);
    return value;
}

// The fixed bytes of a pipe setup block are as the firmware expects them.
bool validPipeSetup(const std::vector<std::uint8_t>& b) {
    if (b.size() != pipeSetupBytes) return false;
    for (std::size_t i = 0; i < pipeSetupBytes; ++i) {
        // These bytes differ from one transfer to the next: 0-1 the length, 4-5 the block size, 14
        // the pipe. The setup request checks them itself.
        if (i == 0 || i == 1 || i == 4 || i == 5 || i == 14) continue;
        const std::uint8_t expected = i == 6 ? 0x0C : (i == 10 || i == 19 || i == 24) ? 0x01 : 0x00;
        if (b[i] != expected) return false;
    }
    return true;
}

}  // namespace

OkPacketImage::OkPacketImage()
    : packets(std::make_unique<FxBoard>(FxBoard::motherBoardProductId, "", std::chrono::milliseconds(0))) {}

bool OkPacketImage::pipeIn(std::uint8_t pipe, std::size_t, const std::vector<std::uint8_t>& data) {
    if (pipe != packetPipeIn || data.size() % 4 != 0) return false;
    std::lock_guard<std::mutex> lock(streamMutex);
    std::vector<std::uint32_t> whole;  // complete packets, back to back
    for (std::size_t at = 0; at < data.size(); at += 4) {
        const std::uint32_t word = readLittleEndian(&data[at], 4);
        if (partialWords == 0) {
            // Only between packets is a zero word padding; inside a packet it is data and must be
            // kept, or the packet would never reach its length.
            if (word == 0) continue;
            // The header word plus its data words, rounded up. A low byte of 3 gives 7 / 4 + 1 = 2
            // words, a low byte of 4 gives 8 / 4 + 1 = 3.
            partialWords = ((word & 0xFF) + 4) / 4 + 1;
        }
        partial.push_back(word);
        if (partial.size() == partialWords) {
            whole.insert(whole.end(), partial.begin(), partial.end());
            partial.clear();
            partialWords = 0;
        }
    }
    // A chunk with only padding or the start of a packet is still accepted; the words so far wait
    // in the partial packet for the next chunk.
    if (whole.empty()) return true;
    // Zero words fill up the last block of 256 words: 300 words become (300 + 255) / 256 = 2
    // blocks, or 512 words.
    whole.resize((whole.size() + blockBytes / 4 - 1) / (blockBytes / 4) * (blockBytes / 4), 0);
    return packets->bulkOut(FxBoard::gpifOut, reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size() * 4);
}

bool OkPacketImage::pipeOut(std::uint8_t pipe, std::size_t, std::size_t size, std::vector<std::uint8_t>& out) {
    if (pipe != packetPipeOut || size == 0 || size % blockBytes != 0) return false;
    // The FPGA answers every read in full: queued packets first, then blocks with the credit only.
    packets->setCreditWords(packets->getCreditWords());
    if (packets->bulkIn(FxBoard::gpifIn, size, out) != UsbFunction::InResult::data) out.clear();
    const std::uint32_t credit = packets->getCreditWords();
    // The module refuses a reply that is not exactly the length asked for, so missing blocks are
    // added here, each with the credit in its first word and zeros after it.
    while (out.size() < size) {
        const std::size_t at = out.size();
        out.resize(at + blockBytes, 0);
        std::memcpy(out.data() + at, &credit, 4);
    }
    return true;
}

OpalKellyModule::OpalKellyModule(std::uint16_t productId, std::string serialNumber, std::shared_ptr<OkFpgaImage> image)
    : product(productId), serial(std::move(serialNumber)), image(std::move(image)) {
    // Request type 0x40 is a vendor request with data from the host, 0xC0 one with data to the
    // host.
    addControlRequest(0x40, 0xC2, [this](const SetupPacket& s, const std::vector<std::uint8_t>& d) {
        return wireInRequest(s, d);
    });
    addControlRequest(0xC0, 0xC3, [this](const SetupPacket& s, const std::vector<std::uint8_t>&) {
        return wireOutRequest(s);
    });
    addControlRequest(0x40, 0xC6, [this](const SetupPacket& s, const std::vector<std::uint8_t>& d) {
        return pipeSetupRequest(s, d);
    });
    addControlRequest(0x40, 0xC0, [this](const SetupPacket& s, const std::vector<std::uint8_t>& d) {
        return flashSetupRequest(s, d);
    });
}

std::vector<std::uint8_t> OpalKellyModule::deviceDescriptor() const {
    // Two-byte fields go low byte first. The 1, 2, 3 near the end are the indexes that
    // stringDescriptor answers, and the last byte is the number of configurations.
    return {18,   0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 64,
            vendorId & 0xFF, vendorId >> 8,
            static_cast<std::uint8_t>(product & 0xFF), static_cast<std::uint8_t>(product >> 8),
            0x00, 0x01, 1, 2, 3, 1};
}

std::vector<std::uint8_t> OpalKellyModule::configDescriptor() const {
    // The total is 9 + 9 + 3 * 7 = 39 and must change with the endpoints, as must the endpoint
    // count in the interface. The packet size 0x00, 0x02 is 512 bytes.
    return {9, 0x02, 39, 0, 1, 1, 0, 0x80, 100,                  // CONFIGURATION, total 39 bytes
            9, 0x04, 0,  0, 3, 0xFF, 0x00, 0x00, 0,              // INTERFACE 0, three endpoints
            7, 0x05, configurationEndpoint, 0x02, 0x00, 0x02, 0, // EP 0x01 OUT bulk: configuration stream
            7, 0x05, pipeInEndpoint, 0x02, 0x00, 0x02, 0,        // EP 0x02 OUT bulk: pipe-in data
            7, 0x05, pipeOutEndpoint, 0x02, 0x00, 0x02, 0};      // EP 0x82 IN bulk: pipe-out data
}

std::optional<std::string> OpalKellyModule::stringDescriptor(std::uint8_t index) const {
    switch (index) {
    case 1: return std::string("Simulated FPGA module maker");
    case 2: return std::string("Simulated FPGA module");
    case 3: return serial;
    default: return std::nullopt;
    }
}

void OpalKellyModule::setImage(std::shared_ptr<OkFpgaImage> newImage) {
    std::lock_guard<std::mutex> lock(mutex);
    image = std::move(newImage);
}

// The returned pointer keeps the image alive while it is in use, even if setImage replaces it
// meanwhile.
std::shared_ptr<OkFpgaImage> OpalKellyModule::currentImage() const {
    std::lock_guard<std::mutex> lock(mutex);
    return image;
}

// The caller must hold the mutex.
void OpalKellyModule::record(OkTransfer::Kind kind, std::vector<std::uint8_t> bytes, std::size_t size) {
    // Dropping half at once, 10000 entries, keeps the costly move of the remaining ones rare;
    // dropping one entry per call would move the whole log each time.
    if (transfers.size() >= logLimit) transfers.erase(transfers.begin(), transfers.begin() + logLimit / 2);
    transfers.push_back(OkTransfer{kind, std::move(bytes), size});
}

void OpalKellyModule::refuseWireIns(bool refuse) {
    std::lock_guard<std::mutex> lock(mutex);
    wireInsRefused = refuse;
}

// All 32 words are replaced together, and a request that is refused leaves the old ones as they
// were.
ControlReply OpalKellyModule::wireInRequest(const SetupPacket& setup, const std::vector<std::uint8_t>& data) {
    std::array<std::uint32_t, 32> words;
    std::shared_ptr<OkFpgaImage> target;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (wireInsRefused || setup.wValue != 0 || data.size() != wireBytes) {
            ++counters.refusedRequests;
            return std::nullopt;
        }
        for (std::size_t i = 0; i < 32; ++i) wires[i] = readLittleEndian(&data[4 * i], 4);
        words = wires;
        record(OkTransfer::Kind::wireIn, data, data.size());
        target = image;
    }
    // Called with a copy and without the lock: the mutex is not recursive, so an image that calls
    // back into the module would otherwise deadlock.
    target->wireInsUpdated(words);
    return std::vector<std::uint8_t>{};
}

ControlReply OpalKellyModule::wireOutRequest(const SetupPacket& setup) {
    // This must come before the lock below, because currentImage takes the same mutex.
    const auto words = currentImage()->wireOuts();
    std::vector<std::uint8_t> bytes(wireBytes);
    for (std::size_t i = 0; i < 32; ++i)
        for (std::size_t b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<std::uint8_t>(words[i] >> (8 * b));
    std::lock_guard<std::mutex> lock(mutex);
    record(OkTransfer::Kind::wireOut, {}, std::min<std::size_t>(setup.wLength, wireBytes));
    return bytes;
}

// Checks the block and announces one chunk. For pipe-in it only notes what bulkOut is to expect;
// for pipe-out it gets the data at once, so an image's refusal stalls this request and not the
// bulk read after it.
ControlReply OpalKellyModule::pipeSetupRequest(const SetupPacket& setup, const std::vector<std::uint8_t>& data) {
    const bool out = setup.wValue == 1;
    std::unique_lock<std::mutex> lock(mutex);
    if (setup.wValue > 1 || !validPipeSetup(data)) {
        ++counters.refusedRequests;
        return std::nullopt;
    }
    PipeChunk chunk;
    chunk.active = true;
    chunk.length = readLittleEndian(&data[0], 2);
    chunk.blockSize = readLittleEndian(&data[4], 2);
    chunk.pipe = data[14];
    const bool pipeFits = out ? chunk.pipe >= 0xA0 && chunk.pipe <= 0xBF : chunk.pipe >= 0x80 && chunk.pipe <= 0x9F;
    // The length must be a whole number of blocks: 4096 bytes in blocks of 1024 pass, 1500 do not.
    // The zero test of the block size has to precede the remainder, which would divide by zero.
    if (!pipeFits || chunk.length == 0 || chunk.blockSize == 0 || chunk.length % chunk.blockSize != 0) {
        ++counters.refusedRequests;
        return std::nullopt;
    }
    record(out ? OkTransfer::Kind::pipeOutSetup : OkTransfer::Kind::pipeInSetup, data, data.size());
    if (!out) {
        // A new setup replaces an unfinished chunk, and the bytes gathered for that one are lost.
        pipeInChunk = std::move(chunk);
        return std::vector<std::uint8_t>{};
    }
    auto target = image;
    lock.unlock();
    std::vector<std::uint8_t> bytes;
    const bool answered = target->pipeOut(chunk.pipe, chunk.blockSize, chunk.length, bytes) && bytes.size() == chunk.length;
    lock.lock();
    if (!answered) {
        ++counters.refusedRequests;
        // Clears what an earlier setup may have left, so that a bulk read after this refusal
        // stalls and does not return old data.
        pipeOutChunk = PipeChunk{};
        return std::nullopt;
    }
    chunk.data = std::move(bytes);
    pipeOutChunk = std::move(chunk);
    return std::vector<std::uint8_t>{};
}

// Starts a configuration stream whose size is in bytes 8 to 11. A stream still in progress is
// thrown away, but configurationStream keeps giving the last complete one.
ControlReply OpalKellyModule::flashSetupRequest(const SetupPacket& setup, const std::vector<std::uint8_t>& data) {
    std::lock_guard<std::mutex> lock(mutex);
    if (setup.wValue != 1 || data.size() != flashSetupBytes || readLittleEndian(&data[0], 4) != flashSetupMagic) {
        ++counters.refusedRequests;
        return std::nullopt;
    }
    record(OkTransfer::Kind::flashSetup, data, data.size());
    configuring = true;
    configurationSize = readLittleEndian(&data[8], 4);
    configurationBytes.clear();
    return std::vector<std::uint8_t>{};
}

bool OpalKellyModule::bulkOut(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size) {
    std::unique_lock<std::mutex> lock(mutex);
    if (endpoint == configurationEndpoint) {
        // Data beyond the announced size is refused whole; the bytes already gathered stay, and
        // the stream remains open for a part that fits.
        if (!configuring || configurationBytes.size() + size > configurationSize) {
            ++counters.refusedRequests;
            return false;
        }
        configurationBytes.insert(configurationBytes.end(), data, data + size);
        record(OkTransfer::Kind::configuration, {}, size);
        if (configurationBytes.size() == configurationSize) {
            configuring = false;
            // The swap publishes the new stream without copying it; the clear then discards the
            // one before.
            lastConfiguration.swap(configurationBytes);
            configurationBytes.clear();
            ++counters.configurations;
        }
        return true;
    }
    if (endpoint != pipeInEndpoint) return false;
    // A transfer may arrive in parts; the chunk goes to the FPGA once it is whole.
    PipeChunk& chunk = pipeInChunk;
    if (!chunk.active || chunk.data.size() + size > chunk.length) {
        ++counters.refusedRequests;
        // Too much data ends the chunk, so the host has to send a new setup block before more
        // pipe-in data is taken.
        chunk = PipeChunk{};
        return false;
    }
    chunk.data.insert(chunk.data.end(), data, data + size);
    if (chunk.data.size() < chunk.length) return true;
    PipeChunk whole = std::move(chunk);
    // Needed after the move, which empties the data but leaves the active flag and length set. The
    // local copy also lets a new setup arrive while the image works.
    chunk = PipeChunk{};
    record(OkTransfer::Kind::pipeInData, whole.data, whole.data.size());
    auto target = image;
    lock.unlock();
    const bool taken = target->pipeIn(whole.pipe, whole.blockSize, whole.data);
    if (!taken) {
        // The first lock was released for the image call, so the counter needs the mutex again.
        std::lock_guard<std::mutex> again(mutex);
        ++counters.refusedRequests;
    }
    return taken;
}

// Hands out the fetched chunk piece by piece: 4096 bytes read 1024 at a time take four calls, and
// a fifth stalls.
UsbFunction::InResult OpalKellyModule::bulkIn(std::uint8_t endpoint, std::size_t maxLength, std::vector<std::uint8_t>& out) {
    std::lock_guard<std::mutex> lock(mutex);
    PipeChunk& chunk = pipeOutChunk;
    if (endpoint != pipeOutEndpoint || !chunk.active || chunk.data.empty()) {
        ++counters.refusedRequests;
        return InResult::stall;
    }
    const std::size_t n = std::min(maxLength, chunk.data.size());
    out.assign(chunk.data.begin(), chunk.data.begin() + static_cast<std::ptrdiff_t>(n));
    chunk.data.erase(chunk.data.begin(), chunk.data.begin() + static_cast<std::ptrdiff_t>(n));
    record(OkTransfer::Kind::pipeOutData, {}, n);
    if (chunk.data.empty()) chunk = PipeChunk{};
    return InResult::data;
}

std::array<std::uint32_t, 32> OpalKellyModule::wireIns() const {
    std::lock_guard<std::mutex> lock(mutex);
    return wires;
}

std::vector<std::uint8_t> OpalKellyModule::configurationStream() const {
    std::lock_guard<std::mutex> lock(mutex);
    return lastConfiguration;
}

OkModuleStats OpalKellyModule::stats() const {
    std::lock_guard<std::mutex> lock(mutex);
    return counters;
}

std::vector<OkTransfer> OpalKellyModule::log() const {
    std::lock_guard<std::mutex> lock(mutex);
    return transfers;
}

void OpalKellyModule::clearLog() {
    std::lock_guard<std::mutex> lock(mutex);
    transfers.clear();
}

}  // namespace sim
