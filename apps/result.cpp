/*
 * Turns a Result into the name of its enumerator, both as a string and on a stream.
 */
#include "apps/result.h"

#include <stdexcept>

namespace apps {

std::string to_string(Result result) {
    switch (result) {
    case Result::success: return "success";
    case Result::no_connection: return "no_connection";
    case Result::already_connected: return "already_connected";
    case Result::not_ready: return "not_ready";
    case Result::timed_out: return "timed_out";
    case Result::invalid_response: return "invalid_response";
    case Result::basecall_config_unavailable: return "basecall_config_unavailable";
    case Result::barcode_kit_unavailable: return "barcode_kit_unavailable";
    case Result::align_index_unavailable: return "align_index_unavailable";
    case Result::bed_file_unavailable: return "bed_file_unavailable";
    case Result::file_load_timeout: return "file_load_timeout";
    case Result::failed: return "failed";
    case Result::bad_request: return "bad_request";
    case Result::bad_reply: return "bad_reply";
    case Result::invalid_aligner_options: return "invalid_aligner_options";
    }
    // The switch returns for every enumerator, so only a value cast from outside the range, e.g.
    // static_cast<Result>(15), reaches here.
    throw std::runtime_error("unrecognised Result value");
}

// to_string runs before anything is inserted, so an unknown value throws with the stream
// untouched.
std::ostream& operator<<(std::ostream& stream, Result result) { return stream << to_string(result); }

}  // namespace apps
