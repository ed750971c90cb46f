/*
 * Numbers calls and keeps the handlers of those that wait for an answer in a table keyed by that
 * number. An entry leaves when its answer comes, its store closes, the link drops, or its time or
 * its caller is gone. Entries are moved out under mutex_ and count_ is set before the unlock;
 * their handlers then run or are destroyed without the lock. closed and takeLost run no handlers
 * themselves: their result has to go to runHandlers for the error handlers to be called.
 */
#include "trelk/node/pending_calls.hpp"

#include "trelk/archive/serialization.hpp"

#include <stdexcept>

namespace trelk {

std::uint64_t PendingCalls::fileLocal(messages::Call& call) {
    std::lock_guard<std::mutex> lock(mutex_);
    return file(call, ownId_);
}

std::optional<std::uint64_t> PendingCalls::fileOutgoing(messages::Call& call, std::string& why) {
    const std::uint64_t storeId = call.header.storeId;
    // One lock spans the look at closedStores_ and the filing: a closing notice comes either
    // before, and a call with an error handler is refused, or after, and closed finds the call in
    // the table.
    std::lock_guard<std::mutex> lock(mutex_);
    if (call.header.command == StoreCommand::report) closedStores_.erase(storeId);
    why = call.onError ? unreachableLocked(storeId) : std::string();
    if (!why.empty()) return std::nullopt;
    return file(call, storeId);
}

std::uint64_t PendingCalls::file(messages::Call& call, std::uint64_t storeId) {
    // A call without a response handler uses up a number too but gets no entry, so filing and
    // answer do not find it.
    const std::uint64_t counter = counter_++;
    if (call.onResponse) {
        PendingCall entry{std::move(call.onResponse), std::move(call.onError), storeId, {}, std::move(call.abandoned)};
        // Without a limit expires stays at the epoch, which dropExpired reads as no deadline.
        if (call.keepHandlersFor.count() > 0) entry.expires = std::chrono::steady_clock::now() + call.keepHandlersFor;
        calls_.emplace(counter, std::move(entry));
        count_ = calls_.size();
    }
    return counter;
}

std::string PendingCalls::unreachable(std::uint64_t storeId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unreachableLocked(storeId);
}

std::string PendingCalls::unreachableLocked(std::uint64_t storeId) const {
    if (link_ != nullptr && link_->down()) return "is unreachable: the connection to " + link_->endpoint() + " was lost";
    if (closedStores_.count(storeId)) return "has closed";
    return std::string();
}

PendingCalls::Filing PendingCalls::filing(std::uint64_t counter, const std::atomic<bool>* abandoned) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto entry = calls_.find(counter);
    if (entry == calls_.end()) return Filing::none;
    // Compares the addresses of the flags, not their values: the flag identifies the caller.
    return entry->second.abandoned.get() == abandoned ? Filing::under : Filing::other;
}

bool PendingCalls::answer(std::uint64_t counter, StoreCommand command, std::istream& stream) {
    PendingCall waiting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto entry = calls_.find(counter);
        if (entry == calls_.end()) {
            for (const auto& [let, storeId] : letGo_)
                if (let == counter) noteAnswered(storeId);
            return false;
        }
        waiting = std::move(entry->second);
        calls_.erase(entry);
        noteAnswered(waiting.storeId);
        // Counted before the caller wakes: it may look at once.
        count_ = calls_.size();
    }
    if (command != StoreCommand::error) {
        waiting.onResponse(stream);
        return true;
    }
    CallError error(deserializeElement<std::string>(stream));
    // Replies of older nodes end with the text.
    if (stream.peek() != std::char_traits<char>::eof()) {
        // A kind above the last one known here is ignored, and the error keeps the kind its
        // constructor gave it.
        const auto kind = deserializeElement<std::uint8_t>(stream);
        if (kind <= static_cast<std::uint8_t>(ErrorKind::undelivered)) error.kind = static_cast<ErrorKind>(kind);
    }
    if (!waiting.onError) throw std::runtime_error("remote call failed: " + error.text);
    waiting.onError(error);
    return true;
}

PendingCalls::Failed PendingCalls::closed(std::uint64_t storeId) {
    std::lock_guard<std::mutex> lock(mutex_);
    closedStores_.insert(storeId);
    answeredBy_.erase(storeId);
    return takeWaiting(storeId, "has closed");
}

void PendingCalls::noteAnswered(std::uint64_t storeId) { answeredBy_[storeId] = link_ != nullptr ? link_->drops() : 0; }

bool PendingCalls::answeredBy(std::uint64_t storeId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = answeredBy_.find(storeId);
    if (found == answeredBy_.end()) return false;
    // An answer noted at drops 2 stops counting once the link reports 3, even when the connection
    // is back up.
    return link_ == nullptr || (!link_->down() && found->second == link_->drops());
}

std::optional<PendingCalls::Failed> PendingCalls::takeLost() {
    if (link_ == nullptr) return std::nullopt;
    const std::uint64_t drops = link_->drops();
    if (drops == dropsSeen_) return std::nullopt;
    // Noted before the table is searched, so a drop during the search shows as a new count at the
    // next look. Going from 1 to 3 between two looks gives a single pass.
    dropsSeen_ = drops;
    std::lock_guard<std::mutex> lock(mutex_);
    return takeWaiting(noId, "is unreachable: the connection to " + link_->endpoint() + " was lost");
}

// storeId noId: the calls to every other node's store.
PendingCalls::Failed PendingCalls::takeWaiting(std::uint64_t storeId, const std::string& text) {
    Failed failed;
    for (auto it = calls_.begin(); it != calls_.end();) {
        // Calls filed under ownId_ stay: their answers do not cross the link.
        const bool hit = storeId == noId ? it->second.storeId != ownId_ : it->second.storeId == storeId;
        if (!hit) {
            ++it;
            continue;
        }
        const std::string why = "Store with ID: " + std::to_string(it->second.storeId) + " " + text;
        failed.emplace_back(std::move(it->second), why);
        it = calls_.erase(it);
    }
    count_ = calls_.size();
    return failed;
}

void PendingCalls::runHandlers(Failed&& failed) {
    for (auto& [call, text] : failed)
        if (call.onError) call.onError(text);
}

void PendingCalls::dropExpired(std::chrono::steady_clock::time_point now) {
    if (now < nextSweep_ || count_.load() == 0) return;
    nextSweep_ = now + std::chrono::milliseconds(100);
    // Declared outside the locked block, so that the handlers moved into it are destroyed after
    // the unlock.
    std::vector<PendingCall> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = calls_.begin(); it != calls_.end();) {
            const PendingCall& entry = it->second;
            if ((entry.expires != std::chrono::steady_clock::time_point{} && entry.expires < now) ||
                (entry.abandoned && entry.abandoned->load())) {
                letGo_.emplace_back(it->first, entry.storeId);
                // Holds the latest 64: the 65th pushes out the oldest, whose late answer then no
                // longer marks its store as answering.
                if (letGo_.size() > 64) letGo_.pop_front();
                dropped.push_back(std::move(it->second));
                it = calls_.erase(it);
            } else {
                ++it;
            }
        }
        count_ = calls_.size();
    }
}

}  // namespace trelk
