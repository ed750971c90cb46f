// Served classes of the shapes real devices have: a board of 12 methods whose daughter
// board leads to a model, whose configuration has 8 members; a rate vector reached as
// a whole value; and a controller that opens and closes boards in its own store.
#pragma once

#include "trelk/node/boxed_ptr.hpp"
#include "trelk/node/store.hpp"

#include <any>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace fixture {

struct InputConfig {
    std::uint8_t weight_bit_shift = 0;
    std::vector<std::int8_t> weights;
};
struct ReservoirConfig {
    std::uint8_t weight_bit_shift = 0;
    std::vector<std::int8_t> weights;
    std::vector<std::uint16_t> neurons;
};
struct ReadoutConfig {
    std::uint8_t weight_bit_shift = 0;
};
struct DebugConfig {
    bool monitor = false;
};

// All off or zero by default. The reflection of this struct below names the same eight members, so
// a member added here needs its name there too.
struct Configuration {
    bool manual_mode = false;
    bool synapse2_enable = false;
    std::uint16_t time_resolution_wrap = 0;
    bool done_interrupt_enable = false;
    InputConfig input;
    ReservoirConfig reservoir;
    ReadoutConfig readout;
    DebugConfig debug;
};

struct Parameter {
    std::uint16_t value = 0;
};

// Shared record of what the fixtures did, checked by the tests.
void note(const std::string& call);
// What was noted since the last take, oldest first.
std::vector<std::string> takeNotes();

class Model {
public:
    void applyConfiguration(const Configuration& configuration);
    // Refers to the model's own copy, so a reference kept by a caller shows what a later
    // applyConfiguration stores.
    const Configuration& getConfiguration() const { return configuration_; }
    const std::vector<double>& getRates() const { return rates_; }
    // For 2 and 3 it gives 20 * 2 * 3 + 20 = 140; the arithmetic is unsigned and wraps modulo
    // 2^32.
    std::uint32_t getSadcValue(std::uint32_t a, std::uint32_t b) const { return 20 * a * b + 20; }
    std::array<std::uint32_t, 64> getSadcValues(std::uint32_t base) const;
    // Writes through the caller's object: with value 7 and chip 2 it notes "updateParameter 7 2",
    // then leaves 65535 in the parameter.
    void updateParameter(Parameter& parameter, std::uint8_t chip);

    Configuration configuration_;
    std::vector<double> rates_ = std::vector<double>(4, 0.0);
};

class Daughter {
public:
    Daughter();
    const Model& getModel() const { return model_; }
    // The box comes from the registration made over input_'s address, and can be handed to another
    // daughter's addDestination.
    trelk::BoxedPtr getInput() const { return registration_.box(); }
    bool addDestination(trelk::BoxedPtr box);
    void initAdc() noexcept { note("initAdc"); }

    Model model_;
    // Declared before registration_, which is built from its address: members are destroyed in
    // reverse order, so the input outlives its registration.
    std::any input_;
    trelk::BoxRegistration registration_;
    // Not owned, in the order added; a handle added twice is kept twice.
    std::vector<const std::any*> destinations_;
};

class BoardBase {
public:
    virtual ~BoardBase() = default;
    // Not virtual, unlike reset_fpga: a board inherits this one as it is but replaces the other,
    // so a reset through a BoardBase reference notes "Board::reset_fpga".
    void program_fpga(std::vector<std::uint8_t> bitfile) { note("program_fpga " + std::to_string(bitfile.size())); }
    virtual void reset_fpga() { note("BoardBase::reset_fpga"); }
};

class Board : public BoardBase {
public:
    explicit Board(std::size_t daughters = 1);
    ~Board() override;
    void reset_fpga() override { note("Board::reset_fpga"); }
    void write_flash(const std::vector<std::uint8_t>& data, int address);
    std::vector<std::uint8_t> read_flash(int address, int length) const;
    void erase_flash(int sector) { note("erase_flash " + std::to_string(sector)); }
    // One byte, the endpoint modulo 256: 258 gives 2.
    std::vector<std::uint8_t> read_plexo_endpoint(int endpoint) const { return {std::uint8_t(endpoint)}; }
    void write_plexo_endpoint(const std::vector<std::uint8_t>& data) { note("write_plexo_endpoint"); }
    void program_fpga_from_flash(int a, int b) { note("program_fpga_from_flash"); }
    void start_reader_writer() { running_ = true; }
    void stop_reader_writer() { running_ = false; }
    // Needs start_reader_writer first; before it, or after stop_reader_writer, this throws and
    // notes nothing.
    void read_write();
    Daughter& get_daughter_board(std::uint8_t id);

    std::string name;
    // Its size is the device's: write_flash drops bytes past the end (four at address 62 store
    // two), while read_flash throws for a range that passes it.
    std::vector<std::uint8_t> flash_ = std::vector<std::uint8_t>(64, 0);
    // Held by pointer so that a daughter keeps its address while the vector grows: its
    // registration was made from the address of its own input_, and get_daughter_board hands out
    // references.
    std::vector<std::unique_ptr<Daughter>> daughters_;
    bool running_ = false;
};

// Opens boards into its own store and closes them again, as a device controller does.
class Controller {
public:
    // Keeps a reference only; the destructor still erases boards through it, so the store must be
    // usable until the controller is gone.
    explicit Controller(trelk::Store& store) : store_(store) {}
    ~Controller();
    std::uint64_t open_device(const std::string& name);
    void close_device(const std::string& name);
    // The answer differs from the argument, so a caller can tell it was computed: 7 gives 22. The
    // count is mutable and atomic, as a const method raises it, possibly from several threads at
    // once.
    std::uint64_t echo(std::uint64_t value) const {
        ++echoes;
        return value * 3 + 1;
    }
    // Throws std::invalid_argument for a text that begins "argument:", std::out_of_range
    // for one that begins "range:", std::runtime_error for any other.
    void fail(const std::string& text) {
        // A search from position 0 alone, so only a prefix matches: "a range: b" ends in the
        // runtime_error. The whole text, prefix included, is the message.
        if (text.rfind("argument:", 0) == 0) throw std::invalid_argument(text);
        if (text.rfind("range:", 0) == 0) throw std::out_of_range(text);
        throw std::runtime_error(text);
    }
    std::vector<std::uint8_t> bytes(std::uint64_t size) const { return std::vector<std::uint8_t>(size, 0x5A); }

    mutable std::atomic<int> echoes{0};

private:
    trelk::Store& store_;
    // In order of opening, with no check for duplicates: of two boards opened under one name,
    // close_device closes the older first.
    std::vector<std::pair<std::string, trelk::StoreRef>> opened_;
};

}  // namespace fixture

TRELK_REFLECT(fixture::InputConfig) { TRELK_MEMBERS(weight_bit_shift, weights); };
TRELK_REFLECT(fixture::ReservoirConfig) { TRELK_MEMBERS(weight_bit_shift, weights, neurons); };
TRELK_REFLECT(fixture::ReadoutConfig) { TRELK_MEMBERS(weight_bit_shift); };
TRELK_REFLECT(fixture::DebugConfig) { TRELK_MEMBERS(monitor); };
TRELK_REFLECT(fixture::Configuration) {
    TRELK_MEMBERS(manual_mode, synapse2_enable, time_resolution_wrap, done_interrupt_enable, input, reservoir, readout,
                  debug);
};
TRELK_REFLECT(fixture::Parameter) { TRELK_MEMBERS(value); };
TRELK_REFLECT(fixture::Model) {
    TRELK_METHODS(applyConfiguration, getConfiguration, getRates, getSadcValue, getSadcValues, updateParameter);
};
TRELK_REFLECT(fixture::Daughter) { TRELK_METHODS(getModel, getInput, addDestination, initAdc); };
TRELK_REFLECT(fixture::Board) {
    static constexpr auto methods() {
        // The inherited program_fpga yields a pointer to a member of BoardBase, while the
        // overridden reset_fpga yields one of Board, so this list holds both kinds.
        return trelk::entries(trelk::method("program_fpga", &T::program_fpga), trelk::method("reset_fpga", &T::reset_fpga),
                              trelk::method("write_flash", &T::write_flash), trelk::method("read_flash", &T::read_flash),
                              trelk::method("erase_flash", &T::erase_flash),
                              trelk::method("read_plexo_endpoint", &T::read_plexo_endpoint),
                              trelk::method("write_plexo_endpoint", &T::write_plexo_endpoint),
                              trelk::method("program_fpga_from_flash", &T::program_fpga_from_flash),
                              trelk::method("start_reader_writer", &T::start_reader_writer),
                              trelk::method("stop_reader_writer", &T::stop_reader_writer),
                              trelk::method("read_write", &T::read_write),
                              trelk::method("get_daughter_board", &T::get_daughter_board));
    }
    // Differs from the C++ name, fixture::Board.
    static std::string name() { return "fixture::MotherBoard"; }
};
// The order matters to callers that pass a method's position: hostile_peer_test.cpp calls 2 for
// echo and 4 for bytes, so a method put before them would shift both.
TRELK_REFLECT(fixture::Controller) { TRELK_METHODS(open_device, close_device, echo, fail, bytes); };

// The same three classes that fixtures.cpp passes to TRELK_SERVE; Daughter, reached through a
// board, is in neither list.
TRELK_SERVED_ELSEWHERE(fixture::Board);
TRELK_SERVED_ELSEWHERE(fixture::Model);
TRELK_SERVED_ELSEWHERE(fixture::Controller);
