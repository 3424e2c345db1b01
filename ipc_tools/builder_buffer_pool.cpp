#include "ipc_tools/builder_buffer_pool.h"

#include <new>

namespace ipc_tools {

namespace {

// Enough for the blocks of a full input queue of large reads; anything
// beyond goes back to the heap.
constexpr std::size_t DEFAULT_MAX_KEPT_BYTES = 64 * 1024 * 1024;

}  // namespace

BuilderBufferPool& BuilderBufferPool::instance() {
    static auto* pool = new BuilderBufferPool(DEFAULT_MAX_KEPT_BYTES);
    return *pool;
}

BuilderBufferPool::BuilderBufferPool(std::size_t max_kept_bytes) : m_max_kept_bytes(max_kept_bytes) {}

BuilderBufferPool::~BuilderBufferPool() {
    for (auto& [size, blocks] : m_free) {
        for (auto* block : blocks) {
            delete[] block;
        }
    }
}

std::size_t BuilderBufferPool::size_class(std::size_t size) {
    if (size < MIN_POOLED_SIZE) {
        return size;
    }
    std::size_t power = MIN_POOLED_SIZE;
    while (power * 2 <= size) {
        power *= 2;
    }
    const std::size_t step = power / 4;
    return (size + step - 1) / step * step;
}

std::uint8_t* BuilderBufferPool::allocate(std::size_t size) {
    const std::size_t rounded = size_class(size);
    if (rounded >= MIN_POOLED_SIZE) {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_free.find(rounded);
        if (found != m_free.end() && !found->second.empty()) {
            std::uint8_t* block = found->second.back();
            found->second.pop_back();
            m_kept_bytes -= rounded;
            return block;
        }
    }
    return new std::uint8_t[rounded];
}

void BuilderBufferPool::deallocate(std::uint8_t* block, std::size_t size) {
    if (block == nullptr) {
        return;
    }
    const std::size_t rounded = size_class(size);
    if (rounded >= MIN_POOLED_SIZE && rounded <= m_max_kept_bytes) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Blocks of sizes no longer asked for make room for this one: the
        // reads of a stream change length, and a full pool of the wrong
        // class would serve nothing.
        for (auto other = m_free.begin(); m_kept_bytes + rounded > m_max_kept_bytes && other != m_free.end();) {
            if (other->first == rounded || other->second.empty()) {
                ++other;
                continue;
            }
            delete[] other->second.back();
            other->second.pop_back();
            m_kept_bytes -= other->first;
        }
        if (m_kept_bytes + rounded <= m_max_kept_bytes) {
            m_free[rounded].push_back(block);
            m_kept_bytes += rounded;
            return;
        }
    }
    delete[] block;
}

std::size_t BuilderBufferPool::kept_bytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_kept_bytes;
}

}  // namespace ipc_tools
