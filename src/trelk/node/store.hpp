// The object store of a node: named elements filed under object ids, reached by other
// nodes through messages, with observers told of every insertion and removal.
#pragma once

#include "trelk/node/message_channel.hpp"
#include "trelk/node/message_types.hpp"
#include "trelk/node/storable.hpp"
#include "trelk/node/store_command.hpp"
#include "trelk/node/store_holder.hpp"
#include "trelk/node/store_ref.hpp"
#include "trelk/reflect/reflection.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace trelk {

enum class ElementStatus : std::int32_t { inserted = 0, removed = 1, present = 2 };

struct ElementDescription {
    StoreRef ref;
    std::string typeName;
    std::string name;
    ElementStatus status = ElementStatus::present;

    ElementDescription() = default;
    ElementDescription(StoreRef r, std::string type, std::string n, ElementStatus s = ElementStatus::present)
        : ref(r), typeName(std::move(type)), name(std::move(n)), status(s) {}
};
TRELK_REFLECT_HERE(ElementDescription) { TRELK_MEMBERS(ref, typeName, name, status); };

class Store {
public:
    Store(MessageChannel& channel, std::uint64_t id);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Throws std::runtime_error when the name is taken; the object is then destroyed.
    template <class T>
    StoreRef insert(std::string name, std::unique_ptr<T> object);

    bool erase(const StoreRef& ref);
    // Erases the element as erase() does; from then on a message for its object id fails
    // with `why` (what became of it) instead of being unknown. The latest notes are kept.
    bool erase(const StoreRef& ref, const std::string& why);
    std::unique_ptr<Storable> extract(const StoreRef& ref);

    // Hands a message to the element filed under header.objId; false when there is none.
    // Exceptions of the element pass to the caller; a message for an element erased with
    // a note throws std::runtime_error with the note.
    bool receiveMsg(messages::Header header, Payload&& payload);

    // Runs `task` soon on the thread that serves the store (the one consumer of its
    // channel), under the store's lock; any thread may post, and none waits. An exception
    // of a task is logged. Tasks still waiting when the store closes never run.
    void post(std::function<void()> task);

    // The store's lock, for code that must not run between the store's own operations.
    std::unique_lock<std::recursive_mutex> guard() const { return std::unique_lock<std::recursive_mutex>(mutex_); }

    std::vector<ElementDescription> report() const;
    std::uint64_t id() const { return id_; }
    // Tells this store from every other one with its id, before and after it: random,
    // never 0. Proxies learn it with the store's content and name it in their messages.
    std::uint64_t incarnation() const { return incarnation_; }
    std::size_t size() const;
    // The reference of the element of that name; none when the store has none.
    std::optional<StoreRef> find(const std::string& name) const;

    bool addObserverNode(std::uint64_t nodeId);
    bool removeObserverNode(std::uint64_t nodeId);
    std::unordered_set<std::uint64_t> getObserverNodes() const;

    // For holders: the channel replies are queued on.
    MessageChannel& channel() { return channel_; }

private:
    StoreRef insertElement(std::unique_ptr<Storable> element, const std::string& name);
    void assertNameNotInUse(const std::string& name) const;
    void notifyObservers(const StoreRef& ref, const std::string& typeName, const std::string& name,
                         ElementStatus status);

    void runTasks();

    // The object id of the message that makes the serving thread run the posted tasks.
    static constexpr std::uint64_t tasksObjId = noId - 1;
    static constexpr std::size_t maxNotes = 1024;

    mutable std::recursive_mutex mutex_;
    MessageChannel& channel_;
    std::uint64_t nextObjId_ = 0;
    const std::uint64_t id_;
    const std::uint64_t incarnation_;
    mutable std::mutex observersMutex_;
    std::unordered_set<std::uint64_t> observers_;
    std::map<std::uint64_t, std::unique_ptr<Storable>> elements_;
    // The object id of each element by its name, in step with elements_: an insert checks
    // its name without a walk through the store.
    std::unordered_map<std::string, std::uint64_t> names_;
    bool closing_ = false;
    // What became of erased elements, by object id (the oldest dropped beyond maxNotes).
    std::map<std::uint64_t, std::string> notes_;
    std::mutex tasksMutex_;
    std::vector<std::function<void()>> tasks_;
    bool tasksSignalled_ = false;  // a message to run them is on its way
};

}  // namespace trelk

template <class T>
trelk::StoreRef trelk::Store::insert(std::string name, std::unique_ptr<T> object) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    assertNameNotInUse(name);
    return insertElement(std::make_unique<StoreHolder<T>>(std::move(object), channel_, name), name);
}
