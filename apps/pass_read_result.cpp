/*
 * Names each PassReadResult value for to_string and for stream output. It throws for a number
 * outside the four enumerators.
 */
#include "apps/pass_read_result.h"

#include <stdexcept>

namespace apps {

std::string to_string(PassReadResult result) {
    switch (result) {
    case PassReadResult::success: return "success";
    case PassReadResult::not_accepting_reads: return "not_accepting_reads";
    case PassReadResult::queue_full: return "queue_full";
    case PassReadResult::bad_read: return "bad_read";
    }
    throw std::runtime_error("unrecognised PassReadResult");
}

// Streams the same text as to_string, so it throws for the same values.
std::ostream& operator<<(std::ostream& stream, PassReadResult result) { return stream << to_string(result); }

}  // namespace apps
