#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "common/export.h"

namespace apps {

// Outcome of passing reads to a client.
enum class PassReadResult : int32_t {
    success = 0,
    not_accepting_reads = 1,
    queue_full = 2,
    bad_read = 3,
};

// Throws std::runtime_error for a value outside the enumeration.
QUORVEL_EXPORT std::string to_string(PassReadResult result);
QUORVEL_EXPORT std::ostream& operator<<(std::ostream& stream, PassReadResult result);

}  // namespace apps
