// The two stimulus generators of the oskel1 board's FPGA: the spike generator replays a
// list of events stored in FPGA memory, the Poisson generator emits Poisson trains at a
// rate per neuron of one chip. Each remembers what it last sent and sends only through
// the board's configuration sets and memory writes; neither reads the board back.
#pragma once

#include "oskel1/interface.hpp"
#include "trelk/reflect/enum.hpp"
#include "trelk/reflect/reflection.hpp"

#include <cstdint>
#include <vector>

namespace oskel1 {

enum class FpgaModuleType { PoissonGen = 0, FpgaSpikeGen = 1 };

struct FpgaSpikeEvent {
    std::uint16_t coreMask = 0;    // destination cores on the target chip (4 bits)
    std::uint16_t neuronId = 0;    // source neuron: core * 256 + neuron
    std::uint16_t targetChip = 0;  // 0-3
    std::uint16_t isi = 0;         // interval of this event in variable-interval mode

    FpgaSpikeEvent() = default;
    FpgaSpikeEvent(std::uint16_t coreMask, std::uint16_t neuronId, std::uint16_t targetChip, std::uint16_t isi)
        : coreMask(coreMask), neuronId(neuronId), targetChip(targetChip), isi(isi) {}
};
TRELK_REFLECT_HERE(FpgaSpikeEvent) {
    using constructors =
        trelk::Constructors<trelk::Args<>, trelk::Args<std::uint16_t, std::uint16_t, std::uint16_t, std::uint16_t>>;
    TRELK_MEMBERS(coreMask, neuronId, targetChip, isi);
};

// Bits 15-14 target chip, 13-6 neuron within its core, 5-4 source core, 3-0 core mask
// (ORed in whole, so a mask above 15 spills into the other fields).
std::uint16_t fpgaSpikeEventToBitwise(const FpgaSpikeEvent& event);

class FpgaModuleInterface {
public:
    virtual ~FpgaModuleInterface() = default;
    virtual FpgaModuleType getModuleType() const = 0;
};

class FpgaSpikeGenInterface : public FpgaModuleInterface {
public:
    virtual void preloadStimulus(std::vector<FpgaSpikeEvent>& events) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    virtual void setRepeatMode(bool repeat) = 0;
    virtual bool getRepeatMode() const = 0;
    virtual void setIsi(int isi) = 0;
    virtual int getIsi() const = 0;
    virtual void setIsiMultiplier(int multiplier) = 0;
    virtual int getIsiMultiplier() const = 0;
    virtual void setBaseAddr(int baseAddr) = 0;
    virtual int getBaseAddr() const = 0;
    virtual void setStimCount(int count) = 0;
    virtual int getStimCount() const = 0;
    virtual void setVariableIsiMode(bool variable) = 0;
};

class PoissonGenInterface : public FpgaModuleInterface {
public:
    virtual void writePoissonRateHz(std::uint64_t neuronId, double rateHz) = 0;
    virtual void writePoissonRatesHz(std::vector<double>& rates) = 0;
    virtual double getPoissonRateHz(std::uint64_t neuronId) const = 0;
    virtual const std::vector<double>& getPoissonRatesHz() const = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    virtual void setChipId(std::uint8_t chipId) = 0;
};

class Oskel1FpgaSpikeGen : public FpgaSpikeGenInterface {
public:
    // std::bad_cast when the device is no Oskel1Interface, std::invalid_argument when it
    // is no oskel1 board. Sends nothing.
    explicit Oskel1FpgaSpikeGen(DeviceInterface& device);
    // A running generator is stopped (a failure of that is reported, not thrown).
    ~Oskel1FpgaSpikeGen() override;
    Oskel1FpgaSpikeGen(const Oskel1FpgaSpikeGen&) = delete;
    Oskel1FpgaSpikeGen& operator=(const Oskel1FpgaSpikeGen&) = delete;

    FpgaModuleType getModuleType() const override { return FpgaModuleType::FpgaSpikeGen; }
    // Sends the count (events - 1) and writes one word per event (two in variable-interval
    // mode: the event's word, then its interval) from the base address on. An empty
    // stimulus, and one with an event wider than its word (a core mask above 15, a neuron
    // above 1023, a chip above 3), is refused with std::invalid_argument before anything is
    // sent.
    void preloadStimulus(std::vector<FpgaSpikeEvent>& events) override;
    void start() override;
    void stop() override;
    bool isRunning() const override { return running_; }
    void setRepeatMode(bool repeat) override;
    bool getRepeatMode() const override { return repeat_; }
    void setIsi(int isi) override;
    int getIsi() const override { return isi_; }
    void setIsiMultiplier(int multiplier) override;
    int getIsiMultiplier() const override { return isiMultiplier_; }
    void setBaseAddr(int baseAddr) override;
    int getBaseAddr() const override { return baseAddr_; }
    void setStimCount(int count) override;
    int getStimCount() const override { return stimCount_; }
    void setVariableIsiMode(bool variable) override;

private:
    void send(std::uint8_t paramAddr, std::int32_t value);

    bool running_ = false;
    bool repeat_ = false;
    bool variableIsi_ = false;
    std::int32_t isi_ = 0;
    std::int32_t isiMultiplier_ = 0;
    std::int32_t baseAddr_ = 0;
    std::int32_t stimCount_ = 0;
    Oskel1Interface& device_;
};
TRELK_REFLECT_HERE(Oskel1FpgaSpikeGen) {
    TRELK_METHODS(preloadStimulus, start, stop, isRunning, setRepeatMode, getRepeatMode, setIsi, getIsi,
                  setIsiMultiplier, getIsiMultiplier, setBaseAddr, getBaseAddr, setStimCount, getStimCount,
                  setVariableIsiMode, getModuleType);
};

class Oskel1PoissonGen : public PoissonGenInterface {
public:
    static constexpr std::size_t numRates = 1024;

    // As the spike generator's constructor.
    explicit Oskel1PoissonGen(DeviceInterface& device);
    ~Oskel1PoissonGen() override;
    Oskel1PoissonGen(const Oskel1PoissonGen&) = delete;
    Oskel1PoissonGen& operator=(const Oskel1PoissonGen&) = delete;

    FpgaModuleType getModuleType() const override { return FpgaModuleType::PoissonGen; }
    // Neuron ids above 1023, rate vectors of another length than 1024, and rates that are
    // negative, NaN or beyond the largest float are refused with std::invalid_argument
    // before anything is sent or stored; a rate is stored once the board has taken it.
    void writePoissonRateHz(std::uint64_t neuronId, double rateHz) override;
    void writePoissonRatesHz(std::vector<double>& rates) override;
    double getPoissonRateHz(std::uint64_t neuronId) const override;
    const std::vector<double>& getPoissonRatesHz() const override { return rates_; }
    void start() override;
    void stop() override;
    bool isRunning() const override { return running_; }
    void setChipId(std::uint8_t chipId) override;

private:
    Oskel1Interface& device_;
    std::vector<double> rates_;
    bool running_ = false;
    std::uint8_t chipId_ = 0;
};
// The rule of a whole rate table: 1024 rates the board's floats carry (std::invalid_argument
// otherwise, as writePoissonRatesHz refuses them).
void checkPoissonRates(const std::vector<double>& rates);

// A remote set of the rate table through its getter is applied as writePoissonRatesHz
// applies a table: 1024 valid rates, sent to the board, or refused (a proxy refuses them
// before sending).
TRELK_REFLECT_HERE(Oskel1PoissonGen) {
    static constexpr auto methods() {
        return trelk::entries(
            trelk::method("getModuleType", &T::getModuleType), trelk::method("writePoissonRateHz", &T::writePoissonRateHz),
            trelk::method("writePoissonRatesHz", &T::writePoissonRatesHz),
            trelk::method("getPoissonRateHz", &T::getPoissonRateHz),
            trelk::method("getPoissonRatesHz", &T::getPoissonRatesHz).appliedBy<&T::writePoissonRatesHz>().checkedBy(&checkPoissonRates),
            trelk::method("start", &T::start), trelk::method("stop", &T::stop), trelk::method("isRunning", &T::isRunning),
            trelk::method("setChipId", &T::setChipId));
    }
};

}  // namespace oskel1

TRELK_ENUM(oskel1::FpgaModuleType, PoissonGen, FpgaSpikeGen);
