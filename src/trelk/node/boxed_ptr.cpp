#include "trelk/node/boxed_ptr.hpp"

#include <unistd.h>

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace trelk {
namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::pair<std::uintptr_t, std::string>, std::size_t> issued;
};

Registry& registry() {
    static Registry* instance = new Registry();  // outlives every static holder of boxes
    return *instance;
}

bool issued(std::uint64_t address, const std::string* type) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto key = static_cast<std::uintptr_t>(address);
    if (type) return r.issued.count({key, *type}) > 0;
    const auto it = r.issued.lower_bound({key, std::string()});
    return it != r.issued.end() && it->first.first == key;
}

}  // namespace

namespace detail {

std::int32_t currentPid() { return static_cast<std::int32_t>(::getpid()); }

std::any* takeAnySlot() {
    struct Slots {
        std::mutex mutex;
        std::deque<std::any> taken;  // never shrinks, and keeps its elements in place
    };
    static Slots* slots = new Slots();  // outlives every static holder of boxes
    std::lock_guard<std::mutex> lock(slots->mutex);
    return &slots->taken.emplace_back();
}

void registerBox(const void* address, const std::string& type) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    ++r.issued[{reinterpret_cast<std::uintptr_t>(address), type}];
}

void unregisterBox(const void* address, const std::string& type) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.issued.find({reinterpret_cast<std::uintptr_t>(address), type});
    if (it != r.issued.end() && --it->second == 0) r.issued.erase(it);
}

}  // namespace detail

bool BoxedPtr::isValid() const { return address != 0 && pid == detail::currentPid() && issued(address, nullptr); }

void* BoxedPtr::addressIfIssued(const std::string& requested) const noexcept {
    try {
        if (address == 0 || pid != detail::currentPid() || type != requested || !issued(address, &type))
            return nullptr;
        return reinterpret_cast<void*>(static_cast<std::uintptr_t>(address));
    } catch (...) {
        return nullptr;
    }
}

void* BoxedPtr::checkedAddress(const std::string& requested) const {
    if (void* pointer = addressIfIssued(requested)) return pointer;
    char hex[24];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(address));
    throw std::runtime_error("Error in getting resource with type " + requested + ". " +
                             "BoxedPtr is either holding a null pointer, " +
                             "holding a pointer that is in another process or requested type doesent match held type." +
                             "Address: 0x" + hex + ", " + "PID: " + std::to_string(pid) + ", " +
                             "Current PID: " + std::to_string(detail::currentPid()) + ", " + "Held type: " + type +
                             ".\n");
}

bool operator==(const BoxedPtr& a, const BoxedPtr& b) {
    return a.address == b.address && a.pid == b.pid && a.type == b.type;
}

}  // namespace trelk
