#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <flatbuffers/flatbuffers.h>

namespace ipc_tools {

// Memory for the builders of read messages, kept for reuse once ZeroMQ has
// sent a message. A fresh block of a few hundred kilobytes costs a page fault
// per page when first written, and the allocator hands such blocks back to
// the system soon after they are freed, so every read paid for its pages
// again: more than the copy of its samples itself.
//
// Sizes are rounded up to classes a quarter of a power of two apart, so a
// block freed with its requested size lands in the class it came from. Small
// blocks go straight to the heap. Thread-safe: ZeroMQ frees sent messages on
// its own threads.
class BuilderBufferPool : public flatbuffers::Allocator {
public:
    // The process's pool. Never destroyed: a message may be freed by ZeroMQ
    // during exit, after static destructors ran.
    static BuilderBufferPool& instance();

    explicit BuilderBufferPool(std::size_t max_kept_bytes);
    ~BuilderBufferPool() override;
    BuilderBufferPool(const BuilderBufferPool&) = delete;
    BuilderBufferPool& operator=(const BuilderBufferPool&) = delete;

    std::uint8_t* allocate(std::size_t size) override;
    void deallocate(std::uint8_t* block, std::size_t size) override;

    // Bytes held for reuse right now.
    std::size_t kept_bytes() const;

    // The smallest block size that is pooled.
    static constexpr std::size_t MIN_POOLED_SIZE = 32 * 1024;
    // The class a block of `size` bytes is allocated in.
    static std::size_t size_class(std::size_t size);

private:
    mutable std::mutex m_mutex;
    std::unordered_map<std::size_t, std::vector<std::uint8_t*>> m_free;
    std::size_t m_kept_bytes = 0;
    const std::size_t m_max_kept_bytes;
};

}  // namespace ipc_tools
