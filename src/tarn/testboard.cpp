/*
 * Drives a tarn chip on its test board by turning input events into packets and received packets
 * back into output events. Outgoing traffic is put on the packet layer's transmit queue, which the
 * reader/writer moves to the device; read() dispatches what arrived and decodes the chip queue.
 * Thus write() and the action and configuration calls only enqueue, and something must run the
 * transfers: the reader/writer's own thread or readWrite(). The usual order is openTestboard,
 * configure, then events or setConfig.
 */
#include "tarn/testboard.hpp"

#include "plexo/modules/module_support.hpp"
#include "tarn/translation.hpp"
#include "tarn/validation.hpp"

#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace tarn {

namespace testboard {

namespace {

// How one kind of word is packed. A full packet stays within 256 bytes: 42 words of 6 bytes make
// 252, and 32 spikes of 8 bytes make 256. groupWord returns positions in the table below, so
// reordering its rows means changing those indices too.
struct Group {
    std::uint8_t extension;  // of a raw packet; spikes go as Ev32 packets
    bool raw;
    std::uint64_t bytesPerWord;
    std::size_t wordsPerPacket;
};

// In the order the board takes them.
constexpr Group groups[] = {
    {interfaceWords, true, 6, 42}, {registerWrites, true, 4, 64}, {registerReads, true, 2, 128},
    {memoryWrites, true, 4, 64},   {memoryReads, true, 4, 64},    {0, false, 8, 32},
    {probeReads, true, 2, 128},
};

// Returns the value unchanged if it fits, so it can stand inside the shift expressions; a larger
// one would spill into the neighbouring field. With 6 bits, 63 passes and 64 throws, reporting the
// range 0..63. bits must stay below 64 for the shifts to be defined.
std::uint64_t checked(const char* event, const char* field, std::uint64_t value, unsigned bits) {
    if (value >> bits)
        throw std::out_of_range("Error: " + std::string(event) + " " + field + " " + std::to_string(value) +
                                " does not fit the test board's " + std::to_string(bits) + " bits (0.." +
                                std::to_string((std::uint64_t(1) << bits) - 1) + ")");
    return value;
}

// The group index and word of one input event.
std::pair<std::size_t, std::uint64_t> groupWord(const event::InputEvent& input) {
    return std::visit(
        [&](const auto& e) -> std::pair<std::size_t, std::uint64_t> {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, event::WriteRegisterValue>) {
                // The layer starts at bit 22, the index takes bits 16 to 21 and the data the low
                // 16. Layer 1, index 2, data 3 give 0x420003.
                return {1, std::uint64_t(e.layer) << 22 | checked("WriteRegisterValue", "index", e.index, 6) << 16 | e.data};
            } else if constexpr (std::is_same_v<E, event::ReadRegisterValue>) {
                // Ten layer bits above six index bits fill exactly the 2-byte word of this group.
                return {2, checked("ReadRegisterValue", "layer", e.layer, 10) << 6 |
                               checked("ReadRegisterValue", "index", e.index, 6)};
            } else if constexpr (std::is_same_v<E, event::WriteMemoryValue>) {
                return {3, std::uint64_t(e.layer) << 22 | checked("WriteMemoryValue", "address", e.address, 13) << 9 |
                               checked("WriteMemoryValue", "data", e.data, 9)};
            } else if constexpr (std::is_same_v<E, event::ReadMemoryValue>) {
                return {4, std::uint64_t(e.layer) << 13 | checked("ReadMemoryValue", "address", e.address, 13)};
            } else if constexpr (std::is_same_v<E, event::Spike>) {
                // The timestamp takes the upper 32 bits. Below the layer at bit 24, feature 1, y 2
                // and x 3 add 16384 + 256 + 3 = 16643.
                return {5, std::uint64_t(e.timestamp) << 32 | std::uint64_t(e.layer) << 24 |
                               checked("Spike", "feature", e.feature, 10) << 14 | checked("Spike", "y", e.y, 7) << 7 |
                               checked("Spike", "x", e.x, 7)};
            } else if constexpr (std::is_same_v<E, event::ReadProbe>) {
                return {6, e.core};
            } else {
                // Every event type not handled above goes out as an interface word, of which the
                // group sends 6 bytes.
                return {0, event::encodeInputInterfaceEvent(input)};
            }
        },
        input);
}

}  // namespace

std::vector<std::unique_ptr<plexo::PacketBuffer>> packInputEvents(const std::vector<event::InputEvent>& events) {
    std::vector<std::uint64_t> words[std::size(groups)];
    for (const auto& e : events) {
        const auto [group, word] = groupWord(e);
        words[group].push_back(word);
    }
    std::vector<std::unique_ptr<plexo::PacketBuffer>> packets;
    for (std::size_t g = 0; g < std::size(groups); ++g) {
        const Group& group = groups[g];
        // 100 register writes become packets of 64 and 36 words; a group without words makes no
        // packet.
        for (std::size_t first = 0; first < words[g].size(); first += group.wordsPerPacket) {
            auto packet = plexo::Plexo::getRawPacketBuffer(chipModule, plexo::HdrExtFmt(group.extension),
                                                           group.raw ? plexo::PktFmt::Raw : plexo::PktFmt::Ev32);
            const std::size_t last = std::min(words[g].size(), first + group.wordsPerPacket);
            for (std::size_t w = first; w < last; ++w) packet->push_back(words[g][w], group.bytesPerWord);
            packet->prepToSend();
            packets.push_back(std::move(packet));
        }
    }
    return packets;
}

void decodeChipPacket(const plexo::PacketBuffer& packet, std::vector<event::OutputEvent>& events) {
    const std::uint64_t bytes = std::min<std::uint64_t>(packet.byteCount, plexo::maxPayloadBytes);
    // Bytes past the payload read as zero, which is what pads a short last word.
    auto byteAt = [&](std::uint64_t i) -> std::uint64_t { return i < bytes ? packet.payload[i] : 0; };
    auto little = [&](std::uint64_t offset, unsigned size) {
        std::uint64_t value = 0;
        for (unsigned b = 0; b < size; ++b) value |= byteAt(offset + b) << (8 * b);
        return value;
    };
    // Adding 4 before dividing keeps a half word: 12 bytes give two events, 11 bytes only one.
    if (packet.format() == plexo::PktFmt::Ev32) {
        // A last word of four bytes is completed with zeros.
        for (std::uint64_t w = 0; w < (bytes + 4) / 8; ++w) events.push_back(event::decodeOutputEvent(little(8 * w, 8)));
        return;
    }
    if (packet.format() != plexo::PktFmt::Raw) return;
    event::OutputEvent (*decode)(std::uint64_t) = nullptr;
    switch (packet.extendedFormat()) {
    case registerValues: decode = event::decodeRegisterValueEvent; break;
    case memoryValues: decode = event::decodeMemoryValueEvent; break;
    case probeValues: decode = event::decodeProbeValueEvent; break;
    case bistValues:
        // Whole 6-byte records only.
        for (std::uint64_t offset = 0; offset + 6 <= bytes; offset += 6)
            events.push_back(event::decodeBistValueEvent(little(offset, 6)));
        return;
    default: return;
    }
    // Only the three 4-byte formats get here, so decode is set. Trailing bytes are dropped: 10
    // bytes give two events.
    for (std::uint64_t w = 0; w < bytes / 4; ++w) events.push_back(decode(little(4 * w, 4)));
}

}  // namespace testboard

const std::vector<plexo::modules::dac::DacLinearChannelSpec> DacChannelSpecs(8, {0.0f, 2.5f});

template <class RW>
TestboardDriver<RW>::TestboardDriver(std::unique_ptr<plexo::Plexo> plexo, std::unique_ptr<RW> readerWriter)
    : packetLayer(std::move(plexo)),
      adc(testboard::adcModule, packetLayer->txQueue, adcQueue),
      dac(DacChannelSpecs, packetLayer->txQueue, testboard::dacModule),
      readerWriter(std::move(readerWriter)) {
    // The parameter of the same name has been moved from and is null by now, so the check has to
    // name the member.
    if (!this->readerWriter) throw std::invalid_argument("The test board needs a reader/writer.");
    packetLayer->setDispatchEntry(testboard::chipModule, chipQueue);
    packetLayer->setDispatchEntry(testboard::adcModule, adcQueue);
    // BIST replies share the chip's queue, so read() returns them along with the chip's events.
    packetLayer->setDispatchEntry(testboard::bistModule, chipQueue);
}

template <class RW>
TestboardDriver<RW>::~TestboardDriver() {
    // The order matters: transfers end first, then the plot thread is joined while the queues it
    // reads still exist. The reader/writer goes before the device because it was given a plain
    // pointer to it.
    readerWriter->stop();
    stopDvsPlot();
    closeDavis();
    readerWriter.reset();
    okDevice.reset();
}

template <class RW>
void TestboardDriver<RW>::setOkDevice(std::unique_ptr<Device> device) {
    // The reader/writer switches to the new device before the old one is released. If it refuses,
    // the old device stays in place and the new one is destroyed.
    if (!readerWriter->setDevice(device.get()))
        throw std::logic_error("The test board's device cannot change while its transfers run.");
    okDevice = std::move(device);
}

template <class RW>
void TestboardDriver<RW>::startDvsPlot() {
    std::lock_guard<std::mutex> lock(plotMutex);
    if (plotThread.joinable()) return;
    // Set before the thread starts, or its loop could see false and end at once.
    plotting = true;
    plotThread = std::thread([this] {
        while (plotting) {
            // Events taken here are lost to other callers of read(), since both drain the same
            // queue.
            if (read().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

template <class RW>
void TestboardDriver<RW>::stopDvsPlot() {
    std::lock_guard<std::mutex> lock(plotMutex);
    plotting = false;
    // Joining under the lock cannot deadlock, because the plot loop never takes plotMutex.
    if (plotThread.joinable()) plotThread.join();
}

template <class RW>
std::vector<event::OutputEvent> TestboardDriver<RW>::read() {
    // Sorts received packets into the module queues first; without it chipQueue would get nothing
    // new. ADC packets reach their queue here too.
    packetLayer->dispatchPackets();
    std::vector<event::OutputEvent> events;
    plexo::modules::drainQueue(chipQueue,
                               [&](const plexo::PacketBuffer& packet) { testboard::decodeChipPacket(packet, events); });
    return events;
}

template <class RW>
void TestboardDriver<RW>::write(const std::vector<event::InputEvent>& events) {
    // The whole batch is packed before the first packet is queued, so a field out of range sends
    // nothing.
    for (auto& packet : testboard::packInputEvents(events)) packetLayer->txQueue.enqueue(std::move(packet));
}

template <class RW>
void TestboardDriver<RW>::action(std::uint8_t module, std::uint16_t code) {
    packetLayer->txQueue.enqueue(plexo::Plexo::getActionPacketBuffer(module, code));
}

template <class RW>
void TestboardDriver<RW>::writeConfig(std::uint16_t address, std::uint16_t value) {
    plexo::modules::sendConfig(packetLayer->txQueue, testboard::chipModule, {{address, value}});
}

template <class RW>
void TestboardDriver<RW>::writeBistConfig(std::uint16_t address, std::uint16_t value) {
    plexo::modules::sendConfig(packetLayer->txQueue, testboard::bistModule, {{address, value}});
}

template <class RW>
void TestboardDriver<RW>::pulseReadout() { action(testboard::chipModule, 7); }
template <class RW>
void TestboardDriver<RW>::pulseBias() { action(testboard::chipModule, 6); }
template <class RW>
void TestboardDriver<RW>::resetRegisters() { action(testboard::chipModule, 2); }
template <class RW>
void TestboardDriver<RW>::assertReset() { action(testboard::chipModule, 4); }
template <class RW>
void TestboardDriver<RW>::deassertReset() { action(testboard::chipModule, 5); }
template <class RW>
void TestboardDriver<RW>::startBist() { action(testboard::bistModule, 240); }

template <class RW>
void TestboardDriver<RW>::writeRoute() {
    plexo::modules::sendRoute(packetLayer->txQueue, testboard::chipModule, {64});
}

template <class RW>
void TestboardDriver<RW>::enableBist() {
    plexo::modules::sendRoute(packetLayer->txQueue, testboard::bistModule, {64, 257});
    plexo::modules::sendRoute(packetLayer->txQueue, testboard::chipModule, {2048});
}

template <class RW>
void TestboardDriver<RW>::disableBist() {
    plexo::modules::sendRoute(packetLayer->txQueue, testboard::bistModule, {0, 0});
    // Puts back the chip route that writeRoute sends.
    plexo::modules::sendRoute(packetLayer->txQueue, testboard::chipModule, {64});
}

template <class RW>
void TestboardDriver<RW>::setConfig(const configuration::TarnConfiguration& configuration) {
    // What validation refuses does not fit the chip's registers: nothing of it is sent.
    std::ostringstream report;
    if (!configuration::validate(configuration, report)) throw std::runtime_error(report.str());
    write(event::tarnConfigurationToEvent(configuration));
}

template <class RW>
bool TestboardDriver<RW>::setReset(std::uint32_t value) {
    // The value is only staged here; updateWireIns transfers it. Callers make sure a device is
    // set.
    okDevice->wireInWrite(0, value);
    return okDevice->updateWireIns();
}

template <class RW>
bool TestboardDriver<RW>::configure(std::string bitFile, bool startTransfer) {
    if (!okDevice) return false;
    const bool loaded = okDevice->configure(bitFile);
    std::this_thread::sleep_for(configurePause);
    if (!loaded) return false;
    const auto deadline = std::chrono::steady_clock::now() + resetRetryLimit;
    // A failed 0 skips the 1, and each retry begins again with 0, so success means a complete
    // pulse. The deadline is checked after a failed try, so at least one is made even with a limit
    // of zero.
    while (!(setReset(0) && setReset(1))) {
        if (std::chrono::steady_clock::now() >= deadline)
            throw std::runtime_error("Error: the test board's reset (wire-in 0) could not be sent for " +
                                     std::to_string(resetRetryLimit.count()) + " ms");
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (startTransfer) readerWriter->start();
    return true;
}

template <class RW>
bool TestboardDriver<RW>::sendReset() {
    if (!okDevice) return false;
    return setReset(0) && setReset(1);
}

template <class RW>
void TestboardDriver<RW>::readWrite() {
    std::lock_guard<std::mutex> lock(transferMutex);
    // The lock keeps two callers from running single steps at once.
    if (!readerWriter->isRunning()) readerWriter->singleShotReadWrite();
}

template <class RW>
void TestboardDriver<RW>::openDavis(const device::DeviceInfo& info) {
    std::lock_guard<std::mutex> lock(cameraMutex);
    if (camera) {
        camera->stop();
        camera.reset();
    }
    // The previous camera is already gone, so if opening this one throws, none is left set.
    camera = std::make_unique<camera::inivation::Davis>(info);
    camera->start();
}

template <class RW>
void TestboardDriver<RW>::closeDavis() {
    std::lock_guard<std::mutex> lock(cameraMutex);
    // Closing without an open camera is harmless, which the destructor relies on.
    if (!camera) return;
    camera->stop();
    camera.reset();
}

template <class RW>
bool TestboardDriver<RW>::davisOpen() const {
    std::lock_guard<std::mutex> lock(cameraMutex);
    return camera != nullptr;
}

template class TestboardDriver<plexo::OkReaderWriter<opalkelly::OpalKellyDevice>>;

std::unique_ptr<OkTestboardDriver> openTestboard(std::uint16_t bus, std::uint16_t address) {
    auto plexo = std::make_unique<plexo::Plexo>();
    auto device = std::make_unique<opalkelly::OpalKellyDevice>(std::make_unique<usb::LibUSBDevice>(bus, address), "");
    // The queues live in the Plexo object on the heap, so they stay put when its pointer moves
    // into the driver below.
    auto readerWriter = std::make_unique<plexo::OkReaderWriter<opalkelly::OpalKellyDevice>>(
        device.get(), plexo->txQueue, plexo->rxQueue);
    auto driver = std::make_unique<OkTestboardDriver>(std::move(plexo), std::move(readerWriter));
    // Ownership moves only now; until then the local pointer keeps the device alive for the
    // reader/writer.
    driver->setOkDevice(std::move(device));
    return driver;
}

}  // namespace tarn
