/*
 * Files each element in elements_ under a rising object id and keeps names_ in step, so messages
 * find it by id and find() by name. Inserting and extracting change both tables under mutex_, then
 * queue a notice for each observer node on the channel. That lock is recursive, so an element or
 * posted task run by receiveMsg can call back into the store on its own thread. Tasks wait under a
 * lock of their own until a message the store queues to itself brings the serving thread to run
 * them.
 */
#include "trelk/node/store.hpp"

#include "trelk/node/thread_end.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <utility>

namespace trelk {

namespace {
// Seeded anew in a forked child, which would otherwise repeat its parent's values.
std::uint64_t newIncarnation() {
    static std::mutex mutex;
    static std::mt19937_64 generator;
    // No process that gets here has pid 0, so the first call seeds too. If process 100 has seeded
    // and forks 101, the child finds 100 here and seeds again.
    static pid_t seededIn = 0;
    std::lock_guard<std::mutex> lock(mutex);
    if (seededIn != ::getpid()) {
        seededIn = ::getpid();
        std::random_device device;
        const auto steady = std::uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
        const auto wall = std::uint64_t(std::chrono::system_clock::now().time_since_epoch().count());
        // seed_seq keeps 32 bits of each value, so the clocks go in as two halves.
        std::seed_seq seed{device(), device(), unsigned(seededIn), unsigned(steady), unsigned(steady >> 32),
                           unsigned(wall), unsigned(wall >> 32)};
        generator.seed(seed);
    }
    std::uint64_t value = 0;
    while (value == 0) value = generator();
    return value;
}
}  // namespace

// The channel is held by reference and must outlive the store.
Store::Store(MessageChannel& channel, std::uint64_t id) : channel_(channel), id_(id), incarnation_(newIncarnation()) {}

// Newest first. Each element leaves the table before it is destroyed, so a destructor
// that erases from this store finds only elements still alive, and nothing is announced.
Store::~Store() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Set before any element goes: notifyObservers checks it, so an erase made by an element's
    // destructor sends nothing.
    closing_ = true;
    {
        std::lock_guard<std::mutex> tasks(tasksMutex_);
        tasks_.clear();
    }
    while (!elements_.empty()) {
        auto last = std::prev(elements_.end());
        std::unique_ptr<Storable> element = std::move(last->second);
        elements_.erase(last);
        // Needs the element alive, as the name is asked of it; the object is destroyed only after
        // both tables have let go of it.
        names_.erase(element->getHeldName());
        element.reset();
    }
}

void Store::assertNameNotInUse(const std::string& name) const {
    if (names_.count(name) != 0)
        throw std::runtime_error("Name: " + name + " is already used by other element in the store!\n");
}

// The caller holds mutex_ and has checked that the name is free; otherwise the emplace below would
// leave the old entry, and a failure would erase it.
StoreRef Store::insertElement(std::unique_ptr<Storable> element, const std::string& name) {
    const StoreRef ref{id_, nextObjId_};
    // Taken before the move; the object itself stays where it is, so the reference still serves
    // for the notice.
    Storable& held = *element;
    names_.emplace(name, nextObjId_);
    try {
        elements_.emplace_hint(elements_.end(), nextObjId_, std::move(element));  // the newest id is the last
    } catch (...) {
        names_.erase(name);
        throw;
    }
    // Ids are not reused after an erase, so an old reference cannot reach a newer element.
    ++nextObjId_;
    notifyObservers(ref, held.getHeldTypeName(), held.getHeldName(), ElementStatus::inserted);
    return ref;
}

// The element is destroyed here, after extract has let go of its lock.
bool Store::erase(const StoreRef& ref) { return extract(ref) != nullptr; }

bool Store::erase(const StoreRef& ref, const std::string& why) {
    if (ref.storeId != id_) return false;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (elements_.count(ref.objId) == 0) return false;
    // Noted first: whoever learns of the removal and calls again is told why.
    notes_[ref.objId] = why;
    if (notes_.size() > maxNotes) notes_.erase(notes_.begin());
    // The lock taken above is still held while the element is destroyed.
    return extract(ref) != nullptr;
}

std::unique_ptr<Storable> Store::extract(const StoreRef& ref) {
    if (ref.storeId != id_) return nullptr;
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto found = elements_.find(ref.objId);
    if (found == elements_.end()) return nullptr;
    std::unique_ptr<Storable> element = std::move(found->second);
    elements_.erase(found);
    names_.erase(element->getHeldName());
    notifyObservers(ref, element->getHeldTypeName(), element->getHeldName(), ElementStatus::removed);
    return element;
}

bool Store::receiveMsg(messages::Header header, Payload&& payload) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Checked before the table, since this id stands for the posted tasks and for no element.
    if (header.objId == tasksObjId) {
        runTasks();
        return true;
    }
    const auto found = elements_.find(header.objId);
    if (found == elements_.end() || !found->second) {
        const auto note = notes_.find(header.objId);
        if (note != notes_.end()) throw std::runtime_error(note->second);
        return false;
    }
    found->second->receiveMsg(header, std::move(payload));
    return true;
}

void Store::post(std::function<void()> task) {
    bool signal = false;
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        tasks_.push_back(std::move(task));
        // Only the post that finds the flag down sends a message: three posts before the next run
        // queue three tasks and one message.
        signal = !std::exchange(tasksSignalled_, true);
    }
    if (signal) channel_.enqueue(messages::Set{messages::Header{0, id_, tasksObjId, StoreCommand::set, 0}, {}});
}

// Under the store's lock, on the serving thread. Tasks posted while these run wait for
// the message their posting sends.
void Store::runTasks() {
    std::vector<std::function<void()>> tasks;
    {
        std::lock_guard<std::mutex> lock(tasksMutex_);
        // The swap and the lowered flag share one lock, so a post either gets its task into this
        // batch or sends a new message.
        tasks.swap(tasks_);
        tasksSignalled_ = false;
    }
    if (closing_) return;
    for (auto& task : tasks) {
        // Each task is caught by itself, so a failing one does not keep the later ones from
        // running.
        if (const std::exception_ptr failure = failureOf([&] {
                if (task) task();
            }))
            std::fprintf(stderr, "velto store %llu: a posted task failed: %s\n", static_cast<unsigned long long>(id_),
                         describe(failure).c_str());
    }
}

std::vector<ElementDescription> Store::report() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<ElementDescription> listing;
    listing.reserve(elements_.size());
    // The map is ordered by id, so the listing runs in order of insertion.
    for (const auto& [objId, element] : elements_)
        listing.emplace_back(StoreRef{id_, objId}, element->getHeldTypeName(), element->getHeldName());
    return listing;
}

std::size_t Store::size() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return elements_.size();
}

std::optional<StoreRef> Store::find(const std::string& name) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const auto found = names_.find(name);
    if (found == names_.end()) return std::nullopt;
    return StoreRef{id_, found->second};
}

bool Store::addObserverNode(std::uint64_t nodeId) {
    if (nodeId == id_) return false;
    std::lock_guard<std::mutex> lock(observersMutex_);
    // False as well for a node that observes already.
    return observers_.insert(nodeId).second;
}

bool Store::removeObserverNode(std::uint64_t nodeId) {
    std::lock_guard<std::mutex> lock(observersMutex_);
    return observers_.erase(nodeId) > 0;
}

std::unordered_set<std::uint64_t> Store::getObserverNodes() const {
    std::lock_guard<std::mutex> lock(observersMutex_);
    return observers_;
}

void Store::notifyObservers(const StoreRef& ref, const std::string& typeName, const std::string& name,
                            ElementStatus status) {
    // closing_ is guarded by mutex_, which the callers hold; observersMutex_ is taken inside it.
    if (closing_) return;
    std::lock_guard<std::mutex> lock(observersMutex_);
    if (observers_.empty()) return;
    // Each observer's copy keeps the room in front, where its frame's header is written.
    const Payload payload =
        serializeToPayload(std::string(), std::vector<ElementDescription>{ElementDescription(ref, typeName, name, status)});
    for (const std::uint64_t node : observers_)
        channel_.enqueue(messages::Response{node, StoreCommand::contentUpdate, payload});
}

}  // namespace trelk
