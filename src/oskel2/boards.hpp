// The oskel2 boards behind an Opal Kelly module: the single-chip dev board and the stack
// of up to four chips.
#pragma once

#include "device/device_info.hpp"
#include "oskel2/board_common.hpp"
#include "oskel2/model.hpp"
#include "plexo/packet_dispatcher.hpp"

#include <bitset>
#include <memory>
#include <vector>

namespace oskel2 {

// What both boards hold and do alike. Packet handlers run on the transfer thread, which a
// derived board stops (stopTransfers) before its own members go.
class Oskel2Board : public Oskel2Interface {
public:
    // Starts the transfer thread, after which the stack refuses setNumberOfChips.
    bool configureOpalKelly(const std::string& bitFile) override;
    bool resetFpga() override;
    Oskel2Model& getModel() override;
    std::vector<std::uint32_t> outputRead() override;
    double setSadcSamplePeriod_ms(double period) override;
    // Returns the host's stored value, which is 1.0 until a period has been set.
    double getSadcSamplePeriod_ms() const override { return sadcSamplePeriod_ms; }
    std::vector<std::uint64_t> getErrorEvents() override;
    void clearErrorQueue() override;

    // Received packets dropped because they named a chip, core or quarter the board lacks
    // or were too short for their kind.
    std::uint64_t droppedPackets() const { return dropped.count.load(); }
    // Reported when the transfer thread finds the module gone.
    util::Departure& departure() { return readerWriter.departure(); }

protected:
    // errorBytesPerEvent is the size of one error event in a packet: 5 bytes on the dev board, 8
    // on the stack.
    Oskel2Board(const device::DeviceInfo& info, std::size_t errorBytesPerEvent);
    ~Oskel2Board() override;
    // Has to be called in the derived destructor: once that has finished, receiveRaw is no longer
    // implemented and the sample arrays are gone.
    void stopTransfers() { readerWriter.stop(); }
    bool transfersRunning() const { return readerWriter.isRunning(); }
    // Called by getModel right after it has created the model, not on later calls.
    virtual void modelCreated() {}
    // The raw handler of module 1 for what is not common (error packets are taken before).
    virtual void receiveRaw(std::unique_ptr<plexo::PacketBuffer> packet) = 0;
    // Counts the packet and gives its buffer back; for packets of a known kind that cannot be
    // stored.
    void drop(std::unique_ptr<plexo::PacketBuffer> packet);

    // Declared before readerWriter, which is constructed with its two queues. Members are
    // destroyed in reverse order, so the queues also outlive readerWriter.
    plexo::Plexo packetLayer;
    std::unique_ptr<opalkelly::OpalKellyDevice> opalKellyDevice;
    double sadcSamplePeriod_ms = 1.0;
    // Filled on the transfer thread and emptied by callers through getErrorEvents and
    // clearErrorQueue.
    Oskel2ErrorQueue errorQueue;
    DroppedPackets dropped;
    std::shared_ptr<plexo::PacketDispatcher> packetDispatcher;
    // Declared after the device, queues and dispatcher it works with, so it is destroyed before
    // them.
    OkReaderWriter readerWriter;
    // Declared last and so destroyed first, while the board it points to still has its other
    // members.
    std::unique_ptr<Oskel2Model> model;

private:
    // Takes out error packets and passes everything else to receiveRaw.
    void receiveRawEvents(std::unique_ptr<plexo::PacketBuffer> packet);
};

// Serves exactly one chip, so the chip arguments of its methods are ignored; only sendReset looks
// at the chip mask.
class Oskel2DevBoard : public Oskel2Board {
public:
    explicit Oskel2DevBoard(const device::DeviceInfo& info);
    ~Oskel2DevBoard() override;

    std::string getDeviceTypeName() const override { return "OSKEL2 DevBoard"; }
    std::uint32_t getNumberOfChips() const override { return 1; }
    void setFpgaOskel2ModuleConfig(Oskel2ModuleConfigGroup group, Oskel2ModuleConfigName name,
                                   std::uint16_t value) override;
    void inputInterfaceWriteRaw(std::uint32_t chip, std::vector<std::uint64_t> words) override;
    void inputInterfaceWriteEvents(std::uint32_t chip, std::vector<std::uint32_t> events) override;
    // Writes event pairs to any bus; inputInterfaceWriteEvents is this call with BusId::II.
    void otherInterfaceWriteEvents(BusId bus, std::vector<std::uint32_t> events);
    void enableOutput(BusId bus, bool enable) override;
    bool getOutputEnableStatus(BusId bus) const override;
    bool sendReset(ResetType type, std::bitset<4> chips) override;
    std::array<std::uint32_t, SadcChannels> getSadcValues(std::uint32_t chip) const override;
    std::uint32_t getSadcValue(std::uint32_t chip, std::uint32_t channel) const override;
    std::array<std::uint32_t, NeuronsPerCore> getFiringRates(std::uint32_t chip, std::uint32_t core) const override;
    std::uint32_t getFiringRate(std::uint32_t chip, std::uint32_t core, std::uint32_t neuron) const override;
    // Sends to a plexo module of its own, not to the one that takes the board's other packets.
    void calibrationDacWrite(std::uint16_t value);

private:
    void receiveRaw(std::unique_ptr<plexo::PacketBuffer> packet) override;

    // The last mask sent, indexed by BusId value. It starts with all buses off, and enableOutput
    // sends it whole.
    std::bitset<8> outputEnable;
    // Written by receiveRaw on the transfer thread under its own mutex.
    RateArray<SadcChannels> sadcValues;
};
// Only the methods named here are given to reflection, so a new one has to be added by hand.
TRELK_REFLECT_HERE(Oskel2DevBoard) {
    TRELK_METHODS(getDeviceTypeName, getNumberOfChips, configureOpalKelly, resetFpga, getModel,
                  setFpgaOskel2ModuleConfig, inputInterfaceWriteRaw, inputInterfaceWriteEvents, enableOutput,
                  getOutputEnableStatus, outputRead, otherInterfaceWriteEvents, calibrationDacWrite);
};

class Oskel2Stack : public Oskel2Board {
public:
    // Starts with storage for one chip, matching numberOfChips, so the getters work even if the
    // count is never set.
    explicit Oskel2Stack(const device::DeviceInfo& info);
    ~Oskel2Stack() override;

    // Once, before the model exists and the transfer thread runs: 1 to 4 chips (more are 4).
    bool setNumberOfChips(std::uint32_t n);
    std::string getDeviceTypeName() const override { return "OSKEL Stack"; }
    std::uint32_t getNumberOfChips() const override { return numberOfChips; }
    void setFpgaOskel2ModuleConfig(Oskel2ModuleConfigGroup group, Oskel2ModuleConfigName name,
                                   std::uint16_t value) override;
    void inputInterfaceWriteRaw(std::uint32_t chip, std::vector<std::uint64_t> words) override;
    void inputInterfaceWriteEvents(std::uint32_t chip, std::vector<std::uint32_t> events) override;
    void gridBusWriteEvents(std::vector<std::uint32_t> events);
    // Puts bus and chip into the first word of each pair; the second word passes unchanged.
    void writeEvents(BusId bus, std::uint32_t chip, const std::vector<std::uint32_t>& events);
    void enableOutput(BusId bus, bool enable) override;
    bool getOutputEnableStatus(BusId bus) const override;
    bool sendReset(ResetType type, std::bitset<4> chips) override;
    std::array<std::uint32_t, SadcChannels> getSadcValues(std::uint32_t chip) const override;
    std::uint32_t getSadcValue(std::uint32_t chip, std::uint32_t channel) const override;
    std::array<std::uint32_t, NeuronsPerCore> getFiringRates(std::uint32_t chip, std::uint32_t core) const override;
    std::uint32_t getFiringRate(std::uint32_t chip, std::uint32_t core, std::uint32_t neuron) const override;

private:
    // Once a model exists the chip count can no longer change, even if setNumberOfChips was never
    // called.
    void modelCreated() override { chipCountFixed = true; }
    void receiveRaw(std::unique_ptr<plexo::PacketBuffer> packet) override;
    // Throws std::out_of_range for a chip at or beyond numberOfChips; the chip-indexed getters
    // rely on it.
    void requireChip(std::uint32_t chip) const;
    void handleAdcSampleData(std::unique_ptr<plexo::PacketBuffer> packet);
    void handleRateData(std::unique_ptr<plexo::PacketBuffer> packet);

    // Always equals the size of sadcValues and firingRates, which setNumberOfChips replaces
    // together with it.
    std::uint32_t numberOfChips = 1;
    bool chipCountFixed = false;
    // These two flags are the only output states the stack keeps; getOutputEnableStatus reports
    // false for every other bus.
    bool westOutputEnabled = false;
    bool sadcOutputEnabled = false;
    // Indexed by chip. Each element has its own mutex, but the vector itself has none, so it must
    // not be resized while the transfer thread runs.
    std::vector<RateArray<SadcChannels>> sadcValues;
    // Indexed by chip, then core. Each core has its own mutex, so a rate packet locks only the
    // core it updates.
    std::vector<std::array<RateArray<NeuronsPerCore>, NumCores>> firingRates;
};
TRELK_REFLECT_HERE(Oskel2Stack) {
    TRELK_METHODS(setNumberOfChips, getDeviceTypeName, getNumberOfChips, configureOpalKelly, resetFpga, getModel,
                  setFpgaOskel2ModuleConfig, inputInterfaceWriteRaw, inputInterfaceWriteEvents, enableOutput,
                  getOutputEnableStatus, outputRead, gridBusWriteEvents);
};

}  // namespace oskel2
