#include "trelk/dispatcher.hpp"

#include <cstdio>
#include <stdexcept>

namespace trelk {

Dispatcher::Dispatcher(std::uint64_t id, MessageChannel& channel, MessageForwarderInterface& forwarder, Store* store)
    : wendle::Consumer<Message>(channel, wendle::spinWindow()), id_(id), forwarder_(forwarder), store_(store) {
    if (store == nullptr || store->id() != id)
        throw std::runtime_error("Dispatcher cannot be initialized with store == nullptr or storeId != dispatcherId!");
    start();
}

Dispatcher::~Dispatcher() { stop(); }

void Dispatcher::stop(std::chrono::milliseconds drainFor) { wendle::Consumer<Message>::stop(drainFor); }

void Dispatcher::setOnResponseMessageCommandCallback(StoreCommand command, ResponseHandler handler) {
    auto shared = std::make_shared<const ResponseHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(commandHandlersMutex_);
    commandHandlers_[commandName(command)] = std::move(shared);
}

// No failure of one message ends the thread.
void Dispatcher::enqueuedItem(Message&& message) {
    try {
        dropExpiredCalls();
        handle(message);
    } catch (const std::exception& error) {
        failed(message, error.what());
    } catch (...) {
        failed(message, "unknown exception");
    }
    pendingCount_ = pending_.size();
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
    messages::Header& header =
        std::holds_alternative<messages::Set>(message) ? std::get<messages::Set>(message).header
                                                       : std::get<messages::Connect>(message).header;
    Buffer& payload = std::holds_alternative<messages::Set>(message) ? std::get<messages::Set>(message).payload
                                                                     : std::get<messages::Connect>(message).payload;
    if (header.storeId != id_) {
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
    if (call.onResponse) {
        PendingCall entry{std::move(call.onResponse), std::move(call.onError), {}};
        if (call.keepHandlersFor.count() > 0) entry.expires = std::chrono::steady_clock::now() + call.keepHandlersFor;
        pending_[cid] = std::move(entry);
        call.onResponse = nullptr;
        call.onError = nullptr;
        const Buffer address = serializeToBuffer(id_, cid);
        call.payload.insert(call.payload.end(), address.begin(), address.end());
    }
    messages::Header& header = call.header;
    if (header.storeId != id_) {
        header.routeId = header.storeId;
        const std::uint64_t destination = header.storeId;
        const bool waiting = pending_.count(cid) > 0;
        try {
            forwarder_.forward(destination, Message(std::move(call)));
        } catch (const std::exception& error) {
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
        if (!reply) throw;
        failures_.fetch_add(1);
        channel_.enqueue(ErrorMessage(reply->destination, reply->correlationId, error.what()));
    }
}

// Handlers of calls whose caller stopped waiting long ago are let go, at most once a second.
void Dispatcher::dropExpiredCalls() {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextExpirySweep_) return;
    nextExpirySweep_ = now + std::chrono::seconds(1);
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second.expires != std::chrono::steady_clock::time_point{} && it->second.expires < now)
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
    channel_.enqueue(messages::Response{reply.destination, StoreCommand::response,
                                        serializeToBuffer(reply.correlationId, store_->report())});
}

void Dispatcher::response(messages::Response&& reply) {
    ByteInputStream stream(reply.payload);
    const std::string cid = deserializeElement<std::string>(stream);
    if (!cid.empty()) {
        const auto found = pending_.find(cid);
        if (found != pending_.end()) {
            PendingCall waiting = std::move(found->second);
            pending_.erase(found);
            if (reply.command != StoreCommand::error) return waiting.onResponse(stream);
            const std::string text = deserializeElement<std::string>(stream);
            if (waiting.onError) return waiting.onError(text);
            throw std::runtime_error("remote call failed: " + text);
        }
    }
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
