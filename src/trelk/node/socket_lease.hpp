// Who reads a receiving socket: the thread that owns it and sleeps on it, or a caller that
// waits for the answer of its call and borrows the socket meanwhile, so that the answer
// wakes the caller alone. One reader at a time, taken by compare-and-swap.
//
// The borrowing caller takes the socket out of the owner's sleep set first, so that the
// owner, asleep, does not wake for the answer. It handles its own answer when its host
// lets it (claim), and so the answers of other waiting calls, those before its own and
// those after it until the socket is empty; the first other message it receives is handed
// back, nothing is read after it, and nobody borrows again before the owner has handled
// it. The owner is woken on the socket's return only when something is left for it.
#pragma once

#include "trelk/node/link_status.hpp"
#include "trelk/node/message_types.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

namespace trelk {

class SocketLease {
public:
    // The socket and its owner, as the lease uses them.
    class Host {
    public:
        virtual int socketFd() = 0;
        // Hands up to `limit` ready messages on, through SocketLease::offer; true when one
        // was taken. A receive that takes less than it may arms the socket's descriptor.
        virtual bool receive(int limit) = 0;
        virtual bool readable() = 0;
        // Puts the socket into the owner's sleep set, or takes it out.
        virtual void watchSocket(bool watch) = 0;
        // Wakes the owner: something is left for it.
        virtual void wakeOwner() = 0;
        // What a borrowing caller did with a message it received.
        enum class Claim { none, ownAnswer, otherAnswer };
        // Handles the message on the borrowing caller's thread when it answers a waiting
        // call (ownAnswer: the one whose abandoned flag is `call`) and no other answer's
        // handlers run; none leaves it untouched, to be handed back.
        virtual Claim claim(Message& message, const std::atomic<bool>* call) = 0;

    protected:
        ~Host() = default;
    };

    // With a link, a borrower stops reading when the link drops: the owner fails the
    // calls it leaves unanswered. Throws std::system_error when no eventfd is left.
    SocketLease(Host& host, const LinkStatus* link);
    ~SocketLease();
    SocketLease(const SocketLease&) = delete;
    SocketLease& operator=(const SocketLease&) = delete;

    // The caller's side. Reads the socket until ready() or until, for the answer of the
    // call whose abandoned flag is `call`. False when it did not read: the owner is
    // reading, another caller has the socket, a message handed back still waits, a
    // renewal is due, the lease stops, or this is the owner's thread.
    bool borrow(const std::atomic<bool>* call, const std::function<bool()>& ready,
                std::chrono::steady_clock::time_point until);
    // A message the socket gave: true when it was received by a caller borrowing on this
    // thread, which then handled it or handed it back.
    bool offer(Message& message);
    // True while this thread reads a borrowed socket: the answer it handles runs under its
    // claim.
    static bool reading() { return reading_ != nullptr; }

    // The owner's side. Marks this thread as the owner's: it never borrows.
    void serveOnThisThread() { serving_ = this; }
    // The owner takes the socket, unless a caller has it; gives it back.
    bool takeSocket();
    void releaseSocket();
    // With the socket taken: what the last borrower handed back, to be handled before
    // anything received after it; then handedBackHandled() lets callers borrow again.
    std::optional<Message> takeHandedBack();
    void handedBackHandled() { handedBackWaits_.store(false); }
    // With the socket taken: runs `work`, which may replace the socket, while no caller is
    // taking it out of the owner's sleep set or putting it back. False, and `work` not
    // run, while one is.
    bool withoutBorrowers(const std::function<void()>& work);
    // The owner is to replace the socket (a lost link): callers do not borrow it, as
    // while the link is down, and one that has it gives it back and wakes the owner; until
    // renewalDue(false). The owner's thread only.
    void renewalDue(bool due);
    // Lets a borrowing caller see that its call may have been answered elsewhere.
    void nudge();
    // A borrowing caller gives the socket back, and none borrows it again.
    void stop();

private:
    // A caller reading the borrowed socket.
    struct Reader {
        const SocketLease* lease;
        const std::atomic<bool>* call;
        bool answered = false;   // its own answer was handled
        bool forwarded = false;  // something else came: the socket goes back
        bool drained = false;    // found empty after the own answer: nothing is left
    };
    static thread_local Reader* reading_;
    // The lease whose owner's thread this is.
    static thread_local const SocketLease* serving_;

    // Reads the socket until ready(), until, or a reason to give it back.
    void read(Reader& reader, const std::function<bool()>& ready, std::chrono::steady_clock::time_point until);

    Host& host_;
    const LinkStatus* link_;
    // The owner while it reads the socket, a caller that borrowed it, or nobody (the
    // owner may sleep on it).
    enum Owner : int { none, thread, caller };
    std::atomic<int> owner_{none};
    // Held by the one caller that borrows, from taking the socket out of the sleep set to
    // putting it back.
    std::mutex borrowMutex_;
    // A caller handed a message back: nobody borrows before the owner has handled it.
    std::atomic<bool> handedBackWaits_{false};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> renewalDue_{false};
    // Wakes the borrowing caller: its call may have been answered elsewhere, or the lease
    // stops.
    int wakeFd_ = -1;
    // The message a borrowing caller received and did not handle. Touched only by the
    // socket's holder.
    std::optional<Message> handedBack_;
};

}  // namespace trelk
