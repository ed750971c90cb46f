// Lending a receiving socket to a waiting caller: one reader at a time, the socket comes
// back, what the caller does not claim goes to the owner in order, and every wait ends.
#include "support/wait.hpp"
#include "trelk/node/socket_lease.hpp"

#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace trelk;
using namespace std::chrono_literals;
using testutil::waitUntil;

namespace {

// A socket whose messages are responses, each addressed to a tag; a borrower claims
// those addressed to its call's tag, and to the tags of other waiting calls, unless told
// to refuse.
class FakeSocket : public SocketLease::Host {
public:
    FakeSocket() : fd_(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~FakeSocket() { close(fd_); }

    SocketLease* lease = nullptr;
    std::map<const std::atomic<bool>*, std::uint64_t> tags;
    std::set<std::uint64_t> othersWaiting;
    std::atomic<bool> refuse{false};
    std::atomic<int> wakes{0}, receives{0}, readers{0}, mostReaders{0};
    // Read while the owner could wake for it, or by two readers at once.
    std::atomic<bool> misread{false};

    void push(std::uint64_t tag) {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(tag);
        const std::uint64_t one = 1;
        if (write(fd_, &one, sizeof one) != sizeof one) ADD_FAILURE() << "eventfd";
    }
    std::size_t queued() {
        std::lock_guard<std::mutex> lock(mutex_);
        return queue_.size();
    }
    // Tags in the order each reached whom.
    std::vector<std::uint64_t> claimed() { return copy(claimed_); }
    std::vector<std::uint64_t> owned() { return copy(owned_); }
    void own(std::uint64_t tag) { add(owned_, tag); }

    int socketFd() override { return fd_; }
    bool receive(int limit) override {
        ++receives;
        const int now = ++readers;
        if (now > 1 || (SocketLease::reading() && watched_.load())) misread = true;
        for (int seen = mostReaders.load(); now > seen && !mostReaders.compare_exchange_weak(seen, now);) {
        }
        int taken = 0;
        for (; taken < limit; ++taken) {
            Message message;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (queue_.empty()) {
                    std::uint64_t count;
                    [[maybe_unused]] const auto cleared = read(fd_, &count, sizeof count);
                    break;
                }
                message = messages::Response{queue_.front(), StoreCommand::response, {}};
                queue_.pop_front();
            }
            if (!lease->offer(message)) own(std::get<messages::Response>(message).destination);
        }
        --readers;
        return taken > 0;
    }
    bool readable() override { return queued() > 0; }
    void watchSocket(bool watch) override { watched_ = watch; }
    void wakeOwner() override { ++wakes; }
    Claim claim(Message& message, const std::atomic<bool>* call) override {
        const std::uint64_t tag = std::get<messages::Response>(message).destination;
        if (refuse.load()) return Claim::none;
        const Claim claim = tags.at(call) == tag ? Claim::ownAnswer
                            : othersWaiting.count(tag) ? Claim::otherAnswer
                                                       : Claim::none;
        if (claim != Claim::none) add(claimed_, tag);
        return claim;
    }
    bool watched() const { return watched_.load(); }

private:
    std::vector<std::uint64_t> copy(const std::vector<std::uint64_t>& from) {
        std::lock_guard<std::mutex> lock(mutex_);
        return from;
    }
    void add(std::vector<std::uint64_t>& to, std::uint64_t tag) {
        std::lock_guard<std::mutex> lock(mutex_);
        to.push_back(tag);
    }

    const int fd_;
    std::mutex mutex_;
    std::deque<std::uint64_t> queue_;
    std::vector<std::uint64_t> claimed_, owned_;
    std::atomic<bool> watched_{true};
};

// A lease of a fake socket, and two callers' calls: tag 1 answers `mine`, tag 2 `other`.
struct Leased {
    FakeSocket socket;
    LinkStatus link;
    SocketLease lease{socket, &link};
    std::atomic<bool> mine{false}, other{false};

    Leased() {
        socket.lease = &lease;
        socket.tags = {{&mine, 1}, {&other, 2}};
    }

    // Borrows for `call` until it is set, or for `limit`; tells how long it took.
    bool borrow(std::atomic<bool>& call, std::chrono::milliseconds limit = 30s,
                std::chrono::steady_clock::duration* took = nullptr) {
        const auto start = std::chrono::steady_clock::now();
        const bool read = lease.borrow(&call, [&] { return call.load(); }, start + limit);
        if (took != nullptr) *took = std::chrono::steady_clock::now() - start;
        return read;
    }

    // The owner's turn, when it gets the socket: what was handed back first, then what
    // the socket holds.
    bool ownersTurn() {
        if (!lease.takeSocket()) return false;
        if (std::optional<Message> first = lease.takeHandedBack()) {
            socket.own(std::get<messages::Response>(*first).destination);
            lease.handedBackHandled();
        }
        socket.receive(64);
        lease.releaseSocket();
        return true;
    }

    // A caller that borrows on a thread of its own, once it is reading.
    std::thread reading(std::atomic<bool>& call, std::chrono::milliseconds limit, bool& read,
                        std::chrono::steady_clock::duration& took) {
        std::thread caller([&, limit] { read = borrow(call, limit, &took); });
        EXPECT_TRUE(waitUntil([&] { return socket.receives.load() > 0; }));
        return caller;
    }
};

}  // namespace

TEST(SocketLease, TheOwnAnswerIsClaimedAndTheSocketComesBack) {
    Leased l;
    l.socket.push(1);
    EXPECT_TRUE(l.borrow(l.mine));
    EXPECT_EQ(l.socket.claimed(), std::vector<std::uint64_t>{1});
    EXPECT_TRUE(l.socket.owned().empty());
    EXPECT_TRUE(l.socket.watched());
    EXPECT_EQ(l.socket.wakes, 0);  // nothing left for the owner
    EXPECT_TRUE(l.ownersTurn());
    EXPECT_FALSE(l.socket.misread);
}

// Answers of other waiting calls are handled on the way, in order, before the own answer
// and after it until the socket is empty: the owner is not woken. The first message that
// is no waiting call's answer goes to the owner, and ends the read.
TEST(SocketLease, OtherWaitingAnswersAreHandledOnTheWay) {
    const struct {
        const char* what;
        std::vector<std::uint64_t> pushed, claimed, owned;
    } cases[] = {
        {"before and after the own answer", {3, 2, 1, 2}, {3, 2, 1, 2}, {}},
        {"then a message for the owner", {3, 1, 2, 4, 2}, {3, 1, 2}, {4, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Leased l;
        l.socket.othersWaiting = {2, 3};
        for (const std::uint64_t tag : c.pushed) l.socket.push(tag);
        EXPECT_TRUE(l.borrow(l.mine));
        EXPECT_EQ(l.socket.claimed(), c.claimed);
        EXPECT_TRUE(l.socket.owned().empty());
        EXPECT_EQ(l.socket.wakes, c.owned.empty() ? 0 : 1);
        EXPECT_TRUE(l.socket.watched());
        EXPECT_TRUE(l.ownersTurn());
        EXPECT_EQ(l.socket.owned(), c.owned);
        EXPECT_FALSE(l.socket.misread);
    }
}

// The first message the caller does not claim goes back and ends its read: nothing is
// read after it, the owner is woken, and nobody borrows before the owner handled it. So a
// caller whose answer comes while another holds the socket gets it from the owner, and
// so does a caller whose answer is refused because other answers' handlers run.
TEST(SocketLease, WhatTheCallerDoesNotClaimGoesToTheOwnerFirst) {
    const struct {
        const char* what;
        std::uint64_t first;
        bool refuse;
    } cases[] = {{"another caller's answer", 2, false}, {"own answer refused", 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Leased l;
        l.socket.refuse = c.refuse;
        l.socket.push(c.first);
        l.socket.push(1);
        EXPECT_TRUE(l.borrow(l.mine));
        EXPECT_TRUE(l.socket.claimed().empty());
        EXPECT_EQ(l.socket.queued(), 1u);
        EXPECT_EQ(l.socket.wakes, 1);
        EXPECT_TRUE(l.socket.watched());
        EXPECT_FALSE(l.borrow(l.other, 0ms));
        EXPECT_EQ(l.socket.receives, 1);

        EXPECT_TRUE(l.ownersTurn());
        EXPECT_EQ(l.socket.owned(), (std::vector<std::uint64_t>{c.first, 1}));
        l.other = true;
        EXPECT_TRUE(l.borrow(l.other, 0ms));
        EXPECT_FALSE(l.socket.misread);
    }
}

TEST(SocketLease, OneReaderAtATime) {
    Leased l;
    // The owner reads: no caller borrows.
    ASSERT_TRUE(l.lease.takeSocket());
    EXPECT_FALSE(l.borrow(l.mine, 0ms));
    EXPECT_FALSE(l.lease.takeSocket());
    EXPECT_EQ(l.socket.receives, 0);
    EXPECT_TRUE(l.socket.watched());
    l.lease.releaseSocket();

    // A caller reads: neither the owner nor another caller gets the socket.
    bool read = false;
    std::chrono::steady_clock::duration took{};
    std::thread caller = l.reading(l.mine, 60000ms, read, took);
    EXPECT_FALSE(l.lease.takeSocket());
    EXPECT_FALSE(l.borrow(l.other, 0ms));
    bool otherRead = true;
    std::thread([&] { otherRead = l.borrow(l.other, 0ms); }).join();
    EXPECT_FALSE(otherRead);
    EXPECT_FALSE(l.socket.watched());
    l.socket.push(1);
    caller.join();
    EXPECT_TRUE(read);
    EXPECT_EQ(l.socket.claimed(), std::vector<std::uint64_t>{1});
    EXPECT_TRUE(l.ownersTurn());
    EXPECT_EQ(l.socket.mostReaders, 1);
    EXPECT_FALSE(l.socket.misread);
}

TEST(SocketLease, TheOwnersThreadNeverBorrows) {
    Leased l;
    bool read = true;
    std::thread([&] {
        l.lease.serveOnThisThread();
        read = l.borrow(l.mine, 0ms);
    }).join();
    EXPECT_FALSE(read);
    EXPECT_EQ(l.socket.receives, 0);
    EXPECT_TRUE(l.borrow(l.mine, 0ms));
}

// A caller reads until its deadline, and less when its call was answered elsewhere, the
// link dropped (the owner fails its call), the lease stops or the owner is to renew the
// socket (the owner is woken for it).
TEST(SocketLease, EveryWaitEnds) {
    const struct {
        const char* what;
        std::chrono::milliseconds limit;
        void (*end)(Leased&);
        int wakes;
    } cases[] = {
        {"deadline", 50ms, [](Leased&) {}, 0},
        {"answered elsewhere", 120000ms,
         [](Leased& l) {
             l.mine = true;
             l.lease.nudge();
         },
         0},
        {"link dropped", 120000ms, [](Leased& l) { l.link.changed(false); }, 0},
        {"stopped", 120000ms, [](Leased& l) { l.lease.stop(); }, 0},
        {"renewal due", 120000ms, [](Leased& l) { l.lease.renewalDue(true); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Leased l;
        bool read = false;
        std::chrono::steady_clock::duration took{};
        std::thread caller = l.reading(l.mine, c.limit, read, took);
        c.end(l);
        caller.join();
        EXPECT_TRUE(read);
        if (c.limit < 1s) EXPECT_GE(took, c.limit);
        EXPECT_LT(took, 60s);
        EXPECT_EQ(l.socket.wakes, c.wakes);
        EXPECT_TRUE(l.socket.watched());
        EXPECT_TRUE(l.ownersTurn());
        l.lease.renewalDue(false);
    }
    // Stopped, nobody borrows again.
    Leased l;
    l.lease.stop();
    EXPECT_FALSE(l.borrow(l.mine, 0ms));
    EXPECT_EQ(l.socket.receives, 0);
}

// Callers borrow with short deadlines while the owner takes its turns and messages keep
// coming: every message reaches exactly one reader, and two never read at once.
TEST(SocketLease, BorrowersAndTheOwnerShareTheSocket) {
    constexpr int borrowers = 3, sent = 2000;
    Leased l;
    std::vector<std::unique_ptr<std::atomic<bool>>> calls;
    for (int b = 0; b < borrowers; ++b) {
        calls.push_back(std::make_unique<std::atomic<bool>>(false));
        l.socket.tags[calls.back().get()] = 10 + b;
    }
    std::atomic<bool> pushed{false}, done{false};
    std::vector<std::thread> threads;
    for (int b = 0; b < borrowers; ++b)
        threads.emplace_back([&, b] {
            while (!pushed.load()) l.borrow(*calls[b], 5ms);
        });
    // One message at a time, so that borrowers find some.
    threads.emplace_back([&] {
        const auto giveUp = std::chrono::steady_clock::now() + 60s;
        for (int n = 0; n < sent; ++n) {
            while (l.socket.queued() > 0 && std::chrono::steady_clock::now() < giveUp) std::this_thread::yield();
            l.socket.push(10 + n % (borrowers + 1));  // 13: nobody's
        }
        pushed = true;
    });
    // Less eager than the callers, as the owner's thread that sleeps while they read.
    std::thread owner([&] {
        while (!done.load()) {
            l.ownersTurn();
            std::this_thread::sleep_for(200us);
        }
    });
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(waitUntil([&] { return l.socket.claimed().size() + l.socket.owned().size() == sent; }));
    done = true;
    owner.join();

    std::map<std::uint64_t, int> reached;
    for (const auto& got : {l.socket.claimed(), l.socket.owned()})
        for (std::uint64_t tag : got) ++reached[tag];
    for (std::uint64_t tag = 10; tag < 14; ++tag) EXPECT_EQ(reached[tag], sent / (borrowers + 1)) << tag;
    for (std::uint64_t tag : l.socket.claimed()) EXPECT_LT(tag, 13u);
    EXPECT_EQ(l.socket.queued(), 0u);
    EXPECT_EQ(l.socket.mostReaders, 1);
    EXPECT_FALSE(l.socket.misread);
}

// A stream of callers never keeps the owner from renewing the socket: once a renewal is
// due, the owner gets the socket with nobody taking it, and no caller that comes later
// borrows until the renewal is done.
TEST(SocketLease, ADueRenewalWaitsForNoCaller) {
    constexpr int borrowers = 3;
    Leased l;
    std::vector<std::unique_ptr<std::atomic<bool>>> calls;
    std::atomic<int> attempts[borrowers] = {};
    for (int b = 0; b < borrowers; ++b) {
        calls.push_back(std::make_unique<std::atomic<bool>>(false));
        l.socket.tags[calls.back().get()] = 10 + b;
    }
    std::atomic<bool> done{false};
    std::atomic<int> borrowed{0};
    std::vector<std::thread> threads;
    for (int b = 0; b < borrowers; ++b)
        threads.emplace_back([&, b] {
            while (!done.load()) {
                if (l.borrow(*calls[b], 20ms)) ++borrowed;
                ++attempts[b];
            }
        });
    // Each caller began `by` more attempts: with by = 2, one after the last change seen.
    const auto eachTried = [&](int by) {
        int from[borrowers];
        for (int b = 0; b < borrowers; ++b) from[b] = attempts[b].load();
        return waitUntil([&] {
            for (int b = 0; b < borrowers; ++b)
                if (attempts[b].load() < from[b] + by) return false;
            return true;
        });
    };
    EXPECT_TRUE(waitUntil([&] { return borrowed.load() >= 10; }));

    l.lease.renewalDue(true);
    EXPECT_TRUE(waitUntil([&] { return l.lease.takeSocket(); }));
    bool renewed = false;
    EXPECT_TRUE(waitUntil([&] { return l.lease.withoutBorrowers([&] { renewed = true; }); }));
    EXPECT_TRUE(renewed);
    l.lease.releaseSocket();
    EXPECT_TRUE(eachTried(2));
    const int borrowedThen = borrowed.load(), receivesThen = l.socket.receives.load();
    EXPECT_TRUE(eachTried(200));
    EXPECT_EQ(borrowed.load(), borrowedThen);
    EXPECT_EQ(l.socket.receives.load(), receivesThen);
    EXPECT_TRUE(l.socket.watched());

    l.lease.renewalDue(false);
    EXPECT_TRUE(waitUntil([&] { return borrowed.load() >= borrowedThen + 10; }));
    done = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(l.socket.mostReaders, 1);
    EXPECT_FALSE(l.socket.misread);
}
