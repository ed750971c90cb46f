// Calling side of one remote call: a future for the result and the handlers that fulfil it.
#pragma once

#include "trelk/archive/serialization.hpp"
#include "trelk/node/call_error.hpp"
#include "trelk/node/message_types.hpp"
#include "trelk/node/store_command.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace trelk {

template <class R>
using CallFuture = std::future<R>;

template <class R>
struct RPCFuture {
    CallFuture<R> future;
    ResponseHandler onResponse;
    ErrorHandler onError;
    // Set when the caller stops waiting; the sending node then drops the handlers.
    std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
};

// The handlers read one R after the correlation id (nothing for void). An error response
// fails the future with the kind of exception the served call threw (CallError); a result
// that does not decode fails it with the decoder's exception.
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
    rpc.onError = [promise](const CallError& error) { promise->set_exception(error.exception()); };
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
    call.abandoned = rpc.abandoned;
    return call;
}

}  // namespace trelk
