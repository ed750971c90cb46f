#include "trelk/python/remote_opening.hpp"

#include "trelk/node/rpc.hpp"
#include "trelk/python/content_updates.hpp"
#include "trelk/reflect/scope_guard.hpp"

#include <algorithm>
#include <stdexcept>

namespace trelk {

std::future<std::vector<ElementDescription>> getStoreContent(remote::ChannelLink& channel, std::uint64_t storeId) {
    auto rpc = makeRPCFuture<std::vector<ElementDescription>>();
    messages::Call call;
    call.header = messages::Header{0, storeId, noId, StoreCommand::report, 0};
    call.onResponse = std::move(rpc.onResponse);
    call.onError = std::move(rpc.onError);
    call.keepHandlersFor = remote::TimeLimits::contentRequest();
    channel.enqueue(Message(std::move(call)));
    return std::move(rpc.future);
}

StoreContent requestStoreContent(remote::ChannelLink& channel, std::uint64_t storeId, std::chrono::milliseconds limit,
                                 std::function<void(const StoreContent&)> taken, std::function<bool()> answered) {
    channel.checkAnswerable();
    using Clock = std::chrono::steady_clock;
    struct Answer {
        std::promise<StoreContent> promise;
        std::atomic<bool> given{false};
        std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
        // Why the local node could not send the latest request; empty once one left.
        std::mutex mutex;
        std::string refusal;
    };
    auto answer = std::make_shared<Answer>();
    auto future = answer->promise.get_future();
    const auto start = Clock::now();
    const auto deadline = start + limit;
    const auto refusalsEnd = start + std::min<std::chrono::milliseconds>(limit, reconnectGrace);
    auto resendIn = std::chrono::milliseconds(50);
    // Whether the latest request left once the store had answered this node: neither it
    // nor its reply can then be lost to a subscription the hub did not know yet.
    bool reachable = false;
    const auto ask = [&] {
        messages::Call call;
        call.header = messages::Header{0, storeId, noId, StoreCommand::report, 0};
        call.onResponse = [answer, taken](std::istream& stream) {
            if (answer->given.exchange(true)) return;
            try {
                StoreContent content;
                content.elements = deserializeElement<std::vector<ElementDescription>>(stream);
                // A node that knows incarnations tells its store's after the content.
                if (stream.peek() != std::char_traits<char>::eof())
                    content.incarnation = deserializeElement<std::uint64_t>(stream);
                if (taken) taken(content);
                answer->promise.set_value(std::move(content));
            } catch (...) {
                answer->promise.set_exception(std::current_exception());
            }
        };
        // The local node refused to send (no connection to the hub, the store closed): a
        // node restarting on the same endpoints may be connected to shortly, so the
        // request is made again for a while. A listing the hub dropped would be dropped
        // again: the opening fails at once.
        call.onError = [answer, storeId](const CallError& error) {
            if (error.kind == ErrorKind::undelivered) {
                if (answer->given.exchange(true)) return;
                answer->promise.set_exception(std::make_exception_ptr(std::runtime_error(
                    "Store with ID: " + std::to_string(storeId) + " could not be opened: " + error.text)));
                return;
            }
            std::lock_guard<std::mutex> lock(answer->mutex);
            answer->refusal = error.text;
        };
        {
            std::lock_guard<std::mutex> lock(answer->mutex);
            answer->refusal.clear();
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        call.keepHandlersFor = std::max(left, std::chrono::milliseconds(1));
        call.abandoned = answer->abandoned;
        reachable = answered && answered();
        channel.enqueue(Message(std::move(call)));
    };
    ask();
    for (;;) {
        // The first answer ends the wait; the handlers of the other requests are dropped.
        OnScopeExit dropRest([&] { answer->abandoned->store(true); });
        const auto resendAt = std::min(Clock::now() + resendIn, deadline);
        for (auto now = Clock::now(); now < resendAt; now = Clock::now()) {
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(resendAt - now);
            if (future.wait_for(std::min<std::chrono::microseconds>(left, remote::waitCheckInterval)) ==
                std::future_status::ready)
                return future.get();
            remote::runWaitCheck();
        }
        if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return future.get();
        std::string refusal;
        {
            std::lock_guard<std::mutex> lock(answer->mutex);
            refusal = answer->refusal;
        }
        const auto now = Clock::now();
        if (!refusal.empty() && now >= refusalsEnd) throw std::runtime_error(refusal);
        if (now >= deadline)
            throw std::runtime_error("Store with ID: " + std::to_string(storeId) + " timed out on content request");
        // Unanswered: the request or its reply may have been published before the hub knew
        // the subscription of the store's node or this one's, or the request was refused
        // (a lost connection, a closed store). Ask again then, keeping the earlier
        // requests' handlers; otherwise the request is under way, and each more would have
        // the store list its whole content once more (a wait given up leaves its requests
        // before those of the next).
        dropRest.dismiss();
        if (refusal.empty()) resendIn = std::min(resendIn * 2, std::chrono::milliseconds(400));
        if (!refusal.empty() || !reachable)
            ask();
        else
            channel.checkNode();
    }
}

}  // namespace trelk

namespace trelk::python {

RemoteOpening::State RemoteOpening::state() const {
    const ForkSafeLock lock(mutex_, generation_);
    return state_;
}

bool RemoteOpening::ended() const {
    const ForkSafeLock lock(mutex_, generation_);
    return state_ == State::ended || (link_ && link_->ended());
}

remote::ChannelRef RemoteOpening::link() const {
    const ForkSafeLock lock(mutex_, generation_);
    return link_;
}

void RemoteOpening::file(const remote::ChannelRef& parent, std::uint64_t incarnation,
                         const LinkStatus* receiver) {
    auto link = std::make_shared<remote::ChannelLink>(parent, storeId_, incarnation, receiver);
    const ForkSafeLock lock(mutex_, generation_);
    if (state_ != State::asked) return;
    link_ = std::move(link);
    state_ = State::filed;
}

bool RemoteOpening::beginBinding() {
    const ForkSafeLock lock(mutex_, generation_);
    if (state_ != State::filed) return false;
    state_ = State::binding;
    return true;
}

bool RemoteOpening::offer(std::vector<ElementDescription>&& elements, ContentUpdates& updates) {
    const ForkSafeLock lock(mutex_, generation_);
    if (state_ == State::asked || state_ == State::ended) return true;
    if (updates.add(ContentUpdates::Update{std::move(elements), shared_from_this()})) return true;
    state_ = State::ended;
    held_.clear();
    link_->end(false);
    return false;
}

void RemoteOpening::storeClosed() {
    const ForkSafeLock lock(mutex_, generation_);
    if (state_ == State::asked || state_ == State::ended) return;
    state_ = State::ended;
    held_.clear();
    link_->end(false);
}

bool RemoteOpening::hold(std::vector<ElementDescription>& elements) {
    const ForkSafeLock lock(mutex_, generation_);
    if (state_ != State::filed && state_ != State::binding) return false;
    held_.push_back(std::move(elements));
    return true;
}

std::optional<std::vector<ElementDescription>> RemoteOpening::takeHeld() {
    const ForkSafeLock lock(mutex_, generation_);
    if (held_.empty()) {
        if (state_ == State::binding) state_ = State::open;
        return std::nullopt;
    }
    std::vector<ElementDescription> elements = std::move(held_.front());
    held_.pop_front();
    return elements;
}

void RemoteOpening::end(End why) {
    remote::ChannelRef link;
    {
        const ForkSafeLock lock(mutex_, generation_);
        state_ = State::ended;
        held_.clear();
        link = link_;
    }
    // What was made through it refuses from now on, even after the node is opened again:
    // the object ids it names may then hold other objects.
    if (link && why != End::nodeRetired) link->end(why == End::closedHere);
}

std::shared_ptr<RemoteOpening> RemoteOpenings::find(std::uint64_t storeId) const {
    const ForkSafeLock lock(mutex_, generation_);
    const auto found = byStore_.find(storeId);
    return found == byStore_.end() ? nullptr : found->second;
}

std::shared_ptr<RemoteOpening> RemoteOpenings::claim(const std::shared_ptr<RemoteOpening>& opening) {
    const ForkSafeLock lock(mutex_, generation_);
    const auto filed = byStore_.emplace(opening->storeId(), opening);
    return filed.second ? nullptr : filed.first->second;
}

bool RemoteOpenings::current(const RemoteOpening& opening) const {
    const ForkSafeLock lock(mutex_, generation_);
    const auto found = byStore_.find(opening.storeId());
    return found != byStore_.end() && found->second.get() == &opening;
}

bool RemoteOpenings::release(const RemoteOpening& opening) {
    std::shared_ptr<RemoteOpening> released;  // let go after the lock
    const ForkSafeLock lock(mutex_, generation_);
    const auto found = byStore_.find(opening.storeId());
    if (found == byStore_.end() || found->second.get() != &opening) return false;
    released = std::move(found->second);
    byStore_.erase(found);
    return true;
}

std::vector<std::shared_ptr<RemoteOpening>> RemoteOpenings::all() const {
    const ForkSafeLock lock(mutex_, generation_);
    std::vector<std::shared_ptr<RemoteOpening>> openings;
    openings.reserve(byStore_.size());
    for (const auto& filed : byStore_) openings.push_back(filed.second);
    return openings;
}

std::vector<std::shared_ptr<RemoteOpening>> RemoteOpenings::takeAll() {
    std::unordered_map<std::uint64_t, std::shared_ptr<RemoteOpening>> taken;
    {
        const ForkSafeLock lock(mutex_, generation_);
        taken.swap(byStore_);
    }
    std::vector<std::shared_ptr<RemoteOpening>> openings;
    openings.reserve(taken.size());
    for (auto& filed : taken) openings.push_back(std::move(filed.second));
    return openings;
}

}  // namespace trelk::python
