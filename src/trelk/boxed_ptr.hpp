// A process-local object handle that travels as a value: an address tagged with the id
// of the process that made it and the type-name text of the pointer type. An address is
// honoured only while a BoxRegistration issued by this process for it is alive, so a
// forged, foreign or stale box never leads to a dereference.
#pragma once

#include "trelk/reflection.hpp"
#include "trelk/type_name.hpp"

#include <cstdint>
#include <string>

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

bool operator==(const BoxedPtr& a, const BoxedPtr& b);

namespace detail {
void registerBox(const void* address, const std::string& type);
void unregisterBox(const void* address, const std::string& type);
std::int32_t currentPid();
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

}  // namespace trelk

// The members travel and are saved, but local Python classes do not show them.
TRELK_REFLECT(trelk::BoxedPtr) {
    static constexpr auto members() {
        return std::make_tuple(trelk::hiddenMember("address", &T::address), trelk::hiddenMember("pid", &T::pid),
                               trelk::hiddenMember("type", &T::type));
    }
    TRELK_METHODS(isValid);
};
