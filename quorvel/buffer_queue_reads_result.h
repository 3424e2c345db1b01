#pragma once

#include <cstdint>

namespace quorvel {

// Result of ReadBuffer::queue_read and queue_reads.
enum class BufferQueueReadsResult : int32_t {
    success = 0,
    timeout = 1,
    no_more_data = 2,
    // A read tag of the call is already held by the buffer (or appears twice
    // in the call): the reads would be indistinguishable on the wire.
    duplicate_tag = 3,
};

}  // namespace quorvel
