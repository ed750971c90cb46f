// velto_sim: simulated devices and the test hooks (velto_sim.testkit) for velto's tests,
// benchmarks and demo, in a module of its own (never part of velto). Cameras plugged here
// join the process's emulated USB bus, where velto's device node finds them; the process
// runs under umockdev-wrapper.
#include "sim/event_camera.hpp"
#include "sim/fx3_boot_loader.hpp"
#include "sim/fx_tree_firmware.hpp"
#include "sim/oskel1_board.hpp"
#include "sim/pelmo_chip.hpp"
#include "sim/tarn2_chip.hpp"
#include "sim/tarn_chip.hpp"
#include "sim/tarn_test_board.hpp"
#include "sim/umockdev_bus.hpp"
#include "sim/python/testkit.hpp"
#include "trelk/python/binder.hpp"
#include "trelk/python/local.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace {

struct PluggedCamera {
    std::shared_ptr<sim::EventCamera> camera;
    std::shared_ptr<sim::PluggedDevice> device;
};

struct PluggedOskel1Board {
    std::shared_ptr<sim::Oskel1Board> board;
    std::shared_ptr<sim::PluggedDevice> device;
};

struct PluggedPelmoKit {
    std::shared_ptr<sim::PelmoKitFirmware> kit;
    std::shared_ptr<sim::PluggedDevice> device;
};

struct PluggedTarnKit {
    std::shared_ptr<sim::TarnKitFirmware> kit;
    std::shared_ptr<sim::PluggedDevice> device;
};

struct PluggedTarn2Kit {
    std::shared_ptr<sim::Tarn2KitFirmware> kit;
    std::shared_ptr<sim::PluggedDevice> device;
};

struct PluggedTarnTestBoard {
    std::shared_ptr<sim::TarnTestBoard> board;
    std::shared_ptr<sim::PluggedDevice> device;
};

// An FX3 without firmware in its boot loader; the program it boots is an FX-tree dev kit.
struct EmptyFx3 {
    std::shared_ptr<sim::Fx3BootLoader> loader;
    std::shared_ptr<sim::FxTreeFirmware> firmware;
};

py::bytes toBytes(const std::vector<std::uint8_t>& data) {
    return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

sim::CameraModel model(const std::string& typeName) {
    if (typeName == "Davis 240") return sim::CameraModel::davis240();
    if (typeName == "Davis 346") return sim::CameraModel::davis346();
    if (typeName == "DVXplorer") return sim::CameraModel::dvXplorer();
    throw std::invalid_argument("No simulated camera of type " + typeName);
}

const trelk::python::ExtensionApi* veltoApi = nullptr;

}  // namespace

const trelk::python::ExtensionApi& testkit::velto() { return *veltoApi; }

PYBIND11_MODULE(velto_sim, m) {
    // The testkit's classes and hooks under velto_sim, their remote rules in velto's node.
    veltoApi = &trelk::python::adoptExtensionApi();
    trelk::python::setRootModule(m);
    trelk::python::installWaitCheck();
    trelk::python::Binder::getInstance().bindModule(m);

    m.def("available", &sim::UmockdevBus::available);
    py::class_<PluggedCamera>(m, "Camera")
        .def_property_readonly("bus_number", [](const PluggedCamera& c) { return c.device->busNumber(); })
        .def_property_readonly("device_address", [](const PluggedCamera& c) { return c.device->deviceAddress(); })
        .def_property_readonly("width", [](const PluggedCamera& c) { return c.camera->model().width; })
        .def_property_readonly("height", [](const PluggedCamera& c) { return c.camera->model().height; })
        .def_property_readonly("streaming", [](const PluggedCamera& c) { return c.camera->streaming(); })
        .def("config_writes",
             [](const PluggedCamera& c) {
                 py::list writes;
                 for (const auto& w : c.camera->configWrites()) writes.append(py::make_tuple(w.module, w.parameter, w.value));
                 return writes;
             })
        .def("unplug", [](PluggedCamera& c) { c.device->unplug(); });
    m.def(
        "plug_camera",
        [](const std::string& typeName, const std::string& serial, double eventsPerSecond) {
            sim::CameraOptions options;
            options.eventsPerSecond = eventsPerSecond;
            auto camera = std::make_shared<sim::EventCamera>(model(typeName), serial, options);
            auto device = sim::UmockdevBus::instance().plug(camera);
            return PluggedCamera{camera, device};
        },
        py::arg("type_name"), py::arg("serial"), py::arg("events_per_second") = 100000.0);
    py::class_<PluggedOskel1Board>(m, "Oskel1Board")
        .def_property_readonly("bus_number", [](const PluggedOskel1Board& b) { return b.device->busNumber(); })
        .def_property_readonly("device_address", [](const PluggedOskel1Board& b) { return b.device->deviceAddress(); })
        .def_property_readonly("streaming", [](const PluggedOskel1Board& b) { return b.board->streaming(); })
        .def("config_writes",
             [](const PluggedOskel1Board& b) {
                 py::list writes;
                 for (const auto& w : b.board->configWrites()) writes.append(py::make_tuple(w.module, w.parameter, w.value));
                 return writes;
             })
        // Chip-content requests in order: (selected chip, words).
        .def("batches",
             [](const PluggedOskel1Board& b) {
                 py::list batches;
                 for (const auto& batch : b.board->batches()) batches.append(py::make_tuple(batch.chip, batch.words));
                 return batches;
             })
        // The CAM entry a chip holds: (input neuron address, synapse type), or None.
        .def("cam",
             [](const PluggedOskel1Board& b, int chip, std::uint16_t neuron, std::uint8_t camId) -> py::object {
                 const auto e = b.board->cam(chip, neuron, camId);
                 if (!e) return py::none();
                 return py::make_tuple(e->inputNeuronAddr, e->synapseType);
             })
        // The SRAM entry: (virtual core, sx, dx, sy, dy, destination cores), or None.
        .def("sram",
             [](const PluggedOskel1Board& b, int chip, std::uint16_t neuron, std::uint8_t sramId) -> py::object {
                 const auto e = b.board->sram(chip, neuron, sramId);
                 if (!e) return py::none();
                 return py::make_tuple(e->virtualCoreId, e->sx, e->dx, e->sy, e->dy, e->destinationCore);
             })
        // Bias writes: (chip, address, board coarse, fine, sexN).
        .def("bias_writes",
             [](const PluggedOskel1Board& b) {
                 py::list writes;
                 for (const auto& [chip, word] : b.board->biasWrites()) {
                     const auto bias = camera::access::oskel1::parseBias(word);
                     writes.append(py::make_tuple(chip, bias.address, bias.coarseValue, bias.fineValue, bias.sexN));
                 }
                 return writes;
             })
        .def("fpga_word", [](const PluggedOskel1Board& b, std::uint32_t a) { return b.board->fpgaWord(a); })
        .def("poisson_rate", [](const PluggedOskel1Board& b, std::uint16_t n) { return b.board->poissonRate(n); })
        // Spikes as (chip, core, neuron, timestamp).
        .def("emit_spikes",
             [](PluggedOskel1Board& b, const std::vector<std::tuple<int, int, int, std::int64_t>>& spikes) {
                 std::vector<sim::Oskel1Board::SpikeOut> out;
                 for (const auto& [chip, core, neuron, t] : spikes)
                     out.push_back({std::uint8_t(chip), std::uint8_t(core), std::uint16_t(neuron), t});
                 b.board->emitSpikes(out);
             })
        .def("emit_wrap", [](PluggedOskel1Board& b, std::int64_t t) { b.board->emitWrap(t); })
        .def("unplug", [](PluggedOskel1Board& b) { b.device->unplug(); });
    m.def(
        "plug_oskel1_board",
        [](const std::string& serial, std::int16_t logicVersion) {
            auto board = std::make_shared<sim::Oskel1Board>(serial, logicVersion);
            auto device = sim::UmockdevBus::instance().plug(board);
            return PluggedOskel1Board{board, device};
        },
        py::arg("serial"), py::arg("logic_version") = 1);
    py::class_<PluggedPelmoKit>(m, "PelmoKit")
        .def_property_readonly("bus_number", [](const PluggedPelmoKit& k) { return k.device->busNumber(); })
        .def_property_readonly("device_address", [](const PluggedPelmoKit& k) { return k.device->deviceAddress(); })
        // Every SPI command the chip received: (write, address, words).
        .def("spi_commands",
             [](const PluggedPelmoKit& k) {
                 py::list commands;
                 for (const auto& c : k.kit->chip->commands()) commands.append(py::make_tuple(c.write, c.address, c.data));
                 return commands;
             })
        .def("input_spikes",
             [](const PluggedPelmoKit& k) {
                 py::list spikes;
                 for (const auto& s : k.kit->chip->inputSpikes()) spikes.append(py::make_tuple(s.neuron, s.timestamp));
                 return spikes;
             })
        .def("register", [](const PluggedPelmoKit& k, std::uint8_t a) { return k.kit->chip->registerValue(a); })
        .def("memory", [](const PluggedPelmoKit& k, std::uint32_t a) { return k.kit->chip->memoryValue(a); })
        .def("set_spike_delay", [](PluggedPelmoKit& k, std::uint32_t d) { k.kit->chip->setSpikeDelay(d); })
        .def("set_readout_values",
             [](PluggedPelmoKit& k, const std::vector<std::int16_t>& v) { k.kit->chip->setReadoutValues(v); })
        .def("set_adc_input", [](PluggedPelmoKit& k, std::uint8_t mux, std::uint16_t value) {
            k.kit->ads1119->setInput(mux, value);
        })
        .def("unplug", [](PluggedPelmoKit& k) { k.device->unplug(); });
    m.def("plug_pelmo_kit", [](const std::string& serial) {
        auto kit = std::make_shared<sim::PelmoKitFirmware>(serial);
        auto device = sim::UmockdevBus::instance().plug(kit->board);
        return PluggedPelmoKit{kit, device};
    });
    py::class_<PluggedTarn2Kit>(m, "Tarn2Kit")
        .def_property_readonly("bus_number", [](const PluggedTarn2Kit& k) { return k.device->busNumber(); })
        .def_property_readonly("device_address", [](const PluggedTarn2Kit& k) { return k.device->deviceAddress(); })
        .def("words", [](const PluggedTarn2Kit& k) { return k.kit->chip->words(); })
        .def("event_count", [](const PluggedTarn2Kit& k) { return k.kit->chip->events().size(); })
        .def("malformed_runs", [](const PluggedTarn2Kit& k) { return k.kit->chip->malformedRuns(); })
        .def("actions", [](const PluggedTarn2Kit& k) { return k.kit->chip->actions(); })
        .def("config_writes", [](const PluggedTarn2Kit& k) { return k.kit->chip->configWrites(); })
        .def("register_value", [](const PluggedTarn2Kit& k, std::uint8_t layer, std::uint8_t type,
                                  std::uint8_t index) { return k.kit->chip->registerValue(layer, type, index); })
        .def("emit", [](const PluggedTarn2Kit& k, const std::vector<std::uint64_t>& words) { k.kit->chip->emit(words); })
        .def("dac_output", [](const PluggedTarn2Kit& k, std::uint8_t channel) { return k.kit->dac7678->output(channel); })
        // ADC input of a multiplexer code (single-ended input i is code 3 + i).
        .def("set_io_adc_input", [](const PluggedTarn2Kit& k, std::uint8_t mux, std::uint16_t value) {
            k.kit->ioAdc->setInput(mux, value);
        })
        .def("set_core_adc_input", [](const PluggedTarn2Kit& k, std::uint8_t mux, std::uint16_t value) {
            k.kit->coreAdc->setInput(mux, value);
        })
        .def("unplug", [](PluggedTarn2Kit& k) { k.device->unplug(); });
    m.def(
        "plug_tarn2_kit",
        [](const std::string& serial, std::uint8_t chipSetId) {
            auto kit = std::make_shared<sim::Tarn2KitFirmware>(serial, chipSetId);
            auto device = sim::UmockdevBus::instance().plug(kit->board);
            return PluggedTarn2Kit{kit, device};
        },
        py::arg("serial"), py::arg("chip_set_id") = sim::Tarn2KitIds::chipSetId);
    py::class_<PluggedTarnKit>(m, "TarnKit")
        .def_property_readonly("bus_number", [](const PluggedTarnKit& k) { return k.device->busNumber(); })
        .def_property_readonly("device_address", [](const PluggedTarnKit& k) { return k.device->deviceAddress(); })
        // Words received in packets of a kind: "input_interface", "register_write",
        // "register_read", "memory_write", "memory_read", "spike" or "probe_read".
        .def("words",
             [](const PluggedTarnKit& k, const std::string& kind) {
                 static const std::map<std::string, sim::TarnChip::Kind> kinds{
                     {"input_interface", sim::TarnChip::inputInterface}, {"register_write", sim::TarnChip::registerWrite},
                     {"register_read", sim::TarnChip::registerRead},     {"memory_write", sim::TarnChip::memoryWrite},
                     {"memory_read", sim::TarnChip::memoryRead},         {"spike", sim::TarnChip::spike},
                     {"probe_read", sim::TarnChip::probeRead}};
                 const auto found = kinds.find(kind);
                 if (found == kinds.end()) throw std::invalid_argument("No packet kind " + kind);
                 return k.kit->chip->words(found->second);
             })
        .def("actions", [](const PluggedTarnKit& k) { return k.kit->chip->actions(); })
        .def("config_writes", [](const PluggedTarnKit& k) { return k.kit->chip->configWrites(); })
        .def("routes", [](const PluggedTarnKit& k) { return k.kit->chip->routes(); })
        .def("register_value",
             [](const PluggedTarnKit& k, std::uint8_t layer, std::uint8_t index) {
                 return k.kit->chip->registerValue(layer, index);
             })
        .def("memory_value",
             [](const PluggedTarnKit& k, std::uint8_t layer, std::uint16_t address) {
                 return k.kit->chip->memoryValue(layer, address);
             })
        .def("emit", [](const PluggedTarnKit& k, const std::vector<std::uint64_t>& words) { k.kit->chip->emit(words); })
        // Inputs of the INA226 monitor at an I2C address.
        .def("set_bus_voltage",
             [](const PluggedTarnKit& k, std::uint32_t address, double volts) {
                 k.kit->monitor(address).setBusVoltage(volts);
             })
        .def("set_shunt_voltage",
             [](const PluggedTarnKit& k, std::uint32_t address, double volts) {
                 k.kit->monitor(address).setShuntVoltage(volts);
             })
        .def("monitor_register",
             [](const PluggedTarnKit& k, std::uint32_t address, std::uint8_t reg) { return k.kit->monitor(address).reg(reg); })
        .def("unplug", [](PluggedTarnKit& k) { k.device->unplug(); });
    // A tarn dev kit; with monitor addresses, a mirel dev kit with INA226 monitors there.
    m.def(
        "plug_tarn_kit",
        [](const std::string& serial, const std::vector<std::uint32_t>& monitors) {
            auto kit = std::make_shared<sim::TarnKitFirmware>(serial, monitors);
            auto device = sim::UmockdevBus::instance().plug(kit->board);
            return PluggedTarnKit{kit, device};
        },
        py::arg("serial"), py::arg("monitors") = std::vector<std::uint32_t>{});
    py::class_<EmptyFx3>(m, "EmptyFx3")
        .def_property_readonly("entry_address", [](const EmptyFx3& f) { return f.loader->entryAddress(); })
        .def("ram", [](const EmptyFx3& f, std::uint32_t address, std::size_t size) {
            return toBytes(f.loader->ram(address, size));
        })
        // True once the booted dev kit is on the bus.
        .def("wait_for_firmware", [](const EmptyFx3& f, double seconds) {
            py::gil_scoped_release release;
            return f.loader->waitForFirmware(std::chrono::milliseconds(std::int64_t(seconds * 1000))) != nullptr;
        })
        .def("flash", [](const EmptyFx3& f, std::uint32_t address, std::uint32_t size) {
            return toBytes(f.firmware->flash(address, size));
        })
        .def("fpga_bitstream", [](const EmptyFx3& f) { return toBytes(f.firmware->fpgaBitstream()); })
        .def("unplug", [](EmptyFx3& f) { f.loader.reset(); });
    m.def("plug_empty_fx3", [](const std::string& bootSerial, const std::string& kitSerial) {
        auto kit = std::make_shared<sim::FxBoard>(sim::FxBoard::devKitProductId, kitSerial);
        auto firmware = sim::FxTreeFirmware::install(*kit);
        return EmptyFx3{std::make_shared<sim::Fx3BootLoader>(bootSerial, kit), firmware};
    });
    py::class_<PluggedTarnTestBoard>(m, "TarnTestBoard")
        .def_property_readonly("bus_number", [](const PluggedTarnTestBoard& b) { return b.device->busNumber(); })
        .def_property_readonly("device_address", [](const PluggedTarnTestBoard& b) { return b.device->deviceAddress(); })
        // Every word the chip interface received: (extended format, or -1 for event words; word).
        .def("words",
             [](const PluggedTarnTestBoard& b) {
                 py::list words;
                 for (const auto& w : b.board->chip->words()) words.append(py::make_tuple(w.kind, w.value));
                 return words;
             })
        .def("actions", [](const PluggedTarnTestBoard& b) { return b.board->chip->actions(); })
        .def("routes", [](const PluggedTarnTestBoard& b) { return b.board->chip->routes(); })
        .def("config_writes", [](const PluggedTarnTestBoard& b) { return b.board->chip->configWrites(); })
        .def("bist_actions", [](const PluggedTarnTestBoard& b) { return b.board->bist->actions(); })
        .def("emit", [](const PluggedTarnTestBoard& b, const std::vector<std::uint64_t>& words) { b.board->chip->emit(words); })
        .def("set_bist_results",
             [](const PluggedTarnTestBoard& b, const std::vector<std::uint64_t>& records) { b.board->bist->setResults(records); })
        .def("wire_ins", [](const PluggedTarnTestBoard& b) { return b.board->module->wireIns(); })
        .def("configurations", [](const PluggedTarnTestBoard& b) { return b.board->module->stats().configurations; })
        .def("unplug", [](PluggedTarnTestBoard& b) { b.device->unplug(); });
    m.def("plug_tarn_test_board", [](const std::string& serial) {
        auto board = std::make_shared<sim::TarnTestBoard>(serial);
        auto device = sim::UmockdevBus::instance().plug(board->module);
        return PluggedTarnTestBoard{board, device};
    });
    m.def("tarn2_spike_word", &sim::Tarn2Chip::spikeWord);
    m.def("tarn2_dvs_word", &sim::Tarn2Chip::dvsWord);
    // Event k of a camera type's pattern: (x, y, polarity, timestamp).
    m.def("pattern_event", [](const std::string& typeName, std::uint64_t k, double eventsPerSecond) {
        const auto e = sim::patternEvent(k, model(typeName), 0, eventsPerSecond);
        return py::make_tuple(e.x, e.y, e.polarity, e.timestamp);
    });
}
