#include "trelk/python/remote_opening.hpp"

#include "trelk/python/content_updates.hpp"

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
