#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kravel::utils::concurrency {

// Count-down latch: waiters are released once the count reaches 0. Counting down
// at 0 does nothing.
class Latch {
public:
    explicit Latch(std::uint64_t count) : m_count(count) {}

    Latch(const Latch&) = delete;
    Latch& operator=(const Latch&) = delete;

    void count_down() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_count == 0) {
            return;
        }
        if (--m_count == 0) {
            // Notified under the lock: a waiter may destroy the latch as soon as it
            // sees 0, so the notify must not touch it after the unlock.
            m_condition.notify_all();
        }
    }

    void wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait(lock, [this] { return m_count == 0; });
    }

    std::uint64_t count() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

private:
    std::uint64_t m_count;
    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
};

}  // namespace kravel::utils::concurrency
