// A process-local object handle that travels as a value: an address tagged with the id
// of the process that made it and the type-name text of the pointer type. An address is
// honoured only while a BoxRegistration issued by this process for it is alive, so a
// forged, foreign or stale box never leads to a dereference.
#pragma once

#include "trelk/reflect/reflection.hpp"
#include "trelk/reflect/type_name.hpp"

#include <any>
#include <cstdint>
#include <string>
#include <utility>

namespace trelk {

struct BoxedPtr {
    std::uint64_t address = 0;
    std::int32_t pid = 0;
    std::string type;

    // Null address, or made by another process, or no longer registered: false.
    bool isValid() const;

    // The address as P when the box is valid and was made for P; otherwise throws
    // std::runtime_error naming the box.
    template <class P>
    P get() const {
        return static_cast<P>(checkedAddress(std::string(typeName<P>())));
    }

    // As get, but a failed check gives a null pointer.
    template <class P>
    P tryGet() const noexcept {
        return static_cast<P>(addressIfIssued(std::string(typeName<P>())));
    }

private:
    void* checkedAddress(const std::string& requested) const;
    void* addressIfIssued(const std::string& requested) const noexcept;
};
// The members travel and are saved, but local Python classes do not show them.
TRELK_REFLECT_HERE(BoxedPtr) {
    static constexpr auto members() {
        return trelk::entries(trelk::hiddenMember("address", &T::address), trelk::hiddenMember("pid", &T::pid),
                              trelk::hiddenMember("type", &T::type));
    }
    TRELK_METHODS(isValid);
};

bool operator==(const BoxedPtr& a, const BoxedPtr& b);

namespace detail {
void registerBox(const void* address, const std::string& type);
void unregisterBox(const void* address, const std::string& type);
std::int32_t currentPid();
// Storage for one std::any that no later call hands out again; it lives as long as the
// process.
std::any* takeAnySlot();
}  // namespace detail

// Issues boxes for one address for as long as it lives; the owner of the pointee keeps
// it next to the object so that boxes stop resolving when the object goes.
class BoxRegistration {
public:
    template <class P>
    explicit BoxRegistration(P pointer)
        : address_(static_cast<const void*>(pointer)), type_(typeName<P>()) {
        detail::registerBox(address_, type_);
    }
    ~BoxRegistration() { detail::unregisterBox(address_, type_); }
    BoxRegistration(const BoxRegistration&) = delete;
    BoxRegistration& operator=(const BoxRegistration&) = delete;

    BoxedPtr box() const {
        return BoxedPtr{static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(address_)), detail::currentPid(),
                        type_};
    }

private:
    const void* address_;
    std::string type_;
};

// A std::any whose boxes (type "const std::any*") resolve while it lives. Its address is
// taken by no other BoxedAny of the process, even after this one is gone, so a stale box
// never designates another object that the allocator put in the owner's place. What it
// holds is dropped with it; its empty storage stays behind.
class BoxedAny {
public:
    explicit BoxedAny(std::any value) : slot_(std::move(value)), registration_(get()) {}
    BoxedAny(const BoxedAny&) = delete;
    BoxedAny& operator=(const BoxedAny&) = delete;

    const std::any* get() const noexcept { return slot_.value; }
    BoxedPtr box() const { return registration_.box(); }

private:
    struct Slot {
        explicit Slot(std::any held) : value(detail::takeAnySlot()) { *value = std::move(held); }
        ~Slot() { *value = std::any(); }  // after the registration has ended
        std::any* value;
    };
    Slot slot_;
    BoxRegistration registration_;
};

}  // namespace trelk
