#include "plexo/plexo_reader_writer.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace plexo {

namespace {
constexpr std::uint32_t maxPacketWords = 1 + maxPayloadBytes / 4;
constexpr const char* boardGone = "The board's USB device is gone (unplugged or reset): nothing can be sent to it.";

std::uint32_t packetWords(std::uint32_t header) { return ((header & 0xFF) + 4) / 4 + 1; }
}  // namespace

PlexoReaderWriter::PlexoReaderWriter(PlexoEndpoint& endpoint, PacketQueue& txQueue, PacketQueue& rxQueue,
                                     ReaderWriterOptions options)
    : options(options), endpoint(endpoint), txQueue(txQueue), rxQueue(rxQueue),
      dispatcher(options.ownDispatcher ? std::make_shared<PacketDispatcher>() : nullptr) {
    if (options.readBlocks < 1 || options.readBlocks > maxReadBlocks)
        throw std::out_of_range("A reader-writer reads 1 to " + std::to_string(maxReadBlocks) + " blocks at a time.");
}

PlexoReaderWriter::~PlexoReaderWriter() {
    stop();
    Plexo::putPacketBuffer(std::move(currentPacket));
}

bool PlexoReaderWriter::setPacketDispatcher(std::shared_ptr<PacketDispatcher> newDispatcher) {
    std::lock_guard<std::mutex> control(controlMutex);
    if (running.load() || !newDispatcher) return false;
    std::lock_guard<std::mutex> lock(cycleMutex);
    dispatcher = std::move(newDispatcher);
    return true;
}

void PlexoReaderWriter::start() {
    std::lock_guard<std::mutex> control(controlMutex);
    if (running.load()) return;
    if (transferThread.joinable()) transferThread.join();
    running.store(true);
    transferThread = std::thread(&PlexoReaderWriter::threadReadWrite, this);
}

void PlexoReaderWriter::stop() {
    std::lock_guard<std::mutex> control(controlMutex);
    running.store(false);
    if (!transferThread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(idleMutex);
        idleWake.notify_all();
    }
    // The thread may be waiting in an endpoint read: cancel until its cycle has ended (a
    // cancel can land just before the next transfer is submitted).
    while (true) {
        endpoint.cancelPlexoTransfers();
        std::unique_lock<std::mutex> lock(cycleMutex, std::defer_lock);
        if (lock.try_lock()) break;  // between cycles; the loop sees the cleared flag
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    transferThread.join();
}

void PlexoReaderWriter::singleShotReadWrite() {
    std::lock_guard<std::mutex> lock(cycleMutex);
    if (running.load()) throw std::logic_error("The transfer thread is running: single transfer cycle refused.");
    cycle();
}

void PlexoReaderWriter::threadReadWrite() {
    auto backoff = std::chrono::milliseconds(1);
    bool failing = false;  // report a run of failed cycles once
    while (running.load()) {
        bool idle = false;
        try {
            std::lock_guard<std::mutex> lock(cycleMutex);
            if (!running.load()) break;
            cycle();
            idle = lastReadBytes == 0 || (options.idleWithoutPackets && packetsMoved == 0);
            failing = false;
        } catch (const std::exception& error) {
            if (!failing) std::fprintf(stderr, "plexo::PlexoReaderWriter: transfer cycle failed: %s\n", error.what());
            failing = true;
            idle = true;
            // A board that is gone never answers again.
            if (endpoint.plexoBoardGone()) {
                running.store(false);
                break;
            }
        }
        if (!idle) {
            backoff = std::chrono::milliseconds(1);
            continue;
        }
        // A board that answers nothing (failed or gone) must not turn this loop into a spin.
        std::unique_lock<std::mutex> lock(idleMutex);
        idleWake.wait_for(lock, backoff, [this] { return !running.load(); });
        backoff = std::min(backoff * 2, std::chrono::milliseconds(20));
    }
}

void PlexoReaderWriter::cycle() {
    packetsMoved = 0;
    std::size_t received = endpoint.readPlexoBlocks(options.readBlocks, readBuffer);
    if (received == 0 && endpoint.plexoBoardGone()) {
        // Whoever writes to the board from now on learns it at once.
        txQueue.close(boardGone);
        departure_.report();
        throw std::runtime_error(boardGone);
    }
    received = std::min(received, readBuffer.size());
    lastReadBytes = received;
    const std::uint8_t* data = readBuffer.data();
    std::size_t size = received;
    if (!partialBlock.empty() && received > 0) {
        partialBlock.insert(partialBlock.end(), readBuffer.begin(), readBuffer.begin() + std::ptrdiff_t(received));
        data = partialBlock.data();
        size = partialBlock.size();
    }
    const std::size_t whole = size / blockBytes * blockBytes;
    if (whole > 0) processBlocks(data, whole);
    if (size > whole) {
        // Keep the start of a block whose rest comes with the next read.
        std::vector<std::uint8_t> rest(data + whole, data + size);
        partialBlock.swap(rest);
    } else if (received > 0) {
        partialBlock.clear();
    }
    // Credit is spent only right after the board has spoken: a read that brought no block
    // (failed, cancelled or timed out) keeps the queued packets for a later cycle.
    if (whole > 0 && deviceCredit != 0 && !txQueue.empty()) write();
}

void PlexoReaderWriter::processReadBlocks(const std::vector<std::uint8_t>& data) {
    processBlocks(data.data(), data.size() / blockBytes * blockBytes);
}

void PlexoReaderWriter::processBlocks(const std::uint8_t* data, std::size_t size) {
    std::array<std::uint32_t, blockWords> w;
    for (std::size_t offset = 0; offset + blockBytes <= size; offset += blockBytes) {
        std::memcpy(w.data(), data + offset, blockBytes);
        deviceCredit = w[0];
        std::uint32_t i = 1;
        if (remainingWords != 0) {
            const std::uint32_t r = std::min<std::uint32_t>(remainingWords, blockWords - 1);
            copyToCurrentPacket(&w[i], r);
            i += r;
            remainingWords -= r;
            if (remainingWords == 0) dispatchCurrentPacket();
        }
        while (i < blockWords) {
            const std::uint32_t h = w[i];
            if (h == 0) break;
            const std::uint32_t k = packetWords(h);
            Plexo::putPacketBuffer(std::move(currentPacket));
            currentPacket = Plexo::getEmptyPacketBuffer();
            writePosition = 0;
            const std::uint32_t m = std::min<std::uint32_t>(k, blockWords - i);
            copyToCurrentPacket(&w[i], m);
            if (m == k) {
                dispatchCurrentPacket();
            } else {
                remainingWords = k - m;
            }
            i += m;
        }
    }
}

void PlexoReaderWriter::copyToCurrentPacket(const std::uint32_t* words, std::uint32_t count) {
    if (!currentPacket) return;
    if (writePosition > maxPacketWords || count > maxPacketWords - writePosition)
        throw std::logic_error("Received packet overruns its buffer.");
    std::memcpy(currentPacket->wordBytes() + std::size_t(writePosition) * 4, words, std::size_t(count) * 4);
    writePosition += count;
}

void PlexoReaderWriter::dispatchCurrentPacket() {
    if (!currentPacket) return;
    currentPacket->byteCount = (currentPacket->header & 0xFF) + 1;
    ++packetsMoved;
    if (auto target = dispatcher)
        target->dispatch(std::move(currentPacket));
    else
        rxQueue.enqueue(std::move(currentPacket));
}

void PlexoReaderWriter::write() {
    const std::uint64_t credit = deviceCredit;
    const std::uint32_t blocks =
        static_cast<std::uint32_t>(std::min<std::uint64_t>((credit + blockWords - 1) / blockWords, maxWriteBlocks));
    writeBuffer.assign(std::size_t(blocks) * blockBytes, 0);
    const std::uint32_t capacity = blocks * static_cast<std::uint32_t>(blockWords);
    std::uint32_t used = 0;
    while (PacketBuffer* front = txQueue.peekUnsafe()) {
        if (front->byteCount == 0 || front->byteCount > maxPayloadBytes) {
            // Not expressible on the wire; sending it would desynchronise the board.
            if (auto dropped = txQueue.dequeue()) Plexo::putPacketBuffer(std::move(*dropped));
            continue;
        }
        const std::uint32_t k = front->wordCount();
        if (deviceCredit < k || used + k > capacity) break;
        auto packet = txQueue.dequeue();
        std::memcpy(writeBuffer.data() + std::size_t(used) * 4, (*packet)->wordBytes(), std::size_t(k) * 4);
        used += k;
        deviceCredit -= k;
        ++packetsMoved;
        Plexo::putPacketBuffer(std::move(*packet));
    }
    if (used == 0) return;
    const std::size_t bytes = (std::size_t(used) * 4 + blockBytes - 1) / blockBytes * blockBytes;
    writeBuffer.resize(bytes);
    endpoint.writePlexoEndpoint(writeBuffer);
}

}  // namespace plexo
