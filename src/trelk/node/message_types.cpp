/*
 * Extends messages, gives back their memory and reads their incarnation.
 */
#include "trelk/node/message_types.hpp"

namespace trelk {

namespace messages {

// The inner header goes in before its payload. The outer call keeps its own handlers and
// incarnation; the inner call's are not carried over.
Call Call::withInternalMessage(const Call& inner) const {
    Call outer = *this;
    outer.payload.append(serializeToBuffer(inner.header));
    outer.payload.append(inner.payload);
    return outer;
}

}  // namespace messages

void recyclePayload(Message& message) {
    std::visit(
        [](auto& m) {
            // Both parts are moved out, so the payload must no longer be needed.
            auto parts = m.payload.releaseParts();
            spare::keep(std::move(parts.first));
            spare::keep(std::move(parts.second));
        },
        message);
}

std::uint64_t incarnationOf(const Message& message) {
    return std::visit(
        [](const auto& m) -> std::uint64_t {
            if constexpr (std::is_same<std::decay_t<decltype(m)>, messages::Response>::value)
                return 0;
            else
                return m.incarnation;
        },
        message);
}

}  // namespace trelk
