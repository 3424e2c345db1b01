/*
 * Turns each ClientStatus into its enumerator name, as used in traces and transition descriptions,
 * and streams a status as that name. A value outside the enumeration throws std::runtime_error.
 */
#include "quorvel/client_status.h"

#include <stdexcept>

namespace quorvel {

std::string to_string(ClientStatus status) {
    switch (status) {
    case ClientStatus::disconnected: return "disconnected";
    case ClientStatus::preparing_connection: return "preparing_connection";
    case ClientStatus::loading_config: return "loading_config";
    case ClientStatus::loading_alignment_index: return "loading_alignment_index";
    case ClientStatus::loading_bed_file: return "loading_bed_file";
    case ClientStatus::connecting: return "connecting";
    case ClientStatus::connected: return "connected";
    case ClientStatus::error: return "error";
    }
    // Reached only by an integer cast into the enum, since every enumerator returns above.
    throw std::runtime_error("unrecognised ClientStatus value");
}

std::ostream& operator<<(std::ostream& os, ClientStatus status) { return os << to_string(status); }

}  // namespace quorvel
