/*
 * Each message is tried first against this node's own id: what matches is served from the store or
 * matched with a waiting call, and the rest goes to the forwarder. A local call leaves its
 * handlers in pending_ under a correlation id, which travels at the tail of the payload and comes
 * back at the head of the answer, where response() uses it to find them. Errors take the same way
 * back, queued as messages on the node's own channel. Lost links, closed stores and passed
 * deadlines also empty pending_, checked before each message and when idle. pending_ is used
 * without a lock here, so other threads get only the atomic count.
 */
#include "trelk/dispatcher.hpp"

#include <cstdio>
#include <stdexcept>

namespace trelk {

Dispatcher::Dispatcher(std::uint64_t id, MessageChannel& channel, MessageForwarderInterface& forwarder, Store* store,
                       const LinkStatus* link)
    : wendle::Consumer<Message>(channel), id_(id), forwarder_(forwarder), link_(link), store_(store) {
    // The ids must agree because handle() compares a message's storeId with id_ alone and then
    // uses store_ without another check.
    if (store == nullptr || store->id() != id)
        throw std::runtime_error("Dispatcher cannot be initialized with store == nullptr or storeId != dispatcherId!");
    // Comes last, so that every member is initialised before the first message can be handled.
    start();
}

// Stopping here, rather than leaving it to the base class, ends the handling while the members it
// uses still exist.
Dispatcher::~Dispatcher() { stop(); }

void Dispatcher::stop(std::chrono::milliseconds drainFor) { wendle::Consumer<Message>::stop(drainFor); }

void Dispatcher::setOnResponseMessageCommandCallback(StoreCommand command, ResponseHandler handler) {
    // Shared ownership lets response() keep running a handler that another thread replaces
    // meanwhile.
    auto shared = std::make_shared<const ResponseHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(commandHandlersMutex_);
    commandHandlers_[commandName(command)] = std::move(shared);
}

// No failure of one message ends the thread.
void Dispatcher::enqueuedItem(Message&& message) {
    try {
        // Runs before the message is handled, so calls lost with the link fail first, and a call
        // arriving now is not failed for an older drop.
        watchLink();
        dropExpiredCalls();
        handle(message);
    } catch (const std::exception& error) {
        failed(message, error.what());
    } catch (...) {
        failed(message, "unknown exception");
    }
    pendingCount_ = pending_.size();
}

void Dispatcher::idle() {
    try {
        watchLink();
        dropExpiredCalls();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velto node %llu: %s\n", static_cast<unsigned long long>(id_), error.what());
    }
    pendingCount_ = pending_.size();
}

// When the connection to the hub went away, every call waiting for another node's answer
// fails: none of them can be answered any more.
void Dispatcher::watchLink() {
    if (link_ == nullptr) return;
    // Comparing a count instead of the link's present state also catches a link that dropped and
    // came back between two looks. With 2 seen and 3 reported, the waiting calls fail once and 3
    // is remembered.
    const std::uint64_t drops = link_->drops();
    if (drops == linkDropsSeen_) return;
    linkDropsSeen_ = drops;
    failWaitingCalls(noId, "is unreachable: the connection to " + link_->endpoint() + " was lost");
}

void Dispatcher::failWaitingCalls(std::uint64_t storeId, const std::string& text) {
    for (auto it = pending_.begin(); it != pending_.end();) {
        // noId selects the calls to all stores but this one, since calls to the own store do not
        // need the link. With id_ 1 and calls waiting for stores 1, 2 and 3, noId hits 2 and 3,
        // while storeId 2 hits just 2.
        const bool hit = storeId == noId ? it->second.storeId != id_ : it->second.storeId == storeId;
        if (!hit) {
            ++it;
            continue;
        }
        // The entry leaves the table and the count drops before the handler runs, so a caller it
        // wakes no longer sees its call as pending.
        PendingCall waiting = std::move(it->second);
        it = pending_.erase(it);
        pendingCount_ = pending_.size();
        if (waiting.onError) waiting.onError("Store with ID: " + std::to_string(waiting.storeId) + " " + text);
    }
}

std::string Dispatcher::unreachable(std::uint64_t storeId) const {
    if (link_ != nullptr && link_->down())
        return "is unreachable: the connection to " + link_->endpoint() + " was lost";
    if (closedStores_.count(storeId)) return "has closed";
    return std::string();
}

void Dispatcher::failed(const Message& message, const std::string& text) {
    failures_.fetch_add(1);
    std::fprintf(stderr, "velto node %llu: message of kind %zu dropped: %s\n", static_cast<unsigned long long>(id_),
                 message.index(), text.c_str());
}

void Dispatcher::handle(Message& message) {
    if (auto* call = std::get_if<messages::Call>(&message)) return handleCall(*call);
    if (auto* reply = std::get_if<messages::Response>(&message)) {
        if (reply->destination == id_) return response(std::move(*reply));
        return forward(reply->destination, std::move(message));
    }
    // Calls and responses have returned by now. An alternative other than Set or Connect would
    // make std::get throw, and enqueuedItem would count the failure.
    messages::Header& header =
        std::holds_alternative<messages::Set>(message) ? std::get<messages::Set>(message).header
                                                       : std::get<messages::Connect>(message).header;
    Buffer& payload = std::holds_alternative<messages::Set>(message) ? std::get<messages::Set>(message).payload
                                                                     : std::get<messages::Connect>(message).payload;
    if (header.storeId != id_) {
        // Must be written before the move, because header refers into message.
        header.routeId = header.storeId;
        return forward(header.storeId, std::move(message));
    }
    if (header.command == StoreCommand::report) return;
    if (!store_->receiveMsg(header, std::move(payload)))
        throw std::runtime_error("No element with object id " + std::to_string(header.objId) + " in store " +
                                 std::to_string(id_));
}

void Dispatcher::handleCall(messages::Call& call) {
    const std::string cid = correlationId(callCounter_++);
    messages::Header& header = call.header;
    if (header.storeId != id_) {
        // Asking a store for its content opens it again.
        if (header.command == StoreCommand::report) closedStores_.erase(header.storeId);
        // Only a call with an error handler is refused early; one without it is still handed to
        // the forwarder.
        const std::string why = call.onError ? unreachable(header.storeId) : std::string();
        if (!why.empty()) return call.onError("Store with ID: " + std::to_string(header.storeId) + " " + why);
    }
    // A call without onResponse gets no entry, and its payload stays untouched, so a reply address
    // it already carries remains the last thing in it.
    if (call.onResponse) {
        PendingCall entry{std::move(call.onResponse), std::move(call.onError), header.storeId, {},
                          std::move(call.abandoned)};
        // A zero duration leaves expires at the epoch, which dropExpiredCalls reads as no
        // deadline.
        if (call.keepHandlersFor.count() > 0) entry.expires = std::chrono::steady_clock::now() + call.keepHandlersFor;
        pending_[cid] = std::move(entry);
        call.onResponse = nullptr;
        call.onError = nullptr;
        // The id says which node the answer goes to, the correlation id which entry it belongs to
        // there.
        const Buffer address = serializeToBuffer(id_, cid);
        call.payload.insert(call.payload.end(), address.begin(), address.end());
    }
    if (header.storeId != id_) {
        header.routeId = header.storeId;
        // Copied because the call, header included, is moved away before the catch block needs the
        // number.
        const std::uint64_t destination = header.storeId;
        const bool waiting = pending_.count(cid) > 0;
        try {
            forwarder_.forward(destination, Message(std::move(call)));
        } catch (const std::exception& error) {
            // With an entry filed, the error is queued to this node itself, and response() then
            // removes the entry and runs its onError. Without one, nobody waits, so enqueuedItem
            // counts and logs the failure.
            if (!waiting) throw;
            // The caller learns at once that its call never left.
            channel_.enqueue(ErrorMessage(id_, cid, "Sending to node " + std::to_string(destination) +
                                                        " failed: " + error.what()));
        }
        return;
    }
    // The reply address is read before the payload is handed over, so that any failure
    // of the request can be answered.
    const auto reply = messages::peekReplyAddress(call.payload);
    try {
        if (header.command == StoreCommand::report) return report(std::move(call));
        if (!store_->receiveMsg(header, std::move(call.payload)))
            throw std::runtime_error("No element with object id " + std::to_string(header.objId) + " in store " +
                                     std::to_string(id_));
    } catch (const std::exception& error) {
        // With a reply address the error becomes an answer: for a local call it returns to
        // response() here, otherwise handle() forwards it to the asking node.
        if (!reply) throw;
        failures_.fetch_add(1);
        channel_.enqueue(ErrorMessage(reply->destination, reply->correlationId, error.what()));
    }
}

// Handlers of calls whose caller stopped waiting are let go, at most ten times a second.
void Dispatcher::dropExpiredCalls() {
    const auto now = std::chrono::steady_clock::now();
    // An entry can outlive its deadline until the next sweep: with sweeps at 0, 100, 200 and 300
    // ms, one due at 250 ms goes at 300.
    if (now < nextExpirySweep_ || pending_.empty()) return;
    nextExpirySweep_ = now + std::chrono::milliseconds(100);
    for (auto it = pending_.begin(); it != pending_.end();) {
        const PendingCall& entry = it->second;
        // Neither handler runs for a dropped entry.
        if ((entry.expires != std::chrono::steady_clock::time_point{} && entry.expires < now) ||
            (entry.abandoned && entry.abandoned->load()))
            it = pending_.erase(it);
        else
            ++it;
    }
}

std::size_t Dispatcher::pendingCalls() const { return pendingCount_.load(); }

void Dispatcher::report(messages::Call&& call) {
    ByteInputStream stream(call.payload);
    const messages::ReplyAddress reply = messages::deserializeDestinationAndUUID(stream);
    store_->addObserverNode(reply.destination);
    // The correlation id goes first in the payload, where response() reads it.
    channel_.enqueue(messages::Response{reply.destination, StoreCommand::response,
                                        serializeToBuffer(reply.correlationId, store_->report())});
}

void Dispatcher::response(messages::Response&& reply) {
    ByteInputStream stream(reply.payload);
    std::string cid = deserializeElement<std::string>(stream);
    // An error reply carries its correlation id behind an empty one.
    if (cid.empty() && reply.command == StoreCommand::error) cid = deserializeElement<std::string>(stream);
    if (cid.empty() && reply.command == StoreCommand::storeClosed) {
        // A second stream reads the notice from the start, leaving the first just behind the empty
        // id for the lasting handler below.
        ByteInputStream notice(reply.payload);
        deserializeElement<std::string>(notice);
        const auto storeId = deserializeElement<std::uint64_t>(notice);
        if (storeId != id_) {
            closedStores_.insert(storeId);
            failWaitingCalls(storeId, "has closed");
        }
    }
    if (!cid.empty()) {
        // An id without an entry, such as a late answer to an expired call, falls through to the
        // lasting handler of its command.
        const auto found = pending_.find(cid);
        if (found != pending_.end()) {
            PendingCall waiting = std::move(found->second);
            pending_.erase(found);
            // Counted before the caller wakes: it may look at once.
            pendingCount_ = pending_.size();
            if (reply.command != StoreCommand::error) return waiting.onResponse(stream);
            const std::string text = deserializeElement<std::string>(stream);
            if (waiting.onError) return waiting.onError(text);
            throw std::runtime_error("remote call failed: " + text);
        }
    }
    // The lock covers just the lookup, so a handler may itself register another without
    // deadlocking.
    std::shared_ptr<const ResponseHandler> handler;
    {
        std::lock_guard<std::mutex> lock(commandHandlersMutex_);
        const auto found = commandHandlers_.find(commandName(reply.command));
        if (found != commandHandlers_.end()) handler = found->second;
    }
    if (handler && *handler) (*handler)(stream);
}

void Dispatcher::forward(std::uint64_t destination, Message&& message) {
    forwarder_.forward(destination, std::move(message));
}

}  // namespace trelk
