// Scope guards that undo partial work when a scope is left by an exception.
#pragma once

#include <exception>
#include <functional>
#include <utility>
#include <vector>

namespace trelk {

namespace detail {
enum class ScopeGuardMode { always = 0, onFailure = 1 };
}

template <detail::ScopeGuardMode Mode>
class ScopeGuard {
public:
    ScopeGuard() = default;
    explicit ScopeGuard(std::function<void()> action) { add(std::move(action)); }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

    // Actions run in the order they were added and must not throw.
    void add(std::function<void()> action) { actions_.push_back(std::move(action)); }
    void dismiss() noexcept { actions_.clear(); }

    ~ScopeGuard() {
        if (Mode == detail::ScopeGuardMode::onFailure && std::uncaught_exceptions() == exceptions_) return;
        for (auto& action : actions_) action();
    }

private:
    int exceptions_ = std::uncaught_exceptions();
    std::vector<std::function<void()>> actions_;
};

using OnScopeExit = ScopeGuard<detail::ScopeGuardMode::always>;
using OnScopeFailure = ScopeGuard<detail::ScopeGuardMode::onFailure>;

}  // namespace trelk
