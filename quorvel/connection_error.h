/*
 * Declares the codes a connection attempt can fail with, each with an explicit fixed number, and
 * their text forms.
 */
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace quorvel {

enum class ConnectionError : int32_t {
    // load_file_on_server reads this code as meaning no failure so far.
    no_error = 0,
    bad_request = 1,
    bad_reply = 2,
    timed_out = 3,
    invalid_response = 4,
    basecall_config_unavailable = 5,
    barcode_kit_unavailable = 6,
    align_index_unavailable = 7,
    bed_file_unavailable = 8,
    invalid_aligner_options = 9,
    file_load_timeout = 10,
    failed = 11,
};

// Throws std::runtime_error for a value outside the enumeration.
std::string to_string(ConnectionError error);
std::ostream& operator<<(std::ostream& os, ConnectionError error);

}  // namespace quorvel
