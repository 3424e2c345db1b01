/*
 * Names each ConnectionError by its enumerator and streams a code as that name. Every enumerator
 * has a case that returns, so the throw after the switch is reached only by an integer cast into
 * the enum that matches none of them.
 */
#include "quorvel/connection_error.h"

#include <stdexcept>

namespace quorvel {

std::string to_string(ConnectionError error) {
    switch (error) {
    case ConnectionError::no_error: return "no_error";
    case ConnectionError::bad_request: return "bad_request";
    case ConnectionError::bad_reply: return "bad_reply";
    case ConnectionError::timed_out: return "timed_out";
    case ConnectionError::invalid_response: return "invalid_response";
    case ConnectionError::basecall_config_unavailable: return "basecall_config_unavailable";
    case ConnectionError::barcode_kit_unavailable: return "barcode_kit_unavailable";
    case ConnectionError::align_index_unavailable: return "align_index_unavailable";
    case ConnectionError::bed_file_unavailable: return "bed_file_unavailable";
    case ConnectionError::invalid_aligner_options: return "invalid_aligner_options";
    case ConnectionError::file_load_timeout: return "file_load_timeout";
    case ConnectionError::failed: return "failed";
    }
    throw std::runtime_error("unrecognised ConnectionError value");
}

// Goes through to_string, so streaming an unknown code throws instead of printing a number.
std::ostream& operator<<(std::ostream& os, ConnectionError error) { return os << to_string(error); }

}  // namespace quorvel
