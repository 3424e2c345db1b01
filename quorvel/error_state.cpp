/*
 * Formats an ErrorState as its bracketed code name followed by its message, for strings and for
 * output streams.
 */
#include "quorvel/error_state.h"

namespace quorvel {

std::string to_string(const ErrorState& error_state) {
    return "[" + to_string(error_state.code) + "] " + error_state.message;
}

std::ostream& operator<<(std::ostream& os, const ErrorState& error_state) {
    return os << to_string(error_state);
}

}  // namespace quorvel
