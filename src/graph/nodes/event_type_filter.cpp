// The destination list of the event type filter, one for every event type.
#include "graph/nodes/event_type_filter.hpp"

#include <algorithm>

namespace graph::nodes::detail {

namespace {
// Compares owners through their control blocks, so it needs no lock() and still matches a channel
// that has already expired. Two weak pointers that own nothing also count as the same.
bool sameOwner(const std::weak_ptr<wendle::ChannelBase>& a, const std::weak_ptr<wendle::ChannelBase>& b) noexcept {
    return !a.owner_before(b) && !b.owner_before(a);
}
}  // namespace

bool KindedDestinations::add(std::size_t kind, std::weak_ptr<wendle::ChannelBase> channel) {
    for (const Entry& d : entries_)
        if (sameOwner(d.channel, channel)) return false;
    entries_.push_back(Entry{kind, std::move(channel)});
    return true;
}

bool KindedDestinations::remove(const std::weak_ptr<wendle::ChannelBase>& channel) {
    const auto before = entries_.size();
    // Expired entries can still be matched here, because the owner comparison does not depend on
    // the channel being alive.
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& d) { return sameOwner(d.channel, channel); }),
                   entries_.end());
    return entries_.size() != before;
}

// The batch type is erased, so `kind` alone ties the pointer to what the channels take: a wrong
// kind would have them read *batch as another type. Locking the weak pointer keeps each channel
// alive during its enqueue.
void KindedDestinations::send(std::size_t kind, const void* batch) const {
    for (const Entry& d : entries_)
        if (d.kind == kind)
            if (const auto channel = d.channel.lock()) channel->enqueueCopy(batch);
}

void KindedDestinations::removeExpired() {
    entries_.erase(
        std::remove_if(entries_.begin(), entries_.end(), [](const Entry& d) { return d.channel.expired(); }),
        entries_.end());
}

}  // namespace graph::nodes::detail
