// Register generators and the configuration-to-event translation of a CNN chip family
// (cnn::Translation<Configuration, InputEvent>), over its whole-chip record and input event
// variant; the records' types are those the whole-chip record holds. Instanced in the
// family's translation.cpp (bodies in translation_impl.hpp); the family's translation.hpp
// names its entry point and every function below as free functions of its event namespace.
#pragma once

#include "util/tensor.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <variant>
#include <vector>

// The translation's functions, one entry each: X(result, name, (parameters), (arguments)).
// Translation declares them as its static members; a family's event namespace gives them
// again as free functions over its instance (CNN_TRANSLATION_FREE_FUNCTIONS). The
// parameters name their types through `Translation`: the struct itself inside it, the
// family's alias of its instance outside.
#define CNN_TRANSLATION_FUNCTIONS(X) \
    /* Rate codes: 1 -> 0, 2 -> 1, 4 -> 2, 8 -> 3, any other value -> 0. */                                         \
    X(std::uint16_t, translateCNNStride, (std::uint64_t stride), (stride))                                          \
    X(std::uint16_t, translateCNNPooling, (std::uint64_t pooling), (pooling))                                       \
    /* 1 for a drive strength of 4, else 0. */                                                                      \
    X(std::uint16_t, translateIODriveStrength, (std::uint8_t driveStrength), (driveStrength))                       \
    /* 2 -> 1, 4 -> 2, any other value -> 0. */                                                                     \
    X(std::uint16_t, translateDVSPooling, (std::uint64_t pooling), (pooling))                                       \
    /* DVS core */                                                                                                  \
    X(std::uint16_t, generateDVSRegister00, (const Translation::DVSLayerConfig& dvs), (dvs))                        \
    X(std::uint16_t, generateDVSRegister01, (const Translation::DVSLayerConfig& dvs), (dvs))                        \
    X(std::uint16_t, generateDVSRegister02, (const Translation::DVSLayerConfig& dvs), (dvs))                        \
    X(std::uint16_t, generateDVSRegister03, (const Translation::DVSLayerConfig& dvs), (dvs))                        \
    X(std::uint16_t, generateDVSRegister04, (const Translation::DVSLayerConfig& dvs), (dvs))                        \
    X(std::uint16_t, generateDVSRegister05, (const Translation::DVSLayerConfig& dvs), (dvs))                        \
    X(std::uint16_t, generateDVSRegister06, (const Translation::DVSLayerConfig& dvs), (dvs))                        \
    X(std::uint16_t, generateDVSRegister07, (const Translation::DVSLayerConfig& dvs), (dvs))                        \
    X(std::uint16_t, generateDVSRegister08, (const Translation::DVSLayerConfig& dvs), (dvs))                        \
    X(std::uint16_t, generateDVSRegister09, (const Translation::DVSLayerConfig& dvs), (dvs))                        \
    X(std::uint16_t, generateDVSRegister10, (const Translation::DVSProbePoint& probe), (probe))                     \
    X(std::uint16_t, generateDVSRegister11, (const Translation::DVSLayerConfig& dvs), (dvs))                        \
    /* input interface */                                                                                           \
    X(std::uint16_t, generateIIRegister00, (const Translation::DebugConfig& debug,                                  \
      const Translation::FactorySettings& factory), (debug, factory))                                               \
    X(std::uint16_t, generateIIRegister01, (const Translation::DebugConfig& debug), (debug))                        \
    X(std::uint16_t, generateIIRegister02, (const Translation::DebugConfig& debug), (debug))                        \
    /* layer core: kernel part (0-9), leak part (16-21), neuron part (32-46) */                                     \
    X(std::uint16_t, generateLCRegister00, (const Translation::CNNLayerConfig& c), (c))                             \
    X(std::uint16_t, generateLCRegister01, (const Translation::CNNLayerConfig& c), (c))                             \
    X(std::uint16_t, generateLCRegister02, (const Translation::CNNLayerConfig& c), (c))                             \
    X(std::uint16_t, generateLCRegister03, (const Translation::CNNLayerConfig& c), (c))                             \
    X(std::uint16_t, generateLCRegister04, (const Translation::CNNLayerConfig& c), (c))                             \
    X(std::uint16_t, generateLCRegister05, (const Translation::CNNLayerConfig& c), (c))                             \
    X(std::uint16_t, generateLCRegister06, (const Translation::CNNLayerFactorySettings& s), (s))                    \
    X(std::uint16_t, generateLCRegister07, (const Translation::CNNLayerFactorySettings& s), (s))                    \
    X(std::uint16_t, generateLCRegister08, (const Translation::CNNLayerDebugConfig& d), (d))                        \
    X(std::uint16_t, generateLCRegister09, (const Translation::CNNLayerDebugConfig& d), (d))                        \
    X(std::uint16_t, generateLCRegister16, (const Translation::CNNLayerConfig& c,                                   \
      const Translation::CNNLayerDebugConfig& d), (c, d))                                                           \
    X(std::uint16_t, generateLCRegister17, (const Translation::CNNLayerConfig& c,                                   \
      const Translation::CNNLayerFactorySettings& s), (c, s))                                                       \
    X(std::uint16_t, generateLCRegister18, (const Translation::CNNLayerConfig& c), (c))                             \
    X(std::uint16_t, generateLCRegister19, (const Translation::CNNLayerConfig& c,                                   \
      const Translation::CNNLayerFactorySettings& s), (c, s))                                                       \
    X(std::uint16_t, generateLCRegister20, (const Translation::CNNLayerFactorySettings& s), (s))                    \
    X(std::uint16_t, generateLCRegister21, (const Translation::CNNLayerDebugConfig& d), (d))                        \
    X(std::uint16_t, generateLCRegister32, (const Translation::CNNLayerConfig& c), (c))                             \
    X(std::uint16_t, generateLCRegister33, (const Translation::CNNLayerConfig& c), (c))                             \
    X(std::uint16_t, generateLCRegister34, (const Translation::CNNLayerConfig& c), (c))                             \
    X(std::uint16_t, generateLCRegister35, (const Translation::CNNLayerConfig& c), (c))                             \
    X(std::uint16_t, generateLCRegister36, (const Translation::CNNLayerConfig& c, std::uint64_t layer), (c, layer)) \
    X(std::uint16_t, generateLCRegister37, (const Translation::CNNLayerConfig& c), (c))                             \
    X(std::uint16_t, generateLCRegister38, (const Translation::CNNLayerConfig& c), (c))                             \
    X(std::uint16_t, generateLCRegister39, (const Translation::CNNLayerConfig& c), (c))                             \
    X(std::uint16_t, generateLCRegister40, (const Translation::CNNLayerConfig& c), (c))                             \
    X(std::uint16_t, generateLCRegister41, (const Translation::CNNLayerConfig& c), (c))                             \
    X(std::uint16_t, generateLCRegister42, (const Translation::CNNLayerConfig& c), (c))                             \
    X(std::uint16_t, generateLCRegister43, (const Translation::CNNLayerConfig& c,                                   \
      const Translation::CNNLayerFactorySettings& s), (c, s))                                                       \
    X(std::uint16_t, generateLCRegister44, (const Translation::CNNLayerConfig& c,                                   \
      const Translation::CNNLayerFactorySettings& s), (c, s))                                                       \
    X(std::uint16_t, generateLCRegister45, (const Translation::CNNLayerDebugConfig& d), (d))                        \
    X(std::uint16_t, generateLCRegister46, (const Translation::CNNLayerDebugConfig& d), (d))                        \
    /* readout core: 0-11 the readout timing stream, 12-14 the readout, 15 its probe point */                       \
    X(std::uint16_t, generateRORegister00, (const Translation::FactorySettings& f), (f))                            \
    X(std::uint16_t, generateRORegister01, (const Translation::FactorySettings& f), (f))                            \
    X(std::uint16_t, generateRORegister02, (const Translation::FactorySettings& f), (f))                            \
    X(std::uint16_t, generateRORegister03, (const Translation::FactorySettings& f), (f))                            \
    X(std::uint16_t, generateRORegister04, (const Translation::FactorySettings& f), (f))                            \
    X(std::uint16_t, generateRORegister05, (const Translation::FactorySettings& f), (f))                            \
    X(std::uint16_t, generateRORegister06, (const Translation::FactorySettings& f), (f))                            \
    X(std::uint16_t, generateRORegister07, (const Translation::FactorySettings& f), (f))                            \
    X(std::uint16_t, generateRORegister08, (const Translation::FactorySettings& f), (f))                            \
    X(std::uint16_t, generateRORegister09, (const Translation::FactorySettings& f), (f))                            \
    X(std::uint16_t, generateRORegister10, (const Translation::FactorySettings& f), (f))                            \
    X(std::uint16_t, generateRORegister11, (const Translation::FactorySettings& f), (f))                            \
    X(std::uint16_t, generateRORegister12, (const Translation::ReadoutConfig& r), (r))                              \
    X(std::uint16_t, generateRORegister13, (const Translation::ReadoutConfig& r), (r))                              \
    X(std::uint16_t, generateRORegister14, (const Translation::ReadoutConfig& r), (r))                              \
    X(std::uint16_t, generateRORegister15, (const Translation::ReadoutProbePoint& probe), (probe))                  \
    /* register value maps of one block each */                                                                     \
    X(::cnn::RegisterValueMap, toCnnRegisterValues,                                                                 \
      (const Translation::CNNLayerConfig& layer, std::uint64_t layerNumber,                                         \
       const Translation::CNNLayerFactorySettings& factory, const Translation::CNNLayerDebugConfig& debug),         \
      (layer, layerNumber, factory, debug))                                                                         \
    X(::cnn::RegisterValueMap, toReadoutRegisterValues,                                                             \
      (const Translation::ReadoutConfig& readout, const Translation::FactorySettings& factory,                      \
       const Translation::ReadoutProbePoint& probe),                                                                \
      (readout, factory, probe))                                                                                    \
    X(::cnn::RegisterValueMap, toInputInterfaceRegisterValues,                                                      \
      (const Translation::DebugConfig& debug, const Translation::FactorySettings& factory), (debug, factory))       \
    X(::cnn::RegisterValueMap, toDVSRegisterValues,                                                                 \
      (const Translation::DVSLayerConfig& dvs, const Translation::DVSProbePoint& probe), (dvs, probe))              \
    /* one block's write events, appended to `events` */                                                            \
    X(void, cnnLayerConfigToEvent,                                                                                  \
      (const Translation::CNNLayerConfig& layer, const Translation::CNNLayerFactorySettings& factory,               \
       const Translation::CNNLayerDebugConfig& debug, std::uint64_t layerNumber,                                    \
       std::vector<Translation::Event>& events),                                                                    \
      (layer, factory, debug, layerNumber, events))                                                                 \
    X(void, readoutConfigToEvent,                                                                                   \
      (const Translation::ReadoutConfig& readout, const Translation::FactorySettings& factory,                      \
       const Translation::ReadoutProbePoint& probe, std::vector<Translation::Event>& events),                       \
      (readout, factory, probe, events))                                                                            \
    X(void, inputInterfaceConfigToEvent,                                                                            \
      (const Translation::DebugConfig& debug, const Translation::FactorySettings& factory,                          \
       std::vector<Translation::Event>& events),                                                                    \
      (debug, factory, events))                                                                                     \
    X(void, dvsLayerConfigToEvent,                                                                                  \
      (const Translation::DVSLayerConfig& dvs, const Translation::DVSProbePoint& probe,                             \
       std::vector<Translation::Event>& events),                                                                    \
      (dvs, probe, events))                                                                                         \
    /* one write event per element of a layer's array, appended to `events` */                                      \
    X(void, weightsArrayToEvents,                                                                                   \
      (std::uint64_t layerNumber, const ::util::tensor::Array<std::int8_t, 4>& weights,                             \
       const ::util::tensor::Array<bool, 4>& kill, std::vector<Translation::Event>& events),                        \
      (layerNumber, weights, kill, events))                                                                         \
    X(void, biasArrayToEvents,                                                                                      \
      (std::uint64_t layerNumber, const ::util::tensor::Array<std::int16_t, 1>& biases,                             \
       const ::util::tensor::Array<bool, 1>& kill, std::vector<Translation::Event>& events),                        \
      (layerNumber, biases, kill, events))                                                                          \
    X(void, neuronStatesArrayToEvents,                                                                              \
      (std::uint64_t layerNumber, const ::util::tensor::Array<std::int16_t, 3>& states,                             \
       const ::util::tensor::Array<bool, 3>& kill, std::vector<Translation::Event>& events),                        \
      (layerNumber, states, kill, events))

#define CNN_TRANSLATION_DECLARE_(result, name, parameters, arguments) static result name parameters;
#define CNN_TRANSLATION_FORWARD_(result, name, parameters, arguments) \
    inline result name parameters { return Translation::name arguments; }
// In a family's event namespace, beside its `Translation`: every function of the list as a
// free function of that namespace.
#define CNN_TRANSLATION_FREE_FUNCTIONS CNN_TRANSLATION_FUNCTIONS(CNN_TRANSLATION_FORWARD_)

namespace cnn {

// Register number -> register value, iterated in ascending register number.
using RegisterValueMap = std::map<std::uint16_t, std::uint16_t>;

// Block numbers in the `layer` member of register writes (layers 0 to 8 are the cores).
inline constexpr std::uint64_t readoutCoreLayer = 12;
inline constexpr std::uint64_t inputInterfaceLayer = 13;
inline constexpr std::uint64_t dvsCoreLayer = 14;

template <class Configuration, class InputEvent>
struct Translation {
    using CNNLayerConfig = typename decltype(Configuration::cnn_layers)::value_type;
    using DVSLayerConfig = decltype(Configuration::dvs_layer);
    using ReadoutConfig = decltype(Configuration::readout);
    using FactorySettings = decltype(Configuration::factory_settings);
    using DebugConfig = decltype(Configuration::debug_config);
    using CNNLayerFactorySettings = typename decltype(FactorySettings::cnn_layers_settings)::value_type;
    using CNNLayerDebugConfig = typename decltype(DebugConfig::cnn_layers_config)::value_type;
    using DVSProbePoint = decltype(DebugConfig::dvs_probe_point);
    using ReadoutProbePoint = decltype(DebugConfig::readout);
    using WriteNeuronValue = std::variant_alternative_t<4, InputEvent>;
    using WriteWeightValue = std::variant_alternative_t<6, InputEvent>;
    using WriteBiasValue = std::variant_alternative_t<8, InputEvent>;
    using WriteRegisterValue = std::variant_alternative_t<10, InputEvent>;
    using Event = InputEvent;

    // Translation into write events, appended to `events` (never cleared). An array whose
    // storage is shorter than its dimensions (or a kill array smaller than its value
    // array) throws std::out_of_range; events appended before stay in the list.
    static void toEvents(const Configuration& config, std::vector<InputEvent>& events);
    static std::vector<InputEvent> toEvents(const Configuration& config);

    // The helpers, the register generators, each block's register value map and events,
    // and each array's events (CNN_TRANSLATION_FUNCTIONS).
    CNN_TRANSLATION_FUNCTIONS(CNN_TRANSLATION_DECLARE_)

private:
    // v - 1 in 16-bit unsigned arithmetic: 0 gives all ones.
    static constexpr std::uint16_t minusOne(std::uint64_t v);
    template <class E>
    static constexpr std::uint64_t enumValue(E e);
    static constexpr std::uint64_t twosComplement(std::int16_t v);
    // Bits [position, position + width) of the readout timing stream: 16 groups of six bits,
    // the low 3 bits of clock_delay then the low 3 bits of reset_delay of each neuron.
    static std::uint64_t timingStreamBits(const FactorySettings& f, unsigned position, unsigned width);
    // Registers 0, 3, 6, 9: parts of widths 3, 3, 2.
    template <class Register>
    static std::uint16_t timingRegisterA(const FactorySettings& f, unsigned number);
    // Registers 1, 4, 7, 10: parts of widths 1, 3, 3, 1.
    template <class Register>
    static std::uint16_t timingRegisterB(const FactorySettings& f, unsigned number);
    // Registers 2, 5, 8, 11: parts of widths 2, 3, 3.
    template <class Register>
    static std::uint16_t timingRegisterC(const FactorySettings& f, unsigned number);
    // Number of binary digits; 0 for 0.
    static unsigned bitLength(std::uint64_t n);
    // Bounds-checked element read through the array's own strides.
    template <class T, std::size_t N>
    static T elementAt(const util::tensor::Array<T, N>& array, const std::array<std::uint64_t, N>& index);
    // Events an array can give: bounded by its storage, since every element is read from it.
    template <class T, std::size_t N>
    static std::size_t boundedCount(const util::tensor::Array<T, N>& values);
    static void reserveMore(std::vector<InputEvent>& events, std::size_t more);
    // a << n, 0 when n reaches the width (shapes no storage can hold).
    static constexpr std::uint64_t shiftLeft(std::uint64_t a, unsigned n);
    // A value array gives at most one event per stored value: visiting more positions than
    // it stores means its dimensions (or strides) name values it does not hold.
    template <class T, std::size_t N>
    static void checkVisit(std::uint64_t visited, const util::tensor::Array<T, N>& values);
    template <class T, std::size_t N>
    static void reserveFor(std::vector<InputEvent>& events, const util::tensor::Array<T, N>& values);
    static void appendRegisters(const RegisterValueMap& map, std::uint64_t layerNumber,
                                std::vector<InputEvent>& events);
};

}  // namespace cnn
