/*
 * Records what the fixtures do in one process-wide list under a mutex, which takeNotes empties so
 * that a test can check calls and destructions in order. A controller puts a named board into the
 * store it was given and keeps the reference; closing by name, or destroying the controller,
 * erases the board through that reference. Each board owns its daughters, and each daughter holds
 * a model and an input.
 */
#include "fixtures.hpp"

#include "trelk/node/invoker.hpp"

TRELK_SERVE(fixture::Board);
TRELK_SERVE(fixture::Model);
TRELK_SERVE(fixture::Controller);

namespace fixture {

namespace {
std::mutex notesMutex;
std::vector<std::string> notes;
}  // namespace

void note(const std::string& call) {
    std::lock_guard<std::mutex> lock(notesMutex);
    notes.push_back(call);
}

std::vector<std::string> takeNotes() {
    std::lock_guard<std::mutex> lock(notesMutex);
    // Read and emptied under one lock, so that a note from another thread lands in this result or
    // in the next, never in neither.
    return std::exchange(notes, {});
}

void Model::applyConfiguration(const Configuration& configuration) {
    // Checked before the assignment: 1000 is taken, 1001 throws and leaves the old configuration
    // and the notes as they were.
    if (configuration.time_resolution_wrap > 1000)
        throw std::runtime_error("time_resolution_wrap must not exceed 1000, got " +
                                    std::to_string(configuration.time_resolution_wrap));
    configuration_ = configuration;
    note("applyConfiguration");
}

std::array<std::uint32_t, 64> Model::getSadcValues(std::uint32_t base) const {
    std::array<std::uint32_t, 64> values{};
    for (std::uint32_t i = 0; i < values.size(); ++i) values[i] = base + i;
    return values;
}

void Model::updateParameter(Parameter& parameter, std::uint8_t chip) {
    note("updateParameter " + std::to_string(parameter.value) + " " + std::to_string(chip));
    parameter.value = 0xFFFF;
}

Daughter::Daughter() : registration_(static_cast<const std::any*>(&input_)) {}

bool Daughter::addDestination(trelk::BoxedPtr box) {
    const std::any* handle = box.tryGet<const std::any*>();
    if (handle == nullptr) return false;
    destinations_.push_back(handle);
    return true;
}

Board::Board(std::size_t daughters) {
    for (std::size_t i = 0; i < daughters; ++i) daughters_.push_back(std::make_unique<Daughter>());
}

Board::~Board() { note("~Board " + name); }

void Board::write_flash(const std::vector<std::uint8_t>& data, int address) {
    for (std::size_t i = 0; i < data.size() && address + i < flash_.size(); ++i) flash_[address + i] = data[i];
}

std::vector<std::uint8_t> Board::read_flash(int address, int length) const {
    // The signs are tested before the casts: -1 and 1 would otherwise sum to 0 and pass. Address
    // 60 with length 4 just fits 64 bytes; length 5 throws.
    if (address < 0 || length < 0 || std::size_t(address) + std::size_t(length) > flash_.size())
        throw std::out_of_range("flash read outside the device");
    return std::vector<std::uint8_t>(flash_.begin() + address, flash_.begin() + address + length);
}

void Board::read_write() {
    if (!running_) throw std::runtime_error("reader/writer is not running");
    note("read_write");
}

Daughter& Board::get_daughter_board(std::uint8_t id) {
    if (id >= daughters_.size()) throw std::runtime_error("Daughter board id exceeds the limit.");
    return *daughters_[id];
}

Controller::~Controller() {
    note("~Controller");
    for (const auto& [name, ref] : opened_)
        note("erase " + name + (store_.erase(ref) ? " true" : " false"));
}

std::uint64_t Controller::open_device(const std::string& name) {
    auto board = std::make_unique<Board>();
    board->name = name;
    const trelk::StoreRef ref = store_.insert(name, std::move(board));
    opened_.emplace_back(name, ref);
    return ref.objId;
}

void Controller::close_device(const std::string& name) {
    for (auto it = opened_.begin(); it != opened_.end(); ++it) {
        if (it->first != name) continue;
        // Uses the reference before the entry that holds it goes; the return must follow, as
        // erasing invalidates the iterator.
        store_.erase(it->second);
        opened_.erase(it);
        return;
    }
    throw std::runtime_error("No open device named " + name);
}

}  // namespace fixture
