#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace quorvel {

enum class ClientStatus : int32_t {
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
std::string to_string(ClientStatus status);
std::ostream& operator<<(std::ostream& os, ClientStatus status);

}  // namespace quorvel
