// Devices that find themselves gone from their bus (their transfers fail for good) are
// closed by whoever stored them. A kind of device tells through util::Departure&
// departure(), offered by itself or by its board's transfer engine (getReaderWriter()).
#pragma once

#include "trelk/node/store.hpp"
#include "util/departure.hpp"

#include <functional>
#include <iostream>
#include <string>
#include <type_traits>
#include <utility>

namespace device {

namespace detail {
template <class T, class = void>
struct HasDeparture : std::false_type {};
template <class T>
struct HasDeparture<T, std::void_t<decltype(std::declval<T&>().departure().watch(std::function<void()>()))>>
    : std::true_type {};
template <class T, class = void>
struct HasBoardDeparture : std::false_type {};
template <class T>
struct HasBoardDeparture<
    T, std::void_t<decltype(std::declval<T&>().getReaderWriter().departure().watch(std::function<void()>()))>>
    : std::true_type {};
}  // namespace detail

// Has `device` call `onGone` once it is gone (at once when it is gone already); false for a
// kind of device that cannot tell.
template <class T>
bool watchDeparture(T& device, std::function<void()> onGone) {
    if constexpr (detail::HasDeparture<T>::value) {
        device.departure().watch(std::move(onGone));
        return true;
    } else if constexpr (detail::HasBoardDeparture<T>::value) {
        device.getReaderWriter().departure().watch(std::move(onGone));
        return true;
    } else {
        return false;
    }
}

// What a message for a device closed because it was unplugged is told.
inline std::string unpluggedNote(const std::string& name) {
    return "Device " + name + " was unplugged and has been closed.";
}

// The line the device node prints when it closes a device that has left its bus; written
// whole, so that output of other threads does not split it.
inline void reportClosedGone(const std::string& name) {
    std::cout << ("Device " + name + " is no longer attached: closed.\n") << std::flush;
}

// For a device stored under `name` at `ref` by other means than the device controller:
// once it is gone, the store's serving thread erases it (which closes it), says so, and
// later messages for it are told it was unplugged. The device lives in the store, so the
// store outlives the watcher.
template <class T>
bool eraseOnDeparture(T& device, trelk::Store& store, const trelk::StoreRef& ref, const std::string& name) {
    return watchDeparture(device, [&store, ref, name] {
        store.post([&store, ref, name] {
            if (store.erase(ref, unpluggedNote(name))) reportClosedGone(name);
        });
    });
}

}  // namespace device
