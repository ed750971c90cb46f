// The tarn test board: one tarn chip behind an Opal Kelly FPGA module that speaks the board
// packet protocol, with an ADC (module 1), the chip interface (2), a DAC (3) and a built-in
// self-test module (5). Optionally a DAVIS camera is driven next to it.
#pragma once

#include "camera/inivation.hpp"
#include "device/device_info.hpp"
#include "opalkelly/opal_kelly_device.hpp"
#include "plexo/modules/adc.hpp"
#include "plexo/modules/dac.hpp"
#include "plexo/ok_reader_writer.hpp"
#include "plexo/plexo.hpp"
#include "tarn/configuration.hpp"
#include "tarn/device_api.hpp"
#include "tarn/event.hpp"
#include "trelk/reflect/reflection.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarn {

namespace testboard {

inline constexpr std::uint8_t adcModule = 1;
inline constexpr std::uint8_t chipModule = 2;
inline constexpr std::uint8_t dacModule = 3;
inline constexpr std::uint8_t bistModule = 5;

// Extended formats of the chip interface's raw packets.
enum ChipPacket : std::uint8_t {
    interfaceWords = 1,
    registerWrites = 3,
    registerReads = 4,
    memoryWrites = 5,
    memoryReads = 6,
    registerValues = 8,
    memoryValues = 9,
    probeReads = 10,
    probeValues = 11,
    bistValues = 12,
};

// The chip-interface packets of a batch of input events: grouped in the board's order
// (interface words, register writes, register reads, memory writes, memory reads, spikes,
// probe reads), each group in input order and cut into packets of at most 256 bytes.
// Throws std::out_of_range, before anything is built, for a field that does not fit its
// place in the word.
std::vector<std::unique_ptr<plexo::PacketBuffer>> packInputEvents(const std::vector<event::InputEvent>& events);

// Appends the events of one packet of the chip interface or the BIST module; packets of
// any other kind, and ones without a whole word, add nothing. Never reads past the
// packet's byte count.
void decodeChipPacket(const plexo::PacketBuffer& packet, std::vector<event::OutputEvent>& events);

}  // namespace testboard

// Every DAC channel spans 0 to 2.5 V.
extern const std::vector<plexo::modules::dac::DacLinearChannelSpec> DacChannelSpecs;

template <class RW>
struct ReaderWriterDevice;
template <class D>
struct ReaderWriterDevice<plexo::OkReaderWriter<D>> {
    using type = D;
};

template <class RW>
class TestboardDriver : public TarnDeviceAPIInterface {
public:
    using Device = typename ReaderWriterDevice<RW>::type;

    // Takes both over and routes modules 1, 2 and 5; sends nothing, starts nothing.
    TestboardDriver(std::unique_ptr<plexo::Plexo> plexo, std::unique_ptr<RW> readerWriter);
    TestboardDriver(const TestboardDriver&) = delete;
    TestboardDriver& operator=(const TestboardDriver&) = delete;
    // Stops the transfer and plot threads and the camera, then releases the device.
    ~TestboardDriver() override;

    // The FPGA module the board's operations use, released after the reader/writer stopped.
    void setOkDevice(std::unique_ptr<Device> device);
    Device* getOkDevice() const { return okDevice.get(); }

    // Reads (and drops) output events on a thread of its own until stopDvsPlot; a second
    // start while it runs does nothing.
    void startDvsPlot();
    void stopDvsPlot();
    std::vector<event::OutputEvent> read() override;
    void write(const std::vector<event::InputEvent>& events) override;
    void writeConfig(std::uint16_t address, std::uint16_t value);
    plexo::modules::adc::Adc& getAdc() { return adc; }
    plexo::modules::dac::Dac& getDac() { return dac; }
    // Loads the FPGA, waits 5 s, pulses the reset and, when asked, starts the transfers.
    // False without a device or when loading failed; a reset that cannot be sent within
    // resetRetryLimit throws std::runtime_error.
    bool configure(std::string bitFile, bool startTransfer);
    bool sendReset();
    // One transfer step; nothing while the transfer thread runs (it does the steps).
    void readWrite();
    // Refused (std::runtime_error with validation's report, nothing sent) as the model's
    // applyConfiguration refuses it.
    void setConfig(const configuration::TarnConfiguration& configuration);
    void pulseReadout();
    void enableBist();
    void disableBist();
    void startBist();
    void pulseBias();
    void openDavis(const device::DeviceInfo& info);
    void closeDavis();
    void writeBistConfig(std::uint16_t address, std::uint16_t value);
    void writeRoute();
    void assertReset();
    void deassertReset();
    void resetRegisters();

    RW& getReaderWriter() { return *readerWriter; }
    bool plotRunning() const { return plotting.load(); }
    bool davisOpen() const;

    // Pause between loading the FPGA and the reset pulse (5 s on the board), and how long
    // the reset pulse is retried before configure fails; tests shorten them.
    std::chrono::milliseconds configurePause{5000};
    std::chrono::milliseconds resetRetryLimit{10000};

private:
    void action(std::uint8_t module, std::uint16_t code);
    bool setReset(std::uint32_t value);

    std::atomic<bool> plotting{false};
    std::unique_ptr<Device> okDevice;
    std::unique_ptr<plexo::Plexo> packetLayer;
    plexo::PacketQueue chipQueue;
    plexo::PacketQueue adcQueue;
    plexo::modules::adc::Adc adc;
    plexo::modules::dac::Dac dac;
    std::unique_ptr<RW> readerWriter;
    std::mutex transferMutex;  // one transfer step at a time
    std::mutex plotMutex;
    std::thread plotThread;
    mutable std::mutex cameraMutex;
    std::unique_ptr<camera::inivation::Davis> camera;
};

using OkTestboardDriver = TestboardDriver<plexo::OkReaderWriter<opalkelly::OpalKellyDevice>>;
extern template class TestboardDriver<plexo::OkReaderWriter<opalkelly::OpalKellyDevice>>;

// Opens the test board at this USB bus and address (its FPGA not loaded).
std::unique_ptr<OkTestboardDriver> openTestboard(std::uint16_t bus, std::uint16_t address);

}  // namespace tarn

template <class RW>
struct trelk::Reflect<tarn::TestboardDriver<RW>> : ::trelk::Declaration<tarn::TestboardDriver<RW>> {
    using T = tarn::TestboardDriver<RW>;
    static std::string name() { return "tarn::TestboardDriver"; }
    // readWrite is declared twice: both entries keep their wire index.
    static constexpr auto methods() {
        return trelk::entries(
            trelk::method("startDvsPlot", &T::startDvsPlot), trelk::method("read", &T::read),
            trelk::method("write", &T::write), trelk::method("writeConfig", &T::writeConfig),
            trelk::method("getAdc", &T::getAdc), trelk::method("getDac", &T::getDac),
            trelk::method("configure", &T::configure), trelk::method("sendReset", &T::sendReset),
            trelk::method("readWrite", &T::readWrite), trelk::method("setConfig", &T::setConfig),
            trelk::method("pulseReadout", &T::pulseReadout), trelk::method("enableBist", &T::enableBist),
            trelk::method("disableBist", &T::disableBist), trelk::method("startBist", &T::startBist),
            trelk::method("pulseBias", &T::pulseBias), trelk::method("openDavis", &T::openDavis),
            trelk::method("closeDavis", &T::closeDavis), trelk::method("writeBistConfig", &T::writeBistConfig),
            trelk::method("writeRoute", &T::writeRoute), trelk::method("assertReset", &T::assertReset),
            trelk::method("deassertReset", &T::deassertReset), trelk::method("readWrite", &T::readWrite),
            trelk::method("resetRegisters", &T::resetRegisters));
    }
};
