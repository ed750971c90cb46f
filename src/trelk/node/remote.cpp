/*
 * Turns reads, writes and calls on remote handles into messages, queues them on the local node's
 * channel and waits for the answers. A read or call goes through request, which ties its handlers
 * to one CallAnswer; Element::send wraps it in the getters that lead to a nested object, and a
 * ChannelLink admits and queues it. Links come in two levels: the node's link holds the channel
 * under a shared lock until cut takes it away, and an opening's link keeps its own ended state and
 * forwards to the node's link. An answer is settled once, by a result, an error or the destruction
 * of its handlers.
 */
#include "trelk/node/remote.hpp"

#include "trelk/node/correlation_id.hpp"
#include "trelk/node/message_codec.hpp"
#include "trelk/node/link_status.hpp"
#include "trelk/node/replies.hpp"

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <variant>

namespace trelk::remote {

namespace {
constexpr const char* nodeGone =
    "The local node this handle was made through no longer exists; open the remote node again.";
constexpr const char* forkedChild =
    "This process is a forked child of the one that set up the local node: the node's messaging threads do not "
    "run here, so nothing can be sent or answered through it; call setup_local_node in this process first";

// The link a proxy sends through; a proxy made without one (as the test kit's are) refuses.
ChannelLink& linkOf(const ChannelRef& channel) {
    if (channel == nullptr)
        throw std::runtime_error("The proxy has no channel to a node: nothing can be sent through it (open the node to "
                                 "get proxies that can)");
    return *channel;
}
}  // namespace

// An opening's link asks the node's link, so both give the same answer; the node's link compares
// the generation it was made in.
bool ChannelLink::forkedAway() const { return node_ ? node_->forkedAway() : inheritedThroughFork(generation_); }

void ChannelLink::checkProcess() const {
    if (forkedAway()) throw std::runtime_error(forkedChild);
}

void ChannelLink::checkAnswerable() const { checkProcess(); }

ChannelLink::ChannelLink(std::shared_ptr<ChannelLink> node, std::uint64_t storeId, std::uint64_t incarnation,
                         const LinkStatus* link)
    : node_(std::move(node)), storeId_(storeId), incarnation_(incarnation), link_(link) {
    if (!node_) throw std::logic_error("an opening's link needs the node's link");
    std::shared_lock<std::shared_mutex> lock(node_->mutex_);
    // The count this opening is measured against: opened at 2 drops, it is lost once the link
    // reports 3, and a restored connection does not revive it.
    if (link_ != nullptr && node_->channel_ != nullptr) dropsAtOpen_ = link_->drops();
}

void ChannelLink::end(bool closedHere) {
    // The exchange succeeds from open alone, so closing here does not hide that the node is
    // already gone. The other way round, gone overwrites closedHere.
    int open = int(End::open);
    if (closedHere)
        end_.compare_exchange_strong(open, int(End::closedHere));
    else
        end_.store(int(End::gone));
}

bool ChannelLink::ended() const {
    if (!node_) return !alive();
    return end_.load() != int(End::open) || lost();
}

bool ChannelLink::lost() const {
    // The fork test comes before the lock: in a forked child the mutex may be held by a thread
    // that does not exist there, and waiting for it would not end.
    if (end_.load() == int(End::gone) || forkedAway()) return true;
    // The link status lives as long as the node, which cuts its link before it goes.
    std::shared_lock<std::shared_mutex> lock(node_->mutex_);
    if (node_->channel_ == nullptr) return true;
    return link_ != nullptr && link_->drops() != dropsAtOpen_;
}

// What the node knows against the message comes first (gone, unreachable, closed); the
// opening's own refusal otherwise.
void ChannelLink::admit(Message& message) {
    // Messages to other stores pass unstamped and are not held to this opening's state.
    if (destinationOf(message) != storeId_) return;
    std::visit(
        [this](auto& m) {
            // Sets and calls carry the incarnation of the opening, so that one meant for an
            // earlier incarnation can be told apart. Responses and reports go without it.
            if constexpr (!std::is_same<std::decay_t<decltype(m)>, messages::Response>::value)
                if (m.header.command != StoreCommand::report) m.incarnation = incarnation_;
        },
        message);
    auto* call = std::get_if<messages::Call>(&message);
    if (call != nullptr && call->onError && incarnation_ != 0) {
        // The link is held weakly, so a waiting call does not keep the opening alive. It is ended
        // before the inner handler runs: a caller woken by this error already finds the link
        // ended.
        call->onError = [opening = weak_from_this(), inner = std::move(call->onError)](const CallError& error) {
            if (error.kind == ErrorKind::staleIncarnation)
                if (const auto self = opening.lock()) self->end(false);
            inner(error);
        };
    }
    if (!ended()) return;
    {
        std::shared_lock<std::shared_mutex> lock(node_->mutex_);
        if (node_->channel_ == nullptr) throw std::runtime_error(nodeGone);
        node_->channel_->checkSendable(message);
    }
    const std::uint64_t objId = std::visit(
        [](const auto& m) -> std::uint64_t {
            if constexpr (std::is_same<std::decay_t<decltype(m)>, messages::Response>::value)
                return noId;
            else
                return m.header.objId;
        },
        message);
    const std::string subject =
        "Store with ID: " + std::to_string(storeId_) + " (object " + std::to_string(objId) + ")";
    // A link that was closed here and has since been lost as well gets the general text below,
    // since lost is asked too.
    if (end_.load() == int(End::closedHere) && !lost())
        throw std::runtime_error(subject +
                                 ": the proxy belongs to a remote node that was closed with close_remote_node: open "
                                 "the node again and use its new proxies");
    throw std::runtime_error(subject + ": the proxy belongs to a node that has ended: open the node again and use its "
                                       "new proxies");
}

void ChannelLink::enqueue(Message&& message) {
    checkProcess();
    if (node_) {
        admit(message);
        return node_->enqueue(std::move(message));
    }
    // Held shared until the message is queued: senders do not block one another, while cut has to
    // wait for them and cannot take the channel away in between.
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (channel_ == nullptr) throw std::runtime_error(nodeGone);
    channel_->enqueue(std::move(message));
}

void ChannelLink::enqueueChecked(Message&& message) {
    checkProcess();
    if (node_) {
        admit(message);
        return node_->enqueueChecked(std::move(message));
    }
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (channel_ == nullptr) throw std::runtime_error(nodeGone);
    // Checked and queued under the same hold of the lock. A set has no error handler to hear of a
    // failure later, so a refusal has to be thrown at the sender here.
    channel_->checkSendable(message);
    channel_->enqueue(std::move(message));
}

void ChannelLink::passAnswerBarrier(std::chrono::steady_clock::time_point until) const {
    if (node_) return node_->passAnswerBarrier(until);
    // A forked child skips the barrier, because the node's messaging threads, which it could wait
    // for, do not run there.
    if (barrier_ && !forkedAway()) barrier_(until);
}

bool ChannelLink::awaitReply(const std::atomic<bool>* call, const std::function<bool()>& ready,
                             std::chrono::steady_clock::time_point until) {
    if (node_) return node_->awaitReply(call, ready, until);
    if (forkedAway()) return false;
    // The lock is kept for the whole wait, so a cut made meanwhile does not return before
    // awaitReply does. False also stands for a link that has been cut.
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return channel_ != nullptr && channel_->awaitReply(call, ready, until);
}

// An opening's link only ends: the node's link is the node's to cut.
void ChannelLink::cut() {
    if (node_) return end(false);
    if (forkedAway()) return;
    // The exclusive lock is granted after every holder of the shared lock has left. Once cut
    // returns, no thread is using the channel through this link, and the node may destroy it.
    std::unique_lock<std::shared_mutex> lock(mutex_);
    channel_ = nullptr;
}

bool ChannelLink::alive() const {
    if (node_) return node_->alive();
    if (forkedAway()) return false;
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return channel_ != nullptr;
}

void ChannelLink::checkNode() const {
    checkProcess();
    if (node_) return node_->checkNode();
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (channel_ == nullptr) throw std::runtime_error(nodeGone);
}

namespace {
std::atomic<WaitCheck> installedCheck{nullptr};
// Ten seconds for a read, an hour for a call, one second for content. TimeLimits::reset spells out
// the same three numbers, so a changed default has to be changed there too.
std::atomic<std::int64_t> readLimitMs{10'000};
std::atomic<std::int64_t> callLimitMs{60LL * 60 * 1000};
std::atomic<std::int64_t> contentLimitMs{1'000};
}  // namespace

void setWaitCheck(WaitCheck check) { installedCheck.store(check); }

void runWaitCheck() {
    // Loaded once, so that the pointer tested is the pointer called, even when setWaitCheck clears
    // it at the same moment.
    if (const WaitCheck check = installedCheck.load()) check();
}

std::chrono::milliseconds TimeLimits::memberRead() { return std::chrono::milliseconds(readLimitMs.load()); }
std::chrono::milliseconds TimeLimits::methodCall() { return std::chrono::milliseconds(callLimitMs.load()); }
std::chrono::milliseconds TimeLimits::contentRequest() { return std::chrono::milliseconds(contentLimitMs.load()); }

void TimeLimits::set(std::chrono::milliseconds memberRead, std::chrono::milliseconds methodCall,
                     std::chrono::milliseconds contentRequest) {
    // Three separate stores: a thread reading the limits meanwhile may see a new one beside an old
    // one.
    readLimitMs = memberRead.count();
    callLimitMs = methodCall.count();
    contentLimitMs = contentRequest.count();
}

void TimeLimits::reset() {
    set(std::chrono::milliseconds(10'000), std::chrono::milliseconds(60LL * 60 * 1000), std::chrono::milliseconds(1'000));
}

std::string toString(const StoreRef& ref) {
    return "trelk::StoreRef{ storeId = " + std::to_string(ref.storeId) + ", objId = " + std::to_string(ref.objId) + "}";
}

Element::Element(const Element& parent, std::uint64_t index, Buffer args) : Element(parent) {
    // The copy keeps the parent's ref_ and steps and adds one: getter 3 followed by getter 1 gives
    // a path of two steps, both with the ids of the object the path starts from.
    path_.emplace_back(messages::Header{ref_.storeId, ref_.storeId, ref_.objId, StoreCommand::internal, index},
                       std::move(args));
}

void CallAnswer::give(std::shared_ptr<void> value, std::exception_ptr error) {
    int expected = pending;
    // The first to move the state from pending wins; a later result or error is dropped. The step
    // over giving keeps readers off value_ and error_ until both are written and settle publishes
    // them.
    if (!state_.compare_exchange_strong(expected, giving, std::memory_order_acquire)) return;
    value_ = std::move(value);
    error_ = std::move(error);
    settle(given);
}

void CallAnswer::breakUnanswered() {
    int expected = pending;
    // Does nothing once an answer was given, so it may run at the end of every call, answered or
    // not.
    if (state_.compare_exchange_strong(expected, giving, std::memory_order_acquire)) settle(broken);
}

// Dekker's pairing with wait_until: either the waiter sees the answer before it sleeps, or
// the giver sees the sleeper. Passing through the lock orders the answer before the
// waiter's look or its sleep; the wake-up follows the unlock, so that the woken waiter
// does not run into the lock still held. The giver's handlers keep this alive meanwhile.
void CallAnswer::settle(State state) {
    state_.store(state, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    { std::lock_guard<std::mutex> lock(mutex_); }
    settled_.notify_all();
}

std::future_status CallAnswer::wait_until(Clock::time_point until) {
    if (status() == std::future_status::ready) return std::future_status::ready;
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        settled_.wait_until(lock, until, [this] { return status() == std::future_status::ready; });
    }
    sleepers_.fetch_sub(1, std::memory_order_relaxed);
    // Read afresh after the sleep: an answer that came just as the time ran out is still reported
    // as ready.
    return status();
}

std::shared_ptr<void> CallAnswer::get() {
    // To be called once the status is ready. This load makes the giver's writes to value_ and
    // error_ visible. The value is moved out, so a second get returns null.
    if (state_.load(std::memory_order_acquire) == broken)
        throw std::future_error(std::future_errc::broken_promise);
    if (error_) std::rethrow_exception(error_);
    return std::move(value_);
}

namespace {
// Held by a call's handlers only: when the last of them goes unanswered (a node that
// destroys them), the answer breaks, which ends the wait.
struct AnswerGiver {
    explicit AnswerGiver(std::shared_ptr<CallAnswer> answer) : answer(std::move(answer)) {}
    AnswerGiver(const AnswerGiver&) = delete;
    AnswerGiver& operator=(const AnswerGiver&) = delete;
    ~AnswerGiver() { answer->breakUnanswered(); }
    const std::shared_ptr<CallAnswer> answer;
};

// What the caller of one call waits on, in one allocation.
struct CallState {
    CallAnswer answer;
    std::atomic<bool> abandoned{false};
};

// A call of command `command` for member or method `index` of the element, its result read
// by `decode` (none: a null result), waited for at most `limit`.
std::shared_ptr<void> request(const Element& element, StoreCommand command, std::uint64_t index, Payload payload,
                              std::chrono::milliseconds limit, ValueDecoder decode) {
    const auto state = std::make_shared<CallState>();
    // Both pointers share ownership of the whole CallState: as long as a handler or the table of
    // pending calls holds one of them, the answer and the flag both exist.
    const std::shared_ptr<CallAnswer> answer(state, &state->answer);
    const std::shared_ptr<std::atomic<bool>> abandoned(state, &state->abandoned);
    // Only the handlers hold the giver: this frame keeps none, or the wait would never see
    // handlers destroyed unanswered.
    auto giver = std::make_shared<AnswerGiver>(answer);
    // Made before onResponse, which moves the giver away; in the other order this handler would
    // copy an empty pointer.
    ErrorHandler onError = [giver](const CallError& error) { giver->answer->give(nullptr, error.exception()); };
    ResponseHandler onResponse = [giver = std::move(giver), decode](std::istream& stream) {
        // What decode throws becomes the answer of the call and is rethrown in the waiting thread
        // instead of leaving the handler.
        try {
            giver->answer->give(decode != nullptr ? decode(stream) : nullptr, nullptr);
        } catch (...) {
            giver->answer->give(nullptr, std::current_exception());
        }
    };
    const StoreRef ref = element.getReference();
    messages::Call call;
    call.header = messages::Header{0, ref.storeId, ref.objId, command, index};
    call.payload = std::move(payload);
    call.keepHandlersFor = limit;
    call.abandoned = abandoned;
    // Refuses a missing channel or a forked child before anything is filed or waited for.
    linkOf(element.channel()).checkAnswerable();
    element.send(std::move(call), std::move(onResponse), std::move(onError));
    return waitFor(*answer, limit, abandoned, element.channel().get());
}
}  // namespace

std::shared_ptr<void> Member::get(ValueDecoder decode) const {
    return request(*this, StoreCommand::get, id_, Payload(), TimeLimits::memberRead(), decode);
}

// Returns once the message is queued and waits for no answer, so a failure at the remote side is
// not reported here.
void Member::set(Payload value) const {
    messages::Set message;
    message.header = messages::Header{0, ref_.storeId, ref_.objId, StoreCommand::set, id_};
    message.payload = std::move(value);
    send(std::move(message));
}

std::shared_ptr<void> MemberFunction::invoke(Payload args, ValueDecoder decode) const {
    return request(*this, StoreCommand::call, id_, std::move(args), TimeLimits::methodCall(), decode);
}

namespace {
// What a node appends to a payload it sends: the reply address, then the incarnation's
// trailer. Payloads copied along a path keep room for it behind them.
constexpr std::size_t appendedRoom = messages::replyAddressSize + incarnationTrailerSize;
}  // namespace

// Counts what carry puts in front of a payload. With two steps of 8 and 4 argument bytes that is
// 8, a header, 4 and another header: 12 bytes plus two headers. The first step's own header is not
// among them, as it becomes the header of the outer call.
std::size_t Element::pathRoom() const {
    if (path_.empty()) return 0;
    std::size_t size = path_.front().second.size() + messages::headerSize;
    for (std::size_t i = 1; i < path_.size(); ++i) size += messages::headerSize + path_[i].second.size();
    return size;
}

// The outer call's payload: the first getter's arguments, then each further step's header
// and arguments, the message's header, then the message's payload. The path is written
// into the room in front of the payload where there is enough (encode leaves it), else
// the payload is copied once behind it.
messages::Call Element::carry(const messages::Header& header, Payload payload) const {
    if (path_.empty()) throw std::logic_error("a top-level handle carries no path");
    Buffer path = path_.front().second;
    for (std::size_t i = 1; i < path_.size(); ++i) {
        appendToBuffer(path, path_[i].first);
        path.insert(path.end(), path_[i].second.begin(), path_[i].second.end());
    }
    appendToBuffer(path, header);
    messages::Call call;
    call.header = path_.front().first;
    // The path ends right where the payload starts, so the payload's bytes stay in place. The test
    // also asks for frameRoom, which leaves that much free in front of the path for the frame.
    if (payload.room() >= Payload::frameRoom + path.size()) {
        const std::size_t front = payload.room() - path.size();
        Buffer bytes = payload.release();
        std::copy(path.begin(), path.end(), bytes.begin() + std::ptrdiff_t(front));
        call.payload = Payload(std::move(bytes), front);
        return call;
    }
    const std::size_t size = Payload::frameRoom + path.size() + payload.size();
    Buffer bytes = spare::take(size + appendedRoom);
    // Reserved for everything at once, including what the node appends later, so that neither the
    // inserts below nor those trailers force the bytes to move.
    bytes.reserve(size + appendedRoom);
    bytes.resize(Payload::frameRoom);
    bytes.insert(bytes.end(), path.begin(), path.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    // Given back after its bytes were copied: release takes the buffer out of the payload.
    spare::keep(payload.release());
    call.payload = Payload(std::move(bytes), Payload::frameRoom);
    return call;
}

void Element::send(messages::Set&& set) const {
    ChannelLink& link = linkOf(channel_);
    if (path_.empty()) return link.enqueueChecked(Message(std::move(set)));
    // A set on a nested object travels as a call without handlers. It gets a number in
    // PendingCalls but no entry there.
    link.enqueueChecked(Message(carry(set.header, std::move(set.payload))));
}

void Element::send(messages::Call&& call, ResponseHandler onResponse, ErrorHandler onError) const {
    ChannelLink& link = linkOf(channel_);
    if (path_.empty()) {
        call.onResponse = std::move(onResponse);
        call.onError = std::move(onError);
        return link.enqueue(Message(std::move(call)));
    }
    messages::Call outer = carry(call.header, std::move(call.payload));
    // carry fills in the header and the payload alone. Without the limit and the flag moved over
    // here, dropExpired could not let go of a nested call whose caller stopped waiting.
    outer.keepHandlersFor = call.keepHandlersFor;
    outer.abandoned = std::move(call.abandoned);
    outer.onResponse = std::move(onResponse);
    outer.onError = std::move(onError);
    link.enqueue(Message(std::move(outer)));
}

Handles::Handles(ChannelRef channel, StoreRef ref, const HandleTable& table) : Element(std::move(channel), ref) {
    bind(table);
}

Handles::Handles(const Element& element, const HandleTable& table) : Element(element) { bind(table); }

void Handles::bind(const HandleTable& table) {
    const Element& self = *this;
    // The position in the table becomes the id sent in the message header, so reordering a table
    // changes which member or method a name reaches.
    for (std::size_t i = 0; i < table.memberCount; ++i)
        members.emplace(table.members[i].name, Member(self, table.members[i].type(), i));
    for (std::size_t i = 0; i < table.methodCount; ++i) {
        const auto& method = table.methods[i];
        memberFuncs.emplace(method.name, MemberFunction(self, method.result(), method.params(), i));
    }
}

std::string Member::operator()() const {
    return "trelk::remote::Member{ type = " + type_() + ", id = " + std::to_string(id_) + ", ref = " + toString(ref_) +
           "}";
}

std::string MemberFunction::operator()() const {
    return "trelk::remote::MemberFunction{ return = " + returnType_() + ", param = " + paramType_() +
           ", id = " + std::to_string(id_) + ", ref = " + toString(ref_) + "}";
}

}  // namespace trelk::remote
