// velto_sim: simulated devices and the test hooks (velto_sim.testkit) for velto's tests,
// benchmarks and demo, in a module of its own (never part of velto). Cameras plugged here
// join the process's emulated USB bus, where velto's device node finds them; the process
// runs under umockdev-wrapper.
#include "sim/event_camera.hpp"
#include "sim/fx3_boot_loader.hpp"
#include "sim/fx_tree_firmware.hpp"
#include "sim/oskel1_board.hpp"
#include "sim/oskel2_fpga.hpp"
#include "sim/pelmo_chip.hpp"
#include "sim/tarn2_chip.hpp"
#include "sim/tarn_chip.hpp"
#include "sim/tarn_test_board.hpp"
#include "sim/umockdev_bus.hpp"
#include "sim/python/testkit.hpp"
#include "trelk/python/binder.hpp"
#include "trelk/python/fork_count.hpp"
#include "trelk/python/local.hpp"
#include "trelk/python/module_entry.hpp"
#include "trelk/python/released_lock.hpp"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace {

// A simulated device and the plug that keeps it (or its board) on the emulated bus.
template <class F>
struct Plugged {
    std::shared_ptr<F> firmware;
    std::shared_ptr<sim::PluggedDevice> device;
};

using Camera = Plugged<sim::EventCamera>;
using Oskel1Board = Plugged<sim::Oskel1Board>;
using Oskel2Board = Plugged<sim::Oskel2Module>;
using PelmoKit = Plugged<sim::PelmoKitFirmware>;
using TarnKit = Plugged<sim::TarnKitFirmware>;
using Tarn2Kit = Plugged<sim::Tarn2KitFirmware>;
using TarnTestBoard = Plugged<sim::TarnTestBoard>;

template <class F, class... Args>
std::shared_ptr<F> make(Args... args) {
    return std::make_shared<F>(std::move(args)...);
}

// What goes on the bus when the device is itself the USB function.
constexpr auto itself = [](const auto& device) { return device; };

// Binds the function `plugName`: it makes a device of its arguments and plugs what `onBus`
// selects of it (a member pointer or a function), returning its handle.
template <class F, class... Args, class OnBus, class... Extra>
void defPlug(py::module& m, const char* plugName, std::shared_ptr<F> (*makeDevice)(Args...), OnBus onBus,
             const Extra&... extra) {
    m.def(
        plugName,
        [makeDevice, onBus](Args... args) {
            auto firmware = makeDevice(std::move(args)...);
            auto device = sim::UmockdevBus::instance().plug(std::invoke(onBus, firmware));
            return Plugged<F>{std::move(firmware), std::move(device)};
        },
        extra...);
}

// Binds the handle class `className` with what every handle has (bus_number,
// device_address, unplug) and its plug function (defPlug). The class is returned for the
// device's own methods.
template <class F, class... Args, class OnBus, class... Extra>
py::class_<Plugged<F>> bindPlugged(py::module& m, const char* className, const char* plugName,
                                   std::shared_ptr<F> (*makeDevice)(Args...), OnBus onBus, const Extra&... extra) {
    py::class_<Plugged<F>> handle(m, className);
    handle.def_property_readonly("bus_number", [](const Plugged<F>& p) { return p.device->busNumber(); })
        .def_property_readonly("device_address", [](const Plugged<F>& p) { return p.device->deviceAddress(); })
        .def("unplug", [](Plugged<F>& p) { p.device->unplug(); });
    defPlug(m, plugName, makeDevice, onBus, extra...);
    return handle;
}

// An FX3 without firmware in its boot loader; the program it boots is an FX-tree dev kit.
struct EmptyFx3 {
    std::shared_ptr<sim::Fx3BootLoader> loader;
    std::shared_ptr<sim::FxTreeFirmware> firmware;
};

py::bytes toBytes(const std::vector<std::uint8_t>& data) {
    return py::bytes(reinterpret_cast<const char*>(data.data()), data.size());
}

// Configuration writes as (module, parameter, value).
template <class Writes>
py::list configWriteList(const Writes& writes) {
    py::list list;
    for (const auto& w : writes) list.append(py::make_tuple(w.module, w.parameter, w.value));
    return list;
}

sim::CameraModel model(const std::string& typeName) {
    if (typeName == "Davis 240") return sim::CameraModel::davis240();
    if (typeName == "Davis 346") return sim::CameraModel::davis346();
    if (typeName == "DVXplorer") return sim::CameraModel::dvXplorer();
    throw std::invalid_argument("No simulated camera of type " + typeName);
}

// A camera's events per second: finite and above 0.
void checkRate(double eventsPerSecond) {
    if (!(eventsPerSecond > 0 && std::isfinite(eventsPerSecond)))
        throw std::invalid_argument("events_per_second must be a finite number above 0");
}

std::shared_ptr<sim::EventCamera> makeCamera(const std::string& typeName, const std::string& serial, double eventsPerSecond) {
    checkRate(eventsPerSecond);
    sim::CameraOptions options;
    options.eventsPerSecond = eventsPerSecond;
    return std::make_shared<sim::EventCamera>(model(typeName), serial, options);
}

std::shared_ptr<sim::Oskel2Module> makeOskel2DevBoard(std::string serial) {
    return std::make_shared<sim::Oskel2Module>(sim::makeOskel2Module(false, 1, serial));
}

std::shared_ptr<sim::Oskel2Module> makeOskel2Stack(std::string serial, std::uint32_t chips) {
    return std::make_shared<sim::Oskel2Module>(sim::makeOskel2Module(true, chips, serial));
}

// What the oskel2 FPGA received and answers, the same for the dev board and the stack.
void bindOskel2Board(py::class_<Oskel2Board>& board) {
    // The 64-bit configuration words a chip received since its last power cycle, from `start` on.
    board.def("words",
              [](const Oskel2Board& b, std::uint32_t chip, std::size_t start) {
                  auto words = b.firmware->fpga->words(chip);
                  words.erase(words.begin(), words.begin() + std::ptrdiff_t(std::min(start, words.size())));
                  return words;
              },
              py::arg("chip"), py::arg("start") = 0)
        .def("word_count", [](const Oskel2Board& b, std::uint32_t chip) { return b.firmware->fpga->wordCount(chip); })
        // Chip resets: (type, chip mask).
        .def("resets",
             [](const Oskel2Board& b) {
                 py::list resets;
                 for (const auto& r : b.firmware->fpga->resets()) resets.append(py::make_tuple(r.type, r.chips));
                 return resets;
             })
        .def("set_sadc_values", [](const Oskel2Board& b, std::uint32_t chip, const std::array<std::uint32_t, 64>& values) {
            b.firmware->fpga->setSadcValues(chip, values);
        });
}

const trelk::python::ExtensionApi* veltoApi = nullptr;

}  // namespace

const trelk::python::ExtensionApi& testkit::velto() { return *veltoApi; }

VELTO_MODULE(velto_sim, m) {
    trelk::python::shareForkCount();
    trelk::python::use::share();
    // The testkit's classes and hooks under velto_sim, their remote rules in velto's node.
    veltoApi = &trelk::python::adoptExtensionApi();
    trelk::python::setRootModule(m);
    trelk::python::installWaitCheck();
    trelk::python::Binder::getInstance().bindModule(m);

    m.def("available", &sim::UmockdevBus::available);
    bindPlugged(m, "Camera", "plug_camera", &makeCamera, itself, py::arg("type_name"), py::arg("serial"),
                py::arg("events_per_second") = 100000.0)
        .def_property_readonly("width", [](const Camera& c) { return c.firmware->model().width; })
        .def_property_readonly("height", [](const Camera& c) { return c.firmware->model().height; })
        .def_property_readonly("streaming", [](const Camera& c) { return c.firmware->streaming(); })
        .def("config_writes", [](const Camera& c) { return configWriteList(c.firmware->configWrites()); });
    bindPlugged(m, "Oskel1Board", "plug_oskel1_board", &make<sim::Oskel1Board, std::string, std::int16_t>, itself,
                py::arg("serial"), py::arg("logic_version") = 1)
        .def_property_readonly("streaming", [](const Oskel1Board& b) { return b.firmware->streaming(); })
        .def("config_writes", [](const Oskel1Board& b) { return configWriteList(b.firmware->configWrites()); })
        // Chip-content requests in order: (selected chip, words).
        .def("batches",
             [](const Oskel1Board& b) {
                 py::list batches;
                 for (const auto& batch : b.firmware->batches()) batches.append(py::make_tuple(batch.chip, batch.words));
                 return batches;
             })
        // The CAM entry a chip holds: (input neuron address, synapse type), or None.
        .def("cam",
             [](const Oskel1Board& b, int chip, std::uint16_t neuron, std::uint8_t camId) -> py::object {
                 const auto e = b.firmware->cam(chip, neuron, camId);
                 if (!e) return py::none();
                 return py::make_tuple(e->inputNeuronAddr, e->synapseType);
             })
        // The SRAM entry: (virtual core, sx, dx, sy, dy, destination cores), or None.
        .def("sram",
             [](const Oskel1Board& b, int chip, std::uint16_t neuron, std::uint8_t sramId) -> py::object {
                 const auto e = b.firmware->sram(chip, neuron, sramId);
                 if (!e) return py::none();
                 return py::make_tuple(e->virtualCoreId, e->sx, e->dx, e->sy, e->dy, e->destinationCore);
             })
        // Bias writes: (chip, address, board coarse, fine, sexN).
        .def("bias_writes",
             [](const Oskel1Board& b) {
                 py::list writes;
                 for (const auto& [chip, word] : b.firmware->biasWrites()) {
                     const auto bias = camera::access::oskel1::parseBias(word);
                     writes.append(py::make_tuple(chip, bias.address, bias.coarseValue, bias.fineValue, bias.sexN));
                 }
                 return writes;
             })
        .def("fpga_word", [](const Oskel1Board& b, std::uint32_t a) { return b.firmware->fpgaWord(a); })
        .def("poisson_rate", [](const Oskel1Board& b, std::uint16_t n) { return b.firmware->poissonRate(n); })
        .def("poisson_rate_writes", [](const Oskel1Board& b) { return b.firmware->poissonRateWrites().size(); })
        // Spikes as (chip, core, neuron, timestamp).
        .def("emit_spikes",
             [](Oskel1Board& b, const std::vector<std::tuple<int, int, int, std::int64_t>>& spikes) {
                 std::vector<sim::Oskel1Board::SpikeOut> out;
                 for (const auto& [chip, core, neuron, t] : spikes)
                     out.push_back({std::uint8_t(chip), std::uint8_t(core), std::uint16_t(neuron), t});
                 b.firmware->emitSpikes(out);
             })
        .def("emit_wrap", [](Oskel1Board& b, std::int64_t t) { b.firmware->emitWrap(t); });
    // oskel2 boards on an Opal Kelly module: the dev board (one chip) and the stack.
    auto oskel2 = bindPlugged(m, "Oskel2Board", "plug_oskel2_dev_board", &makeOskel2DevBoard,
                              &sim::Oskel2Module::module, py::arg("serial"));
    bindOskel2Board(oskel2);
    defPlug(m, "plug_oskel2_stack", &makeOskel2Stack, &sim::Oskel2Module::module, py::arg("serial"), py::arg("chips"));
    bindPlugged(m, "PelmoKit", "plug_pelmo_kit", &make<sim::PelmoKitFirmware, std::string>,
                &sim::PelmoKitFirmware::board, py::arg("serial"))
        // Every SPI command the chip received: (write, address, words).
        .def("spi_commands",
             [](const PelmoKit& k) {
                 py::list commands;
                 for (const auto& c : k.firmware->chip->commands()) commands.append(py::make_tuple(c.write, c.address, c.data));
                 return commands;
             })
        .def("input_spikes",
             [](const PelmoKit& k) {
                 py::list spikes;
                 for (const auto& s : k.firmware->chip->inputSpikes()) spikes.append(py::make_tuple(s.neuron, s.timestamp));
                 return spikes;
             })
        .def("register", [](const PelmoKit& k, std::uint8_t a) { return k.firmware->chip->registerValue(a); })
        .def("memory", [](const PelmoKit& k, std::uint32_t a) { return k.firmware->chip->memoryValue(a); })
        .def("set_spike_delay", [](PelmoKit& k, std::uint32_t d) { k.firmware->chip->setSpikeDelay(d); })
        .def("set_readout_values",
             [](PelmoKit& k, const std::vector<std::int16_t>& v) { k.firmware->chip->setReadoutValues(v); })
        .def("set_adc_input", [](PelmoKit& k, std::uint8_t mux, std::uint16_t value) {
            k.firmware->ads1119->setInput(mux, value);
        });
    bindPlugged(m, "Tarn2Kit", "plug_tarn2_kit", &make<sim::Tarn2KitFirmware, std::string, std::uint8_t>,
                &sim::Tarn2KitFirmware::board, py::arg("serial"), py::arg("chip_set_id") = sim::Tarn2KitIds::chipSetId)
        .def("words", [](const Tarn2Kit& k) { return k.firmware->chip->words(); })
        .def("event_count", [](const Tarn2Kit& k) { return k.firmware->chip->eventCount(); })
        .def("dvs_event_count", [](const Tarn2Kit& k) { return k.firmware->chip->dvsEventCount(); })
        .def("malformed_runs", [](const Tarn2Kit& k) { return k.firmware->chip->malformedRuns(); })
        .def("actions", [](const Tarn2Kit& k) { return k.firmware->chip->actions(); })
        .def("config_writes", [](const Tarn2Kit& k) { return k.firmware->chip->configWrites(); })
        .def("register_value", [](const Tarn2Kit& k, std::uint8_t layer, std::uint8_t type,
                                  std::uint8_t index) { return k.firmware->chip->registerValue(layer, type, index); })
        .def("emit", [](const Tarn2Kit& k, const std::vector<std::uint64_t>& words) { k.firmware->chip->emit(words); })
        .def("dac_output", [](const Tarn2Kit& k, std::uint8_t channel) { return k.firmware->dac7678->output(channel); })
        // ADC input of a multiplexer code (single-ended input i is code 3 + i).
        .def("set_io_adc_input", [](const Tarn2Kit& k, std::uint8_t mux, std::uint16_t value) {
            k.firmware->ioAdc->setInput(mux, value);
        })
        .def("set_core_adc_input", [](const Tarn2Kit& k, std::uint8_t mux, std::uint16_t value) {
            k.firmware->coreAdc->setInput(mux, value);
        });
    // A tarn dev kit; with monitor addresses, a mirel dev kit with INA226 monitors there.
    bindPlugged(m, "TarnKit", "plug_tarn_kit", &make<sim::TarnKitFirmware, std::string, std::vector<std::uint32_t>>,
                &sim::TarnKitFirmware::board, py::arg("serial"), py::arg("monitors") = std::vector<std::uint32_t>{})
        // Words received in packets of a kind: "input_interface", "register_write",
        // "register_read", "memory_write", "memory_read", "spike" or "probe_read".
        .def("words",
             [](const TarnKit& k, const std::string& kind) {
                 static const std::map<std::string, sim::TarnChip::Kind> kinds{
                     {"input_interface", sim::TarnChip::inputInterface}, {"register_write", sim::TarnChip::registerWrite},
                     {"register_read", sim::TarnChip::registerRead},     {"memory_write", sim::TarnChip::memoryWrite},
                     {"memory_read", sim::TarnChip::memoryRead},         {"spike", sim::TarnChip::spike},
                     {"probe_read", sim::TarnChip::probeRead}};
                 const auto found = kinds.find(kind);
                 if (found == kinds.end()) throw std::invalid_argument("No packet kind " + kind);
                 return k.firmware->chip->words(found->second);
             })
        .def("actions", [](const TarnKit& k) { return k.firmware->chip->actions(); })
        .def("config_writes", [](const TarnKit& k) { return k.firmware->chip->configWrites(); })
        .def("routes", [](const TarnKit& k) { return k.firmware->chip->routes(); })
        .def("register_value",
             [](const TarnKit& k, std::uint8_t layer, std::uint8_t index) {
                 return k.firmware->chip->registerValue(layer, index);
             })
        .def("memory_value",
             [](const TarnKit& k, std::uint8_t layer, std::uint16_t address) {
                 return k.firmware->chip->memoryValue(layer, address);
             })
        .def("emit", [](const TarnKit& k, const std::vector<std::uint64_t>& words) { k.firmware->chip->emit(words); })
        // Inputs of the INA226 monitor at an I2C address.
        .def("set_bus_voltage",
             [](const TarnKit& k, std::uint32_t address, double volts) {
                 k.firmware->monitor(address).setBusVoltage(volts);
             })
        .def("set_shunt_voltage",
             [](const TarnKit& k, std::uint32_t address, double volts) {
                 k.firmware->monitor(address).setShuntVoltage(volts);
             })
        .def("monitor_register",
             [](const TarnKit& k, std::uint32_t address, std::uint8_t reg) { return k.firmware->monitor(address).reg(reg); });
    py::class_<EmptyFx3>(m, "EmptyFx3")
        .def_property_readonly("entry_address", [](const EmptyFx3& f) { return f.loader->entryAddress(); })
        .def("ram", [](const EmptyFx3& f, std::uint32_t address, std::size_t size) {
            return toBytes(f.loader->ram(address, size));
        })
        // True once the booted dev kit is on the bus.
        .def("wait_for_firmware", [](const EmptyFx3& f, double seconds) {
            return trelk::python::runGuarded([&] {
                return f.loader->waitForFirmware(std::chrono::milliseconds(std::int64_t(seconds * 1000))) != nullptr;
            });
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
    bindPlugged(m, "TarnTestBoard", "plug_tarn_test_board", &make<sim::TarnTestBoard, std::string>,
                &sim::TarnTestBoard::module, py::arg("serial"))
        // Every word the chip interface received: (extended format, or -1 for event words; word).
        .def("words",
             [](const TarnTestBoard& b) {
                 py::list words;
                 for (const auto& w : b.firmware->chip->words()) words.append(py::make_tuple(w.kind, w.value));
                 return words;
             })
        .def("actions", [](const TarnTestBoard& b) { return b.firmware->chip->actions(); })
        .def("routes", [](const TarnTestBoard& b) { return b.firmware->chip->routes(); })
        .def("config_writes", [](const TarnTestBoard& b) { return b.firmware->chip->configWrites(); })
        .def("bist_actions", [](const TarnTestBoard& b) { return b.firmware->bist->actions(); })
        .def("emit", [](const TarnTestBoard& b, const std::vector<std::uint64_t>& words) { b.firmware->chip->emit(words); })
        .def("set_bist_results",
             [](const TarnTestBoard& b, const std::vector<std::uint64_t>& records) { b.firmware->bist->setResults(records); })
        // The words of every packet the DAC module received, packet by packet.
        .def("dac_packets",
             [](const TarnTestBoard& b) {
                 py::list packets;
                 for (const auto& p : b.firmware->dac->packets()) {
                     py::list words;
                     for (std::size_t i = 0; i < p.payload.size() / 4; ++i) words.append(p.payloadWord(i));
                     packets.append(words);
                 }
                 return packets;
             })
        .def("adc_divider", [](const TarnTestBoard& b) { return b.firmware->adc->divider(); })
        .def("wire_ins", [](const TarnTestBoard& b) { return b.firmware->module->wireIns(); })
        .def("configurations", [](const TarnTestBoard& b) { return b.firmware->module->stats().configurations; });
    m.def("tarn2_spike_word", &sim::Tarn2Chip::spikeWord);
    m.def("tarn2_dvs_word", &sim::Tarn2Chip::dvsWord);
    // Event k of a camera type's pattern: (x, y, polarity, timestamp).
    m.def("pattern_event", [](const std::string& typeName, std::uint64_t k, double eventsPerSecond) {
        checkRate(eventsPerSecond);
        if (!(std::floor(double(k) * 1e6 / eventsPerSecond) < 0x1p63))
            throw std::invalid_argument("the timestamp of event " + std::to_string(k) +
                                        " exceeds 64 bits at that rate");
        const auto e = sim::patternEvent(k, model(typeName), 0, eventsPerSecond);
        return py::make_tuple(e.x, e.y, e.polarity, e.timestamp);
    });
}
