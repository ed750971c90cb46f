// A subscriber's connection to a hub's publisher: its ZMTP reader, its queue and how it is
// written; and the index from subscribed topics to the connections that subscribed them.
#pragma once

#include "trelk/node/zmq/queue_rules.hpp"
#include "trelk/node/zmq/zmtp.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace trelk {

struct SubscriberConnection : SubscriberQueue {
    using Clock = PublisherClock;

    std::uint64_t id = 0;
    int fd = -1;
    Clock::time_point acceptedAt;
    zmtp::SubscriberReader reader;
    bool joined = false;     // greeted: among the publisher's subscribers
    bool closing = false;    // cut by a publish: its thread closes it
    std::string control;     // the greeting, READY and PONGs not written yet
    bool watchingOut = false;
    bool due = false;        // among the connections its thread is to write
    std::uint64_t mark = 0;  // the last publish it was found a recipient of
    // What its connection held, unread, at the last look, with what was written since.
    int unread = 0;
    // Written whole since it was accepted or a write last left bytes behind (see
    // keepUpBytes).
    std::size_t keptUp = 0;
    bool leftBehind = false;  // a write left bytes behind, and keptUp has not filled since
    std::size_t segmentFill = 0;  // written since the last mark of its stream (tcp, see write)
    // Over tcp to a peer of ZMTP 3.1, PINGs go in its stream every pingEvery bytes: a PONG
    // tells that its program read that far (see write).
    std::size_t pingEvery;
    std::size_t sincePing = 0;         // written since the last PING
    Clock::time_point lastPing{};      // when the last PING was put in its stream
    std::uint32_t pingsSent = 0;       // the context of the last PING, from a random start
    std::uint32_t pongHeard = 0;       // and of the last PING answered
    Clock::time_point lastPong{};
    bool ponged = false;               // a PONG came that the rules were not told of yet
    std::size_t subscribedCost = 0;  // what its subscriptions hold
    std::vector<std::string> indexed;  // its topics in the index, under the publisher's lock

    // `more`: it takes more, but others have their turn first.
    enum class Wrote { all, more, blocked, failed };
    // Writes what its connection takes, at most gatherBytes a write past a first message;
    // the rules learn what was written. With `lock` (the publisher's, held), each write is
    // made with it released: publishes go on meanwhile, and the entries written stay (the
    // rules make room only behind them, and a cut one is closed by the writing thread);
    // `sending`, where given, is true meanwhile.
    Wrote write(QueueRules& rules, bool tcp, Clock::time_point now, std::unique_lock<std::mutex>* lock = nullptr,
                bool* sending = nullptr);
    // Notes whether its peer took bytes off its connection since the last look.
    void look(QueueRules& rules, Clock::time_point now);
    // PINGs begin at `context` + 1.
    void startPings(std::uint32_t context);
    // A PONG of `context` came: whether it answers a PING written and not answered yet.
    bool pong(std::uint32_t context, Clock::time_point now);
    SubscriberConnection();
};

// From subscribed topic to the connections that subscribed it: a message visits only its
// recipients, whatever the number of connections (a topic's prefixes are looked up, as ZeroMQ
// matches a subscription).
class SubscriptionIndex {
public:
    void add(std::string_view topic, SubscriberConnection& c);
    void remove(std::string_view topic, SubscriberConnection& c);
    // The connections subscribed to a prefix of `topic`, each once (marked with `mark`).
    void collect(std::string_view topic, std::uint64_t mark, std::vector<SubscriberQueue*>& out) const;
    // What a subscription costs in the bound beside its topic's bytes.
    static constexpr std::size_t entryCost = 160;

private:
    std::map<std::string, std::vector<SubscriberConnection*>, std::less<>> topics_;
    std::vector<std::size_t> lengths_;  // topics of each length
};

}  // namespace trelk
