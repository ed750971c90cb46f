// A locked first-in-first-out queue of packet buffers.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace plexo {

struct PacketBuffer;

class PacketQueue {
public:
    PacketQueue() = default;
    PacketQueue(const PacketQueue&) = delete;
    PacketQueue& operator=(const PacketQueue&) = delete;
    ~PacketQueue();  // returns the queued buffers to the pool

    // Throws std::runtime_error with the reason once the queue is closed (the buffer
    // goes back to the pool).
    void enqueue(std::unique_ptr<PacketBuffer> buffer);
    // Empties the queue; from now on every enqueue is refused with `reason`.
    void close(const std::string& reason);
    std::optional<std::unique_ptr<PacketBuffer>> dequeue();
    // The front buffer, or null. Meant for the queue's single consumer: producers may
    // append meanwhile, so the look itself takes the lock; the buffer stays valid because
    // only the consumer removes buffers.
    PacketBuffer* peekUnsafe() const;
    bool empty() const;
    std::size_t size() const;
    // Removes every buffer and returns each to the pool.
    void clear();

private:
    mutable std::mutex mutex;
    std::deque<std::unique_ptr<PacketBuffer>> queue;
    std::optional<std::string> closedFor;
};

}  // namespace plexo
