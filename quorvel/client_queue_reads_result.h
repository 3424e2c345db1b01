#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace quorvel {

// The engine's answer to passing reads; the facade hands the number on
// unchanged as its public result.
enum class ClientQueueReadsResult : int32_t {
    success = 0,
    not_accepting_reads = 1,
    queue_full = 2,
    // Refused at the door: a tag that cannot travel or is already in flight,
    // or a sampling rate that is not finite and positive. Nothing is taken.
    bad_read = 3,
};

// Throws std::runtime_error for a value outside the enumeration.
std::string to_string(ClientQueueReadsResult result);
std::ostream& operator<<(std::ostream& os, ClientQueueReadsResult result);

}  // namespace quorvel
