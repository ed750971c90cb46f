/*
 * Turns host writes into packets for firmware modules and packs their answers into blocks for host
 * reads. A write is parsed while the state mutex is held, then its packets reach the modules with
 * that mutex released, so a module can queue an answer at once. Queued packets become a flat run
 * of words, which a read drains into 1024-byte blocks, each opening with the credit word. A flag
 * for unreported credit lets a read return a block when no packet waits, and the idle thread
 * raises that flag again after a quiet interval. Where both mutexes are needed, the delivery mutex
 * is taken first.
 */
#include "fx_board.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {
constexpr std::size_t blockBytes = 1024;
constexpr std::size_t blockWords = 256;

// The low header byte holds the payload size less one. A 5-byte payload stores 4, so (4 + 4) / 4 =
// 2 payload words, plus the header makes 3; the largest, 255, gives 65.
std::uint32_t wordsOf(std::uint32_t header) { return ((header & 0xFF) + 4) / 4 + 1; }
}  // namespace

Packet Packet::make(std::uint8_t moduleId, std::uint32_t format, std::uint8_t extendedFormat,
                    std::vector<std::uint8_t> payload) {
    // The empty case must go before the subtraction below, which would wrap. 256 is the most that
    // an 8-bit size-less-one field can express.
    if (payload.empty() || payload.size() > 256) throw std::invalid_argument("A board packet carries 1 to 256 bytes.");
    if (moduleId > 63) throw std::invalid_argument("Module ids are 0 to 63.");
    const std::uint32_t length = static_cast<std::uint32_t>(payload.size() - 1);
    Packet p;
    p.header = length | std::uint32_t(moduleId) << 8 | (format & 0xC000);
    // This format repeats the length in bits 16 to 23 and puts extendedFormat on top; other
    // formats drop extendedFormat. Module 5, extended format 14 and 12 bytes give 0x0E0B450B.
    if ((format & 0xC000) == 0x4000) p.header |= length << 16 | std::uint32_t(extendedFormat) << 24;
    p.payload = std::move(payload);
    return p;
}

Packet Packet::ev32(std::uint8_t moduleId, const std::vector<std::uint32_t>& words) {
    std::vector<std::uint8_t> bytes(words.size() * 4);
    // An empty vector may have a null data(), so the copy is skipped; make() then throws. More
    // than 64 words throw there too.
    if (!words.empty()) std::memcpy(bytes.data(), words.data(), bytes.size());
    return make(moduleId, 0x0000, 0, std::move(bytes));
}

std::vector<Packet> Packet::ev64(std::uint8_t moduleId, const std::vector<std::uint64_t>& words) {
    constexpr std::size_t wordsPerPacket = 32;
    std::vector<Packet> packets;
    // 70 words become packets of 32, 32 and 6 words. No words give no packets, unlike ev32, which
    // throws.
    for (std::size_t first = 0; first < words.size(); first += wordsPerPacket) {
        const std::size_t count = std::min(wordsPerPacket, words.size() - first);
        std::vector<std::uint8_t> bytes(count * 8);
        std::memcpy(bytes.data(), words.data() + first, bytes.size());
        packets.push_back(make(moduleId, 0x0000, 0, std::move(bytes)));
    }
    return packets;
}

std::vector<std::uint32_t> Packet::words() const {
    // Rounds the payload up to whole words; the zero fill supplies the padding of a partial last
    // word.
    std::vector<std::uint32_t> w(1 + (payload.size() + 3) / 4, 0);
    w[0] = header;
    if (!payload.empty()) std::memcpy(w.data() + 1, payload.data(), payload.size());
    return w;
}

std::uint32_t Packet::payloadWord(std::size_t index) const {
    std::uint32_t value = 0;
    // Bytes past the payload count as zero: with 5 bytes, index 1 returns just the fifth byte and
    // index 2 returns 0.
    for (std::size_t b = 0; b < 4 && index * 4 + b < payload.size(); ++b)
        value |= std::uint32_t(payload[index * 4 + b]) << (8 * b);
    return value;
}

void LoopbackModule::onPacket(FxBoard& board, const Packet& packet) { board.sendToHost(packet); }

void RecordingModule::onPacket(FxBoard&, const Packet& packet) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        received.push_back(packet);
    }
    arrived.notify_all();
}

std::vector<Packet> RecordingModule::packets() const {
    std::lock_guard<std::mutex> lock(mutex);
    return received;
}

bool RecordingModule::waitFor(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> lock(mutex);
    // The condition is tested before sleeping and after each wake, so packets that came earlier
    // count. The result is false if the limit passes first.
    return arrived.wait_for(lock, limit, [&] { return received.size() >= count; });
}

FxBoard::FxBoard(std::uint16_t productId, std::string serialNumber, std::chrono::milliseconds idleBlockInterval)
    : product(productId), serial(std::move(serialNumber)), idleInterval(idleBlockInterval),
      lastBlockSent(std::chrono::steady_clock::now()) {
    // Started in the body, once all members exist, because the thread uses them at once. A zero
    // interval starts no thread.
    if (idleInterval.count() > 0) idleThread = std::thread(&FxBoard::idleBlocks, this);
}

FxBoard::~FxBoard() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the mutex so the idle thread cannot test its condition and then miss the
        // wake-up.
        stopping = true;
    }
    idleWake.notify_all();
    if (idleThread.joinable()) idleThread.join();
    std::map<std::uint8_t, std::shared_ptr<BoardModule>> installed;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // stop() is called on a copy, without the mutex: a module may wait there for its own
        // thread, and that thread may be inside sendToHost waiting for this mutex.
        installed = modules;
    }
    for (auto& [id, module] : installed) module->stop();
}

// Offers the credit again once no block has gone out for idleInterval. While the host has
// not taken what is offered there is nothing to do: the thread sleeps until a block goes
// out, so a board nobody reads costs no CPU.
void FxBoard::idleBlocks() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stopping) {
        idleWake.wait(lock, [this] { return stopping || !creditToReport; });
        if (stopping) break;
        const auto due = lastBlockSent + idleInterval;
        if (std::chrono::steady_clock::now() < due) {
            idleWake.wait_until(lock, due);
            // Another block may have gone out during the wait and moved the due time, so every
            // condition is tested afresh.
            continue;
        }
        creditToReport = true;
        // The mutex is not recursive and bulkIn needs it, so the notification is made with it
        // released. State may change meanwhile, which the loop test covers.
        lock.unlock();
        notifyInReady();
        lock.lock();
    }
}

std::vector<std::uint8_t> FxBoard::deviceDescriptor() const {
    // 16-bit fields go low byte first: vendorId 0x04B4 is sent as B4 04. The string indexes 1, 2
    // and 3 must match the cases of stringDescriptor.
    return {18,   0x01, 0x00, 0x02,              // bLength, DEVICE, USB 2.00
            0x00, 0x00, 0x00, 64,                // class per interface, ep0 packet size
            vendorId & 0xFF, vendorId >> 8,      // idVendor
            static_cast<std::uint8_t>(product & 0xFF), static_cast<std::uint8_t>(product >> 8),
            0x00, 0x01,                          // bcdDevice 1.00
            1,    2,    3,                       // manufacturer, product, serial strings
            1};                                  // one configuration
}

std::vector<std::uint8_t> FxBoard::configDescriptor() const {
    // The total of 32 is 9 + 9 + 7 + 7. Adding an endpoint means changing both this total and the
    // interface's endpoint count.
    return {9, 0x02, 32, 0, 1, 1, 0, 0x80, 50,           // CONFIGURATION, total 32 bytes
            9, 0x04, 0,  0, 2, 0xFF, 0x00, 0x00, 0,      // INTERFACE 0, two endpoints, vendor class
            7, 0x05, gpifOut, 0x02, 0x00, 0x02, 0,       // EP 0x01 OUT bulk 512
            7, 0x05, gpifIn, 0x02, 0x00, 0x02, 0};       // EP 0x81 IN bulk 512
}

std::optional<std::string> FxBoard::stringDescriptor(std::uint8_t index) const {
    switch (index) {
    case 1: return std::string("Simulated board maker");
    case 2: return std::string(product == devKitProductId ? "Simulated dev kit" : "Simulated FX3 board");
    case 3: return serial;
    default: return std::nullopt;
    }
}

void FxBoard::addModule(std::uint8_t moduleId, std::shared_ptr<BoardModule> module) {
    if (moduleId > 63) throw std::invalid_argument("Module ids are 0 to 63.");
    std::lock_guard<std::mutex> lock(mutex);
    modules[moduleId] = std::move(module);
}

void FxBoard::sendToHost(const Packet& packet) { sendToHost(std::vector<Packet>{packet}); }

void FxBoard::sendToHost(const std::vector<Packet>& packets) {
    {
        // One lock for the whole batch keeps its packets adjacent in the queue. The header check
        // matters because buildBlocks finds the next packet from the length in this one.
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& packet : packets) {
            // A zero header word ends a block's packets, so it cannot start a packet.
            if (packet.header == 0 || packet.payload.empty() || packet.payload.size() > 256 ||
                (packet.header & 0xFF) + 1 != packet.payload.size())
                throw std::invalid_argument("Packet header does not match its payload.");
            const auto w = packet.words();
            toHost.insert(toHost.end(), w.begin(), w.end());
        }
    }
    notifyInReady();
}

void FxBoard::setCreditWords(std::uint32_t words) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        creditWords = words;
        // Marking the credit as unreported lets a waiting read complete with a block even when no
        // packet is queued.
        creditToReport = true;
    }
    notifyInReady();
}

std::uint32_t FxBoard::getCreditWords() const {
    std::lock_guard<std::mutex> lock(mutex);
    return creditWords;
}

std::size_t FxBoard::pendingWordsToHost() const {
    std::lock_guard<std::mutex> lock(mutex);
    return toHost.size();
}

FxBoardStats FxBoard::stats() const {
    std::lock_guard<std::mutex> lock(mutex);
    return counters;
}

bool FxBoard::bulkOut(std::uint8_t endpoint, const std::uint8_t* data, std::size_t size) {
    if (endpoint != gpifOut) return false;
    // Held through parsing and delivery so that packets of two concurrent writes cannot
    // interleave. A module must not call bulkOut from onPacket, as this mutex is not recursive.
    std::lock_guard<std::mutex> delivery(deliveryMutex);
    std::vector<Packet> packets;
    std::vector<std::shared_ptr<BoardModule>> targets;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (size % blockBytes != 0) ++counters.malformedWrites;
        const std::size_t words = size / 4;
        std::size_t i = 0;
        while (i < words) {
            std::uint32_t h;
            // Copied bytewise because data need not be aligned for a 32-bit load.
            std::memcpy(&h, data + i * 4, 4);
            if (h == 0) break;  // padding up to the end of the last block
            const std::size_t k = wordsOf(h);
            // The packet claims more words than the write holds. It is dropped, while packets
            // parsed before it are still delivered.
            if (i + k > words) {
                ++counters.malformedWrites;
                break;
            }
            Packet p;
            p.header = h;
            p.payload.assign(data + (i + 1) * 4, data + (i + 1) * 4 + (h & 0xFF) + 1);
            // An overrun is counted but the packet is still handled. With 10 words left and a
            // 17-word packet, the min() takes 10, so the unsigned credit stops at 0 instead of
            // wrapping.
            if (k > creditLeft) ++counters.creditOverruns;
            creditLeft -= std::min<std::uint64_t>(creditLeft, k);
            ++counters.packetsFromHost;
            counters.wordsFromHost += k;
            const auto it = modules.find(p.moduleId());
            if (it == modules.end()) {
                ++counters.unroutedPackets;
            } else {
                packets.push_back(std::move(p));
                // Both lists grow together, so index n pairs a packet with its module. The shared
                // pointer keeps a module alive if addModule replaces it before delivery.
                targets.push_back(it->second);
            }
            i += k;
        }
        // The board consumed what arrived: its free space is worth reporting again.
        if (i > 0) creditToReport = true;
    }
    for (std::size_t n = 0; n < packets.size(); ++n) targets[n]->onPacket(*this, packets[n]);
    notifyInReady();
    return true;
}

UsbFunction::InResult FxBoard::bulkIn(std::uint8_t endpoint, std::size_t maxLength, std::vector<std::uint8_t>& out) {
    if (endpoint != gpifIn || maxLength < blockBytes) return InResult::stall;
    std::lock_guard<std::mutex> lock(mutex);
    // creditToReport starts out true, so the first read gets a credit block before any packet
    // exists.
    if (toHost.empty() && !creditToReport) return InResult::wait;
    buildBlocks(maxLength / blockBytes, out);
    lastBlockSent = std::chrono::steady_clock::now();
    // The block just built told the host the full credit, so counting restarts from there.
    creditLeft = creditWords;
    // The order of these two lines does not matter to the idle thread: it cannot test the flag
    // until this method releases the mutex.
    if (creditToReport) idleWake.notify_all();  // the idle interval starts again
    creditToReport = false;
    return InResult::data;
}

void FxBoard::buildBlocks(std::size_t blocks, std::vector<std::uint8_t>& out) {
    out.clear();
    std::uint32_t w[blockWords];
    for (std::size_t b = 0; b < blocks; ++b) {
        // The zeros left after the last packet act as the zero header that ends a block.
        std::fill(std::begin(w), std::end(w), 0);
        w[0] = creditWords;
        std::size_t pos = 1;
        // The rest of a packet cut by the previous block goes first. The count is a member because
        // that block may have gone out in an earlier read.
        if (continuationWords > 0) {
            const std::size_t c = std::min(continuationWords, blockWords - 1);
            for (std::size_t j = 0; j < c; ++j, toHost.pop_front()) w[pos++] = toHost.front();
            continuationWords -= c;
        }
        while (pos < blockWords && !toHost.empty()) {
            const std::size_t k = wordsOf(toHost.front());
            // At position 250 a 17-word packet puts 6 words here and leaves 11, which fill words 1
            // to 11 of the next block.
            const std::size_t m = std::min(k, blockWords - pos);
            for (std::size_t j = 0; j < m; ++j, toHost.pop_front()) w[pos++] = toHost.front();
            continuationWords = k - m;
            ++counters.packetsToHost;
        }
        const std::size_t at = out.size();
        out.resize(at + blockBytes);
        std::memcpy(out.data() + at, w, blockBytes);
        ++counters.blocksToHost;
        // Tested after the first block is written, so an empty queue still yields one block
        // carrying the credit.
        if (toHost.empty()) break;
    }
}

}  // namespace sim
