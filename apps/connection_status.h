#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "common/export.h"

namespace apps {

// The status of a client's connection; the numbers are the engine's own.
enum class ConnectionStatus : int32_t {
    disconnected = 0,
    preparing_connection = 1,
    loading_config = 2,
    loading_alignment_index = 3,
    loading_bed_file = 4,
    connecting = 5,
    connected = 6,
    error = 7,
};

// Throws std::runtime_error for a value outside the enumeration.
QUORVEL_EXPORT std::string to_string(ConnectionStatus status);
QUORVEL_EXPORT std::ostream& operator<<(std::ostream& stream, ConnectionStatus status);

}  // namespace apps
