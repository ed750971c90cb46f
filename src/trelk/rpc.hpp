// Calling side of one remote call: a future for the result and the handlers that fulfil it.
#pragma once

#include "trelk/messages.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace trelk {

// The result of one remote call: a std::future whose waits first watch the result for a
// short while, so that an answer coming that soon is taken without the cost of a wake-up.
// Converts to a plain std::future.
template <class R>
class CallFuture : public std::future<R> {
public:

    CallFuture() noexcept = default;
    CallFuture(std::future<R>&& future) noexcept : std::future<R>(std::move(future)) {}

    decltype(auto) get() {
        watch(wendle::spinWindow());
        return std::future<R>::get();
    }

    void wait() const {
        watch(wendle::spinWindow());
        std::future<R>::wait();
    }

    template <class Rep, class Period>
    std::future_status wait_for(const std::chrono::duration<Rep, Period>& limit) const {
        const auto start = std::chrono::steady_clock::now();
        if (watch(shorter(limit))) return std::future_status::ready;
        const auto watched = std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(
            std::chrono::steady_clock::now() - start);
        return std::future<R>::wait_for(limit - watched);
    }

    template <class Clock, class Duration>
    std::future_status wait_until(const std::chrono::time_point<Clock, Duration>& deadline) const {
        if (watch(shorter(deadline - Clock::now()))) return std::future_status::ready;
        return std::future<R>::wait_until(deadline);
    }

private:
    // The watch of a wait of at most `limit` (without overflow for long limits).
    template <class Rep, class Period>
    static std::chrono::steady_clock::duration shorter(const std::chrono::duration<Rep, Period>& limit) {
        if (std::chrono::duration<double, std::micro>(limit).count() >= double(wendle::spinWindow().count()))
            return wendle::spinWindow();
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit);
    }

    // True once the result is there; false after `span` without it.
    bool watch(std::chrono::steady_clock::duration span) const {
        const auto until = std::chrono::steady_clock::now() + span;
        for (unsigned n = 1;; ++n) {
            if (std::future<R>::wait_for(std::chrono::seconds(0)) == std::future_status::ready) return true;
            if (std::chrono::steady_clock::now() >= until) return false;
            for (int i = 0; i < 32; ++i) wendle::cpuRelax();
            if (n % 64 == 0) std::this_thread::yield();
        }
    }
};

template <class R>
struct RPCFuture {
    CallFuture<R> future;
    ResponseHandler onResponse;
    ErrorHandler onError;
};

// The handlers read one R after the correlation id (nothing for void); an error
// response, or a result that does not decode, fails the future with std::runtime_error.
template <class R>
RPCFuture<R> makeRPCFuture() {
    auto promise = std::make_shared<std::promise<R>>();
    RPCFuture<R> rpc;
    rpc.future = promise->get_future();
    rpc.onResponse = [promise](std::istream& stream) {
        try {
            if constexpr (std::is_void<R>::value)
                promise->set_value();
            else
                promise->set_value(deserializeElement<R>(stream));
        } catch (...) {
            promise->set_exception(std::current_exception());
        }
    };
    rpc.onError = [promise](const std::string& text) {
        promise->set_exception(std::make_exception_ptr(std::runtime_error(text)));
    };
    return rpc;
}

// A call of method `index` of a stored element with the arguments' buffer as payload.
template <class R>
messages::Call makeCall(std::uint64_t storeId, std::uint64_t objId, StoreCommand command, std::uint64_t index,
                        Buffer payload, RPCFuture<R>& rpc) {
    messages::Call call;
    call.header = messages::Header{0, storeId, objId, command, index};
    call.payload = std::move(payload);
    call.onResponse = std::move(rpc.onResponse);
    call.onError = std::move(rpc.onError);
    return call;
}

}  // namespace trelk
