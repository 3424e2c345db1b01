#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace kravel::utils {

// A ring of slots allocated once. One slot always stays free to tell "full" from
// "empty", so a ring of capacity n holds at most n - 1 elements.
template <typename T>
class FixedSizeQueue {
public:
    explicit FixedSizeQueue(std::uint64_t capacity)
        : m_capacity(capacity == 0 ? 1 : capacity), m_slots(new std::optional<T>[m_capacity]) {}

    FixedSizeQueue(const FixedSizeQueue&) = delete;
    FixedSizeQueue& operator=(const FixedSizeQueue&) = delete;

    bool empty() const { return m_read_index == m_write_index; }
    bool full() const { return m_read_index == (m_write_index + 1) % m_capacity; }
    std::uint64_t size() const { return (m_write_index + m_capacity - m_read_index) % m_capacity; }
    std::uint64_t capacity() const { return m_capacity; }

    // Precondition: !full().
    void push(T&& value) {
        m_slots[m_write_index].emplace(std::move(value));
        m_write_index = (m_write_index + 1) % m_capacity;
    }

    // Precondition: !empty().
    T pop() {
        auto& slot = m_slots[m_read_index];
        T value = std::move(*slot);
        slot.reset();
        m_read_index = (m_read_index + 1) % m_capacity;
        return value;
    }

    // Destroys the queued elements, oldest first, without handing them out.
    void clear() {
        while (!empty()) {
            m_slots[m_read_index].reset();
            m_read_index = (m_read_index + 1) % m_capacity;
        }
    }

private:
    std::uint64_t m_capacity;
    std::unique_ptr<std::optional<T>[]> m_slots;
    std::uint64_t m_read_index = 0;
    std::uint64_t m_write_index = 0;
};

}  // namespace kravel::utils
