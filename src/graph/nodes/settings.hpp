// A node's settings, changed by setters on any thread and read once per pass by the
// thread that applies the node: a read takes no lock and writes nothing, and it always
// sees one whole setting, never parts of two.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace graph::nodes {

template <class T>
class Settings {
    static_assert(std::is_trivially_copyable<T>::value, "settings are copied as bytes");
    static constexpr std::size_t wordCount = (sizeof(T) + 7) / 8;

public:
    explicit Settings(const T& initial = T()) { store(initial); }
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // Retried while a setter writes (the version is odd) or wrote meanwhile.
    T load() const noexcept {
        std::uint64_t words[wordCount];
        for (;;) {
            const std::uint32_t before = version_.load(std::memory_order_acquire);
            for (std::size_t i = 0; i < wordCount; ++i) words[i] = words_[i].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if ((before & 1) == 0 && version_.load(std::memory_order_relaxed) == before) break;
        }
        T value;
        std::memcpy(static_cast<void*>(&value), words, sizeof(T));
        return value;
    }

    void store(const T& value) {
        std::uint64_t words[wordCount] = {};
        std::memcpy(words, &value, sizeof(T));
        std::lock_guard<std::mutex> lock(setters_);
        const std::uint32_t version = version_.load(std::memory_order_relaxed);
        version_.store(version + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        for (std::size_t i = 0; i < wordCount; ++i) words_[i].store(words[i], std::memory_order_relaxed);
        version_.store(version + 2, std::memory_order_release);
    }

private:
    std::atomic<std::uint32_t> version_{0};
    std::atomic<std::uint64_t> words_[wordCount] = {};
    std::mutex setters_;
};

}  // namespace graph::nodes
