// What the dispatcher does with each message: sends it on towards the node it names,
// serves it from this node's store, or runs the handlers it answers.
#include "trelk/node/dispatcher.hpp"

#include "trelk/node/correlation_id.hpp"
#include "trelk/node/replies.hpp"
#include "trelk/node/thread_end.hpp"

#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace trelk {

namespace {

constexpr std::size_t callKind = 2;
static_assert(std::is_same<std::variant_alternative_t<callKind, Message>, messages::Call>::value, "kind of a call");

using messages::replyAddressSize;

// The reply address a caller's dispatcher appends: its node id, then the correlation id
// as a string (length, then 36 characters).
void appendReplyAddress(Payload& payload, std::uint64_t node, std::uint64_t counter) {
    std::uint8_t out[replyAddressSize];
    const std::uint64_t length = correlationIdSize;
    std::memcpy(out, &node, 8);
    std::memcpy(out + 8, &length, 8);
    writeCorrelationId(counter, reinterpret_cast<char*>(out + 16));
    payload.append(out, out + sizeof out);
}

// A reply's correlation id: an error reply carries it behind an empty one.
std::string correlationOf(std::istream& stream, StoreCommand command) {
    std::string cid = deserializeElement<std::string>(stream);
    if (cid.empty() && command == StoreCommand::error) cid = deserializeElement<std::string>(stream);
    return cid;
}

// The 8-byte number at `at`, as the encoder writes lengths and counts; the caller checks the bounds.
std::uint64_t numberAt(const std::uint8_t* data, std::size_t at) {
    std::uint64_t value = 0;
    std::memcpy(&value, data + at, 8);
    return value;
}

// Where a reply's correlation id leads: the call number it names (none when it names
// none), and the bytes in front of what follows it.
struct ReplyId {
    std::optional<std::uint64_t> counter;
    std::size_t end = 0;
    bool empty = false;
};

// Read in place when the id is one of 36 characters, as replies to calls carry it, or
// empty, as notices carry it; through the stream otherwise, which throws as the stream's
// decoder does.
ReplyId replyId(const Payload& payload, StoreCommand command) {
    const std::uint8_t* data = payload.data();
    const std::size_t size = payload.size();
    const bool emptyFirst = size >= 8 && numberAt(data, 0) == 0;
    if (emptyFirst && command != StoreCommand::error) return ReplyId{std::nullopt, 8, true};
    const std::size_t at = emptyFirst ? 8 : 0;
    if (size >= at + 8 + correlationIdSize && numberAt(data, at) == correlationIdSize) {
        const char* text = reinterpret_cast<const char*>(data + at + 8);
        return ReplyId{correlationCounter(text, correlationIdSize), at + 8 + correlationIdSize, false};
    }
    ByteInputStream stream(payload);
    const std::string cid = correlationOf(stream, command);
    return ReplyId{correlationCounter(cid.data(), cid.size()), stream.position(), cid.empty()};
}

}  // namespace

SocketLease::Host::Claim Dispatcher::answers(const messages::Response& reply, const std::atomic<bool>* call) const {
    if (reply.command != StoreCommand::response && reply.command != StoreCommand::error) return Claim::none;
    try {
        const auto counter = replyId(reply.payload, reply.command).counter;
        if (!counter) return Claim::none;
        switch (calls_.filing(*counter, call)) {
            case PendingCalls::Filing::under: return Claim::ownAnswer;
            case PendingCalls::Filing::other: return Claim::otherAnswer;
            case PendingCalls::Filing::none: break;
        }
    } catch (...) {
    }
    return Claim::none;
}

bool Dispatcher::routeDirectly(Message& message) {
    bool routed = true;
    const std::exception_ptr failure = failureOf([&] {
        if (auto* call = std::get_if<messages::Call>(&message)) {
            routed = call->header.storeId != id_ && sendCall(*call, true);
            return;
        }
        if (auto* reply = std::get_if<messages::Response>(&message)) {
            if (reply->destination == id_) {
                routed = false;
                return;
            }
            send(reply->destination, std::move(message));
            return;
        }
        messages::Header& header = std::holds_alternative<messages::Set>(message)
                                       ? std::get<messages::Set>(message).header
                                       : std::get<messages::Connect>(message).header;
        if (header.storeId == id_) {
            routed = false;
            return;
        }
        header.routeId = header.storeId;
        send(header.storeId, std::move(message));
    });
    if (!failure) return routed;
    failed(message.index(), describe(failure));
    // A set has no answer that could tell its caller it never left: sent from the caller's
    // thread, it is refused there.
    if (const auto* set = std::get_if<messages::Set>(&message))
        throw std::runtime_error("Sending to node " + std::to_string(set->header.storeId) + " failed: " +
                                 describe(failure));
    return routed;
}

void Dispatcher::checkSendable(const Message& message) {
    const std::uint64_t storeId = destinationOf(message);
    if (storeId == id_) return;
    const std::string why = calls_.unreachable(storeId);
    if (!why.empty()) throw std::runtime_error("Store with ID: " + std::to_string(storeId) + " " + why);
    try {
        forwarder_.checkSize(message);
    } catch (const std::length_error& error) {
        throw std::runtime_error("Sending to node " + std::to_string(storeId) + " failed: " + error.what());
    }
}

namespace {

// Whether the message is a content update of store `storeId`: the first element's store,
// behind the string's length and bytes and the count of elements. Read in place: every
// update to every observer is asked.
bool updateOf(const Message& message, std::uint64_t storeId) {
    const auto* update = std::get_if<messages::Response>(&message);
    if (update == nullptr || update->command != StoreCommand::contentUpdate) return false;
    const std::uint8_t* data = update->payload.data();
    const std::size_t size = update->payload.size();
    if (size < 8) return false;
    const std::uint64_t text = numberAt(data, 0);
    if (text > size - 8 || size - 8 - text < 16) return false;
    return numberAt(data, 8 + text) > 0 && numberAt(data, 16 + text) == storeId;
}

}  // namespace

void Dispatcher::send(std::uint64_t destination, Message&& message) {
    const bool ownUpdate = updateOf(message, id_);
    try {
        forwarder_.forward(destination, std::move(message));
    } catch (...) {
        if (ownUpdate) oweClosing(destination);
        throw;
    }
}

// On whichever thread sent, which may be notifying the store's observers.
void Dispatcher::oweClosing(std::uint64_t observer) {
    {
        std::lock_guard<std::mutex> lock(owedMutex_);
        owedClosings_.insert(observer);
    }
    channel_.wake();
}

messages::Response Dispatcher::closingFor(std::uint64_t observer) const {
    return messages::Response{observer, StoreCommand::storeClosed, serializeToBuffer(std::string(), id_)};
}

// After one that could not be sent, the next try waits a while: a send may wait for its
// whole time limit.
void Dispatcher::sendOwedClosings() {
    std::unordered_set<std::uint64_t> owed;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(owedMutex_);
        if (owedClosings_.empty() || now < nextOwedTry_) return;
        owed.swap(owedClosings_);
    }
    for (const std::uint64_t observer : owed) {
        store_->removeObserverNode(observer);
        try {
            send(observer, closingFor(observer));
        } catch (const std::exception&) {
            std::lock_guard<std::mutex> lock(owedMutex_);
            owedClosings_.insert(observer);
            nextOwedTry_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        }
    }
}

bool Dispatcher::sendCall(messages::Call& call, bool direct) {
    messages::Header& header = call.header;
    const std::uint64_t storeId = header.storeId;
    const bool waiting = static_cast<bool>(call.onResponse);
    std::string why;
    const std::optional<std::uint64_t> filed = calls_.fileOutgoing(call, why);
    if (!filed) {
        if (direct) return false;
        std::lock_guard<std::mutex> handlers(responseMutex_);
        call.onError("Store with ID: " + std::to_string(storeId) + " " + why);
        return true;
    }
    const std::uint64_t counter = *filed;
    call.onResponse = nullptr;
    call.onError = nullptr;
    if (waiting) appendReplyAddress(call.payload, id_, counter);
    header.routeId = storeId;
    try {
        send(storeId, Message(std::move(call)));
    } catch (const std::exception& error) {
        const std::string text = "Sending to node " + std::to_string(storeId) + " failed: " + error.what();
        // The caller learns at once that its call never left.
        if (waiting)
            channel_.queue(ErrorMessage(id_, correlationId(counter), text));
        else
            failed(callKind, text);
    }
    return true;
}

void Dispatcher::handle(Message& message) {
    if (auto* call = std::get_if<messages::Call>(&message)) return handleCall(*call);
    if (auto* reply = std::get_if<messages::Response>(&message)) {
        if (reply->destination != id_) return send(reply->destination, std::move(message));
        // A borrowing caller holds the lock already.
        if (SocketLease::reading()) return response(std::move(*reply));
        std::lock_guard<std::mutex> lock(responseMutex_);
        return response(std::move(*reply));
    }
    messages::Header& header =
        std::holds_alternative<messages::Set>(message) ? std::get<messages::Set>(message).header
                                                       : std::get<messages::Connect>(message).header;
    Payload& payload = std::holds_alternative<messages::Set>(message) ? std::get<messages::Set>(message).payload
                                                                      : std::get<messages::Connect>(message).payload;
    if (header.storeId != id_) {
        header.routeId = header.storeId;
        return send(header.storeId, std::move(message));
    }
    if (header.command == StoreCommand::report) return;
    const std::uint64_t incarnation = std::holds_alternative<messages::Set>(message)
                                          ? std::get<messages::Set>(message).incarnation
                                          : std::get<messages::Connect>(message).incarnation;
    checkIncarnation(header, incarnation);
    if (!store_->receiveMsg(header, std::move(payload)))
        throw std::runtime_error("No element with object id " + std::to_string(header.objId) + " in store " +
                                 std::to_string(id_));
}

void Dispatcher::handleCall(messages::Call& call) {
    messages::Header& header = call.header;
    if (header.storeId != id_) {
        sendCall(call, false);
        return;
    }
    const bool waiting = static_cast<bool>(call.onResponse);
    const std::uint64_t counter = calls_.fileLocal(call);
    if (waiting) appendReplyAddress(call.payload, id_, counter);
    // The bytes of a reply address are kept before the payload is handed over, so that
    // any failure of the request can be answered.
    std::array<std::uint8_t, replyAddressSize> tail{};
    const bool addressed = call.payload.size() >= tail.size();
    if (addressed) std::memcpy(tail.data(), call.payload.end() - tail.size(), tail.size());
    try {
        if (header.command == StoreCommand::report) return report(std::move(call));
        checkIncarnation(header, call.incarnation);
        if (!store_->receiveMsg(header, std::move(call.payload)))
            throw std::runtime_error("No element with object id " + std::to_string(header.objId) + " in store " +
                                     std::to_string(id_));
    } catch (const std::exception& error) {
        const auto reply =
            addressed ? messages::peekReplyAddress(Payload(Buffer(tail.begin(), tail.end()))) : std::nullopt;
        if (!reply) throw;
        failures_.fetch_add(1);
        channel_.enqueue(ErrorMessage(reply->destination, reply->correlationId, error.what(), CallError::kindOf(error)));
    }
}

// A message meant for another incarnation of this store reaches no element: the object
// id it names may hold another object here.
void Dispatcher::checkIncarnation(const messages::Header& header, std::uint64_t incarnation) const {
    if (incarnation == 0 || incarnation == store_->incarnation()) return;
    throw StaleIncarnation("Store with ID: " + std::to_string(id_) + " refused the message for object " +
                           std::to_string(header.objId) +
                           ": the proxy belongs to a node that has ended: open the node again and use its new proxies");
}

namespace {
std::atomic<void (*)()> reportTakenHook{nullptr};
}  // namespace

void setReportTakenHook(void (*hook)()) { reportTakenHook = hook; }

// One step for the store's changes, which notify under its lock: every update the observer
// is sent follows the reply, and is of a change its listing does not hold.
void Dispatcher::report(messages::Call&& call) {
    ByteInputStream stream(call.payload);
    const messages::ReplyAddress reply = messages::deserializeDestinationAndUUID(stream);
    const auto changes = store_->guard();
    // A notice owed goes first: it ends an earlier opening, not the one this reply makes.
    bool owed = false;
    {
        std::lock_guard<std::mutex> lock(owedMutex_);
        owed = owedClosings_.erase(reply.destination) > 0;
    }
    if (owed) channel_.enqueue(closingFor(reply.destination));
    store_->addObserverNode(reply.destination);
    // The incarnation follows the content, where readers that know nothing of it stop.
    Payload payload = serializeToPayload(reply.correlationId, store_->report(), store_->incarnation());
    if (const auto hook = reportTakenHook.load()) hook();
    channel_.enqueue(messages::Response{reply.destination, StoreCommand::response, std::move(payload)});
}

void Dispatcher::response(messages::Response&& reply) {
    const ReplyId id = replyId(reply.payload, reply.command);
    if (id.empty && reply.command == StoreCommand::storeClosed) {
        ByteInputStream notice(reply.payload);
        deserializeElement<std::string>(notice);
        const auto storeId = deserializeElement<std::uint64_t>(notice);
        if (storeId != id_) PendingCalls::runHandlers(calls_.closed(storeId));
    }
    ByteInputStream stream(reply.payload.data() + id.end, reply.payload.size() - id.end);
    const auto counter = id.counter;
    if (counter && calls_.answer(*counter, reply.command, stream)) return;
    std::shared_ptr<const ResponseHandler> handler;
    {
        std::lock_guard<std::mutex> lock(commandHandlersMutex_);
        const auto found = commandHandlers_.find(commandName(reply.command));
        if (found != commandHandlers_.end()) handler = found->second;
    }
    if (handler && *handler) (*handler)(stream);
}

}  // namespace trelk
