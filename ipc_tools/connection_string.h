#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ipc_tools::connection_string {

// Keys of the connection string and of the CONNECTED reply.
extern const std::string KEY_CONNECTION_CLIENT_TIMEOUT;         // "timeout_interval"
extern const std::string KEY_CLIENT_NAME;                       // "client_name"
extern const std::string KEY_CONNECTED_CLIENT_UID;              // "client_uid"
extern const std::string KEY_CONNECTED_SERVER_VERSION;          // "server_version"
extern const std::string KEY_CONNECTED_SERVER_MINIMAP_VERSION;  // "minimap_version"
// Booleans travel as "1" and "0"; these two are defined but never written.
extern const std::string VALUE_TRUE;
extern const std::string VALUE_FALSE;

// Splits ">key=value>key=value..." into a map. The empty text is an empty
// map; a text that does not start with ">", holds no "=", or has an empty
// item (">>") or an empty key gives no result. A repeated key keeps the
// later value.
std::optional<std::map<std::string, std::string>> get_kvps(const std::string& text);

// ">" + key + "=" + value.
template <typename T>
std::string create_kvp(const std::string& key, const T& value) {
    return ">" + key + "=" + value;
}

// Nothing on the wire is escaped. An item value must hold no ">" (it would
// start a new item and could override an option) and a name that precedes
// ":>" (the configuration name, the index path) no ":>"; neither may hold a
// NUL, which peers read as the end of the text.
bool is_safe_value(std::string_view text);
bool is_safe_name(std::string_view text);

}  // namespace ipc_tools::connection_string
