#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "common/export.h"

namespace apps {

// Outcome of a client operation or a server query.
enum class Result : int32_t {
    success = 0,
    no_connection = 1,
    already_connected = 2,
    not_ready = 3,
    timed_out = 4,
    invalid_response = 5,
    basecall_config_unavailable = 6,
    barcode_kit_unavailable = 7,
    align_index_unavailable = 8,
    bed_file_unavailable = 9,
    file_load_timeout = 10,
    failed = 11,
    bad_request = 12,
    bad_reply = 13,
    invalid_aligner_options = 14,
};

// Throws std::runtime_error for a value outside the enumeration.
QUORVEL_EXPORT std::string to_string(Result result);
QUORVEL_EXPORT std::ostream& operator<<(std::ostream& stream, Result result);

}  // namespace apps
