#include "trelk/node/zmq/sender.hpp"

#include "trelk/node/zmq/transport_limits.hpp"
#include "trelk/node/zmq/uninterrupted.hpp"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

namespace trelk {

ZMQSender::ZMQSender(zmq::context_t& context, const std::string& endpoint, SocketProperties properties)
    : socket_(context, properties.socketType), publisher_(properties.socketType == ZMQ_PUB), endpoint_(endpoint) {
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

// The body is counted already: it was made before it is sent.
bool ZMQSender::overBound(std::size_t bodySize) const {
    return queuedBodyBytes() > TransportLimits::queuedBytesFor(bodySize) + bodySize;
}

std::uint64_t ZMQSender::sendMultipart(zmq::message_t first, zmq::message_t second) {
    const std::size_t size = first.size() + second.size();
    if (publisher_) {
        watchSubscribers();
        if (overBound(second.size()) && !makeRoom(second.size())) {
            droppedOne();
            return 0;
        }
        publishWithoutWaiting(first, second);
        return size;
    }
    if (overBound(second.size()))
        throw std::runtime_error("Not sent to " + endpoint_ + ": " + std::to_string(queuedBodyBytes()) +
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
// How long a cut subscriber's queue may take to be let go before the message is dropped
// (ZeroMQ's I/O thread lets it go, which on a loaded machine may take over a second for
// queues of large messages); the next quiet subscriber is cut when the body does not fit
// this soon after the end of the last cut was told.
constexpr std::chrono::milliseconds releaseWait{3000};
constexpr std::chrono::milliseconds nextCutAfter{100};

}  // namespace

void ZMQSender::watchSubscribers() {
    if (!watch_) return;
    if (queuedBodyBytes() < watchedFrom) {
        watch_->release();
        return;
    }
    const auto now = SubscriberWatch::Clock::now();
    if (now - lastWatch_ < watchInterval) return;
    lastWatch_ = now;
    watch_->look(now, true);
}

// Quiet subscribers may hold the same messages (a body is shared by every queue it is in):
// one is cut after another, a short wait apart, until the body fits or none is quiet; one
// that stopped taking bytes a while ago is waited for (a subscriber that connects again
// after a cut takes a message or two before it stops reading again).
bool ZMQSender::makeRoom(std::size_t bodySize) {
    if (!watch_) return false;
    const auto quietFor = std::chrono::milliseconds(TransportLimits::quietSubscriberMs);
    const auto start = SubscriberWatch::Clock::now();
    for (;;) {
        const auto now = SubscriberWatch::Clock::now();
        lastWatch_ = now;
        watch_->look(now, true);
        if (now - start >= releaseWait) break;
        const auto quiet = watch_->cutQuietest(now, quietFor, bodySize);
        if (!quiet) {
            // One that does not read and has taken nothing for a while is waited for: it may
            // soon be quiet long enough, or take bytes again; so is one still filling its own
            // queue. What does not fit beside a reader is dropped.
            if (!watch_->soonQuiet(now, quietFor, bodySize)) break;
            if (awaitRoom(bodySize, now)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        cut_.fetch_add(1);
        logCut(*quiet);
        releaseUntil_ = SubscriberWatch::Clock::now() + releaseWait;
        // Once its end is told, what it alone held goes within moments: the next is cut only
        // when the queued bytes have stood still for a while since (a loaded machine lets a
        // large queue go in steps).
        std::optional<SubscriberWatch::Clock::time_point> ended;
        std::size_t queued = queuedBodyBytes();
        auto changed = SubscriberWatch::Clock::now();
        while (!ended || SubscriberWatch::Clock::now() < std::max(*ended, changed) + nextCutAfter) {
            if (awaitRoom(bodySize, SubscriberWatch::Clock::now())) return true;
            const auto at = SubscriberWatch::Clock::now();
            if (at >= releaseUntil_) return false;
            watch_->look(at, false);
            if (!ended && watch_->cutsEnded()) ended = at;
            if (queuedBodyBytes() != queued) {
                queued = queuedBodyBytes();
                changed = at;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    // Unless what was cut lately is still on its way back, the body does not fit.
    return SubscriberWatch::Clock::now() < releaseUntil_ && awaitRoom(bodySize, releaseUntil_);
}

// ZeroMQ lets a cut subscriber's queue go once this socket has taken the commands of its
// end: the messages after a cut wait for it too, up to the same time.
bool ZMQSender::awaitRoom(std::size_t bodySize, SubscriberWatch::Clock::time_point until) {
    for (;;) {
        (void)getUninterrupted(socket_, zmq::sockopt::events);
        if (!overBound(bodySize)) return true;
        if (SubscriberWatch::Clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void ZMQSender::takeCommands() {
    (void)getUninterrupted(socket_, zmq::sockopt::events);
    if (watch_) watch_->look(SubscriberWatch::Clock::now(), false);
    // ZeroMQ's I/O thread lets a queue go after the socket acted; what went since the last
    // look, when it is much, goes back to the system too: the allocator would keep its
    // blocks for later.
    constexpr std::size_t manyBytes = std::size_t(8) << 20;
    const std::size_t queued = queuedBodyBytes();
    if (queuedAtLastLook_ > queued + manyBytes) malloc_trim(0);
    queuedAtLastLook_ = queued;
    // Drops and cuts that came after the last line are told once the interval allows.
    if (dropped_.load() != droppedLogged_) logDropped();
    if (cut_.load() != cutLogged_) logCut(std::nullopt);
}

// A full queue of a subscriber the message is for refuses the whole message at once;
// it then goes out to the other subscribers only, which is what a publisher normally
// does without telling.
void ZMQSender::publishWithoutWaiting(zmq::message_t& first, zmq::message_t& second) {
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

void ZMQSender::logCut(std::optional<SubscriberWatch::Clock::duration> quiet) {
    std::uint64_t skipped = 0;
    if (!cutLog_.admit(skipped)) return;
    cutLogged_ = cut_.load();
    const std::string how =
        quiet ? " that read nothing for " +
                    std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*quiet).count()) + " ms"
              : std::string(" that read nothing");
    std::fprintf(stderr,
                 "velto: disconnected a subscriber of %s%s while more than the byte bound was queued (%llu disconnected "
                 "in all)\n",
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
