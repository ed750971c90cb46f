// A list of callbacks called in connection order, under one mutex, on emit.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace wendle {

// Callbacks stay listed until the signal is destroyed, so an object connected by pointer must
// outlive the last emit.
template <class... Args>
class Signal {
public:
    template <class Object, class Method>
    void connect(Object* object, Method method) {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_.emplace_back([object, method](Args... args) { (object->*method)(std::forward<Args>(args)...); });
    }

    void connect(std::function<void(Args...)> slot) {
        std::lock_guard<std::mutex> lock(mutex_);
        slots_.push_back(std::move(slot));
    }

    void emit(Args... args) {
        // Held while the slots run, so a slot must not connect to or emit this same signal.
        std::lock_guard<std::mutex> lock(mutex_);
        // Passed as lvalues, not forwarded, so that no slot is handed an argument an earlier one
        // moved from.
        for (auto& slot : slots_) slot(args...);
    }

private:
    std::vector<std::function<void(Args...)>> slots_;
    std::mutex mutex_;
};

}  // namespace wendle
