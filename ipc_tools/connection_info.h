#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "plim/data_wrappers/v3/metadata.h"

namespace ipc_tools {

// What a client asks of the server when it connects: the configuration, its
// name and time-out, and the client options. Rendered as the text sent with
// CONNECT:
//   config:>timeout_interval=T>client_name=N>option=value...
struct ConnectionInfo {
    std::string config_name;
    std::string client_name;
    std::string barcode_kits;
    std::string align_ref;
    std::string minimap_opt_string;
    std::string bed_file;
    std::int32_t priority = 2;  // sent as the CONNECT value, not in the text
    plim::data_wrappers::v3::Metadata options;
    std::uint32_t connection_timeout_ms = 0;

    // Replaces align_ref and bed_file by their canonical paths, then renders
    // the text. Throws std::runtime_error when a path cannot be resolved and
    // std::invalid_argument when a text would break the string (see
    // find_unsafe_text).
    std::string build_connection_string();

    // Describes the first text that cannot travel unescaped: a configuration
    // name or index path holding ":>", a client name or written option value
    // holding ">", or a NUL in any of them. Empty when all is well.
    std::optional<std::string> find_unsafe_text() const;

    // The server side's reading of a connection string. Empty when the option
    // part cannot be parsed, with the reason in `error`.
    static std::optional<ConnectionInfo> parse(const std::string& text, std::string& error);
};

}  // namespace ipc_tools
