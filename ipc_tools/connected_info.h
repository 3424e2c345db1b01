#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ipc_tools {

// What the CONNECTED reply tells about the server, plus the device names the
// client reads from the server's internal state afterwards.
struct ConnectedInfo {
    std::string server_version;
    std::string minimap_version;
    std::string gpu_names;  // sorted, unique, joined by "|"; not in the reply
    std::string client_uid;

    // Empty when the text is no item list (as connection_string::get_kvps
    // reads one) or lacks one of the three keys. A repeated key keeps the
    // later value.
    static std::optional<ConnectedInfo> parse(std::string_view text);

    // The reply text the server writes: >client_uid=..>server_version=..>minimap_version=..
    std::string create_message_string() const;
};

}  // namespace ipc_tools
