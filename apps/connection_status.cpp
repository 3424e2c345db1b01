/*
 * Turns ConnectionStatus values into their enumerator names, both for to_string and for stream
 * output.
 */
#include "apps/connection_status.h"

#include <stdexcept>

namespace apps {

std::string to_string(ConnectionStatus status) {
    switch (status) {
    case ConnectionStatus::disconnected: return "disconnected";
    case ConnectionStatus::preparing_connection: return "preparing_connection";
    case ConnectionStatus::loading_config: return "loading_config";
    case ConnectionStatus::loading_alignment_index: return "loading_alignment_index";
    case ConnectionStatus::loading_bed_file: return "loading_bed_file";
    case ConnectionStatus::connecting: return "connecting";
    case ConnectionStatus::connected: return "connected";
    case ConnectionStatus::error: return "error";
    }
    // Reached only for a number cast into the enum outside its eight named values, since every
    // enumerator returns inside the switch.
    throw std::runtime_error("unrecognised connection status");
}

std::ostream& operator<<(std::ostream& stream, ConnectionStatus status) { return stream << to_string(status); }

}  // namespace apps
