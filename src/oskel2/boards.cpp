/*
 * Drives the dev board and the stack over an Opal Kelly USB module, turning calls into packets
 * sent through packetLayer. The transfer thread of readerWriter hands received packets to a
 * dispatcher: event words wait in a queue for outputRead, while raw packets go to errorQueue or to
 * the board's receiveRaw. That handler copies samples, and on the stack firing rates, into
 * mutex-guarded arrays from which the getters take copies. configureOpalKelly starts the thread,
 * so the stack's chip count has to be set before it and before getModel. Output-enable states are
 * host copies of what was last sent, not values read from the board.
 */
#include "oskel2/boards.hpp"

#include <cstring>
#include <stdexcept>

namespace oskel2 {

namespace {

// The device is picked by bus number and device address, each cut to its low 16 bits.
std::unique_ptr<usb::LibUSBDevice> openUsb(const device::DeviceInfo& info) {
    return std::make_unique<usb::LibUSBDevice>(static_cast<std::uint16_t>(info.usb_bus_number & 0xFFFF),
                                               static_cast<std::uint16_t>(info.usb_device_address & 0xFFFF));
}

// The index counts words, so index 1 reads bytes 4 to 7. memcpy avoids an unaligned or aliased
// read of the byte buffer and keeps the host's byte order.
std::uint32_t payloadWord(const plexo::PacketBuffer& packet, std::size_t index) {
    std::uint32_t word;
    std::memcpy(&word, packet.payload + 4 * index, 4);
    return word;
}

// A sample or rate packet carries 64 words: a shorter one would hand on stale buffer bytes.
bool hasWholeSamples(const plexo::PacketBuffer& packet) { return packet.byteCount >= 4 * SadcChannels; }

// The enumerator value is the bit position: W gives 2, which is mask value 4. The check catches
// numbers cast to BusId that name no bus.
std::uint8_t busBit(BusId bus) {
    const auto b = static_cast<std::uint32_t>(bus);
    if (b > 7) throw std::out_of_range("Bus id " + std::to_string(b) + " is beyond the 8 buses of the board.");
    return static_cast<std::uint8_t>(b);
}

}  // namespace

// readerWriter is built on the queues of packetLayer, which is declared earlier and so exists by
// then. The device is opened only in the body, hence the null pointer first and setDevice
// afterwards.
Oskel2Board::Oskel2Board(const device::DeviceInfo& info, std::size_t errorBytesPerEvent)
    : errorQueue(errorBytesPerEvent), readerWriter(nullptr, packetLayer.txQueue, packetLayer.rxQueue) {
    opalKellyDevice = std::make_unique<opalkelly::OpalKellyDevice>(openUsb(info), "");
    readerWriter.setDevice(opalKellyDevice.get());
    packetDispatcher = std::make_shared<plexo::PacketDispatcher>();
    // Both handlers capture this and run on the transfer thread, so that thread must be stopped
    // before the board's members are destroyed.
    packetDispatcher->setDispatchEntryEv32(boardModuleId, [this](std::unique_ptr<plexo::PacketBuffer> packet) {
        packetLayer.rxQueue.enqueue(std::move(packet));
    });
    // receiveRawEvents calls the virtual receiveRaw. This works because the thread starts in
    // configureOpalKelly, when the derived board is complete.
    packetDispatcher->setDispatchEntryRaw(boardModuleId, [this](std::unique_ptr<plexo::PacketBuffer> packet) {
        receiveRawEvents(std::move(packet));
    });
    readerWriter.setPacketDispatcher(packetDispatcher);
}

// The derived destructors have already called stop for the sake of their own members; this call
// guards the queues and the dispatcher of the base.
Oskel2Board::~Oskel2Board() { readerWriter.stop(); }

void Oskel2Board::receiveRawEvents(std::unique_ptr<plexo::PacketBuffer> packet) {
    // The format is read before the packet is moved. Error packets are handled alike on both
    // boards and never reach receiveRaw.
    if (packet->extendedFormat() == ExtErrorEvents)
        errorQueue.queue.enqueue(std::move(packet));
    else
        receiveRaw(std::move(packet));
}

// Runs on the transfer thread while callers may read the count, which is why the counter is
// atomic. The buffer still has to be given back to plexo.
void Oskel2Board::drop(std::unique_ptr<plexo::PacketBuffer> packet) {
    ++dropped.count;
    plexo::Plexo::putPacketBuffer(std::move(packet));
}

bool Oskel2Board::configureOpalKelly(const std::string& bitFile) {
    return configureOpalKellyCommon(*opalKellyDevice, readerWriter, bitFile);
}

bool Oskel2Board::resetFpga() { return resetFpgaCommon(*opalKellyDevice, readerWriter); }

// The model keeps a pointer to this board. modelCreated runs once, after the first creation, and
// lets the stack freeze its chip count. Creation takes no lock, so first calls from two threads
// must not overlap.
Oskel2Model& Oskel2Board::getModel() {
    if (!model) {
        model = std::make_unique<Oskel2Model>(this);
        modelCreated();
    }
    return *model;
}

std::vector<std::uint32_t> Oskel2Board::outputRead() { return outputReadCommon(packetLayer); }

double Oskel2Board::setSadcSamplePeriod_ms(double period) {
    // Stores the period in force, as returned, rather than the requested one. A period of 0.5 ms
    // corresponds to 50400 ticks.
    sadcSamplePeriod_ms = setSadcSamplePeriodCommon_ms(packetLayer, period);
    return sadcSamplePeriod_ms;
}

std::vector<std::uint64_t> Oskel2Board::getErrorEvents() { return getErrorEventsCommon(errorQueue); }
void Oskel2Board::clearErrorQueue() { errorQueue.queue.clear(); }

// Dev board.

Oskel2DevBoard::Oskel2DevBoard(const device::DeviceInfo& info) : Oskel2Board(info, 5) {}

Oskel2DevBoard::~Oskel2DevBoard() { stopTransfers(); }

void Oskel2DevBoard::setFpgaOskel2ModuleConfig(Oskel2ModuleConfigGroup group, Oskel2ModuleConfigName name,
                                               std::uint16_t value) {
    if (group == Oskel2ModuleConfigGroup::SadcRateCalc) return;  // the period goes through setSadcSamplePeriod_ms
    sendModuleConfigPacketCommon(packetLayer, group, name, value);
    // Keeps the host copy in step with a mask written directly, so that the next enableOutput
    // changes one bit of this mask and not of an older one.
    if (group == Oskel2ModuleConfigGroup::Global && name == Oskel2ModuleConfigName::ENABLE_MASK)
        outputEnable = std::bitset<8>(value & 0xFF);
}

void Oskel2DevBoard::inputInterfaceWriteRaw(std::uint32_t, std::vector<std::uint64_t> words) {
    // The single chip needs no address, so words go out as 5 bytes, and 51 of them fill 255
    // payload bytes.
    sendConfigurationWords(packetLayer, words, 5, 51);
}

void Oskel2DevBoard::inputInterfaceWriteEvents(std::uint32_t, std::vector<std::uint32_t> events) {
    otherInterfaceWriteEvents(BusId::II, std::move(events));
}

void Oskel2DevBoard::otherInterfaceWriteEvents(BusId bus, std::vector<std::uint32_t> events) {
    // The bus takes the top three bits and the event keeps the low 29. For II, event 0x12345 is
    // sent as 0x20012345.
    const std::uint32_t busBits = std::uint32_t(static_cast<std::uint8_t>(bus)) << 29;
    sendEventPairs(packetLayer, events, [busBits](std::uint32_t event) { return busBits | (event & 0x1FFFFFFF); });
}

void Oskel2DevBoard::enableOutput(BusId bus, bool enable) {
    // busBit throws before the copy changes or anything is sent. The packet carries the whole
    // mask: enabling W (4) while sADC (128) is on sends 132.
    outputEnable.set(busBit(bus), enable);
    sendModuleConfigPacketCommon(packetLayer, Oskel2ModuleConfigGroup::Global, Oskel2ModuleConfigName::ENABLE_MASK,
                                 static_cast<std::uint16_t>(outputEnable.to_ulong()));
}

bool Oskel2DevBoard::getOutputEnableStatus(BusId bus) const { return outputEnable.test(busBit(bus)); }

bool Oskel2DevBoard::sendReset(ResetType type, std::bitset<4> chips) {
    // Exactly bit 0 must be set; an empty mask or one naming further chips is refused without
    // sending.
    if (chips.to_ulong() != 1) return false;
    // The board takes a configuration reset as a power cycle.
    sendResetCommon(packetLayer, type == ResetType::ConfigReset ? ResetType::PowerCycle : type, 0);
    return true;
}

std::array<std::uint32_t, SadcChannels> Oskel2DevBoard::getSadcValues(std::uint32_t) const { return sadcValues.copy(); }

std::uint32_t Oskel2DevBoard::getSadcValue(std::uint32_t, std::uint32_t channel) const { return sadcValues.at(channel); }

// This board's receiveRaw stores no firing rates, so the answer is all zeros whatever chip and
// core are given.
std::array<std::uint32_t, NeuronsPerCore> Oskel2DevBoard::getFiringRates(std::uint32_t, std::uint32_t) const {
    return {};
}

std::uint32_t Oskel2DevBoard::getFiringRate(std::uint32_t, std::uint32_t, std::uint32_t) const { return 0; }

void Oskel2DevBoard::calibrationDacWrite(std::uint16_t value) {
    auto packet = plexo::Plexo::getRawPacketBuffer(calibrationDacModuleId,
                                                   static_cast<plexo::HdrExtFmt>(ExtCalibrationDac), plexo::Raw);
    // Each half of the value follows a selector byte, high half first: 0x1234 is sent as 00 12 01
    // 34.
    for (const std::uint8_t b : {std::uint8_t(0x00), std::uint8_t(value >> 8), std::uint8_t(0x01), std::uint8_t(value)})
        packet->push_back(b, 1);
    packetLayer.sendPacket(std::move(packet));
}

void Oskel2DevBoard::receiveRaw(std::unique_ptr<plexo::PacketBuffer> packet) {
    // Other formats are given back without being counted as dropped; only a sample packet that is
    // too short counts.
    if (packet->extendedFormat() != ExtSadcSamples) {
        plexo::Plexo::putPacketBuffer(std::move(packet));
        return;
    }
    if (!hasWholeSamples(*packet)) return drop(std::move(packet));
    {
        // The whole set is copied under one lock, so getSadcValues never returns a mix of two
        // packets.
        std::lock_guard<std::mutex> lock(sadcValues.mutex);
        std::memcpy(sadcValues.values.data(), packet->payload, 4 * SadcChannels);
    }
    plexo::Plexo::putPacketBuffer(std::move(packet));
}

// Stack.

Oskel2Stack::Oskel2Stack(const device::DeviceInfo& info) : Oskel2Board(info, 8), sadcValues(1), firingRates(1) {}

Oskel2Stack::~Oskel2Stack() { stopTransfers(); }

bool Oskel2Stack::setNumberOfChips(std::uint32_t n) {
    // The transfer thread writes the per-chip storage: it is sized only while that thread is stopped.
    if (n == 0 || chipCountFixed || transfersRunning()) return false;
    // A request for 6 chips gives 4 and still returns true. The new arrays start at zero, and a
    // second call is refused.
    numberOfChips = std::min<std::uint32_t>(n, MaxChips);
    sadcValues = std::vector<RateArray<SadcChannels>>(numberOfChips);
    firingRates = std::vector<std::array<RateArray<NeuronsPerCore>, NumCores>>(numberOfChips);
    chipCountFixed = true;
    return true;
}

void Oskel2Stack::requireChip(std::uint32_t chip) const {
    if (chip >= numberOfChips)
        throw std::out_of_range("Chip " + std::to_string(chip) + " is beyond the " + std::to_string(numberOfChips) +
                                " chips of the stack.");
}

void Oskel2Stack::setFpgaOskel2ModuleConfig(Oskel2ModuleConfigGroup group, Oskel2ModuleConfigName name,
                                            std::uint16_t value) {
    if (group == Oskel2ModuleConfigGroup::SadcRateCalc) return;
    sendModuleConfigPacketCommon(packetLayer, group, name, value);
    if (group == Oskel2ModuleConfigGroup::Global && name == Oskel2ModuleConfigName::ENABLE_MASK) {
        // Only sADC (bit 7) and W (bit 2) are tracked on the stack. The full value has already
        // been sent, so other bits reach the board but are not remembered here.
        sadcOutputEnabled = (value >> 7 & 1) != 0;
        westOutputEnabled = (value >> 2 & 1) != 0;
    }
}

void Oskel2Stack::inputInterfaceWriteRaw(std::uint32_t chip, std::vector<std::uint64_t> words) {
    requireChip(chip);
    // The chip number goes into the sixth byte, above the 40-bit word: chip 2 adds 0x020000000000.
    // It is ORed in, so bits from 40 up must be clear in the caller's words.
    for (auto& word : words) word |= std::uint64_t(chip) << 40;
    // At 6 bytes a word, 42 words make 252 payload bytes.
    sendConfigurationWords(packetLayer, words, 6, 42);
}

void Oskel2Stack::writeEvents(BusId bus, std::uint32_t chip, const std::vector<std::uint32_t>& events) {
    requireChip(chip);
    // Bits 29 to 31 hold the bus, bits 23 to 28 the chip, and the low 23 bits stay with the event.
    // For II and chip 2, event 0x45 becomes 0x21000045.
    const std::uint32_t fixed = ((chip << 23) & 0x1F800000) | std::uint32_t(static_cast<std::uint8_t>(bus)) << 29;
    sendEventPairs(packetLayer, events, [fixed](std::uint32_t event) { return (event & 0x7FFFFF) | fixed; });
}

void Oskel2Stack::inputInterfaceWriteEvents(std::uint32_t chip, std::vector<std::uint32_t> events) {
    writeEvents(BusId::II, chip, events);
}

// Grid events go out on the west bus, always addressed to chip 0.
void Oskel2Stack::gridBusWriteEvents(std::vector<std::uint32_t> events) { writeEvents(BusId::W, 0, events); }

void Oskel2Stack::enableOutput(BusId bus, bool enable) {
    // Buses other than W and sADC are ignored: no state changes and no packet is sent.
    if (bus == BusId::W)
        westOutputEnabled = enable;
    else if (bus == BusId::sADC)
        sadcOutputEnabled = enable;
    else
        return;
    // The mask is rebuilt from the two flags, 132 when both are on, so the bits of all other buses
    // go out as 0.
    sendModuleConfigPacketCommon(packetLayer, Oskel2ModuleConfigGroup::Global, Oskel2ModuleConfigName::ENABLE_MASK,
                                 static_cast<std::uint16_t>((westOutputEnabled ? 4 : 0) + (sadcOutputEnabled ? 128 : 0)));
}

bool Oskel2Stack::getOutputEnableStatus(BusId bus) const {
    if (bus == BusId::W) return westOutputEnabled;
    if (bus == BusId::sADC) return sadcOutputEnabled;
    return false;
}

bool Oskel2Stack::sendReset(ResetType type, std::bitset<4> chips) {
    // The four chip bits are passed on as they are, so several chips can be reset with one packet.
    sendResetCommon(packetLayer, type, static_cast<std::uint8_t>(chips.to_ulong()));
    return true;
}

std::array<std::uint32_t, SadcChannels> Oskel2Stack::getSadcValues(std::uint32_t chip) const {
    requireChip(chip);
    return sadcValues[chip].copy();
}

std::uint32_t Oskel2Stack::getSadcValue(std::uint32_t chip, std::uint32_t channel) const {
    requireChip(chip);
    return sadcValues[chip].at(channel);
}

std::array<std::uint32_t, NeuronsPerCore> Oskel2Stack::getFiringRates(std::uint32_t chip, std::uint32_t core) const {
    // The chip has to be checked before it indexes the vector, which does no check of its own.
    requireChip(chip);
    if (core >= NumCores) throw std::out_of_range("Core " + std::to_string(core) + " is beyond the 4 cores of a chip.");
    return firingRates[chip][core].copy();
}

std::uint32_t Oskel2Stack::getFiringRate(std::uint32_t chip, std::uint32_t core, std::uint32_t neuron) const {
    requireChip(chip);
    if (core >= NumCores) throw std::out_of_range("Core " + std::to_string(core) + " is beyond the 4 cores of a chip.");
    // The neuron index is checked by RateArray::at, which throws std::out_of_range.
    return firingRates[chip][core].at(neuron);
}

void Oskel2Stack::receiveRaw(std::unique_ptr<plexo::PacketBuffer> packet) {
    switch (packet->extendedFormat()) {
    case ExtSadcSamples: return handleAdcSampleData(std::move(packet));
    case ExtFiringRates: return handleRateData(std::move(packet));
    default: plexo::Plexo::putPacketBuffer(std::move(packet));
    }
}

// The chip comes from the board's data: one the stack does not have is counted and dropped.
void Oskel2Stack::handleAdcSampleData(std::unique_ptr<plexo::PacketBuffer> packet) {
    const std::uint32_t first = payloadWord(*packet, 0);
    // The first word carries the chip in its top six bits and channel 0 in the other 26:
    // 0x08000005 means chip 2, value 5.
    const std::uint32_t chip = first >> 26;
    if (!hasWholeSamples(*packet) || chip >= sadcValues.size()) return drop(std::move(packet));
    auto& target = sadcValues[chip];
    {
        std::lock_guard<std::mutex> lock(target.mutex);
        std::memcpy(target.values.data(), packet->payload, 4 * SadcChannels);
        // The copy brought the chip bits along in word 0. They are replaced under the same lock,
        // so no reader sees them as part of the value.
        target.values[0] = first & 0x3FFFFFF;
    }
    plexo::Plexo::putPacketBuffer(std::move(packet));
}

void Oskel2Stack::handleRateData(std::unique_ptr<plexo::PacketBuffer> packet) {
    const std::uint32_t first = payloadWord(*packet, 0);
    // Below the chip lie two bits of core and two of quarter. 0x05800007 means chip 1, core 1,
    // quarter 2 and a first rate of 7.
    const std::uint32_t chip = first >> 26, core = first >> 24 & 3, quarter = first >> 22 & 3;
    // Core needs no check, as two bits cannot exceed 3.
    if (!hasWholeSamples(*packet) || chip >= firingRates.size()) return drop(std::move(packet));
    auto& target = firingRates[chip][core];
    {
        std::lock_guard<std::mutex> lock(target.mutex);
        // Each packet updates 64 neurons; quarter 2 fills 128 to 191. NeuronsPerCore must be at
        // least 256 for quarter 3 to fit.
        std::memcpy(target.values.data() + 64 * quarter, packet->payload, 4 * 64);
        // Only the low 20 bits of the first word are the rate, so the address bits are removed
        // here.
        target.values[64 * quarter] = first & 0xFFFFF;
    }
    plexo::Plexo::putPacketBuffer(std::move(packet));
}

}  // namespace oskel2
