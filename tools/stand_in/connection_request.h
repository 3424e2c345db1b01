#pragma once

#include <map>
#include <optional>
#include <string>

namespace stand_in {

// What a client asked for with CONNECT, and the index text of LOAD_INDEX:
// a name, then ":" and ">key=value" items.
struct ConnectionRequest {
    std::string config_name;
    std::string client_name;
    std::map<std::string, std::string> items;

    std::string item(const std::string& key) const;
    bool flag(const std::string& key) const;
};

std::optional<ConnectionRequest> parse_connection_request(const std::string& text, std::string& error);

// The text of a CONNECTED reply.
std::string connected_reply_text(const std::string& client_uid, const std::string& server_version,
                                 const std::string& minimap_version);

}  // namespace stand_in
