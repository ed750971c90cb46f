/*
 * Plays a boot-loader device that records RAM writes until a start request arrives, then swaps
 * itself on the emulated bus for the firmware's device. handle() only stores the entry address;
 * the worker thread waits for that, does the swap once and publishes running, for which
 * waitForFirmware() waits. One mutex guards the writes, the entry address, running and the stop
 * flag.
 */
#include "fx3_boot_loader.hpp"

#include <algorithm>

namespace sim {

Fx3BootLoader::Fx3BootLoader(std::string serialNumber, std::shared_ptr<UsbFunction> firmware)
    : loader(std::make_shared<FxBoard>(FxBoard::bootLoaderProductId, std::move(serialNumber),
                                       std::chrono::milliseconds(0))),
      firmware(std::move(firmware)) {
    loader->addControlRequest(0x40, 0xA0, [this](const SetupPacket& setup, const std::vector<std::uint8_t>& data) {
        return handle(setup, data);
    });
    boot = UmockdevBus::instance().plug(loader);
    worker = std::thread(&Fx3BootLoader::reEnumerate, this);
}

Fx3BootLoader::~Fx3BootLoader() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    // The worker uses boot and sets running, so both are released only after it has ended.
    worker.join();
    running.reset();
    boot.reset();
}

ControlReply Fx3BootLoader::handle(const SetupPacket& setup, const std::vector<std::uint8_t>& data) {
    // wIndex is the upper half: wValue 0x3000 with wIndex 0x4000 is 0x40003000.
    const std::uint32_t address = std::uint32_t(setup.wValue) | std::uint32_t(setup.wIndex) << 16;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (entry) return std::nullopt;  // the program runs: the loader is gone
        if (setup.wLength == 0) {
            entry = address;
        } else {
            // Refused writes are not recorded, so the count stays and later ones are refused too:
            // with failFrom at 2, writes 0 and 1 are kept.
            if (writes.size() >= failFrom) return std::nullopt;
            writes.emplace_back(address, data);
        }
    }
    changed.notify_all();
    return std::vector<std::uint8_t>{};
}

void Fx3BootLoader::reEnumerate() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return stopping || entry.has_value(); });
    if (stopping) return;
    lock.unlock();
    // Let the start request's answer reach the host before the device goes away.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    boot->unplug();
    auto plugged = UmockdevBus::instance().plug(firmware);
    lock.lock();
    running = std::move(plugged);
    changed.notify_all();
}

std::shared_ptr<PluggedDevice> Fx3BootLoader::waitForFirmware(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, limit, [this] { return running != nullptr; });
    return running;
}

void Fx3BootLoader::failWritesFrom(std::size_t n) {
    std::lock_guard<std::mutex> lock(mutex);
    failFrom = n;
}

std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> Fx3BootLoader::ramWrites() const {
    std::lock_guard<std::mutex> lock(mutex);
    return writes;
}

std::vector<std::uint8_t> Fx3BootLoader::ram(std::uint32_t address, std::size_t size) const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::uint8_t> bytes(size, 0);
    // Replays the writes in order, so a later one wins where they overlap. Of four bytes written
    // at 0xFE, ram(0x100, 4) shows the last two, followed by two zeros.
    for (const auto& [at, data] : writes)
        for (std::size_t i = 0; i < data.size(); ++i)
            if (at + i >= address && at + i < address + size) bytes[at + i - address] = data[i];
    return bytes;
}

std::optional<std::uint32_t> Fx3BootLoader::entryAddress() const {
    std::lock_guard<std::mutex> lock(mutex);
    return entry;
}

}  // namespace sim
