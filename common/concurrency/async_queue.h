#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "common/concurrency/fixed_size_queue.h"

namespace kravel::utils {

enum class AsyncQueueStatus : std::int32_t {
    Success = 0,
    Closed = 1,      // no further pushes; pops drain what is queued
    Terminated = 2,  // pushes and pops fail at once
};

// Bounded blocking FIFO over a FixedSizeQueue. A full queue blocks producers, which
// is how a slow consumer slows its producers down.
template <typename T>
class AsyncQueue {
public:
    explicit AsyncQueue(std::uint64_t capacity, std::string name = {})
        : m_ring(capacity), m_name(std::move(name)) {}

    AsyncQueue(const AsyncQueue&) = delete;
    AsyncQueue& operator=(const AsyncQueue&) = delete;

    ~AsyncQueue() { m_ring.clear(); }

    AsyncQueueStatus push(T&& value) {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (m_state != AsyncQueueStatus::Success) {
                return m_state;
            }
            if (!m_ring.full()) {
                break;
            }
            m_not_full.wait(lock);
        }
        m_ring.push(std::move(value));
        ++m_pushed;
        lock.unlock();
        m_not_empty.notify_one();
        return AsyncQueueStatus::Success;
    }

    // Like push, but never waits: on a full or stopped queue it returns false and
    // leaves the value with the caller.
    bool try_push(T& value) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_state != AsyncQueueStatus::Success || m_ring.full()) {
            return false;
        }
        m_ring.push(std::move(value));
        ++m_pushed;
        lock.unlock();
        m_not_empty.notify_one();
        return true;
    }

    AsyncQueueStatus pop(T& out) {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            if (m_state == AsyncQueueStatus::Terminated) {
                return m_state;
            }
            if (!m_ring.empty()) {
                break;
            }
            if (m_state != AsyncQueueStatus::Success) {
                return m_state;
            }
            m_not_empty.wait(lock);
        }
        out = m_ring.pop();
        ++m_popped;
        lock.unlock();
        m_not_full.notify_one();
        return AsyncQueueStatus::Success;
    }

    // Refuses further pushes (waiting producers give up); queued elements can still be popped.
    void close() { set_state(AsyncQueueStatus::Closed); }

    // Fails every push and pop from now on, even with elements queued.
    void terminate() { set_state(AsyncQueueStatus::Terminated); }

    // Destroys the queued elements without handing them out.
    void clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ring.clear();
    }

    AsyncQueueStatus state() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_state;
    }
    std::uint64_t size() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ring.size();
    }
    std::uint64_t pushed_count() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pushed;
    }
    std::uint64_t popped_count() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_popped;
    }
    const std::string& name() const { return m_name; }

private:
    void set_state(AsyncQueueStatus state) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Terminated is final; closing a terminated queue changes nothing.
            if (m_state != AsyncQueueStatus::Terminated) {
                m_state = state;
            }
        }
        m_not_full.notify_all();
        m_not_empty.notify_all();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_not_full;
    std::condition_variable m_not_empty;
    FixedSizeQueue<T> m_ring;
    AsyncQueueStatus m_state = AsyncQueueStatus::Success;
    std::uint64_t m_pushed = 0;
    std::uint64_t m_popped = 0;
    std::string m_name;
};

}  // namespace kravel::utils
