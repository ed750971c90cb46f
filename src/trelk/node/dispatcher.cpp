#include "trelk/node/dispatcher.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <variant>

namespace trelk {

namespace {

// Messages handled from the channel, and taken from the socket, before the other gets
// its turn.
constexpr int batch = 64;
// Longest sleep: waiting calls expire, and a link may change, without any message.
constexpr std::chrono::milliseconds idleWake{100};
constexpr std::size_t callKind = 2;
static_assert(std::is_same<std::variant_alternative_t<callKind, Message>, messages::Call>::value, "kind of a call");

// The reply address a caller's dispatcher appends: its node id, then the correlation id
// as a string (length, then 36 characters).
void appendReplyAddress(Payload& payload, std::uint64_t node, std::uint64_t counter) {
    std::uint8_t out[8 + 8 + 36];
    const std::uint64_t length = 36;
    std::memcpy(out, &node, 8);
    std::memcpy(out + 8, &length, 8);
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-0000-%04" PRIx64 "-%012" PRIx64, counter >> 48,
                  static_cast<std::uint64_t>(counter & 0xFFFFFFFFFFFFull));
    std::memcpy(out + 16, text, 36);
    payload.append(out, out + sizeof out);
}

void signal(int fd) {
    const std::uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void clear(int fd) {
    std::uint64_t count = 0;
    while (read(fd, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

}  // namespace

thread_local Dispatcher::Reader* Dispatcher::reading_ = nullptr;
thread_local const Dispatcher* Dispatcher::serving_ = nullptr;

namespace {
// What woke the thread, as its sleep set tells.
enum : std::uint32_t { wokenByChannel, wokenBySocket, wokenByMonitor };

void watch(int set, int fd, std::uint32_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = tag;
    if (epoll_ctl(set, EPOLL_CTL_ADD, fd, &event) != 0)
        throw std::system_error(errno, std::generic_category(), "epoll_ctl");
}
}  // namespace

Dispatcher::Dispatcher(std::uint64_t id, MessageChannel& channel, MessageForwarderInterface& forwarder, Store* store,
                       const LinkStatus* link, ZMQReceiver* source)
    : id_(id), channel_(channel), forwarder_(forwarder), store_(store), link_(link), source_(source) {
    if (store == nullptr || store->id() != id)
        throw std::runtime_error("Dispatcher cannot be initialized with store == nullptr or storeId != dispatcherId!");
    try {
        readerWakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (readerWakeFd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
        sleepFd_ = epoll_create1(EPOLL_CLOEXEC);
        if (sleepFd_ < 0) throw std::system_error(errno, std::generic_category(), "epoll_create1");
        watch(sleepFd_, channel_.wakeFd(), wokenByChannel);
        if (source_ != nullptr) {
            watch(sleepFd_, source_->socketFd(), wokenBySocket);
            if (source_->monitorFd() >= 0) watch(sleepFd_, source_->monitorFd(), wokenByMonitor);
            source_->parser().deliverTo(*this);
        }
        channel_.setRoute(this);
        running_.store(true);
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        channel_.setRoute(nullptr);
        closeDescriptors();
        throw;
    }
}

Dispatcher::~Dispatcher() {
    stop();
    closeDescriptors();
}

void Dispatcher::closeDescriptors() {
    for (int* fd : {&readerWakeFd_, &sleepFd_})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

void Dispatcher::stop(std::chrono::milliseconds drainFor) {
    if (!thread_.joinable()) return;
    // A caller reading the socket gives it back, and none borrows it again.
    stopping_.store(true);
    signal(readerWakeFd_);
    // From here on every message is queued: no sender, and no caller waiting through the
    // channel, is left inside this dispatcher.
    channel_.setRoute(nullptr);
    drainUntil_ = std::chrono::steady_clock::now() + drainFor;
    draining_.store(drainFor.count() > 0);
    running_.store(false);
    channel_.wake();
    thread_.join();
}

void Dispatcher::setOnResponseMessageCommandCallback(StoreCommand command, ResponseHandler handler) {
    auto shared = std::make_shared<const ResponseHandler>(std::move(handler));
    std::lock_guard<std::mutex> lock(commandHandlersMutex_);
    commandHandlers_[commandName(command)] = std::move(shared);
}

// Queued messages and received ones take turns; with neither, the thread sleeps until
// the channel's wake-up, the socket or the monitor has something, or idleWake passes.
// The socket is read only when no caller has borrowed it.
void Dispatcher::run() {
    serving_ = this;
    // Named after its node (at most 15 characters), for tools that list threads.
    pthread_setname_np(pthread_self(), ("velto-node-" + std::to_string(id_)).substr(0, 15).c_str());
    if (source_ != nullptr) source_->takeLinkEvents();
    while (running_.load()) {
        bool busy = false;
        Message message;
        for (int n = 0; n < batch && channel_.take(message); ++n) {
            handleSafely(std::move(message));
            channel_.finished();
            busy = true;
        }
        if (source_ != nullptr && takeSocket()) {
            // What the last borrower received comes before anything received after it.
            if (handedBack_) {
                Message first = std::move(*handedBack_);
                handedBack_.reset();
                handleSafely(std::move(first));
                handedBackWaits_.store(false);
                busy = true;
            }
            // Taking less than a batch leaves the socket's descriptor armed for the sleep.
            if (source_->receive(batch)) busy = true;
            releaseSocket();
        }
        housekeeping();
        if (busy) nudgeReader();
        if (busy || !channel_.prepareSleep()) continue;
        sleep();
    }
    drain();
}

void Dispatcher::sleep() {
    epoll_event events[3];
    const int count = epoll_wait(sleepFd_, events, 3, int(idleWake.count()));
    bool signalled = false;
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u32 == wokenByChannel) signalled = true;
        if (events[i].data.u32 == wokenByMonitor) source_->takeLinkEvents();
    }
    channel_.woke(signalled);
}

void Dispatcher::watchSocket(bool watch) {
    epoll_event event{};
    event.events = watch ? std::uint32_t(EPOLLIN) : 0u;
    event.data.u32 = wokenBySocket;
    epoll_ctl(sleepFd_, EPOLL_CTL_MOD, source_->socketFd(), &event);
}

bool Dispatcher::takeSocket() {
    int expected = none;
    return owner_.compare_exchange_strong(expected, thread, std::memory_order_acquire);
}

void Dispatcher::releaseSocket() { owner_.store(none, std::memory_order_release); }

void Dispatcher::drain() {
    if (!draining_.load()) return;
    Message message;
    while (std::chrono::steady_clock::now() < drainUntil_ && channel_.take(message)) {
        handleSafely(std::move(message));
        channel_.finished();
    }
}

void Dispatcher::take(Message&& message) {
    if (reading_ != nullptr && reading_->dispatcher == this) return readerTake(*reading_, std::move(message));
    handleSafely(std::move(message));
    recyclePayload(message);
}

// The socket leaves the thread's sleep set before it is taken, so that the thread,
// asleep, does not wake for the answer; it goes back with a wake-up only when the caller
// leaves something for the thread.
bool Dispatcher::awaitReply(const std::atomic<bool>* call, const std::function<bool()>& ready,
                            std::chrono::steady_clock::time_point until) {
    // The dispatcher's own thread never lends itself the socket.
    if (source_ == nullptr || call == nullptr || serving_ == this || stopping_.load()) return false;
    std::unique_lock<std::mutex> lock(borrowMutex_, std::try_to_lock);
    if (!lock.owns_lock() || handedBackWaits_.load()) return false;
    watchSocket(false);
    int expected = none;
    if (!owner_.compare_exchange_strong(expected, caller, std::memory_order_acquire)) {
        watchSocket(true);
        return false;
    }
    Reader reader{this, call};
    readLent(reader, ready, until);
    const bool left = reader.forwarded || source_->readable();
    if (reader.forwarded) handedBackWaits_.store(true);
    owner_.store(none, std::memory_order_release);
    watchSocket(true);
    lock.unlock();
    if (left) channel_.wake();
    return true;
}

void Dispatcher::readLent(Reader& reader, const std::function<bool()>& ready,
                          std::chrono::steady_clock::time_point until) {
    pollfd fds[2] = {{source_->socketFd(), POLLIN, 0}, {readerWakeFd_, POLLIN, 0}};
    const std::uint64_t drops = link_ != nullptr ? link_->drops() : 0;
    reading_ = &reader;
    for (;;) {
        // One at a time: nothing is read after the first message handed back. A receive
        // that takes nothing arms the socket's descriptor.
        while (!reader.answered && !reader.forwarded && source_->receive(1)) {
        }
        if (reader.answered || reader.forwarded || stopping_.load() || ready()) break;
        // The thread fails the calls a lost connection leaves unanswered.
        if (link_ != nullptr && link_->drops() != drops) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        if (::poll(fds, 2, int(std::min<std::int64_t>(left.count(), idleWake.count()))) > 0 &&
            (fds[1].revents & POLLIN))
            clear(readerWakeFd_);
    }
    reading_ = nullptr;
}

// The caller's own answer is handled at once unless another response handler runs;
// anything else goes back to the dispatcher's thread.
void Dispatcher::readerTake(Reader& reader, Message&& message) {
    const auto* reply = std::get_if<messages::Response>(&message);
    if (reply != nullptr && reply->destination == id_ && answers(*reply, reader.call)) {
        std::unique_lock<std::mutex> turn(responseMutex_, std::try_to_lock);
        if (turn.owns_lock()) {
            handleSafely(std::move(message));
            reader.answered = true;
            recyclePayload(message);
            return;
        }
    }
    reader.forwarded = true;
    handedBack_.emplace(std::move(message));
}

bool Dispatcher::answers(const messages::Response& reply, const std::atomic<bool>* call) const {
    if (reply.command != StoreCommand::response && reply.command != StoreCommand::error) return false;
    try {
        ByteInputStream stream(reply.payload);
        std::string cid = deserializeElement<std::string>(stream);
        if (cid.empty() && reply.command == StoreCommand::error) cid = deserializeElement<std::string>(stream);
        const auto counter = correlationCounter(cid.data(), cid.size());
        if (!counter) return false;
        std::lock_guard<std::mutex> lock(stateMutex_);
        const auto entry = pending_.find(*counter);
        return entry != pending_.end() && entry->second.abandoned.get() == call;
    } catch (...) {
        return false;
    }
}

void Dispatcher::nudgeReader() {
    if (owner_.load() == caller) signal(readerWakeFd_);
}

// No failure of one message ends the thread.
void Dispatcher::handleSafely(Message&& message) {
    try {
        handle(message);
    } catch (const std::exception& error) {
        failed(message.index(), error.what());
    } catch (...) {
        failed(message.index(), "unknown exception");
    }
}

void Dispatcher::housekeeping() {
    try {
        watchLink();
        dropExpiredCalls();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velto node %llu: %s\n", static_cast<unsigned long long>(id_), error.what());
    }
}

// When the connection to the hub went away, every call waiting for another node's answer
// fails: none of them can be answered any more.
void Dispatcher::watchLink() {
    if (link_ == nullptr) return;
    const std::uint64_t drops = link_->drops();
    if (drops == linkDropsSeen_) return;
    linkDropsSeen_ = drops;
    Failed failed;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        failed = takeWaitingCalls(noId, "is unreachable: the connection to " + link_->endpoint() + " was lost");
    }
    runErrorHandlers(std::move(failed));
    nudgeReader();
}

Dispatcher::Failed Dispatcher::takeWaitingCalls(std::uint64_t storeId, const std::string& text) {
    Failed failed;
    for (auto it = pending_.begin(); it != pending_.end();) {
        const bool hit = storeId == noId ? it->second.storeId != id_ : it->second.storeId == storeId;
        if (!hit) {
            ++it;
            continue;
        }
        const std::string why = "Store with ID: " + std::to_string(it->second.storeId) + " " + text;
        failed.emplace_back(std::move(it->second), why);
        it = pending_.erase(it);
    }
    pendingCount_ = pending_.size();
    return failed;
}

void Dispatcher::runErrorHandlers(Failed&& failed) {
    if (failed.empty()) return;
    std::lock_guard<std::mutex> lock(responseMutex_);
    runHandlers(std::move(failed));
}

void Dispatcher::runHandlers(Failed&& failed) {
    for (auto& [call, text] : failed)
        if (call.onError) call.onError(text);
}

std::string Dispatcher::unreachable(std::uint64_t storeId) const {
    if (link_ != nullptr && link_->down())
        return "is unreachable: the connection to " + link_->endpoint() + " was lost";
    if (closedStores_.count(storeId)) return "has closed";
    return std::string();
}

void Dispatcher::failed(std::size_t kind, const std::string& text) {
    failures_.fetch_add(1);
    std::fprintf(stderr, "velto node %llu: message of kind %zu dropped: %s\n", static_cast<unsigned long long>(id_),
                 kind, text.c_str());
}

bool Dispatcher::routeDirectly(Message& message) {
    try {
        if (auto* call = std::get_if<messages::Call>(&message))
            return call->header.storeId != id_ && sendCall(*call, true);
        if (auto* reply = std::get_if<messages::Response>(&message)) {
            if (reply->destination == id_) return false;
            send(reply->destination, std::move(message));
            return true;
        }
        messages::Header& header = std::holds_alternative<messages::Set>(message)
                                       ? std::get<messages::Set>(message).header
                                       : std::get<messages::Connect>(message).header;
        if (header.storeId == id_) return false;
        header.routeId = header.storeId;
        send(header.storeId, std::move(message));
    } catch (const std::exception& error) {
        failed(message.index(), error.what());
    } catch (...) {
        failed(message.index(), "unknown exception");
    }
    return true;
}

void Dispatcher::checkSendable(const Message& message) {
    const std::uint64_t storeId = destinationOf(message);
    if (storeId == id_) return;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        const std::string why = unreachable(storeId);
        if (!why.empty()) throw std::runtime_error("Store with ID: " + std::to_string(storeId) + " " + why);
    }
    try {
        checkBodySize(bodySize(message));
    } catch (const std::length_error& error) {
        throw std::runtime_error("Sending to node " + std::to_string(storeId) + " failed: " + error.what());
    }
}

void Dispatcher::send(std::uint64_t destination, Message&& message) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    forwarder_.forward(destination, std::move(message));
}

bool Dispatcher::sendCall(messages::Call& call, bool direct) {
    messages::Header& header = call.header;
    const std::uint64_t storeId = header.storeId;
    const bool waiting = static_cast<bool>(call.onResponse);
    std::uint64_t counter = 0;
    {
        std::unique_lock<std::mutex> lock(stateMutex_);
        // Asking a store for its content opens it again.
        if (header.command == StoreCommand::report) closedStores_.erase(storeId);
        const std::string why = call.onError ? unreachable(storeId) : std::string();
        if (!why.empty()) {
            if (direct) return false;
            lock.unlock();
            std::lock_guard<std::mutex> handlers(responseMutex_);
            call.onError("Store with ID: " + std::to_string(storeId) + " " + why);
            return true;
        }
        counter = callCounter_++;
        if (waiting) {
            PendingCall entry{std::move(call.onResponse), std::move(call.onError), storeId, {}, std::move(call.abandoned)};
            if (call.keepHandlersFor.count() > 0)
                entry.expires = std::chrono::steady_clock::now() + call.keepHandlersFor;
            pending_.emplace(counter, std::move(entry));
            pendingCount_ = pending_.size();
        }
    }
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
        if (reading_ != nullptr) return response(std::move(*reply));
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
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        const std::uint64_t counter = callCounter_++;
        if (call.onResponse) {
            PendingCall entry{std::move(call.onResponse), std::move(call.onError), id_, {}, std::move(call.abandoned)};
            if (call.keepHandlersFor.count() > 0)
                entry.expires = std::chrono::steady_clock::now() + call.keepHandlersFor;
            pending_.emplace(counter, std::move(entry));
            pendingCount_ = pending_.size();
            appendReplyAddress(call.payload, id_, counter);
        }
    }
    // The reply address is read before the payload is handed over, so that any failure
    // of the request can be answered.
    const auto reply = messages::peekReplyAddress(call.payload);
    try {
        if (header.command == StoreCommand::report) return report(std::move(call));
        checkIncarnation(header, call.incarnation);
        if (!store_->receiveMsg(header, std::move(call.payload)))
            throw std::runtime_error("No element with object id " + std::to_string(header.objId) + " in store " +
                                     std::to_string(id_));
    } catch (const std::exception& error) {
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

// Handlers of calls whose caller stopped waiting are let go, at most ten times a second.
// They are destroyed outside the lock: what they hold may take locks of its own.
void Dispatcher::dropExpiredCalls() {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextExpirySweep_ || pendingCount_.load() == 0) return;
    nextExpirySweep_ = now + std::chrono::milliseconds(100);
    std::vector<PendingCall> dropped;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        for (auto it = pending_.begin(); it != pending_.end();) {
            const PendingCall& entry = it->second;
            if ((entry.expires != std::chrono::steady_clock::time_point{} && entry.expires < now) ||
                (entry.abandoned && entry.abandoned->load())) {
                dropped.push_back(std::move(it->second));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        pendingCount_ = pending_.size();
    }
}

std::size_t Dispatcher::pendingCalls() const { return pendingCount_.load(); }

void Dispatcher::report(messages::Call&& call) {
    ByteInputStream stream(call.payload);
    const messages::ReplyAddress reply = messages::deserializeDestinationAndUUID(stream);
    store_->addObserverNode(reply.destination);
    // The incarnation follows the content, where readers that know nothing of it stop.
    channel_.enqueue(
        messages::Response{reply.destination, StoreCommand::response,
                           serializeToPayload(reply.correlationId, store_->report(), store_->incarnation())});
}

void Dispatcher::response(messages::Response&& reply) {
    ByteInputStream stream(reply.payload);
    std::string cid = deserializeElement<std::string>(stream);
    // An error reply carries its correlation id behind an empty one.
    if (cid.empty() && reply.command == StoreCommand::error) cid = deserializeElement<std::string>(stream);
    if (cid.empty() && reply.command == StoreCommand::storeClosed) {
        ByteInputStream notice(reply.payload);
        deserializeElement<std::string>(notice);
        const auto storeId = deserializeElement<std::uint64_t>(notice);
        if (storeId != id_) {
            Failed failed;
            {
                std::lock_guard<std::mutex> lock(stateMutex_);
                closedStores_.insert(storeId);
                failed = takeWaitingCalls(storeId, "has closed");
            }
            runHandlers(std::move(failed));
        }
    }
    if (const auto counter = correlationCounter(cid.data(), cid.size())) {
        PendingCall waiting;
        bool found = false;
        {
            std::lock_guard<std::mutex> lock(stateMutex_);
            const auto entry = pending_.find(*counter);
            if (entry != pending_.end()) {
                waiting = std::move(entry->second);
                pending_.erase(entry);
                // Counted before the caller wakes: it may look at once.
                pendingCount_ = pending_.size();
                found = true;
            }
        }
        if (found) {
            if (reply.command != StoreCommand::error) return waiting.onResponse(stream);
            CallError error(deserializeElement<std::string>(stream));
            // Replies of older nodes end with the text.
            if (stream.peek() != std::char_traits<char>::eof()) {
                const auto kind = deserializeElement<std::uint8_t>(stream);
                if (kind <= static_cast<std::uint8_t>(ErrorKind::staleIncarnation))
                    error.kind = static_cast<ErrorKind>(kind);
            }
            if (waiting.onError) return waiting.onError(error);
            throw std::runtime_error("remote call failed: " + error.text);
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

}  // namespace trelk
