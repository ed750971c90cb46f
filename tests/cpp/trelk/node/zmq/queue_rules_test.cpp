// The queue rules against generated mixes of peers on a simulated clock. Each mix has 1 to
// 200 subscribers: honest clients, readers of every rhythm the README keeps, silent,
// stopped, killed and reconnecting ones, each behind a connection of ipc's buffer or tcp's
// two (only the first seen by the endpoint), with publishing within the rule (what the hub
// publishes in 6 s, counted as the README counts, fits in half the bound) or beyond it.
// After every step, and at every call the rules make, their promises are checked:
// - the bound: what is held never passes it and its quarter, nor the bound where a large
//   message joins; the shares: above half the bound, no message joins a queue whose waiting
//   would pass half the bound over the subscribers, unless the queue was empty;
// - cuts: one cut as quiet took nothing (no write, no take its connection shows, no fill of
//   an empty queue) for 3 s, within 3 s of room needed (more than half the bound held); the
//   others quiet past any quiet time held no more than those cut; a notice's cut found no
//   room for it; no reader within the README's rhythms cut as quiet, nor at all within
//   the rule;
// - no honest loss: within the rule, a reader of all it is sent loses a message only where
//   cutting the silent ones quiet for 6 s and a look would leave more than half the bound;
// - silent ones cut in time: where a message is dropped for one not quiet and cutting the
//   silent ones quiet for 6 s and a look gives back a quarter of the bound, or leaves half
//   of it, they are cut by the first such drop a look interval later;
// - every loss told: the rules count every drop their recipients saw, and a dropped update
//   leaves its notice behind every message, or its subscriber cut.
//
// Beside the mixes, cases by hand (QueueRulesShares) pin the cut of quiet subscribers for
// the others' shares: silent ones half the subscribers or more go together, one of a few
// does not, nor any seen to take bytes after a long gap.
//
// VELTO_QUEUE_RULES_MIXES sets the mixes of each family, VELTO_PROPERTY_SEED the first seed
// (a failure names its seed and its mix), VELTO_QUEUE_RULES_KEEP_GOING runs on past a
// failure, VELTO_QUEUE_RULES_TRACE prints each message offered and each cut.
#include "trelk/node/zmq/queue_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace trelk {
namespace {

using Ms = std::int64_t;
using Clock = QueueRules::Clock;

constexpr Ms kStep = 50;               // readers act, the endpoint writes what fits
constexpr Ms kLookEvery = 100;         // the endpoint looks at those holding something, and ticks
constexpr Ms kSixSeconds = 6000;       // the README's window of publishing
constexpr std::size_t kBlock = 8192;   // what a ZeroMQ subscriber's library reads at a time
constexpr std::size_t kPipe = 4;       // the messages a rhythm reader's library holds for it
constexpr std::size_t kHead = 67;      // a message's frames beside its body (100 bytes: 49 in a block)
constexpr std::size_t kHeadKept = 15;  // of them in Outgoing::head (kept short, unallocated), the rest in bodyBytes

constexpr std::size_t KB = 1024, MB = 1024 * 1024;

// The simulated clock: milliseconds from a start far from the clock's epoch.
Clock::time_point at(Ms t) { return Clock::time_point(std::chrono::hours(1000) + std::chrono::milliseconds(t)); }
Ms ms(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch() - std::chrono::hours(1000)).count();
}

// The project's limits as they are now, with another bound.
QueueRules::Limits limitsWith(std::size_t bound) {
    return QueueRules::Limits{bound, 64 * KB, 256, 64, std::chrono::milliseconds(3000), std::chrono::milliseconds(10000)};
}

// A message that counts its body out of the bound as its last reference goes.
struct Counted : Outgoing {
    std::size_t* bodies = nullptr;
    std::size_t counted = 0;
    ~Counted() { *bodies -= counted; }
};

// A message of `body` bytes beside its frames, its body counted in `bodies` while it lives.
SharedOutgoing counted(std::size_t& bodies, const QueueRules::Limits& limits, std::string topic, std::size_t body,
                       bool notice = false) {
    auto m = std::make_shared<Counted>();
    m->head.assign(kHeadKept, 'h');
    m->topic = std::move(topic);
    m->bodyBytes = body + kHead - kHeadKept;
    m->notice = notice;
    m->counted = m->size() + limits.messageOverhead;
    m->bodies = &bodies;
    bodies += m->counted;
    return m;
}

enum class Kind {
    Honest,         // a velto client: reads all it is sent at once
    PausedClient,   // the same, stopped once for 3 s
    PausingReader,  // takes all it is sent, pausing 2.4 s once or twice
    Reader50,       // takes a message every 50 ms, pausing 2.4 s once
    Reader700,      // takes a message every 0.7 s, with a gap of 1.8 s once
    Silent,         // never reads
    Stopped,        // reads, then stops for good
    Killed,         // a client that leaves
    Reconnecting,   // a client that leaves and joins anew
};

const char* nameOf(Kind k) {
    switch (k) {
        case Kind::Honest: return "honest";
        case Kind::PausedClient: return "client paused 3 s";
        case Kind::PausingReader: return "reader of all, pausing 2.4 s";
        case Kind::Reader50: return "reader every 50 ms";
        case Kind::Reader700: return "reader every 0.7 s";
        case Kind::Silent: return "silent";
        case Kind::Stopped: return "stopped";
        case Kind::Killed: return "killed";
        case Kind::Reconnecting: return "reconnecting";
    }
    return "?";
}

// Those the README keeps connected: they read within its rhythms.
bool isReader(Kind k) {
    return k == Kind::Honest || k == Kind::PausingReader || k == Kind::Reader50 || k == Kind::Reader700 ||
           k == Kind::Killed || k == Kind::Reconnecting;
}
// Those that lose nothing while publishing keeps within the rule: they read all they get,
// pauses of 2.4 s at most.
bool losesNothing(Kind k) {
    return k == Kind::Honest || k == Kind::PausingReader || k == Kind::Killed || k == Kind::Reconnecting;
}

// Those that read all they are sent as it comes, as a velto client does.
bool readsAll(Kind k) { return k != Kind::Reader50 && k != Kind::Reader700 && k != Kind::Silent; }

enum Stream { Relay,
              Update,
              Reply };
enum class CutReason { None,
                       Quiet,
                       Notice };

struct PeerPlan {
    Kind kind;
    bool tcp;
    std::size_t sendBuffer, receiveBuffer;  // ipc: the first only
    bool everything;                        // silent and stopped ones: every topic, or the relay's
    Ms joinAt = 0;
    Ms pauseAt = -1, pauseFor = 0, pause2At = -1;
    Ms leaveAt = -1, backAt = -1;  // stopped: stops; killed: leaves; reconnecting: leaves, joins
};

struct Planned {
    Ms at;
    Stream stream;
    std::size_t body;
    int client;  // a reply's
};

struct Mix {
    std::uint64_t seed;
    QueueRules::Limits limits;
    Ms duration;
    std::vector<PeerPlan> peers;
    std::vector<Planned> messages;
    double relayRate = 0, updateRate = 0, callRate = 0;
    std::vector<std::size_t> relaySizes;
    std::size_t windowMost = 0;  // the most counted in 6 s, as the README counts
    bool within = false;         // windowMost fits in half the bound
    bool within3 = false;        // what 3 s count does
    double rejoin = 0;           // the chance that one cut connects again
    std::string describe() const;
};

std::string Mix::describe() const {
    std::ostringstream o;
    o << "mix of seed " << seed << ": bound " << limits.bound / KB << " KB, " << duration << " ms, "
      << (within ? "within" : "beyond") << " the rule (" << windowMost / KB << " KB in 6 s), relay " << relayRate
      << "/s of";
    for (std::size_t s : relaySizes) o << ' ' << s;
    o << " B, updates " << updateRate << "/s, calls " << callRate << "/s a client, " << messages.size()
      << " messages; rejoin " << rejoin << "; peers:";
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const PeerPlan& p = peers[i];
        o << "\n  #" << i << ' ' << nameOf(p.kind) << (p.tcp ? " tcp " : " ipc ") << p.sendBuffer / KB << " KB";
        if (p.tcp) o << "+" << p.receiveBuffer / KB << " KB";
        if (p.kind == Kind::Silent || p.kind == Kind::Stopped) o << (p.everything ? " (every topic)" : " (relay)");
        if (p.pauseAt >= 0) o << " pause " << p.pauseFor << " ms at " << p.pauseAt;
        if (p.pause2At >= 0) o << " and " << p.pause2At;
        if (p.leaveAt >= 0) o << " leaves at " << p.leaveAt;
        if (p.backAt >= 0) o << " back at " << p.backAt;
    }
    return o.str();
}

bool subscribed(const PeerPlan& p, int index, Stream s, int client) {
    switch (p.kind) {
        case Kind::Silent:
        case Kind::Stopped: return p.everything || s == Relay;
        case Kind::PausingReader:
        case Kind::Reader50:
        case Kind::Reader700: return s == Relay;
        default: return s == Update || (s == Reply && client == index);
    }
}

// Families of mixes: how many subscribers, and how far the publishing goes.
struct Family {
    const char* name;
    int fewest, most;
    double loadLeast, loadMost;  // what 6 s of publishing counts, over half the bound
};

Mix makeMix(std::uint64_t seed, const Family& family) {
    std::mt19937_64 rng(seed);
    const auto uniform = [&](double a, double b) { return a + (b - a) * double(rng() >> 11) * 0x1.0p-53; };
    const auto pick = [&](auto... options) {
        const std::size_t values[] = {std::size_t(options)...};
        return values[std::uniform_int_distribution<std::size_t>(0, sizeof...(options) - 1)(rng)];
    };
    const auto chance = [&](double p) { return uniform(0, 1) < p; };

    Mix mix;
    mix.seed = seed;
    mix.duration = Ms(uniform(9000, 16000));
    const int n = std::uniform_int_distribution<int>(family.fewest, family.most)(rng);
    // Kinds by weight.
    const std::pair<Kind, int> weights[] = {{Kind::Honest, 4}, {Kind::PausedClient, 1}, {Kind::PausingReader, 2}, {Kind::Reader50, 2}, {Kind::Reader700, 1}, {Kind::Silent, 4}, {Kind::Stopped, 1}, {Kind::Killed, 1}, {Kind::Reconnecting, 1}};
    int total = 0;
    for (auto& w : weights) total += w.second;
    for (int i = 0; i < n; ++i) {
        int r = std::uniform_int_distribution<int>(0, total - 1)(rng);
        Kind kind = Kind::Honest;
        for (auto& w : weights)
            if ((r -= w.second) < 0) {
                kind = w.first;
                break;
            }
        PeerPlan p{};
        p.kind = kind;
        if (chance(0.3)) p.joinAt = Ms(uniform(0, 2000)) / kStep * kStep;
        p.tcp = chance(0.4);
        p.sendBuffer = p.tcp ? pick(256 * KB, 1 * MB, 2 * MB) : pick(128 * KB, 256 * KB, 512 * KB);
        p.receiveBuffer = p.tcp ? pick(128 * KB, 512 * KB, 2 * MB) : 0;
        p.everything = chance(0.7);
        const Ms d = mix.duration;
        switch (kind) {
            case Kind::PausedClient: p.pauseAt = Ms(uniform(1000, d - 3000)), p.pauseFor = 3000; break;
            case Kind::PausingReader:
                p.pauseAt = Ms(uniform(500, d / 2)), p.pauseFor = 2400;
                if (chance(0.5)) p.pause2At = Ms(uniform(double(p.pauseAt + 3000), double(d)));
                break;
            case Kind::Reader50: p.pauseAt = Ms(uniform(500, d - 2500)), p.pauseFor = 2400; break;
            case Kind::Reader700: p.pauseAt = Ms(uniform(500, d - 2000)), p.pauseFor = 1800; break;
            case Kind::Stopped: p.leaveAt = Ms(uniform(0, d / 2)); break;
            case Kind::Killed: p.leaveAt = Ms(uniform(500, d)); break;
            case Kind::Reconnecting:
                p.leaveAt = Ms(uniform(500, d - 1000));
                p.backAt = p.leaveAt + Ms(uniform(50, 2000));
                break;
            default: break;
        }
        mix.peers.push_back(p);
    }
    mix.rejoin = uniform(0, 1);

    // What is published: a relay to the readers and the silent, content updates to the
    // clients, each client's calls' replies; the subscribers to every topic get all.
    bool readers = false, clients = false;
    for (const PeerPlan& p : mix.peers) {
        if (subscribed(p, 0, Relay, -1)) readers = true;
        if (subscribed(p, 0, Update, -1)) clients = true;
    }
    const std::size_t sizeClass = pick(0, 1, 2, 3, 4, 5, 6);
    switch (sizeClass) {
        case 0: mix.relaySizes = {100}; break;
        case 1: mix.relaySizes = {4 * KB}; break;
        case 2: mix.relaySizes = {100, 4 * KB, 64 * KB}; break;
        case 3: mix.relaySizes = {64 * KB}; break;
        case 4: mix.relaySizes = {100, 4 * KB, 64 * KB, 1 * MB}; break;
        case 5: mix.relaySizes = {1 * MB}; break;
        default: mix.relaySizes = {4 * KB, 8 * MB}; break;
    }
    // A reader every 0.7 s of a relay of 100-byte messages alone would be seen to take bytes
    // only every 34 s: the README keeps readers of small messages at a message every 50 ms.
    if (mix.relaySizes == std::vector<std::size_t>{100})
        for (PeerPlan& p : mix.peers)
            if (p.kind == Kind::Reader700) p.kind = Kind::Reader50;
    // Linux grows a tcp receive buffer from its first 128 KB only for a reader that copies
    // more than its window at a time: a reader at a rhythm, whose library reads a block of 8 KB
    // or the rest of a message, keeps it unless its messages are of 64 KB or more (a buffer of
    // 512 KB would show it taking bytes every 8 messages of 4 KB, 5.6 s at one every 0.7 s).
    if (mix.relaySizes.back() < 64 * KB)
        for (PeerPlan& p : mix.peers)
            if (p.tcp && (p.kind == Kind::Reader50 || p.kind == Kind::Reader700)) p.receiveBuffer = 128 * KB;
    mix.relayRate = readers ? uniform(2, 40) : 0;
    if (mix.relaySizes.back() >= 1 * MB) mix.relayRate = uniform(0.5, 4);
    mix.updateRate = clients ? uniform(5, 40) : 0;
    int clientCount = 0;
    for (const PeerPlan& p : mix.peers) clientCount += subscribed(p, 0, Update, -1);
    // Some 100 messages a second in all, whatever the number of clients.
    mix.callRate = clients ? uniform(2, 30) / std::max(1, clientCount / 3) : 0;
    const bool largeReplies = chance(0.15);

    // The bound that puts the load where the family wants it.
    const auto counted = [&](Stream s, int client, std::size_t body) {
        std::size_t recipients = 0;
        for (std::size_t i = 0; i < mix.peers.size(); ++i)
            if (subscribed(mix.peers[i], int(i), s, client)) ++recipients;
        return kHead + body + 256 + 64 * recipients;
    };
    double perSecond = 0;
    {
        double relayMean = 0;
        for (std::size_t s : mix.relaySizes) relayMean += double(counted(Relay, -1, s));
        perSecond += mix.relayRate * relayMean / double(mix.relaySizes.size());
        perSecond += mix.updateRate * double(counted(Update, -1, 1 * KB));
        perSecond += mix.callRate * clientCount * double(counted(Reply, -2, largeReplies ? 256 * KB : 8 * KB));
    }
    const double load = uniform(family.loadLeast, family.loadMost);
    std::size_t bound = std::size_t(6 * perSecond / load * 2);
    bound = std::clamp<std::size_t>(bound, 4 * MB, 256 * MB);
    const std::size_t largest = mix.relaySizes.back();
    if (largest > bound / 2) bound = 2 * largest + 2 * MB;
    bound = (bound + 64 * KB - 1) / (64 * KB) * (64 * KB);
    mix.limits = limitsWith(bound);

    // The messages, each stream at its rate with some jitter.
    const auto plan = [&](Stream s, double rate, int client, auto size) {
        if (rate <= 0) return;
        const double period = 1000.0 / rate;
        std::size_t k = 0;
        for (double t = uniform(0, period); t < double(mix.duration); t += period * uniform(0.8, 1.2))
            mix.messages.push_back({Ms(t), s, size(k++), client});
    };
    plan(Relay, mix.relayRate, -1, [&](std::size_t k) { return mix.relaySizes[k % mix.relaySizes.size()]; });
    plan(Update, mix.updateRate, -1, [&](std::size_t) { return std::size_t(uniform(100, 4096)); });
    for (std::size_t i = 0; i < mix.peers.size(); ++i)
        if (subscribed(mix.peers[i], int(i), Update, -1))
            plan(Reply, mix.callRate, int(i), [&](std::size_t) {
                if (largeReplies && chance(0.03)) return pick(1 * MB, 4 * MB, 8 * MB) / (bound < 32 * MB ? 4 : 1);
                return std::size_t(uniform(100, 16 * KB));
            });
    std::stable_sort(mix.messages.begin(), mix.messages.end(),
                     [](const Planned& a, const Planned& b) { return a.at < b.at; });

    // What 6 s (and 3 s) of it count at most: every subscriber that may take a message counted.
    const auto windowMost = [&](Ms length) {
        std::size_t window = 0, most = 0;
        for (std::size_t first = 0, i = 0; i < mix.messages.size(); ++i) {
            window += counted(mix.messages[i].stream, mix.messages[i].client, mix.messages[i].body);
            while (mix.messages[first].at <= mix.messages[i].at - length) {
                window -= counted(mix.messages[first].stream, mix.messages[first].client, mix.messages[first].body);
                ++first;
            }
            most = std::max(most, window);
        }
        return most;
    };
    mix.windowMost = windowMost(kSixSeconds);
    mix.within3 = windowMost(kSixSeconds / 2) <= bound / 2;
    mix.within = mix.windowMost <= bound / 2;
    return mix;
}

// A subscriber's connection, as the rules see it (its queue) and as it is (its buffers and
// what its library took of them).
struct Peer;
struct Connection : SubscriberQueue {
    Peer* peer = nullptr;
};

struct Peer {
    PeerPlan plan;
    int index = 0;
    std::unique_ptr<Connection> q;  // none while it is not connected
    std::size_t inSend = 0;         // ipc: all it did not read; tcp: what did not reach it
    std::size_t inReceive = 0;      // tcp: what reached it and it did not read
    std::size_t seen = 0;           // what the endpoint saw unread at its last look, with what it wrote since
    std::uint64_t wrote = 0, read = 0;
    std::deque<std::uint64_t> ends;  // in the stream, of the messages begun and not taken by its program
    Ms nextTake = 0;
    bool pausedOnce = false;
    Ms touched = 0;  // when it last took bytes as the endpoint can see, or its queue filled from empty
    // This connection's entries: queued, written whole, taken out behind the front.
    std::uint64_t queuedCount = 0, writtenCount = 0, removedCount = 0;
    Ms rejoinAt = -1'000'000;
    // Within an offer.
    bool gotMessage = false, dropped = false;
    CutReason cutWhy = CutReason::None;
};

class Sim final : public QueueRules::Io {
public:
    explicit Sim(const Mix& mix) : mix_(mix), rules_(*this, mix.limits), rng_(mix.seed ^ 0x5eed) {
        for (std::size_t i = 0; i < mix.peers.size(); ++i) {
            auto p = std::make_unique<Peer>();
            p->plan = mix.peers[i];
            p->index = int(i);
            peers_.push_back(std::move(p));
        }
    }
    ~Sim() override {
        for (auto& p : peers_)
            if (p->q) rules_.leave(*p->q);
        peers_.clear();
    }

    // Runs the mix; the first broken promise, or nothing.
    std::optional<std::string> run();

    // Io
    std::size_t held() const override { return bodies_ + entries_; }
    void entriesChanged(std::ptrdiff_t bytes) override { entries_ = std::size_t(std::ptrdiff_t(entries_) + bytes); }
    // What is held in truth, within a call of the rules too: with the entries they tell as it returns.
    std::size_t holding() const { return std::size_t(std::ptrdiff_t(held()) + rules_.entriesUntold()); }
    void queued(SubscriberQueue& queue) override;
    void look(SubscriberQueue& queue, Clock::time_point now) override { lookAt(peerOf(queue), ms(now)); }
    void cut(SubscriberQueue& queue) override;
    std::optional<SharedOutgoing> notice(const Outgoing& message, QueueRules::Drop) override;
    void release(SharedOutgoing message) override {
        // Within an offer, but for a queue's leaving, large ones make room for a small one.
        if (offering_ != nullptr && !leaving_ && !removing_) {
            removing_ = true;
            heldBeforeRemoval_ = holding();
        }
        message.reset();
    }
    void dropped(bool pastShare) override;
    void cutQuiet(std::size_t count, Clock::duration) override {
        cutReason_ = CutReason::Quiet;
        quietBatch_ = count;
        quietBatchLeast_ = SIZE_MAX;
    }
    void cutForNotice() override { cutReason_ = CutReason::Notice; }

    std::uint64_t drops() const { return drops_; }
    std::uint64_t cuts() const { return cuts_; }

private:
    static Peer& peerOf(SubscriberQueue& q) { return *static_cast<Connection&>(q).peer; }
    const QueueRules::Limits& limits() const { return mix_.limits; }
    std::size_t cost(const Outgoing& m) const { return m.size() + limits().messageOverhead + limits().entryOverhead; }

    void fail(const std::string& what) {
        if (failure_) return;
        std::ostringstream o;
        o << "at " << now_ << " ms: " << what << "\n"
          << mix_.describe() << "\nthen, " << holding() << " B held:";
        for (auto& p : peers_)
            if (p->q && !p->q->empty())
                o << "\n  " << who(*p) << " quiet " << quietFor(*p) << " ms, longest gap "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(p->q->longestGap).count() << " ms";
        failure_ = o.str();
    }
    std::string who(const Peer& p) const {
        std::ostringstream o;
        o << "#" << p.index << " (" << nameOf(p.plan.kind) << ", holding " << (p.q ? p.q->held : 0) << " B in "
          << (p.q ? p.q->entries.size() : 0) << ")";
        return o.str();
    }

    SharedOutgoing make(Stream s, std::size_t body, int client, bool notice = false);
    void connect(Peer& p);
    void leave(Peer& p);
    void publish(const Planned& m);
    void write(Peer& p);
    void moveWindow(Peer& p);
    void lookAt(Peer& p, Ms now);
    void readAll(Peer& p);  // takes all it was sent and writes what waits, until nothing does
    void library(Peer& p);
    void take(Peer& p, std::size_t bytes);
    std::size_t available(const Peer& p) const { return p.plan.tcp ? p.inReceive : p.inSend; }
    void act(Peer& p);
    bool reading(const Peer& p) const;
    void reconcile(Peer& p);
    Ms quietFor(const Peer& p) const { return now_ - p.touched; }
    bool silentNow(const Peer& p) const {
        return p.plan.kind == Kind::Silent || (p.plan.kind == Kind::Stopped && now_ >= p.plan.leaveAt);
    }
    void checkHeld();
    void checkStep();
    void checkLoss(Peer& x, const Outgoing& m, std::size_t heldThen);
    void checkSilentCut(Peer& x);
    std::size_t givenBack(Ms least, std::vector<int>* whom) const;

    const Mix& mix_;
    // Declared before the peers, whose messages count themselves out as they go.
    std::size_t bodies_ = 0, entries_ = 0;
    QueueRules rules_;
    std::vector<std::unique_ptr<Peer>> peers_;
    std::vector<std::unique_ptr<Connection>> closed_;
    std::mt19937_64 rng_;
    bool trace_ = std::getenv("VELTO_QUEUE_RULES_TRACE") != nullptr;
    Ms now_ = 0;
    std::optional<std::string> failure_;
    std::uint64_t drops_ = 0;  // as this side saw them
    CutReason cutReason_ = CutReason::None;
    std::size_t quietBatch_ = 0, quietBatchLeast_ = 0;
    std::uint64_t cuts_ = 0;
    Ms neededAt_ = -1'000'000;  // when the bound last counted more than half (room may be needed)
    // The offer under way.
    const Outgoing* offering_ = nullptr;
    bool leaving_ = false, removing_ = false;
    std::size_t heldBeforeRemoval_ = 0;
    std::vector<Peer*> recipients_;
    std::vector<SubscriberQueue*> to_;
    // Silent ones owed a cut since a drop.
    Ms silentLook_ = -1'000'000, owedAt_ = 0;
    std::vector<int> owed_;
    std::uint64_t owedCuts_ = 0;
};

SharedOutgoing Sim::make(Stream s, std::size_t body, int client, bool isNotice) {
    std::string topic = s == Relay ? "relay" : s == Update ? "store"
                                                           : "client" + std::to_string(client);
    return counted(bodies_, limits(), std::move(topic), body, isNotice);
}

std::optional<SharedOutgoing> Sim::notice(const Outgoing& message, QueueRules::Drop) {
    if (message.notice || message.topic != "store") return std::nullopt;
    return make(Update, 24, -1, true);
}

void Sim::connect(Peer& p) {
    p.q = std::make_unique<Connection>();
    p.q->peer = &p;
    p.inSend = p.inReceive = p.seen = 0;
    p.wrote = p.read = 0;
    p.ends.clear();
    p.queuedCount = p.writtenCount = p.removedCount = 0;
    p.touched = now_;
    p.nextTake = now_;
    rules_.join(*p.q);
}

// Its queue outlives the call that cut it: the rules go on to the next recipient after it.
void Sim::leave(Peer& p) {
    reconcile(p);
    leaving_ = true;
    rules_.leave(*p.q);
    leaving_ = false;
    closed_.push_back(std::move(p.q));
}

// Entries that left its queue neither written nor let go with it: dropped for it to make
// room for a small one.
void Sim::reconcile(Peer& p) {
    if (!p.q) return;
    const std::uint64_t gone = p.queuedCount - p.writtenCount - p.q->entries.size();
    if (gone > p.removedCount) {
        drops_ += gone - p.removedCount;
        p.removedCount = gone;
        if (offering_ != nullptr) checkLoss(p, *offering_, removing_ ? heldBeforeRemoval_ : holding());
        removing_ = false;
    }
}

void Sim::queued(SubscriberQueue& queue) {
    Peer& p = peerOf(queue);
    ++p.queuedCount;
    if (queue.entries.size() == 1) p.touched = now_;
    const Outgoing& m = *queue.entries.back();
    // The bound: what may be held when a message of its size joins.
    if (holding() > limits().mostFor(m.size()))
        fail("the bound: " + std::to_string(holding()) + " B held with a message of " + std::to_string(m.size()) +
             " B queued for " + who(p));
    if (holding() + limits().entryOverhead > limits().bound / 2) neededAt_ = now_;
    if (&m == offering_) {
        p.gotMessage = true;
        // The shares: above half the bound, what waits behind the message under way stays
        // within half the bound over the subscribers, unless its queue was empty.
        if (queue.entries.size() >= 2 && holding() > limits().bound / 2) {
            const std::size_t waiting = queue.held - cost(*queue.entries.front());
            const std::size_t share = limits().bound / 2 / std::max<std::size_t>(rules_.members(), 1);
            if (waiting > share)
                fail("the shares: " + std::to_string(waiting) + " B wait for " + who(p) + ", past its share of " +
                     std::to_string(share) + " B among " + std::to_string(rules_.members()) + ", with " +
                     std::to_string(holding()) + " B held");
        }
    }
}

// The rules go through the recipients in order: the one dropped for is the first not yet
// sent the message, dropped for or cut. Large messages made room for it, or it lost this one.
void Sim::dropped(bool) {
    if (holding() + limits().entryOverhead > limits().bound / 2) neededAt_ = now_;
    if (offering_ == nullptr) return fail("every loss told: a drop outside an offer");
    for (Peer* p : recipients_) {
        if (!p->q || p->gotMessage || p->dropped) continue;
        const std::uint64_t removed = p->removedCount;
        reconcile(*p);
        if (p->removedCount == removed) {
            p->dropped = true;
            ++drops_;
            checkLoss(*p, *offering_, holding());
            checkSilentCut(*p);
        }
        return;
    }
    fail("every loss told: a drop for none of the recipients");
}

void Sim::cut(SubscriberQueue& queue) {
    Peer& p = peerOf(queue);
    const CutReason reason = cutReason_;
    if (reason == CutReason::Quiet) {
        // Cut only after taking nothing for the quiet time, while room is needed.
        if (quietFor(p) < std::chrono::duration_cast<std::chrono::milliseconds>(limits().quiet).count())
            fail("cut only when quiet: " + who(p) + " cut after taking nothing for " + std::to_string(quietFor(p)) + " ms");
        if (now_ - neededAt_ > std::chrono::duration_cast<std::chrono::milliseconds>(limits().quiet).count())
            fail("cut only when room is needed: " + who(p) + " cut, the bound last over half " +
                 std::to_string(now_ - neededAt_) + " ms ago");
        if (isReader(p.plan.kind))
            fail("no reader within the rule cut: " + who(p) + " cut as quiet");
        quietBatchLeast_ = std::min(quietBatchLeast_, queue.held);
    } else if (reason == CutReason::Notice) {
        if (holding() + limits().entryOverhead <= limits().mostFor(kHead + 24))
            fail("cut for a notice that had room: " + who(p));
        if (mix_.within && isReader(p.plan.kind)) fail("no reader within the rule cut: " + who(p) + " cut for a notice");
    } else {
        fail("a cut the rules did not say why: " + who(p));
    }
    p.cutWhy = reason;
    ++cuts_;
    if (trace_) std::fprintf(stderr, "%lld ms: cut %s\n", (long long)now_, who(p).c_str());
    leave(p);
    const auto u = [&] { return double(rng_() >> 11) * 0x1.0p-53; };
    if (u() < mix_.rejoin) p.rejoinAt = now_ + Ms(100 + 900 * u());
    if (reason == CutReason::Quiet && --quietBatch_ == 0) {
        cutReason_ = CutReason::None;
        // Those holding the most first: none left that was quiet longer than any quiet time
        // holds more than one cut.
        for (auto& u2 : peers_) {
            if (!u2->q || u2->q->empty()) continue;
            const Ms longest = std::min<Ms>(10000, 2 * std::chrono::duration_cast<std::chrono::milliseconds>(u2->q->longestGap).count());
            if (quietFor(*u2) >= std::max<Ms>(6000, longest) + 2 * kLookEvery && u2->q->held > quietBatchLeast_)
                fail("those holding the most first: " + who(*u2) + " quiet " + std::to_string(quietFor(*u2)) +
                     " ms kept while one holding " + std::to_string(quietBatchLeast_) + " B was cut");
        }
    } else if (reason == CutReason::Notice) {
        cutReason_ = CutReason::None;
    }
}

// What cutting the silent ones quiet for 6 s and a look gives back, counted as the README
// counts it: the messages no other subscriber holds (and whom it cuts).
std::size_t Sim::givenBack(Ms least, std::vector<int>* whom) const {
    std::unordered_map<const Outgoing*, std::pair<std::size_t, std::size_t>> holders;  // theirs, all
    for (auto& p : peers_) {
        if (!p->q) continue;
        const Ms longest = std::min<Ms>(10000, 2 * std::chrono::duration_cast<std::chrono::milliseconds>(p->q->longestGap).count());
        const bool theirs = silentNow(*p) && !p->q->empty() && quietFor(*p) >= std::max(least, longest) + kLookEvery;
        if (theirs && whom != nullptr) whom->push_back(p->index);
        for (const SharedOutgoing& e : p->q->entries) {
            auto& h = holders[e.get()];
            h.first += theirs;
            ++h.second;
        }
    }
    std::size_t given = 0;
    for (const auto& [e, h] : holders)
        if (h.first == h.second) given += e->bodyBytes + limits().messageOverhead + h.first * limits().entryOverhead;
    return given;
}

// No honest loss to silent subscribers within the rule: a reader of all it is sent loses a
// message only where cutting the silent ones quiet for 6 s and a look (whom the rules may
// cut for it) would leave more than half the bound held. Those quiet for less hold less
// than 6 s of publishing; readers far behind may hold more.
void Sim::checkLoss(Peer& x, const Outgoing& m, std::size_t heldThen) {
    if (!losesNothing(x.plan.kind) || failure_) return;
    if (mix_.within) {
        const std::size_t given = givenBack(kSixSeconds, nullptr);
        const std::size_t left = heldThen + limits().entryOverhead - std::min(given, heldThen);
        if (left <= limits().bound / 2)
            return fail("no honest loss within the rule: a message of " + std::to_string(m.size()) + " B lost for " +
                        who(x) + " with " + std::to_string(heldThen) + " B held, " + std::to_string(left) +
                        " of them left were the silent ones quiet for 6 s cut, " + std::to_string(rules_.members()) +
                        " subscribers");
    }
    // A client within its share loses nothing while what the hub publishes in 3 s fits in
    // half the bound: cutting the silent ones quiet for 3 s and a look makes room for it.
    if (!mix_.within3 || x.plan.kind == Kind::PausingReader || !x.q) return;
    const std::size_t share = limits().bound / 2 / std::max<std::size_t>(rules_.members(), 1);
    if (!x.q->empty() && x.q->held - cost(*x.q->entries.front()) + cost(m) > share) return;
    const std::size_t given = givenBack(kSixSeconds / 2, nullptr);
    const std::size_t left = heldThen + limits().entryOverhead - std::min(given, heldThen);
    if (left <= limits().mostFor(m.size()))
        fail("no honest loss within the rule: a message of " + std::to_string(m.size()) + " B lost for " + who(x) +
             " within its share of " + std::to_string(share) + " B, with " + std::to_string(heldThen) + " B held, " +
             std::to_string(left) + " of them left were the silent ones quiet for 3 s cut");
}

// Silent ones cut in time: where a message is dropped for one not quiet, the silent ones
// quiet for 6 s and a look (past any quiet time they have) are cut when cutting them gives
// back a quarter of the bound, or leaves no more than half of it held. A look may come 10 ms
// after the last: they are owed a cut by the first such drop a look interval later.
void Sim::checkSilentCut(Peer& x) {
    if (silentNow(x) || quietFor(x) >= 3000 || now_ - silentLook_ < kLookEvery || failure_) return;
    silentLook_ = now_;
    std::vector<int> whom;
    const std::size_t given = givenBack(kSixSeconds, &whom);
    const bool gives = !whom.empty() && (given >= limits().bound / 4 ||
                                         holding() + limits().entryOverhead - std::min(given, holding()) <= limits().bound / 2);
    if (!gives) {
        owed_.clear();
        return;
    }
    if (!owed_.empty() && owedCuts_ == cuts_ && now_ - owedAt_ >= kLookEvery)
        for (const int i : owed_)
            if (std::find(whom.begin(), whom.end(), i) != whom.end())
                return fail("silent ones cut in time: " + who(*peers_[std::size_t(i)]) + " quiet " +
                            std::to_string(quietFor(*peers_[std::size_t(i)])) + " ms not cut since " +
                            std::to_string(owedAt_) + " ms, though cutting the " + std::to_string(whom.size()) +
                            " such gives back " + std::to_string(given) + " B of " + std::to_string(holding()) +
                            " held; a message dropped for " + who(x));
    if (owed_.empty() || owedCuts_ != cuts_) {
        owed_ = whom;
        owedAt_ = now_;
        owedCuts_ = cuts_;
    }
}

void Sim::publish(const Planned& planned) {
    std::vector<SubscriberQueue*>& to = to_;
    to.clear();
    recipients_.clear();
    for (auto& p : peers_)
        if (p->q && subscribed(p->plan, p->index, planned.stream, planned.client)) {
            to.push_back(p->q.get());
            recipients_.push_back(p.get());
            p->gotMessage = p->dropped = false;
            p->cutWhy = CutReason::None;
        }
    if (to.empty()) return;
    SharedOutgoing m = make(planned.stream, planned.body, planned.client);
    if (holding() + limits().entryOverhead > limits().bound / 2) neededAt_ = now_;
    offering_ = m.get();
    const std::uint64_t before = rules_.droppedCount(), seenBefore = drops_;
    rules_.offer(m, to, at(now_));
    offering_ = nullptr;
    for (Peer* p : recipients_) {
        reconcile(*p);
        if (p->gotMessage) continue;
        if (!p->dropped) {
            // Cut before its turn, or being the one room was needed for.
            if (p->cutWhy != CutReason::Quiet) fail("every loss told: " + who(*p) + " neither sent a message nor told");
            continue;
        }
        if (m->topic != "store") continue;
        // Every loss told: a dropped update's notice waits behind every message, or its
        // subscriber was cut (which a client is told of).
        if (p->q) {
            bool told = false;
            for (auto it = p->q->entries.rbegin(); it != p->q->entries.rend() && (*it)->notice && !told; ++it)
                told = (*it)->topic == m->topic;
            if (!told) fail("every loss told: an update dropped for " + who(*p) + " and no notice behind it");
        }
    }
    if (trace_)
        std::fprintf(stderr, "%lld ms: %s of %zu B to %zu, %zu B held after, %llu dropped, %llu cut in all\n",
                     (long long)now_, m->topic.c_str(), m->size(), to.size(), holding(),
                     (unsigned long long)(drops_ - seenBefore), (unsigned long long)cuts_);
    if (rules_.droppedCount() - before != drops_ - seenBefore)
        fail("every loss told: the rules counted " + std::to_string(rules_.droppedCount() - before) +
             " drops of one message, its recipients lost " + std::to_string(drops_ - seenBefore));
    m.reset();
    closed_.clear();
    for (Peer* p : recipients_) {
        write(*p);
        if (reading(*p) && readsAll(p->plan.kind)) readAll(*p);
    }
}

void Sim::write(Peer& p) {
    if (!p.q || p.q->empty() || p.inSend >= p.plan.sendBuffer) return;
    const std::size_t room = p.plan.sendBuffer - p.inSend;
    std::size_t bytes = 0, whole = 0;
    for (std::size_t i = 0; i < p.q->entries.size() && bytes < room; ++i) {
        const std::size_t offset = i == 0 ? p.q->offset : 0;
        const std::size_t rest = p.q->entries[i]->size() - offset;
        if (offset == 0) p.ends.push_back(p.wrote + bytes + rest);
        const std::size_t take = std::min(rest, room - bytes);
        bytes += take;
        whole += take == rest;
    }
    rules_.written(*p.q, bytes, at(now_));
    p.writtenCount += whole;
    p.inSend += bytes;
    p.seen += bytes;
    p.wrote += bytes;
    p.touched = now_;
    moveWindow(p);
}

// Over tcp what was written goes on to the peer's buffer as its window allows: a shut one
// opens once the reads freed a sixteenth of it.
void Sim::moveWindow(Peer& p) {
    if (!p.plan.tcp || p.inSend == 0) return;
    const std::size_t free = p.plan.receiveBuffer - p.inReceive;
    if (free < std::max<std::size_t>(p.plan.receiveBuffer / 16, 1)) return;
    const std::size_t moved = std::min(free, p.inSend);
    p.inSend -= moved;
    p.inReceive += moved;
    p.touched = now_;
}

void Sim::lookAt(Peer& p, Ms now) {
    if (!p.q) return;
    if (p.inSend < p.seen) rules_.taken(*p.q, at(now));
    p.seen = p.inSend;
}

void Sim::take(Peer& p, std::size_t bytes) {
    if (p.plan.tcp) {
        p.inReceive -= bytes;
    } else {
        p.inSend -= bytes;
        p.touched = now_;
    }
    p.read += bytes;
}

void Sim::readAll(Peer& p) {
    for (int round = 0; p.q && round < 100000; ++round) {
        const std::size_t wrote = p.wrote;
        if (const std::size_t n = available(p)) take(p, n);
        while (!p.ends.empty() && p.ends.front() <= p.read) p.ends.pop_front();
        moveWindow(p);
        write(p);
        if (p.wrote == wrote && available(p) == 0) return;
    }
}

// Its library reads a block at a time, or the rest of a large message, while it holds fewer
// than kPipe messages for its program.
// The endpoint writes as its connection takes bytes.
void Sim::library(Peer& p) {
    for (;;) {
        moveWindow(p);
        if (available(p) == 0) write(p);
        const std::size_t n = available(p);
        if (n == 0) return;
        std::size_t complete = 0, rest = 0;
        for (const std::uint64_t end : p.ends) {
            if (end <= p.read) {
                if (++complete >= kPipe) return;
            } else {
                rest = std::size_t(end - p.read);
                break;
            }
        }
        take(p, std::min(n, std::max(kBlock, rest)));
    }
}

bool Sim::reading(const Peer& p) const {
    const PeerPlan& plan = p.plan;
    const auto in = [&](Ms from) { return from >= 0 && now_ >= from && now_ < from + plan.pauseFor; };
    switch (plan.kind) {
        case Kind::Silent: return false;
        case Kind::Stopped: return now_ < plan.leaveAt;
        case Kind::PausedClient:
        case Kind::PausingReader: return !in(plan.pauseAt) && !in(plan.pause2At);
        default: return true;
    }
}

void Sim::act(Peer& p) {
    if (!p.q || !reading(p)) return;
    if (readsAll(p.plan.kind)) return readAll(p);
    // A program taking a message at its rhythm.
    const Ms period = p.plan.kind == Kind::Reader50 ? 50 : 700;
    library(p);
    if (now_ >= p.nextTake && !p.ends.empty() && p.ends.front() <= p.read) {
        p.ends.pop_front();
        if (!p.pausedOnce && now_ >= p.plan.pauseAt) {
            p.pausedOnce = true;
            p.nextTake = now_ + p.plan.pauseFor;
        } else {
            p.nextTake = now_ + period;
        }
        library(p);
    }
}

void Sim::checkHeld() {
    const QueueRules::Limits& l = limits();
    if (rules_.entriesUntold() != 0)
        fail("the entries: " + std::to_string(rules_.entriesUntold()) + " B of them untold between calls");
    if (holding() > l.bound + l.bound / 4)
        fail("the bound: " + std::to_string(holding()) + " B held, past " + std::to_string(l.bound + l.bound / 4));
}

void Sim::checkStep() {
    const QueueRules::Limits& l = limits();
    checkHeld();
    std::size_t entries = 0, members = 0;
    for (auto& p : peers_)
        if (p->q) {
            entries += p->q->entries.size();
            ++members;
        }
    if (entries * l.entryOverhead != entries_)
        fail("the bound's count: " + std::to_string(entries_) + " B of entries counted, " +
             std::to_string(entries * l.entryOverhead) + " held");
    if (members != rules_.members())
        fail("the rules count " + std::to_string(rules_.members()) + " subscribers, " + std::to_string(members) +
             " connected");
    if (rules_.droppedCount() != drops_)
        fail("every loss told: " + std::to_string(rules_.droppedCount()) + " drops counted, " +
             std::to_string(drops_) + " seen");
    if (rules_.cutCount() != cuts_)
        fail("every cut told: " + std::to_string(rules_.cutCount()) + " counted, " + std::to_string(cuts_) + " seen");
}

std::optional<std::string> Sim::run() {
    std::size_t next = 0;
    for (Ms t = 0; t <= mix_.duration + 2000 && !failure_; t += kStep) {
        // Messages published since the last step, each at its time.
        for (; next < mix_.messages.size() && mix_.messages[next].at <= t && !failure_; ++next) {
            now_ = std::max(now_, mix_.messages[next].at);
            publish(mix_.messages[next]);
            checkHeld();
        }
        now_ = t;
        // Comings and goings.
        for (auto& p : peers_) {
            const PeerPlan& plan = p->plan;
            if (!p->q && plan.joinAt > t - kStep && plan.joinAt <= t) connect(*p);
            if (p->q && (plan.kind == Kind::Killed || plan.kind == Kind::Reconnecting) && plan.leaveAt > t - kStep &&
                plan.leaveAt <= t)
                leave(*p);
            if (!p->q && plan.kind == Kind::Reconnecting && plan.backAt > t - kStep && plan.backAt <= t) connect(*p);
            if (!p->q && p->rejoinAt > t - kStep && p->rejoinAt <= t) connect(*p);
        }
        for (auto& p : peers_) act(*p);
        for (auto& p : peers_) write(*p);
        if (t % kLookEvery == 0) {
            for (auto& p : peers_)
                if (p->q && !p->q->empty()) lookAt(*p, t);
            rules_.tick(at(t));
        }
        checkStep();
    }
    return failure_;
}

struct Totals {
    std::uint64_t mixes = 0, within = 0, drops = 0, cuts = 0, subscribers = 0;
};

std::uint64_t mixesEach() {
    const char* text = std::getenv("VELTO_QUEUE_RULES_MIXES");
    return text && *text ? std::strtoull(text, nullptr, 0) : 0;
}

bool keepGoing() { return std::getenv("VELTO_QUEUE_RULES_KEEP_GOING") != nullptr; }

bool verbose() { return std::getenv("VELTO_PROPERTY_VERBOSE") != nullptr; }

std::uint64_t firstSeed() {
    const char* text = std::getenv("VELTO_PROPERTY_SEED");
    return text && *text ? std::strtoull(text, nullptr, 0) : 20270101;
}

struct FamilyCase {
    Family family;
    std::uint64_t mixes;
};

void PrintTo(const FamilyCase& c, std::ostream* os) {
    *os << c.family.name << ": " << c.family.fewest << " to " << c.family.most << " subscribers, " << c.mixes
        << " mixes";
}

class QueueRulesMixes : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(QueueRulesMixes, KeepTheirPromisesAtEveryStep) {
    const FamilyCase& c = GetParam();
    const std::uint64_t count = mixesEach() ? mixesEach() : c.mixes;
    const std::uint64_t seed = firstSeed() + (std::getenv("VELTO_PROPERTY_SEED") ? 0 : std::uint64_t(c.family.fewest) * 1000003);
    Totals totals;
    for (std::uint64_t i = 0; i < count; ++i) {
        const Mix mix = makeMix(seed + i, c.family);
        const auto started = std::chrono::steady_clock::now();
        Sim sim(mix);
        if (const auto failure = sim.run()) {
            if (!keepGoing()) FAIL() << *failure;
            ADD_FAILURE() << "seed " << mix.seed << ", " << mix.peers.size() << " subscribers: "
                          << failure->substr(0, failure->find('\n'));
        }
        if (verbose())
            std::printf("seed %llu: %lld ms\n", (unsigned long long)mix.seed,
                        (long long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
        ++totals.mixes;
        totals.within += mix.within;
        totals.drops += sim.drops();
        totals.cuts += sim.cuts();
        totals.subscribers += mix.peers.size();
    }
    std::printf("%llu mixes (%llu within the rule), %llu subscribers: %llu drops, %llu cuts\n",
                (unsigned long long)totals.mixes, (unsigned long long)totals.within,
                (unsigned long long)totals.subscribers, (unsigned long long)totals.drops,
                (unsigned long long)totals.cuts);
}

INSTANTIATE_TEST_SUITE_P(QueueRules, QueueRulesMixes,
                         ::testing::Values(FamilyCase{{"few", 1, 6, 0.2, 0.95}, 7000},
                                           FamilyCase{{"fewBeyond", 2, 6, 1.2, 6}, 2200},
                                           FamilyCase{{"some", 7, 30, 0.3, 3}, 600},
                                           FamilyCase{{"many", 31, 200, 0.3, 3}, 200}),
                         [](const ::testing::TestParamInfo<FamilyCase>& info) {
                             return std::string(info.param.family.name);
                         });

// A hub's endpoint by hand: the case moves the clock and writes its subscribers' queues; a
// look shows bytes taken only for those it reads for.
class HandEndpoint final : public QueueRules::Io {
public:
    explicit HandEndpoint(const QueueRules::Limits& limits) : rules(*this, limits) {}
    ~HandEndpoint() override {
        for (auto& q : queues)
            if (q->member) rules.leave(*q);
    }

    SubscriberQueue& join(bool reads) {
        queues.push_back(std::make_unique<SubscriberQueue>());
        SubscriberQueue& q = *queues.back();
        if (reads) reading.insert(&q);
        rules.join(q);
        return q;
    }
    // Its connection takes its first `n` messages.
    void write(SubscriberQueue& q, std::size_t n, Ms now) {
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < n; ++i) bytes += q.entries.at(i)->size();
        rules.written(q, bytes, at(now));
    }

    // Io
    std::size_t held() const override { return bodies + entries; }
    void entriesChanged(std::ptrdiff_t bytes) override { entries = std::size_t(std::ptrdiff_t(entries) + bytes); }
    void queued(SubscriberQueue&) override {}
    void look(SubscriberQueue& q, Clock::time_point now) override {
        if (reading.count(&q) != 0) rules.taken(q, now);
    }
    void cut(SubscriberQueue& q) override {
        cutOnes.push_back(&q);
        rules.leave(q);
    }
    std::optional<SharedOutgoing> notice(const Outgoing& m, QueueRules::Drop) override {
        largeNotices += m.size() > 64 * KB ? 1 : 0;
        if (!noticeAll || m.notice) return std::nullopt;
        auto made = std::make_shared<Outgoing>();
        made->notice = true;
        made->bodyBytes = 16;
        return SharedOutgoing(std::move(made));
    }
    void release(SharedOutgoing message) override { message.reset(); }
    void cutQuiet(std::size_t count, Clock::duration) override { quietCuts.push_back(count); }

    // Before the rules and the queues, whose messages count themselves out as they go.
    std::size_t bodies = 0, entries = 0;
    QueueRules rules;
    std::vector<std::unique_ptr<SubscriberQueue>> queues;
    std::unordered_set<const SubscriberQueue*> reading;
    std::vector<const SubscriberQueue*> cutOnes;
    std::vector<std::size_t> quietCuts;  // the count of each cut of quiet ones
    bool noticeAll = false;  // every message's loss has a notice of its own (none stands in)
    std::size_t largeNotices = 0;  // notices asked for of large messages
};

// Twenty messages of 100 KB go to every subscriber at 0 ms, below half the 4 MB bound. The
// quiet ones take nothing after, or the first of them once after a gap; each reader takes
// some of them at 10.5 s and is seen to take bytes whenever the endpoint looks. At 11 s a
// message goes to the readers, the first of them past its share whatever the cut: the quiet
// ones, past their share, are quiet for 6 s and more (twice their gap), and give back only
// what the readers took.
struct ShareCase {
    const char* name;
    std::size_t quiet;
    Ms resumedAt;                      // when the quiet ones took their first message (0: never)
    std::vector<std::size_t> readers;  // the messages each reader takes
    std::size_t body;                  // of the message offered at 11 s
    std::size_t cut;                   // the quiet ones cut, all in one cut
    std::vector<bool> sent;            // to which readers it goes
};

void PrintTo(const ShareCase& c, std::ostream* os) { *os << c.name; }

class QueueRulesShares : public ::testing::TestWithParam<ShareCase> {};

TEST_P(QueueRulesShares, CutTheQuietOnesForTheSharesAsTheyAre) {
    const ShareCase& c = GetParam();
    constexpr Ms kOfferAt = 11000;
    HandEndpoint hub(limitsWith(4 * MB));
    std::vector<SubscriberQueue*> quiet, readers, all;
    for (std::size_t i = 0; i < c.quiet; ++i) quiet.push_back(&hub.join(false));
    for (std::size_t i = 0; i < c.readers.size(); ++i) readers.push_back(&hub.join(true));
    all = quiet;
    all.insert(all.end(), readers.begin(), readers.end());
    for (int i = 0; i < 20; ++i) hub.rules.offer(counted(hub.bodies, hub.rules.limits(), "relay", 100 * KB), all, at(0));
    if (c.resumedAt > 0)
        for (SubscriberQueue* q : quiet) hub.write(*q, 1, c.resumedAt);
    for (std::size_t i = 0; i < readers.size(); ++i) hub.write(*readers[i], c.readers[i], kOfferAt - 500);
    ASSERT_EQ(hub.rules.droppedCount(), 0u);
    for (const SubscriberQueue* q : quiet) ASSERT_GT(q->held, hub.rules.share(hub.rules.members()));

    const SharedOutgoing m = counted(hub.bodies, hub.rules.limits(), "relay", c.body);
    hub.rules.offer(m, readers, at(kOfferAt));
    EXPECT_EQ(hub.rules.cutCount(), c.cut);
    EXPECT_EQ(hub.quietCuts, c.cut == 0 ? std::vector<std::size_t>{} : std::vector<std::size_t>{c.cut});
    for (const SubscriberQueue* q : hub.cutOnes)
        EXPECT_NE(std::find(quiet.begin(), quiet.end(), q), quiet.end()) << "a reader cut";
    std::size_t lost = 0;
    for (std::size_t i = 0; i < readers.size(); ++i) {
        const bool sent = !readers[i]->empty() && readers[i]->entries.back() == m;
        EXPECT_EQ(sent, bool(c.sent[i])) << "reader " << i;
        lost += !sent;
    }
    EXPECT_EQ(hub.rules.droppedCount(), lost);
}

INSTANTIATE_TEST_SUITE_P(
    QueueRules, QueueRulesShares,
    ::testing::Values(
        // Cutting 12 of them widens the others' shares by over a quarter of the bound; the rest
        // past their share go with them, and the readers within a share of three get it.
        ShareCase{"SilentHalfTheSubscribersOrMoreGoTogether", 20, 0, {0, 16, 16}, 100 * KB, 20, {false, true, true}},
        // Readers of a rhythm, seen to take a message after 3.5 s.
        ShareCase{"ThoseSeenToResumeAreNotCutForTheShares", 20, 3500, {0, 16, 16}, 100 * KB, 0, {false, false, false}},
        // Its leaving would widen the others' shares by a sixth of the bound, but it is one of
        // three: it counts for what it frees alone, 400 KB, short of the quarter of the bound.
        ShareCase{"OneStoppedBesideTwoReadersIsNotCutForTheShares", 1, 500, {5, 5}, 1 * MB, 0, {false, false}},
        // Half the subscribers: its leaving doubles the reader's share.
        ShareCase{"OneSilentBesideOneReaderIsCut", 1, 0, {5}, 1 * MB, 1, {false}},
        ShareCase{"OneSeenToResumeBesideOneReaderIsNotCut", 1, 3500, {5}, 1 * MB, 0, {false}}),
    [](const ::testing::TestParamInfo<ShareCase>& info) { return std::string(info.param.name); });

// A flood of small messages to a subscriber past its share: each is dropped at a cost that
// does not grow with what its queue holds, whatever large ones wait at its front.
struct FloodCase {
    const char* name;
    bool largeFirst;   // a large message heads the queue, being written
    bool largeSecond;  // one waits behind the first small one
    bool noticeAll;    // whose loss needs a notice of its own: it cannot make room
    std::size_t others = 0;  // subscribers beside it that are sent nothing: its share is smaller
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class QueueRulesFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(QueueRulesFlood, DropsPastTheShareWithoutWalkingTheQueue) {
    const FloodCase& c = GetParam();
    HandEndpoint hub(limitsWith(128 * MB));
    hub.noticeAll = c.noticeAll;
    SubscriberQueue& q = hub.join(true);
    for (std::size_t i = 0; i < c.others; ++i) hub.join(true);
    const std::vector<SubscriberQueue*> to{&q};
    const auto offer = [&](std::size_t body) { hub.rules.offer(counted(hub.bodies, hub.rules.limits(), "t", body), to, at(0)); };
    if (c.largeFirst) offer(100 * KB);
    offer(100);
    if (c.largeSecond) offer(100 * KB);
    // Over a hundred thousand small ones wait when the first is dropped. Each costs the bound
    // more than its body: past bound / 100 of them, one was held beyond it.
    const std::size_t most = hub.rules.limits().bound / 100;
    for (std::size_t i = 0; i < most && hub.rules.droppedCount() == 0; ++i) offer(100);
    ASSERT_GT(hub.rules.droppedCount(), 0u) << "none of " << most << " small messages dropped";
    const std::size_t held = q.entries.size(), asked = hub.largeNotices;
    ASSERT_GT(held, 100000u);
    // Walking the queue at each drop would visit it 2e10 times: minutes, where this takes
    // well under a second.
    constexpr std::size_t kFlood = 200000;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::size_t offered = 0;
    for (; offered < kFlood && std::chrono::steady_clock::now() < until; ++offered) offer(100);
    EXPECT_EQ(offered, kFlood) << "the flood took over 20 s";
    EXPECT_EQ(hub.rules.droppedCount(), 1 + offered);
    EXPECT_EQ(q.entries.size(), held);
    // A large one whose loss needs its own notice is asked about once, not at every drop, and
    // one too small to make room stays.
    EXPECT_LE(hub.largeNotices - asked, 1u);
    if (c.largeSecond) EXPECT_EQ(q.large, 1u);
    // Once the others leave, its share is four times larger: small ones join it again.
    if (c.others > 0) {
        for (std::size_t i = 1; i < hub.queues.size(); ++i) hub.rules.leave(*hub.queues[i]);
        const SharedOutgoing m = counted(hub.bodies, hub.rules.limits(), "t", 100);
        hub.rules.offer(m, to, at(0));
        EXPECT_EQ(q.entries.back(), m);
    }
    EXPECT_TRUE(hub.cutOnes.empty());
}

// Quiet subscribers beside readers that keep their share full, publishing far past the
// bound: cutting the quiet ones would free only their entries, so no look cuts them, and
// the looks walk their queues. However many entries those hold, the walks cost a bounded
// part of the thread's time: 4 million entries a second at most, 250 ns each.
TEST(QueueRules, LooksAtQuietOnesBesideReadersWalkTheirQueuesSeldom) {
    HandEndpoint hub(limitsWith(256 * MB));
    std::vector<SubscriberQueue*> all;
    for (int i = 0; i < 5; ++i) all.push_back(&hub.join(false));
    for (int i = 0; i < 10; ++i) all.push_back(&hub.join(true));
    constexpr Ms kQuietFrom = 6000, kUntil = 12000;  // past their share they are quiet after 6 s
    std::uint64_t walkedBefore = 0, firstWalk = 0;
    for (Ms t = 0; t < kUntil; ++t) {
        if (t == kQuietFrom) walkedBefore = hub.rules.entriesWalked();
        for (int i = 0; i < 50; ++i) {
            hub.rules.offer(counted(hub.bodies, hub.rules.limits(), "t", 100), all, at(t));
            if (firstWalk == 0 && t >= kQuietFrom) firstWalk = hub.rules.entriesWalked() - walkedBefore;
        }
        if (t % 100 == 0) hub.rules.tick(at(t));
    }
    ASSERT_GT(all[0]->entries.size(), 90000u);
    // A walk visits each quiet queue once: the silent ones are the quiet ones, and what each
    // first few of them give back is known from the first count.
    EXPECT_EQ(firstWalk, 5 * all[0]->entries.size());
    EXPECT_GT(hub.rules.droppedCount(), 100000u);
    EXPECT_EQ(hub.rules.cutCount(), 0u);
    const std::uint64_t walked = hub.rules.entriesWalked() - walkedBefore;
    // Once every 10 ms, each walk of half a million entries, would be 290 million.
    EXPECT_LE(walked, std::uint64_t(4000000) * (kUntil - kQuietFrom) / 1000 + 5 * all[0]->entries.size())
        << "entries walked in " << (kUntil - kQuietFrom) << " ms";
}

INSTANTIATE_TEST_SUITE_P(QueueRules, QueueRulesFlood,
                         ::testing::Values(FloodCase{"AllSmall", false, false, false},
                                           FloodCase{"ALargeOneBeingWritten", true, false, false},
                                           FloodCase{"ALargeOneThatCannotMakeRoom", false, true, true},
                                           // Past half the bound, its share is an eighth: one
                                           // large one gives back too little.
                                           FloodCase{"ALargeOneTooSmallForTheShare", false, true, false, 3}),
                         [](const ::testing::TestParamInfo<FloodCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trelk
