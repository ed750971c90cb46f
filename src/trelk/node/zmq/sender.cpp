#include "trelk/node/zmq/sender.hpp"

#include "trelk/node/zmq/transport_limits.hpp"
#include "trelk/node/zmq/uninterrupted.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace trelk {

ZMQSender::ZMQSender(zmq::context_t& context, const std::string& endpoint, SocketProperties properties)
    : socket_(context, properties.socketType), publisher_(properties.socketType == ZMQ_PUB), endpoint_(endpoint) {
    startBodyFreeing();
    setUninterrupted(socket_, zmq::sockopt::linger, 0);
    setUninterrupted(socket_, zmq::sockopt::sndhwm,
                     publisher_ ? TransportLimits::subscriberHighWaterMark : TransportLimits::highWaterMark);
    setUninterrupted(socket_, zmq::sockopt::sndtimeo, TransportLimits::sendTimeoutMs);
    // A publisher reports a full subscriber queue instead of dropping silently.
    if (publisher_) setUninterrupted(socket_, zmq::sockopt::xpub_nodrop, 1);
    // Watched from before the bind, so that every subscriber's connection is seen.
    if (publisher_ && properties.role == SocketRole::bind) watch_.emplace(context, socket_);
    boundFile_ = attachSocket(socket_, endpoint, properties.role);
    endpoint_ = lastEndpoint();
}

ZMQSender::~ZMQSender() {
    addQueuedEntries(-std::ptrdiff_t(entryBytes_));
    // Frames already handed over get a short, bounded time to leave.
    try {
        socket_.set(zmq::sockopt::linger, TransportLimits::closingLingerMs);
    } catch (...) {
    }
}

std::uint64_t ZMQSender::send(zmq::message_t frame) {
    const auto sent = uninterrupted([&] { return socket_.send(frame, zmq::send_flags::none); });
    if (!sent) throw zmq::error_t();
    return *sent;
}

// The body is counted already: it was made before it is sent. Parked bodies wait for room
// of their own: they do not count against one that is not parked.
bool ZMQSender::overBound(std::size_t bodySize, bool parked) const {
    constexpr std::size_t overhead = TransportLimits::messageOverhead;
    const std::size_t own = parkedBytes_ + parked_.size() * overhead + (parked ? 0 : bodySize + overhead);
    const std::size_t queued = queuedCost();
    return queued - std::min(queued, own) > TransportLimits::queuedBytesFor(bodySize);
}

std::uint64_t ZMQSender::sendMultipart(zmq::message_t first, zmq::message_t second) {
    const std::size_t size = first.size() + second.size();
    if (publisher_) {
        publish(std::move(first), std::move(second));
        return size;
    }
    if (overBound(second.size()))
        throw std::runtime_error("Not sent to " + endpoint_ + ": " + std::to_string(queuedCost()) +
                                 " bytes already queued (limit " + std::to_string(TransportLimits::queuedBytesFor(second.size())) +
                                 ")");
    const auto a = uninterrupted([&] { return socket_.send(first, zmq::send_flags::sndmore); });
    if (!a) throw zmq::error_t();
    const auto b = uninterrupted([&] { return socket_.send(second, zmq::send_flags::none); });
    if (!b) throw zmq::error_t();
    return *a + *b;
}

namespace {

// Subscribers' connections are measured while more than this is queued, at most once per
// interval.
constexpr std::size_t watchedFrom = std::size_t(1) << 20;
constexpr std::chrono::milliseconds watchInterval{10};
// How long a message may wait for room (a cut subscriber's queue is let go by ZeroMQ's I/O
// thread, which on a loaded machine may take over a second for queues of large messages);
// the next quiet subscriber is cut when the body does not fit this soon after the end of
// the last cut was told and the queued bytes stood still.
constexpr std::chrono::milliseconds releaseWait{3000};
constexpr std::chrono::milliseconds nextCutAfter{100};
// Messages waiting for room, at most, and the bytes those behind the first hold (a
// sixteenth of the byte bound): beyond, a message that would wait is dropped.
constexpr std::size_t parkedMost = 64;
std::size_t parkedBehindMost() { return TransportLimits::maxQueuedBytes() / 16; }
// A reader of large messages lets one go far more often (one taking a message every 0.7 s
// from a queue of 4 takes bytes every 1.4 s): when no large body sent was let go for this
// long while large ones did not fit, those queued wait in ZeroMQ's queues of subscribers
// that take nothing, whatever their connections hold. Less than a message waits for room,
// so that those that waited meanwhile go once a cut gives it back.
constexpr std::chrono::milliseconds largeStallFor{2500};

std::string_view topicOf(const zmq::message_t& first) {
    return std::string_view(static_cast<const char*>(first.data()), first.size());
}

}  // namespace

// A message that does not fit waits, parked, while room is being made, and so does every
// later one for the same node; the others go on at once (a subscriber gets the messages
// for each node in the order they were published). Nothing here waits.
void ZMQSender::publish(zmq::message_t first, zmq::message_t second) {
    const auto now = SubscriberWatch::Clock::now();
    watchSubscribers(now);
    placeParked(now);
    const std::size_t bodySize = second.size();
    const bool behind = std::any_of(parked_.begin(), parked_.end(), [&](const Parked& p) {
        return topicOf(p.first) == topicOf(first);
    });
    const bool fits = !overBound(bodySize);
    if (!behind && fits && bodySize > TransportLimits::smallMessage) largeStillSince_.reset();
    // Silent subscribers are cut before the bound is reached, so that what comes while their
    // queues are let go still fits.
    if (!behind && fits && nearBound(bodySize)) makeRoom(bodySize, now, true);
    if (!behind && (fits || (makeRoom(bodySize, now) && !overBound(bodySize)))) {
        publishWithoutWaiting(first, second);
        return;
    }
    const bool room = parked_.empty() || (parked_.size() < parkedMost &&
                                          parkedBytes_ - parked_.front().second.size() + bodySize <= parkedBehindMost());
    if ((behind || roomComing(bodySize, now)) && room) {
        parkedBytes_ += bodySize;
        parked_.push_back({std::move(first), std::move(second), now + releaseWait});
        return;
    }
    drop(first, second, behind, now);
}

void ZMQSender::drop(zmq::message_t& first, zmq::message_t& second, bool behind,
                     SubscriberWatch::Clock::time_point now) {
    std::optional<Message> notice;
    if (dropNotice_) try {
            notice = dropNotice_(second);
        } catch (const std::exception&) {
        }
    // Let go now, unsent.
    if (second.size() > TransportLimits::smallMessage) ++largeDiscarded_;
    second = zmq::message_t();
    droppedOne();
    if (!notice) return;
    zmq::message_t header(first.data(), first.size());
    zmq::message_t body = messageBody(std::move(*notice));
    if (!behind) {
        publishWithoutWaiting(header, body);
        return;
    }
    // An equal notice waits with nothing for that node behind it: one is enough. One with a
    // message behind it (a reply that opens the store anew) tells of losses before that.
    const auto last = std::find_if(parked_.rbegin(), parked_.rend(),
                                   [&](const Parked& p) { return topicOf(p.first) == topicOf(header); });
    if (last != parked_.rend() && last->notice && last->second.size() == body.size() &&
        std::memcmp(last->second.data(), body.data(), body.size()) == 0)
        return;
    parkedBytes_ += body.size();
    parked_.push_back({std::move(header), std::move(body), now + releaseWait, true});
}

// In the order they came: one waits until it fits, room stops coming, or its time is up.
// A notice goes whatever the bound.
void ZMQSender::placeParked(SubscriberWatch::Clock::time_point now) {
    if (parked_.empty()) return;
    (void)getUninterrupted(socket_, zmq::sockopt::events);
    while (!parked_.empty()) {
        Parked& front = parked_.front();
        const std::size_t bodySize = front.second.size();
        const bool fits = front.notice || !overBound(bodySize, true) ||
                          (makeRoom(bodySize, now) && !overBound(bodySize, true));
        if (!fits && now < front.until && roomComing(bodySize, now)) return;
        parkedBytes_ -= bodySize;
        if (fits)
            publishWithoutWaiting(front.first, front.second);
        else
            drop(front.first, front.second, false, now);
        parked_.pop_front();
    }
}

bool ZMQSender::watchSubscribers(SubscriberWatch::Clock::time_point now) {
    if (!watch_) return false;
    countEntries();
    if (queuedCost() < watchedFrom) {
        watch_->release();
        return false;
    }
    if (now - lastWatch_ < watchInterval) return false;
    lastWatch_ = now;
    watch_->look(now, true);
    measureEntries();
    noteRelease(now);
    return true;
}

// Between two looks, each message published may join every subscriber's queue.
void ZMQSender::countEntries() {
    const std::size_t queued = queuedBodyCount();
    const std::size_t connections = watch_->connections();
    const std::size_t since = std::size_t(published_ - publishedAtMeasure_);
    const std::size_t entries = std::min(connections * queued, entriesMeasured_ + connections * since);
    const std::size_t bytes = entries * TransportLimits::subscriberEntryOverhead;
    addQueuedEntries(std::ptrdiff_t(bytes) - std::ptrdiff_t(entryBytes_));
    entryBytes_ = bytes;
}

void ZMQSender::measureEntries() {
    entriesMeasured_ = watch_->queuedEntries(queuedBodyCount());
    publishedAtMeasure_ = published_;
    countEntries();
}

// Within a quarter of the bound of what may be queued with it: three quarters of the bound
// for a large body, the bound itself for a small one.
bool ZMQSender::nearBound(std::size_t bodySize) const {
    const std::size_t limit = TransportLimits::queuedBytesFor(bodySize);
    return queuedCost() + bodySize > limit - TransportLimits::maxQueuedBytes() / 4;
}

// Once the end of the last cut is told, what it alone held goes within moments: the next
// is cut only when the queued bytes have stood still for a while since (a loaded machine
// lets a large queue go in steps).
void ZMQSender::noteRelease(SubscriberWatch::Clock::time_point now) {
    if (!cutEnded_ && watch_->cutsEnded()) cutEnded_ = now;
    if (queuedBodyBytes() != queuedSeen_) {
        queuedSeen_ = queuedBodyBytes();
        queuedChanged_ = now;
    }
}

// Quiet subscribers may hold the same messages (a body is shared by every queue it is in):
// those that were never seen to read are cut together; of those that read, one is cut after
// another, a short while apart, until the body fits or none is quiet. One sent small
// messages is spared for a large body (its cut would give back a few small ones) unless
// large ones stood still. With `silentOnly` (the bound is near, not reached), only those
// that never read. True when one was cut now.
bool ZMQSender::makeRoom(std::size_t bodySize, SubscriberWatch::Clock::time_point now, bool silentOnly) {
    if (!watch_) return false;
    const bool stalled = !silentOnly && largeStalled(bodySize, now);
    // Each look measures every connection: at most one per interval.
    if (now - lastCutLook_ < watchInterval) return false;
    lastCutLook_ = now;
    lastWatch_ = now;
    watch_->look(now, true);
    measureEntries();
    const auto quietFor = std::chrono::milliseconds(TransportLimits::quietSubscriberMs);
    // One sent small messages is spared before the bound is reached: a small body passes it
    // into the quarter above.
    const bool spareSmall = !stalled && (silentOnly || bodySize > TransportLimits::smallMessage);
    std::vector<SubscriberWatch::Clock::duration> cut = watch_->cutSilent(now, quietFor, bodySize, spareSmall);
    const bool releasing =
        now < releaseUntil_ && (!cutEnded_ || now < std::max(*cutEnded_, queuedChanged_) + nextCutAfter);
    if (cut.empty() && !silentOnly && !releasing)
        if (const auto quiet = watch_->cutQuietest(now, quietFor, bodySize, !stalled)) cut.push_back(*quiet);
    if (cut.empty()) return false;
    cut_.fetch_add(cut.size());
    logCut(*std::min_element(cut.begin(), cut.end()), cut.size());
    releaseUntil_ = now + releaseWait;
    cutEnded_.reset();
    noteRelease(now);
    measureEntries();
    (void)getUninterrupted(socket_, zmq::sockopt::events);
    return true;
}

bool ZMQSender::largeStalled(std::size_t bodySize, SubscriberWatch::Clock::time_point now) {
    if (bodySize <= TransportLimits::smallMessage) return false;
    const std::uint64_t letGo = largeBodiesLetGo() - largeDiscarded_;
    if (!largeStillSince_ || letGo != largeLetGoSeen_) {
        largeLetGoSeen_ = letGo;
        largeStillSince_ = now;
    }
    return now - *largeStillSince_ >= largeStallFor;
}

// Room may still come for a body that does not fit: what was cut lately is on its way back,
// or a subscriber will soon be quiet (one that does not read and has taken nothing for a
// while, or one still filling its own queue), or one sent small messages is quiet while
// large ones stand still (see makeRoom). What does not fit beside a reader is dropped.
bool ZMQSender::roomComing(std::size_t bodySize, SubscriberWatch::Clock::time_point now) const {
    if (!watch_) return false;
    const auto quietFor = std::chrono::milliseconds(TransportLimits::quietSubscriberMs);
    return now < releaseUntil_ || watch_->soonQuiet(now, quietFor, bodySize).has_value() ||
           (largeStillSince_ && watch_->sparesQuiet(now, quietFor, bodySize));
}

void ZMQSender::takeCommands() {
    (void)getUninterrupted(socket_, zmq::sockopt::events);
    const auto now = SubscriberWatch::Clock::now();
    // Measured here too, at times of their own: a reader that keeps up shows what it takes
    // only while a message is on its way to it, seldom at the moment the next is published.
    if (watch_ && !watchSubscribers(now)) {
        watch_->look(now, false);
        noteRelease(now);
    }
    placeParked(now);
    // ZeroMQ's I/O thread lets a queue go after the socket acted; what went since the last
    // look, when it is much, goes back to the system too (the allocator would keep its
    // blocks for later), off this thread.
    constexpr std::size_t manyBytes = std::size_t(8) << 20;
    const std::size_t queued = queuedBodyBytes();
    if (queuedAtLastLook_ > queued + manyBytes) returnFreedMemory();
    queuedAtLastLook_ = queued;
    // Drops and cuts that came after the last line are told once the interval allows.
    if (dropped_.load() != droppedLogged_) logDropped();
    if (cut_.load() != cutLogged_) logCut(std::nullopt);
}

// A full queue of a subscriber the message is for refuses the whole message at once;
// it then goes out to the other subscribers only, which is what a publisher normally
// does without telling (a bound publisher's queues have no count, so none is full).
void ZMQSender::publishWithoutWaiting(zmq::message_t& first, zmq::message_t& second) {
    if (watch_) {
        watch_->published();
        ++published_;
    }
    if (uninterrupted([&] { return socket_.send(first, zmq::send_flags::sndmore | zmq::send_flags::dontwait); })) {
        if (!uninterrupted([&] { return socket_.send(second, zmq::send_flags::none); })) throw zmq::error_t();
        return;
    }
    setUninterrupted(socket_, zmq::sockopt::xpub_nodrop, 0);
    const auto a = uninterrupted([&] { return socket_.send(first, zmq::send_flags::sndmore); });
    const auto b = a ? uninterrupted([&] { return socket_.send(second, zmq::send_flags::none); }) : a;
    setUninterrupted(socket_, zmq::sockopt::xpub_nodrop, 1);
    if (!b) throw zmq::error_t();
    // ZeroMQ drops what follows for that subscriber without telling, until it reads again:
    // how many it loses is not known.
    fullQueues_.fetch_add(1);
    std::uint64_t skipped = 0;
    if (fullLog_.admit(skipped))
        std::fprintf(stderr,
                     "velto: a subscriber of %s does not read: its messages are dropped until it reads again (they "
                     "are not counted)\n",
                     endpoint_.c_str());
}

void ZMQSender::logCut(std::optional<SubscriberWatch::Clock::duration> quiet, std::size_t count) {
    std::uint64_t skipped = 0;
    if (!cutLog_.admit(skipped)) return;
    cutLogged_ = cut_.load();
    std::string how =
        quiet ? " that read nothing for " +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*quiet).count()) + " ms"
              : std::string(" that read nothing");
    if (count > 1) how += " and " + std::to_string(count - 1) + " more quiet as long, at once,";
    std::fprintf(stderr,
                 "velto: disconnected a subscriber of %s%s while the byte bound was near (%llu disconnected in all)\n",
                 endpoint_.c_str(), how.c_str(), static_cast<unsigned long long>(cutLogged_));
}

void ZMQSender::droppedOne() {
    dropped_.fetch_add(1);
    logDropped();
}

void ZMQSender::logDropped() {
    std::uint64_t skipped = 0;
    if (!dropLog_.admit(skipped)) return;
    droppedLogged_ = dropped_.load();
    std::fprintf(stderr, "velto: dropping messages on %s: more than the byte bound queued (%llu dropped in all)\n",
                 endpoint_.c_str(), static_cast<unsigned long long>(droppedLogged_));
}

}  // namespace trelk
