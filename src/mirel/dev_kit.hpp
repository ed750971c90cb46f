// The mirel dev kit: the CNN chips' FX3 dev kit with the mirel model and chip
// module, and three INA226 monitors on its I2C bus for the chip's RAM, logic and I/O
// supplies. Opened through the device registry as "MirelDevKit"; it comes up running, with
// the chip initialised and the monitors set up.
#pragma once

#include "cnn/fx_dev_kit.hpp"
#include "device/device_info.hpp"
#include "device/discoverer.hpp"
#include "mirel/event.hpp"
#include "mirel/model.hpp"
#include "mirel/plexo_module.hpp"
#include "plexo/modules/ina226.hpp"
#include "trelk/reflect/reflection.hpp"
#include "trelk/node/store_holder.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace mirel {

inline constexpr const char* MIREL_BOARD_NAME = "MirelDevKit";

namespace event {
// The bus voltages, currents and powers among a monitor's values, as measurements of the
// channel; shunt voltages and register values give none.
std::vector<Measurement> decodeMonitorData(std::uint8_t channel,
                                           const std::vector<plexo::monitor::ina226::OutputEvent>& values);
}  // namespace event

class MirelDevKit {
public:
    struct MonitorIds {
        static constexpr std::uint32_t ram = 0x40, logic = 0x41, io = 0x44;
    };
    struct Channels {
        static constexpr std::uint8_t ram = 0, logic = 1, io = 4;
    };
    static constexpr double shuntOhms = 0.002;
    // A monitor that leaves a measure request unanswered for this long is reported silent.
    static constexpr std::chrono::milliseconds replyLimit{2000};

    // Opens the board at the info's USB bus number and device address, starts its transfer
    // thread, initialises the chip (about 2.3 s) and sets up the monitors. A failure on the
    // way stops what runs and releases what was built before it propagates.
    explicit MirelDevKit(const device::DeviceInfo& info);
    ~MirelDevKit() = default;
    MirelDevKit(const MirelDevKit&) = delete;
    MirelDevKit& operator=(const MirelDevKit&) = delete;

    MirelModel& getModel() { return kit.getModel(); }
    trelk::BoxedPtr getModelSinkNode() { return kit.getModelSinkNode(); }
    MirelModel::SourceNode& getModelSourceNode() { return kit.getModelSourceNode(); }
    cnn::FxDevKitWrapper& getBoardWrapper() { return kit.getBoardWrapper(); }
    plexo::PlexoReaderWriter& getReaderWriter() { return kit.getReaderWriter(); }
    void startReaderWriter() { kit.startReaderWriter(); }
    void stopReaderWriter() { kit.stopReaderWriter(); }
    void readWrite() { kit.readWrite(); }
    PlexoModule& getIoModule() { return kit.getIoModule(); }
    plexo::modules::cluster::Cluster& getCluster() { return kit.getCluster(); }
    plexo::modules::atismodule::AtisModule& getAtisModule() { return kit.getAtisModule(); }

    // Each asks one monitor for one value and returns at once; readMeasurements collects it.
    void measureRamVoltage() { measure(ram, &Ina226::issueReadBusVoltage); }
    void measureRamCurrent() { measure(ram, &Ina226::issueReadCurrent); }
    void measureRamPower() { measure(ram, &Ina226::issueReadPower); }
    void measureLogicVoltage() { measure(logic, &Ina226::issueReadBusVoltage); }
    void measureLogicCurrent() { measure(logic, &Ina226::issueReadCurrent); }
    void measureLogicPower() { measure(logic, &Ina226::issueReadPower); }
    void measureIoVoltage() { measure(io, &Ina226::issueReadBusVoltage); }
    void measureIoCurrent() { measure(io, &Ina226::issueReadCurrent); }
    void measureIoPower() { measure(io, &Ina226::issueReadPower); }
    // The answers that have arrived, RAM, logic, then I/O, each monitor's in reply order;
    // waits for nothing. A monitor that does not answer contributes nothing: once it has left
    // a request unanswered for replyLimit, its overdue requests are forgotten and it is
    // reported on the log category "mirel::MirelDevKit", once until it answers again.
    std::vector<event::Measurement> readMeasurements();

    // Starts the transfer thread, initialises the chip and sets up the monitors.
    void init();
    // Configures and calibrates the three monitors.
    void monitorInit();

private:
    using Ina226 = plexo::monitor::ina226::Ina226;
    struct Monitor {
        Monitor(std::uint32_t address, std::uint8_t channel, const char* supply,
                plexo::MasterSlaveInterface& i2c)
            : driver(address, i2c), channel(channel), supply(supply) {}
        Ina226 driver;
        std::uint8_t channel;
        const char* supply;
        std::deque<std::chrono::steady_clock::time_point> pending;  // requests not yet answered
        bool silent = false;  // reported silent and not heard from since
    };
    enum MonitorIndex { ram, logic, io };
    // Stops the transfer thread before the monitors its handlers feed are gone.
    struct StopFirst {
        plexo::PlexoReaderWriter& readerWriter;
        ~StopFirst() { readerWriter.stop(); }
    };

    void measure(MonitorIndex monitor, void (Ina226::*issue)());

    cnn::FxDevKit<MirelModel, PlexoModule> kit;
    std::array<Monitor, 3> monitors;
    std::mutex measureMutex;
    StopFirst stopFirst{kit.getReaderWriter()};
};

// The attached mirel dev kits (USB 0x04B4:0x5BC1), typed "MirelDevKit".
class MirelDiscoverer : public device::UsbDiscoverer {
public:
    MirelDiscoverer();
    std::vector<device::DeviceInfo> getDevices() const override;
};

}  // namespace mirel

TRELK_REFLECT(mirel::MirelDevKit) {
    static std::string name() { return "mirel::MirelDevKit"; }
    static constexpr auto methods() {
        return trelk::entries(
            trelk::method("get_model", &T::getModel), trelk::method("getModelSinkNode", &T::getModelSinkNode),
            trelk::method("getModelSourceNode", &T::getModelSourceNode),
            trelk::method("get_board_wrapper", &T::getBoardWrapper),
            trelk::method("get_reader_writer", &T::getReaderWriter),
            trelk::method("start_reader_writer", &T::startReaderWriter),
            trelk::method("stop_reader_writer", &T::stopReaderWriter), trelk::method("read_write", &T::readWrite),
            trelk::method("measureRamVoltage", &T::measureRamVoltage),
            trelk::method("measureRamCurrent", &T::measureRamCurrent),
            trelk::method("measureRamPower", &T::measureRamPower),
            trelk::method("measureLogicVoltage", &T::measureLogicVoltage),
            trelk::method("measureLogicCurrent", &T::measureLogicCurrent),
            trelk::method("measureLogicPower", &T::measureLogicPower),
            trelk::method("measureIoVoltage", &T::measureIoVoltage),
            trelk::method("measureIoCurrent", &T::measureIoCurrent), trelk::method("measureIoPower", &T::measureIoPower),
            trelk::method("readMeasurements", &T::readMeasurements), trelk::method("get_io_module", &T::getIoModule),
            trelk::method("getCluster", &T::getCluster), trelk::method("getAtisModule", &T::getAtisModule));
    }
};

TRELK_SERVED_ELSEWHERE(mirel::MirelDevKit);
