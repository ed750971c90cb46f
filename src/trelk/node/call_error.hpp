// How a remote call's caller learns its outcome: the handlers of its answer and of its
// failure, and the failure's kind.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <istream>
#include <stdexcept>
#include <string>
#include <utility>

namespace trelk {

// Runs with the response payload positioned just behind the correlation id.
using ResponseHandler = std::function<void(std::istream&)>;
// The kind of exception a served call threw, carried by its error reply so that the
// caller throws the same kind (and Python raises ValueError, IndexError or RuntimeError).
// staleIncarnation: the call was meant for another incarnation of the store (a runtime
// error to the caller, whose proxies of that store then refuse). undelivered: the hub
// dropped the call's reply on its way (a runtime error; asked again, it would be again).
enum class ErrorKind : std::uint8_t {
    runtime = 0,
    invalidArgument = 1,
    outOfRange = 2,
    staleIncarnation = 3,
    undelivered = 4,
};

// The store with this id is another incarnation than the one a message was meant for.
// Thrown by the serving node's dispatcher.
class StaleIncarnation : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failed call as its caller learns it: the text, and the kind of exception to throw.
// Converts to its text, for handlers that want the text alone.
struct CallError {
    CallError(std::string text, ErrorKind kind = ErrorKind::runtime) : text(std::move(text)), kind(kind) {}
    CallError(const char* text) : CallError(std::string(text)) {}
    operator const std::string&() const noexcept { return text; }

    // The kind of an exception: invalid_argument and out_of_range keep theirs, every other
    // exception is a runtime error.
    static ErrorKind kindOf(const std::exception& error) noexcept;
    // std::invalid_argument, std::out_of_range or std::runtime_error with the text.
    std::exception_ptr exception() const;

    std::string text;
    ErrorKind kind;
};

// Runs with the failure of a call: an error response, or a call that could not be made.
using ErrorHandler = std::function<void(const CallError&)>;

}  // namespace trelk
