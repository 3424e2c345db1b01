/*
 * Pairs a connection error code with a message; a default ErrorState holds no_error and an empty
 * message.
 */
#pragma once

#include "quorvel/connection_error.h"

#include <ostream>
#include <string>

namespace quorvel {

struct ErrorState {
    ConnectionError code{ConnectionError::no_error};
    std::string message;
};

// "[" + code name + "] " + message
std::string to_string(const ErrorState& error_state);
std::ostream& operator<<(std::ostream& os, const ErrorState& error_state);

}  // namespace quorvel
